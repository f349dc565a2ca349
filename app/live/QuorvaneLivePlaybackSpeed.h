#pragma once
// The adaptive playback speed of one translated response of a call: when the
// output falls behind, speech speeds up a little (at most 0.25 above the
// lane's setting and never above 1.3, unless the setting itself is higher),
// in small steps per chunk, and slows back down as the output drains.
//
// All arithmetic is in 32-bit floats, so that the steps and the dead zone
// around 1.0 fall exactly where they are meant to.
//
//   QuorvaneLivePlaybackSpeed state{1.0f, 1.0f};
//   if (auto next = state.step(queueMS, chunkBytes / 48)) processor.setSpeed(*next);

#include <cstdint>
#include <optional>

struct QuorvaneLivePlaybackSpeed {
  float base = 1.0f;   // the lane's speed setting when the response started; only a new setting changes it
  float speed = 1.0f;  // the speed applied now

  // One chunk of `chunkMS` with `queueMS` of speech waiting on the output:
  // the new speed, or nothing when it stays as it is.
  std::optional<float> step(std::int64_t queueMS, std::int64_t chunkMS);
};
