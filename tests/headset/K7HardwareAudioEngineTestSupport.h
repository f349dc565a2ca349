#pragma once
// A headset audio engine on the virtual clock with a manual codec queue: each
// `step` is one up packet, 37.5 ms after the previous one, processed and its
// result delivered; its down packet is written (committed and completed) as
// the link would, unless the test holds the writes back.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/K7HardwareAudioEngine.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "tests/support/K7HeadsetSide.h"

namespace k7test {

using K7MacSDK::K7HardwareAudioEngine;
using Engine = K7HardwareAudioEngine;
using Result = K7HardwareAudioEngine::Result;
using Frame = K7HardwareAudioEngine::ResultFrame;
using DownPacket = K7HardwareAudioEngine::Packet;

inline platform::Bytes pcmBytes(const Samples& samples) {
  platform::Bytes bytes(samples.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

inline Samples pcmSamples(const platform::Bytes& bytes) {
  Samples samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Speech for a lane: a tone that is never zero for long.
inline platform::Bytes speech(std::size_t bytes, double hz = 440) { return pcmBytes(tone(hz, 9000, bytes / 2)); }

// "" for no packet, else "<size>/<routing nibble>", with "*" for a control packet.
inline std::string describe(const std::optional<DownPacket>& packet) {
  if (!packet) return "";
  static const char* kHex = "0123456789ABCDEF";
  std::string text = std::to_string(packet->data.size()) + "/" + kHex[packet->data.back() & 0x0F];
  return packet->control ? text + "*" : text;
}

class EngineFixture : public ::testing::Test {
 protected:
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  std::shared_ptr<platform::ManualSerialQueue> work =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.k7.codec");
  std::shared_ptr<Engine> engine = Engine::create(
      244, [this] { return main.now(); }, work, &main);
  std::vector<Result> results;
  K7HeadsetSide headset;
  bool writePackets = true;

  void SetUp() override {
    engine->onResult = [this](const Result& result) { results.push_back(result); };
  }

  Packet up(std::uint8_t trailer = 0x00) { return headset.up(Samples(600, 0), Samples(600, 0), trailer); }

  // One up packet now, processed and delivered; the clock then moves 37.5 ms.
  Result step(std::uint8_t trailer = 0x00) {
    const std::size_t before = results.size();
    engine->submit(up(trailer));
    work->runAll();
    main.runUntilIdle();
    main.advance(0.0375);
    EXPECT_EQ(results.size(), before + 1) << "one result per up packet";
    if (results.size() != before + 1) return K7MacSDK::K7HardwareError("no result");
    Result result = results.back();
    if (auto* frame = std::get_if<Frame>(&result); frame && frame->packet && writePackets) {
      EXPECT_TRUE(engine->commitReservation(*frame->packet));
      EXPECT_TRUE(engine->completeReservation(*frame->packet));
    }
    return result;
  }

  // The frame of a step that must not fail.
  Frame frameStep(std::uint8_t trailer = 0x00) {
    Result result = step(trailer);
    if (auto* frame = std::get_if<Frame>(&result)) return *frame;
    ADD_FAILURE() << "expected a frame";
    return {};
  }

  std::int64_t metric(const char* lane, const char* key) {
    return engine->playoutMetrics()[lane][key].get<std::int64_t>();
  }
};

}  // namespace k7test
