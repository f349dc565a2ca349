// The down-packet write path: the queue of packets the engine built, writes
// with and without response, back-pressure, the one retry and the write
// timeout, the per-lane reports, the transmit statistics, and the operations
// that hand translated speech to the engine.

#include <algorithm>
#include <cmath>

#include "headset/K7HardwareLink.h"
#include "headset/K7HardwareLinkInternal.h"

namespace K7MacSDK {

using link::call;
using link::now;
using platform::BluetoothWriteType;

namespace {

// Runs per write, not per packet: a retry goes through beginWrite again and gets a fresh 8 s.
constexpr double kWriteTimeoutSeconds = 8.0;
// These bits sit in the low four bits of a packet's last byte. The own-sound value 0x5 contains
// neither, which is how countTransmit tells it from translated speech.
constexpr std::int64_t kLocalTranslated = 0x2;
constexpr std::int64_t kPeerTranslated = 0x8;

bool isLane(const std::string& lane) { return lane == "local" || lane == "peer"; }

}  // namespace

// Picks the value at rank ceil(0.95 n) of the sorted window. With 10 gaps that is index 9, the
// largest; with 30 it is index 28, the second largest. No gaps give 0.
double K7TransmitStatistics::gapP95() const {
  const auto n = std::min<std::int64_t>(windowSamples, kRing);
  if (n < 1) return 0;
  // Until the ring is full only its first n slots hold gaps, and afterwards all do. Sorting a copy
  // leaves the ring's write order intact for countTransmit.
  std::vector<double> sorted(gaps.begin(), gaps.begin() + n);
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * 0.95)) - 1;
  return sorted[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, n - 1))];
}

// ---------------------------------------------------------------------------
// The queue

void K7HardwareLink::prunePackets() {
  // With no engine, each queued packet is dropped, because nothing can confirm its reservation.
  std::erase_if(packets, [this](const Packet& packet) { return !engine || !engine->isReservationPending(packet); });
  pendingPacketSamples = 0;
  for (const auto& packet : packets) pendingPacketSamples += packet.samples;
}

// Sends from the front of the queue until it is empty, a write awaits its response or the radio
// takes no more. The write callbacks below call it again to continue.
void K7HardwareLink::sendPackets() {
  // Translated speech waits while the headset's own audio has stopped arriving.
  const double newest = std::max(lastRxAt, latestNotificationAt);
  // Applies only while playback is enabled, so the packet that restores the own sound, requested
  // after playback is switched off, is not held back here. Before any audio has arrived, newest is
  // 0 and nothing waits.
  if (playbackEnabled && newest > 0 && now() - newest >= link::kFreshSeconds) return;
  prunePackets();
  const bool withResponse = writeType == BluetoothWriteType::withResponse;
  if (withResponse || (peripheral && peripheral->canSendWriteWithoutResponse())) closeBackpressure(now());

  while (connected && !packets.empty() && !writePending) {
    // Tested before the packet is taken out, so that it keeps its place in the queue when sending
    // has to stop.
    if (!peripheral || !downCharacteristic ||
        peripheral->state() != platform::BluetoothPeripheralState::connected ||
        (writeType == BluetoothWriteType::withoutResponse && !peripheral->canSendWriteWithoutResponse()))
      break;
    // Copied and removed before the calls below, since packetSubmitted runs callbacks that may
    // empty the queue through cancel().
    const Packet packet = packets.front();
    packets.erase(packets.begin());
    pendingPacketSamples -= packet.samples;
    if (static_cast<std::int64_t>(packet.data.size()) > maximumPacketBytes) {
      fail("耳机音频包超过蓝牙容量");
      return;
    }
    // A packet whose reservation cannot be committed is skipped; its samples have already been
    // subtracted.
    if (!engine || !engine->commitReservation(packet)) continue;
    // Fixed for this packet, so the steps before and after the write follow the same mode.
    const auto type = writeType;
    // Must precede writeValue: peripheralDidWriteValue ignores a report when inFlight is empty,
    // and writePending would then stay set.
    if (type == BluetoothWriteType::withResponse) beginWrite(packet);
    countTransmit(packet, now());
    peripheral->writeValue(packet.data, downCharacteristic, type);
    // No completion report is awaited in this mode, so handing the packet over counts as
    // submitted.
    if (type == BluetoothWriteType::withoutResponse) packetSubmitted(packet);
    if (!connected) {
      noteBackpressure(false, now());
      return;
    }
  }
  // Only a connected radio that refuses more data counts as back-pressure. An empty queue or a
  // wait for a response does not.
  const bool blocked = connected && !packets.empty() && !writePending &&
                       writeType == BluetoothWriteType::withoutResponse && peripheral &&
                       peripheral->state() == platform::BluetoothPeripheralState::connected &&
                       !peripheral->canSendWriteWithoutResponse();
  noteBackpressure(blocked, now());
}

void K7HardwareLink::closeBackpressure(double at) {
  if (!writeBlockedAt) return;
  writeBlockedSeconds += std::max(0.0, at - *writeBlockedAt);
  writeBlockedAt.reset();
}

// Only the change into a stall sets the start and raises the count; repeated active calls leave
// both alone.
void K7HardwareLink::noteBackpressure(bool active, double at) {
  if (active && !writeBlockedAt) {
    writeBlockedAt = at;
    writeBlockedCount += 1;
  } else if (!active) {
    closeBackpressure(at);
  }
}

void K7HardwareLink::countTransmit(const Packet& packet, double at) {
  if (packet.data.empty()) return;
  const std::int64_t flags = packet.data.back() & 0x0F;
  if (!(flags & (kLocalTranslated | kPeerTranslated))) return;  // the own sound is not timed
  auto& stats = transmitStatistics;
  // Statistics cover one routing at a time. Going from 0x2 to 0xA clears them, and this packet
  // only sets the starting time, so no gap spans the change.
  if (flags != stats.scopeFlags) {
    stats = K7TransmitStatistics{};
    stats.scopeFlags = flags;
  } else if (stats.lastAt && at >= *stats.lastAt) {
    const double gap = (at - *stats.lastAt) * 1000;
    stats.gaps[static_cast<std::size_t>(stats.nextGap)] = gap;
    stats.nextGap = (stats.nextGap + 1) % static_cast<std::int64_t>(K7TransmitStatistics::kRing);
    // The window stops growing at kRing, while the total and the maximum go on covering the whole
    // scope.
    stats.windowSamples = std::min<std::int64_t>(stats.windowSamples + 1, K7TransmitStatistics::kRing);
    stats.totalSamples += 1;
    stats.maximumGapMS = std::max(stats.maximumGapMS, gap);
  }
  stats.lastAt = at;
  if (packet.control) return;
  // Two bytes per sample: a packet of 480 samples has 960 bytes per lane, so 600 local bytes count
  // as 360 of padding. Zero local bytes count as 960 and as an empty packet.
  const std::int64_t laneBytes = packet.samples < 1 ? 0 : 2 * packet.samples;
  if (flags & kLocalTranslated) {
    stats.localPaddingBytes += std::max<std::int64_t>(0, laneBytes - packet.localBytes);
    if (packet.localBytes == 0) stats.localEmptyPackets += 1;
  }
  if (flags & kPeerTranslated) {
    stats.peerPaddingBytes += std::max<std::int64_t>(0, laneBytes - packet.peerBytes);
    if (packet.peerBytes == 0) stats.peerEmptyPackets += 1;
  }
  if (!packet.localHasSignal && !packet.peerHasSignal) stats.zeroSignalPackets += 1;
}

// ---------------------------------------------------------------------------
// Writes with response

void K7HardwareLink::beginWrite(const Packet& packet) {
  writePending = true;
  inFlight = packet;
  // A retry keeps its packet id, so the checks in writeTimeoutTask could not tell the old timer
  // from the new one; cancelling does.
  writeTimeout.cancel();
  writeTimeout = platform::spawn(writeTimeoutTask(weak_from_this(), generation, packet.id));
}

platform::Task<> K7HardwareLink::writeTimeoutTask(Weak weak, std::int64_t writeGeneration, std::int64_t packetID) {
  bool slept = co_await link::sleptThrough(kWriteTimeoutSeconds);
  if (!slept) co_return;
  auto self = weak.lock();
  // The task holds only a weak reference while it sleeps. A new connection or a different packet
  // in flight makes this timeout meaningless.
  if (!self || self->generation != writeGeneration || !self->inFlight || self->inFlight->id != packetID) co_return;
  self->fail("耳机译声回传超时，请重新连接");
}

void K7HardwareLink::peripheralDidWriteValue(const std::shared_ptr<platform::BluetoothPeripheral>& reporting,
                                             const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
                                             const std::optional<platform::BluetoothError>& error) {
  if (!reporting || reporting != peripheral || !characteristic || characteristic != downCharacteristic ||
      writeType != BluetoothWriteType::withResponse || !inFlight)
    return;
  const Packet packet = std::move(*inFlight);
  writePending = false;
  writeTimeout.cancel();
  writeTimeout = {};
  // The in-flight state is cleared before the outcome is handled, because beginWrite and
  // sendPackets both need to start from an idle writer.
  inFlight.reset();
  if (error) {
    // Each packet gets one retry. If packet 7 fails, its id is stored and it is written again; a
    // second failure of 7 ends in fail().
    if ((!retriedWriteID || *retriedWriteID != packet.id) && downCharacteristic) {
      retriedWriteID = packet.id;
      beginWrite(packet);
      // Written directly rather than requeued: its reservation is already committed, and
      // countTransmit does not count it twice.
      peripheral->writeValue(packet.data, downCharacteristic, BluetoothWriteType::withResponse);
      return;
    }
    fail("耳机译声回传失败，请重新连接");
    return;
  }
  retriedWriteID.reset();
  packetSubmitted(packet);
  sendPackets();
}

void K7HardwareLink::peripheralIsReadyToSendWriteWithoutResponse(
    const std::shared_ptr<platform::BluetoothPeripheral>& reporting) {
  if (reporting && reporting == peripheral) sendPackets();
}

void K7HardwareLink::packetSubmitted(const Packet& packet) {
  lastSubmittedFlags = packet.data.empty() ? -1 : packet.data.back();
  if (packet.control) {
    controlPackets += 1;
    // The revision check keeps a control packet of replaced audio from completing a newer restore
    // request.
    if (lastSubmittedFlags >= 0 && (lastSubmittedFlags & 0x0F) == link::kOwnSoundFlags && engineCurrent(packet.revision))
      markRestoreSubmitted(generation, now());
  }
  // Remembered because the callbacks below may replace the engine, after which the remaining
  // reports are skipped.
  const auto writtenBy = engine;
  if (!writtenBy || !writtenBy->completeReservation(packet)) {
    publish();
    return;
  }
  if (packet.localHasSignal || packet.peerHasSignal) speechPackets += 1;
  // The same engine, open and at the packet's revision: the reports still belong to it.
  auto sameAudio = [&] { return engine == writtenBy && engineCurrent(packet.revision); };
  if (packet.localBytes > 0)
    call(onSubmitted, std::string("local"), packet.localBytes, engine ? engine->queueMS() : 0,
         std::int64_t{packet.localHasSignal ? 1 : 0});
  if (!sameAudio()) return;
  // The signal mark goes to the peer lane only when the local lane has none, so a packet with
  // signal in both reports 1 and then 0, matching the single step of speechPackets.
  if (packet.peerBytes > 0)
    call(onSubmitted, std::string("peer"), packet.peerBytes, engine ? engine->queueMS() : 0,
         std::int64_t{packet.peerHasSignal && !packet.localHasSignal ? 1 : 0});
  if (sameAudio() && now() - lastPublished >= link::kPublishThrottleSeconds) publish();
}

// ---------------------------------------------------------------------------
// Translated speech from the shell

bool K7HardwareLink::offer(const std::string& lane, const std::string& response, const platform::Bytes& pcm) {
  if (!connected || restoringDisconnect || lastRxAt <= 0 || !playbackEnabled || !engine) return false;
  if (!engine->offer(lane, response, pcm)) return false;
  publish();
  return true;
}

void K7HardwareLink::finishResponse(const std::string& lane, const std::string& response) {
  if (engine) engine->finishResponse(lane, response);
}

void K7HardwareLink::cancel(const std::string& lane, const std::optional<std::string>& response) {
  // The engine ignores other lanes; emptying the queue for one would strand
  // the engine's reservations of the dropped packets.
  if (!isLane(lane)) return;
  closeBackpressure(now());
  // Drops the queued packets of both lanes, since one packet can carry bytes of each.
  packets.clear();
  pendingPacketSamples = 0;
  if (engine) engine->cancel(lane, response);
  publish();
}

void K7HardwareLink::setGain(double local, double peer) {
  // Both gains must be valid or neither changes: 1.0 with 2.5 is ignored, while the limits 0.25
  // and 2.0 are accepted. Without an engine the values are still stored.
  auto valid = [](double gain) { return std::isfinite(gain) && gain >= 0.25 && gain <= 2.0; };
  if (!valid(local) || !valid(peer)) return;
  localGain = local;
  peerGain = peer;
  if (engine) engine->setGain(local, peer);
}

}  // namespace K7MacSDK
