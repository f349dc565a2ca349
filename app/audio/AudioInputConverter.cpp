/*
 * Averages interleaved float channels into mono, changes the rate with a single-channel Speex
 * resampler when the rates differ, and appends the result as 16-bit bytes. make does the
 * validation, so convert can divide by the channel count and maximumOutputFrames by the input
 * rate. mono_ and resampled_ are scratch buffers that keep their capacity between calls. They and
 * the resampler state change without a lock, so calls on one object must not overlap.
 */
#include "app/audio/AudioInputConverter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <limits>

std::unique_ptr<AudioInputConverter> AudioInputConverter::make(double inputRate, int inputChannels, int outputRate,
                                                               int quality) {
  // The finite test is needed for NaN, which would slip past both range comparisons because they
  // are false for it. The upper bound keeps the rounding below within range.
  if (!std::isfinite(inputRate) || inputRate < 1 || inputRate > std::numeric_limits<int32_t>::max() ||
      inputChannels < 1 || outputRate < 1) {
    return nullptr;
  }
  SpeexResamplerState* resampler = nullptr;
  // The rate is rounded to whole hertz, so 44099.6 becomes 44100. The rounded value is also what
  // the constructor gets, so the size estimate uses the same ratio as the resampler.
  const auto inRate = static_cast<spx_uint32_t>(std::lround(inputRate));
  if (inRate != static_cast<spx_uint32_t>(outputRate)) {
    int error = RESAMPLER_ERR_SUCCESS;
    resampler = speex_resampler_init(1, inRate, static_cast<spx_uint32_t>(outputRate),
                                     std::clamp(quality, 0, 10), &error);
    if (!resampler || error != RESAMPLER_ERR_SUCCESS) {
      if (resampler) speex_resampler_destroy(resampler);
      return nullptr;
    }
    // Without this the first buffer starts with the filter's delay of silence.
    speex_resampler_skip_zeros(resampler);
  }
  return std::unique_ptr<AudioInputConverter>(
      new AudioInputConverter(resampler, static_cast<double>(inRate), inputChannels, outputRate));
}

AudioInputConverter::AudioInputConverter(SpeexResamplerState_* resampler, double inputRate, int channels,
                                         int outputRate)
    : resampler_(resampler), inputRate_(inputRate), channels_(channels), outputRate_(outputRate) {}

AudioInputConverter::~AudioInputConverter() {
  if (resampler_) speex_resampler_destroy(resampler_);
}

size_t AudioInputConverter::maximumOutputFrames(size_t frames) const {
  // For 1024 frames from 48000 to 16000 Hz this is 342 + 64 = 406. The 64 is headroom above the
  // plain ratio.
  return static_cast<size_t>(std::ceil(static_cast<double>(frames) * outputRate_ / inputRate_)) + 64;
}

bool AudioInputConverter::convert(const float* interleaved, size_t frames, platform::Bytes& out) {
  if (frames == 0) return true;
  if (!interleaved) return false;
  mono_.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const float* frame = interleaved + i * static_cast<size_t>(channels_);
    float sum = 0;
    for (int c = 0; c < channels_; ++c) sum += frame[c];
    mono_[i] = sum / static_cast<float>(channels_);
  }
  const float* samples = mono_.data();
  size_t produced = frames;
  if (resampler_) {
    resampled_.resize(maximumOutputFrames(frames));
    spx_uint32_t inLength = static_cast<spx_uint32_t>(frames);
    spx_uint32_t outLength = static_cast<spx_uint32_t>(resampled_.size());
    // Speex overwrites both lengths with what it consumed and what it wrote. Input left over would
    // be lost when mono_ is refilled, so partial consumption counts as a failure. Nothing has been
    // appended to out at this point.
    if (speex_resampler_process_float(resampler_, 0, mono_.data(), &inLength, resampled_.data(), &outLength) !=
            RESAMPLER_ERR_SUCCESS ||
        inLength != frames) {
      return false;
    }
    samples = resampled_.data();
    produced = outLength;
  }
  const size_t start = out.size();
  out.resize(start + produced * 2);
  for (size_t i = 0; i < produced; ++i) {
    // NaN is replaced before the clamp, which would let it through to an undefined integer
    // conversion.
    const float sample = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
    const float scaled = std::nearbyint(sample * 32768.0f);
    // Full scale 1.0 becomes 32768, one more than int16_t holds, and is cut to 32767; -1.0 fits
    // exactly as -32768.
    const auto value = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    // The low byte goes first: -2 is 0xFFFE and is stored as FE, FF.
    out[start + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
    out[start + 2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  }
  return true;
}
