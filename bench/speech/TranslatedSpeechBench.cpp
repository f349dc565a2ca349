// One second of translated speech (24 kHz, 20 ms chunks, then the end) per
// lane, both lanes, through the session's whole path: submit on the main
// thread, processing on the responses queue, delivery to the output. Beside
// it the bare speexdsp and sonic calls that do the same conversion: the time
// ratio of the pair is what the pipeline adds, and "realtime_factor" is how
// many seconds of speech one second of CPU carries.
//   Speech_session/<queue ms>   the session; at 3000 ms of queued output the speed adapts on every chunk
//   Speech_bare_speex_sonic     the same speech through speexdsp and sonic alone
#include <benchmark/benchmark.h>
#include <sonic.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"

namespace {

constexpr int kChunks = 50;             // 20 ms each
constexpr int kChunkSamples = 480;      // at 24 kHz
constexpr double kSpeechSeconds = 2.0;  // one second per lane

// A voiced, syllable-shaped signal: harmonics of 140 Hz under a 4 Hz envelope.
std::vector<std::int16_t> speech(int samples) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = double(i) / 24000;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    pcm[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(4000 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
  }
  return pcm;
}

void perSecondOfSpeech(benchmark::State& state) {
  state.counters["realtime_factor"] = benchmark::Counter(kSpeechSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// A session in a running two-lane call whose output takes everything.
struct RunningCall {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  std::shared_ptr<platform::ManualSerialQueue> responses = std::make_shared<platform::ManualSerialQueue>();
  std::shared_ptr<QuorvaneLiveSession> session = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{
      std::make_shared<platform::MemoryDefaults>(),
      [](const std::string&, const std::string&, const std::string&) { return std::shared_ptr<QuorvaneLiveHistory>(); },
      responses});
  std::int64_t played = 0;

  explicit RunningCall(std::int64_t queueMS) {
    session->translating = true;
    session->hardwarePlaybackStarted = true;
    session->activeID = "live_ab";
    session->laneEpochs = {{"local", 1}, {"peer", 1}};
    session->onPCM = [this](const std::string&, const std::string&, const platform::Bytes& pcm) {
      played += static_cast<std::int64_t>(pcm.size());
      return true;
    };
    session->onPlayoutQueueMS = [queueMS](const std::string&) { return queueMS; };
  }
};

void Speech_session(benchmark::State& state) {
  const auto pcm = speech(kChunks * kChunkSamples);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
  std::vector<platform::Bytes> chunks;
  for (int i = 0; i < kChunks; ++i) chunks.emplace_back(bytes + i * kChunkSamples * 2, bytes + (i + 1) * kChunkSamples * 2);
  RunningCall call(state.range(0));
  auto& session = *call.session;
  for (auto _ : state) {
    // A lane's second stays within the 64 jobs the session lets wait.
    for (const char* lane : {"local", "peer"}) {
      session.playouts[QuorvaneLiveSession::responseKey(session.generation, lane, 1, "r")] = {.lane = lane, .id = "r", .epoch = 1};
      for (const auto& chunk : chunks) session.submitAudio(chunk, lane, "r", 1, false);
      session.submitAudio({}, lane, "r", 1, true);
      call.responses->runAll();
      call.main.runUntilIdle();
    }
    session.playouts.clear();
  }
  auto completed = session.completedResponses["local"] + session.completedResponses["peer"];
  if (!session.playoutFailureCode.empty() || completed != 2 * static_cast<std::int64_t>(state.iterations()))
    state.SkipWithError("speech went missing");
  benchmark::DoNotOptimize(call.played);
  perSecondOfSpeech(state);
}

// What the wrapper and the processor ask of speexdsp and sonic for one lane.
void convertBare(const std::vector<std::int16_t>& pcm, std::vector<std::int16_t>& resampled,
                 std::vector<std::int16_t>& out) {
  static const std::vector<std::int16_t> zeros(48);
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, 24000, 16000, 3, &error);
  speex_resampler_skip_zeros(resampler);
  sonicStream stream = sonicCreateStream(16000, 1);
  sonicSetSpeed(stream, 1.0f);
  sonicSetQuality(stream, 0);
  for (int i = 0; i <= kChunks; ++i) {
    spx_uint32_t inLen = i < kChunks ? kChunkSamples : 48;
    spx_uint32_t outLen = static_cast<spx_uint32_t>(resampled.size());
    speex_resampler_process_int(resampler, 0, i < kChunks ? pcm.data() + i * kChunkSamples : zeros.data(), &inLen,
                                resampled.data(), &outLen);
    sonicWriteShortToStream(stream, resampled.data(), static_cast<int>(outLen));
    if (i == kChunks) sonicFlushStream(stream);
    benchmark::DoNotOptimize(sonicReadShortFromStream(stream, out.data(), static_cast<int>(out.size())));
  }
  sonicDestroyStream(stream);
  speex_resampler_destroy(resampler);
}

void Speech_bare_speex_sonic(benchmark::State& state) {
  const auto pcm = speech(kChunks * kChunkSamples);
  std::vector<std::int16_t> resampled(400);
  std::vector<std::int16_t> out(8192);
  for (auto _ : state) {
    convertBare(pcm, resampled, out);  // local
    convertBare(pcm, resampled, out);  // peer
  }
  perSecondOfSpeech(state);
}

}  // namespace

BENCHMARK(Speech_session)->Arg(0)->Arg(3000);
BENCHMARK(Speech_bare_speex_sonic);
