// Stopping a translation: what a stop records and tells the user, the report
// to the web centre in the background, the teardown back to idle, and the
// output-backlog path (stop taking input, let the queued speech play out,
// then stop).

#include <algorithm>
#include <array>
#include <string_view>

#include "app/live/QuorvaneLiveControlFailure.h"
#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"

namespace {

// Opens with a comma because it is appended to cloudDetail. It contains the words stop searches
// for, so a detail that already carries them does not get it twice.
const char* const kIncompleteNotice = "，部分译声可能未完整播放，请让对方重复最后一句";
// Counts the first try as well: three tries with waits of 1 and 2 seconds between them.
constexpr int kReportAttempts = 3;
constexpr double kDrainPollSeconds = 0.05;
// The queues must stay empty this long before a drain counts as finished, so a short gap between
// two chunks does not end it.
constexpr double kDrainQuietSeconds = 0.15;
constexpr double kDrainDeadlineSeconds = 65;

// The reasons the web centre knows; any other is reported as "cloud_error".
constexpr std::array<std::string_view, 15> kReportedReasons = {
    "user_stop",         "call_audio_route_lost", "org_switched",           "signed_out",
    "consent_revoked",   "hardware_disconnected", "hardware_usb_detached",  "hardware_rx_stalled",
    "hardware_playout_error", "cloud_error",      "start_failed",           "quota_exhausted",
    "call_ended",        "service_shutdown",      "preview_cancelled"};

// Stops the user asked for never count as losing speech.
constexpr std::array<std::string_view, 6> kUserInitiatedReasons = {
    "user_stop", "org_switched", "signed_out", "consent_revoked", "service_shutdown", "preview_cancelled"};

template <std::size_t N>
bool isOneOf(const std::string& reason, const std::array<std::string_view, N>& reasons) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Records the reason and the unplayed audio first, then silences the output, builds the report and
// tears down. The order matters, since teardown clears the queues, tasks and clients that the
// earlier steps read.
void QuorvaneLiveSession::stop(const std::string& reason, const std::optional<std::string>& detail) {
  if (!translating || stopping) return;
  // The callbacks below run while `translating` is still set; one that
  // reaches `stop` again must not tear down or report a second time.
  stopping = true;
  // Clears the flag on every way out, exceptions included; left set, it would make later stops
  // return without doing anything.
  struct EndOfStop {
    bool& stopping;
    ~EndOfStop() { stopping = false; }
  } endOfStop{stopping};

  // The web centre gets a reason from its list, while lastStopReason keeps the exact one for the
  // page.
  std::string reported = isOneOf(reason, kReportedReasons) ? reason : "cloud_error";
  lastStopReason = reason;
  if (detail) {
    cloudDetail = *detail;
  } else {
    cloudDetail = reason == "quota_exhausted" ? "本次批准时长已用完" : "翻译已结束";
  }
  // A caller's detail can itself say that the speech was incomplete, and the flag then follows the
  // text.
  if (contains(cloudDetail, "未完整") || contains(cloudDetail, "不完整")) audioOutputIncomplete = true;

  // Measured before the audio is cancelled and playoutQueueMS cleared. The longest lane counts, so
  // 200 ms and 450 ms give 450.
  std::int64_t pending = 0;
  for (const auto& lane : lanesOf(mode)) pending = std::max(pending, outputQueueMS(lane));
  pendingPlaybackAtStopMS = pending;
  // Speech counts as lost just when a call ends for a reason the user did not choose while audio
  // is still being processed, played or queued.
  if (purpose == "call" && !isOneOf(reason, kUserInitiatedReasons) &&
      (pendingDSP > 0 || !playouts.empty() || pending > 0)) {
    audioOutputIncomplete = true;
    if (!contains(cloudDetail, "未完整")) cloudDetail += kIncompleteNotice;
  }

  // A language or voice change still waiting for its answer belongs to the old number and no
  // longer applies.
  settingsGeneration += 1;
  languageChanging = false;
  if (onCancelAudio) {
    onCancelAudio("local", std::nullopt);
    onCancelAudio("peer", std::nullopt);
  }
  // The pass-through map goes to the callback and is not stored in playback, so the user's routing
  // survives the stop.
  if (onPlaybackChanged) onPlaybackChanged(passThroughMap());
  playoutQueueMS.clear();

  std::optional<platform::HttpRequest> report;
  try {
    report = makeRequest("/api/live-translation/sessions/" + activeID + "/stop", "POST",
                         platform::Json{{"reason", reported}});
  } catch (const std::exception&) {
    // Not signed in: there is nobody to report to.
  }
  // Passes the generation from before teardown raises it, which is why finishOnServer compares
  // against that number plus one.
  if (report) platform::spawn(finishOnServer(weak_from_this(), std::move(*report), generation, activeID));
  teardown();
}

// Returns the session to idle: it restores borrowed settings, invalidates background work, closes
// the clients and publishes last, so that the page sees the finished result.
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
  // finishTask may be the very task that called stop, so watchPlayoutDrain has to return straight
  // after that call.
  for (auto* task : {&finishTask, &fixtureTask, &tickTask}) {
    task->cancel();
    *task = {};
  }
  playouts.clear();
  for (const auto& [lane, client] : clients) {
    // Read before closing, so that snapshot can still show the input figures once the client is
    // gone.
    retainedInputMetrics[lane] = client->metrics();
    client->close();
  }
  clients.clear();
  readyLanes.clear();
  pendingDSP = 0;
  pendingDSPBytes = 0;
  // The reset goes through the serial queue, so it runs after work already queued there. The
  // lambda takes the dsp handle and not the session.
  dspQueue->async([dsp = dsp] { dsp->reset(); });
  scheduleHistorySave(true);
  // Captions of a call stay visible after it ends unless the start input asked not to retain text.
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

// Takes its arguments by value because it outlives the stop that spawned it, and holds the session
// weakly so that a pending report does not keep it alive.
platform::Task<> QuorvaneLiveSession::finishOnServer(std::weak_ptr<QuorvaneLiveSession> weak,
                                                     platform::HttpRequest request, std::int64_t generation,
                                                     std::string liveID) {
  for (int attempt = 0;; ++attempt) {
    if (weak.expired()) co_return;
    std::optional<platform::Json> answer;
    bool retry = false;
    try {
      // Every attempt sends the request made at the stop: by now a reset may
      // have cleared the identity it was made with.
      auto response = co_await exchange(weak, request);
      // An empty answer is an answer: the web centre has nothing to add.
      answer = response.body.empty() ? platform::Json::object() : answerObject(response.body);
    } catch (const QuorvaneLiveControlFailure& failure) {
      // A denial is final, while other failures may pass and are tried again.
      retry = failure.kind() != QuorvaneLiveControlFailure::Kind::denied;
    } catch (...) {
      retry = true;
    }
    if (answer) {
      auto self = weak.lock();
      // If the stop happened at generation 5, teardown made it 6 and the answer applies. A new
      // start makes it 7, and the late answer must not overwrite that session's reason.
      if (!self || self->generation != generation + 1 || self->activeID != liveID) co_return;
      auto stopReason = platform::json::string(*answer, "stop_reason");
      if (!stopReason || stopReason->empty()) co_return;
      self->lastStopReason = *stopReason;
      self->scheduleHistorySave(true);
      self->publish();
      co_return;
    }
    if (!retry || attempt + 1 == kReportAttempts) co_return;
    try {
      co_await platform::sleepFor(attempt + 1);
    } catch (const platform::CancellationError&) {
      co_return;
    }
  }
}

// Setting playoutDraining makes ingest ignore new speech while the queued output plays on. A
// repeated call returns early, so it cannot extend the deadline.
void QuorvaneLiveSession::handleDesktopQueueFull(const std::string& message) {
  if (!translating || playoutDraining) return;
  playoutDraining = true;
  playoutFailureCode = "desktop_queue_full";
  cloudDetail = message;
  audioOutputIncomplete = true;
  double deadline = platform::Clock::uptime() + kDrainDeadlineSeconds;
  finishTask.cancel();
  finishTask = platform::spawn(watchPlayoutDrain(weak_from_this(), generation, deadline));
  publish();
}

platform::Task<> QuorvaneLiveSession::watchPlayoutDrain(std::weak_ptr<QuorvaneLiveSession> weak,
                                                        std::int64_t generation, double deadline) {
  std::optional<double> drainedAt;
  for (;;) {
    {
      // The strong reference lives just inside this block and is gone before the sleep, so the
      // session can be destroyed between polls.
      auto self = weak.lock();
      if (platform::isCancelled() || !self || self->generation != generation || !self->translating ||
          !self->playoutDraining)
        co_return;
      double now = platform::Clock::uptime();
      // Without a queue callback nothing counts as busy, and the drain ends after the quiet time.
      bool busy = false;
      if (self->onPlayoutQueueMS) {
        auto local = self->onPlayoutQueueMS("local");
        auto peer = self->onPlayoutQueueMS("peer");
        busy = std::max(local, peer) > 0;
      }
      // Audio seen at any poll restarts the quiet period. Queues empty from 10.00 and still empty
      // at 10.16 end the drain; audio at 10.10 would postpone that.
      if (busy) {
        drainedAt.reset();
      } else if (!drainedAt) {
        drainedAt = now;
      } else if (now - *drainedAt >= kDrainQuietSeconds) {
        self->stop("hardware_playout_error", "译声超出缓冲上限，本次译声已结束；后续内容未播放");
        co_return;
      }
      // Tested after the quiet check, so a drain that completes right at the deadline is reported
      // as completed, not as a timeout.
      if (now >= deadline) {
        self->stop("hardware_playout_error", "剩余译声回传超时，翻译已停止，请检查耳机连接");
        co_return;
      }
    }
    try {
      co_await platform::sleepFor(kDrainPollSeconds);
    } catch (const platform::CancellationError&) {
      co_return;
    }
  }
}

// Stops at once without draining, even during a drain. The code and flag are set first because
// stop publishes the state.
void QuorvaneLiveSession::handleHardwarePlayoutFailure(const std::string& message) {
  if (!translating) return;
  playoutFailureCode = "hardware_queue_full";
  audioOutputIncomplete = true;
  stop("hardware_playout_error", message);
}
