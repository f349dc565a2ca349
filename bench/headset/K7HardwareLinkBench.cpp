// One second of headset audio through the link, beside the same second
// through the bare engine calls (EngineUpPacketsToLanesOneSecond and
// EngineTranslatedSpeechToDownPacketsOneSecond of this program): the ratio is
// the link's own cost per packet (notification checks and counters, the
// result's checks, onInput, the write queue, reservations, statistics,
// per-lane reports).
//
// The link runs over the in-process radio against a headset that takes every
// write and answers nothing else, on the virtual clock, with the codec queue
// stepped by hand as in the engine's benchmark.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/headset/K7HeadsetBenchSignals.h"
#include "headset/K7HardwareLink.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/SimulatedBluetooth.h"

namespace {

using K7MacSDK::K7HardwareLink;
using platform::BluetoothUUID;

// A K7 headset's GATT surface that answers at once and drops what it is sent.
class SinkHeadset final : public platform::SimulatedBluetoothDevice {
 public:
  std::optional<platform::BluetoothAdvertisement> advertisement() const override {
    return platform::BluetoothAdvertisement{.localName = std::string("K7 ABCDEF123456")};
  }
  std::optional<int> rssi() const override { return -50; }
  std::optional<std::string> name() const override { return std::nullopt; }
  void connect(std::shared_ptr<Connection>, Answer answer) override { answer(std::nullopt); }
  void disconnect() override {}
  void discoverServices(ServicesAnswer answer) override {
    answer(std::nullopt, {BluetoothUUID(0xFFE0), BluetoothUUID(0xF000)});
  }
  void discoverCharacteristics(const BluetoothUUID& service, CharacteristicsAnswer answer) override {
    if (service == BluetoothUUID(0xFFE0))
      answer(std::nullopt, {{BluetoothUUID(0xFFE1), platform::BluetoothProperty::notify}});
    else
      answer(std::nullopt, {{BluetoothUUID(0xF001), platform::BluetoothProperty::writeWithoutResponse}});
  }
  void setNotify(const BluetoothUUID&, bool, Answer answer) override { answer(std::nullopt); }
  void write(const BluetoothUUID&, const platform::Bytes& value, platform::BluetoothWriteType, Answer) override {
    written += value.size();
  }
  bool canReceiveWriteWithoutResponse() const override { return true; }
  int maximumWriteValueLength(platform::BluetoothWriteType) const override { return 244; }

  std::size_t written = 0;
};

struct Harness {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  platform::SimulatedBluetooth bluetooth{main};
  platform::ScopedBluetoothLayer layer{bluetooth};
  std::shared_ptr<SinkHeadset> headset = std::make_shared<SinkHeadset>();
  std::shared_ptr<platform::ManualSerialQueue> work = std::make_shared<platform::ManualSerialQueue>();
  std::shared_ptr<K7HardwareLink> link =
      std::make_shared<K7HardwareLink>(K7HardwareLink::Services{[q = work] { return q; }});
  std::size_t inputs = 0;

  Harness() {
    bluetooth.addDevice(headset);
    link->onInput = [this](const std::string&, const platform::Bytes& pcm) { inputs += pcm.size(); };
    platform::spawn(link->connect("ABCDEF123456"));
    main.advance(8.5);  // the scan, the connection and the set-up
    for (const auto& packet : k7bench::upPackets()) upPacket(packet);
    if (link->state != "ready") throw std::runtime_error("the link did not get ready: " + link->detail);
  }
  ~Harness() { link.reset(); }

  // One up packet as the radio hands it over, processed, its result handled.
  void upPacket(const k7test::Packet& packet) {
    link->peripheralDidUpdateValue(link->peripheral, link->upCharacteristic, packet, std::nullopt);
    work->runAll();
    main.runUntilIdle();
    main.advance(0.0375);
  }
};

void LinkUpPacketsToOnInputOneSecond(benchmark::State& state) {
  Harness h;
  for (auto _ : state) {
    for (const auto& packet : k7bench::upPackets()) h.upPacket(packet);
  }
  benchmark::DoNotOptimize(h.inputs);
}
BENCHMARK(LinkUpPacketsToOnInputOneSecond);

void LinkTranslatedSpeechToDownPacketsOneSecond(benchmark::State& state) {
  Harness h;
  h.link->setPlayback(true, 0xA, false);
  for (auto _ : state) {
    h.link->cancel("peer", std::nullopt);  // what one second did not play
    for (const auto& chunk : k7bench::speechChunks()) h.link->offer("peer", "response", chunk);
    for (const auto& packet : k7bench::upPackets()) h.upPacket(packet);
  }
  if (h.link->speechPackets == 0) state.SkipWithError("no speech was written");
  benchmark::DoNotOptimize(h.headset->written);
}
BENCHMARK(LinkTranslatedSpeechToDownPacketsOneSecond);

}  // namespace

