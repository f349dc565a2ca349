/*
 * Drives the resampler's C interface from creation to destruction and checks the 16-bit samples
 * that come out for 24 kHz input. Helpers build a sine wave, cut it into pushes, and join the
 * buffers from the pushes and the closing flush into one output. The calls have a fixed order:
 * create, push, flush once, destroy, with each returned buffer released before its pointer is
 * overwritten. The table tests vary chunk sizes and push sizes; the rest cover timing, alignment,
 * the end of the stream and null arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "codec/quorvane_resampler.h"

namespace {

// Lets unique_ptr destroy the handle even when a failed ASSERT leaves the test early.
struct ResamplerDeleter {
  void operator()(quorvane_resampler* r) const { quorvane_resampler_destroy(r); }
};
using Resampler = std::unique_ptr<quorvane_resampler, ResamplerDeleter>;

// Sample i is the wave at time i/rate, so tones at two rates can be compared: sample 3 at 24000
// and sample 2 at 16000 both lie at 125 microseconds. The amplitude must stay within 32767 to fit
// int16_t.
std::vector<int16_t> tone(size_t samples, int rate, double hz = 440, double amplitude = 10000) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  }
  return pcm;
}

// Appends what one push or flush handed out and releases its buffer.
void take(int16_t* buffer, size_t bytes, std::vector<int16_t>& into) {
  // These checks are EXPECT, not ASSERT, because an early return would skip the release below.
  EXPECT_EQ(bytes % 2, 0u);
  EXPECT_EQ(buffer == nullptr, bytes == 0);
  if (buffer) into.insert(into.end(), buffer, buffer + bytes / 2);
  quorvane_resampler_release(buffer);
}

// Chunk sizes are in samples and must include a nonzero one, or the loop never advances.
std::vector<int16_t> resample(const std::vector<int16_t>& input, const std::vector<size_t>& chunking) {
  Resampler r(quorvane_resampler_create());
  EXPECT_TRUE(r);
  std::vector<int16_t> output;
  size_t offset = 0;
  for (size_t i = 0; offset < input.size(); ++i) {
    // The last chunk shrinks to what is left: 10001 samples in chunks of 7, 13, 1, 250 end with a
    // chunk of 224.
    const size_t n = std::min(chunking[i % chunking.size()], input.size() - offset);
    int16_t* out = nullptr;
    size_t bytes = 0;
    EXPECT_EQ(quorvane_resampler_push(r.get(), reinterpret_cast<const uint8_t*>(input.data() + offset), n * 2, &out,
                                      &bytes),
              0);
    take(out, bytes, output);
    offset += n;
  }
  int16_t* out = nullptr;
  size_t bytes = 0;
  // The flush hands out the samples still held back, without which the total would fall short.
  EXPECT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  take(out, bytes, output);
  return output;
}

struct ChunkingCase {
  const char* name;
  size_t samples;
  std::vector<size_t> chunking;  // repeated until the input is used up
};
void PrintTo(const ChunkingCase& c, std::ostream* os) { *os << c.name; }

class ResamplerChunking : public ::testing::TestWithParam<ChunkingCase> {};

// Whatever the chunking, the stream is the same: exactly ceil(2n/3) samples,
// sample for sample equal to converting the whole input at once.
TEST_P(ResamplerChunking, TotalIsExactAndIndependentOfChunking) {
  const auto& c = GetParam();
  const auto input = tone(c.samples, 24000);
  const auto chunked = resample(input, c.chunking);
  // Integer form of the rounding up: 301 samples give 604 / 3 = 201, where 602 / 3 alone would
  // give 200.
  EXPECT_EQ(chunked.size(), (c.samples * 2 + 2) / 3);
  // The reference is a single push, so a case may not have more samples than the largest push
  // allows.
  EXPECT_EQ(chunked, resample(input, {c.samples}));
}

// The names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ResamplerChunking,
    ::testing::Values(ChunkingCase{"one_sample", 1, {1}}, ChunkingCase{"three_samples", 3, {3}},
                      ChunkingCase{"two_samples_one_by_one", 2, {1}}, ChunkingCase{"ms20_once", 480, {480}},
                      ChunkingCase{"second_in_ms20", 24000, {480}}, ChunkingCase{"odd_sizes", 10001, {7, 13, 1, 250}},
                      ChunkingCase{"sample_by_sample", 301, {1}},
                      ChunkingCase{"largest_push", QUORVANE_RESAMPLER_MAX_PUSH_BYTES / 2, {524288}}),
    [](const auto& info) { return std::string(info.param.name); });

// The filter's delay is skipped: a 24 kHz tone comes out as the same tone at
// 16 kHz from the first sample on, not shifted.
TEST(Resampler, OutputStartsAtTheFirstInputSample) {
  const auto out = resample(tone(4800, 24000), {480});
  const auto expected = tone(out.size(), 16000);
  // The tolerance is 2% of the amplitude. Near a zero crossing this tone moves about 1728 per
  // output sample, so a shift of one sample would fail. The first and last 100 samples are left
  // out.
  for (size_t i = 100; i < out.size() - 100; ++i) ASSERT_NEAR(out[i], expected[i], 200) << i;
}

TEST(Resampler, UnalignedInputConvertsLikeAligned) {
  const auto input = tone(960, 24000);
  // The spare byte lets the samples start at an odd address, which an int16_t pointer may not
  // have.
  std::vector<uint8_t> shifted(input.size() * 2 + 1);
  std::memcpy(shifted.data() + 1, input.data(), input.size() * 2);
  Resampler r(quorvane_resampler_create());
  ASSERT_TRUE(r);
  int16_t* out = nullptr;
  size_t bytes = 0;
  ASSERT_EQ(quorvane_resampler_push(r.get(), shifted.data() + 1, input.size() * 2, &out, &bytes), 0);
  std::vector<int16_t> got;
  take(out, bytes, got);
  ASSERT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  take(out, bytes, got);
  EXPECT_EQ(got, resample(input, {960}));
}

struct PushCase {
  const char* name;
  size_t bytes;
  bool nullInput;
  int32_t expected;
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class ResamplerPush : public ::testing::TestWithParam<PushCase> {};

// A refused push hands out nothing and leaves the totals alone: the stream's
// total still counts only the accepted pushes.
TEST_P(ResamplerPush, RefusesBadSizesWithoutTouchingTheTotals) {
  const auto& c = GetParam();
  Resampler r(quorvane_resampler_create());
  ASSERT_TRUE(r);
  // Two bytes beyond the limit, so the oversized case still points at real memory. Only sample
  // counts are checked, so the content is arbitrary.
  const std::vector<uint8_t> input(QUORVANE_RESAMPLER_MAX_PUSH_BYTES + 2, 0x11);
  // Neither start value is a valid empty result, so the checks below prove that the push itself
  // wrote null and 0.
  int16_t* out = reinterpret_cast<int16_t*>(1);
  size_t bytes = 99;
  EXPECT_EQ(quorvane_resampler_push(r.get(), c.nullInput ? nullptr : input.data(), c.bytes, &out, &bytes), c.expected);
  size_t accepted = c.expected == 0 ? c.bytes / 2 : 0;
  // An accepted empty push must also hand out nothing; the largest push is left to the final
  // total.
  if (c.expected != 0 || c.bytes == 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bytes, 0u);
  }
  std::vector<int16_t> got;
  take(out, bytes, got);

  // The same handle must still work after a refusal. With nothing accepted before, these 150
  // samples give 302 / 3 = 100 at the end.
  ASSERT_EQ(quorvane_resampler_push(r.get(), input.data(), 300, &out, &bytes), 0);
  take(out, bytes, got);
  accepted += 150;
  ASSERT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  take(out, bytes, got);
  EXPECT_EQ(got.size(), (accepted * 2 + 2) / 3);
}

// A null input is accepted with zero bytes and refused with 480. The oversized case adds a whole
// sample, keeping the byte count even so that only the limit can refuse it.
INSTANTIATE_TEST_SUITE_P(Table, ResamplerPush,
                         ::testing::Values(PushCase{"empty", 0, false, 0}, PushCase{"empty_without_input", 0, true, 0},
                                           PushCase{"odd", 481, false, -1},
                                           PushCase{"largest", QUORVANE_RESAMPLER_MAX_PUSH_BYTES, false, 0},
                                           PushCase{"one_sample_too_many", QUORVANE_RESAMPLER_MAX_PUSH_BYTES + 2, false, -1},
                                           PushCase{"missing_input", 480, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resampler, FlushEndsTheStreamForGood) {
  Resampler r(quorvane_resampler_create());
  ASSERT_TRUE(r);
  const auto input = tone(480, 24000);
  int16_t* out = nullptr;
  size_t bytes = 0;
  ASSERT_EQ(quorvane_resampler_push(r.get(), reinterpret_cast<const uint8_t*>(input.data()), 960, &out, &bytes), 0);
  quorvane_resampler_release(out);
  ASSERT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  EXPECT_GT(bytes, 0u);
  quorvane_resampler_release(out);

  // A second flush succeeds with nothing to give, while a push after the flush is an error.
  EXPECT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(quorvane_resampler_push(r.get(), reinterpret_cast<const uint8_t*>(input.data()), 960, &out, &bytes), -1);
  EXPECT_EQ(out, nullptr);
  // Even an empty push, accepted on an open stream, is refused now.
  EXPECT_EQ(quorvane_resampler_push(r.get(), reinterpret_cast<const uint8_t*>(input.data()), 0, &out, &bytes), -1);
}

TEST(Resampler, FlushWithoutPushGivesNothingAndEndsTheStream) {
  Resampler r(quorvane_resampler_create());
  ASSERT_TRUE(r);
  int16_t* out = nullptr;
  size_t bytes = 7;
  EXPECT_EQ(quorvane_resampler_flush(r.get(), &out, &bytes), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bytes, 0u);
  // A valid one-sample push, so the refusal can only come from the ended stream.
  const int16_t sample = 1;
  EXPECT_EQ(quorvane_resampler_push(r.get(), reinterpret_cast<const uint8_t*>(&sample), 2, &out, &bytes), -1);
}

// Each push or flush here lacks exactly one argument, so each null check is tested on its own.
TEST(Resampler, MissingArgumentsFail) {
  Resampler r(quorvane_resampler_create());
  ASSERT_TRUE(r);
  const int16_t sample = 1;
  const auto* in = reinterpret_cast<const uint8_t*>(&sample);
  int16_t* out = nullptr;
  size_t bytes = 0;
  EXPECT_EQ(quorvane_resampler_push(nullptr, in, 2, &out, &bytes), -1);
  EXPECT_EQ(quorvane_resampler_push(r.get(), in, 2, nullptr, &bytes), -1);
  EXPECT_EQ(quorvane_resampler_push(r.get(), in, 2, &out, nullptr), -1);
  EXPECT_EQ(quorvane_resampler_flush(nullptr, &out, &bytes), -1);
  EXPECT_EQ(quorvane_resampler_flush(r.get(), nullptr, &bytes), -1);
  EXPECT_EQ(quorvane_resampler_flush(r.get(), &out, nullptr), -1);
  // Both calls must accept null; the test passes by getting through them.
  quorvane_resampler_release(nullptr);
  quorvane_resampler_destroy(nullptr);
}

}  // namespace
