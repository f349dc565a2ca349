// The demo world's description as the application reads it: only a world
// on this machine is accepted, so that its certificate is never trusted for a
// centre elsewhere, and whatever reaches a header, a bus or the USB list is
// checked first.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/shell/DesktopDemoWorld.h"
#include "app/shell/QuorVaneOptions.h"
#include "platform/Json.h"

namespace {

using platform::Json;

// Only the frame is that of a certificate, and the content is far too short to be one. Since parse
// accepts it, the check looks at the PEM form and does not decode the certificate.
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Accepted as it stands. The refusal cases change one key of it, so that change alone accounts for
// the refusal.
Json validWorld() {
  return Json{{"center", "https://127.0.0.1:40847"},
              {"certificate", kPem},
              {"bluezBus", "unix:path=/tmp/dbus-abc,guid=01"},
              {"adapters", {"QVDEMO000001", "QVDEMO000002"}}};
}

TEST(DesktopDemoWorld, AWorldOnThisMachineIsTakenWhole) {
  auto world = DesktopDemoWorld::parse(platform::json::dump(validWorld()));
  EXPECT_EQ(world.center, "https://127.0.0.1:40847");
  EXPECT_EQ(world.certificatePem, kPem);
  EXPECT_EQ(world.bluezBus, "unix:path=/tmp/dbus-abc,guid=01");
  EXPECT_EQ(world.adapters, (std::vector<std::string>{"QVDEMO000001", "QVDEMO000002"}));
}

struct Refused {
  const char* name;
  const char* key;
  // A discarded value means that the key is removed. Null would not do for this, as it is a value
  // a description can hold.
  Json value;
};

class DesktopDemoWorldRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DesktopDemoWorldRefuses, WithWhatIsWrong) {
  Json world = validWorld();
  if (GetParam().value.is_discarded()) {
    world.erase(GetParam().key);
  } else {
    world[GetParam().key] = GetParam().value;
  }
  try {
    DesktopDemoWorld::parse(platform::json::dump(world));
    // Records the failure and returns from the test, so an accepted description does not pass for
    // a refused one.
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    // The message has to name the key at fault, so that a refusal for some other reason does not
    // count.
    EXPECT_NE(std::string(error.what()).find(GetParam().key), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, DesktopDemoWorldRefuses,
    ::testing::Values(Refused{"RealCentre", "center", "https://center.quorvane.com"},
                      Refused{"PlainHttp", "center", "http://127.0.0.1:40847"},
                      Refused{"CentreWithPath", "center", "https://127.0.0.1:40847/api"},
                      Refused{"NotLoopback", "center", "https://128.0.0.1:40847"},
                      Refused{"LoopbackLookalike", "center", "https://127.0.0.1.example.com"},
                      Refused{"OctetTooLarge", "center", "https://127.0.0.256:40847"},
                      Refused{"NoCentre", "center", Json(Json::value_t::discarded)},
                      Refused{"CertificateNotPem", "certificate", "MIIB"},
                      Refused{"NoCertificate", "certificate", Json(Json::value_t::discarded)},
                      Refused{"BusWithLineBreak", "bluezBus", "unix:path=/tmp/a\nX-Other: 1"},
                      Refused{"EmptyBus", "bluezBus", ""},
                      Refused{"AdaptersNotAList", "adapters", "QVDEMO000001"},
                      Refused{"SerialWithSlash", "adapters", Json::array({"QV/../1"})},
                      Refused{"EmptySerial", "adapters", Json::array({""})},
                      Refused{"SerialNotText", "adapters", Json::array({12})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopDemoWorld, TextThatIsNotAnObjectIsRefused) {
  // The empty text and the cut-off object are not JSON at all, while the array and the bare string
  // are JSON of the wrong kind. Both sorts must end in the same exception type.
  for (const char* text : {"", "[]", "{\"center\":", "\"https://127.0.0.1\""}) {
    EXPECT_THROW(DesktopDemoWorld::parse(text), std::runtime_error) << text;
  }
}

TEST(DesktopDemoWorld, TheCommandLineTakesTheDescriptionButNotWithStaging) {
  auto demo = QuorVaneOptions::parse({"--demo", "world.json", "--resources", "res"});
  ASSERT_TRUE(demo.options) << demo.error;
  EXPECT_EQ(demo.options->demo, std::filesystem::path("world.json"));
  // The option is also read with an equals sign. Here the description is given properly, so it is
  // the pairing with staging that is refused.
  EXPECT_FALSE(QuorVaneOptions::parse({"--demo=world.json", "--staging"}).options);
  // An empty value is an error and does not count as leaving the option out.
  EXPECT_FALSE(QuorVaneOptions::parse({"--demo="}).options);
}

}  // namespace
