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
  playback = {{"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", false}, {"spkTranslated", true}};
  if (onPlaybackChanged) onPlaybackChanged(playback);
  publish();
}
