// One second of downlink speech as a lane client takes it: 50 "audio.opus"
// messages of 20 ms at 24 kHz, each read, its packet taken out of base64 and
// decoded into an audio event the way `handleMessage` does it, beside the bare
// Opus decode of the same packets: the ratio is what the lane's message
// handling adds to the decoding.
//   Downlink_messages / Downlink_bare_opus_decode

#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveDecoders.h"
#include "app/live/QuorvaneLiveEvent.h"
#include "platform/Bytes.h"
#include "platform/Json.h"

namespace {

constexpr int kFrames = 50;
constexpr int kFrameSamples = 480;
const char* const kResponse = "resp_01HZX4Q8W7N5M2K9T3B6";

void perSecondOfSpeech(benchmark::State& state) {
  state.counters["speech_seconds"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// A voiced, syllable-shaped signal, encoded as the cloud's speech would be.
std::vector<std::vector<std::uint8_t>> packets() {
  std::vector<std::int16_t> pcm(kFrames * kFrameSamples);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(i) / 24000;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    pcm[i] = static_cast<std::int16_t>(4000 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
  }
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
  std::vector<std::vector<std::uint8_t>> out;
  for (int frame = 0; frame < kFrames; ++frame) {
    std::vector<std::uint8_t> packet(1275);
    packet.resize(static_cast<std::size_t>(
        opus_encode(encoder, pcm.data() + frame * kFrameSamples, kFrameSamples, packet.data(), 1275)));
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return out;
}

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& packet : packets()) {
    out.push_back(std::string(R"({"type":"audio.opus","response":")") + kResponse +
                  R"(","skip":0,"samples":480,"audio":")" + platform::base64::encode(packet) + R"("})");
  }
  return out;
}

void Downlink_messages(benchmark::State& state) {
  const auto frames = messages();
  QuorvaneLiveDecoders decoders;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      // Read in place, or else parsed, as handleMessage takes a frame.
      std::optional<QuorvaneLiveEvent> event;
      if (auto opus = readOpusFrame(frame)) {
        event = decodeOpusFrame(*opus, true, decoders);
      } else if (auto parsed = platform::json::parseText(frame); parsed.value) {
        event = decodeOpusAudio(*parsed.value, true, decoders);
      }
      const auto* audio = event ? event->get<QuorvaneLiveEvent::Audio>() : nullptr;
      if (!audio) {
        state.SkipWithError("no audio");
        return;
      }
      bytes += audio->pcm24k.size();
      benchmark::DoNotOptimize(audio->pcm24k.data());
    }
  }
  benchmark::DoNotOptimize(bytes);
  perSecondOfSpeech(state);
}

void Downlink_bare_opus_decode(benchmark::State& state) {
  const auto encoded = packets();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(24000, 1, &error);
  std::vector<std::int16_t> out(kFrameSamples);
  for (auto _ : state) {
    for (const auto& packet : encoded) {
      benchmark::DoNotOptimize(opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                           kFrameSamples, 0));
    }
  }
  opus_decoder_destroy(decoder);
  perSecondOfSpeech(state);
}

}  // namespace

BENCHMARK(Downlink_messages);
BENCHMARK(Downlink_bare_opus_decode);
