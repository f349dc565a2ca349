// Playback routing and the face-to-face talk and listen turns.

#include "app/live/QuorvaneLiveSession.h"
#include "platform/MapValue.h"

using platform::valueOr;

namespace {

// Talking face to face: only the user's own translated speech plays.
const QuorvaneLiveSession::PlaybackMap kTalkMap = {
    {"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", false}, {"spkTranslated", false}};

// The translated-speech flag of each lane, in the order lanes are handled.
constexpr std::pair<const char*, const char*> kTranslatedFlags[] = {{"local", "micTranslated"},
                                                                    {"peer", "spkTranslated"}};

}  // namespace

std::vector<std::string> QuorvaneLiveSession::lanesOf(std::int64_t laneMode) {
  if (laneMode == 0) return {"local"};
  if (laneMode == 1) return {"peer"};
  return {"local", "peer"};
}

void QuorvaneLiveSession::applyRouting(std::int64_t laneMode) {
  playback = {{"micOriginal", laneMode == 1},
              {"micTranslated", laneMode != 1},
              {"spkOriginal", laneMode == 0},
              {"spkTranslated", laneMode != 0}};
}

void QuorvaneLiveSession::setPlayback(bool micOriginal, bool micTranslated, bool spkOriginal, bool spkTranslated) {
  // Face to face the talk and listen turns own the map.
  if (conversationMode != "none") return;
  PlaybackMap before = playback;
  playback = {{"micOriginal", micOriginal},
              {"micTranslated", micTranslated},
              {"spkOriginal", spkOriginal},
              {"spkTranslated", spkTranslated}};
  for (const auto& [lane, flag] : kTranslatedFlags) {
    // Speech of the lane already in flight was meant for the old setting.
    if (valueOr(before, flag, false) != playback[flag]) lanePlaybackEpochs[lane] += 1;
  }
  saveSettings();
  for (const auto& [lane, flag] : kTranslatedFlags) {
    if (!valueOr(before, flag, false) || playback[flag]) continue;
    muteLanePlayouts(lane);
    if (onCancelAudio) onCancelAudio(lane, std::nullopt);
    playoutQueueMS[lane] = 0;
  }
  if (translating) {
    if (hardwarePlaybackStarted) {
      if (onPlaybackChanged) onPlaybackChanged(playback);
    } else {
      publishMicRouting();
    }
  }
  publish();
}

bool QuorvaneLiveSession::isHandsFree() const {
  return conversationMode != "none" && platform::json::string(packet, "interaction_mode") == "hands_free";
}

void QuorvaneLiveSession::setConversationMode(const std::string& requested) {
  if (!translating || playoutDraining || purpose != "call" || mode != 2 || conversationMode == "none")
    throw QuorvaneLiveError("请先开始面对面翻译");
  if (requested != "listen" && requested != "talk") throw QuorvaneLiveError("无效的面对面模式");

  auto controlLocalLane = [this](const char* type) {
    // Without an open socket the cloud hears nothing; the turn changes all the same.
    auto local = clients.find("local");
    if (local != clients.end() && local->second->socket) local->second->queueControl({{"type", type}});
  };
  if (requested == "talk") {
    if (conversationMode == "talk") return;
    bool fromListening = conversationMode == "listen";
    conversationMode = "talk";
    conversationTurnClosed = false;
    controlLocalLane("conversation.talk");
    // From "draining-talk" the speech of the turn keeps playing.
    if (fromListening) {
      playbackEpoch += 1;
      failLanePlayouts("peer");
      failLanePlayouts("local");
      if (onCancelAudio) {
        onCancelAudio("local", std::nullopt);
        onCancelAudio("peer", std::nullopt);
      }
      playoutQueueMS.clear();
      playback = kTalkMap;
      if (onPlaybackChanged) onPlaybackChanged(playback);
    }
    publish();
    return;
  }
  if (conversationMode != "talk") return;
  conversationMode = "draining-talk";
  conversationTurnClosed = false;
  controlLocalLane("conversation.release");
  publish();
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
