#pragma once
// A simulated K7 headset: the device end of the headset's Bluetooth LE
// protocol, for tests, a stand-in Bluetooth service and a demo mode.
//
// It advertises a name and manufacturer data carrying its serial, offers the
// up service FFE0 (characteristic FFE1, notify) and the down service F000
// (characteristic F001, write with and without response), and while the
// central is subscribed to FFE1 it sends one up packet every 37.5 ms: 600
// samples per lane from its two PCM sources, LC3-encoded as the headset does
// (classic 226 bytes, or modern 227 bytes with the frame transform). It
// records the down packets written to F001 and decodes their lanes.
//
// It is driven only by its executor: the virtual clock in tests, a GLib main
// context elsewhere. Its surface is GATT-like and knows no particular
// Bluetooth stack: a transport (K7SimulatedDevice for SimulatedBluetooth, a
// D-Bus service for BlueZ clients) connects a Central to it and forwards the
// central's requests, whose answers come back at the headset's own pace.
//
//   k7sim::K7HeadsetSimulator headset(main, {.serial = "ABCDEF123456",
//                                            .local = k7sim::tone(440, 8000),
//                                            .peer = k7sim::tone(1000, 8000)});
//   headset.stall(true);              // the radio link stops: no up packets, no write answers
//   headset.refuseWrites(1);          // the next write fails
//   headset.downPCM(0);               // what the headset was sent for the local lane
//
// The headset's sample clock runs while the central is subscribed: up packet
// n carries samples 600 n to 600 n + 599 of each source, also when it is
// stalled or dropped and so never sent.
//
// Main thread (the executor's) only; destroy it before its executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/runtime/Executor.h"
#include "tests/support/K7HeadsetSide.h"

namespace k7sim {

using Samples = std::vector<std::int16_t>;

// One lane's speech: `count` samples from sample `first` on, into `out`.
using PcmSource = std::function<void(std::int64_t first, std::int16_t* out, std::size_t count)>;
PcmSource tone(double hz, double amplitude);
PcmSource silence();
// The samples once, then silence.
PcmSource recording(Samples samples);

class K7HeadsetSimulator {
 public:
  static constexpr double kPacketInterval = 0.0375;
  static constexpr std::size_t kPacketSamples = 600;
  static platform::BluetoothUUID upService() { return platform::BluetoothUUID(0xFFE0); }
  static platform::BluetoothUUID upCharacteristic() { return platform::BluetoothUUID(0xFFE1); }
  static platform::BluetoothUUID downService() { return platform::BluetoothUUID(0xF000); }
  static platform::BluetoothUUID downCharacteristic() { return platform::BluetoothUUID(0xF001); }

  struct Characteristic {
    platform::BluetoothUUID uuid;
    std::uint8_t properties = 0;  // platform::BluetoothProperty bits
  };
  struct Service {
    platform::BluetoothUUID uuid;
    std::vector<Characteristic> characteristics;
    double discoveryDelay = 0.01;  // seconds to answer its characteristic discovery
  };
  // FFE0 with FFE1 (notify), F000 with F001 (write without response, write).
  static std::vector<Service> standardServices();

  // Seconds the headset takes to answer.
  struct Timing {
    double connect = 0.05;
    double services = 0.02;
    double subscribe = 0.01;
    double writeResponse = 0.015;
    // One write without response leaves the receive buffer per interval.
    double connectionInterval = 0.0075;
  };

  struct Options {
    std::string serial = "ABCDEF123456";
    std::optional<std::string> name = std::string("K7 Headset");  // the advertised local name
    bool serialInManufacturerData = true;
    std::uint16_t companyId = 0xFFFF;  // the identifier reserved for tests
    std::optional<std::vector<platform::BluetoothUUID>> advertisedServices = {};
    std::optional<int> rssi = -55;
    k7test::UpForm form = k7test::UpForm::classic();  // its variant serves the down frames too
    std::uint8_t trailer = 0x00;                      // last byte of every up packet
    PcmSource local = tone(440, 8000);                // lane 0, the microphone
    PcmSource peer = tone(1000, 8000);                // lane 1, the speaker side
    std::vector<Service> services = standardServices();
    int maximumWriteWithoutResponse = 244;  // an ATT MTU of 247
    int maximumWriteWithResponse = 512;
    std::size_t writeWithoutResponseBuffer = 4;
    Timing timing = {};
  };

  // The connected central, as the transport reaches it.
  struct Central {
    std::function<void(const platform::BluetoothUUID& characteristic, const platform::Bytes& value)> notify;
    std::function<void()> readyForWriteWithoutResponse;
    std::function<void()> dropped;  // the headset ended the connection
  };
  using Answer = std::function<void(std::optional<platform::BluetoothError> error)>;

  struct UpPacket {
    std::int64_t index = 0;  // carries samples 600 index to 600 index + 599 of each source
    double sentAt = 0;
    platform::Bytes data;
  };
  struct DownPacket {
    platform::Bytes data;
    platform::BluetoothWriteType type = platform::BluetoothWriteType::withResponse;
    double receivedAt = 0;
  };

  explicit K7HeadsetSimulator(platform::Executor& executor);
  K7HeadsetSimulator(platform::Executor& executor, Options options);
  ~K7HeadsetSimulator();
  K7HeadsetSimulator(const K7HeadsetSimulator&) = delete;
  K7HeadsetSimulator& operator=(const K7HeadsetSimulator&) = delete;

  // Advertising: while not connected.
  bool advertising() const;
  platform::BluetoothAdvertisement advertisement() const;
  std::optional<int> rssi() const { return options_.rssi; }
  const std::optional<std::string>& name() const { return options_.name; }
  const std::string& serial() const { return options_.serial; }

  // The GATT server, as a transport calls it. A later request of the central
  // after a disconnect gets no answer.
  void connect(Central central, Answer answer);
  void disconnect();  // the central ended the connection
  void discoverServices(std::function<void(std::vector<platform::BluetoothUUID>)> answer);
  void discoverCharacteristics(const platform::BluetoothUUID& service,
                               std::function<void(std::vector<Characteristic>)> answer);
  void setNotify(const platform::BluetoothUUID& characteristic, bool enabled, Answer answer);
  // `answer` for writes with response only.
  void write(const platform::BluetoothUUID& characteristic, const platform::Bytes& value,
             platform::BluetoothWriteType type, Answer answer);
  bool canReceiveWriteWithoutResponse() const;
  int maximumWriteValueLength(platform::BluetoothWriteType type) const;
  const std::vector<Service>& services() const { return options_.services; }

  // Faults and changes.
  void stall(bool stalled);  // while set: no up packets, no write answers, no buffer drain
  void dropUpPackets(int count);
  static constexpr int kEveryWrite = -1;
  // The next `count` writes (kEveryWrite: until refuseWrites(0)) are refused:
  // with response answered with `code`, without response lost.
  void refuseWrites(int count, platform::BluetoothError::Code code = platform::BluetoothError::Code::rejected);
  void refuseConnections(bool refuse) { refuseConnections_ = refuse; }
  void refuseSubscriptions(bool refuse) { refuseSubscriptions_ = refuse; }
  void setMaximumWriteValueLength(platform::BluetoothWriteType type, int length);
  void dropConnection();  // the headset ends the connection
  void setTrailer(std::uint8_t trailer) { options_.trailer = trailer; }
  // Advertising changes show at the next report (SimulatedBluetooth::advertisementChanged).
  void setAdvertisedName(std::optional<std::string> name) { options_.name = std::move(name); }
  void setSerialInManufacturerData(bool carried) { options_.serialInManufacturerData = carried; }
  void setRSSI(std::optional<int> rssi) { options_.rssi = rssi; }

  // What happened.
  bool connected() const { return connected_; }
  bool subscribed() const { return subscribed_; }
  std::int64_t upPacketsMade() const { return nextIndex_; }
  const std::vector<UpPacket>& upPackets() const { return upPackets_; }
  const std::vector<DownPacket>& downPackets() const { return downPackets_; }
  // The decoded speech of the down packets, lane 0 (local) or 1 (peer), in
  // arrival order; a packet without a lane adds nothing to it.
  const Samples& downPCM(int lane) const { return downPCM_[lane]; }
  // Routing flags of the newest down packet; -1 before the first.
  int routingFlags() const { return routingFlags_; }
  std::size_t refusedWrites() const { return refusedWrites_; }
  std::size_t malformedDownPackets() const { return malformedDownPackets_; }
  // What a source gives, for comparing with what arrived.
  Samples source(int lane, std::int64_t first, std::size_t count) const;
  // Forgets the recorded packets and speech (long runs).
  void clearRecords();

 private:
  struct PendingAnswer {
    platform::Bytes data;
    Answer answer;
    std::optional<platform::BluetoothError> error;
    bool due = false;
  };

  void later(double seconds, std::function<void()> fn);
  void cancelTimers();
  void startUp();
  void tick();
  void answerWrites();
  void scheduleDrain();
  void drain();
  void receive(const platform::Bytes& data, platform::BluetoothWriteType type);
  const Characteristic* characteristic(const platform::BluetoothUUID& uuid) const;

  platform::Executor& executor_;
  Options options_;
  k7test::K7HeadsetSide side_;

  std::uint64_t nextTimer_ = 0;
  std::map<std::uint64_t, platform::Executor::TimerId> timers_;

  std::optional<Central> central_;  // from connect until the connection ends
  bool connected_ = false;
  bool subscribed_ = false;
  bool stalled_ = false;
  bool ticking_ = false;
  double origin_ = 0;        // time of the subscription
  std::int64_t ticks_ = 0;   // packets made since then
  std::int64_t nextIndex_ = 0;
  int dropUp_ = 0;
  int refuse_ = 0;
  platform::BluetoothError::Code refuseCode_ = platform::BluetoothError::Code::rejected;
  bool refuseConnections_ = false;
  bool refuseSubscriptions_ = false;
  std::vector<PendingAnswer> answers_;  // writes with response, oldest first
  std::vector<platform::Bytes> buffer_;  // writes without response not yet received
  bool draining_ = false;

  std::vector<UpPacket> upPackets_;
  std::vector<DownPacket> downPackets_;
  Samples downPCM_[2];
  int routingFlags_ = -1;
  std::size_t refusedWrites_ = 0;
  std::size_t malformedDownPackets_ = 0;
};

}  // namespace k7sim
