/*
 * Runs one whole session of a K7HardwareLink in the world the test parameter makes, and judges the
 * sound by signal measurements, since the lanes pass through a lossy codec. The link's callbacks
 * gather delivered PCM, submitted byte counts and failures in local variables, while the simulator
 * keeps its own record of what it sent and received. The steps build on one another: connect,
 * compare the microphone lanes, play speech down, then restore and disconnect. The helpers convert
 * between bytes and samples and measure how much of a stretch lies at one frequency.
 */
#include "tests/support/headset/K7LinkEndToEnd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tests/support/K7HeadsetSide.h"

namespace k7sim {

namespace {

constexpr const char* kSerial = "ABCDEF123456";

// Joins the pieces end to end. Each piece is cut to whole samples on its own, so a 5-byte piece
// gives 2 samples and its last byte is dropped.
Samples samplesOf(const std::vector<platform::Bytes>& pieces) {
  Samples out;
  for (auto& pcm : pieces) {
    const auto at = out.size();
    out.resize(at + pcm.size() / 2);
    std::memcpy(out.data() + at, pcm.data(), pcm.size() / 2 * 2);
  }
  return out;
}

platform::Bytes bytesOf(const Samples& samples) {
  platform::Bytes bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The share of a stretch's energy at one frequency (Goertzel).
double toneShare(const Samples& pcm, std::size_t from, std::size_t count, double hz) {
  // The angle the tone advances per sample at 16 kHz. The caller must keep from + count within
  // pcm, as the loop does not check it.
  const double w = 2 * std::numbers::pi * hz / 16000;
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double x = pcm[i];
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // Scaled so that a pure tone gives about 1: with amplitude A over N samples, power is near (A N
  // / 2)² and energy near N A² / 2. All-zero input gives 0 instead of a division by zero.
  return energy > 0 ? 2 * power / (static_cast<double>(count) * energy) : 0;
}

// Where speech begins in a decoded lane, or its size when it never does.
std::size_t speechStart(const Samples& pcm) {
  auto it = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
  return static_cast<std::size_t>(it - pcm.begin());
}

}  // namespace

TEST_P(K7LinkEndToEnd, ConnectsBySerialCarriesSpeechBothWaysAndRestoresTheOwnSound) {
  auto headset = world->makeHeadset({.serial = kSerial, .local = tone(440, 8000), .peer = tone(1000, 8000)});
  auto other = world->makeHeadset({.serial = "BCDEFA654321", .name = std::string("K7 Other")});
  auto link = world->makeLink();
  std::vector<std::string> lanes;
  std::vector<platform::Bytes> input[2];
  std::vector<std::string> failures;
  std::int64_t submitted[2] = {0, 0};
  link->onInput = [&](const std::string& lane, const platform::Bytes& pcm) {
    lanes.push_back(lane);
    input[lane == "local" ? 0 : 1].push_back(pcm);
  };
  link->onFailure = [&](const std::string& message) { failures.push_back(message); };
  link->onSubmitted = [&](const std::string& lane, std::int64_t bytes, std::int64_t, std::int64_t) {
    submitted[lane == "local" ? 0 : 1] += bytes;
  };

  // Connected by serial: the one headset carrying it.
  ASSERT_TRUE(connectLink(*world, *link, kSerial)) << link->state << ": " << link->detail;
  EXPECT_TRUE(headset->subscribed());
  EXPECT_FALSE(other->connected());

  // Both microphone lanes, local then peer, in the order the headset sent them.
  world->runFor(1.5);
  // 1.5 s spans 40 packet intervals of 37.5 ms, so asking for more than 30 pieces leaves some
  // slack.
  ASSERT_GT(input[0].size(), 30u);
  ASSERT_EQ(input[0].size(), input[1].size());
  for (std::size_t i = 0; i < lanes.size(); ++i) ASSERT_EQ(lanes[i], i % 2 ? "peer" : "local") << i;
  ASSERT_FALSE(headset->upPackets().empty());
  for (int lane = 0; lane < 2; ++lane) {
    const Samples got = samplesOf(input[lane]);
    // The first delivered frame is one of the first up packets; the best fit tells which.
    double best = -100;
    for (std::int64_t first = 0; first < 4; ++first) {
      // One packet is 16.5 periods of 440 Hz and 37.5 of 1000 Hz, so a guess that is off by one
      // packet compares opposite phases and fits badly. The comparison skips the first 600 samples
      // and shifts the received side by the codec delay.
      const auto sent = headset->source(lane, first * 600, got.size());
      best = std::max(best, k7test::snr(sent, 600, got, 600 + k7test::kCodecDelay, got.size() - 1200));
    }
    EXPECT_GT(best, 15.0) << "lane " << lane;
  }

  // Translated speech on both lanes, routed to both translated sides.
  link->setPlayback(true, 0x2 | 0x8, false);
  const Samples localSpeech = k7test::tone(523, 8000, 16000), peerSpeech = k7test::tone(784, 8000, 16000);
  ASSERT_TRUE(link->offer("local", "local-1", bytesOf(localSpeech)));
  ASSERT_TRUE(link->offer("peer", "peer-1", bytesOf(peerSpeech)));
  link->finishResponse("local", "local-1");
  link->finishResponse("peer", "peer-1");
  // 16000 samples of 2 bytes make 32000 bytes per lane. The result is ignored here so that the two
  // checks below show which lane fell short.
  world->runUntil([&] { return submitted[0] == 32000 && submitted[1] == 32000; }, 4);
  EXPECT_EQ(submitted[0], 32000);
  EXPECT_EQ(submitted[1], 32000);
  const double hz[2] = {523, 784};
  for (int lane = 0; lane < 2; ++lane) {
    const Samples& down = headset->downPCM(lane);
    const auto start = speechStart(down);
    // Skips 0.1 s after the onset and measures the next 0.5 s. Stopping here on a short lane keeps
    // toneShare from reading past its end.
    ASSERT_LT(start + 1600 + 8000, down.size()) << "lane " << lane << " carries the speech";
    EXPECT_GT(toneShare(down, start + 1600, 8000, hz[lane]), 0.9) << "lane " << lane;
    EXPECT_LT(toneShare(down, start + 1600, 8000, hz[1 - lane]), 0.05) << "lane " << lane << " carries only its own";
  }
  // The low four bits of a down packet's last byte carry the routing: 0x2 | 0x8 from setPlayback
  // is 0xA.
  const bool routedToTranslation = std::any_of(headset->downPackets().begin(), headset->downPackets().end(),
                                               [](const auto& p) { return (p.data.back() & 0x0F) == 0xA; });
  EXPECT_TRUE(routedToTranslation);

  // Back to the headset's own sound, then disconnected.
  auto restored = startTask(link->restoreOriginalAndDisconnect());
  ASSERT_TRUE(world->runUntil([&] { return restored->done; }, 3));
  EXPECT_EQ(restored->value, true);
  EXPECT_EQ(headset->routingFlags(), 5);
  ASSERT_FALSE(headset->downPackets().empty());
  EXPECT_EQ(headset->downPackets().back().data.back() & 0x0F, 5) << "the last packet before the disconnect";
  EXPECT_EQ(link->originalRestore.state, "submitted");
  world->runUntil([&] { return !headset->connected(); }, 1);
  EXPECT_FALSE(headset->connected());
  EXPECT_EQ(link->state, "disconnected");
  EXPECT_EQ(link->detail, "耳机已断开");
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace k7sim
