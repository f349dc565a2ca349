// Playback control: switching translated playback and routing, and the
// request that returns the headset to its own sound (flags 5), followed from
// the moment it is made until its control packet has been written.

#include <algorithm>
#include <cmath>

#include "headset/K7HardwareLink.h"
#include "headset/K7HardwareLinkInternal.h"

namespace K7MacSDK {

using link::now;

namespace {

constexpr double kRestorePollSeconds = 0.02;
constexpr double kRestoreLimitSeconds = 1.5;
// A write without response is only handed to the radio, and a disconnect
// drops what it still holds: the request gets this long to go out first.
constexpr double kOwnSoundSettleSeconds = 0.15;
constexpr std::int64_t kPreviewQueueSeconds = 12;
constexpr std::int64_t kCallQueueSeconds = 60;

}  // namespace

void K7HardwareLink::setPlayback(bool enabled, std::int64_t flags, bool preview) {
  auto& request = originalRestore;
  auto supersedePending = [&] {
    if (request.state == "pending" && request.connectionGeneration == generation) {
      request.state = "cancelled";
      request.failureReason = "superseded";
    }
  };
  auto changeEngine = [&] {
    supersedePending();
    if (engine &&
        engine->setPlayback(enabled, static_cast<std::uint8_t>(flags & 0x0F),
                            preview ? kPreviewQueueSeconds : kCallQueueSeconds)) {
      closeBackpressure(now());
      packets.clear();
      pendingPacketSamples = 0;
    }
  };

  if (enabled) {
    if (restoringDisconnect) return;
    if (!playbackEnabled || (flags & 0x0F) != transmitStatistics.scopeFlags) {
      transmitStatistics = K7TransmitStatistics{};
      transmitStatistics.scopeFlags = flags & 0x0F;
    }
    playbackEnabled = true;
    changeEngine();
  } else {
    playbackEnabled = false;
    if ((flags & link::kOwnSoundFlags) != link::kOwnSoundFlags) {
      changeEngine();
    } else if (request.state != "pending") {
      recordRestoreRequest(generation, now());
      if (engine && engine->resetToOriginal()) {
        closeBackpressure(now());
        packets.clear();
        pendingPacketSamples = 0;
      } else if (request.state == "pending" && request.connectionGeneration == generation) {
        request.state = "failed";
        request.failureReason = "transport_unavailable";
      }
    }
  }
  publish();
}

void K7HardwareLink::setConversationPlayback(bool enabled, bool listening) {
  setPlayback(enabled, enabled ? (listening ? 0x4 : 0x0) : link::kOwnSoundFlags, false);
}

void K7HardwareLink::recordRestoreRequest(std::int64_t requestGeneration, double at) {
  auto& request = originalRestore;
  if (request.state == "pending" && request.connectionGeneration == requestGeneration) return;
  request.connectionGeneration = requestGeneration;
  request.requestedAt = at;
  request.submittedAt.reset();
  request.requestNumber += 1;
  request.state = "pending";
  request.latencyMS = -1;
  request.failureReason.clear();
}

void K7HardwareLink::markRestoreSubmitted(std::int64_t requestGeneration, double at) {
  auto& request = originalRestore;
  if (request.state != "pending" || request.connectionGeneration != requestGeneration || !request.requestedAt ||
      at < *request.requestedAt)
    return;
  request.state = "submitted";
  request.submittedAt = at;
  request.submittedRequest = request.requestNumber;
  request.latencyMS = std::llround((at - *request.requestedAt) * 1000);
  request.failureReason.clear();
}

// ---------------------------------------------------------------------------
// The restore wait

platform::Task<> K7HardwareLink::restoreWait(Weak weak, std::uint64_t id, std::int64_t restoreGeneration,
                                             std::shared_ptr<bool> result) {
  const bool submitted = co_await restorePasses(weak, restoreGeneration);
  *result = submitted;
  auto self = weak.lock();
  if (!self || self->restorationTaskID != id) co_return;  // a reset already cleared it
  self->restorationTask.reset();
  self->restorationTaskID.reset();
  self->restoringDisconnect = false;
}

platform::Task<bool> K7HardwareLink::restorePasses(Weak weak, std::int64_t restoreGeneration) {
  for (;;) {
    {
      auto self = weak.lock();
      if (platform::isCancelled() || !self || self->generation != restoreGeneration) co_return false;
      auto& request = self->originalRestore;
      const bool pendingHere = request.state == "pending" && request.connectionGeneration == restoreGeneration;
      if (request.state == "submitted") {
        // Written with response, the headset has confirmed it; without, it
        // gets a moment to leave the radio before the disconnect.
        const bool confirmed = self->writeType == platform::BluetoothWriteType::withResponse;
        const double settledAt = std::min(request.submittedAt.value_or(0) + kOwnSoundSettleSeconds,
                                          request.requestedAt.value_or(0) + kRestoreLimitSeconds);
        if (confirmed || now() >= settledAt || !self->transportUsable()) {
          self->resetLink();
          co_return true;
        }
      } else if (!self->transportUsable()) {
        if (pendingHere) {
          request.state = "failed";
          request.failureReason = "transport_unavailable";
        }
        self->resetLink();
        co_return false;
      } else if (!pendingHere) {
        // Superseded by another playback change while waiting: nothing can
        // submit it any more, so the disconnect goes ahead without it.
        self->resetLink();
        co_return false;
      } else if (request.requestedAt && now() >= *request.requestedAt + kRestoreLimitSeconds) {
        request.state = "failed";
        request.failureReason = "control_submission_timeout";
        self->resetLink();
        co_return false;
      }
    }
    bool slept = co_await link::sleptThrough(kRestorePollSeconds);
    if (!slept) co_return false;
  }
}

}  // namespace K7MacSDK
