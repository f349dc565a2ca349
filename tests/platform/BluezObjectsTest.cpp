#include <gtest/gtest.h>

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/linux/BluezObjects.h"

using namespace platform;
using bluez::Objects;
using bluez::Variant;

namespace {

// A value written in GVariant's text form.
Variant parsed(const char* text) {
  GError* e = nullptr;
  auto* value = g_variant_parse(nullptr, text, nullptr, nullptr, &e);
  if (!value) {
    ADD_FAILURE() << text << ": " << e->message;
    g_error_free(e);
  }
  return Variant::hold(value);
}

// ---------------------------------------------------------------------------
// Manufacturer data

struct ManufacturerCase {
  const char* name;
  const char* value;
  std::optional<Bytes> bytes;
};
void PrintTo(const ManufacturerCase& c, std::ostream* os) { *os << c.name; }

struct ManufacturerData : ::testing::TestWithParam<ManufacturerCase> {};

TEST_P(ManufacturerData, PutsTheCompanyInFrontLittleEndian) {
  EXPECT_EQ(bluez::manufacturerData(parsed(GetParam().value).get()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ManufacturerData,
    ::testing::Values(
        ManufacturerCase{"serial", "{uint16 65535: <[byte 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36]>}",
                         Bytes{0xFF, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F', '1', '2', '3', '4', '5', '6'}},
        ManufacturerCase{"low byte first", "{uint16 0x004c: <[byte 0x02, 0x15]>}", Bytes{0x4C, 0x00, 0x02, 0x15}},
        ManufacturerCase{"company alone", "{uint16 0x0102: <@ay []>}", Bytes{0x02, 0x01}},
        ManufacturerCase{"first well-formed entry", "{uint16 1: <'text'>, uint16 2: <[byte 7]>}",
                         Bytes{0x02, 0x00, 0x07}},
        ManufacturerCase{"data that is no byte array", "{uint16 1: <uint32 7>}", std::nullopt},
        ManufacturerCase{"no entry", "@a{qv} {}", std::nullopt},
        ManufacturerCase{"keyed by name", "{'apple': <[byte 1]>}", std::nullopt},
        ManufacturerCase{"bare bytes", "[byte 1, 2]", std::nullopt}));

TEST(ManufacturerData, AbsentReadsAsAbsent) { EXPECT_FALSE(bluez::manufacturerData(nullptr)); }

// ---------------------------------------------------------------------------
// UUIDs, flags, signal strength, errors

TEST(BluezValues, SixteenBitUUIDsMatchBlueZsLongFormThroughTheBaseUUID) {
  auto found = bluez::uuids({"0000ffe0-0000-1000-8000-00805f9b34fb", "0000F001-0000-1000-8000-00805F9B34FB",
                             "6e400001-b5a3-f393-e0a9-e50e24dcca9e", "not a uuid", "ffe0 "});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], BluetoothUUID(0xFFE0));
  EXPECT_EQ(found[1], BluetoothUUID(0xF001));
  EXPECT_EQ(found[2], *BluetoothUUID::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"));
  EXPECT_NE(found[2], BluetoothUUID(0x0001));
}

struct FlagsCase {
  std::vector<std::string> flags;
  std::uint8_t properties;
};
void PrintTo(const FlagsCase& c, std::ostream* os) {
  for (auto& f : c.flags) *os << f << ' ';
}

struct CharacteristicFlags : ::testing::TestWithParam<FlagsCase> {};

TEST_P(CharacteristicFlags, BecomePropertyBits) {
  EXPECT_EQ(bluez::characteristicProperties(GetParam().flags), GetParam().properties);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CharacteristicFlags,
    ::testing::Values(FlagsCase{{"notify"}, BluetoothProperty::notify},
                      FlagsCase{{"write-without-response", "write"},
                                BluetoothProperty::writeWithoutResponse | BluetoothProperty::write},
                      FlagsCase{{"read", "indicate"}, BluetoothProperty::read | BluetoothProperty::indicate},
                      FlagsCase{{"broadcast", "authenticated-signed-writes", "extended-properties"},
                                BluetoothProperty::broadcast | BluetoothProperty::authenticatedSignedWrites |
                                    BluetoothProperty::extendedProperties},
                      // BlueZ's own flags have no bit; nor has anything unknown.
                      FlagsCase{{"reliable-write", "encrypt-read", "Notify", ""}, 0}, FlagsCase{{}, 0}));

TEST(BluezValues, SignalStrengthOf127IsUnknown) {
  EXPECT_EQ(bluez::signalStrength(std::int16_t(-55)), -55);
  EXPECT_EQ(bluez::signalStrength(std::int16_t(0)), 0);
  EXPECT_EQ(bluez::signalStrength(std::int16_t(127)), std::nullopt);
  EXPECT_EQ(bluez::signalStrength(std::nullopt), std::nullopt);
}

struct ErrorCase {
  const char* name;
  BluetoothError::Code code;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

struct ErrorNames : ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorNames, BecomeTheLayersCodes) { EXPECT_EQ(bluez::errorCode(GetParam().name), GetParam().code); }

using Code = BluetoothError::Code;
INSTANTIATE_TEST_SUITE_P(Names, ErrorNames,
                         ::testing::Values(ErrorCase{"org.bluez.Error.Failed", Code::rejected},
                                           ErrorCase{"org.bluez.Error.NotPermitted", Code::notPermitted},
                                           ErrorCase{"org.bluez.Error.NotAuthorized", Code::notPermitted},
                                           ErrorCase{"org.bluez.Error.NotSupported", Code::notPermitted},
                                           ErrorCase{"org.bluez.Error.InvalidValueLength", Code::invalidLength},
                                           ErrorCase{"org.bluez.Error.NotConnected", Code::notConnected},
                                           ErrorCase{"org.freedesktop.DBus.Error.NoReply", Code::failed},
                                           ErrorCase{"org.bluez.Error.failed", Code::failed},
                                           ErrorCase{"", Code::failed}));

// ---------------------------------------------------------------------------
// Peripheral identifiers

TEST(PeripheralIdentifiers, AreNameBasedUUIDsOfAdapterAndDevice) {
  // As RFC 4122's version 5 makes them from this application's namespace.
  EXPECT_EQ(bluez::peripheralIdentifier("5C:F3:70:4B:37:01", "C7:33:3D:32:AD:41"),
            "581E9C9B-FF1A-5A5B-9522-474416B4D144");
  EXPECT_EQ(bluez::peripheralIdentifier("00:1a:7d:da:71:13", "d4:f5:13:00:00:01"),
            "974EA16D-C92E-5F93-BDDC-326695247120");
}

TEST(PeripheralIdentifiers, AreCanonicalAndTellAdaptersAndDevicesApart) {
  auto id = bluez::peripheralIdentifier("5C:F3:70:4B:37:01", "C7:33:3D:32:AD:41");
  EXPECT_EQ(canonicalUUIDText(id), id);
  EXPECT_NE(bluez::peripheralIdentifier("5C:F3:70:4B:37:02", "C7:33:3D:32:AD:41"), id);
  EXPECT_NE(bluez::peripheralIdentifier("5C:F3:70:4B:37:01", "C7:33:3D:32:AD:42"), id);
  // The separator keeps the two addresses apart.
  EXPECT_NE(bluez::peripheralIdentifier("5C:F3:70:4B:37:01/C7", ":33:3D:32:AD:41"), id);
}

// ---------------------------------------------------------------------------
// The daemon's objects

constexpr const char* kManaged =
    "{objectpath '/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>, 'Address': <'5C:F3:70:4B:37:01'>}},"
    " objectpath '/org/bluez/hci0/dev_1': {'org.bluez.Device1': {'Address': <'C7:00:00:00:00:01'>,"
    "   'RSSI': <int16 -60>, 'UUIDs': <['0000ffe0-0000-1000-8000-00805f9b34fb']>, 'Connected': <false>}},"
    " objectpath '/org/bluez/hci0/dev_2': {'org.bluez.Device1': {'Address': <uint32 7>, 'RSSI': <int32 -60>,"
    "   'Connected': <'yes'>, 'UUIDs': <[byte 1]>, 'Name': <objectpath '/x'>}}}";

struct DaemonObjects : ::testing::Test {
  Objects objects;
  void SetUp() override { ASSERT_TRUE(objects.load(parsed(kManaged).get())); }
  std::optional<Objects::Change> changed(const char* path, const char* parameters) {
    return objects.propertiesChanged(path, parsed(parameters).get());
  }
};

TEST_F(DaemonObjects, ReadValuesOfTheirOwnTypeOnly) {
  EXPECT_EQ(objects.boolean("/org/bluez/hci0", bluez::kAdapter, "Powered"), true);
  EXPECT_EQ(objects.string("/org/bluez/hci0/dev_1", bluez::kDevice, "Address"), "C7:00:00:00:00:01");
  EXPECT_EQ(objects.int16("/org/bluez/hci0/dev_1", bluez::kDevice, "RSSI"), -60);
  EXPECT_EQ(objects.strings("/org/bluez/hci0/dev_1", bluez::kDevice, "UUIDs"),
            std::vector<std::string>{"0000ffe0-0000-1000-8000-00805f9b34fb"});
  // The second device says every one of these in another type: none of them reads.
  const std::string odd = "/org/bluez/hci0/dev_2";
  EXPECT_FALSE(objects.string(odd, bluez::kDevice, "Address"));
  EXPECT_FALSE(objects.int16(odd, bluez::kDevice, "RSSI"));
  EXPECT_FALSE(objects.boolean(odd, bluez::kDevice, "Connected"));
  EXPECT_FALSE(objects.strings(odd, bluez::kDevice, "UUIDs"));
  EXPECT_FALSE(objects.string(odd, bluez::kDevice, "Name"));
  // Nor does anything asked of the wrong interface or object.
  EXPECT_FALSE(objects.boolean("/org/bluez/hci0", bluez::kDevice, "Powered"));
  EXPECT_FALSE(objects.boolean("/org/bluez/hci1", bluez::kAdapter, "Powered"));
  EXPECT_EQ(objects.paths(bluez::kDevice), (std::vector<std::string>{"/org/bluez/hci0/dev_1", odd}));
}

TEST_F(DaemonObjects, ChangesApplyToKnownInterfacesAndMessagesOfAnotherShapeChangeNothing) {
  auto change = changed("/org/bluez/hci0/dev_1", "('org.bluez.Device1', {'RSSI': <int16 -40>}, ['Connected'])");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->properties, (std::vector<std::string>{"RSSI", "Connected"}));
  EXPECT_EQ(objects.int16("/org/bluez/hci0/dev_1", bluez::kDevice, "RSSI"), -40);
  EXPECT_FALSE(objects.raw("/org/bluez/hci0/dev_1", bluez::kDevice, "Connected"));

  // An interface the object does not have, or parameters of another shape.
  EXPECT_FALSE(changed("/org/bluez/hci0/dev_1", "('org.bluez.GattService1', {'UUID': <'x'>}, @as [])"));
  EXPECT_FALSE(changed("/org/bluez/hci0/dev_1", "('org.bluez.Device1', {'RSSI': <int16 -1>})"));
  EXPECT_FALSE(changed("/org/bluez/hci0/dev_1", "('org.bluez.Device1', [('RSSI', <int16 -1>)], @as [])"));
  EXPECT_EQ(objects.int16("/org/bluez/hci0/dev_1", bluez::kDevice, "RSSI"), -40);
  EXPECT_FALSE(objects.interfacesAdded(parsed("('/org/bluez/hci0/dev_3', {'org.bluez.Device1': <1>})").get()));
  EXPECT_FALSE(objects.interfacesRemoved(parsed("(objectpath '/org/bluez/hci0/dev_1', 'org.bluez.Device1')").get()));
  EXPECT_TRUE(objects.has("/org/bluez/hci0/dev_1", bluez::kDevice));
  Objects other;
  EXPECT_FALSE(other.load(parsed("{'/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}}").get()));
  EXPECT_TRUE(other.paths(bluez::kAdapter).empty());
}

TEST_F(DaemonObjects, InterfacesComeAndGo) {
  auto added = objects.interfacesAdded(parsed(
      "(objectpath '/org/bluez/hci0/dev_1/service0010', {'org.bluez.GattService1': {'UUID': "
      "<'0000ffe0-0000-1000-8000-00805f9b34fb'>}})").get());
  ASSERT_TRUE(added);
  EXPECT_EQ(added->interfaces, std::vector<std::string>{"org.bluez.GattService1"});
  EXPECT_EQ(objects.paths(bluez::kGattService), std::vector<std::string>{"/org/bluez/hci0/dev_1/service0010"});

  auto removed = objects.interfacesRemoved(parsed(
      "(objectpath '/org/bluez/hci0/dev_1', ['org.bluez.Device1', 'org.freedesktop.DBus.Properties'])").get());
  ASSERT_TRUE(removed);
  EXPECT_FALSE(objects.has("/org/bluez/hci0/dev_1", bluez::kDevice));
  EXPECT_TRUE(objects.has("/org/bluez/hci0/dev_1/service0010", bluez::kGattService));
}

}  // namespace
