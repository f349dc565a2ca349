// The voice sample's capture buffer: formats it takes, conversion to 24 kHz
// mono, the length cap, failures and the hand-over.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/QuorvaneSampleCapture.h"
#include "platform/Errors.h"
#include "tests/audio/AudioSignals.h"

using platform::AudioFormat;
using platform::AudioTapBuffer;
using platform::Bytes;
using namespace audiotest;

namespace {

// The one message expected for every rejected format.
constexpr const char* kNoFormat = "无法准备24 kHz单声道录音";

struct FormatCase {
  std::string name;
  std::optional<AudioFormat> format;
  bool accepted;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class SampleCaptureFormat : public ::testing::TestWithParam<FormatCase> {};

// The constructor itself rejects a format by throwing, so the message stays empty for an accepted
// one. The target does not depend on the input format: 10 s * 24000 samples * 2 bytes = 480000.
TEST_P(SampleCaptureFormat, TakesFiniteRatesOf8To192kHzAndOneToEightChannels) {
  const auto& c = GetParam();
  std::string failure;
  try {
    QuorvaneSampleCapture capture(c.format, 10);
    EXPECT_EQ(capture.targetBytes(), 480000);
  } catch (const QuorvaneLiveError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, c.accepted ? "" : kNoFormat);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Both rate limits are inclusive, and the rejected neighbours lie only half a hertz outside them.
INSTANTIATE_TEST_SUITE_P(VoiceSample, SampleCaptureFormat,
                         ::testing::Values(FormatCase{"NoFormat", std::nullopt, false},
                                           FormatCase{"Lowest", AudioFormat{8000, 1}, true},
                                           FormatCase{"BelowLowest", AudioFormat{7999.5, 1}, false},
                                           FormatCase{"Highest", AudioFormat{192000, 8}, true},
                                           FormatCase{"AboveHighest", AudioFormat{192000.5, 2}, false},
                                           FormatCase{"NaNRate", AudioFormat{kNaN, 1}, false},
                                           FormatCase{"InfiniteRate", AudioFormat{kInfinity, 1}, false},
                                           FormatCase{"NoChannel", AudioFormat{48000, 0}, false},
                                           FormatCase{"NineChannels", AudioFormat{48000, 9}, false}),
                         [](const auto& info) { return info.param.name; });

// Float samples that convert to exactly these 16-bit values.
std::vector<float> floatsOf(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  // A float holds every 16-bit value divided by 32768 exactly, so a capture that needs no
  // resampling can be compared bit for bit.
  for (auto s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

std::vector<std::int16_t> ramp(std::size_t count) {
  std::vector<std::int16_t> out(count);
  // Climbs from -32768 to 32767 and starts over after 65536 samples, which covers the whole 16-bit
  // range.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(static_cast<int>(i % 65536) - 32768);
  return out;
}

void append(QuorvaneSampleCapture& capture, const std::vector<float>& samples, AudioFormat format) {
  // The buffer counts frames, not samples: 2048 samples in two channels are 1024 frames. It only
  // points at the samples, which the caller keeps alive during the call.
  capture.append(AudioTapBuffer{samples.data(), static_cast<std::uint32_t>(samples.size() / format.channels), format});
}

// The cap falls inside a tap: 234 taps give 239616 samples, so the next one adds only its first
// 384 to reach 240000. What follows is ignored without counting as a failure.
TEST(SampleCapture, KeepsExactlyTheSampleAndNothingAfterIt) {
  const AudioFormat format{24000, 1};
  QuorvaneSampleCapture capture(format, 10);
  const auto heard = ramp(240000 + 3000);
  for (std::size_t at = 0; at < heard.size(); at += 1024) {
    std::vector<std::int16_t> tap(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                  heard.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1024, heard.size())));
    append(capture, floatsOf(tap), format);
    // After the second tap 2048 samples are held, which is 4096 bytes.
    if (at == 1024) {
      const auto early = capture.snapshot();
      EXPECT_EQ(early.bytes, 4096);
      EXPECT_FALSE(early.complete);
    }
  }
  const auto snapshot = capture.snapshot();
  EXPECT_EQ(snapshot.bytes, 480000);
  EXPECT_TRUE(snapshot.complete);
  EXPECT_FALSE(snapshot.failure);

  const Bytes sample = capture.take();
  EXPECT_EQ(sample, pcmOf(std::vector<std::int16_t>(heard.begin(), heard.begin() + 240000)));
  // A capacity of exactly the target size shows that the buffer never grew while taps were
  // appended.
  EXPECT_EQ(sample.capacity(), 480000u) << "reserved once, moved out";
  EXPECT_EQ(capture.snapshot().bytes, 0);
  append(capture, floatsOf(ramp(1024)), format);
  EXPECT_EQ(capture.snapshot().bytes, 0) << "a taken capture is closed";
}

TEST(SampleCapture, ConvertsStereo48kHzTo24kHzMono) {
  const AudioFormat format{48000, 2};
  QuorvaneSampleCapture capture(format, 10);
  // A 500 Hz tone, three times louder in the right channel: their mean is
  // twice the left.
  std::vector<float> tap(2048);
  std::size_t frame = 0;
  // The limit of 11 s ends the loop if the capture never completes.
  while (!capture.snapshot().complete && frame < 11 * 48000) {
    for (std::size_t i = 0; i < 1024; ++i, ++frame) {
      const float left = 0.25f * static_cast<float>(std::sin(2 * M_PI * 500 * static_cast<double>(frame) / 48000));
      tap[2 * i] = left;
      tap[2 * i + 1] = 3 * left;
    }
    append(capture, tap, format);
  }
  ASSERT_TRUE(capture.snapshot().complete) << "10 s take about 10 s of input";
  // Allows two taps of input beyond 10 s for the converter's delay and the rounding up to whole
  // taps.
  EXPECT_LT(frame, 480000u + 2048);
  const auto samples = samplesOf(capture.take());
  ASSERT_EQ(samples.size(), 240000u);
  double sum = 0;
  // Leaves out the first second, so the converter's start does not affect the level.
  for (std::size_t i = 24000; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / double(samples.size() - 24000));
  // The mean of 0.25 and 0.75 is a peak of 0.5, or 16384, whose RMS is about 11585. Taking one
  // channel alone would give half or one and a half times that.
  EXPECT_NEAR(rms, 0.5 * 32768 / std::sqrt(2.0), 100);
}

// A format that differs from the one given at construction fails the capture for good. Later
// buffers add nothing, even in the right format, while the bytes already held stay counted.
TEST(SampleCapture, BufferInAnotherFormatFailsTheCapture) {
  QuorvaneSampleCapture capture(AudioFormat{48000, 1}, 10);
  append(capture, floatsOf(ramp(1024)), AudioFormat{48000, 1});
  const auto held = capture.snapshot().bytes;
  EXPECT_GT(held, 0);
  append(capture, floatsOf(ramp(2048)), AudioFormat{48000, 2});
  EXPECT_EQ(capture.snapshot().failure, "麦克风音频转换失败，请重新录制");
  append(capture, floatsOf(ramp(1024)), AudioFormat{44100, 1});
  append(capture, floatsOf(ramp(1024)), AudioFormat{48000, 1});
  EXPECT_EQ(capture.snapshot().bytes, held) << "nothing is added after a failure";
  EXPECT_EQ(capture.snapshot().failure, "麦克风音频转换失败，请重新录制") << "the first failure stays";
}

// At 24 kHz mono one pass takes 1024 frames, so 32 * 1024 samples just fit and one more sample
// fails the capture.
TEST(SampleCapture, OneBufferMayTakeAtMostThirtyTwoPasses) {
  const AudioFormat format{24000, 1};
  QuorvaneSampleCapture whole(format, 10);
  append(whole, floatsOf(ramp(32 * 1024)), format);
  EXPECT_EQ(whole.snapshot().bytes, 32 * 1024 * 2);
  EXPECT_FALSE(whole.snapshot().failure);

  QuorvaneSampleCapture over(format, 10);
  append(over, floatsOf(ramp(32 * 1024 + 1)), format);
  EXPECT_EQ(over.snapshot().failure, "录音转换未能及时结束");

  // A buffer that fills the sample ends there, however long it is.
  QuorvaneSampleCapture filled(format, 1);
  append(filled, floatsOf(ramp(40 * 1024)), format);
  EXPECT_TRUE(filled.snapshot().complete);
  EXPECT_FALSE(filled.snapshot().failure);
}

// Unlike take(), close() throws the held audio away, so a later take() returns nothing.
TEST(SampleCapture, CloseDropsWhatWasHeldAndTakesNoMore) {
  const AudioFormat format{24000, 1};
  QuorvaneSampleCapture capture(format, 10);
  append(capture, floatsOf(ramp(4096)), format);
  capture.close();
  EXPECT_EQ(capture.snapshot().bytes, 0);
  append(capture, floatsOf(ramp(4096)), format);
  EXPECT_EQ(capture.snapshot().bytes, 0);
  EXPECT_TRUE(capture.take().empty());
}

}  // namespace
