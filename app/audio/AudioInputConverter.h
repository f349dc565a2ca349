#pragma once
// Converts microphone tap buffers (interleaved 32-bit float in the device's
// format) to 16-bit mono PCM at a target rate: the conversation audio and the
// room audio take Speech PCM (16 kHz), the voice sample takes 24 kHz.
//
// The resampler's state runs on from one tap buffer to the next, so a stream
// of buffers converts as one signal. Channels are mixed down by their mean.
// Use one converter per capture, on the capture's tap thread only.
//
//   auto converter = AudioInputConverter::make(48000, 2, 16000);
//   platform::Bytes pcm;
//   if (!converter || !converter->convert(samples, 1024, pcm)) { /* failed */ }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Bytes.h"

struct SpeexResamplerState_;

class AudioInputConverter {
 public:
  // Quality of the rate conversion, 0 (fastest) to 10 (best).
  static constexpr int kDefaultQuality = 4;
  static constexpr int kHighQuality = 10;

  // None when the formats cannot be converted (a rate that is not finite and
  // positive, no channels, or a resampler that cannot be made).
  static std::unique_ptr<AudioInputConverter> make(double inputRate, int inputChannels, int outputRate,
                                                   int quality = kDefaultQuality);
  ~AudioInputConverter();
  AudioInputConverter(const AudioInputConverter&) = delete;
  AudioInputConverter& operator=(const AudioInputConverter&) = delete;

  // Appends the converted samples of `frames` input frames to `out` as
  // little-endian signed 16-bit values. False when the resampler fails.
  bool convert(const float* interleaved, size_t frames, platform::Bytes& out);
  // The most output frames one call can produce for `frames` input frames.
  size_t maximumOutputFrames(size_t frames) const;

  int inputChannels() const { return channels_; }
  int outputRate() const { return outputRate_; }

 private:
  AudioInputConverter(SpeexResamplerState_* resampler, double inputRate, int channels, int outputRate);

  SpeexResamplerState_* resampler_;  // none when the rates are equal
  double inputRate_;
  int channels_;
  int outputRate_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
};
