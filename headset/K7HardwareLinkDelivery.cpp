// Audio delivery: up notifications into the engine, engine results back on
// the main thread, the two microphone lanes out through onInput, and the 1 s
// watchdog that marks the link stalled and fails it after 8 s without audio.

#include <algorithm>

#include "headset/K7HardwareLink.h"
#include "headset/K7HardwareLinkInternal.h"

namespace K7MacSDK {

using link::call;
using link::now;

namespace {

constexpr double kWatchdogSeconds = 1.0;
constexpr double kSilenceFailSeconds = 8.0;
// handleFrame sets the counter back to zero, so only failures without a frame between them add up.
// Failure, failure, frame, failure leaves the count at 1.
constexpr std::int64_t kFailuresInARow = 3;
constexpr const char* kUndecodable = "耳机音频解析失败，请检查耳机型号后重新连接";

// Decides only whether a notification counts towards the timing figures and flags. The payload
// goes to the engine whatever its size.
bool wellSized(std::size_t bytes) { return bytes == 226 || bytes == 227; }

// Takes seconds and stores milliseconds, so 0.012 becomes 12. A negative difference counts as
// zero, and the maximum only grows until connectTask clears it.
void keepLag(double seconds, double& last, double& maximum) {
  last = std::max(0.0, seconds) * 1000;
  maximum = std::max(maximum, last);
}

}  // namespace

void K7HardwareLink::peripheralDidUpdateValue(const std::shared_ptr<platform::BluetoothPeripheral>& reporting,
                                              const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
                                              const std::optional<platform::Bytes>& value,
                                              const std::optional<platform::BluetoothError>& error) {
  // Compares object identity, so a late callback from an earlier peripheral or characteristic is
  // dropped. Until prepareAudio has set connected there is no engine to feed.
  if (!reporting || reporting != peripheral || !characteristic || characteristic != upCharacteristic || !connected)
    return;
  if (error || !value) {
    fail("耳机音频读取失败");
    return;
  }
  if (wellSized(value->size())) {
    const double at = now();
    // Zero means no notification yet on this connection; the first one therefore records no gap.
    if (latestNotificationAt > 0) {
      notificationGapLastMS = std::max(0.0, at - latestNotificationAt) * 1000;
      notificationGapMaxMS = std::max(notificationGapMaxMS, notificationGapLastMS);
    }
    latestNotificationAt = at;
    notificationCount += 1;
    lastRxFlags = value->back();
  }
  // Any length: the engine answers an unusable one with a failure result.
  if (engine) engine->submit(*value);
}

// Handlers run in the middle of result handling and may replace or close the engine, so callers
// ask again after a callback instead of keeping the first answer.
bool K7HardwareLink::engineCurrent(std::int64_t revision) const {
  return engine && !engine->isClosed() && engine->revision() == revision;
}

void K7HardwareLink::handleResult(const K7HardwareAudioEngine::Result& result) {
  if (const auto* frame = std::get_if<K7HardwareAudioEngine::ResultFrame>(&result)) {
    handleFrame(*frame);
  } else {
    handleFailure(result);
  }
}

void K7HardwareLink::handleFailure(const K7HardwareAudioEngine::Result& result) {
  const auto* backlog = std::get_if<K7HardwarePlayoutFailure>(&result);
  if (!backlog) {
    decodeErrors += 1;
    decodeFailureCount += 1;
    if (decodeFailureCount >= kFailuresInARow) fail(kUndecodable);
    return;
  }
  if (!engineCurrent(backlog->audioRevision)) return;  // audio already replaced
  setPlayback(false, link::kOwnSoundFlags, false);
  const std::string message = backlog->what();
  if (onPlayoutFailure) {
    call(onPlayoutFailure, message);
  } else {
    call(onFailure, message);
  }
}

void K7HardwareLink::handleFrame(const K7HardwareAudioEngine::ResultFrame& frame) {
  // The first lag covers the whole way from reception, the second only the hop to this thread.
  // Received at 10.000, completed at 10.015 and handled at 10.020 gives 20 ms and 5 ms.
  const double handledAt = now();
  keepLag(handledAt - frame.receivedAt, codecResultLagLastMS, codecResultLagMaxMS);
  keepLag(handledAt - frame.completedAt, mainActorDeliveryLagLastMS, mainActorDeliveryLagMaxMS);

  decodeFailureCount = 0;
  if (frame.concealed) decodeErrors += 1;
  rxPackets += 1;
  decodedBytes += static_cast<std::int64_t>(frame.mic.size() + frame.spk.size());
  rmsMic = frame.rmsMic;
  rmsSpk = frame.rmsSpk;
  // A concealed frame is not proof of reception. If it moved lastRxAt, the watchdog could not
  // notice a stream that never decodes.
  if (!frame.concealed) lastRxAt = std::max(lastRxAt, frame.receivedAt);

  // Also the way back from "stalled": the first frame after a pause restores "ready".
  if (audioReady() && state != "ready") {
    state = "ready";
    detail = "耳机音频已就绪";
    connectionTimeout.cancel();
    connectionTimeout = {};
  }

  // Stale frames and frames of replaced audio reach nobody; the rest below
  // still happens for them.
  if (now() - frame.receivedAt < link::kFreshSeconds && engineCurrent(frame.revision)) {
    call(onInput, std::string("local"), frame.mic);
    call(onInput, std::string("peer"), frame.spk);
  }

  for (const auto& discard : frame.discarded) {
    // Each discard carries its own revision, which is tested separately from the frame's.
    if (!engineCurrent(discard.audioRevision)) continue;
    if (discard.localBytes > 0) call(onDiscardedPCM, std::string("local"), discard.localBytes);
    if (discard.peerBytes > 0 && engineCurrent(discard.audioRevision))
      call(onDiscardedPCM, std::string("peer"), discard.peerBytes);
  }

  prunePackets();
  // The sample total grows together with the queue, so the two must change as a pair.
  if (frame.packet && engine && engine->isReservationPending(*frame.packet)) {
    packets.push_back(*frame.packet);
    pendingPacketSamples += frame.packet->samples;
  }
  sendPackets();

  const double at = now();
  if (at - lastPublished >= link::kPublishThrottleSeconds) publish();
}

// ---------------------------------------------------------------------------
// Watchdog

platform::Task<> K7HardwareLink::audioWatchdog(Weak weak, std::int64_t engineGeneration) {
  for (;;) {
    {
      auto self = weak.lock();
      if (platform::isCancelled() || !self || !self->checkAudioStall(engineGeneration)) co_return;
    }
    bool slept = co_await link::sleptThrough(kWatchdogSeconds);
    if (!slept) co_return;
  }
}

// Returning false ends the watchdog loop, either because a newer connection has taken over or
// because the link has just been failed.
bool K7HardwareLink::checkAudioStall(std::int64_t engineGeneration) {
  if (generation != engineGeneration) return false;
  if (lastRxAt == 0) return true;  // nothing decoded yet: the connection timeout covers it
  const double at = now();
  // Silence counts from the later of the two times. With lastRxAt 100, a notification at 107 and
  // the clock at 109, silence is 2 s, yet 9 s have passed without a clean frame, so the second
  // test fails the link.
  const double silence = at - std::max(lastRxAt, latestNotificationAt);
  if (silence > kSilenceFailSeconds) {
    fail("耳机音频持续中断，请重新连接");
    return false;
  }
  if (at - lastRxAt > kSilenceFailSeconds) {
    fail(kUndecodable);  // notifications arrive, but nothing decodes cleanly
    return false;
  }
  // The state test makes a stall publish once rather than on each pass.
  if (silence >= link::kFreshSeconds && state != "stalled") {
    state = "stalled";
    detail = "耳机音频暂时中断，等待恢复";
    publish();
  }
  return true;
}

}  // namespace K7MacSDK
