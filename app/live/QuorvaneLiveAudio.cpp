/*
 * Turns translated speech chunks into time-stretched 16 kHz samples. Each chunk passes through the
 * resampler into the Sonic stream (feed), and what that stream has ready is read back with the
 * gain applied (readStream). process() holds back the last samples in pendingTail and fades in the
 * first ones emitted, with onsetSamples carrying the ramp's progress across calls. finish() drains
 * both stages in order, releases the tail and fades out the end; after it process() throws and
 * setSpeed() does nothing.
 */
#include "app/live/QuorvaneLiveAudio.h"

#include <sonic.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Errors.h"

namespace {

constexpr int kRate = 16000;
constexpr double kMinSpeed = 0.8;
constexpr double kMaxSpeed = 1.4;
constexpr std::size_t kMaxChunkBytes = 1048576;
constexpr std::size_t kMaxResampledBytes = 2097152;
constexpr int kMaxStreamSamples = 1048576;
constexpr int kEdgeSamples = 64;  // fade-in, fade-out and held-back tail
constexpr std::size_t kTailBytes = kEdgeSamples * 2;

bool validSpeed(double speed) { return std::isfinite(speed) && speed >= kMinSpeed && speed <= kMaxSpeed; }

// Sonic crashes on a speed of 0; nothing outside the valid range reaches it.
void setStreamSpeed(sonicStream stream, double speed) {
  sonicSetSpeed(stream, std::clamp(static_cast<float>(speed), static_cast<float>(kMinSpeed),
                                   static_cast<float>(kMaxSpeed)));
}

std::int16_t sampleAt(const platform::Bytes& pcm, std::size_t index) {
  std::int16_t sample;
  std::memcpy(&sample, pcm.data() + index * 2, 2);
  return sample;
}

void setSample(platform::Bytes& pcm, std::size_t index, int value) {
  const auto sample = static_cast<std::int16_t>(value);
  std::memcpy(pcm.data() + index * 2, &sample, 2);
}

// Scales the last non-zero sample to 0 and the 63 before it by k/63, nearest first.
void fadeOut(platform::Bytes& pcm) {
  // Trailing zeros are skipped so that the ramp falls on the last audible samples and is not spent
  // on silence.
  std::size_t last = pcm.size() / 2;
  while (last > 0 && sampleAt(pcm, last - 1) == 0) --last;
  if (last == 0) return;
  const std::size_t end = last - 1;
  // Short audio gets a partial ramp: with 10 samples, k runs from 0 to 9 and the first sample is
  // scaled by 9/63.
  for (std::size_t k = 0; k <= std::min<std::size_t>(end, kEdgeSamples - 1); ++k) {
    setSample(pcm, end - k, sampleAt(pcm, end - k) * static_cast<int>(k) / (kEdgeSamples - 1));
  }
}

}  // namespace

void QuorvaneLiveAudio::Release::operator()(quorvane_resampler* state) const noexcept {
  quorvane_resampler_destroy(state);
}

void QuorvaneLiveAudio::Release::operator()(sonicStreamStruct* stream) const noexcept { sonicDestroyStream(stream); }

QuorvaneLiveAudio::QuorvaneLiveAudio(double speed, double gain) {
  if (!validSpeed(speed) || !std::isfinite(gain) || gain < 0.25 || gain > 2.0) {
    throw QuorvaneLiveError("无法准备译声音频处理");
  }
  resampler.reset(quorvane_resampler_create());
  if (!resampler) throw QuorvaneLiveError("无法准备译声音频处理");
  stretch.reset(sonicCreateStream(kRate, 1));
  if (!stretch) throw QuorvaneLiveError("无法准备译声音频处理");
  this->gain = gain;
  setStreamSpeed(stretch.get(), speed);
  sonicSetPitch(stretch.get(), 1.0f);
  sonicSetRate(stretch.get(), 1.0f);
  sonicSetVolume(stretch.get(), 1.0f);
  sonicSetQuality(stretch.get(), 0);
}

QuorvaneLiveAudio::~QuorvaneLiveAudio() = default;

void QuorvaneLiveAudio::setSpeed(double speed) {
  if (!finished && validSpeed(speed) && stretch) setStreamSpeed(stretch.get(), speed);
}

platform::Bytes QuorvaneLiveAudio::process(std::span<const std::uint8_t> chunk) {
  platform::Bytes out;
  process(chunk, out);
  return out;
}

platform::Bytes QuorvaneLiveAudio::finish() {
  platform::Bytes out;
  finish(out);
  return out;
}

void QuorvaneLiveAudio::process(std::span<const std::uint8_t> chunk, platform::Bytes& out) {
  if (finished || chunk.size() % 2 != 0 || chunk.size() > kMaxChunkBytes) {
    throw QuorvaneLiveError("译声音频格式无效");
  }
  // All of the chunk is read here, before `out` (which may hold it) is written.
  const int available = chunk.empty() ? 0 : (feed(chunk, false), streamAvailable());
  // With nothing ready, pendingTail and the fade-in position stay as they are for the next chunk.
  if (available <= 0) {
    out.clear();
    return;
  }

  // The held tail, then the new speech read straight in behind it. `out` is
  // resized, not cleared: what it held is overwritten, and only bytes beyond
  // its last size are filled first.
  const std::size_t held = pendingTail.size();
  out.resize(held + static_cast<std::size_t>(available) * 2);
  if (held > 0) std::memcpy(out.data(), pendingTail.data(), held);
  readStream(out.data() + held, available);
  // With 128 bytes held and 320 new samples, out has 768 bytes: 640 are emitted and the last 128
  // become the new tail. If there are 64 samples or fewer in all, everything is held and out ends
  // up empty.
  const auto tail = out.end() - static_cast<std::ptrdiff_t>(std::min(out.size(), kTailBytes));
  pendingTail.assign(tail, out.end());
  out.erase(tail, out.end());
  fadeIn(out);
}

void QuorvaneLiveAudio::finish(platform::Bytes& out) {
  out.clear();
  if (finished) return;
  // Set before the work, so a finish that throws still counts as finished and cannot be run again
  // on half-drained stages.
  finished = true;
  out.assign(pendingTail.begin(), pendingTail.end());
  pendingTail.clear();
  // The resampler is flushed first because its last samples still have to pass through Sonic;
  // flushing Sonic earlier would leave them behind it.
  feed({}, true);
  appendStream(out);
  if (!stretch || !sonicFlushStream(stretch.get())) throw QuorvaneLiveError("译声音频收尾失败");
  appendStream(out);
  // The tail was held back before any fade-in, so a very short response receives the rest of the
  // opening ramp here and then the closing one.
  fadeIn(out);
  fadeOut(out);
}

void QuorvaneLiveAudio::feed(std::span<const std::uint8_t> chunk, bool flush) {
  if (!resampler || !stretch) throw QuorvaneLiveError("无法准备译声音频");
  std::int16_t* samples = nullptr;
  std::size_t bytes = 0;
  const std::int32_t result = flush ? quorvane_resampler_flush(resampler.get(), &samples, &bytes)
                                    : quorvane_resampler_push(resampler.get(), chunk.data(), chunk.size(), &samples,
                                                              &bytes);
  // Ownership is taken before the checks below, so the buffer is released even when one of them
  // throws.
  const std::unique_ptr<std::int16_t, decltype(&quorvane_resampler_release)> owned(samples,
                                                                                   &quorvane_resampler_release);
  if (result != 0 || bytes > kMaxResampledBytes || bytes % 2 != 0) throw QuorvaneLiveError("译声采样转换失败");
  // The resampler's buffer is ours, so Sonic's non-const input needs no cast.
  if (bytes >= 2 && (!samples || !sonicWriteShortToStream(stretch.get(), samples, static_cast<int>(bytes / 2)))) {
    throw QuorvaneLiveError("译声变速处理失败");
  }
}

int QuorvaneLiveAudio::streamAvailable() const {
  const int available = sonicSamplesAvailable(stretch.get());
  if (available > kMaxStreamSamples) throw QuorvaneLiveError("译声音频缓冲过大");
  return available;
}

void QuorvaneLiveAudio::appendStream(platform::Bytes& pcm) {
  const int available = streamAvailable();
  if (available <= 0) return;
  const std::size_t start = pcm.size();
  pcm.resize(start + static_cast<std::size_t>(available) * 2);
  readStream(pcm.data() + start, available);
}

void QuorvaneLiveAudio::readStream(std::uint8_t* into, int available) {
  // Bytes start aligned and every offset used is even: the samples can be written in place.
  auto* samples = reinterpret_cast<std::int16_t*>(into);
  if (sonicReadShortFromStream(stretch.get(), samples, available) < available) {
    throw QuorvaneLiveError("译声音频未完整输出");
  }
  applyGain({samples, static_cast<std::size_t>(available)});
}

void QuorvaneLiveAudio::applyGain(std::span<std::int16_t> samples) const {
  // Unity gain leaves the samples bit for bit as Sonic produced them.
  if (gain == 1.0) return;
  for (auto& sample : samples) {
    // Sample 32767 at gain 2 gives x of about 2; the knee brings that to about 0.98, stored as
    // 32113.
    const double x = sample / 32768.0 * gain;
    double a = std::fabs(x);
    // Above 1.0 the level bends towards 0.98 of full scale instead of clipping.
    if (gain > 1.0 && a > 0.875) a = 0.875 + 0.105 * std::tanh((a - 0.875) / 0.105);
    const double y = std::copysign(a * 32768.0, x);
    // Rounds halves away from zero. The constant is the largest double below 0.5; adding 0.5
    // itself could push a value just under a half up to the next integer.
    const double rounded = std::trunc(y + std::copysign(0.49999999999999994, y));
    sample = static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
  }
}

void QuorvaneLiveAudio::fadeIn(platform::Bytes& pcm) {
  // The ramp continues across calls: if the first output has 40 samples they are scaled by 0/63 to
  // 39/63, and the next output starts at 40/63. Once 64 samples have passed, count is 0 and
  // nothing changes.
  const int count = static_cast<int>(std::min<std::size_t>(kEdgeSamples - onsetSamples, pcm.size() / 2));
  for (int j = 0; j < count; ++j) {
    const auto index = static_cast<std::size_t>(j);
    setSample(pcm, index, sampleAt(pcm, index) * (onsetSamples + j) / (kEdgeSamples - 1));
  }
  onsetSamples += count;
}
