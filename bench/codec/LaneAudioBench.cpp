// The lane audio glue per second of speech, each path beside the bare library
// calls it wraps: the time ratio of each pair is the glue's own cost, and
// "speech_seconds" is how many seconds of speech one second of CPU handles.
//   Ogg_glue / Ogg_bare_opus                 25 uplink chunks of 40 ms at 16 kHz
//   Downlink_glue / Downlink_bare_opus       50 packets of 20 ms at 24 kHz
//   Resample_glue / Resample_bare_speex      1 s of 24 kHz speech in 20 ms chunks, then the flush
//   Process_glue / Process_bare_speex_sonic  the same through the whole processor (argument: speed in %)
#include <benchmark/benchmark.h>
#include <opus.h>
#include <sonic.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <numbers>
#include <vector>

#include "app/live/QuorvaneLiveAudio.h"
#include "codec/quorvane_ogg.h"
#include "codec/quorvane_resampler.h"

namespace {

// A voiced, syllable-shaped signal: harmonics of 140 Hz under a 4 Hz envelope.
std::vector<int16_t> speech(int rate, int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    // Time, not the sample index, drives the wave, so the 16 kHz and 24 kHz callers get the same
    // pitch and envelope.
    const double t = double(i) / rate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    // The cast cannot overflow: harmonics weighted 1/h add up to at most 2.72, the envelope runs
    // from 0.2 to 1.0, and 4000 times that stays below 10,900.
    pcm[static_cast<size_t>(i)] = static_cast<int16_t>(4000 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
  }
  return pcm;
}

// Every iteration handles one second of speech, so the library multiplies the 1 by the iteration
// count and divides by the time taken: 1 ms per iteration reports 1000.
void perSecondOfSpeech(benchmark::State& state) {
  state.counters["speech_seconds"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Mono 16 kHz voice encoder at 24 kbit/s, about 60 bytes per 20 ms frame on average. The caller
// owns it and must destroy it.
OpusEncoder* uplinkEncoder() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

void Ogg_glue(benchmark::State& state) {
  const auto pcm = speech(16000, 16000);
  // One writer serves all iterations, so creating it is not timed and its stream simply runs on
  // across them.
  quorvane_ogg_writer* writer = quorvane_ogg_create(1);
  std::vector<uint8_t> out(2800);
  for (auto _ : state) {
    // 25 chunks of 640 samples use up the 16,000 samples exactly.
    for (int chunk = 0; chunk < 25; ++chunk) {
      benchmark::DoNotOptimize(
          quorvane_ogg_encode(writer, pcm.data() + chunk * 640, out.data(), static_cast<int32_t>(out.size())));
    }
  }
  quorvane_ogg_free(writer);
  perSecondOfSpeech(state);
}

void Ogg_bare_opus(benchmark::State& state) {
  const auto pcm = speech(16000, 16000);
  OpusEncoder* encoder = uplinkEncoder();
  std::vector<uint8_t> out(1275);
  for (auto _ : state) {
    // The same second as 50 frames of 320 samples, 20 ms each; 1275 bytes is the largest single
    // Opus frame.
    for (int frame = 0; frame < 50; ++frame) {
      benchmark::DoNotOptimize(opus_encode(encoder, pcm.data() + frame * 320, 320, out.data(), 1275));
    }
  }
  opus_encoder_destroy(encoder);
  perSecondOfSpeech(state);
}

// Encodes one second as 50 consecutive frames with a single encoder, since each Opus frame builds
// on the state left by the one before. The signal is fixed, so both downlink benchmarks decode
// equal input.
std::vector<std::vector<uint8_t>> downlinkPackets() {
  const auto pcm = speech(24000, 24000);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
  std::vector<std::vector<uint8_t>> packets;
  for (int frame = 0; frame < 50; ++frame) {
    std::vector<uint8_t> packet(1275);
    // The buffer starts at full capacity and shrinks to the length the encoder returns.
    packet.resize(static_cast<size_t>(opus_encode(encoder, pcm.data() + frame * 480, 480, packet.data(), 1275)));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

void Downlink_glue(benchmark::State& state) {
  const auto packets = downlinkPackets();
  // The decoder keeps its state between packets and across iterations, as the bare one below does,
  // so neither benchmark times the set-up.
  quorvane_downlink* decoder = quorvane_downlink_create();
  std::vector<int16_t> out(480);
  for (auto _ : state) {
    for (const auto& packet : packets) {
      benchmark::DoNotOptimize(
          quorvane_downlink_decode(decoder, packet.data(), static_cast<uint32_t>(packet.size()), out.data()));
    }
  }
  quorvane_downlink_free(decoder);
  perSecondOfSpeech(state);
}

void Downlink_bare_opus(benchmark::State& state) {
  const auto packets = downlinkPackets();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(24000, 1, &error);
  std::vector<int16_t> out(480);
  for (auto _ : state) {
    for (const auto& packet : packets) {
      // 480 is the room in samples, exactly one 20 ms frame at 24 kHz; the final 0 asks for normal
      // decoding, without error correction data.
      benchmark::DoNotOptimize(
          opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), out.data(), 480, 0));
    }
  }
  opus_decoder_destroy(decoder);
  perSecondOfSpeech(state);
}

void Resample_glue(benchmark::State& state) {
  const auto pcm = speech(24000, 24000);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  for (auto _ : state) {
    // Each iteration is a whole stream, from creation through flush to destruction, so set-up
    // counts here as it does in the bare version.
    quorvane_resampler* r = quorvane_resampler_create();
    int16_t* out = nullptr;
    size_t outBytes = 0;
    for (int chunk = 0; chunk < 50; ++chunk) {
      // Sizes are in bytes: 960 bytes are 480 samples, or 20 ms. Each result is released before
      // the next call replaces the pointer.
      quorvane_resampler_push(r, bytes + chunk * 960, 960, &out, &outBytes);
      benchmark::DoNotOptimize(out);
      quorvane_resampler_release(out);
    }
    quorvane_resampler_flush(r, &out, &outBytes);
    benchmark::DoNotOptimize(out);
    quorvane_resampler_release(out);
    quorvane_resampler_destroy(r);
  }
  perSecondOfSpeech(state);
}

// The speexdsp calls the wrapper makes, into a reused buffer.
void resampleBare(SpeexResamplerState* resampler, const int16_t* in, spx_uint32_t count, std::vector<int16_t>& out) {
  spx_uint32_t inLen = count;
  // Speex reads both lengths as limits and writes back what it used and produced. The vector's
  // size is therefore the room offered, and afterwards it is the output count, so callers must
  // enlarge it again before each call.
  spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(resampler, 0, in, &inLen, out.data(), &outLen);
  out.resize(outLen);
}

void Resample_bare_speex(benchmark::State& state) {
  const auto pcm = speech(24000, 24000);
  const std::vector<int16_t> zeros(48);
  std::vector<int16_t> out;
  for (auto _ : state) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 24000, 16000, 3, &error);
    // Drops the filter's leading delay from the output; it has to come before the first samples
    // are processed.
    speex_resampler_skip_zeros(resampler);
    for (int chunk = 0; chunk < 50; ++chunk) {
      // 480 samples at 24 kHz become about 320 at 16 kHz, so 400 leaves room for the whole chunk
      // to be consumed.
      out.resize(400);
      resampleBare(resampler, pcm.data() + chunk * 480, 480, out);
      benchmark::DoNotOptimize(out.data());
    }
    out.resize(400);
    // The filter still holds the end of the speech; 48 zeros, worth about 32 output samples, push
    // it out.
    resampleBare(resampler, zeros.data(), 48, out);
    benchmark::DoNotOptimize(out.data());
    speex_resampler_destroy(resampler);
  }
  perSecondOfSpeech(state);
}

void Process_glue(benchmark::State& state) {
  const auto pcm = speech(24000, 24000);
  // A view of the samples as bytes, without a copy, so pcm must outlive it; its 48,000 bytes are
  // 50 slices of 960.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2);
  const double speed = double(state.range(0)) / 100;
  for (auto _ : state) {
    // A new processor per iteration, because finish() closes the stream; building it is part of
    // the measured time.
    QuorvaneLiveAudio audio(speed, 1.0);
    for (size_t i = 0; i < 50; ++i) benchmark::DoNotOptimize(audio.process(bytes.subspan(i * 960, 960)).data());
    benchmark::DoNotOptimize(audio.finish().data());
  }
  perSecondOfSpeech(state);
}

void Process_bare_speex_sonic(benchmark::State& state) {
  const auto pcm = speech(24000, 24000);
  const float speed = float(state.range(0)) / 100;
  const std::vector<int16_t> zeros(48);
  std::vector<int16_t> resampled;
  std::vector<int16_t> out(8192);
  for (auto _ : state) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 24000, 16000, 3, &error);
    speex_resampler_skip_zeros(resampler);
    sonicStream stream = sonicCreateStream(16000, 1);
    sonicSetSpeed(stream, speed);
    sonicSetQuality(stream, 0);
    // 51 passes: 0 to 49 feed speech, and pass 50 feeds the zeros that drain the resampler.
    for (int i = 0; i <= 50; ++i) {
      resampled.resize(400);
      resampleBare(resampler, i < 50 ? pcm.data() + i * 480 : zeros.data(), i < 50 ? 480 : 48, resampled);
      sonicWriteShortToStream(stream, resampled.data(), static_cast<int>(resampled.size()));
      // Flushing comes after the last write and before the last read, so that the speech sonic
      // still holds is available to that read.
      if (i == 50) sonicFlushStream(stream);
      // Takes whatever is ready, possibly nothing, as sonic gathers input before it gives any out.
      benchmark::DoNotOptimize(sonicReadShortFromStream(stream, out.data(), static_cast<int>(out.size())));
    }
    sonicDestroyStream(stream);
    speex_resampler_destroy(resampler);
  }
  perSecondOfSpeech(state);
}

}  // namespace

// Each glue benchmark is registered just before its bare partner, so the two figures to compare
// stand together in the report.
BENCHMARK(Ogg_glue);
BENCHMARK(Ogg_bare_opus);
BENCHMARK(Downlink_glue);
BENCHMARK(Downlink_bare_opus);
BENCHMARK(Resample_glue);
BENCHMARK(Resample_bare_speex);
// Percent of normal speed: 100 gives 1.0 and 125 gives 1.25. Both partners need the same arguments
// for their rows to compare, and speech_seconds counts the input second, not the shorter output.
BENCHMARK(Process_glue)->Arg(100)->Arg(125);
BENCHMARK(Process_bare_speex_sonic)->Arg(100)->Arg(125);
