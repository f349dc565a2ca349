// Playout accounting: when a lane's output has played what it was given.
//
// The per-response "playout" reports to the cloud come with the lane
// client's control messages; until then settling only tells whether the
// lane's output has stayed empty long enough.

#include "app/live/QuorvaneLiveSession.h"

bool QuorvaneLiveSession::settlePlayouts(const std::string& lane, double now) {
  if (pendingDSP > 0) {
    queueEmptySince.erase(lane);
    return false;
  }
  std::int64_t queued = 0;
  if (onPlayoutQueueMS) {
    queued = onPlayoutQueueMS(lane);
  } else if (auto it = playoutQueueMS.find(lane); it != playoutQueueMS.end()) {
    queued = it->second;
  }
  if (queued > 0) {
    queueEmptySince.erase(lane);
    return false;
  }
  auto [since, inserted] = queueEmptySince.try_emplace(lane, now);
  return now - since->second >= playoutSettleSeconds;
}

void QuorvaneLiveSession::reportPlayout(const Playout&, const std::string&) {
  // Stand-in until playout reports go up the lane.
}
