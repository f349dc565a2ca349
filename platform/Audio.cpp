/*
 * Forwards device queries and listener calls from the audio system to its directory, and holds the
 * small helpers that streams and callers share. Creating streams and setting a default are left to
 * the derived system.
 */
#include "platform/Audio.h"

#include <cmath>
#include <exception>
#include <utility>

#include "platform/AudioDirectory.h"

namespace platform {

AudioProperty defaultDeviceProperty(AudioDefault which) {
  switch (which) {
    case AudioDefault::input: return AudioProperty::defaultInput;
    case AudioDefault::output: return AudioProperty::defaultOutput;
    // Leaves the switch for the final return, so a value outside the enumeration also gets a
    // property.
    case AudioDefault::systemOutput: break;
  }
  return AudioProperty::defaultSystemOutput;
}

bool isUsableSampleRate(double sampleRate) {
  // Both ends are included: 1 and 384000 pass, while 0.5, NaN and infinity fail.
  return std::isfinite(sampleRate) && sampleRate >= 1 && sampleRate <= 384000;
}

AudioStream::~AudioStream() = default;

// `directory` must not be null, as the forwarding methods use it unchecked.
AudioSystem::AudioSystem(std::shared_ptr<AudioDirectory> directory) : directory_(std::move(directory)) {}
AudioSystem::~AudioSystem() = default;

std::vector<AudioDevice> AudioSystem::devices() const { return directory_->devices(); }
std::optional<AudioDevice> AudioSystem::device(AudioDeviceID id) const { return directory_->device(id); }
std::optional<AudioDeviceID> AudioSystem::defaultDevice(AudioDefault which) const {
  return directory_->defaultDevice(which);
}

std::optional<AudioListenerID> AudioSystem::addListener(AudioProperty property, AudioDeviceID object,
                                                        std::function<void()> listener) {
  return directory_->addListener(property, object, std::move(listener));
}

void AudioSystem::removeListener(AudioListenerID id) { directory_->removeListener(id); }

AudioSystem& audioSystem() {
  AudioSystem* system = Installed<AudioSystem>::get();
  // Ends the process, since a reference cannot stand for a missing system.
  if (!system) std::terminate();  // audio used before the application installed its audio system
  return *system;
}

}  // namespace platform
