/*
 * Tests QuorvaneLiveAudio, which turns 24 kHz chunks of translated speech into 16 kHz output with
 * speed, gain and faded edges. Responses are fed through `process` in chunks and ended with
 * `finish`; the result is compared with the resampler run alone, with the same speech at gain 1.0,
 * or with an expected length and pitch. Input is made of sine tones, so every expected value can
 * be computed. Further tests cover the accepted ranges and what refused, empty or late chunks do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveAudio.h"
#include "codec/quorvane_resampler.h"
#include "platform/Errors.h"

using platform::Bytes;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Starts at zero. With the defaults, one period takes 24000 / 300 = 80 samples.
std::vector<int16_t> tone(size_t samples, double amplitude = 12000, double hz = 300, int rate = 24000) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  }
  return pcm;
}

// The empty case skips memcpy, which must not be given a null pointer even for zero bytes.
Bytes bytesOf(const int16_t* samples, size_t count) {
  Bytes bytes(count * 2);
  if (count) std::memcpy(bytes.data(), samples, count * 2);
  return bytes;
}

// Expects an even number of bytes, since all of them are copied into half as many samples.
std::vector<int16_t> samplesOf(const Bytes& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

// The whole response through the resampler alone, at once.
std::vector<int16_t> resampledAlone(const std::vector<int16_t>& input) {
  quorvane_resampler* r = quorvane_resampler_create();
  std::vector<int16_t> out;
  int16_t* buffer = nullptr;
  size_t bytes = 0;
  // The flush brings out what the resampler still holds after the push. Each call hands over a
  // buffer that the caller releases, after its samples have been copied.
  for (int step = 0; step < 2; ++step) {
    const int32_t result =
        step == 0 ? quorvane_resampler_push(r, reinterpret_cast<const uint8_t*>(input.data()), input.size() * 2, &buffer,
                                            &bytes)
                  : quorvane_resampler_flush(r, &buffer, &bytes);
    EXPECT_EQ(result, 0);
    if (buffer) out.insert(out.end(), buffer, buffer + bytes / 2);
    quorvane_resampler_release(buffer);
  }
  quorvane_resampler_destroy(r);
  return out;
}

// What the processor must make of resampled speech at speed 1.0 and gain 1.0:
// sample j < 64 scaled by j/63; in what `finish` returned (from `finishStart`
// on), the last non-zero sample and the 63 before it scaled by 0/63 ... 63/63.
std::vector<int16_t> withEdges(std::vector<int16_t> pcm, size_t finishStart) {
  // Multiplies before dividing, in int, and truncates toward zero: a sample of 1000 at j = 10
  // becomes 10000 / 63 = 158. The fade-in comes first because this truncation makes the order
  // matter where both fades meet in a short response.
  for (size_t j = 0; j < std::min<size_t>(64, pcm.size()); ++j) pcm[j] = int16_t(pcm[j] * int(j) / 63);
  size_t end = pcm.size();
  while (end > finishStart && pcm[end - 1] == 0) --end;
  // What `finish` returned is empty or all zeros, so there is nothing to fade out.
  if (end == finishStart) return pcm;
  const size_t last = end - 1;
  // The fade stays within what `finish` returned, since earlier samples have already been handed
  // out. With fewer than 64 samples available it starts partway up the ramp: 5 samples are scaled
  // by 4/63 down to 0/63.
  for (size_t k = 0; k <= std::min<size_t>(last - finishStart, 63); ++k) {
    pcm[last - k] = int16_t(pcm[last - k] * int(k) / 63);
  }
  return pcm;
}

// The counts are running totals, so the last one marks where the output of `finish` begins.
struct Response {
  std::vector<int16_t> output;
  std::vector<size_t> emittedAfterEachChunk;
};

// The last chunk may be shorter than the others. The input must not be empty where a caller reads
// the last running total.
Response run(QuorvaneLiveAudio& audio, const std::vector<int16_t>& input, size_t chunkSamples) {
  Response r;
  for (size_t offset = 0; offset < input.size(); offset += chunkSamples) {
    const size_t n = std::min(chunkSamples, input.size() - offset);
    const auto out = samplesOf(audio.process(bytesOf(input.data() + offset, n)));
    r.output.insert(r.output.end(), out.begin(), out.end());
    r.emittedAfterEachChunk.push_back(r.output.size());
  }
  const auto last = samplesOf(audio.finish());
  r.output.insert(r.output.end(), last.begin(), last.end());
  return r;
}

struct PassCase {
  const char* name;
  std::vector<int16_t> input;
  size_t chunkSamples;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

std::vector<int16_t> concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ProcessorPassThrough : public ::testing::TestWithParam<PassCase> {};

// At speed 1.0 and gain 1.0 the processor adds exactly its edges to the
// resampled speech, bit for bit, however the response is chunked; every
// `process` holds back the newest 64 samples.
TEST_P(ProcessorPassThrough, AddsOnlyTheFadesAndHoldsBackTheTail) {
  const auto& c = GetParam();
  QuorvaneLiveAudio audio(1.0, 1.0);
  const Response r = run(audio, c.input, c.chunkSamples);
  const auto resampled = resampledAlone(c.input);
  // The last running total serves as `finishStart`, which tells `withEdges` where the fade-out may
  // begin.
  EXPECT_EQ(r.output, withEdges(resampled, r.emittedAfterEachChunk.back()));
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(r.output.front(), 0);

  // What each call emitted: everything resampled so far but the newest 64 samples.
  quorvane_resampler* alone = quorvane_resampler_create();
  size_t converted = 0;
  for (size_t i = 0; i < r.emittedAfterEachChunk.size(); ++i) {
    const size_t offset = i * c.chunkSamples;
    const size_t n = std::min(c.chunkSamples, c.input.size() - offset);
    int16_t* buffer = nullptr;
    size_t bytes = 0;
    ASSERT_EQ(quorvane_resampler_push(alone, reinterpret_cast<const uint8_t*>(c.input.data() + offset), n * 2, &buffer,
                                      &bytes),
              0);
    quorvane_resampler_release(buffer);
    converted += bytes / 2;
    // With 100 samples converted so far, 36 must be out; with 64 or fewer, none. The tail is held
    // because only `finish` knows which samples are the last and need the fade-out.
    EXPECT_EQ(r.emittedAfterEachChunk[i], converted > 64 ? converted - 64 : 0) << "after chunk " << i;
  }
  quorvane_resampler_destroy(alone);
}

// The processor writing into one reused buffer, which holds other bytes
// (more of them than a chunk gives, at first) or the chunk itself, makes the
// same speech.
TEST_P(ProcessorPassThrough, IntoAReusedBufferIsTheSame) {
  const auto& c = GetParam();
  QuorvaneLiveAudio fresh(1.0, 1.0);
  const Response expected = run(fresh, c.input, c.chunkSamples);

  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "each chunk processed where it stands" : "from a buffer of its own");
    QuorvaneLiveAudio reusing(1.0, 1.0);
    // Starts with 4096 foreign bytes, more than a 20 ms chunk yields, so output that was appended
    // or not shortened would show up in the result.
    Bytes out(4096, 0x5a);
    std::vector<int16_t> output;
    for (size_t offset = 0; offset < c.input.size(); offset += c.chunkSamples) {
      const size_t n = std::min(c.chunkSamples, c.input.size() - offset);
      const Bytes chunk = bytesOf(c.input.data() + offset, n);
      if (inPlace) {
        out = chunk;
        // Input and output are the same object here, so the processor has to be done with the
        // chunk's bytes before it overwrites them.
        reusing.process(out, out);
      } else {
        reusing.process(chunk, out);
      }
      const auto part = samplesOf(out);
      output.insert(output.end(), part.begin(), part.end());
    }
    reusing.finish(out);
    const auto last = samplesOf(out);
    output.insert(output.end(), last.begin(), last.end());
    EXPECT_EQ(output, expected.output);
    reusing.finish(out);
    EXPECT_TRUE(out.empty());  // a second finish gives nothing
  }
}

// Three input samples become two. The 90 zeros shrink to about 60, fewer than the held 64, so some
// speech remains to fade; 960 zeros shrink to about 640 and fill the whole tail. The 96-sample
// response gives 64 samples, or 128 bytes, and both fades cover all of it.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessorPassThrough,
    ::testing::Values(PassCase{"ms20_chunks", tone(24000), 480},
                      // 1 ms chunks spread the 64-sample fade-in over several calls
                      PassCase{"ms1_chunks", tone(4800), 24}, PassCase{"one_chunk", tone(7200), 7200},
                      // the fade-out ends at the last non-zero sample; the zeros after it stay
                      PassCase{"ends_in_silence", concat(tone(4800), std::vector<int16_t>(90, 0)), 480},
                      // speech that ended before the held tail: nothing left to fade out
                      PassCase{"ends_in_long_silence", concat(tone(4800), std::vector<int16_t>(960, 0)), 480},
                      // at most 128 bytes converted: process gives nothing, finish all of it
                      PassCase{"short_response", tone(96), 96}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuorvaneLiveAudio, SilentResponseStaysSilent) {
  QuorvaneLiveAudio audio(1.0, 1.0);
  const Response r = run(audio, std::vector<int16_t>(2400, 0), 480);
  // 2400 samples at 24 kHz last as long as 1600 at 16 kHz. The length is kept and no fade or
  // rounding adds a non-zero sample.
  EXPECT_EQ(r.output, std::vector<int16_t>(1600, 0));
}

struct GainCase {
  const char* name;
  double gain;
  double amplitude;
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class ProcessorGain : public ::testing::TestWithParam<GainCase> {};

// Compared sample by sample with the same response at gain 1.0, away from the
// faded edges.
TEST_P(ProcessorGain, ScalesWithRoundingAndBendsAboveTheKnee) {
  const auto& c = GetParam();
  const auto input = tone(12000, c.amplitude);
  QuorvaneLiveAudio unity(1.0, 1.0);
  QuorvaneLiveAudio scaled(1.0, c.gain);
  const auto plain = run(unity, input, 480).output;
  const auto out = run(scaled, input, 480).output;
  ASSERT_EQ(out.size(), plain.size());
  int peak = 0;
  // Leaves out 64 samples at each end, where the fade's own truncation would hide the gain's
  // rounding.
  for (size_t i = 64; i + 64 < out.size(); ++i) {
    const double exact = plain[i] * c.gain;
    peak = std::max(peak, std::abs(int(out[i])));
    // The knee lies at 0.875 * 32768 = 28672. Up to there the result is exact, with 12.5 becoming
    // 13 and -12.5 becoming -13; above it only a range is checked.
    if (std::fabs(exact) <= 0.875 * 32768) {
      // Below the knee: plain scaling, halves rounded away from zero.
      ASSERT_EQ(out[i], int16_t(std::trunc(exact + (exact < 0 ? -0.5 : 0.5)))) << i;
    } else {
      ASSERT_GT(std::abs(int(out[i])), int(0.875 * 32768)) << i;
      // The curve flattens toward 0.98 of full scale, about 32113, so loud speech is bent and
      // never clipped or wrapped round.
      ASSERT_LE(std::abs(int(out[i])), std::lround(0.98 * 32768)) << i;
    }
  }
  // Only tones that the gain pushes past full scale have to come near the ceiling. 8000 at gain
  // 2.0 peaks at 16000 and never reaches the knee, while 30000 at 1.5 would reach 45000.
  if (c.amplitude * c.gain > 32767) {
    EXPECT_GT(peak, int(0.979 * 32768)) << "full scale comes out near 0.98";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessorGain,
                         ::testing::Values(GainCase{"half", 0.5, 12001}, GainCase{"quarter", 0.25, 30001},
                                           GainCase{"double_quiet", 2.0, 8000}, GainCase{"double_full_scale", 2.0, 32767},
                                           GainCase{"one_and_a_half_loud", 1.5, 30000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected count is in 16 kHz output samples. `laterSpeed` is set in every case, also where it
// equals the first speed.
struct SpeedCase {
  const char* name;
  double speed;
  double laterSpeed;  // set halfway through; NaN-free values only
  double expectedSamples;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class ProcessorSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(ProcessorSpeed, ChangesTheLengthNotThePitch) {
  const auto& c = GetParam();
  QuorvaneLiveAudio audio(c.speed, 1.0);
  const auto input = tone(48000);  // 2 s
  std::vector<int16_t> out;
  for (size_t offset = 0; offset < input.size(); offset += 480) {
    // 24000 is half of the 48000 samples and a multiple of the 480-sample chunk, so this is
    // reached exactly once.
    if (offset == 24000) audio.setSpeed(c.laterSpeed);
    const auto part = samplesOf(audio.process(bytesOf(input.data() + offset, 480)));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto last = samplesOf(audio.finish());
  out.insert(out.end(), last.begin(), last.end());
  // Time stretching does not give an exact length, hence the 2 percent: 640 samples for an
  // expected 32000.
  EXPECT_NEAR(double(out.size()), c.expectedSamples, c.expectedSamples * 0.02);

  // The pitch stays: 300 Hz at 16 kHz is about 600 zero crossings a second.
  int crossings = 0;
  // A sine changes sign twice a period, and the rate is taken over the actual output length.
  // Playing the samples faster instead of stretching them would raise it, to about 840 at speed
  // 1.4.
  for (size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
  EXPECT_NEAR(crossings / (double(out.size()) / 16000), 600, 15);
}

// The 48000 input samples make 32000 at speed 1.0, and the speed divides that: 32000 / 0.8 =
// 40000. When only the second half runs at 1.25, the result is 16000 + 12800 = 28800. A later
// speed outside 0.8 to 1.4, or one that is not finite, leaves the earlier speed in force.
INSTANTIATE_TEST_SUITE_P(Table, ProcessorSpeed,
                         ::testing::Values(SpeedCase{"unit", 1.0, 1.0, 32000}, SpeedCase{"slowest", 0.8, 0.8, 40000},
                                           SpeedCase{"fastest", 1.4, 1.4, 32000 / 1.4},
                                           SpeedCase{"speeds_up_halfway", 1.0, 1.25, 16000 + 16000 / 1.25},
                                           // ignored: the stream keeps its speed
                                           SpeedCase{"zero_ignored", 1.0, 0.0, 32000},
                                           SpeedCase{"too_fast_ignored", 1.2, 1.41, 32000 / 1.2},
                                           SpeedCase{"too_slow_ignored", 1.2, 0.79, 32000 / 1.2},
                                           SpeedCase{"infinity_ignored", 1.2, kInfinity, 32000 / 1.2},
                                           SpeedCase{"nan_ignored", 1.2, kNaN, 32000 / 1.2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InitCase {
  const char* name;
  double speed;
  double gain;
  bool valid;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class ProcessorInit : public ::testing::TestWithParam<InitCase> {};

// A bad value makes the constructor throw, so no half-prepared processor exists. Speed and gain
// share one message.
TEST_P(ProcessorInit, RefusesSpeedsAndGainsOutOfRange) {
  const auto& c = GetParam();
  if (c.valid) {
    QuorvaneLiveAudio audio(c.speed, c.gain);
    EXPECT_FALSE(audio.isFinished());
    EXPECT_TRUE(audio.hasStretch());
    return;
  }
  try {
    QuorvaneLiveAudio audio(c.speed, c.gain);
    FAIL() << "accepted";
  } catch (const QuorvaneLiveError& error) {
    EXPECT_STREQ(error.what(), "无法准备译声音频处理");
  }
}

// Both ends of each range are accepted: 0.8 to 1.4 for speed and 0.25 to 2.0 for gain. NaN has
// cases of its own because it compares false with every bound, so a check that only looks for
// values below or above the range would let it through.
INSTANTIATE_TEST_SUITE_P(Table, ProcessorInit,
                         ::testing::Values(InitCase{"lowest", 0.8, 0.25, true}, InitCase{"highest", 1.4, 2.0, true},
                                           InitCase{"speed_0_79", 0.79, 1.0, false},
                                           InitCase{"speed_1_41", 1.41, 1.0, false},
                                           InitCase{"speed_zero", 0.0, 1.0, false},
                                           InitCase{"speed_infinity", kInfinity, 1.0, false},
                                           InitCase{"speed_nan", kNaN, 1.0, false},
                                           InitCase{"gain_0_24", 1.0, 0.24, false},
                                           InitCase{"gain_2_01", 1.0, 2.01, false},
                                           InitCase{"gain_nan", 1.0, kNaN, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the error's text, or an empty string when the chunk was accepted.
std::string processFailure(QuorvaneLiveAudio& audio, const Bytes& chunk) {
  try {
    audio.process(chunk);
  } catch (const QuorvaneLiveError& error) {
    return error.what();
  }
  return "";
}

// A refused or empty chunk leaves the processor as it was: the response comes
// out exactly as without it.
TEST(QuorvaneLiveAudio, RefusedAndEmptyChunksChangeNothing) {
  const auto input = tone(2400);
  QuorvaneLiveAudio clean(1.0, 1.0);
  const auto expected = run(clean, input, 480).output;

  QuorvaneLiveAudio audio(1.0, 1.0);
  std::vector<int16_t> out;
  for (size_t offset = 0; offset < input.size(); offset += 480) {
    EXPECT_TRUE(audio.process({}).empty());
    // 481 bytes end in half a sample. The 1048578 bytes below are even but two above the limit of
    // 1048576, so each refusal has its own cause.
    EXPECT_EQ(processFailure(audio, Bytes(481, 1)), "译声音频格式无效");
    EXPECT_EQ(processFailure(audio, Bytes(1048578, 0)), "译声音频格式无效");
    const auto part = samplesOf(audio.process(bytesOf(input.data() + offset, 480)));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto last = samplesOf(audio.finish());
  out.insert(out.end(), last.begin(), last.end());
  // The bad chunks came before every good one, so a refusal that had touched the resampler, the
  // fade-in or the held tail would change the output.
  EXPECT_EQ(out, expected);
}

TEST(QuorvaneLiveAudio, FinishedProcessorRefusesChunksAndGivesNothingMore) {
  QuorvaneLiveAudio audio(1.0, 1.0);
  const auto input = tone(4800);
  audio.process(bytesOf(input.data(), input.size()));
  EXPECT_FALSE(audio.finish().empty());
  EXPECT_TRUE(audio.isFinished());
  // Finishing again is allowed and gives nothing, so a caller may end a response twice; a further
  // chunk, however, is an error.
  EXPECT_TRUE(audio.finish().empty());
  EXPECT_EQ(processFailure(audio, bytesOf(input.data(), 480)), "译声音频格式无效");
  audio.setSpeed(1.2);  // ignored, no effect on a finished stream
  EXPECT_TRUE(audio.finish().empty());
}

// 1048576 bytes, or 524288 samples, is the limit itself. The slowest speed stretches them the
// most, to roughly 436900 output samples, so the processor's buffers must cope with that from a
// single call.
TEST(QuorvaneLiveAudio, LargestChunkIsAccepted) {
  QuorvaneLiveAudio audio(0.8, 1.0);
  const auto input = tone(1048576 / 2);
  EXPECT_FALSE(audio.process(bytesOf(input.data(), input.size())).empty());
}

}  // namespace
