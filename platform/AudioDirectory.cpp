/*
 * Swaps in a new snapshot of audio devices under a mutex, works out what differs from the old one,
 * and hands the executor a numbered task per difference, which later calls the matching listeners.
 * The mutex guards the snapshot and the change counter, while the listener map is used without it,
 * so registration, removal and delivery must share one thread. The change number joins the two
 * halves: a listener keeps the count read at its registration and ignores tasks numbered at or
 * below it.
 */
#include "platform/AudioDirectory.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/runtime/Executor.h"

namespace platform {

namespace {

constexpr AudioDefault kDefaults[] = {AudioDefault::input, AudioDefault::output, AudioDefault::systemOutput};

AudioScope scopeOf(AudioDefault which) { return which == AudioDefault::input ? AudioScope::input : AudioScope::output; }

// As a set, the result ignores order and repeats, and sees no difference when a device changes in
// anything but its identifier.
std::set<AudioDeviceID> idsOf(const AudioDirectoryState& state) {
  std::set<AudioDeviceID> ids;
  for (const auto& d : state.devices) ids.insert(d.id);
  return ids;
}

}  // namespace

std::optional<AudioDeviceID>& AudioDirectoryState::defaultDevice(AudioDefault which) {
  switch (which) {
    case AudioDefault::input: return defaultInput;
    case AudioDefault::output: return defaultOutput;
    case AudioDefault::systemOutput: break;
  }
  return defaultSystemOutput;
}

const std::optional<AudioDeviceID>& AudioDirectoryState::defaultDevice(AudioDefault which) const {
  // The cast is harmless because the other overload only picks a member and writes nothing; the
  // result becomes const again on return.
  return const_cast<AudioDirectoryState*>(this)->defaultDevice(which);
}

// The pointer leads into `devices` and dies with any change to that vector, which is why device()
// copies the entry while it holds the lock.
const AudioDevice* AudioDirectoryState::find(AudioDeviceID id) const {
  auto it = std::find_if(devices.begin(), devices.end(), [id](const AudioDevice& d) { return d.id == id; });
  return it == devices.end() ? nullptr : &*it;
}

std::shared_ptr<AudioDirectory> AudioDirectory::create(Executor& executor, bool hasSystemOutput) {
  // std::make_shared cannot reach the private constructor. Shared ownership is required, since
  // post() relies on weak_from_this().
  return std::shared_ptr<AudioDirectory>(new AudioDirectory(executor, hasSystemOutput));
}

AudioDirectoryState AudioDirectory::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<AudioDevice> AudioDirectory::devices() const {
  std::lock_guard lock(mutex_);
  return state_.devices;
}

std::optional<AudioDevice> AudioDirectory::device(AudioDeviceID id) const {
  std::lock_guard lock(mutex_);
  if (const auto* d = state_.find(id)) return *d;
  return std::nullopt;
}

std::optional<AudioDeviceID> AudioDirectory::defaultDevice(AudioDefault which) const {
  std::lock_guard lock(mutex_);
  return state_.defaultDevice(which);
}

void AudioDirectory::replace(AudioDirectoryState next) {
  std::sort(next.devices.begin(), next.devices.end(),
            [](const AudioDevice& a, const AudioDevice& b) { return a.id < b.id; });
  for (auto which : kDefaults) {
    auto& value = next.defaultDevice(which);
    const auto* d = value ? next.find(*value) : nullptr;
    // With defaultOutput 7 and device 7 offering input channels only, the default becomes none
    // before the comparison below, so none to none posts nothing.
    if (!d || !d->hasChannels(scopeOf(which)) || (which == AudioDefault::systemOutput && !hasSystemOutput_))
      value.reset();
  }

  // Posting under the lock keeps the notifications of two replacements in order.
  std::lock_guard lock(mutex_);
  auto previous = std::exchange(state_, std::move(next));
  // Going from devices {1, 2} to {1, 3} posts one change, not one per device.
  if (idsOf(previous) != idsOf(state_)) post(AudioProperty::devices, kAudioDeviceUnknown);
  for (auto which : kDefaults) {
    if (previous.defaultDevice(which) != state_.defaultDevice(which))
      post(defaultDeviceProperty(which), kAudioDeviceUnknown);
  }
  for (const auto& d : state_.devices) {
    const auto* old = previous.find(d.id);
    // A device that has just appeared has no earlier values to compare; the devices change above
    // covers it.
    if (!old) continue;
    if (old->outputDataSource != d.outputDataSource) post(AudioProperty::outputDataSource, d.id);
    if (old->outputStreams != d.outputStreams) post(AudioProperty::outputStreams, d.id);
  }
}

// With mutex_ held.
void AudioDirectory::post(AudioProperty property, AudioDeviceID object) {
  // A queued task must not keep the directory alive; if it is gone by then, the task does nothing.
  std::weak_ptr<AudioDirectory> weak = weak_from_this();
  auto change = ++changes_;
  executor_.post([weak, property, object, change] {
    if (auto self = weak.lock()) self->fire(property, object, change);
  });
}

void AudioDirectory::fire(AudioProperty property, AudioDeviceID object, std::uint64_t change) {
  // Identifiers are collected first because a listener may add or remove entries, which could
  // invalidate a running iteration. With `since` 3, queued changes 1 to 3 are skipped and 4 is
  // delivered. The mutex is not held here, so listeners may call state() or replace().
  std::vector<AudioListenerID> due;
  for (const auto& [id, listener] : listeners_) {
    if (listener.property == property && listener.object == object && listener.since < change) due.push_back(id);
  }
  for (auto id : due) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;  // removed by an earlier listener of this change
    auto fn = it->second.fn;               // the listener may remove itself while it runs
    if (fn) fn();
  }
}

std::optional<AudioListenerID> AudioDirectory::addListener(AudioProperty property, AudioDeviceID object,
                                                           std::function<void()> listener) {
  switch (property) {
    case AudioProperty::devices:
    case AudioProperty::defaultInput:
    case AudioProperty::defaultOutput:
      if (object != kAudioDeviceUnknown) return std::nullopt;
      break;
    case AudioProperty::defaultSystemOutput:
      if (object != kAudioDeviceUnknown || !hasSystemOutput_) return std::nullopt;
      break;
    case AudioProperty::outputDataSource:
    case AudioProperty::outputStreams:
      // device() locks the mutex itself, and std::mutex is not recursive, so this check has to
      // finish before the lock below is taken.
      if (!device(object)) return std::nullopt;
      break;
  }
  std::uint64_t since;
  {
    std::lock_guard lock(mutex_);
    since = changes_;
  }
  auto id = nextListener_++;
  listeners_.emplace(id, Listener{property, object, since, std::move(listener)});
  return id;
}

// An unknown identifier is ignored. Tasks still queued need no cancelling, as fire() looks in the
// map when it runs.
void AudioDirectory::removeListener(AudioListenerID id) { listeners_.erase(id); }

}  // namespace platform
