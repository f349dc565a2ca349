// One render period of the USB earbud output: 512 frames pulled from the
// queue under its lock, across 40 ms chunks of queued speech. Beside it, the
// bare copy of 512 floats, the floor of any render that plays queued samples.
// The ratio is the queue's own cost (lock, chunk walk, counters).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "headset/K7USBPlayback.h"

namespace {

constexpr std::size_t kPeriod = 512;
constexpr std::size_t kChunkSamples = 640;  // 40 ms

platform::Bytes speech() {
  platform::Bytes pcm(kChunkSamples * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 37);
  return pcm;
}

void FillQueue(K7MacSDK::K7USBPCMQueue& queue, const platform::Bytes& pcm) {
  while (queue.enqueue(pcm, "response", 1.0)) {
  }
}

void USBQueuePull512Frames(benchmark::State& state) {
  K7MacSDK::K7USBPCMQueue queue;
  const auto pcm = speech();
  FillQueue(queue, pcm);
  std::vector<float> out(kPeriod);
  for (auto _ : state) {
    if (queue.remaining() < static_cast<std::int64_t>(kPeriod)) {
      state.PauseTiming();
      FillQueue(queue, pcm);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(queue.pull(out.data(), kPeriod));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(USBQueuePull512Frames);

void BareCopyOf512Floats(benchmark::State& state) {
  std::vector<float> source(kChunkSamples * 1500, 0.25f);
  std::vector<float> out(kPeriod);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kPeriod > source.size()) at = 0;
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), kPeriod, out.begin());
    at += kPeriod;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BareCopyOf512Floats);

}  // namespace
