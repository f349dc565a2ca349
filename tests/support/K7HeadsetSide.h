#pragma once
// The headset's end of the K7 packets, for tests: it LC3-encodes two lanes of
// speech into up packets the way the headset sends them, and reads down
// packets back into samples, with liblc3 directly and the codec's own frame
// transform.
//
//   k7test::K7HeadsetSide headset;
//   auto up = headset.up(k7test::tone(440, 8000, 600), k7test::tone(1000, 8000, 600),
//                        0x00, k7test::UpForm::modern(K7_CODEC_TRANSFORM_MODERN));

#include <lc3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "codec/K7Codec.h"

namespace k7test {

using Samples = std::vector<std::int16_t>;
using Packet = std::vector<std::uint8_t>;

constexpr int kFrameSamples = 120;
constexpr int kLaneFrameBytes[2] = {23, 22};
constexpr int kCodecDelay = 64;  // lc3_delay_samples(7500, 16000)

// `count` samples of a sine, continuing a tone that started `offset` samples earlier.
inline Samples tone(double hz, double amplitude, std::size_t count, std::size_t offset = 0) {
  Samples out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) / 16000.0)));
  return out;
}

// Samples of a lane interleaved with another, as the codec's encoder takes them.
inline Samples interleave(const Samples& local, const Samples& peer) {
  Samples out(local.size() * 2);
  for (std::size_t i = 0; i < local.size(); ++i) {
    out[2 * i] = local[i];
    out[2 * i + 1] = peer[i];
  }
  return out;
}

// How an up packet goes on the wire: classic (226 bytes, plain frames) or
// modern (227 bytes, frames transformed with a variant).
struct UpForm {
  bool modern = false;
  int variant = K7_CODEC_TRANSFORM_CLASSIC;
  static UpForm classic() { return {}; }
  static UpForm modernWith(int variant) { return {true, variant}; }
};

class K7HeadsetSide {
 public:
  K7HeadsetSide() {
    for (int lane = 0; lane < 2; ++lane) {
      encoderMemory_[lane].resize(lc3_encoder_size(7500, 16000) / sizeof(void*) + 1);
      decoderMemory_[lane].resize(lc3_decoder_size(7500, 16000) / sizeof(void*) + 1);
      encoders_[lane] = lc3_setup_encoder(7500, 16000, 0, encoderMemory_[lane].data());
      decoders_[lane] = lc3_setup_decoder(7500, 16000, 0, decoderMemory_[lane].data());
      if (!encoders_[lane] || !decoders_[lane]) throw std::runtime_error("lc3 set-up failed");
    }
  }
  K7HeadsetSide(const K7HeadsetSide&) = delete;
  K7HeadsetSide& operator=(const K7HeadsetSide&) = delete;

  // One LC3 frame of a lane from 120 samples at `pcm` (every `stride`-th).
  Packet encodeFrame(int lane, const std::int16_t* pcm, int stride = 1) {
    Packet frame(kLaneFrameBytes[lane]);
    if (lc3_encode(encoders_[lane], LC3_PCM_FORMAT_S16, pcm, stride, kLaneFrameBytes[lane], frame.data()) != 0)
      throw std::runtime_error("lc3 encode failed");
    return frame;
  }

  // 120 samples of one lane's frame; `concealed` tells whether LC3 concealed it.
  Samples decodeFrame(int lane, const std::uint8_t* frame, bool* concealed = nullptr) {
    Samples pcm(kFrameSamples);
    int rc = lc3_decode(decoders_[lane], frame, kLaneFrameBytes[lane], LC3_PCM_FORMAT_S16, pcm.data(), 1);
    if (rc < 0) throw std::runtime_error("lc3 decode failed");
    if (concealed) *concealed = rc == 1;
    return pcm;
  }

  // One up packet of 600 samples per lane.
  Packet up(const Samples& mic, const Samples& spk, std::uint8_t trailer, UpForm form = UpForm::classic()) {
    Packet packet(form.modern ? 227 : 226, 0);
    for (int k = 0; k < 5; ++k) {
      const Samples* lanes[2] = {&mic, &spk};
      for (int lane = 0; lane < 2; ++lane) {
        Packet frame = encodeFrame(lane, lanes[lane]->data() + kFrameSamples * k);
        if (form.modern) K7CodecApplyFrameTransform(frame.data(), frame.size(), form.variant);
        std::memcpy(packet.data() + 45 * k + (lane == 0 ? 0 : 23), frame.data(), frame.size());
      }
    }
    packet.back() = trailer;
    return packet;
  }

  // The LC3 frames of a down packet in wire order, with the lane of each,
  // taken apart by its length (227 both lanes, 232 local only, 222 peer only).
  struct Frame {
    int lane;
    Packet bytes;
  };
  static std::vector<Frame> downFrames(const Packet& packet) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    auto take = [&](int lane) {
      frames.push_back({lane, Packet(packet.begin() + at, packet.begin() + at + kLaneFrameBytes[lane])});
      at += kLaneFrameBytes[lane];
    };
    if (packet.size() == 227) {
      for (int k = 0; k < 5; ++k) take(0), take(1);
    } else if (packet.size() == 232 || packet.size() == 222) {
      for (int k = 0; k < 10; ++k) take(packet.size() == 232 ? 0 : 1);
    } else {
      throw std::runtime_error("not a down packet");
    }
    return frames;
  }

  // The speech of one lane in a down packet, after undoing the frame transform
  // of `variants[lane]` (or none when negative).
  Samples downLane(const Packet& packet, int lane, const int (&variants)[2] = {-1, -1}) {
    Samples out;
    for (auto& frame : downFrames(packet)) {
      if (frame.lane != lane) continue;
      if (variants[lane] >= 0) K7CodecUndoFrameTransform(frame.bytes.data(), frame.bytes.size(), variants[lane]);
      Samples pcm = decodeFrame(lane, frame.bytes.data());
      out.insert(out.end(), pcm.begin(), pcm.end());
    }
    return out;
  }

 private:
  std::vector<void*> encoderMemory_[2];  // pointer-aligned, as liblc3 asks
  std::vector<void*> decoderMemory_[2];
  lc3_encoder_t encoders_[2] = {};
  lc3_decoder_t decoders_[2] = {};
};

// Signal-to-noise ratio in dB of `actual` against `expected` over a range.
inline double snr(const Samples& expected, std::size_t expectedFrom, const Samples& actual, std::size_t actualFrom,
                  std::size_t count) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double e = expected[expectedFrom + i], a = actual[actualFrom + i];
    signal += e * e;
    noise += (a - e) * (a - e);
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

inline double energy(const Samples& pcm) {
  double sum = 0;
  for (auto s : pcm) sum += double(s) * s;
  return sum;
}

}  // namespace k7test
