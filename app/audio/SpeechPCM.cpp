/*
 * Builds each sample from its two bytes, low byte first, whatever the host's byte order; -32768 at
 * gain 2 gives -2, clamped to -1.
 */
#include "app/audio/SpeechPCM.h"

#include <algorithm>
#include <cstdint>

std::vector<float> speechPCMToFloats(const platform::Bytes& pcm, float gain) {
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    samples[i] = std::clamp(static_cast<float>(s) * (1.0f / 32768.0f) * gain, -1.0f, 1.0f);
  }
  return samples;
}
