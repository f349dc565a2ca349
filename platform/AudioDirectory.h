#pragma once
// The device directory of an audio backend (platform/Audio.h): a snapshot of
// the devices and defaults that the backend replaces whenever the system
// changes, and the listeners that each replacement notifies.
//
// The backend replaces the snapshot from any thread (PulseAudio's thread, a
// test's); queries read it under a short lock, so they never wait for the
// sound server. Each replacement compares the new snapshot with the old one and
// posts one notification to the main executor per property that changed;
// listeners are kept and called on the main thread.
//
//   auto directory = platform::AudioDirectory::create(platform::mainExecutor(), true);
//   auto state = directory->state();
//   state.devices.push_back(headset);
//   state.defaultOutput = headset.id;
//   directory->replace(std::move(state));  // posts "devices" and "defaultOutput"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Audio.h"

namespace platform {

class Executor;

struct AudioDirectoryState {
  std::vector<AudioDevice> devices;
  std::optional<AudioDeviceID> defaultInput;
  std::optional<AudioDeviceID> defaultOutput;
  std::optional<AudioDeviceID> defaultSystemOutput;

  std::optional<AudioDeviceID>& defaultDevice(AudioDefault which);
  const std::optional<AudioDeviceID>& defaultDevice(AudioDefault which) const;
  const AudioDevice* find(AudioDeviceID id) const;
};

class AudioDirectory : public std::enable_shared_from_this<AudioDirectory> {
 public:
  // `hasSystemOutput` false: the default system output always reads as none and
  // cannot be listened to.
  static std::shared_ptr<AudioDirectory> create(Executor& executor, bool hasSystemOutput);

  bool hasSystemOutput() const { return hasSystemOutput_; }

  // Any thread.
  AudioDirectoryState state() const;
  std::vector<AudioDevice> devices() const;
  std::optional<AudioDevice> device(AudioDeviceID id) const;
  std::optional<AudioDeviceID> defaultDevice(AudioDefault which) const;
  // Devices are kept sorted by identifier; a default that names no device with
  // channels in its direction becomes none.
  void replace(AudioDirectoryState next);

  // Main thread; as AudioSystem::addListener and removeListener.
  std::optional<AudioListenerID> addListener(AudioProperty property, AudioDeviceID object,
                                             std::function<void()> listener);
  void removeListener(AudioListenerID id);
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  struct Listener {
    AudioProperty property;
    AudioDeviceID object;
    std::uint64_t since;  // changes made before it was registered are not its business
    std::function<void()> fn;
  };

  AudioDirectory(Executor& executor, bool hasSystemOutput) : executor_(executor), hasSystemOutput_(hasSystemOutput) {}
  void post(AudioProperty property, AudioDeviceID object);
  void fire(AudioProperty property, AudioDeviceID object, std::uint64_t change);

  Executor& executor_;
  const bool hasSystemOutput_;
  mutable std::mutex mutex_;
  AudioDirectoryState state_;
  std::uint64_t changes_ = 0;  // notifications posted so far
  // Main thread only.
  std::map<AudioListenerID, Listener> listeners_;
  AudioListenerID nextListener_ = 1;
};

}  // namespace platform
