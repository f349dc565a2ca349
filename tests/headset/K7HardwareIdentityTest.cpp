// Headset serials in text and advertisements, and the K7 adapter on the USB
// side (its serials, switching its audio on).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "headset/K7HardwareIdentity.h"
#include "headset/K7USB.h"
#include "platform/Usb.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryUsbRegistry.h"

using K7MacSDK::K7HardwareIdentity;
using K7MacSDK::K7USB;
using platform::Bytes;
using platform::MemoryUsbRegistry;
using Serials = std::set<std::string>;

namespace {

// One row of the text search: `text` goes in and `serials` is what must come back. Taken together
// the rows describe a serial as twelve characters, six letters and then six hexadecimal digits, in
// either case on input and in capitals on output. The expectation is a set, so neither order nor
// repeats can be told from it.
struct SerialsCase {
  std::string name;
  std::string text;
  Serials serials;
};
// googletest finds this through the argument's type and prints the row's name in a failure;
// without it a struct like this is shown as raw bytes.
void PrintTo(const SerialsCase& c, std::ostream* os) { *os << c.name; }

struct SerialsInText : ::testing::TestWithParam<SerialsCase> {};

// An exact comparison of sets, so a serial too many fails the row just as a missing one does.
TEST_P(SerialsInText, AreTheLeftmostFitsInCapitals) {
  const auto& c = GetParam();
  EXPECT_EQ(K7HardwareIdentity::serials(c.text), c.serials);
}

// The search goes left to right and continues after a match. "XABCDEF123456" gives XABCDE + F12345
// and leaves the 6 over; "ABCDEFABCDEF123456" uses up twelve characters, and the remaining 123456
// has no letters to start a serial. In "ABCDEFG12345" the start at A meets G where a hexadecimal
// digit is due, and the start at B has only five digits left. The names given to googletest must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Identity, SerialsInText,
    ::testing::Values(SerialsCase{"InAName", "k7 abcdef12ab34", {"ABCDEF12AB34"}},
                      SerialsCase{"NotAfterASeventhLetter", "ABCDEFG12345", {}},
                      SerialsCase{"TheLeftmostFitOfALongerRun", "XABCDEF123456", {"XABCDEF12345"}},
                      SerialsCase{"TwoApart", "ABCDEF123456/BCDEFA654321", {"ABCDEF123456", "BCDEFA654321"}},
                      SerialsCase{"NoOverlaps", "ABCDEFABCDEF123456", {"ABCDEFABCDEF"}},
                      SerialsCase{"TheSameTwice", "ABCDEF123456 abcdef123456", {"ABCDEF123456"}},
                      SerialsCase{"LowerCaseHexDigits", "abcdefabcdef", {"ABCDEFABCDEF"}},
                      SerialsCase{"NotHexAfterTheLetters", "ABCDEF12345G", {}},
                      SerialsCase{"TooShort", "ABCDEF12345", {}},
                      SerialsCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct AdvertisedCase {
  std::string name;
  std::string advertisedName;
  Bytes manufacturerData;
  // Empty both when there is no serial and when there is more than one to choose from.
  std::optional<std::string> serial;
};
void PrintTo(const AdvertisedCase& c, std::ostream* os) { *os << c.name; }

struct AdvertisedSerial : ::testing::TestWithParam<AdvertisedCase> {};

// The serials of the name and of the data are judged together: the same one in both still counts
// as one, while two different ones give no answer rather than a preference for either source.
TEST_P(AdvertisedSerial, IsTheOneSerialOfNameAndData) {
  const auto& c = GetParam();
  EXPECT_EQ(K7HardwareIdentity::serial(c.advertisedName, c.manufacturerData), c.serial);
}

// Puts two bytes before the text that can't occur in UTF-8, so the serial has to be found behind
// an unreadable start.
Bytes withCompany(const std::string& text) {
  Bytes data = {0xFF, 0xFF};
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

// In BrokenBytesAroundIt the byte 0xC0 would begin a two-byte character, but A can't continue it.
// A decoder that swallowed the A would leave BCDEF1, which is not six letters, and lose the
// serial. In BrokenBytesInsideIt the run is cut into ABC and DEF123456, and neither part has six
// letters.
INSTANTIATE_TEST_SUITE_P(
    Identity, AdvertisedSerial,
    ::testing::Values(AdvertisedCase{"InTheName", "k7 abcdef12ab34", {}, "ABCDEF12AB34"},
                      AdvertisedCase{"InTheData", "Earbuds", ascii("abcdef12ab34"), "ABCDEF12AB34"},
                      AdvertisedCase{"AfterACompanyIdentifier", "", withCompany("ABCDEF123456"), "ABCDEF123456"},
                      AdvertisedCase{"TheSameInBoth", "ABCDEF123456", ascii("ABCDEF123456"), "ABCDEF123456"},
                      AdvertisedCase{"DifferentInEach", "ABCDEF123456", ascii("BCDEFA654321"), std::nullopt},
                      AdvertisedCase{"TwoInTheName", "ABCDEF123456 BCDEFA654321", {}, std::nullopt},
                      AdvertisedCase{"None", "Phone", {0x01, 0x02}, std::nullopt},
                      // Invalid UTF-8 reads as replacement characters, which end a run.
                      AdvertisedCase{"BrokenBytesAroundIt", "", Bytes{0xC0, 'A', 'B', 'C', 'D', 'E', 'F', '1', '2',
                                                                       '3', '4', '5', '6', 0xFF},
                                     "ABCDEF123456"},
                      AdvertisedCase{"BrokenBytesInsideIt", "", Bytes{'A', 'B', 'C', 0xFF, 'D', 'E', 'F', '1', '2',
                                                                       '3', '4', '5', '6'},
                                     std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The adapter over USB

struct AdapterFixture : ::testing::Test {
  platform::ManualExecutor main;
  MemoryUsbRegistry usb{main};
  // K7USB's functions are given no registry, so the test's one has to be installed for them.
  // Declared last, it is destroyed first, while the registry it refers to still exists.
  platform::ScopedUsbRegistry installed{usb};

  // Configuration 0 stands for an adapter whose audio is not switched on yet. A test that needs a
  // refusal changes the attached device afterwards through `usb.device(id)`.
  void attach(const std::string& id, std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial,
              int configuration = 0) {
    MemoryUsbRegistry::Device device;
    device.info = {.id = id, .vendorID = vendor, .productID = product, .serialNumber = std::move(serial)};
    device.configuration = configuration;
    usb.attach(device);
  }
};

struct K7Adapters : AdapterFixture {};

// Vendor and product must both match, so 1-2 and 1-3 drop out. One serial number may carry several
// serials, as 1-5 does, and a missing or unusable one adds nothing. A failed listing gives the
// same empty set as having no adapters.
TEST_F(K7Adapters, AreListedByTheSerialsTheirSerialNumbersCarry) {
  EXPECT_TRUE(K7USB::headsetSerials().empty());
  attach("1-1", 0x2109, 0x5631, "abcdef123456");
  attach("1-2", 0x2109, 0x5632, "BCDEFA654321");  // the vendor's other product
  attach("1-3", 0x1234, 0x5631, "CDEFAB111111");
  attach("1-4", 0x2109, 0x5631, std::nullopt);
  attach("1-5", 0x2109, 0x5631, "K7-DEFABC222222-EFABCD333333");
  attach("1-6", 0x2109, 0x5631, "no serial here");
  EXPECT_EQ(K7USB::headsetSerials(), (Serials{"ABCDEF123456", "DEFABC222222", "EFABCD333333"}));
  usb.failListing(true);
  EXPECT_TRUE(K7USB::headsetSerials().empty());
}

// Listing and switching differ for a serial number with two serials: it is listed under both, but
// can't be switched on by either.
TEST_F(K7Adapters, AudioIsSwitchedOnOnlyForTheAdapterOfExactlyThatSerial) {
  attach("1-1", 0x2109, 0x5631, "ABCDEF123456");
  attach("1-2", 0x2109, 0x5631, "BCDEFA654321-CDEFAB111111");
  attach("1-3", 0x2109, 0x5632, "CDEFAB222222");
  EXPECT_TRUE(K7USB::enableAudio("ABCDEF123456"));
  EXPECT_EQ(usb.device("1-1")->configurationsSet, std::vector<int>{1});
  EXPECT_FALSE(K7USB::enableAudio("BCDEFA654321")) << "its serial number carries two serials";
  // Turned down by its serial number alone, before the device is touched.
  EXPECT_EQ(usb.device("1-2")->opens, 0);
  EXPECT_FALSE(K7USB::enableAudio("CDEFAB222222")) << "not a K7 adapter";
  EXPECT_FALSE(K7USB::enableAudio("FEDCBA000000")) << "no such adapter";
  usb.failListing(true);
  EXPECT_FALSE(K7USB::enableAudio("ABCDEF123456"));
}

// `enableAudio` reduces the outcome to true or false; the call by device id keeps the reason, here
// `access`.
TEST_F(K7Adapters, AConfiguredAdapterIsLeftAloneAndARefusalIsReported) {
  attach("1-1", 0x2109, 0x5631, "ABCDEF123456", 1);
  EXPECT_TRUE(K7USB::enableAudio("ABCDEF123456"));
  EXPECT_EQ(usb.device("1-1")->opens, 0) << "already configured: not even opened";
  attach("1-2", 0x2109, 0x5631, "BCDEFA654321");
  usb.device("1-2")->openResult = platform::UsbResult::access;
  EXPECT_FALSE(K7USB::enableAudio("BCDEFA654321"));
  EXPECT_EQ(K7MacSDK::K7EnableAudioConfiguration("1-2"), platform::UsbResult::access);
}

// The first call meets busy and then success, the second success and then busy, so the answer
// follows the last adapter and not the best or the first.
TEST_F(K7Adapters, WithSeveralAdaptersOfOneSerialTheLastDecides) {
  attach("1-1", 0x2109, 0x5631, "ABCDEF123456");
  attach("1-2", 0x2109, 0x5631, "ABCDEF123456");
  usb.device("1-1")->openResult = platform::UsbResult::busy;
  EXPECT_TRUE(K7USB::enableAudio("ABCDEF123456"));
  usb.device("1-1")->openResult = platform::UsbResult::success;
  usb.device("1-1")->configuration = 0;
  // The first call switched this one on. Without the reset it would count as configured, would not
  // be opened, and the busy result set next would never show.
  usb.device("1-2")->configuration = 0;
  usb.device("1-2")->openResult = platform::UsbResult::busy;
  EXPECT_FALSE(K7USB::enableAudio("ABCDEF123456"));
  // This one entry comes from the second call, since the first was refused at opening. It shows
  // that a success at 1-1 doesn't end the loop.
  EXPECT_EQ(usb.device("1-1")->configurationsSet.size(), 1u) << "both were tried";
}

}  // namespace
