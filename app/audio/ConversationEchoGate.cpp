/*
 * Keeps a running end time for the speaker queue, so that a buffer is recorded at the moment it
 * will be heard, not when it was queued. Microphone chunks are then compared with that record on
 * the same clock.
 */
#include "app/audio/ConversationEchoGate.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr double kSpeakerBytesPerSecond = 32000;

std::int64_t wholeMilliseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1000); }

}  // namespace

void ConversationEchoGate::notePlayed(const platform::Bytes& pcm, double gain, double now) {
  // With now at 10.0 and the queue running until 10.5, a 3200-byte buffer starts at 10.5 and moves
  // the end to 10.6. After an idle gap, now is the later time and wins.
  const double startsAt = std::max(now, scheduledThrough_);
  if (gain > 0) speakerReference_.record(pcm, wholeMilliseconds(startsAt));
  scheduledThrough_ = startsAt + static_cast<double>(pcm.size()) / kSpeakerBytesPerSecond;
}

platform::Bytes ConversationEchoGate::gateEcho(platform::Bytes pcm, double at) const {
  if (speakerReference_.matches(pcm, wholeMilliseconds(at))) std::fill(pcm.begin(), pcm.end(), 0);
  return pcm;
}

void ConversationEchoGate::flush(double now) {
  scheduledThrough_ = now;
  speakerReference_.cutBack(wholeMilliseconds(now));
}

void ConversationEchoGate::stop() {
  speakerReference_.clear();
  scheduledThrough_ = 0;
}
