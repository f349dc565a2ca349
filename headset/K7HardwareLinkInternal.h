#pragma once
// What the files of K7HardwareLink share and nobody else needs.

#include <cstdint>
#include <utility>

#include "platform/Errors.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

namespace K7MacSDK::link {

// Routing flags of the headset's own sound: both original sounds, no translation.
constexpr std::int64_t kOwnSoundFlags = 0x5;
// Audio older than this is stale: not ready, stalled, writes paused.
constexpr double kFreshSeconds = 1.5;
// Publications of the advertisement and frame paths are this far apart at least.
constexpr double kPublishThrottleSeconds = 0.25;

inline double now() { return platform::Clock::uptime(); }

// Calls a callback when it is set. The call goes through a copy, so that a
// callback that replaces itself is not destroyed while it runs.
template <class F, class... A>
void call(const F& callback, A&&... args) {
  if (!callback) return;
  auto copy = callback;
  copy(std::forward<A>(args)...);
}

// Sleeps `seconds`; false when the task was cancelled meanwhile.
inline platform::Task<bool> sleptThrough(double seconds) {
  try {
    co_await platform::sleepFor(seconds);
  } catch (const platform::CancellationError&) {
    co_return false;
  }
  co_return true;
}

}  // namespace K7MacSDK::link
