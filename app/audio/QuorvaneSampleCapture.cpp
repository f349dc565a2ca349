/*
 * Turns tap buffers into a sample of an exact byte length. The audio thread appends in small
 * passes through a reused scratch buffer, while the main thread polls a snapshot and then takes or
 * closes the result. Reaching the target, a first failure or a close each ends the intake for
 * good, and later buffers are ignored.
 */
#include "app/audio/QuorvaneSampleCapture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/audio/AudioInputConverter.h"
#include "platform/Crypto.h"
#include "platform/Errors.h"

namespace {

constexpr double kMinInputRate = 8000;
constexpr double kMaxInputRate = 192000;
constexpr std::uint32_t kMaxInputChannels = 8;

constexpr const char* kConversionFailed = "麦克风音频转换失败，请重新录制";
constexpr const char* kConversionUnfinished = "录音转换未能及时结束";

platform::AudioFormat checkedFormat(const std::optional<platform::AudioFormat>& format) {
  // The finite test is needed beside the range: NaN compares false with both limits and would pass
  // them.
  if (!format || !std::isfinite(format->sampleRate) || format->sampleRate < kMinInputRate ||
      format->sampleRate > kMaxInputRate || format->channels < 1 || format->channels > kMaxInputChannels)
    throw QuorvaneLiveError(QuorvaneSampleCapture::kNoFormatMessage);
  return *format;
}

}  // namespace

// Members are initialised in declaration order, so the format is checked before a converter is
// made for it. For 15 seconds the target is 720000 bytes.
QuorvaneSampleCapture::QuorvaneSampleCapture(std::optional<platform::AudioFormat> inputFormat, std::int64_t seconds)
    : input_(checkedFormat(inputFormat)),
      targetBytes_(seconds * kBytesPerSecond),
      converter_(AudioInputConverter::make(input_.sampleRate, static_cast<int>(input_.channels), kOutputRate,
                                           AudioInputConverter::kHighQuality)) {
  if (!converter_ || targetBytes_ <= 0) throw QuorvaneLiveError(kNoFormatMessage);
  pcm_.reserve(static_cast<std::size_t>(targetBytes_));
  pass_.reserve(converter_->maximumOutputFrames(kPassFrames) * 2);
}

// The pass buffer is wiped after every pass, so only the sample is left.
QuorvaneSampleCapture::~QuorvaneSampleCapture() { platform::crypto::wipe(pcm_); }

void QuorvaneSampleCapture::fail(const char* text) {
  // The first failure is kept, so the reported text names the original cause.
  if (!failure_) failure_ = text;
}

void QuorvaneSampleCapture::append(const platform::AudioTapBuffer& buffer) {
  std::lock_guard lock(lock_);
  const auto target = static_cast<std::size_t>(targetBytes_);
  if (closed_ || failure_ || pcm_.size() >= target) return;
  if (buffer.format != input_ || (!buffer.samples && buffer.frames > 0)) return fail(kConversionFailed);

  std::uint32_t done = 0;
  for (int pass = 0; done < buffer.frames; ++pass) {
    // 32 passes of 1024 frames cover 32768 frames; a buffer with one frame more fails the capture
    // instead of holding the audio thread longer.
    if (pass == kMaxPasses) return fail(kConversionUnfinished);
    const std::uint32_t frames = std::min(kPassFrames, buffer.frames - done);
    const float* samples = buffer.samples + std::size_t{done} * input_.channels;
    const bool converted = converter_->convert(samples, frames, pass_);
    // Cuts the last pass at the target, which is why snapshot can test for completeness with plain
    // equality.
    const std::size_t keep = std::min(target - pcm_.size(), pass_.size());
    if (converted) pcm_.insert(pcm_.end(), pass_.begin(), pass_.begin() + static_cast<std::ptrdiff_t>(keep));
    platform::crypto::wipe(pass_);  // keeps its capacity for the next pass
    if (!converted) return fail(kConversionFailed);
    if (pcm_.size() >= target) return;
    done += frames;
  }
}

QuorvaneSampleCapture::Snapshot QuorvaneSampleCapture::snapshot() const {
  std::lock_guard lock(lock_);
  const auto bytes = static_cast<std::int64_t>(pcm_.size());
  return {bytes, bytes == targetBytes_, failure_};
}

platform::Bytes QuorvaneSampleCapture::take() {
  std::lock_guard lock(lock_);
  closed_ = true;
  // Leaves an empty buffer behind, so a snapshot after take reports 0 bytes and not complete.
  return std::exchange(pcm_, {});
}

void QuorvaneSampleCapture::close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  platform::crypto::wipe(pcm_);
  pcm_ = {};
}
