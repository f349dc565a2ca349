#pragma once
// The buffer of one voice-sample recording: converts the microphone's tap
// buffers to 24 kHz mono 16-bit PCM and keeps them until the sample is whole.
//
// Shared between the input tap (append, on the audio thread) and the voice
// sample on the main thread (snapshot, take, close); one lock guards the
// buffer, the first failure, the closed flag and the converter. The whole
// sample is reserved at creation, so appends never reallocate (no stray copy
// of the voice) and never hold more than the sample's length. What the capture
// held is wiped when it is closed or destroyed.
//
//   auto capture = std::make_shared<QuorvaneSampleCapture>(input->format(), 15);
//   input->installTap(1024, [weak = std::weak_ptr(capture)](const platform::AudioTapBuffer& b) {
//     if (auto c = weak.lock()) c->append(b);
//   });
//   if (capture->snapshot().complete) sample = capture->take();

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Audio.h"
#include "platform/Bytes.h"

class AudioInputConverter;

class QuorvaneSampleCapture {
 public:
  static constexpr int kOutputRate = 24000;
  static constexpr std::int64_t kBytesPerSecond = 48000;
  // Input frames converted in one pass, and the passes one tap buffer may take.
  static constexpr std::uint32_t kPassFrames = 1024;
  static constexpr int kMaxPasses = 32;
  static constexpr const char* kNoFormatMessage = "无法准备24 kHz单声道录音";

  struct Snapshot {
    std::int64_t bytes = 0;
    bool complete = false;
    std::optional<std::string> failure;
  };

  // Throws QuorvaneLiveError "无法准备24 kHz单声道录音" unless the microphone's
  // format has a finite rate within 8000 to 192000 Hz and 1 to 8 channels.
  QuorvaneSampleCapture(std::optional<platform::AudioFormat> inputFormat, std::int64_t seconds);
  ~QuorvaneSampleCapture();
  QuorvaneSampleCapture(const QuorvaneSampleCapture&) = delete;
  QuorvaneSampleCapture& operator=(const QuorvaneSampleCapture&) = delete;

  // Audio thread. Converts one tap buffer and keeps what still fits; nothing
  // once closed, failed or whole. A buffer in another format than the
  // microphone's, or a failed conversion, fails the capture.
  void append(const platform::AudioTapBuffer& buffer);
  Snapshot snapshot() const;
  // Closes the capture and hands over what it holds, moved, not copied.
  platform::Bytes take();
  // Closes the capture and wipes what it holds.
  void close();

  std::int64_t targetBytes() const { return targetBytes_; }

 private:
  void fail(const char* text);

  mutable std::mutex lock_;
  const platform::AudioFormat input_;
  const std::int64_t targetBytes_;
  std::unique_ptr<AudioInputConverter> converter_;
  platform::Bytes pcm_;
  platform::Bytes pass_;  // the output of one pass; reserved once, wiped after each
  std::optional<std::string> failure_;
  bool closed_ = false;
};
