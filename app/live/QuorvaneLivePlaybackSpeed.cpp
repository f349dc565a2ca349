/*
 * Each call turns the waiting speech into a goal speed and moves `speed` toward it by a step that
 * grows with the chunk's length.
 */
#include "app/live/QuorvaneLivePlaybackSpeed.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kMaxHeadroom = 0.25f;
constexpr float kAdaptiveCeiling = 1.3f;
constexpr float kRelaxedQueueMS = 800.0f;  // at or below: the lane's own speed
constexpr float kAdaptRangeMS = 2200.0f;   // full headroom from 3000 ms of queued speech
constexpr float kStepPerMS = 0.00012f;
constexpr float kMaxStep = 0.04f;
constexpr float kDeadZoneTop = 1.02f;      // above 1.0, the first speed worth hearing
constexpr float kSmallestChange = 0.0001f;

}  // namespace

std::optional<float> QuorvaneLivePlaybackSpeed::step(std::int64_t queueMS, std::int64_t chunkMS) {
  float headroom = 0.0f;
  // Base 1.0 gets 0.25 of headroom, 1.1 gets 0.2, and a base above 1.3 gets none, so its goal is
  // the base itself.
  if (base + kMaxHeadroom < kAdaptiveCeiling) {
    headroom = kMaxHeadroom;
  } else if (base <= kAdaptiveCeiling) {
    headroom = kAdaptiveCeiling - base;
  }
  float factor = std::clamp((static_cast<float>(std::max<std::int64_t>(queueMS, 0)) - kRelaxedQueueMS) / kAdaptRangeMS,
                            0.0f, 1.0f);
  float goal = base + factor * headroom;
  float maxStep = std::min(static_cast<float>(chunkMS) * kStepPerMS, kMaxStep);
  float next = speed + std::clamp(goal - speed, -maxStep, maxStep);
  // The dead zone is jumped whole, past the step limit: with goal 1.125, a step to 1.0024 becomes
  // 1.02; with goal 1.0, 1.0176 becomes 1.0.
  if (base == 1.0f && next > 1.0f && next < kDeadZoneTop) next = goal >= kDeadZoneTop ? kDeadZoneTop : 1.0f;
  if (std::fabs(next - speed) < kSmallestChange) return std::nullopt;
  speed = next;
  return next;
}
