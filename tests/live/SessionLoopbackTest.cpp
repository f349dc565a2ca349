// A whole two-lane call over the real WebSocket backend and a loopback cloud:
// start, both lanes ready, two seconds of speech up each lane, captions down.

#include <gtest/gtest.h>
#include <opusfile.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/linux/BeastWebSocket.h"
#include "tests/live/CallFixture.h"
#include "tests/support/LoopbackCloud.h"

using platform::Json;
namespace json = platform::json;
using testing_support::LoopbackCloud;

namespace {

constexpr int kChunks = 50;  // 2 s of speech per lane
constexpr int kSamplesPerChunk = 640;

// 40 ms of a 440 Hz tone, continuing from chunk `index`.
platform::Bytes toneChunk(int index) {
  platform::Bytes pcm(kSamplesPerChunk * 2);
  for (int i = 0; i < kSamplesPerChunk; ++i) {
    auto n = index * kSamplesPerChunk + i;
    auto sample = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * n / 16000)));
    pcm[2 * i] = static_cast<std::uint8_t>(sample & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
  }
  return pcm;
}

struct Decoded {
  std::int64_t total = -1;  // samples at 48 kHz, as the stream declares them
  int preSkip = 0;
  double rms = 0;
};

// The lane's uplink as the cloud got it: its append messages' payloads, joined
// into one Ogg Opus stream and decoded with libopusfile.
Decoded decodeUplink(const std::vector<std::string>& frames) {
  std::string stream;
  for (const auto& text : frames) {
    auto message = json::parseObject(text);
    EXPECT_TRUE(message);
    if (!message || json::string(*message, "type") != "input_audio_buffer.append") continue;
    EXPECT_EQ(json::string(*message, "format"), "ogg_opus");
    auto audio = platform::base64::decode(json::string(*message, "audio").value_or(""));
    EXPECT_TRUE(audio);
    if (audio) stream.append(audio->begin(), audio->end());
  }
  Decoded decoded;
  int error = 0;
  OggOpusFile* file = op_open_memory(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &error);
  EXPECT_NE(file, nullptr) << "opusfile error " << error;
  if (!file) return decoded;
  decoded.total = op_pcm_total(file, -1);
  decoded.preSkip = static_cast<int>(op_head(file, -1)->pre_skip);
  std::vector<opus_int16> pcm(5760);
  double sum = 0;
  std::int64_t count = 0;
  for (int n; (n = op_read(file, pcm.data(), static_cast<int>(pcm.size()), nullptr)) > 0;) {
    for (int i = 0; i < n; ++i) sum += double(pcm[static_cast<std::size_t>(i)]) * pcm[static_cast<std::size_t>(i)];
    count += n;
  }
  op_free(file);
  decoded.rms = count ? std::sqrt(sum / double(count)) : 0;
  return decoded;
}

class SessionLoopback : public SessionFixture {
 protected:
  LoopbackCloud cloud{{.script = {R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})",
                                  R"({"type":"caption","turn":"t1","source":{"text":"你好","final":true},)"
                                  R"("translation":{"text":"Hello","final":true}})"}}};
  platform::BeastWebSocket network{cloud.certificatePem()};
  platform::ScopedWebSocketLayer layerScope{network};
};

TEST_F(SessionLoopback, TwoLaneCallSendsOggOpusUpAndTurnsCaptionsIntoTurns) {
  auto center = "https" + cloud.url("").substr(3);
  configure("u-1", "org-1", center);
  session->setHardwareReady(true);
  session->start(json::dump(callAnswer()));

  ASSERT_TRUE(main.runUntil([&] { return session->hardwarePlaybackStarted && session->turns.size() == 2; }));
  EXPECT_EQ(states.back()["cloudState"], "READY");
  EXPECT_EQ(states.back()["starting"], false);
  for (const auto& turn : session->turns) {
    EXPECT_EQ(turn.sourceText, "你好");
    EXPECT_EQ(turn.translatedText, "Hello");
  }
  EXPECT_EQ(states.back()["turns"].size(), 2u);

  // The microphone delivers 40 ms per lane every 40 ms; the network completes
  // each write in real time while virtual time stands still.
  for (int i = 0; i < kChunks; ++i) {
    for (const char* lane : {"local", "peer"}) session->ingest(lane, toneChunk(i));
    auto sent = static_cast<std::int64_t>(i + 1) * kSamplesPerChunk * 2;
    ASSERT_TRUE(main.runUntil([&] {
      return session->clients.at("local")->sentBytes == sent && session->clients.at("peer")->sentBytes == sent;
    })) << "chunk " << i;
    main.advance(0.04);
  }
  auto metrics = session->snapshot()["inputMetrics"];
  session->stop("user_stop");
  EXPECT_EQ(cloud.waitForClose(), QuorvaneLiveClient::kCloseCode);

  for (const char* lane : {"local", "peer"}) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(metrics[lane]["oggFrames"], kChunks);
    EXPECT_EQ(metrics[lane]["completedMs"], kChunks * 40);
    EXPECT_EQ(metrics[lane]["droppedMs"], 0);
    ASSERT_TRUE(main.runUntil([&] {
      return cloud.receivedOn(std::string("/ws/live-translation/live_ab12/") + lane + "?").size() >= kChunks;
    }));
    auto decoded = decodeUplink(cloud.receivedOn(std::string("/ws/live-translation/live_ab12/") + lane + "?"));
    EXPECT_EQ(decoded.total, kChunks * 1920 - decoded.preSkip);  // 48 kHz samples of 2 s
    EXPECT_GT(decoded.rms, 3000);  // the tone, not silence (its RMS is about 5600)
  }
}

}  // namespace
