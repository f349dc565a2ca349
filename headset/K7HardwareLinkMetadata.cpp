// The link's published status as one dictionary, read by the shell after
// every onChange for the page's "headset.state" and the audio diagnostics.

#include <algorithm>

#include "headset/K7HardwareLink.h"
#include "headset/K7HardwareLinkInternal.h"

namespace K7MacSDK {

namespace {

// Uptime seconds as whole milliseconds, -1 when unset.
std::int64_t uptimeMS(const std::optional<double>& at) {
  // An uptime of 12.3456 s becomes 12345. The -1 for an empty optional keeps the field a plain
  // number for its readers.
  return at ? static_cast<std::int64_t>(*at * 1000) : -1;  // truncated towards zero
}

}  // namespace

// Takes a snapshot and changes nothing in the link. The counters and the device list are built as
// separate objects first and then moved into the result, so neither may be used after its move.
platform::Json K7HardwareLink::metadata() const {
  using platform::Json;
  const double at = link::now();
  // Finished stalls are summed in writeBlockedSeconds, and a stall still open is added here
  // without being stored. closeBackpressure adds it for good later, so nothing counts twice. With
  // 1.2 s finished and a stall opened 0.3 s ago, the report says 1500 ms.
  const double backpressureSeconds = writeBlockedSeconds + (writeBlockedAt ? std::max(0.0, at - *writeBlockedAt) : 0.0);
  const auto& request = originalRestore;
  const auto& stats = transmitStatistics;

  Json metrics = Json::object();
  metrics["rxPackets"] = rxPackets;
  metrics["decodedBytes"] = decodedBytes;
  metrics["decodeErrors"] = decodeErrors;
  metrics["txSpeechPackets"] = speechPackets;
  metrics["lastRxFlags"] = lastRxFlags;
  metrics["rxNotifyPackets"] = notificationCount;
  metrics["rxNotifyGapLastMs"] = notificationGapLastMS;
  metrics["rxNotifyGapMaxMs"] = notificationGapMaxMS;
  metrics["codecResultLagLastMs"] = codecResultLagLastMS;
  metrics["codecResultLagMaxMs"] = codecResultLagMaxMS;
  metrics["mainActorDeliveryLagLastMs"] = mainActorDeliveryLagLastMS;
  metrics["mainActorDeliveryLagMaxMs"] = mainActorDeliveryLagMaxMS;
  metrics["txBackpressureCount"] = writeBlockedCount;
  metrics["txBackpressureMs"] = backpressureSeconds * 1000;
  metrics["txBackpressureActive"] = std::int64_t{writeBlockedAt ? 1 : 0};
  metrics["rmsMic"] = rmsMic;
  metrics["rmsSpk"] = rmsSpk;
  metrics["lastSubmittedFlags"] = lastSubmittedFlags;
  metrics["txControlPackets"] = controlPackets;
  metrics["originalRestoreState"] = request.state;
  metrics["originalRestoreRequest"] = request.requestNumber;
  // Equals the request number above only once the latest request has been written; after a failed
  // or cancelled one it stays at the last request that was.
  metrics["originalRestoreSubmittedRequest"] = request.submittedRequest;
  metrics["originalRestoreRequestedUptimeMs"] = uptimeMS(request.requestedAt);
  metrics["originalRestoreSubmittedUptimeMs"] = uptimeMS(request.submittedAt);
  // Stays -1 from the moment of the request until markRestoreSubmitted sets it.
  metrics["originalRestoreLatencyMs"] = request.latencyMS;
  metrics["originalRestoreFailure"] = request.failureReason;
  metrics["txGapScopeFlags"] = stats.scopeFlags;
  metrics["txGapWindowSamples"] = stats.windowSamples;
  metrics["txGapTotalSamples"] = stats.totalSamples;
  metrics["txGapMaxMs"] = stats.maximumGapMS;
  // Sorts a copy of the gap window on each call, which is the costlier part of this snapshot.
  metrics["txGapP95Ms"] = stats.gapP95();
  metrics["txLocalPaddingBytes"] = stats.localPaddingBytes;
  metrics["txPeerPaddingBytes"] = stats.peerPaddingBytes;
  metrics["txLocalEmptyTtsPackets"] = stats.localEmptyPackets;
  metrics["txPeerEmptyTtsPackets"] = stats.peerEmptyPackets;
  metrics["txTtsZeroSignalPackets"] = stats.zeroSignalPackets;

  Json devices = Json::array();
  for (auto& record : sortedCandidates()) devices.push_back(std::move(record));

  Json meta = Json::object();
  meta["connected"] = connected;
  meta["connecting"] = connecting;
  meta["hardwareRestoringOriginal"] = restoringDisconnect;
  meta["hardwareState"] = state;
  meta["hardwareDetail"] = detail;
  meta["hardwareScanning"] = scanning;
  meta["hardwareDevices"] = std::move(devices);
  // Without an engine the key is still present, holding an empty object.
  meta["hardwarePlayoutMetrics"] = engine ? engine->playoutMetrics() : Json::object();
  meta["hardwareDeviceId"] = selectedID;
  meta["hardwareMaximumPacketBytes"] = maximumPacketBytes;
  meta["hardwareMetrics"] = std::move(metrics);
  // Only a connected link can warn; audioReady() is not asked otherwise.
  meta["hardwareAudioWarning"] = connected && !audioReady();
  return meta;
}

}  // namespace K7MacSDK
