#pragma once
// QuorvaneAudioDiagnostics: the rolling file of audio-pipeline numbers that
// stands in for a log. The model hands it one entry after every headset
// change; the recorder throttles them into samples (at most one a second,
// written at the latest every 30 s and at once when the link comes up or is
// lost or a call starts or ends), keeps only allow-listed finite numbers and
// Booleans, holds the newest 120 and rewrites the file whole on its own
// worker, atomically.
//
//   QuorvaneAudioDiagnostics diagnostics(folder / QuorvaneAudioDiagnostics::kFileName);
//   diagnostics.record(entry, [&] { return route.diagnostics(); }, platform::Clock::uptime());
//
// `record` runs on the main thread and only filters and hands over one map;
// the JSON is built and written on the worker. Destroying the recorder lets
// the worker finish what is pending first. Nothing is reported: a folder that
// cannot be written, or a failed write, leaves the samples in memory for the
// next write.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/JsonFwd.h"
#include "platform/runtime/SerialQueue.h"

class QuorvaneAudioDiagnostics {
 public:
  static constexpr const char* kFileName = "K7AudioDiagnostics.json";
  static constexpr const char* kQueueLabel = "com.quorvane.k7.metrics";
  static constexpr double kSampleSpacing = 1.0;
  static constexpr double kPersistSpacing = 30.0;
  static constexpr std::size_t kMaxSamples = 120;

  // The allow-lists. A: the entry's own keys; B: each input lane; C: the
  // headset link; D: each playout lane; E: playback; F: gain; G: the USB
  // pilot; H: the router's status.
  static constexpr std::array<std::string_view, 24> kTopLevel = {
      "connected", "translating", "finishing", "usbAttached", "mode", "formalEnvironment", "clientBuild", "queueMs",
      "discardedAudioMs", "inputDroppedAudioMs", "pendingAudioDSPTasks", "pendingAudioDSPBytes",
      "audioOutputIncomplete", "pendingPlaybackAtStopMs", "localPlaybackSpeed", "peerPlaybackSpeed",
      "localHardwareAudioMs", "peerHardwareAudioMs", "localCloudAudioMs", "peerCloudAudioMs",
      "localCompletedAudioResponses", "peerCompletedAudioResponses", "localCancelledAudioResponses",
      "peerCancelledAudioResponses"};
  static constexpr std::array<std::string_view, 19> kInputLane = {
      "oggFrames", "pcmFrames", "opusPackets", "pcmPackets", "firstOutputMs", "capturedMs", "dispatchedMs",
      "completedMs", "droppedMs", "queuedMs", "inFlightMs", "peakInFlightMs", "captureGapLastMs", "captureGapMaxMs",
      "writeLastMs", "writeMaxMs", "callbackLagLastMs", "callbackLagMaxMs", "senderLagMaxMs"};
  static constexpr std::array<std::string_view, 50> kHardware = {
      "rxPackets", "decodedBytes", "decodeErrors", "txSpeechPackets", "lastSubmittedFlags", "txControlPackets",
      "rmsMic", "rmsSpk", "originalRestoreLatencyMs", "txGapScopeFlags", "txGapWindowSamples", "txGapTotalSamples",
      "txGapMaxMs", "txGapP95Ms", "txLocalPaddingBytes", "txPeerPaddingBytes", "txLocalEmptyTtsPackets",
      "txPeerEmptyTtsPackets", "txTtsZeroSignalPackets", "lastRxFlags", "rxNotifyPackets", "rxNotifyGapLastMs",
      "rxNotifyGapMaxMs", "codecResultLagLastMs", "codecResultLagMaxMs", "mainActorDeliveryLagLastMs",
      "mainActorDeliveryLagMaxMs", "txBackpressureCount", "txBackpressureMs", "txBackpressureActive",
      "sdkSubmittedFrames", "sdkLocalPaddingBytes", "sdkPeerPaddingBytes", "sdkLocalQueuedBytes",
      "sdkPeerQueuedBytes", "sdkInvalidPCMCount", "sdkCallbackGapMaxMs", "sdkCallbackGapLastMs", "sdkStopRestored",
      "sdkRxFlags", "sdkRxPacketBytes", "sdkRxDecodedBytes", "sdkRxOversizeFrames", "sdkRxInvalidPackets",
      "sdkTxRepackedPackets", "sdkTxInvalidFrames", "sdkTxWireFlags", "sdkTxLaneSwitches",
      "sdkTxLaneDroppedPeriods", "sdkCompatibilityInstalled"};
  static constexpr std::array<std::string_view, 12> kPlayoutLane = {
      "recoveredBytes", "recoveries", "underruns", "tailWaits", "peakQueueMs", "firstSpeechWaitMs",
      "sourcePaddingSamples", "sourceUnderflowEpisodes", "droppedPackets", "droppedSamples", "localBytes",
      "peerBytes"};
  static constexpr std::array<std::string_view, 4> kPlayback = {"micOriginal", "micTranslated", "spkOriginal",
                                                                "spkTranslated"};
  static constexpr std::array<std::string_view, 2> kGain = {"local", "peer"};
  static constexpr std::array<std::string_view, 3> kUsbPilot = {"possibleBleMicLoopback", "pcmRetained",
                                                                "pcmForwarded"};
  static constexpr std::array<std::string_view, 20> kAudioSession = {
      "sampleRate", "inputGain", "inputGainSettable", "otherAudioPlaying", "categoryPlayAndRecord",
      "categoryPlayback", "modeVoiceChat", "modeVideoChat", "modeMeasurement", "modeDefault", "inputCount",
      "outputCount", "wiredMicrophone", "headphones", "usbAudio", "inputIsTranslationHeadset",
      "outputIsTranslationHeadset", "systemOutputIsTranslationHeadset", "inputSampleRate", "outputSampleRate"};
  // The maps of the entry that samples read.
  static constexpr std::array<std::string_view, 6> kEntryMaps = {
      "inputMetrics", "hardwareMetrics", "hardwarePlayoutMetrics", "playback", "gain", "usbPilotMetrics"};

  // `file`: none gives kFileName in the user's cache folder. `work`: the
  // writer's queue; none gives a worker thread of its own.
  explicit QuorvaneAudioDiagnostics(std::optional<std::filesystem::path> file = std::nullopt,
                                    std::shared_ptr<platform::SerialQueue> work = nullptr);
  // The worker finishes what is pending, then ends.
  ~QuorvaneAudioDiagnostics();
  QuorvaneAudioDiagnostics(const QuorvaneAudioDiagnostics&) = delete;
  QuorvaneAudioDiagnostics& operator=(const QuorvaneAudioDiagnostics&) = delete;

  // Main thread. Throttles `entry` into a sample and queues its write;
  // `routeStatus` is called only for a sample. Never fails.
  void record(const platform::Json& entry, const std::function<platform::Json()>& routeStatus, double uptime);

  // The allow-listed keys of `map` whose values are Booleans or finite
  // numbers, unchanged; an empty object when `map` is not one.
  static platform::Json filter(const platform::Json& map, std::span<const std::string_view> allowList);
  // Whether the entry's key is one that samples read: the model builds the
  // entry from these alone.
  static bool readsEntryKey(std::string_view key);
  // This build's version text (a decimal integer, as the build sets it).
  static const char* bundleVersion();

  const std::filesystem::path& file() const;

 private:
  struct Writer;  // what the main thread and the worker share

  static void persist(const std::shared_ptr<Writer>& writer);

  std::shared_ptr<Writer> writer_;
  // Throttle state, main thread only.
  double lastRecordedAt_;
  double lastPersistedAt_;
  bool wasConnected_ = false;
  bool wasActive_ = false;
  bool hasRecordedCall_ = false;
  // Last, so that it goes first: a worker of its own runs what is pending before the rest goes.
  std::shared_ptr<platform::SerialQueue> work_;
};
