// Playback routing and the face-to-face talk and listen turns.

#include "app/live/QuorvaneLiveSession.h"

void QuorvaneLiveSession::applyRouting(std::int64_t laneMode) {
  playback = {{"micOriginal", laneMode == 1},
              {"micTranslated", laneMode != 1},
              {"spkOriginal", laneMode == 0},
              {"spkTranslated", laneMode != 0}};
}

bool QuorvaneLiveSession::isHandsFree() const {
  return conversationMode != "none" && platform::json::string(packet, "interaction_mode") == "hands_free";
}

void QuorvaneLiveSession::endTalkTurn() {
  if (conversationMode != "draining-talk") return;
  playbackEpoch += 1;
  if (onCancelAudio) {
    onCancelAudio("local", std::nullopt);
    onCancelAudio("peer", std::nullopt);
  }
  playoutQueueMS.clear();
  conversationMode = "listen";
  conversationTurnClosed = false;
  playback = listenMap();
  if (onPlaybackChanged) onPlaybackChanged(playback);
  publish();
}

bool QuorvaneLiveSession::micOriginalEnabled() const {
  bool preparing = translating && purpose == "call" && conversationMode == "none" && !hardwarePlaybackStarted &&
                   lastStopReason.empty();
  if (!preparing) return true;
  auto flag = playback.find("micOriginal");
  return flag != playback.end() && flag->second;
}

void QuorvaneLiveSession::publishMicRouting() {
  // Until the lanes are ready: the other party's original voice, no translated speech.
  if (onPlaybackChanged)
    onPlaybackChanged(
        {{"micOriginal", micOriginalEnabled()}, {"micTranslated", false}, {"spkOriginal", true}, {"spkTranslated", false}});
}
