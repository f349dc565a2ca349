// One second of uplink speech through a ready lane client (offer, the paced
// sender, the Ogg Opus chunk, the append message and its completion, on the
// virtual clock), beside the bare Ogg Opus glue encoding the same 25 chunks:
// the ratio is the uplink's own cost per second of speech.
//   Uplink_client / Uplink_bare_ogg

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "app/live/QuorvaneLiveClient.h"
#include "codec/quorvane_ogg.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedWebSocket.h"

namespace {

constexpr int kChunksPerSecond = 25;
constexpr int kSamplesPerChunk = 640;

std::vector<std::int16_t> speech() {
  std::vector<std::int16_t> pcm(kChunksPerSecond * kSamplesPerChunk);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    double t = double(i) / 16000;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    pcm[i] = static_cast<std::int16_t>(4000 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
  }
  return pcm;
}

void perSecondOfSpeech(benchmark::State& state) {
  state.counters["speech_seconds"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void Uplink_client(benchmark::State& state) {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor mainScope(main);
  platform::ScriptedWebSocket sockets;
  platform::ScopedWebSocketLayer layerScope(sockets);
  auto client = std::make_shared<QuorvaneLiveClient>(
      QuorvaneLiveLaneConfiguration{"wss://cloud.example/ws/live-translation/live_ab/local?protocol=2", "t", false},
      6400);
  // A network that takes every write and answers every ping at once.
  client->writeMessage = [](const QuorvaneLiveClient::Socket&, std::string text,
                            platform::WebSocketTask::Completion done) {
    benchmark::DoNotOptimize(text.data());
    done(nullptr);
  };
  client->ping = [](const QuorvaneLiveClient::Socket&, platform::WebSocketTask::Completion done) { done(nullptr); };
  client->connect();
  main.runUntilIdle();
  sockets.task().deliver(R"({"type":"lane.ready","input_format":"ogg_opus"})");
  main.runUntilIdle();

  auto pcm = speech();
  std::vector<platform::Bytes> chunks;
  for (int c = 0; c < kChunksPerSecond; ++c) {
    auto* from = reinterpret_cast<const std::uint8_t*>(pcm.data() + c * kSamplesPerChunk);
    chunks.emplace_back(from, from + kSamplesPerChunk * 2);
  }
  for (auto _ : state) {
    for (const auto& chunk : chunks) {
      client->offer(chunk);
      main.advance(0.04);
    }
  }
  if (client->sentBytes != client->offeredBytes) state.SkipWithError("speech was not all sent");
  client->close();
  perSecondOfSpeech(state);
}
BENCHMARK(Uplink_client);

void Uplink_bare_ogg(benchmark::State& state) {
  auto pcm = speech();
  quorvane_ogg_writer* writer = quorvane_ogg_create(1);
  std::vector<std::uint8_t> out(2800);
  for (auto _ : state) {
    for (int c = 0; c < kChunksPerSecond; ++c) {
      benchmark::DoNotOptimize(quorvane_ogg_encode(writer, pcm.data() + c * kSamplesPerChunk, out.data(),
                                                   static_cast<std::int32_t>(out.size())));
    }
  }
  quorvane_ogg_free(writer);
  perSecondOfSpeech(state);
}
BENCHMARK(Uplink_bare_ogg);

}  // namespace
