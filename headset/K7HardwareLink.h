#pragma once
// The one object through which the desktop shell reaches the K7 headset over
// Bluetooth LE: discovery while the adapter is plugged in, connection and GATT
// set-up, the two microphone lanes coming up, translated speech going down,
// the routing flags, and the return to the headset's own sound before a
// disconnect.
//
// The shell makes one link for the application's life, sets its callbacks,
// then drives it on the main thread:
//
//   auto link = std::make_shared<K7MacSDK::K7HardwareLink>();
//   link->onChange = platform::guard(weak_from_this(), [](Model& m) { m.headsetChanged(); });
//   link->onInput = ...;                                   // "local", then "peer", per up packet
//   auto found = co_await link->discover();                // candidate records, 8 s scan
//   co_await link->connect("ABCDEF123456");                // a record's "id" or a headset serial
//   // onChange: link->linkReady, link->metadata()["hardwareState"] == "ready"
//   link->setPlayback(true, 0x2 | 0x8, false);
//   link->offer("peer", responseID, pcm);                  // 16 kHz mono 16-bit PCM
//   bool restored = co_await link->restoreOriginalAndDisconnect();
//
// The published state is the pair (`state`, `detail`); every change publishes
// (`onChange`), the advertisement and frame paths at most every 0.25 s. The
// link has one failure path, `fail`: it reports once through `onFailure`,
// shows "error", then returns the headset to its own sound and disconnects.
//
// Late work (timers, engine results, the restore wait) holds the link weakly
// and carries `generation`, which moves at every reset; it does nothing once
// the link is gone or the generation has moved on. Destroying the link
// completes a waiting `discover()` with CancellationError and gives restore
// awaiters false.
//
// The fields are public so that the shell's diagnostics and the tests can
// read them; only the link writes them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/K7HardwareAudioEngine.h"
#include "platform/Bluetooth.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/runtime/Task.h"

namespace platform {
class SerialQueue;
}

namespace K7MacSDK {

// Progress of the latest request to return the headset to its own sound.
struct K7OriginalAudioRestoreState {
  std::string state = "idle";  // "idle", "pending", "submitted", "failed", "cancelled"
  std::int64_t requestNumber = 0;
  std::int64_t submittedRequest = 0;
  std::int64_t latencyMS = -1;
  std::string failureReason;  // "", "transport_unavailable", "control_submission_timeout", "superseded"
  std::int64_t connectionGeneration = -1;
  std::optional<double> requestedAt;
  std::optional<double> submittedAt;
};

// Timing and padding of the down packets written under one set of routing flags.
struct K7TransmitStatistics {
  static constexpr std::size_t kRing = 128;
  std::array<double, kRing> gaps{};  // ms between counted writes, a ring
  std::int64_t nextGap = 0;
  std::optional<double> lastAt;
  std::int64_t scopeFlags = -1;
  std::int64_t windowSamples = 0;
  std::int64_t totalSamples = 0;
  double maximumGapMS = 0;
  std::int64_t localPaddingBytes = 0;
  std::int64_t peerPaddingBytes = 0;
  std::int64_t localEmptyPackets = 0;
  std::int64_t peerEmptyPackets = 0;
  std::int64_t zeroSignalPackets = 0;

  // The 95th percentile of the recorded gaps, 0 without any.
  double gapP95() const;
};

class K7HardwareLink final : public platform::BluetoothCentralDelegate,
                             public platform::BluetoothPeripheralDelegate,
                             public std::enable_shared_from_this<K7HardwareLink> {
 public:
  using Packet = K7HardwareAudioEngine::Packet;
  using Candidates = std::vector<platform::Json>;

  // What the link is built on. The default runs each connection's codec on a
  // thread of its own; tests run it on the main executor.
  struct Services {
    std::function<std::shared_ptr<platform::SerialQueue>()> makeCodecQueue;
  };

  // A discovered peripheral and its candidate record ("id", "name", "rssi",
  // "likelyK7", "serial" when known).
  struct Candidate {
    std::shared_ptr<platform::BluetoothPeripheral> peripheral;
    platform::Json record;
  };

  K7HardwareLink();
  explicit K7HardwareLink(Services services);
  ~K7HardwareLink() override;
  K7HardwareLink(const K7HardwareLink&) = delete;
  K7HardwareLink& operator=(const K7HardwareLink&) = delete;

  // --- Callbacks (each may stay empty).
  std::function<void()> onChange;
  std::function<void(const std::string& lane, const platform::Bytes& pcm)> onInput;
  std::function<void(const std::string& lane, std::int64_t laneBytes, std::int64_t engineQueueMS,
                     std::int64_t hadSignal)>
      onSubmitted;
  std::function<void(const std::string& lane, std::int64_t bytes)> onDiscardedPCM;
  std::function<void(const std::string& message)> onPlayoutFailure;
  std::function<void(const std::string& message)> onFailure;

  // --- Readiness and amounts.
  // Connected, not failing or restoring, and one clean frame decoded.
  bool linkReady() const;
  // linkReady, and the newest notification or clean frame is younger than 1.5 s.
  bool audioReady() const;
  std::int64_t queueMS(const std::string& lane) const;
  std::int64_t availablePCMBytes(const std::string& lane) const;
  // The published status (keys under "hardware..."); a fresh object per read.
  platform::Json metadata() const;

  // --- Operations of the shell.
  // The candidate records, likely headsets first, then by signal strength.
  // Throws K7HardwareError.
  platform::Task<Candidates> discover();
  // `selector`: a candidate's "id" or a headset serial. Returns once the
  // connection is asked for. Throws K7HardwareError or CancellationError.
  platform::Task<> connect(std::string selector);
  // True when the request for the headset's own sound was written.
  platform::Task<bool> restoreOriginalAndDisconnect();
  void setPlayback(bool enabled, std::int64_t flags, bool preview);
  void setConversationPlayback(bool enabled, bool listening);
  void setGain(double local, double peer);
  bool offer(const std::string& lane, const std::string& response, const platform::Bytes& pcm);
  void finishResponse(const std::string& lane, const std::string& response);
  void cancel(const std::string& lane, const std::optional<std::string>& response);

  // --- Bluetooth delegate.
  void centralManagerDidUpdateState(platform::BluetoothCentral& central) override;
  void centralManagerDidDiscover(platform::BluetoothCentral& central,
                                 const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                 const platform::BluetoothAdvertisement& advertisement, std::optional<int> rssi) override;
  void centralManagerDidConnect(platform::BluetoothCentral& central,
                                const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) override;
  void centralManagerDidFailToConnect(platform::BluetoothCentral& central,
                                      const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                      const std::optional<platform::BluetoothError>& error) override;
  void centralManagerDidDisconnectPeripheral(platform::BluetoothCentral& central,
                                             const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                             const std::optional<platform::BluetoothError>& error) override;
  void peripheralDidDiscoverServices(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                     const std::optional<platform::BluetoothError>& error) override;
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                            const std::shared_ptr<platform::BluetoothService>& service,
                                            const std::optional<platform::BluetoothError>& error) override;
  void peripheralDidUpdateNotificationState(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                            const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
                                            const std::optional<platform::BluetoothError>& error) override;
  void peripheralDidUpdateValue(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
                                const std::optional<platform::Bytes>& value,
                                const std::optional<platform::BluetoothError>& error) override;
  void peripheralDidWriteValue(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                               const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
                               const std::optional<platform::BluetoothError>& error) override;
  void peripheralIsReadyToSendWriteWithoutResponse(
      const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) override;

  // --- State (read-only outside the link).
  bool connected = false;
  bool connecting = false;
  // Asked the central to connect and not yet told it did: a disconnect report
  // now belongs to the connection this attempt replaced.
  bool awaitingConnect = false;
  bool scanning = false;
  std::string state = "disconnected";
  std::string detail = "插入 K7，搜索并选择耳机";
  std::int64_t rxPackets = 0;
  std::int64_t decodedBytes = 0;
  std::int64_t decodeErrors = 0;
  std::int64_t speechPackets = 0;
  double rmsMic = 0;
  double rmsSpk = 0;
  std::int64_t maximumPacketBytes = 0;
  double lastRxAt = 0;
  std::string selectedID;
  double latestNotificationAt = 0;
  std::int64_t lastRxFlags = -1;
  std::int64_t notificationCount = 0;
  double notificationGapLastMS = 0;
  double notificationGapMaxMS = 0;
  double codecResultLagLastMS = 0;
  double codecResultLagMaxMS = 0;
  double mainActorDeliveryLagLastMS = 0;
  double mainActorDeliveryLagMaxMS = 0;
  std::optional<double> writeBlockedAt;
  std::int64_t writeBlockedCount = 0;
  double writeBlockedSeconds = 0;
  std::shared_ptr<platform::BluetoothCentral> central;
  std::shared_ptr<platform::BluetoothPeripheral> peripheral;
  std::shared_ptr<platform::BluetoothCharacteristic> upCharacteristic;
  std::shared_ptr<platform::BluetoothCharacteristic> downCharacteristic;
  platform::BluetoothWriteType writeType = platform::BluetoothWriteType::withResponse;
  bool writePending = false;
  std::optional<std::int64_t> retriedWriteID;
  std::optional<Packet> inFlight;
  platform::TaskHandle writeTimeout;
  std::map<std::string, Candidate> candidates;  // by peripheral identifier
  std::optional<platform::Continuation<Candidates>> discovery;
  platform::TaskHandle scanTimeout;
  platform::TaskHandle connectionTimeout;
  platform::TaskHandle watchdog;
  std::int64_t generation = 0;
  std::shared_ptr<K7HardwareAudioEngine> engine;
  std::vector<Packet> packets;  // oldest first
  std::int64_t pendingPacketSamples = 0;
  double lastPublished = 0;
  bool playbackEnabled = false;
  double localGain = 1.0;
  double peerGain = 1.0;
  std::int64_t decodeFailureCount = 0;
  bool restoringDisconnect = false;
  // The running restore wait and where its result lands.
  struct RestoreWait {
    platform::TaskHandle handle;
    std::shared_ptr<bool> result;
  };
  std::optional<RestoreWait> restorationTask;
  std::optional<std::uint64_t> restorationTaskID;
  K7OriginalAudioRestoreState originalRestore;
  std::int64_t lastSubmittedFlags = -1;
  std::int64_t controlPackets = 0;
  K7TransmitStatistics transmitStatistics;
  const platform::BluetoothUUID upService{0xFFE0};
  const platform::BluetoothUUID downService{0xF000};
  const platform::BluetoothUUID upEndpoint{0xFFE1};
  const platform::BluetoothUUID downEndpoint{0xF001};

  // --- Procedures the link's files share.
  void publish();
  void resetLink();
  void fail(const std::string& message);
  // Discovery and connection.
  void createCentral(platform::Continuation<Candidates> completion);
  void handleCentralState(platform::BluetoothState centralState);
  void finishDiscovery(const std::optional<K7HardwareError>& error, bool publishing = true);
  void handleDiscovery(const std::shared_ptr<platform::BluetoothPeripheral>& discovered,
                       const platform::BluetoothAdvertisement& advertisement, std::optional<int> rssi);
  Candidates sortedCandidates() const;
  std::vector<std::shared_ptr<platform::BluetoothPeripheral>> candidatesWithSerial(const std::string& serial) const;
  void handleDisconnect(const std::shared_ptr<platform::BluetoothPeripheral>& gone);
  void prepareAudio();
  // Audio delivery.
  void handleResult(const K7HardwareAudioEngine::Result& result);
  // Writes.
  void prunePackets();
  void sendPackets();
  void beginWrite(const Packet& packet);
  void packetSubmitted(const Packet& packet);
  void noteBackpressure(bool active, double now);
  void closeBackpressure(double now);
  void countTransmit(const Packet& packet, double now);
  // Playback.
  void recordRestoreRequest(std::int64_t requestGeneration, double now);
  void markRestoreSubmitted(std::int64_t requestGeneration, double now);
  bool transportUsable() const;

 private:
  using Weak = std::weak_ptr<K7HardwareLink>;
  static platform::Task<Candidates> discoverTask(Weak weak);
  static platform::Task<> connectTask(Weak weak, std::string selector);
  static platform::Task<bool> restoreTask(Weak weak);
  static platform::Task<> scanEnd(Weak weak);
  static platform::Task<> connectionTimeoutTask(Weak weak, std::int64_t attempt);
  static platform::Task<> audioWatchdog(Weak weak, std::int64_t engineGeneration);
  static platform::Task<> writeTimeoutTask(Weak weak, std::int64_t writeGeneration, std::int64_t packetID);
  static platform::Task<> failFollowUp(Weak weak, std::int64_t failedGeneration, std::string message);
  static platform::Task<> restoreWait(Weak weak, std::uint64_t id, std::int64_t restoreGeneration,
                                      std::shared_ptr<bool> result);
  static platform::Task<bool> restorePasses(Weak weak, std::int64_t restoreGeneration);
  bool checkAudioStall(std::int64_t engineGeneration);  // false: the watchdog ends
  void handleFrame(const K7HardwareAudioEngine::ResultFrame& frame);
  void handleFailure(const K7HardwareAudioEngine::Result& result);
  bool engineCurrent(std::int64_t revision) const;  // the engine exists, is open and at `revision`
  std::shared_ptr<platform::SerialQueue> makeCodecQueue() const;

  const Services services_;
  std::uint64_t nextRestoreID_ = 0;
};

}  // namespace K7MacSDK
