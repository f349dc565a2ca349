#pragma once
// The audio of one second that the headset benchmarks share: 27 up packets
// (37.5 ms each) as the headset sends them, and translated speech in 40 ms
// chunks, so that the engine's and the link's figures stand side by side.

#include <cstdint>
#include <vector>

#include "codec/K7Codec.h"
#include "platform/Bytes.h"
#include "tests/support/K7HeadsetSide.h"

namespace k7bench {

constexpr int kPackets = 27;  // 27 x 37.5 ms

inline const std::vector<k7test::Packet>& upPackets() {
  static const auto packets = [] {
    k7test::K7HeadsetSide headset;
    std::vector<k7test::Packet> out;
    for (int p = 0; p < kPackets; ++p)
      out.push_back(headset.up(k7test::tone(440, 9000, 600, 600 * p), k7test::tone(1250, 7000, 600, 600 * p), 0x00,
                               k7test::UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN)));
    return out;
  }();
  return packets;
}

// One second of translated speech in 40 ms chunks.
inline const std::vector<platform::Bytes>& speechChunks() {
  static const auto chunks = [] {
    std::vector<platform::Bytes> out;
    for (int c = 0; c < 25; ++c) {
      auto pcm = k7test::tone(300, 8000, 640, 640 * c);
      out.emplace_back(reinterpret_cast<const std::uint8_t*>(pcm.data()),
                       reinterpret_cast<const std::uint8_t*>(pcm.data() + pcm.size()));
    }
    return out;
  }();
  return chunks;
}

}  // namespace k7bench
