/*
 * Plays queued speech on one output device and reports how much was rendered. `enqueue` converts
 * PCM to floats, the render callback pulls them under the queue's lock, and the byte count returns
 * through `Rendered` and a posted task to `onRendered`. A shared pointer must own the object
 * before `begin` runs, because `begin` takes weak references to it. `stop` is final, as nothing
 * clears `stopped_` again.
 */
#include "headset/K7USBPlayback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "headset/K7USB.h"
#include "platform/Errors.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Guard.h"

namespace K7MacSDK {

// --- the queue -----------------------------------------------------------------

bool K7USBPCMQueue::enqueue(const platform::Bytes& pcm, const std::string& response, double gain) {
  if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() >= 2 * kLimitSamples + 2 || !std::isfinite(gain)) return false;
  Chunk chunk{response, std::vector<float>(pcm.size() / 2), 0};
  const double scale = gain / 32768;
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    // Bytes 00 40 give 16384, which is 0.5 at gain 1; at gain 3 the 1.5 is clamped to 1.
    chunk.samples[i] = std::max(std::min(static_cast<float>(s * scale), 1.0f), -1.0f);
  }
  const auto count = static_cast<std::int64_t>(chunk.samples.size());
  // Locked only after the conversion, so the render thread never waits for that loop.
  std::lock_guard lock(lock_);
  if (remaining_ + count > kLimitSamples) return false;
  chunks_.push_back(std::move(chunk));
  remaining_ += count;
  return true;
}

std::size_t K7USBPCMQueue::pull(float* out, std::size_t frames) {
  std::lock_guard lock(lock_);
  std::size_t copied = 0;
  // With 40 samples left in the first chunk and 200 in the next, a pull of 128 copies 40, drops
  // that chunk and copies 88. Each pass advances because `enqueue` refuses empty PCM.
  while (copied < frames && !chunks_.empty()) {
    auto& chunk = chunks_.front();
    const auto n = std::min(chunk.samples.size() - chunk.offset, frames - copied);
    std::copy_n(chunk.samples.begin() + static_cast<std::ptrdiff_t>(chunk.offset), n, out + copied);
    chunk.offset += n;
    copied += n;
    remaining_ -= static_cast<std::int64_t>(n);
    if (chunk.offset == chunk.samples.size()) chunks_.pop_front();
  }
  return copied;
}

void K7USBPCMQueue::cancel(const std::optional<std::string>& response) {
  std::lock_guard lock(lock_);
  if (response) {
    std::erase_if(chunks_, [&](const Chunk& chunk) { return chunk.response == *response; });
  } else {
    chunks_.clear();
  }
  // Recounted from the offsets, since a chunk may be partly played: 1000 samples with 300 pulled
  // count as 700.
  remaining_ = 0;
  for (const auto& chunk : chunks_) remaining_ += static_cast<std::int64_t>(chunk.samples.size() - chunk.offset);
}

std::int64_t K7USBPCMQueue::remaining() const {
  std::lock_guard lock(lock_);
  return remaining_;
}

// --- rendered reports ------------------------------------------------------------

// Carries the bytes rendered on the audio thread to one report on the main
// thread: additions made before the report runs are merged into it.
struct K7USBPlayback::Rendered : std::enable_shared_from_this<Rendered> {
  platform::Executor* executor = nullptr;
  // Weak, so a report waiting in the executor does not keep the playback alive.
  std::weak_ptr<K7USBPlayback> owner;
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> posted{false};
  std::atomic<bool> cancelled{false};

  // Audio thread.
  void add(std::int64_t n) {
    if (cancelled.load()) return;
    bytes.fetch_add(n);
    if (posted.exchange(true)) return;
    executor->post([self = shared_from_this()] {
      if (auto playback = self->owner.lock()) playback->reportRendered();
    });
  }
  // Main thread: what was rendered since the previous take.
  std::int64_t take() {
    // Cleared before the bytes are read: an addition in between posts another report, which may
    // find 0 and is then ignored. In the reverse order its bytes would wait unreported until the
    // next addition.
    posted.store(false);
    return bytes.exchange(0);
  }
};

// --- the playback ----------------------------------------------------------------

K7USBPlayback::K7USBPlayback(platform::AudioDeviceID device) : device_(device) {}

K7USBPlayback::~K7USBPlayback() { stop(); }

platform::Task<std::shared_ptr<K7USBPlayback>> K7USBPlayback::open(std::string serial) {
  const platform::AudioDeviceID device = co_await K7USB::waitForOutputDevice(std::move(serial));
  co_return create(device);
}

std::shared_ptr<K7USBPlayback> K7USBPlayback::create(platform::AudioDeviceID device) {
  std::shared_ptr<K7USBPlayback> playback(new K7USBPlayback(device));
  try {
    playback->begin();
  } catch (...) {
    playback->stop();
    throw;
  }
  return playback;
}

void K7USBPlayback::begin() {
  played_ = std::make_shared<Rendered>();
  played_->executor = &platform::mainExecutor();
  played_->owner = weak_from_this();
  // The render thread sees the queue and the report, never the playback.
  engine_ = platform::audioSystem().makeRenderStream(
      kSampleRate, [fifo = fifo_, played = played_](float* out, std::uint32_t frames) {
        if (!out) return;
        const auto n = fifo->pull(out, frames);  // the rest stays silent
        if (n > 0) played->add(2 * static_cast<std::int64_t>(n));
      });
  // Bound before the start, because an unbound stream would open on the default output.
  if (!engine_ || !engine_->setCurrentDevice(device_)) throw K7HardwareError(kCannotSelect);
  engine_->start();  // the audio system's own error passes on unchanged
  if (!isOnDevice()) throw K7HardwareError(kNotReady);
  // Set last, so a failure in `begin` reaches the caller as an exception and not through
  // `onFailure`.
  engine_->onConfigurationChange = platform::guard(weak_from_this(), [](K7USBPlayback& p) { p.configurationChanged(); });
}

bool K7USBPlayback::isOnDevice() const {
  return engine_ && engine_->isRunning() && engine_->currentDevice() == device_;
}

bool K7USBPlayback::enqueue(const platform::Bytes& pcm, const std::string& response, double gain) {
  return isOnDevice() && fifo_->enqueue(pcm, response, gain);
}

void K7USBPlayback::cancel(const std::optional<std::string>& response) { fifo_->cancel(response); }

// 16 samples make one millisecond and the remainder is cut off: 40 samples give 2.
std::int64_t K7USBPlayback::queueMS() const { return fifo_->remaining() / 16; }

std::int64_t K7USBPlayback::availableBytes() const { return kCapacityBytes - 2 * fifo_->remaining(); }

void K7USBPlayback::reportRendered() {
  const auto bytes = played_->take();
  // A report on its way when the playback stopped belongs to nobody.
  if (stopped_ || bytes == 0 || !onRendered) return;
  // A copy is called, so the handler may replace or clear `onRendered` while it runs.
  auto report = onRendered;
  report(bytes, fifo_->remaining() / 16);
}

void K7USBPlayback::configurationChanged() {
  // A change that leaves the stream running on `device_` is ignored. Otherwise `stop` sets
  // `stopped_` before the handler runs, so a failure is reported once at most.
  if (stopped_ || isOnDevice()) return;
  stop();
  if (onFailure) {
    auto report = onFailure;
    report();
  }
}

void K7USBPlayback::stop() {
  stopped_ = true;
  if (played_) played_->cancelled.store(true);
  if (engine_) {
    engine_->onConfigurationChange = nullptr;
    engine_->stop();  // after it returns the render thread no longer pulls
  }
  fifo_->cancel(std::nullopt);
}

}  // namespace K7MacSDK
