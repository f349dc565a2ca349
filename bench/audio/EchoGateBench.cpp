// The echo gate on one 40 ms microphone chunk at its worst: the whole lag
// range (961 candidates) lies inside recorded audio and no candidate matches,
// so every one is compared. Beside it, the bare computation: the same 961 × 80
// products and squares over a plain contiguous window, the floor any gate of
// this design costs. The ratio is the gate's own overhead (ring indexing, the
// chunk's values, the threshold test, the chunk's copy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/audio/ConversationEchoGate.h"
#include "tests/audio/AudioSignals.h"

namespace {

constexpr std::int64_t kCandidates = 961;
constexpr std::int64_t kValues = 80;  // 1280 bytes, one value per 16

void EchoGateChunk40msWorstLagRange(benchmark::State& state) {
  ConversationEchoGate gate;
  const double start = 1000;
  for (int i = 0; i < 50; ++i) gate.notePlayed(audiotest::noise(640, 1 + i), 1.0, start);  // 2 s back to back
  const platform::Bytes chunk = audiotest::noise(640, 999);
  // The chunk begins 1 s into the recording: 400 ms before it and 80 ms after are all recorded.
  const double at = start + 1.040 + 0.00025;
  if (gate.gateEcho(chunk, at) != chunk) {
    state.SkipWithError("the chunk matched: not the worst case");
    return;
  }
  for (auto _ : state) {
    const platform::Bytes out = gate.gateEcho(chunk, at);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(EchoGateChunk40msWorstLagRange);

void BareDotProductsOverTheSameWindow(benchmark::State& state) {
  std::vector<std::int64_t> window(kCandidates + kValues);
  std::vector<std::int64_t> chunk(kValues);
  std::uint64_t x = 7;
  for (auto& v : window) v = static_cast<std::int64_t>((x = x * 6364136223846793005ull + 1) >> 52) - 2048;
  for (auto& v : chunk) v = static_cast<std::int64_t>((x = x * 6364136223846793005ull + 1) >> 52) - 2048;
  for (auto _ : state) {
    std::int64_t best = 0;
    for (std::int64_t p = 0; p < kCandidates; ++p) {
      std::int64_t c = 0;
      std::int64_t r = 0;
      for (std::int64_t j = 0; j < kValues; ++j) {
        c += window[p + j] * chunk[j];
        r += window[p + j] * window[p + j];
      }
      best += c ^ r;
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BareDotProductsOverTheSameWindow);

}  // namespace
