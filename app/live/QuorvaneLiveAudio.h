#pragma once
// The processor of one translated response: cloud speech PCM (24 kHz) in,
// speech PCM (16 kHz) out at the lane's playback speed, with a gain, starting
// and ending without clicks.
//
// The chain is the resampler (codec/quorvane_resampler.h), a Sonic
// time-stretch stream (speed without pitch), the gain with a soft knee above
// 1.0, a 64-sample fade-in over the first samples ever emitted, and a held-back
// tail of 64 samples so that `finish()` can fade the end out. The output of
// `process` therefore lags the converted speech by 64 samples.
//
//   auto audio = std::make_shared<QuorvaneLiveAudio>(speed, 1.0);
//   out = audio->process(chunk);   // for every chunk of the response
//   audio->setSpeed(1.1);          // at any time before finish
//   last = audio->finish();        // once, when the response ends
//
// Failures throw QuorvaneLiveError with the user-facing message. Not safe for
// concurrent use: one serial queue drives each processor.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/quorvane_resampler.h"
#include "platform/Bytes.h"

struct sonicStreamStruct;  // sonic.h's sonicStream

class QuorvaneLiveAudio {
 public:
  // Speed 0.8...1.4, gain 0.25...2.0, both finite.
  QuorvaneLiveAudio(double speed, double gain);
  ~QuorvaneLiveAudio();
  QuorvaneLiveAudio(const QuorvaneLiveAudio&) = delete;
  QuorvaneLiveAudio& operator=(const QuorvaneLiveAudio&) = delete;

  // Applies to samples the stream has not produced yet; ignored once finished
  // or when the speed is not finite and within 0.8...1.4.
  void setSpeed(double speed);
  // One chunk of cloud speech PCM (even size, at most 1 MiB); may return nothing yet.
  platform::Bytes process(std::span<const std::uint8_t> chunk);
  // The rest of the response, faded out. A second call returns nothing.
  platform::Bytes finish();
  // As above, written into `out` (its contents replaced, its storage reused;
  // unspecified after a failure). `chunk` may be `out` itself: it is read
  // whole before anything is written.
  void process(std::span<const std::uint8_t> chunk, platform::Bytes& out);
  void finish(platform::Bytes& out);

  bool isFinished() const { return finished; }
  bool hasStretch() const { return stretch != nullptr; }

 private:
  struct Release {
    void operator()(quorvane_resampler* state) const noexcept;
    void operator()(sonicStreamStruct* stream) const noexcept;
  };

  // Resamples a chunk (or the flush) into the stretch stream.
  void feed(std::span<const std::uint8_t> chunk, bool flush);
  int streamAvailable() const;
  // Appends what the stretch stream has ready, with the gain applied.
  void appendStream(platform::Bytes& pcm);
  // Reads `available` samples of the stretch stream into `into` (2-byte aligned), with the gain applied.
  void readStream(std::uint8_t* into, int available);
  void applyGain(std::span<std::int16_t> samples) const;
  void fadeIn(platform::Bytes& pcm);

  std::unique_ptr<quorvane_resampler, Release> resampler;
  std::unique_ptr<sonicStreamStruct, Release> stretch;
  double gain = 1.0;
  bool finished = false;
  int onsetSamples = 0;
  platform::Bytes pendingTail;
};
