/*
 * Generated and edited signals pass through pcmOf, which fixes the byte order, and samplesOf
 * reverses it. Lengths given to the generators count samples, whereas slice and concat work on raw
 * bytes.
 */
#pragma once
// Synthetic Speech PCM for the desktop audio tests: little-endian signed
// 16-bit samples built sample by sample, independently of the code under test.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Bytes.h"

namespace audiotest {

inline platform::Bytes pcmOf(const std::vector<std::int16_t>& samples) {
  platform::Bytes out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // Going unsigned first makes the shift yield the plain high byte: -2 becomes 0xFFFE, stored as
    // FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

inline std::vector<std::int16_t> samplesOf(const platform::Bytes& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  return out;
}

inline platform::Bytes constant(std::size_t samples, std::int16_t value) {
  return pcmOf(std::vector<std::int16_t>(samples, value));
}

// White noise within ±amplitude, the same for the same seed.
inline platform::Bytes noise(std::size_t samples, std::uint64_t seed, int amplitude = 16000) {
  std::vector<std::int16_t> out(samples);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& s : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are used because the low bits of such a generator repeat quickly. With
    // amplitude 16000 the remainder is 0 to 32000, shifted to ±16000.
    s = static_cast<std::int16_t>(static_cast<int>((x >> 33) % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude);
  }
  return pcmOf(out);
}

inline platform::Bytes negated(const platform::Bytes& pcm) {
  auto samples = samplesOf(pcm);
  for (auto& s : samples) s = static_cast<std::int16_t>(-s);
  return pcmOf(samples);
}

// Both numbers are bytes, so from = 640 starts at sample 320. Nothing is clamped: from + count
// must not exceed the buffer's size.
inline platform::Bytes slice(const platform::Bytes& pcm, std::size_t from, std::size_t count) {
  return platform::Bytes(pcm.begin() + static_cast<std::ptrdiff_t>(from),
                         pcm.begin() + static_cast<std::ptrdiff_t>(from + count));
}

inline platform::Bytes concat(platform::Bytes a, const platform::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace audiotest
