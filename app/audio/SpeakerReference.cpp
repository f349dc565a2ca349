/*
 * Reduces speaker audio to half-millisecond averages in a ring, then slides a microphone chunk's
 * averages along it in search of the same waveform. record() moves the readable window [start_,
 * end_) forward, cutBack() and clear() shrink it, and matches() reads inside that window, so stale
 * slots do not count.
 */
#include "app/audio/SpeakerReference.h"

#include <algorithm>
#include <cstddef>

namespace ConversationTurns {

namespace {

constexpr std::int64_t kPositionsPerMs = 2;
constexpr std::size_t kGroupBytes = 16;  // 8 samples
constexpr std::size_t kSmallestChunk = 512;
constexpr std::size_t kStrideDivisor = 768;
constexpr std::int64_t kLateLag = 800;  // echo arriving up to 400 ms late
constexpr std::int64_t kEarlyLag = 160;  // or up to 80 ms early
constexpr std::int64_t kLoudnessFloor = 4096;
constexpr double kCorrelationSquared = 0.81;

std::size_t slot(std::int64_t position) {
  // The ring size is a power of two, so the mask is a modulo that also holds for negative
  // positions: -1 maps to slot 65535.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(position) & (SpeakerReference::kRingSize - 1));
}

// Truncated mean of the 8 little-endian samples of group `g`.
std::int64_t groupValue(const std::uint8_t* data, std::size_t g) {
  const std::uint8_t* p = data + g * kGroupBytes;
  std::int64_t sum = 0;
  for (int i = 0; i < 8; ++i)
    sum += static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  return sum / 8;
}

}  // namespace

SpeakerReference::SpeakerReference() : samples_(kRingSize, 0) {}

void SpeakerReference::record(const platform::Bytes& pcm, std::int64_t ms) {
  const std::int64_t position = kPositionsPerMs * ms;
  // With end_ at 1000, a buffer at 1080 is appended at 1000, while one at 1081 restarts the window
  // there.
  if (position - end_ >= kRestartDistance || end_ - position >= kRestartDistance) {
    start_ = position;
    end_ = position;
  }
  const std::size_t groups = pcm.size() / kGroupBytes;
  for (std::size_t g = 0; g < groups; ++g) samples_[slot(end_++)] = groupValue(pcm.data(), g);
  start_ = std::max(start_, end_ - kRingSize);
}

bool SpeakerReference::matches(const platform::Bytes& pcm, std::int64_t ms) const {
  const std::size_t n = pcm.size();
  const auto groups = static_cast<std::int64_t>(n / kGroupBytes);
  const std::int64_t first = kPositionsPerMs * ms - groups;
  const std::int64_t lo = std::max(start_, first - kLateLag);
  // The whole chunk must lie before end_, so a window shorter than the chunk leaves hi below lo.
  const std::int64_t hi = std::min(end_ - groups, first + kEarlyLag);
  if (n < kSmallestChunk || hi < lo) return false;

  // A chunk of 1536 bytes has 96 groups and a step of 2, giving 48 values.
  const auto step = static_cast<std::int64_t>(n < kStrideDivisor ? 1 : n / kStrideDivisor);
  // At most 95 values: 32 to 47 for chunks under 768 bytes, 48 to 95 above.
  std::int64_t chunk[96];
  std::int64_t k = 0;
  std::int64_t energy = 0;
  for (std::int64_t g = 0; g < groups; g += step) {
    chunk[k] = groupValue(pcm.data(), static_cast<std::size_t>(g));
    energy += chunk[k] * chunk[k];
    ++k;
  }
  // The mean square must reach 4096, an RMS of 64.
  if (energy < kLoudnessFloor * k) return false;

  // Comparing squares avoids a root and a division, and lets an inverted echo match as well.
  const double floor = static_cast<double>(energy) * kCorrelationSquared;
  for (std::int64_t p = lo; p <= hi; ++p) {
    std::int64_t c = 0;
    std::int64_t r = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t value = samples_[slot(p + j * step)];
      c += value * chunk[j];
      r += value * value;
    }
    // C can reach 2^37, so its square is taken in double.
    if (r > 0 && static_cast<double>(c) * static_cast<double>(c) > static_cast<double>(r) * floor) return true;
  }
  return false;
}

void SpeakerReference::cutBack(std::int64_t ms) {
  end_ = std::min(end_, kPositionsPerMs * ms);
  start_ = std::min(start_, end_);
}

void SpeakerReference::clear() {
  start_ = 0;
  end_ = 0;
}

}  // namespace ConversationTurns
