// Stopping a translation and returning the session to idle.
//
// The stop report to the web centre (`finishOnServer`) comes with the
// web-centre requests; everything else a stop does to the session is here.

#include <algorithm>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/runtime/SerialQueue.h"

namespace {

const char* const kIncompleteNotice = "，部分译声可能未完整播放，请让对方重复最后一句";

// Stops the user asked for never count as losing speech.
bool isUserInitiated(const std::string& reason) {
  for (const char* r : {"user_stop", "org_switched", "signed_out", "consent_revoked", "service_shutdown",
                        "preview_cancelled"})
    if (reason == r) return true;
  return false;
}

std::vector<std::string> lanesOfMode(std::int64_t mode) {
  if (mode == 0) return {"local"};
  if (mode == 1) return {"peer"};
  return {"local", "peer"};
}

}  // namespace

void QuorvaneLiveSession::stop(const std::string& reason, const std::optional<std::string>& detail) {
  if (!translating) return;
  lastStopReason = reason;
  if (detail) {
    cloudDetail = *detail;
  } else {
    cloudDetail = reason == "quota_exhausted" ? "本次批准时长已用完" : "翻译已结束";
  }
  if (cloudDetail.find("未完整") != std::string::npos || cloudDetail.find("不完整") != std::string::npos)
    audioOutputIncomplete = true;

  std::int64_t pending = 0;
  for (const auto& lane : lanesOfMode(mode)) {
    std::int64_t queued = 0;
    if (onPlayoutQueueMS) {
      queued = onPlayoutQueueMS(lane);
    } else if (auto it = playoutQueueMS.find(lane); it != playoutQueueMS.end()) {
      queued = it->second;
    }
    pending = std::max(pending, queued);
  }
  pendingPlaybackAtStopMS = pending;
  if (purpose == "call" && !isUserInitiated(reason) && (pendingDSP > 0 || !playouts.empty() || pending > 0)) {
    audioOutputIncomplete = true;
    if (cloudDetail.find("未完整") == std::string::npos) cloudDetail += kIncompleteNotice;
  }

  settingsGeneration += 1;
  languageChanging = false;
  if (onCancelAudio) {
    onCancelAudio("local", std::nullopt);
    onCancelAudio("peer", std::nullopt);
  }
  if (onPlaybackChanged) onPlaybackChanged(passThroughMap());
  playoutQueueMS.clear();
  teardown();
}

void QuorvaneLiveSession::teardown() {
  if (conversationPlaybackReturn) {
    playback = *conversationPlaybackReturn;
    conversationPlaybackReturn.reset();
  }
  translating = false;
  conversationMode = "none";
  playoutDraining = false;
  hardwarePlaybackStarted = false;
  generation += 1;
  playbackEpoch += 1;
  for (auto* task : {&finishTask, &fixtureTask, &tickTask}) {
    task->cancel();
    *task = {};
  }
  playouts.clear();
  for (const auto& [lane, client] : clients) {
    retainedInputMetrics[lane] = client->metrics();
    client->close();
  }
  clients.clear();
  readyLanes.clear();
  pendingDSP = 0;
  pendingDSPBytes = 0;
  dspQueue->async([dsp = dsp] { dsp->reset(); });
  scheduleHistorySave(true);
  if (purpose == "call" && !retainText) turns.clear();
  if (previewSettingsReturn) {
    mode = previewSettingsReturn->mode;
    localLanguage = previewSettingsReturn->localLanguage;
    peerLanguage = previewSettingsReturn->peerLanguage;
    playback = previewSettingsReturn->playback;
    localGain = previewSettingsReturn->localGain;
    peerGain = previewSettingsReturn->peerGain;
    speed = previewSettingsReturn->speed;
    peerSpeed = previewSettingsReturn->peerSpeed;
    previewSettingsReturn.reset();
    if (onGainChanged) onGainChanged(localGain, peerGain);
  }
  publish();
}
