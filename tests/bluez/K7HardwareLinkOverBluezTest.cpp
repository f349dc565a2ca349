// The headset link over the BlueZ backend, against the stand-in org.bluez on
// the private bus of dbus-run-session: the link's end-to-end cases, and a
// daemon that crashes during a call. Real time throughout: every wait ends on
// an event, each up to a generous deadline.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/K7HeadsetSide.h"
#include "tests/support/bluez/K7BluezLinkWorld.h"
#include "tests/support/headset/K7LinkEndToEnd.h"

namespace k7sim {

namespace {

constexpr double kPatience = 10;  // seconds; real events on a loaded machine
constexpr const char* kSerial = "ABCDEF123456";

std::unique_ptr<K7BluezLinkWorld> makeBluezWorld() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return std::make_unique<K7BluezLinkWorld>(bus ? bus : "");
}

platform::Bytes speech(double hz, double seconds) {
  const auto samples = k7test::tone(hz, 8000, static_cast<std::size_t>(seconds * 16000));
  platform::Bytes bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(samples[i]) & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(samples[i]) >> 8);
  }
  return bytes;
}

using Published = std::pair<std::string, std::string>;  // state, detail

class LinkOverBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    world = makeBluezWorld();
    headset = world->makeHeadset({.serial = kSerial});
    link = world->makeLink();
    link->onChange = [this] {
      Published now{link->state, link->detail};
      if (published.empty() || published.back() != now) published.push_back(std::move(now));
    };
    link->onFailure = [this](const std::string& message) { failures.push_back(message); };
    link->onInput = [this](const std::string&, const platform::Bytes&) { ++frames; };
    link->onSubmitted = [this](const std::string&, std::int64_t bytes, std::int64_t, std::int64_t) {
      submitted += bytes;
    };
  }
  void TearDown() override {
    link.reset();
    headset.reset();
  }

  std::unique_ptr<K7BluezLinkWorld> world;
  std::shared_ptr<K7HeadsetSimulator> headset;
  std::shared_ptr<K7MacSDK::K7HardwareLink> link;
  std::vector<Published> published;  // each change once
  std::vector<std::string> failures;
  std::size_t frames = 0;
  std::int64_t submitted = 0;
};

TEST_F(LinkOverBluez, ADaemonThatCrashesDuringACallEndsTheLinkAsLostAudioAndANewConnectionSucceeds) {
  ASSERT_TRUE(connectLink(*world, *link, kSerial)) << link->state << ": " << link->detail;
  // A call: translated speech going down while the microphones come up.
  link->setPlayback(true, 0x2 | 0x8, false);
  ASSERT_TRUE(link->offer("local", "local-1", speech(523, 4)));
  ASSERT_TRUE(link->offer("peer", "peer-1", speech(784, 4)));
  ASSERT_TRUE(world->runUntil([&] { return submitted > 16000; }, kPatience)) << "no speech went down";
  const auto generation = link->generation;
  published = {{link->state, link->detail}};

  ASSERT_TRUE(world->control("Vanish"));
  EXPECT_FALSE(headset->connected());
  // Nothing says the connection ended but the silence; a daemon that comes
  // back knows nothing of it either.
  ASSERT_TRUE(world->runUntil([&] { return link->state == "stalled"; }, kPatience)) << link->state;
  ASSERT_TRUE(world->control("Return"));
  const std::string lost = "耳机音频持续中断，请重新连接";
  ASSERT_TRUE(world->runUntil([&] { return link->generation == generation + 1 && link->state == "error"; }, 15))
      << link->state << ": " << link->detail;
  EXPECT_EQ(failures, std::vector<std::string>{lost});
  EXPECT_EQ(published, (std::vector<Published>{{"ready", "耳机音频已就绪"},
                                               {"stalled", "耳机音频暂时中断，等待恢复"},
                                               {"error", lost},
                                               {"disconnected", "耳机已断开"},
                                               {"error", lost}}));
  EXPECT_EQ(link->originalRestore.state, "failed");
  EXPECT_EQ(link->originalRestore.failureReason, "transport_unavailable");
  EXPECT_FALSE(link->linkReady());
  EXPECT_EQ(link->queueMS("local"), 0);

  // The same headset again, through the daemon that came back.
  frames = 0;
  ASSERT_TRUE(connectLink(*world, *link, kSerial)) << link->state << ": " << link->detail;
  ASSERT_TRUE(world->runUntil([&] { return frames >= 40; }, kPatience)) << frames << " frames";
  EXPECT_TRUE(headset->connected());
  EXPECT_TRUE(headset->subscribed());
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(OverBluez, K7LinkEndToEnd,
                         ::testing::Values(K7LinkWorldMaker{"FakeBluez",
                                                            [] { return std::unique_ptr<K7LinkWorld>(makeBluezWorld()); }}),
                         K7LinkWorldMaker::nameOf);

}  // namespace k7sim
