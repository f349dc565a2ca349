// The link's states: readiness, publication, the reset, the one failure path
// and the link side of the return to the headset's own sound.

#include "headset/K7HardwareLink.h"

#include <algorithm>

#include "headset/K7HardwareLinkInternal.h"
#include "platform/runtime/SerialQueue.h"

namespace K7MacSDK {

using link::call;
using link::now;

K7HardwareLink::K7HardwareLink() : K7HardwareLink(Services{}) {}

K7HardwareLink::K7HardwareLink(Services services) : services_(std::move(services)) {}

K7HardwareLink::~K7HardwareLink() {
  // Nobody may wait for a link that is gone.
  if (discovery) {
    // Moved out and cleared before failing, so code that runs on the failure finds no discovery
    // still waiting.
    auto waiting = std::move(*discovery);
    discovery.reset();
    waiting.fail(platform::CancellationError());
  }
  for (auto* task : {&scanTimeout, &connectionTimeout, &watchdog, &writeTimeout}) task->cancel();
  if (restorationTask) restorationTask->handle.cancel();  // its awaiters get false
  if (engine) engine->close();
}

std::shared_ptr<platform::SerialQueue> K7HardwareLink::makeCodecQueue() const {
  return services_.makeCodecQueue ? services_.makeCodecQueue() : nullptr;  // none: the engine's own thread
}

// `resetLink` zeroes `lastRxAt`, so a new connection isn't ready until it has received something
// itself.
bool K7HardwareLink::linkReady() const { return connected && !restoringDisconnect && lastRxAt > 0; }

bool K7HardwareLink::audioReady() const {
  // The newer timestamp counts and the limit is exclusive: with 1.5 s, stamps of 10.0 and 11.0
  // stay ready at 12.4 but not at 12.5.
  return linkReady() && now() - std::max(lastRxAt, latestNotificationAt) < link::kFreshSeconds;
}

std::int64_t K7HardwareLink::queueMS(const std::string& lane) const { return engine ? engine->queueMS(lane) : 0; }

std::int64_t K7HardwareLink::availablePCMBytes(const std::string& lane) const {
  return engine ? engine->availablePCMBytes(lane) : 0;
}

void K7HardwareLink::publish() {
  lastPublished = now();
  call(onChange);
}

void K7HardwareLink::resetLink() {
  closeBackpressure(now());
  // Must run before `generation` moves, as the comparison needs the old value; a request already
  // submitted or failed keeps its outcome.
  if (originalRestore.state == "pending" && originalRestore.connectionGeneration == generation) {
    originalRestore.state = "cancelled";
    originalRestore.failureReason = "superseded";
  }
  // Awaiters hold their own copy of the wait, so they can still read its result after the member
  // is cleared.
  if (restorationTask) restorationTask->handle.cancel();
  restorationTask.reset();
  restorationTaskID.reset();
  restoringDisconnect = false;
  // Makes late work that carries the old number do nothing.
  generation += 1;
  for (auto* task : {&connectionTimeout, &watchdog, &writeTimeout}) {
    task->cancel();
    *task = {};
  }
  inFlight.reset();
  retriedWriteID.reset();
  // The last step publishes: a page must never see the half-reset link.
  finishDiscovery(std::nullopt, /*publishing=*/false);
  if (peripheral) {
    if (central) central->cancelPeripheralConnection(peripheral);
    // Detached before the pointer is dropped, so late reports from the old peripheral don't reach
    // the link.
    peripheral->setDelegate({});
    peripheral.reset();
  }
  if (engine) {
    engine->close();
    engine.reset();
  }
  upCharacteristic.reset();
  downCharacteristic.reset();
  packets.clear();
  pendingPacketSamples = 0;
  writePending = connected = connecting = awaitingConnect = playbackEnabled = false;
  maximumPacketBytes = 0;
  lastRxAt = latestNotificationAt = 0;
  decodeFailureCount = rxPackets = decodedBytes = decodeErrors = speechPackets = 0;
  rmsMic = rmsSpk = 0;
  selectedID.clear();
  state = "disconnected";
  detail = "耳机已断开";
  publish();
}

void K7HardwareLink::fail(const std::string& message) {
  if (restoringDisconnect) return;  // reported once until the next reset
  // Set before the callback, so a `fail` from inside `onFailure` returns at once and `linkReady`
  // is already false there.
  restoringDisconnect = true;
  call(onFailure, message);
  state = "error";
  detail = message;
  publish();
  platform::spawn(failFollowUp(weak_from_this(), generation, message));
}

platform::Task<> K7HardwareLink::failFollowUp(Weak weak, std::int64_t failedGeneration, std::string message) {
  {
    // The strong reference ends with this block; holding it across the await would keep the link
    // alive for the whole restore.
    auto self = weak.lock();
    if (!self || self->generation != failedGeneration) co_return;
  }
  co_await restoreTask(weak);
  // Exactly one reset may have happened: a failure at generation 4 expects 5 here, and 6 means
  // another reset came in between.
  auto self = weak.lock();
  // Only after the restore's own reset: the user keeps the failure text, not
  // "disconnected". A new connection meanwhile publishes nothing here.
  if (!self || self->generation != failedGeneration + 1 || self->peripheral) co_return;
  self->state = "error";
  self->detail = message;
  self->publish();
}

platform::Task<bool> K7HardwareLink::restoreOriginalAndDisconnect() { return restoreTask(weak_from_this()); }

bool K7HardwareLink::transportUsable() const {
  return connected && peripheral && peripheral->state() == platform::BluetoothPeripheralState::connected && central &&
         central->state() == platform::BluetoothState::poweredOn;
}

platform::Task<bool> K7HardwareLink::restoreTask(Weak weak) {
  RestoreWait wait;
  {
    auto self = weak.lock();
    if (!self) co_return false;
    // Tests the task and not `restoringDisconnect`, which `fail` has already set by the time its
    // restore gets here.
    if (self->restorationTask) {
      wait = *self->restorationTask;  // a second caller shares the running one
    } else {
      const std::int64_t g = self->generation;
      const std::uint64_t id = ++self->nextRestoreID_;
      self->restoringDisconnect = true;
      // The write timeout is left running, since the request for the headset's own sound still has
      // to be written.
      for (auto* task : {&self->connectionTimeout, &self->watchdog}) {
        task->cancel();
        *task = {};
      }
      // Must precede the check below, which goes on only while a request is pending.
      self->setPlayback(false, link::kOwnSoundFlags, false);
      auto& request = self->originalRestore;
      if (!self->transportUsable() || !self->engine || request.state != "pending") {
        // Recorded before the reset, which would otherwise mark the pending request "cancelled"
        // and "superseded".
        if (request.state == "pending" && request.connectionGeneration == g) {
          request.state = "failed";
          request.failureReason = "transport_unavailable";
        }
        self->resetLink();
        co_return false;
      }
      self->state = "restoring";
      self->detail = "正在恢复耳机原声并断开";
      self->restorationTaskID = id;
      // Starts false, so a wait cancelled before it stores a result answers false.
      wait.result = std::make_shared<bool>(false);
      wait.handle = platform::spawn(restoreWait(weak, id, g, wait.result));
      self->restorationTask = wait;
      self->publish();
    }
  }
  // Awaited without a strong reference; `wait` is a local copy, so a reset or the link's
  // destruction leaves the handle and result valid.
  co_await wait.handle.join();
  co_return *wait.result;
}

}  // namespace K7MacSDK
