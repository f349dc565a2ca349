/*
 * Plays a simulated headset against a recording Bluetooth client in virtual time and checks what
 * passes between them: up packets as notifications, down packets as writes, then advertising,
 * discovery and faults. The HeadsetLink fixture holds the shared state, above all one
 * ManualExecutor whose clock moves when a test advances it. A session has a fixed order: add the
 * headset, start the central, connect, discover services, discover characteristics, subscribe;
 * stream() does it in one call. Sound is judged by decoding it and comparing it with the source
 * tone, shifted by kCodecDelay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/K7Codec.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/SimulatedBluetooth.h"
#include "tests/platform/BluetoothClient.h"
#include "tests/support/K7HeadsetSide.h"
#include "tests/support/headset/K7SimulatedDevice.h"

using namespace platform;
using bttest::Client;
using k7sim::K7HeadsetSimulator;
using k7sim::Samples;
using k7test::UpForm;

namespace {

using Code = BluetoothError::Code;

// What open() hands back. The pointers stay null when a step of the set-up failed, so a caller
// that goes on after a failure must expect that.
struct Gatt {
  std::shared_ptr<BluetoothPeripheral> peripheral;
  std::shared_ptr<BluetoothCharacteristic> up, down;
};

// Lane 0 is what K7CodecDecode writes to its first output and lane 1 the second; the simulator's
// local and peer sources line up with them in that order.
struct Decoded {
  Samples lanes[2];
};

// The deleter is a plain function pointer, so it has to be passed along with the handle. The wire
// setting is made here, before the codec has seen a packet.
std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> makeCodec(bool modernWire) {
  std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> codec(K7CodecCreate(), K7CodecDestroy);
  if (modernWire) K7CodecUseModernWire(codec.get());
  return codec;
}

// The lanes of up packets as the computer's codec reads them.
Decoded decode(K7CodecState* codec, const std::vector<Client::Value>& values) {
  // One codec reads the packets in order of arrival, and its state carries over from one to the
  // next. Packets of two headsets must therefore not be mixed in one call.
  Decoded out;
  for (auto& v : values) {
    Samples mic(K7_CODEC_EXPANDED_UP_SAMPLES), spk(K7_CODEC_EXPANDED_UP_SAMPLES);
    std::uint64_t samples = 0;
    EXPECT_EQ(K7CodecDecode(codec, v.bytes.data(), v.bytes.size(), mic.data(), spk.data(), mic.size(), &samples), 0);
    // The buffers have room for the largest packet, but just the reported number of samples is
    // kept; appending whole buffers would put padding between packets.
    out.lanes[0].insert(out.lanes[0].end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(samples));
    out.lanes[1].insert(out.lanes[1].end(), spk.begin(), spk.begin() + static_cast<std::ptrdiff_t>(samples));
  }
  return out;
}

// The order of the members matters: the executor comes first because the scope, the simulated
// Bluetooth and the client are built on it, and it is destroyed after them.
struct HeadsetLink : ::testing::Test {
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  SimulatedBluetooth bluetooth{main};
  ScopedBluetoothLayer layer{bluetooth};
  std::shared_ptr<Client> client = std::make_shared<Client>(main);

  // Returns the simulator, for arranging and inspecting the headset's side, and the identifier by
  // which the client's side retrieves the same device.
  std::pair<std::shared_ptr<K7HeadsetSimulator>, std::string> addHeadset(K7HeadsetSimulator::Options options = {}) {
    auto headset = std::make_shared<K7HeadsetSimulator>(main, std::move(options));
    return {headset, k7sim::K7SimulatedDevice::add(bluetooth, headset)};
  }

  // The client is passed as the central's delegate. Running until idle delivers the state report,
  // which is the first entry in the client's log.
  void startCentral() {
    client->central = bluetoothLayer().makeCentral(client);
    main.runUntilIdle();
  }

  // Steps the virtual clock a millisecond at a time until `done` or `limit` seconds passed.
  bool advanceUntil(const std::function<bool()>& done, double limit = 2.0) {
    // The condition is tested before each step, so one that already holds costs no virtual time.
    // The test after the loop catches a condition met by the very last step.
    for (double waited = 0; waited < limit; waited += 0.001) {
      if (done()) return true;
      main.advance(0.001);
    }
    return done();
  }

  // Connects and discovers in order, since each request needs the objects the one before it
  // produced. The function returns a value, so it cannot use ASSERT macros; it records a failure
  // and returns what it has so far.
  Gatt open(const std::string& id) {
    Gatt gatt;
    auto found = client->central->retrievePeripherals({id});
    if (found.size() != 1) {
      ADD_FAILURE() << "not retrievable: " << id;
      return gatt;
    }
    gatt.peripheral = found[0];
    gatt.peripheral->setDelegate(client);
    client->central->connect(gatt.peripheral);
    // Longer than the 50 ms the headset takes to accept a connection by default. The waits after
    // the discovery requests leave room for their answers in the same way.
    main.advance(0.1);
    EXPECT_EQ(gatt.peripheral->state(), BluetoothPeripheralState::connected);
    gatt.peripheral->discoverServices({{K7HeadsetSimulator::upService(), K7HeadsetSimulator::downService()}});
    main.advance(0.05);
    auto up = bttest::service(*gatt.peripheral, K7HeadsetSimulator::upService());
    auto down = bttest::service(*gatt.peripheral, K7HeadsetSimulator::downService());
    if (!up || !down) {
      ADD_FAILURE() << "services missing";
      return gatt;
    }
    gatt.peripheral->discoverCharacteristics({{K7HeadsetSimulator::upCharacteristic()}}, up);
    gatt.peripheral->discoverCharacteristics({{K7HeadsetSimulator::downCharacteristic()}}, down);
    main.advance(0.05);
    gatt.up = bttest::characteristic(*up, K7HeadsetSimulator::upCharacteristic());
    gatt.down = bttest::characteristic(*down, K7HeadsetSimulator::downCharacteristic());
    EXPECT_TRUE(gatt.up && gatt.down);
    return gatt;
  }

  // The 20 ms wait is enough for the confirmation but shorter than the 37.5 ms packet interval, so
  // a test starts counting before the first up packet.
  void subscribe(const Gatt& gatt) {
    gatt.peripheral->setNotifyValue(true, gatt.up);
    main.advance(0.02);
    EXPECT_TRUE(gatt.up->isNotifying());
  }

  // A headset connected to the client's central and sending up packets.
  struct Streaming {
    std::shared_ptr<K7HeadsetSimulator> headset;
    Gatt gatt;
  };
  // The headset must be added before open() can retrieve it, and the central must exist before
  // open() uses it.
  Streaming stream(K7HeadsetSimulator::Options options = {}) {
    auto [headset, id] = addHeadset(std::move(options));
    startCentral();
    auto gatt = open(id);
    subscribe(gatt);
    return {headset, gatt};
  }

  // Writes as the link does: one write with response at a time, or writes
  // without response while the peripheral takes them.
  void writeAll(const Gatt& gatt, std::deque<Bytes> packets, BluetoothWriteType type) {
    while (!packets.empty()) {
      if (type == BluetoothWriteType::withResponse) {
        // Counted before the write, so the wait below ends on the answer to this write and not on
        // an earlier one.
        auto answers = client->writeAnswers.size();
        gatt.peripheral->writeValue(packets.front(), gatt.down, type);
        packets.pop_front();
        // A failed ASSERT leaves this helper but not the calling test, which goes on and must
        // notice the missing packets itself.
        ASSERT_TRUE(advanceUntil([&] { return client->writeAnswers.size() > answers; }));
        ASSERT_FALSE(client->writeAnswers.back());
        continue;
      }
      while (!packets.empty() && gatt.peripheral->canSendWriteWithoutResponse()) {
        gatt.peripheral->writeValue(packets.front(), gatt.down, type);
        packets.pop_front();
      }
      // The signal count is taken once the peripheral has stopped taking packets, and the wait is
      // for a newer signal. With nothing left to send there is no wait, as a signal may not be
      // needed.
      auto signals = client->readySignals;
      if (!packets.empty()) {
        ASSERT_TRUE(advanceUntil([&] { return client->readySignals > signals; }));
      }
    }
    main.advance(0.1);  // what is buffered reaches the headset
  }
};

// ---------------------------------------------------------------------------
// Up packets

struct UpCase {
  // Becomes the last part of the test's name, so it has to consist of letters and digits.
  std::string name;
  UpForm form;
  bool modernWire;  // how the computer's codec is set
  // Length of the whole notification, with the trailer byte counted in.
  std::size_t bytes;
};
// GoogleTest finds this by argument lookup and prints the name in failures; without it the
// parameter would be shown as raw bytes.
void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

struct UpPackets : HeadsetLink, ::testing::WithParamInterface<UpCase> {};

TEST_P(UpPackets, ArriveEvery37point5MillisecondsAndDecodeBackToTheSources) {
  const auto& c = GetParam();
  // The two lanes get different tones, so swapped or mixed lanes would fail the comparison below.
  auto [headset, gatt] = stream({.form = c.form, .trailer = 0x04,
                                 .local = k7sim::tone(440, 8000), .peer = k7sim::tone(1000, 6000)});
  main.advance(1.2);

  // subscribe() has already let 20 ms pass, but 1.22 s still holds 32 whole intervals; the 33rd
  // would end at 1.2375 s.
  ASSERT_EQ(client->values.size(), 32u);  // 1.2 s / 37.5 ms
  for (std::size_t i = 0; i < client->values.size(); ++i) {
    EXPECT_EQ(client->values[i].bytes.size(), c.bytes);
    EXPECT_EQ(client->values[i].bytes.back(), 0x04);
    if (i > 0) {
      EXPECT_NEAR(client->values[i].at - client->values[i - 1].at, 0.0375, 1e-9);
    }
  }

  auto codec = makeCodec(c.modernWire);
  auto got = decode(codec.get(), client->values);
  // A packet's index counts intervals of the headset's clock, and one interval is 600 samples
  // (37.5 ms at 16 kHz). The product is where the first packet's sound starts in the source.
  auto first = headset->upPackets().front().index * 600;
  // The first 600 samples are skipped and 16800 compared. The 32 packets stand for 19200, which
  // leaves 1800 for the shift by the codec delay.
  const std::size_t from = 600, count = 600 * 28;  // past the encoder's start-up
  for (int lane = 0; lane < 2; ++lane) {
    auto sent = headset->source(lane, first, from + count);
    EXPECT_GT(k7test::snr(sent, from, got.lanes[lane], from + k7test::kCodecDelay, count), 15.0) << "lane " << lane;
  }
}

// The packet form and the codec's wire setting vary separately: the classic form is read by a
// codec set to the modern wire, and the modern form with the classic transform by one left at its
// default. The modern forms are one byte longer.
INSTANTIATE_TEST_SUITE_P(
    Forms, UpPackets,
    ::testing::Values(UpCase{"Classic", UpForm::classic(), true, 226},
                      UpCase{"ModernOnModernWire", UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN), true, 227},
                      UpCase{"ModernOnClassicWire", UpForm::modernWith(K7_CODEC_TRANSFORM_CLASSIC), false, 227}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Down packets

struct DownCase {
  std::string name;
  BluetoothWriteType type;
  // Handed to the encoder for each packet; the headset must report the same value as its routing
  // flags after the writes.
  std::uint8_t flags;
  UpForm form;
  bool lanes[2];  // which lanes the layout carries
};
void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

struct DownPackets : HeadsetLink, ::testing::WithParamInterface<DownCase> {};

TEST_P(DownPackets, AreRecordedAndDecodedByTheHeadset) {
  const auto& c = GetParam();
  bool modern = c.form.modern;
  auto [headset, gatt] = stream({.form = c.form});
  main.advance(0.1);
  ASSERT_FALSE(client->values.empty());

  // The computer's side: its codec reads the up packets, then builds down packets.
  auto codec = makeCodec(modern);
  // The decoded lanes are dropped. The call is there so that the codec has read this headset's
  // packets before the same codec encodes for it.
  decode(codec.get(), client->values);
  constexpr std::size_t kCalls = 12;
  Samples local = k7test::tone(523, 8000, 600 * kCalls), peer = k7test::tone(784, 8000, 600 * kCalls);
  // Sample pairs, local first. One call takes 600 pairs, hence the step of 1200 below: call 11
  // starts at value 13200 and ends at 14400, which is 2 x 7200.
  Samples interleaved = k7test::interleave(local, peer);
  std::deque<Bytes> packets;
  for (std::size_t call = 0; call < kCalls; ++call) {
    Bytes out(K7_CODEC_MAX_DOWN_PACKET_BYTES);
    std::uint64_t length = 0;
    ASSERT_EQ(K7CodecEncode(codec.get(), interleaved.data() + 1200 * call, 600, c.flags, out.data(), out.size(), &length),
              0);
    // A call may succeed and still give no packet, with length 0. That is why the number sent is
    // taken from the queue and not from kCalls.
    if (length) packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
  }
  auto sent = packets.size();
  writeAll(gatt, packets, c.type);

  ASSERT_EQ(headset->downPackets().size(), sent);
  for (auto& p : headset->downPackets()) {
    EXPECT_EQ(p.type, c.type);
  }
  // A clean run is needed for the sound check: a refused or lost write would leave a hole in the
  // decoded lanes.
  EXPECT_EQ(headset->routingFlags(), c.flags);
  EXPECT_EQ(headset->refusedWrites(), 0u);
  EXPECT_EQ(bluetooth.lostWritesWithoutResponse(), 0u);
  const Samples* inputs[2] = {&local, &peer};
  for (int lane = 0; lane < 2; ++lane) {
    if (!c.lanes[lane]) {
      // A lane the layout leaves out gives no samples at all, not a stretch of silence.
      EXPECT_TRUE(headset->downPCM(lane).empty());
      continue;
    }
    ASSERT_EQ(headset->downPCM(lane).size(), 600 * kCalls);
    // Compares 6000 samples starting at 600. With 7200 decoded, the codec delay may be up to 600
    // before the window runs past the end.
    const std::size_t from = 600, count = 600 * (kCalls - 2);
    EXPECT_GT(k7test::snr(*inputs[lane], from, headset->downPCM(lane), from + k7test::kCodecDelay, count), 15.0)
        << "lane " << lane;
  }
}

constexpr auto kWith = BluetoothWriteType::withResponse;
constexpr auto kWithout = BluetoothWriteType::withoutResponse;

// Packet form and write type are paired: classic headsets are written with response, modern ones
// without. Between them the cases cover both lanes, the local one alone and the peer one alone.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DownPackets,
    ::testing::Values(
        DownCase{"BothLanesWithResponse", kWith, 0x0A, UpForm::classic(), {true, true}},
        DownCase{"BothLanesWithoutResponseModern", kWithout, 0x0A, UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN),
                 {true, true}},
        DownCase{"LocalOnlyWithoutResponseModern", kWithout, 0x03, UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN),
                 {true, false}},
        DownCase{"PeerOnlyWithResponse", kWith, 0x09, UpForm::classic(), {false, true}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Advertising and discovery

TEST_F(HeadsetLink, ScanReportsEachHeadsetOnceWithItsSerialInTheManufacturerData) {
  auto [a, idA] = addHeadset({.serial = "ABCDEF123456", .rssi = -40});
  // Without a name and a signal strength, to check that absent values reach the client as absent
  // and not as empty text or zero.
  auto [b, idB] = addHeadset({.serial = "QWERTY00AA11", .name = std::nullopt, .rssi = std::nullopt});
  auto phone = std::make_shared<SimulatedBluetoothAdvertiser>(BluetoothAdvertisement{.localName = "Phone"}, -70);
  auto idPhone = bluetooth.addDevice(phone);
  startCentral();
  client->central->scanForPeripherals();
  EXPECT_TRUE(client->discoveries.empty());  // reports are posted, never inline
  // Eight seconds give repeated advertisements time to show up; the count of three means a device
  // is reported once per scan unless its advertisement changes.
  main.advance(8);

  ASSERT_EQ(client->discoveries.size(), 3u);
  auto& first = client->discoveries[0];
  EXPECT_EQ(first.peripheral->identifier(), idA);
  EXPECT_EQ(first.advertisement.localName, "K7 Headset");
  Bytes data = {0xFF, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F', '1', '2', '3', '4', '5', '6'};
  EXPECT_EQ(first.advertisement.manufacturerData, data);
  EXPECT_EQ(first.rssi, -40);
  auto& second = client->discoveries[1];
  EXPECT_EQ(second.peripheral->identifier(), idB);
  EXPECT_FALSE(second.advertisement.localName);
  EXPECT_FALSE(second.rssi);
  EXPECT_EQ(client->discoveries[2].peripheral->identifier(), idPhone);
  EXPECT_FALSE(client->discoveries[2].advertisement.manufacturerData);

  // A new advertisement of a known device is reported again, with what it now carries.
  a->setSerialInManufacturerData(false);
  bluetooth.advertisementChanged(idA);
  main.runUntilIdle();
  ASSERT_EQ(client->discoveries.size(), 4u);
  EXPECT_EQ(client->discoveries[3].peripheral, first.peripheral);  // one object per device
  EXPECT_FALSE(client->discoveries[3].advertisement.manufacturerData);

  // After this a changed advertisement must go unreported, so the count stays at four even with
  // time to spare.
  client->central->stopScan();
  bluetooth.advertisementChanged(idB);
  main.advance(1);
  EXPECT_EQ(client->discoveries.size(), 4u);

  // A connected headset stops advertising; the next scan reports the others again.
  open(idA);
  client->discoveries.clear();
  client->central->scanForPeripherals();
  main.advance(1);
  // The second headset and the phone, in the order they were added.
  ASSERT_EQ(client->discoveries.size(), 2u);
  EXPECT_EQ(client->discoveries[0].peripheral->identifier(), idB);
}

TEST_F(HeadsetLink, GattSetUpAnswersEachRequestAfterTheCallThatMadeIt) {
  auto [headset, id] = addHeadset();
  startCentral();
  auto peripheral = client->central->retrievePeripherals({id})[0];
  EXPECT_EQ(peripheral->name(), "K7 Headset");
  peripheral->setDelegate(client);
  client->central->connect(peripheral);
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::connecting);
  main.advance(0.049);
  EXPECT_EQ(client->log(), std::vector<std::string>{"state"});  // the headset takes 50 ms
  main.advance(0.001);
  EXPECT_EQ(client->log().back(), "connected " + id);
  EXPECT_TRUE(headset->connected());

  // No filter asks for all services. The list stays unset until the answer comes, which tells "not
  // discovered yet" from "none found".
  peripheral->discoverServices(std::nullopt);
  EXPECT_FALSE(peripheral->services());
  main.advance(0.02);
  ASSERT_TRUE(peripheral->services());
  ASSERT_EQ(peripheral->services()->size(), 2u);
  EXPECT_EQ((*peripheral->services())[0]->uuid().text(), "FFE0");
  EXPECT_EQ((*peripheral->services())[1]->uuid().text(), "F000");

  // Both requests are made in the same turn. The lookups below rely on the order of the services:
  // index 0 holds the up characteristic and index 1 the down one.
  for (auto& s : *peripheral->services()) peripheral->discoverCharacteristics(std::nullopt, s);
  main.advance(0.01);
  auto up = bttest::characteristic(*(*peripheral->services())[0], K7HeadsetSimulator::upCharacteristic());
  auto down = bttest::characteristic(*(*peripheral->services())[1], K7HeadsetSimulator::downCharacteristic());
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->properties(), BluetoothProperty::notify);
  EXPECT_EQ(down->properties(), BluetoothProperty::writeWithoutResponse | BluetoothProperty::write);
  EXPECT_EQ(up->service(), (*peripheral->services())[0]);
  EXPECT_EQ(peripheral->maximumWriteValueLength(kWithout), 244);
  EXPECT_EQ(peripheral->maximumWriteValueLength(kWith), 512);

  peripheral->setNotifyValue(true, up);
  EXPECT_FALSE(up->isNotifying());
  main.advance(0.01);
  EXPECT_TRUE(up->isNotifying());
  EXPECT_EQ(client->log().back(), "notifying FFE1 on");
  // The confirmation brings no data with it; the first packet follows one full interval later.
  EXPECT_TRUE(client->values.empty());
  main.advance(0.0375);
  EXPECT_EQ(client->values.size(), 1u);

  peripheral->setNotifyValue(false, up);
  main.advance(0.5);
  EXPECT_FALSE(up->isNotifying());
  EXPECT_LE(client->values.size(), 2u);  // one may have been on its way
  EXPECT_FALSE(headset->subscribed());
}

TEST_F(HeadsetLink, TheSlowerAnswerComesLastWhateverTheOrderOfTheRequests) {
  auto services = K7HeadsetSimulator::standardServices();
  // Both characteristic requests go out together. FFE0 answers within 10 ms, the subscription is
  // made then and confirmed soon after, and F000 comes at 50 ms.
  services[1].discoveryDelay = 0.05;  // F000 answers after the FFE1 subscription
  auto [headset, id] = addHeadset({.services = services});
  startCentral();
  auto peripheral = client->central->retrievePeripherals({id})[0];
  peripheral->setDelegate(client);
  client->central->connect(peripheral);
  main.advance(0.05);
  peripheral->discoverServices(std::nullopt);
  main.advance(0.02);
  for (auto& s : *peripheral->services()) peripheral->discoverCharacteristics(std::nullopt, s);
  main.advance(0.01);
  auto up = bttest::characteristic(*(*peripheral->services())[0], K7HeadsetSimulator::upCharacteristic());
  peripheral->setNotifyValue(true, up);
  main.advance(0.1);
  auto log = client->log();
  // Up packets have arrived by now too, but the client's log does not list values, so the last
  // three entries are the answers.
  std::vector<std::string> tail(log.end() - 3, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"characteristics FFE0", "notifying FFE1 on", "characteristics F000"}));
}

// ---------------------------------------------------------------------------
// Faults

struct FaultCase {
  std::string name;
  // Runs before the central starts, for faults that must be in place when the client connects or
  // subscribes. Either function may be null.
  std::function<void(K7HeadsetSimulator&)> arrange;
  // What the client does once connected, subscribed and streaming.
  std::function<void(const Gatt&, K7HeadsetSimulator&)> act;
  Code code;
  // "write" is a special value: the test then looks at the answers to writes instead of the log.
  std::string report;  // the client's log entry that carries the error
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

struct HeadsetFaults : HeadsetLink, ::testing::WithParamInterface<FaultCase> {};

TEST_P(HeadsetFaults, ReachTheClientAsTheLayersErrors) {
  const auto& c = GetParam();
  auto [headset, id] = addHeadset();
  if (c.arrange) c.arrange(*headset);
  startCentral();
  auto peripheral = client->central->retrievePeripherals({id})[0];
  peripheral->setDelegate(client);
  client->central->connect(peripheral);
  main.advance(0.1);
  // Stays empty when the connection was refused, so a case with that fault must not have an act
  // that uses it.
  Gatt gatt;
  if (peripheral->state() == BluetoothPeripheralState::connected) {
    gatt = open(id);
    // Subscribes directly because subscribe() expects success, which would fail the case where the
    // headset refuses the subscription.
    gatt.peripheral->setNotifyValue(true, gatt.up);
    main.advance(0.2);
  }
  if (c.act) c.act(gatt, *headset);
  main.advance(0.2);

  if (c.report == "write") {
    ASSERT_EQ(client->writeAnswers.size(), 1u);
    ASSERT_TRUE(client->writeAnswers[0]);
    EXPECT_EQ(client->writeAnswers[0]->code, c.code);
    EXPECT_TRUE(headset->downPackets().empty());  // nothing reached the headset
    return;
  }
  // A missing entry gives null, so it is checked before its error is read.
  auto* event = client->find(c.report);
  ASSERT_TRUE(event) << c.report;
  ASSERT_TRUE(event->error);
  EXPECT_EQ(event->error->code, c.code);
}

// The size must be at least 2, or size - 2 wraps around. The default of 227 bytes fits the normal
// limit of 244 but not the limit of 200 some tests set.
Bytes downPacket(std::size_t size = 227) {
  Bytes packet(size, 0x11);
  packet[size - 2] = 0x00;
  packet[size - 1] = 0x2A;
  return packet;
}

// Faults of the set-up are arranged beforehand and have no act; the others strike a headset that
// is already streaming. The write to the up characteristic fails because that one offers notify
// and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadsetFaults,
    ::testing::Values(
        FaultCase{"RefusedConnection", [](K7HeadsetSimulator& h) { h.refuseConnections(true); }, nullptr,
                  Code::connectionFailed, "failed"},
        FaultCase{"RefusedSubscription", [](K7HeadsetSimulator& h) { h.refuseSubscriptions(true); }, nullptr,
                  Code::notPermitted, "notifying FFE1 off"},
        FaultCase{"RefusedWrite", nullptr,
                  [](const Gatt& g, K7HeadsetSimulator& h) {
                    h.refuseWrites(1);
                    g.peripheral->writeValue(downPacket(), g.down, kWith);
                  },
                  Code::rejected, "write"},
        FaultCase{"ShrunkWriteLength", nullptr,
                  [](const Gatt& g, K7HeadsetSimulator& h) {
                    // The limit changes while connected and the peripheral shows it at once. The
                    // 227 byte packet is then too long by 27.
                    h.setMaximumWriteValueLength(kWith, 200);
                    EXPECT_EQ(g.peripheral->maximumWriteValueLength(kWith), 200);
                    g.peripheral->writeValue(downPacket(), g.down, kWith);
                  },
                  Code::invalidLength, "write"},
        FaultCase{"WriteOfTheUpCharacteristic", nullptr,
                  [](const Gatt& g, K7HeadsetSimulator&) { g.peripheral->writeValue(downPacket(), g.up, kWith); },
                  Code::notPermitted, "write"},
        FaultCase{"HeadsetDisconnects", nullptr,
                  [](const Gatt& g, K7HeadsetSimulator& h) {
                    h.dropConnection();
                    // The state has changed by the time dropConnection() returns; the report is
                    // looked for later, after the test has advanced the clock.
                    EXPECT_EQ(g.peripheral->state(), BluetoothPeripheralState::disconnected);
                  },
                  Code::peripheralDisconnected, "disconnected"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HeadsetLink, RefusedWritesWithoutResponseAreLostWithoutAWord) {
  auto [headset, id] = addHeadset();
  startCentral();
  auto gatt = open(id);
  headset->refuseWrites(2);
  // The length is judged when the write is made: restoring the limit before time passes does not
  // save the first packet. Nor does that packet use up one of the two refusals, so the total is
  // three.
  headset->setMaximumWriteValueLength(kWithout, 200);
  gatt.peripheral->writeValue(downPacket(), gatt.down, kWithout);  // too long
  headset->setMaximumWriteValueLength(kWithout, 244);
  gatt.peripheral->writeValue(downPacket(), gatt.down, kWithout);  // refused, and refused again:
  gatt.peripheral->writeValue(downPacket(), gatt.down, kWithout);
  // Its size of 232 differs from the default 227, so the last check proves that this packet
  // arrived and not one of the three before it.
  gatt.peripheral->writeValue(downPacket(232), gatt.down, kWithout);  // taken
  main.advance(0.1);
  EXPECT_TRUE(client->writeAnswers.empty());
  EXPECT_EQ(headset->refusedWrites(), 3u);
  ASSERT_EQ(headset->downPackets().size(), 1u);
  EXPECT_EQ(headset->downPackets()[0].data.size(), 232u);
}

TEST_F(HeadsetLink, StallSilencesTheHeadsetAndHoldsWhatItOwesUntilItEnds) {
  auto [headset, gatt] = stream();
  main.advance(0.5);
  auto before = client->values.size();

  headset->stall(true);
  gatt.peripheral->writeValue(downPacket(), gatt.down, kWith);
  int taken = 0;
  // The bound of ten ends the loop even if the peripheral went on taking writes.
  while (gatt.peripheral->canSendWriteWithoutResponse() && taken < 10) {
    gatt.peripheral->writeValue(downPacket(), gatt.down, kWithout);
    ++taken;
  }
  EXPECT_EQ(taken, 4);  // the headset's receive buffer
  main.advance(2.0);
  EXPECT_EQ(client->values.size(), before);
  EXPECT_TRUE(client->writeAnswers.empty());
  EXPECT_FALSE(gatt.peripheral->canSendWriteWithoutResponse());
  EXPECT_EQ(client->readySignals, 0);
  EXPECT_TRUE(headset->downPackets().empty());

  headset->stall(false);
  // No time passes here, so the held answer is due the moment the stall ends. The buffered writes
  // need the 100 ms that follow.
  main.runUntilIdle();
  ASSERT_EQ(client->writeAnswers.size(), 1u);  // the answer it held
  EXPECT_FALSE(client->writeAnswers[0]);
  main.advance(0.1);
  // One signal for the whole buffer, not one per packet. The five packets are the four from the
  // buffer and the one written with response.
  EXPECT_EQ(client->readySignals, 1);
  EXPECT_TRUE(gatt.peripheral->canSendWriteWithoutResponse());
  EXPECT_EQ(headset->downPackets().size(), 5u);

  // The sample clock ran on: the first packet after the stall carries the
  // samples of its own time, not those where the stall began.
  main.advance(0.3);
  // About 0.4 s have passed since the stall ended, room for ten intervals; eight are enough for
  // the comparison below.
  ASSERT_GE(client->values.size(), before + 8);
  // The headset lists the packets it sent, so its entries match the client's values by position:
  // before - 1 is the last ahead of the stall and before the first after it.
  auto& last = headset->upPackets()[before - 1];
  auto& next = headset->upPackets()[before];
  // The stall of 2 s spans 53 intervals of 37.5 ms.
  EXPECT_GT(next.index - last.index, 50);
  EXPECT_EQ(next.index - last.index, std::llround((next.sentAt - last.sentAt) / K7HeadsetSimulator::kPacketInterval));
  // A fresh codec, since the resumed packets do not continue the sound from before the stall.
  auto codec = makeCodec(true);
  std::vector<Client::Value> resumed(client->values.begin() + static_cast<std::ptrdiff_t>(before), client->values.end());
  auto got = decode(codec.get(), resumed);
  auto sent = headset->source(0, next.index * 600, got.lanes[0].size());
  // Uses samples 600 to 4200 of at least 4800, leaving 600 for the codec delay.
  EXPECT_GT(k7test::snr(sent, 600, got.lanes[0], 600 + k7test::kCodecDelay, 3600), 15.0);
}

TEST_F(HeadsetLink, DroppedUpPacketsLeaveGapsInTheNotifications) {
  auto [headset, gatt] = stream();
  main.advance(0.2);
  headset->dropUpPackets(3);
  main.advance(0.5);
  // The headset's count includes the packets it dropped, so the difference is exactly those three.
  EXPECT_EQ(headset->upPacketsMade() - static_cast<std::int64_t>(client->values.size()), 3);
  int gaps = 0;
  for (std::size_t i = 1; i < client->values.size(); ++i) {
    double gap = client->values[i].at - client->values[i - 1].at;
    // Above one interval of 37.5 ms but well below two. Three missing packets in a row make a
    // single gap of four intervals, 150 ms.
    if (gap > 0.04) {
      ++gaps;
      EXPECT_NEAR(gap, 4 * 0.0375, 1e-9);
    }
  }
  EXPECT_EQ(gaps, 1);
}

TEST_F(HeadsetLink, TwoHeadsetsStreamToOneCentralEachFromItsOwnSources) {
  auto [a, idA] = addHeadset({.serial = "AAAAAA111111", .local = k7sim::tone(300, 8000), .peer = k7sim::silence()});
  auto [b, idB] = addHeadset({.serial = "BBBBBB222222", .local = k7sim::silence(), .peer = k7sim::tone(1200, 8000)});
  startCentral();
  auto gattA = open(idA);
  auto gattB = open(idB);
  subscribe(gattA);
  subscribe(gattB);
  main.advance(0.6);
  // One client receives from both headsets, so its values are the sum of what the two sent.
  EXPECT_EQ(a->upPackets().size() + b->upPackets().size(), client->values.size());

  // Each headset's notifications arrive on its own peripheral and carry its own sources.
  auto codec = makeCodec(true);
  auto gotA = decode(codec.get(), client->valuesOf(*gattA.peripheral));
  auto codecB = makeCodec(true);
  auto gotB = decode(codecB.get(), client->valuesOf(*gattB.peripheral));
  // The comparisons read up to sample 5400 plus the codec delay; stopping here keeps them inside
  // the decoded lanes.
  ASSERT_GT(gotA.lanes[0].size(), 6000u);
  ASSERT_GT(gotB.lanes[0].size(), 6000u);
  auto toneA = a->source(0, a->upPackets().front().index * 600, 6000);
  auto toneB = b->source(1, b->upPackets().front().index * 600, 6000);
  EXPECT_GT(k7test::snr(toneA, 600, gotA.lanes[0], 600 + k7test::kCodecDelay, 4800), 15.0);
  EXPECT_GT(k7test::snr(toneB, 600, gotB.lanes[1], 600 + k7test::kCodecDelay, 4800), 15.0);
  // The lane fed with silence must stay quiet, which shows that nothing leaks from the other lane
  // or headset. The bound is above zero because the codec is lossy, and the first 600 samples are
  // left out as start-up.
  EXPECT_LT(k7test::energy(Samples(gotA.lanes[1].begin() + 600, gotA.lanes[1].end())), 1e3);
  EXPECT_LT(k7test::energy(Samples(gotB.lanes[0].begin() + 600, gotB.lanes[0].end())), 1e3);
}

}  // namespace
