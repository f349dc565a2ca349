#pragma once
// Translated speech on the K7 adapter's own USB audio output, which the
// computer sees as an ordinary output device. The desktop shell opens one per
// face-to-face translation, hands it 16 kHz speech per response with a gain,
// asks how much room and backlog there is, cancels responses, and hears
// through `onRendered` how much has actually been played and through
// `onFailure` that the output went away.
//
// The speech waits in K7USBPCMQueue as clamped float samples, gain applied,
// at most 60 s (1920000 bytes of 16-bit PCM); the audio thread pulls it into
// a 16 kHz mono render stream bound to the adapter's device, with silence
// where nothing is queued. What was played reaches the main thread as one
// coalesced report, however many render periods it took.
//
// Main thread only, apart from the queue, which the render thread shares
// under its lock. Destroying a playback stops it first.
//
//   auto usb = co_await K7MacSDK::K7USBPlayback::open(serial);   // throws K7HardwareError, AudioError
//   usb->onRendered = platform::guard(weak, [](Model& m, std::int64_t bytes, std::int64_t ms) { ... });
//   usb->onFailure = platform::guard(weak, [](Model& m) { ... });
//   if (!usb->enqueue(pcm, responseID, gain)) ...;
//   usb->stop();

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Audio.h"
#include "platform/Bytes.h"
#include "platform/runtime/Task.h"

namespace platform {
class Executor;
}

namespace K7MacSDK {

// Queued speech of the USB output, shared between the main thread and the
// render thread. Any thread; every operation holds the lock only briefly.
class K7USBPCMQueue {
 public:
  static constexpr std::int64_t kLimitSamples = 960000;  // 60 s at 16 kHz

  struct Chunk {
    std::string response;
    std::vector<float> samples;  // mono, 16 kHz, in -1...1
    std::size_t offset = 0;      // samples already played
  };

  // Queues 16 kHz mono 16-bit little-endian PCM at `gain`, all or nothing;
  // false for empty or odd PCM, 1920002 bytes or more, a gain that is not
  // finite, or no room.
  bool enqueue(const platform::Bytes& pcm, const std::string& response, double gain);
  // Copies up to `frames` queued samples to `out`, oldest first; returns how many.
  std::size_t pull(float* out, std::size_t frames);
  // Drops the chunks of `response`, keeping the others in order; none drops all.
  void cancel(const std::optional<std::string>& response);
  // Samples queued and not yet played.
  std::int64_t remaining() const;

 private:
  mutable std::mutex lock_;
  std::deque<Chunk> chunks_;
  std::int64_t remaining_ = 0;
};

class K7USBPlayback : public std::enable_shared_from_this<K7USBPlayback> {
 public:
  static constexpr double kSampleRate = 16000;
  static constexpr std::int64_t kCapacityBytes = 2 * K7USBPCMQueue::kLimitSamples;
  static constexpr const char* kCannotSelect = "无法选择 K7 USB 耳机输出";
  static constexpr const char* kNotReady = "K7 USB 耳机输出未就绪";

  // In a task on the main thread: waits for the adapter's output device
  // (K7USB::waitForOutputDevice, which switches its audio on when
  // needed) and starts a playback on it. Passes on the wait's errors.
  static platform::Task<std::shared_ptr<K7USBPlayback>> open(std::string serial);
  // Starts a playback on `device`. Throws K7HardwareError kCannotSelect when
  // the output cannot be bound to it, the audio system's AudioError when it
  // does not start, and K7HardwareError kNotReady when it started elsewhere.
  static std::shared_ptr<K7USBPlayback> create(platform::AudioDeviceID device);

  ~K7USBPlayback();
  K7USBPlayback(const K7USBPlayback&) = delete;
  K7USBPlayback& operator=(const K7USBPlayback&) = delete;

  // Queues speech of one response; false when the output is not running on
  // the adapter's device or the queue refuses it.
  bool enqueue(const platform::Bytes& pcm, const std::string& response, double gain);
  // Drops the queued speech of `response`, or all of it with none.
  void cancel(const std::optional<std::string>& response);
  // Whole milliseconds still queued.
  std::int64_t queueMS() const;
  // Bytes of 16-bit PCM the queue still takes.
  std::int64_t availableBytes() const;
  // Ends the playback for good: no more rendering, reports or failures.
  void stop();

  // Main thread: bytes played since the previous report, and the
  // milliseconds still queued.
  std::function<void(std::int64_t bytes, std::int64_t queueMS)> onRendered;
  // Main thread: the output device went away; the playback has stopped.
  std::function<void()> onFailure;

  platform::AudioDeviceID device() const { return device_; }

 private:
  struct Rendered;

  explicit K7USBPlayback(platform::AudioDeviceID device);
  void begin();
  bool isOnDevice() const;
  void reportRendered();
  void configurationChanged();

  std::shared_ptr<platform::AudioStream> engine_;
  std::shared_ptr<K7USBPCMQueue> fifo_ = std::make_shared<K7USBPCMQueue>();
  std::shared_ptr<Rendered> played_;
  platform::AudioDeviceID device_;
  bool stopped_ = false;
};

}  // namespace K7MacSDK
