// The state dictionary that the session publishes.

#include <cmath>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/MapValue.h"
#include "platform/runtime/Clock.h"

using platform::Json;

using platform::valueOr;

namespace {

constexpr std::size_t kPublishedTurns = 80;
constexpr std::int64_t kSpeechBytesPerSecond = 32000;

// Integer division drops the fraction: 48000 bytes give 1500 ms, and 31 bytes give 0.
std::int64_t milliseconds(std::int64_t bytes) { return bytes * 1000 / kSpeechBytesPerSecond; }

}  // namespace

// Builds the whole state afresh from the fields and changes none of them, so it can be called in
// any phase. After a stop it still shows the last session's figures until the next start clears
// them.
Json QuorvaneLiveSession::snapshot() const {
  // With no clients the lane comparison holds trivially, so hardwarePlaybackStarted is what keeps
  // an idle session from counting as connected.
  bool connected = hardwarePlaybackStarted && readyLanes.size() >= clients.size();
  std::string cloudState;
  if (!translating || playoutDraining) {
    // Draining happens while translating is still set, so it is tested first and shows as
    // FINISHING, not READY.
    cloudState = playoutDraining ? "FINISHING" : "STOPPED";
  } else {
    cloudState = connected ? "READY" : "CONNECTING";
  }
  std::int64_t elapsed = 0;
  if (translating) {
    // Whole seconds, rounded down: 59.9 gives 59, and anything below 1 gives 0.
    double seconds = std::trunc(platform::Clock::uptime() - sessionStartedUptime);
    elapsed = seconds < 1 ? 0 : static_cast<std::int64_t>(seconds);
  }
  // Names the first obstacle found, so the page shows one reason at a time. A running translation
  // is not listed, although start refuses that too.
  std::string startBlocked;
  if (!configured) {
    startBlocked = "请先登录并准备企业";
  } else if (!hardwareReady) {
    startBlocked = "请连接耳机并等待音频就绪";
  } else if (history && history->failed) {
    startBlocked = "通话记录无法安全保存，请检查后重试";
  }

  Json pageTurns = Json::array();
  // Publishes the newest turns in their stored order: with 100 turns it begins at index 20. The
  // size test comes first because the subtraction is unsigned and would wrap for a shorter list.
  for (std::size_t i = turns.size() > kPublishedTurns ? turns.size() - kPublishedTurns : 0; i < turns.size(); ++i)
    pageTurns.push_back(turns[i].dictionary());

  Json metrics = Json::object();
  // A live client's own metrics win, then those teardown kept from a closed client, then an empty
  // object, so both lane keys exist in every snapshot.
  for (const char* lane : {"local", "peer"}) {
    if (auto client = clients.find(lane); client != clients.end() && client->second) {
      metrics[lane] = client->second->metrics();
    } else if (auto kept = retainedInputMetrics.find(lane); kept != retainedInputMetrics.end()) {
      metrics[lane] = kept->second;
    } else {
      metrics[lane] = Json::object();
    }
  }

  Json state = Json::object();
  state["ready"] = configured;
  // This key reports the audio hardware. The local variable connected, which concerns the lanes,
  // feeds starting and cloudState instead.
  state["connected"] = hardwareReady;
  state["translating"] = translating;
  // Also true again if a ready lane drops out in the middle of a session.
  state["starting"] = translating && !connected;
  state["finishing"] = playoutDraining;
  state["startOptions"] = startOptions;
  state["remainingSeconds"] = remainingSeconds;
  state["cloudState"] = cloudState;
  state["cloudDetail"] = cloudDetail;
  state["lastStopReason"] = lastStopReason;
  state["liveSessionId"] = activeID;
  state["continuous"] = continuous;
  state["elapsedSeconds"] = elapsed;
  state["sessionStartedAtMs"] = recordStartedAt;
  state["approvedSeconds"] = acceptedApprovedSeconds;
  state["renewalAvailable"] = renewalAvailable;
  state["renewalBlockedReason"] = renewalBlockedReason;
  state["startBlockedReason"] = startBlocked;
  state["previewBlockedReason"] = "";
  state["callAudioRouteWarning"] = "";
  state["purpose"] = purpose;
  state["languageChanging"] = languageChanging;
  state["peerVoice"] = peerVoice;
  state["peerVoiceMode"] = peerVoiceMode;
  state["peerVoicePreset"] = peerVoicePreset;
  state["peerVoiceChoices"] = voiceChoices;
  state["turns"] = std::move(pageTurns);
  state["mode"] = mode;
  state["localLanguage"] = localLanguage;
  state["peerLanguage"] = peerLanguage;
  state["conversationMode"] = conversationMode;
  state["pushToTalkSupported"] = true;
  state["handsFree"] = isHandsFree();
  state["conversationFinalizing"] = conversationMode == "draining-talk";
  // Without a history object, saving counts as not failed and the record count is 0.
  state["historySavingFailed"] = history ? history->failed : false;
  state["historyCount"] = static_cast<std::int64_t>(history ? history->records.size() : 0);
  state["firstTextMs"] = firstTextMS;
  state["firstAudioMs"] = firstAudioMS;
  // The longest lane queue, not the sum: 300 ms and 120 ms give 300. An empty map gives 0.
  state["queueMs"] = maxValue(playoutQueueMS).value_or(0);
  state["discardedAudioMs"] = milliseconds(discardedBytes);
  state["audioOutputIncomplete"] = audioOutputIncomplete;
  state["pendingPlaybackAtStopMs"] = pendingPlaybackAtStopMS;
  // Likewise the worst single lane; ingest adds the size of each block its client refuses.
  state["inputDroppedAudioMs"] = milliseconds(maxValue(droppedInputBytes).value_or(0));
  state["inputMetrics"] = std::move(metrics);
  state["hardwarePlayoutFailureCode"] = playoutFailureCode;
  state["pendingAudioDSPTasks"] = pendingDSP;
  state["pendingAudioDSPBytes"] = pendingDSPBytes;
  // The lane's entry in playbackSpeeds if there is one, otherwise the chosen speed. The
  // playbackSpeed object below carries the chosen speeds alone.
  state["localPlaybackSpeed"] = valueOr(playbackSpeeds, "local", speed);
  state["peerPlaybackSpeed"] = valueOr(playbackSpeeds, "peer", peerSpeed);
  state["playbackSpeed"] = Json{{"local", speed}, {"peer", peerSpeed}};
  Json routing = Json::object();
  // A flag missing from the map is published as false, so the page finds all four keys.
  for (const char* flag : {"micOriginal", "micTranslated", "spkOriginal", "spkTranslated"})
    routing[flag] = valueOr(playback, flag, false);
  state["playback"] = std::move(routing);
  state["gain"] = Json{{"local", localGain}, {"peer", peerGain}};
  // The per-lane counters fall back to 0, so a lane the mode does not use reads as zero instead of
  // lacking its key.
  state["localHardwareAudioMs"] = milliseconds(valueOr(hardwareBytes, "local", 0));
  state["peerHardwareAudioMs"] = milliseconds(valueOr(hardwareBytes, "peer", 0));
  state["hardwarePlaybackAckAvailable"] = false;
  state["hardwareAudioSemantics"] = "sdk_enqueue_only";
  state["localCloudAudioMs"] = milliseconds(valueOr(processedBytes, "local", 0));
  state["peerCloudAudioMs"] = milliseconds(valueOr(processedBytes, "peer", 0));
  state["localCompletedAudioResponses"] = valueOr(completedResponses, "local", 0);
  state["peerCompletedAudioResponses"] = valueOr(completedResponses, "peer", 0);
  state["localCancelledAudioResponses"] = valueOr(cancelledResponses, "local", 0);
  state["peerCancelledAudioResponses"] = valueOr(cancelledResponses, "peer", 0);
  state["previewComplete"] = previewComplete;
  state["previewInputComplete"] = previewInputComplete;
  state["previewSpeechPackets"] = speechPackets;
  state["overlayVisible"] = false;
  state["overlayCollapsed"] = false;
  return state;
}
