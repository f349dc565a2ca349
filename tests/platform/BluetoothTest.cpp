/*
 * Covers the reading of Bluetooth UUIDs and the behaviour of the simulated radio as a central sees
 * it. The radio tests share a fixture with a virtual clock, one simulated headset and a recording
 * client; nothing is delivered until the clock is run or advanced, so the state before and after a
 * report can both be checked. They follow a connection from the first state report through
 * discovery and notifications to each way it can end: cancelled, out of range, radio stopped or
 * central destroyed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/SimulatedBluetooth.h"
#include "tests/platform/BluetoothClient.h"
#include "tests/support/headset/K7SimulatedDevice.h"

using namespace platform;
using bttest::Client;
using k7sim::K7HeadsetSimulator;

namespace {

// ---------------------------------------------------------------------------
// UUIDs

struct UUIDCase {
  std::string text;
  std::optional<std::string> parsed;  // text() of the result; none: refused
};
// Quotes the text so that an empty string or a trailing space shows in the output.
void PrintTo(const UUIDCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

struct UUIDParsing : ::testing::TestWithParam<UUIDCase> {};

TEST_P(UUIDParsing, ReadsTheThreeFormsAndRefusesTheRest) {
  auto uuid = BluetoothUUID::parse(GetParam().text);
  // Asserted, not merely expected, because parsed is dereferenced below whenever a UUID was read.
  ASSERT_EQ(uuid.has_value(), GetParam().parsed.has_value());
  if (uuid) {
    EXPECT_EQ(uuid->text(), *GetParam().parsed);
  }
}

// A UUID prints in its shortest form: 0000FFE1 shrinks to FFE1, 1234ABCD needs all eight digits,
// and a long one shrinks only if its tail is the Bluetooth base. Changing the last digit from B to
// C is enough to keep it long. Wrong lengths, missing dashes, a trailing space and a sign are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, UUIDParsing,
    ::testing::Values(UUIDCase{"FFE0", "FFE0"}, UUIDCase{"f001", "F001"}, UUIDCase{"0000FFE1", "FFE1"},
                      UUIDCase{"1234ABCD", "1234ABCD"}, UUIDCase{"0000ffe0-0000-1000-8000-00805f9b34fb", "FFE0"},
                      UUIDCase{"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
                      UUIDCase{"0000FFE0-0000-1000-8000-00805F9B34FC", "0000FFE0-0000-1000-8000-00805F9B34FC"},
                      UUIDCase{"", std::nullopt}, UUIDCase{"FFE", std::nullopt}, UUIDCase{"FFEG", std::nullopt},
                      UUIDCase{"0000ffe0000010008000-00805f9b34fb", std::nullopt},
                      UUIDCase{"0000ffe0-0000-1000-8000-00805f9b34fb ", std::nullopt},
                      UUIDCase{"+FFE", std::nullopt}));

TEST(BluetoothUUIDs, ShortAndLongFormsOfOneUUIDAreEqual) {
  // Equality is between the UUIDs meant and not their spelling, so a lookup works whichever form a
  // device gives.
  EXPECT_EQ(BluetoothUUID(0xFFE0), *BluetoothUUID::parse("0000FFE0-0000-1000-8000-00805F9B34FB"));
  EXPECT_EQ(BluetoothUUID(0xFFE0), *BluetoothUUID::parse("0000ffe0"));
  EXPECT_NE(BluetoothUUID(0xFFE0), BluetoothUUID(0xFFE1));
}

TEST(BluetoothUUIDs, PeripheralIdentifiersComeOutInCanonicalCapitals) {
  EXPECT_EQ(canonicalUUIDText("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_FALSE(canonicalUUIDText("ABCDEF123456"));  // a headset serial is no identifier
  EXPECT_FALSE(canonicalUUIDText("3f2504e0-4f89-11d3-9a0c-0305e82c330"));
  // Valid for BluetoothUUID::parse, but an identifier must have the full form.
  EXPECT_FALSE(canonicalUUIDText("FFE0"));
}

// ---------------------------------------------------------------------------
// The simulated radio

struct Radio : ::testing::Test {
  // The order of these members matters: the executor comes first because the scope, radio, headset
  // and client are all built on it, and it is destroyed after them.
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  SimulatedBluetooth bluetooth{main};
  // Makes the simulation what bluetoothLayer() returns for the length of the test.
  ScopedBluetoothLayer layer{bluetooth};
  std::shared_ptr<K7HeadsetSimulator> headset = std::make_shared<K7HeadsetSimulator>(main);
  // add puts the headset within the radio's reach and returns the identifier used to retrieve it.
  std::string id = k7sim::K7SimulatedDevice::add(bluetooth, headset);
  std::shared_ptr<Client> client = std::make_shared<Client>(main);

  // Leaves the client with a connected headset. The central's first state report is awaited before
  // connecting, since a connect made before the radio is known to be on is dropped, and the
  // delegate is set before anything can arrive for it. A tenth of a virtual second is enough for
  // the connection.
  std::shared_ptr<BluetoothPeripheral> connected() {
    client->central = bluetoothLayer().makeCentral(client);
    main.runUntilIdle();
    auto peripheral = client->central->retrievePeripherals({id}).at(0);
    peripheral->setDelegate(client);
    client->central->connect(peripheral);
    main.advance(0.1);
    EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::connected);
    return peripheral;
  }
};

TEST_F(Radio, TheFirstStateReportFollowsTheCentralsCreation) {
  bluetooth.setState(BluetoothState::poweredOff);
  client->central = bluetoothLayer().makeCentral(client);
  // Although the radio is already off, the central knows nothing until its first report has been
  // delivered.
  EXPECT_EQ(client->central->state(), BluetoothState::unknown);
  EXPECT_TRUE(client->states.empty());
  main.runUntilIdle();
  EXPECT_EQ(client->states, std::vector<BluetoothState>{BluetoothState::poweredOff});

  // Scans and connects wait for a powered-on radio.
  client->central->scanForPeripherals();
  auto peripheral = client->central->retrievePeripherals({id}).at(0);
  client->central->connect(peripheral);
  main.advance(1);
  EXPECT_FALSE(client->central->isScanning());
  EXPECT_TRUE(client->discoveries.empty());
  // The connect was dropped and not queued; a waiting one would read as connecting.
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::disconnected);

  bluetooth.setState(BluetoothState::poweredOn);
  main.runUntilIdle();
  EXPECT_EQ(client->central->state(), BluetoothState::poweredOn);
  // The scan is asked for again, as the earlier one never started.
  client->central->scanForPeripherals();
  main.runUntilIdle();
  EXPECT_EQ(client->discoveries.size(), 1u);
}

TEST_F(Radio, AuthorizationIsTheLayersOwn) {
  EXPECT_EQ(bluetoothLayer().authorization(), BluetoothAuthorization::allowedAlways);
  // The new value can be read at once, without running the executor.
  bluetooth.setAuthorization(BluetoothAuthorization::denied);
  EXPECT_EQ(bluetoothLayer().authorization(), BluetoothAuthorization::denied);
}

TEST_F(Radio, ARadioThatStopsEndsConnectionsWithItsStateReportAlone) {
  auto peripheral = connected();
  client->central->scanForPeripherals();
  // Counted so that exactly one more event can be required: the state report, with no
  // "disconnected" beside it. Owners of a connection must therefore treat that report as its end.
  auto before = client->events.size();
  bluetooth.setState(BluetoothState::unauthorized);
  main.advance(1);
  ASSERT_EQ(client->events.size(), before + 1);
  EXPECT_EQ(client->events.back().what, "state");
  EXPECT_EQ(client->central->state(), BluetoothState::unauthorized);
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::disconnected);
  EXPECT_FALSE(client->central->isScanning());
  EXPECT_FALSE(headset->connected());
}

TEST_F(Radio, CancellingAConnectionIsReportedWithoutAnErrorAndSilencesThePeripheral) {
  auto peripheral = connected();
  // Discovery goes in steps, each needing time to be answered: services, then the characteristics
  // of each, and only then notifications.
  peripheral->discoverServices(std::nullopt);
  main.advance(0.05);
  auto up = bttest::characteristic(*bttest::service(*peripheral, K7HeadsetSimulator::upService()), K7HeadsetSimulator::upCharacteristic());
  ASSERT_FALSE(up);  // characteristics not discovered yet
  for (auto& s : *peripheral->services()) peripheral->discoverCharacteristics(std::nullopt, s);
  main.advance(0.05);
  up = bttest::characteristic(*bttest::service(*peripheral, K7HeadsetSimulator::upService()), K7HeadsetSimulator::upCharacteristic());
  peripheral->setNotifyValue(true, up);
  main.advance(0.2);
  // Values must be flowing beforehand, or the silence after the cancel would prove nothing.
  ASSERT_FALSE(client->values.empty());

  client->central->cancelPeripheralConnection(peripheral);
  // State, notification flag and services change within the call itself, before the executor runs;
  // the report to the delegate comes later.
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::disconnected);
  EXPECT_FALSE(up->isNotifying());
  EXPECT_FALSE(peripheral->services());
  auto values = client->values.size();
  main.advance(1);
  EXPECT_EQ(client->values.size(), values);  // nothing that was on its way
  auto* report = client->find("disconnected");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->error);
  EXPECT_FALSE(headset->connected());

  // The peripheral can connect again; a write with response now is answered at once.
  peripheral->writeValue(Bytes(227, 0), up, BluetoothWriteType::withResponse);
  main.runUntilIdle();
  ASSERT_EQ(client->writeAnswers.size(), 1u);
  // up comes from the ended connection, and writing to it yields an error answer instead of
  // silence.
  EXPECT_EQ(client->writeAnswers[0]->code, BluetoothError::Code::notConnected);
  client->central->connect(peripheral);
  main.advance(0.1);
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::connected);
}

TEST_F(Radio, AConnectWaitsForADeviceOutOfRangeWithoutATimeLimit) {
  client->central = bluetoothLayer().makeCentral(client);
  main.runUntilIdle();
  bluetooth.setInRange(id, false);
  auto peripheral = client->central->retrievePeripherals({id}).at(0);
  client->central->connect(peripheral);
  // After a virtual minute the attempt is still pending, and the client has heard nothing beyond
  // the first state report.
  main.advance(60);
  EXPECT_EQ(peripheral->state(), BluetoothPeripheralState::connecting);
  EXPECT_EQ(client->log(), std::vector<std::string>{"state"});

  // The pending connect completes by itself once the device is back; no second call is made.
  bluetooth.setInRange(id, true);
  main.advance(0.1);
  EXPECT_EQ(client->log().back(), "connected " + id);

  bluetooth.setInRange(id, false);
  main.runUntilIdle();
  auto* report = client->find("disconnected");
  // Losing the device carries an error, unlike a cancelled connection.
  ASSERT_TRUE(report && report->error);
  EXPECT_EQ(report->error->code, BluetoothError::Code::peripheralDisconnected);
}

TEST_F(Radio, RetrievingKnowsTheSystemsDevicesUnderAnyCaseOfTheirIdentifier) {
  client->central = bluetoothLayer().makeCentral(client);
  std::string lower = id;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto found = client->central->retrievePeripherals({"00000000-0000-4000-8000-000000000000", lower, id});
  // Three identifiers are asked for and two come back: the unknown one is left out, not returned
  // as null, and both spellings of the headset's give the same object.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(found[0]->identifier(), id);
}

TEST_F(Radio, ADestroyedCentralCallsNoMoreAndDropsItsConnections) {
  auto peripheral = connected();
  peripheral->discoverServices(std::nullopt);
  // A service discovery is still under way here. Its answer must not reach the client, and neither
  // must a report of the disconnect, so the log ends at "connected".
  client->central.reset();
  main.advance(1);
  EXPECT_FALSE(headset->connected());
  EXPECT_EQ(client->log(), (std::vector<std::string>{"state", "connected " + id}));
  EXPECT_TRUE(bluetooth.centrals().empty());
}

}  // namespace
