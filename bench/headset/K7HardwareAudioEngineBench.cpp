// One second of headset audio (27 up packets) through the audio engine, beside
// the bare K7 codec calls it makes: the ratio is the engine's own cost (queue
// hop, lock, playout queues, reservations, result hand-over).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/headset/K7HeadsetBenchSignals.h"
#include "codec/K7Codec.h"
#include "headset/K7HardwareAudioEngine.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "tests/support/K7HeadsetSide.h"

namespace {

using K7MacSDK::K7HardwareAudioEngine;

using k7bench::speechChunks;
using k7bench::upPackets;

struct Harness {
  platform::ManualExecutor main;
  std::shared_ptr<platform::ManualSerialQueue> work = std::make_shared<platform::ManualSerialQueue>();
  double now = 1000;
  std::shared_ptr<K7HardwareAudioEngine> engine =
      K7HardwareAudioEngine::create(244, [this] { return now; }, work, &main);
  std::size_t frames = 0;
  Harness() {
    engine->onResult = [this](const K7HardwareAudioEngine::Result& result) {
      const auto* frame = std::get_if<K7HardwareAudioEngine::ResultFrame>(&result);
      if (!frame) return;
      ++frames;
      // The link writes each packet at once.
      if (frame->packet && engine->commitReservation(*frame->packet)) engine->completeReservation(*frame->packet);
    };
  }
  void upPacket(const k7test::Packet& packet) {
    engine->submit(packet);
    work->runAll();
    main.runUntilIdle();
    now += 0.0375;
  }
};

void EngineUpPacketsToLanesOneSecond(benchmark::State& state) {
  Harness h;
  for (auto _ : state) {
    for (const auto& packet : upPackets()) h.upPacket(packet);
  }
  benchmark::DoNotOptimize(h.frames);
}
BENCHMARK(EngineUpPacketsToLanesOneSecond);

void EngineTranslatedSpeechToDownPacketsOneSecond(benchmark::State& state) {
  Harness h;
  h.engine->setPlayback(true, 0xA, 60);
  for (auto _ : state) {
    h.engine->cancel("peer", std::nullopt);  // what one second did not play
    for (const auto& chunk : speechChunks()) h.engine->offer("peer", "response", chunk);
    for (const auto& packet : upPackets()) h.upPacket(packet);
  }
  benchmark::DoNotOptimize(h.frames);
}
BENCHMARK(EngineTranslatedSpeechToDownPacketsOneSecond);

// One second of steady playout (27 chunks of speech offered, 27 up packets)
// while the peer lane holds `seconds` of speech: its cost should not depend
// on how much is queued, so /50 beside /1 should be a ratio of 1.
void EngineSteadyPlayoutWithQueuedSeconds(benchmark::State& state) {
  Harness h;
  h.engine->setPlayback(true, 0xA, 60);
  const platform::Bytes chunk = speechChunks()[0].size() >= 1200
                                    ? platform::Bytes(speechChunks()[0].begin(), speechChunks()[0].begin() + 1200)
                                    : platform::Bytes(1200, 1);
  for (std::int64_t queued = 0; queued < state.range(0) * 32000; queued += 1200)
    if (!h.engine->offer("peer", "response", chunk)) state.SkipWithError("queue refused");
  for (auto _ : state) {
    for (const auto& packet : upPackets()) {
      h.engine->offer("peer", "response", chunk);
      h.upPacket(packet);
    }
  }
  if (h.engine->queueMS("peer") < state.range(0) * 1000 - 1000) state.SkipWithError("the queue ran down");
  benchmark::DoNotOptimize(h.frames);
}
BENCHMARK(EngineSteadyPlayoutWithQueuedSeconds)->ArgName("seconds")->Arg(1)->Arg(50);

// The codec calls of one second: each up packet decoded, one down packet
// encoded, of silence with the own sound (as with playback off) or of speech
// on the peer lane.
void BareCodecOneSecond(benchmark::State& state) {
  const bool withSpeech = state.range(0) != 0;
  const std::uint8_t flags = withSpeech ? 0xA : 0x5;
  K7CodecState* codec = K7CodecCreate();
  K7CodecUseModernWire(codec);
  std::vector<std::int16_t> speech(1200);
  const auto tone = k7test::tone(300, 8000, 600);
  for (std::size_t i = 0; withSpeech && i < 600; ++i) speech[2 * i + 1] = tone[i];
  std::int16_t mic[1200], spk[1200];
  std::uint8_t out[K7_CODEC_MAX_DOWN_PACKET_BYTES];
  std::uint64_t samples = 0, length = 0;
  for (auto _ : state) {
    for (const auto& packet : upPackets()) {
      K7CodecDecode(codec, packet.data(), packet.size(), mic, spk, 1200, &samples);
      K7CodecEncode(codec, speech.data(), 600, flags, out, sizeof out, &length);
      benchmark::DoNotOptimize(out);
    }
  }
  K7CodecDestroy(codec);
}
BENCHMARK(BareCodecOneSecond)->ArgName("speech")->Arg(0)->Arg(1);

}  // namespace
