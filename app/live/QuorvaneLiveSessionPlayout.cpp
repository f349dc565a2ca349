// Playout accounting: how much of each translated response was really played,
// reported once per response to the cloud as a "playout" message on the
// response's own lane connection.
//
// A record opens with the response's first audio and closes with exactly one
// report: "done" once the response has ended and its lane's output has stayed
// empty for `playoutSettleSeconds`, "failed" when it is cancelled or a talk
// turn cuts it off. A stop drops the open records without a report.

#include <vector>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/MapValue.h"
#include "platform/runtime/SerialQueue.h"

namespace {

constexpr std::int64_t kCloudBytesPerMS = 48;  // 24 kHz mono 16-bit
const char* const kIncompletePlayout = "本句译声未完整播放，请参考字幕";
const char* const kIncompletePreview = "试听回传不完整，请检查耳机后重试";

bool isLane(const std::string& lane) { return lane == "local" || lane == "peer"; }

// The open records of a lane, copied: reporting and cancelling change the map.
std::vector<std::pair<std::string, QuorvaneLiveSession::Playout>> openPlayouts(
    const std::map<std::string, QuorvaneLiveSession::Playout>& playouts, const std::string& lane) {
  std::vector<std::pair<std::string, QuorvaneLiveSession::Playout>> open;
  for (const auto& [key, playout] : playouts)
    if (playout.lane == lane) open.emplace_back(key, playout);
  return open;
}

}  // namespace

std::int64_t QuorvaneLiveSession::outputQueueMS(const std::string& lane) const {
  std::int64_t queued = 0;
  if (onPlayoutQueueMS) {
    queued = onPlayoutQueueMS(lane);
  } else if (auto it = platform::findKey(playoutQueueMS, lane); it != playoutQueueMS.end()) {
    queued = it->second;
  }
  return std::max<std::int64_t>(queued, 0);
}

bool QuorvaneLiveSession::settlePlayouts(const std::string& lane, double now) {
  bool settled = false;
  if (pendingDSP > 0 || outputQueueMS(lane) > 0) {
    queueEmptySince.erase(lane);
  } else {
    auto [since, inserted] = queueEmptySince.try_emplace(lane, now);
    settled = now - since->second >= playoutSettleSeconds;
  }

  bool pendingCheck = lane == "local" && onPhoneResponsePending &&
                      (conversationMode == "talk" || conversationMode == "draining-talk");
  for (const auto& [key, playout] : openPlayouts(playouts, lane)) {
    if (!playout.ended) continue;
    if (pendingCheck ? onPhoneResponsePending(playout.id) : !settled) continue;
    reportPlayout(playout, "done");
    playouts.erase(key);
  }
  return settled;
}

void QuorvaneLiveSession::reportPlayout(const Playout& playout, const std::string& status) {
  // Only the connection that played the response may hear of it.
  auto epoch = laneEpochs.find(playout.lane);
  if (epoch == laneEpochs.end() || epoch->second != playout.epoch) return;
  auto client = clients.find(playout.lane);
  if (client == clients.end() || !client->second->socket) return;
  client->second->queueControl({{"type", "playout"},
                                {"response", playout.id},
                                {"played_ms", playout.playedBytes / kCloudBytesPerMS},
                                {"status", status},
                                {"muted", playout.muted}});
}

void QuorvaneLiveSession::noteSubmitted(const std::string& lane, std::int64_t bytes, std::int64_t queueMS,
                                        std::int64_t packets) {
  if (!translating || !isLane(lane)) return;
  hardwareBytes[lane] += std::max<std::int64_t>(bytes, 0);
  playoutQueueMS[lane] = std::max<std::int64_t>(queueMS, 0);
  speechPackets += std::max<std::int64_t>(packets, 0);
  publish(true);
}

void QuorvaneLiveSession::noteDiscarded(const std::string& lane, std::int64_t bytes) {
  if (!translating || bytes <= 0 || !isLane(lane)) return;
  discardedBytes += bytes;
  if (purpose == "call") {
    cancelResponse(lane, kIncompletePlayout);
  } else {
    handleHardwarePlayoutFailure(kIncompletePreview);
  }
}

void QuorvaneLiveSession::cancelResponse(const std::string& lane, const std::string& message) {
  cloudDetail = message;
  audioOutputIncomplete = true;
  // Each goes the way of the cloud's own cancellation: reported "failed", its
  // processing state dropped, its queued speech cancelled on the output.
  for (const auto& [key, playout] : openPlayouts(playouts, lane))
    handleEvent(lane, QuorvaneLiveEvent{QuorvaneLiveEvent::AudioEnd{playout.id, true}}, playout.epoch);
  publish();
}

void QuorvaneLiveSession::failLanePlayouts(const std::string& lane) {
  for (const auto& [key, playout] : openPlayouts(playouts, lane)) {
    reportPlayout(playout, "failed");
    playouts.erase(key);
    // The response's processor would otherwise live until the teardown.
    dspQueue->async([dsp = dsp, key = key] { dsp->removeResponse(key); });
  }
}

void QuorvaneLiveSession::muteLanePlayouts(const std::string& lane) {
  for (auto& [key, playout] : playouts) {
    if (playout.lane != lane) continue;
    playout.muted = true;
    playout.playedBytes = 0;
  }
}
