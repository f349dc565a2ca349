// Uplink speech: the microphone's blocks to the lane clients.

#include "app/live/QuorvaneLiveSession.h"
#include "platform/runtime/Clock.h"

void QuorvaneLiveSession::ingest(const std::string& lane, const platform::Bytes& pcm) {
  // Blocks the call does not want are ignored without being counted.
  if (!translating || playoutDraining || !hardwarePlaybackStarted || purpose != "call") return;
  if (!readyLanes.contains(lane) || replacingLanes.contains(lane)) return;
  auto found = clients.find(lane);
  if (found == clients.end()) return;
  if (conversationMode != "none") {
    bool wanted = (lane == "local" && conversationMode == "talk") || (lane == "peer" && conversationMode == "listen");
    if (!wanted) return;
  }
  if (!inputStartedAt) inputStartedAt = platform::Clock::uptime();
  // Held for the call: a dropped-input event may end the call and its clients.
  auto client = found->second;
  if (!client->offer(pcm)) droppedInputBytes[lane] += static_cast<std::int64_t>(pcm.size());
}
