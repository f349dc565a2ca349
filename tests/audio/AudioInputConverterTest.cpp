/*
 * Feeds generated float samples through the converter and reads the bytes back as 16-bit samples,
 * so the expected values can be worked out by hand. The tests cover refused formats, a tone
 * converted whole against the same tone in pieces, and exact values at equal rates. Output
 * accumulates in the caller's buffer across calls.
 */
#include "app/audio/AudioInputConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::vector<float> stereoTone(size_t frames, double rate, double hz, float left, float right) {
  std::vector<float> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const float s = static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    samples[2 * i] = s * left;
    samples[2 * i + 1] = s * right;
  }
  return samples;
}

int16_t sampleAt(const platform::Bytes& pcm, size_t i) {
  // Low byte first; the cast restores the sign, so bytes 0x00 0x80 read as -32768.
  return static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

TEST(AudioInputConverter, RefusesFormatsItCannotConvert) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(AudioInputConverter::make(0, 1, 16000), nullptr);
  EXPECT_EQ(AudioInputConverter::make(nan, 1, 16000), nullptr);
  EXPECT_EQ(AudioInputConverter::make(48000, 0, 16000), nullptr);
  EXPECT_EQ(AudioInputConverter::make(48000, 1, 0), nullptr);
  EXPECT_NE(AudioInputConverter::make(44100, 8, 24000), nullptr);
}

TEST(AudioInputConverter, BuffersConvertAsOneSignal) {
  // 1 s of a 440 Hz stereo tone at 48 kHz, in 1024-frame tap buffers and at once.
  const auto tone = stereoTone(48000, 48000, 440, 0.5f, 0.25f);
  auto whole = AudioInputConverter::make(48000, 2, 16000);
  auto pieces = AudioInputConverter::make(48000, 2, 16000);
  platform::Bytes one, many;
  ASSERT_TRUE(whole->convert(tone.data(), 48000, one));
  for (size_t at = 0; at < 48000; at += 1024) {
    // The offset doubles because a frame holds two floats. The last of the 47 calls passes only
    // the remaining 896 frames.
    ASSERT_TRUE(pieces->convert(tone.data() + 2 * at, std::min<size_t>(1024, 48000 - at), many));
  }
  ASSERT_NEAR(static_cast<double>(one.size()) / 2, 16000, 64);
  ASSERT_NEAR(static_cast<double>(many.size()), static_cast<double>(one.size()), 8);
  // The mean of both channels, resampled: peak near 0.375 of full scale, 440 cycles.
  int16_t peak = 0;
  int crossings = 0;
  for (size_t i = 1; i < many.size() / 2; ++i) {
    peak = std::max(peak, sampleAt(many, i));
    // Zero counts as positive, so a pass through exactly 0 is still one crossing; two per cycle
    // give 880.
    if ((sampleAt(many, i - 1) < 0) != (sampleAt(many, i) < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.375 * 32768, 400);
  EXPECT_NEAR(crossings, 880, 4);
  // The first samples are the signal, not the filter's delay.
  EXPECT_NE(sampleAt(many, 20), 0);
}

TEST(AudioInputConverter, EqualRatesKeepEverySampleAndClampFullScale) {
  auto converter = AudioInputConverter::make(16000, 1, 16000);
  const float samples[] = {0.0f, 0.5f, -1.0f, 1.0f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()};
  platform::Bytes pcm;
  ASSERT_TRUE(converter->convert(samples, 7, pcm));
  ASSERT_EQ(pcm.size(), 14u);
  // Scaled by 32768: 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767. NaN becomes
  // 0.
  const int16_t expected[] = {0, 16384, -32768, 32767, 32767, -32768, 0};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(sampleAt(pcm, i), expected[i]) << i;
}

}  // namespace
