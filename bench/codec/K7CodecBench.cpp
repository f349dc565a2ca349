// One second of headset speech (27 up packets of 600 samples per lane)
// through the K7 codec, beside the bare liblc3 calls it wraps: the ratio of
// the two is the codec's own cost (layout, frame transform, buffering).

#include <benchmark/benchmark.h>

#include <lc3.h>

#include <vector>

#include "codec/K7Codec.h"
#include "tests/support/K7HeadsetSide.h"

namespace {

// 27 packets of 600 samples at 16 kHz last 1012.5 ms, the whole count nearest to one second.
constexpr int kPackets = 27;  // 27 x 37.5 ms

struct Speech {
  std::vector<k7test::Packet> up;     // modern form, as the headset sends them
  std::vector<k7test::Packet> plain;  // the same LC3 frames untransformed, for the bare decoder
  std::vector<k7test::Samples> interleaved;
  Speech() {
    // Two headsets, so that making the plain packets does not advance the state behind the modern
    // ones; both get the same tones, and 600 * p moves on by one packet's samples each time.
    k7test::K7HeadsetSide headset, plainHeadset;
    for (int p = 0; p < kPackets; ++p) {
      auto mic = k7test::tone(440, 9000, 600, 600 * p), spk = k7test::tone(1250, 7000, 600, 600 * p);
      up.push_back(headset.up(mic, spk, 0x00, k7test::UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN)));
      plain.push_back(plainHeadset.up(mic, spk, 0x00));
      interleaved.push_back(k7test::interleave(mic, spk));
    }
  }
};

// Built once, on first use, then shared read-only by the four benchmarks.
const Speech& speech() {
  static const Speech s;
  return s;
}

// One encoder and one decoder per lane, living in buffers the struct owns: memory[0..1] for
// encoders, memory[2..3] for decoders. The handles point into those buffers, so the struct must
// outlive their use and must not be copied.
struct Lc3Lanes {
  std::vector<void*> memory[4];
  lc3_encoder_t encoders[2];
  lc3_decoder_t decoders[2];
  Lc3Lanes() {
    for (int lane = 0; lane < 2; ++lane) {
      // Sizes come in bytes; counting in void* gives pointer alignment, and the + 1 covers the
      // division's remainder: 1001 bytes at 8 per pointer become 126 pointers, 1008 bytes.
      memory[lane].resize(lc3_encoder_size(7500, 16000) / sizeof(void*) + 1);
      memory[2 + lane].resize(lc3_decoder_size(7500, 16000) / sizeof(void*) + 1);
      encoders[lane] = lc3_setup_encoder(7500, 16000, 0, memory[lane].data());
      decoders[lane] = lc3_setup_decoder(7500, 16000, 0, memory[2 + lane].data());
    }
  }
};

void K7CodecDecodeOneSecond(benchmark::State& state) {
  K7CodecState* codec = K7CodecCreate();
  // Must match the packets in Speech::up, which are built in the modern form.
  K7CodecUseModernWire(codec);
  int16_t mic[1200], spk[1200];
  uint64_t samples = 0;
  for (auto _ : state) {
    for (const auto& packet : speech().up) {
      K7CodecDecode(codec, packet.data(), packet.size(), mic, spk, 1200, &samples);
      benchmark::DoNotOptimize(mic);
    }
  }
  K7CodecDestroy(codec);
}
BENCHMARK(K7CodecDecodeOneSecond);

void BareLc3DecodeOneSecond(benchmark::State& state) {
  Lc3Lanes lc3;
  int16_t pcm[2][600];
  for (auto _ : state) {
    for (const auto& packet : speech().plain) {
      // Five 7.5 ms frames per lane, stored as 45-byte pairs: 23 bytes for lane 0, then 22 for
      // lane 1. At k = 4 the lanes start at bytes 180 and 203, end at 225, and fill samples 480 to
      // 599.
      for (int k = 0; k < 5; ++k) {
        lc3_decode(lc3.decoders[0], packet.data() + 45 * k, 23, LC3_PCM_FORMAT_S16, pcm[0] + 120 * k, 1);
        lc3_decode(lc3.decoders[1], packet.data() + 45 * k + 23, 22, LC3_PCM_FORMAT_S16, pcm[1] + 120 * k, 1);
      }
      benchmark::DoNotOptimize(pcm);
    }
  }
}
BENCHMARK(BareLc3DecodeOneSecond);

void K7CodecEncodeOneSecond(benchmark::State& state) {
  K7CodecState* codec = K7CodecCreate();
  K7CodecUseModernWire(codec);
  int16_t mic[1200], spk[1200];
  uint64_t samples = 0;
  // One up packet is decoded before timing, so the encoder is measured on a codec that has already
  // received audio.
  K7CodecDecode(codec, speech().up[0].data(), speech().up[0].size(), mic, spk, 1200, &samples);
  uint8_t out[K7_CODEC_MAX_DOWN_PACKET_BYTES];
  uint64_t length = 0;
  for (auto _ : state) {
    for (const auto& input : speech().interleaved) {
      K7CodecEncode(codec, input.data(), 600, 0xA, out, sizeof out, &length);
      benchmark::DoNotOptimize(out);
    }
  }
  K7CodecDestroy(codec);
}
BENCHMARK(K7CodecEncodeOneSecond);

void BareLc3EncodeOneSecond(benchmark::State& state) {
  Lc3Lanes lc3;
  uint8_t out[227];
  for (auto _ : state) {
    for (const auto& input : speech().interleaved) {
      for (int k = 0; k < 5; ++k) {
        // The stride of 2 picks one lane out of the interleaved input, and lane 1 starts one
        // sample later. A frame is 120 samples per lane, hence the step of 240 values.
        lc3_encode(lc3.encoders[0], LC3_PCM_FORMAT_S16, input.data() + 240 * k, 2, 23, out + 45 * k);
        lc3_encode(lc3.encoders[1], LC3_PCM_FORMAT_S16, input.data() + 240 * k + 1, 2, 22, out + 45 * k + 23);
      }
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BareLc3EncodeOneSecond);

}  // namespace
