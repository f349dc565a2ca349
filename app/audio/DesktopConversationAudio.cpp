/*
 * Runs a microphone stream and a speaker stream on two chosen devices. start waits for microphone
 * permission, binds both streams and polls until the tap has delivered audio; active_ then opens
 * playback, delivery and route recovery. Captured audio goes from the tap through the capture
 * buffer to a drain on the main executor and on to onInput, while played buffers stay counted
 * until didPlayBuffer hears of their end. stop raises revision_, and flush and stop raise
 * playbackRevision_, so late tasks can be recognised and ignored. Owner callbacks may call back
 * in, so code that carries on after one tests the state again.
 */
#include "app/audio/DesktopConversationAudio.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/audio/AudioInputConverter.h"
#include "app/audio/SpeechPCM.h"
#include "platform/Errors.h"
#include "platform/MicrophoneAccess.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Guard.h"

namespace {

// Turns queued bytes into playing time: 1600 bytes last 50 ms.
constexpr std::int64_t kSpeakerBytesPerSecond = 32000;

}  // namespace

// What the capture tap works with, fixed when it is installed. The converter
// is used on the tap thread only.
struct DesktopConversationAudio::Tap {
  platform::AudioFormat format;
  std::unique_ptr<AudioInputConverter> converter;
  // Shared, so the tap can still append safely to the buffer after the owner has gone.
  std::shared_ptr<ConversationCaptureBuffer> buffer;
  // Weak, so an installed tap does not keep the owner alive.
  std::weak_ptr<DesktopConversationAudio> owner;
  std::int64_t revision = 0;
  platform::Executor* executor = nullptr;
};

DesktopConversationAudio::DesktopConversationAudio()
    : capture_(platform::audioSystem().makeInputStream()),
      playback_(platform::audioSystem().makeOutputStream(kPlaybackRate)) {}

// --- start -------------------------------------------------------------------

platform::Task<> DesktopConversationAudio::start(DeviceID input, DeviceID output) {
  // The object must be held by a shared_ptr; otherwise the weak pointer is empty and the start
  // ends as cancelled.
  return run(weak_from_this(), input, output);
}

std::shared_ptr<DesktopConversationAudio> DesktopConversationAudio::current(
    const std::weak_ptr<DesktopConversationAudio>& weak, std::int64_t revision) {
  auto self = weak.lock();
  // A stop while the start waited ends the start: nothing may run on a stopped object.
  if (!self || self->revision_ != revision) throw platform::CancellationError();
  return self;
}

// A strong reference is held only inside the inner blocks and never across a co_await. The owner
// can therefore let go of the object while the start waits, and the next call of current ends the
// task.
platform::Task<> DesktopConversationAudio::run(std::weak_ptr<DesktopConversationAudio> weak, DeviceID input,
                                               DeviceID output) {
  std::int64_t revision = 0;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    // Taken before the first wait, so a stop during the permission prompt is noticed too.
    revision = self->revision_;
  }
  const bool granted = co_await platform::requestMicrophoneAccess();
  if (!granted) throw QuorvaneLiveError(kMicrophoneRefused);
  platform::checkCancellation();

  double deadline = 0;
  {
    auto self = current(weak, revision);
    self->inputID_ = input;
    self->outputID_ = output;
    try {
      self->bindAndStart();
    } catch (...) {
      // Binding can fail halfway, for example with the tap installed but a stream not started.
      // stop undoes whatever was done before the error passes on.
      self->stop();
      throw;
    }
    deadline = platform::Clock::uptime() + kFirstAudioWait;
  }
  for (;;) {
    {
      auto self = current(weak, revision);
      try {
        // Tested before the deadline, so audio that arrived during the last sleep still counts.
        if (self->finishStartIfHeard()) co_return;
        if (platform::Clock::uptime() >= deadline) throw QuorvaneLiveError(kNoMicrophoneAudio);
      } catch (...) {
        self->stop();
        throw;
      }
    }
    try {
      co_await platform::sleepFor(kFirstAudioPoll);
    } catch (const platform::CancellationError&) {
      // Cancellation during the wait leaves the streams running, so they are stopped here; the
      // object may already be gone.
      if (auto self = weak.lock()) self->stop();
      throw;
    }
  }
}

void DesktopConversationAudio::bindAndStart() {
  if (!capture_ || !playback_ || !capture_->setCurrentDevice(inputID_) || !playback_->setCurrentDevice(outputID_))
    throw QuorvaneLiveError(kDeviceNotSelected);

  auto format = capture_->format();
  // Written as a negated comparison so that a NaN rate is rejected as well.
  if (!format || !(format->sampleRate > 0) || format->channels < 1) throw QuorvaneLiveError(kFormatUnavailable);
  auto tap = std::make_shared<Tap>();
  tap->format = *format;
  tap->converter = AudioInputConverter::make(format->sampleRate, static_cast<int>(format->channels), kCaptureRate);
  tap->buffer = captureBuffer_;
  tap->owner = weak_from_this();
  tap->revision = revision_;
  tap->executor = &platform::mainExecutor();
  // Must come before the tap is installed, because handleTap uses the converter without a null
  // test.
  if (!tap->converter) throw QuorvaneLiveError(kFormatUnavailable);
  if (!capture_->installTap(kTapFrames, [tap](const platform::AudioTapBuffer& b) { handleTap(*tap, b); }))
    throw QuorvaneLiveError(kFormatUnavailable);
  // Set before the streams start, so that stop removes the tap if one of the starts below throws.
  tapInstalled_ = true;

  playback_->start();  // the audio system's own error passes on unchanged
  playback_->play();
  capture_->start();
}

bool DesktopConversationAudio::finishStartIfHeard() {
  if (!captureBuffer_->receivedPCM()) return false;
  // The streams may have moved to other devices while the start waited, so their devices are
  // compared again before it succeeds.
  if (!routeIsCurrent()) throw QuorvaneLiveError(kRouteUnconfirmed);
  active_ = true;
  auto weak = weak_from_this();
  // Installed only now, since checkRoute does nothing before active_ is set. The guard takes a
  // weak pointer, so the stream does not keep this object alive.
  capture_->onConfigurationChange = platform::guard(weak, [](DesktopConversationAudio& a) { a.checkRoute(); });
  playback_->onConfigurationChange = platform::guard(weak, [](DesktopConversationAudio& a) { a.checkRoute(); });
  observing_ = true;
  return true;
}

// --- capture -----------------------------------------------------------------

void DesktopConversationAudio::handleTap(Tap& tap, const platform::AudioTapBuffer& buffer) {
  // Taken before the conversion, so the buffer's staleness limit counts the conversion time too.
  const double at = platform::Clock::uptime();
  std::optional<platform::Bytes> frame;
  // A buffer in another format than the converter's cannot be converted.
  if (buffer.format == tap.format) {
    platform::Bytes pcm;
    // Two bytes per mono output frame, enough to keep the conversion from growing the buffer
    // again.
    pcm.reserve(tap.converter->maximumOutputFrames(buffer.frames) * 2);
    if (tap.converter->convert(buffer.samples, buffer.frames, pcm)) {
      // No output is not a failure: the resampler may have kept a short input for later. Appending
      // an empty optional here would spoil the batch.
      if (pcm.empty()) return;
      frame = std::move(pcm);
    }
  }
  if (!tap.buffer->append(frame, at)) return;
  // The task carries its own copies and does not refer to the tap, so it can run after the tap has
  // been removed.
  tap.executor->post([owner = tap.owner, revision = tap.revision, buffer = tap.buffer] {
    drainCapture(owner, revision, buffer);
  });
}

void DesktopConversationAudio::drainCapture(const std::weak_ptr<DesktopConversationAudio>& weak,
                                            std::int64_t revision,
                                            const std::shared_ptr<ConversationCaptureBuffer>& buffer) {
  auto self = weak.lock();
  if (!self) return;
  auto batch = buffer->drain();  // also when declined, so that the next tap asks for a drain again
  // The revision test drops a drain posted before a stop, even if the object has been started
  // again since.
  if (!self->active_ || self->revision_ != revision || !self->listening_ || !batch) return;
  if (!self->captureOnInput()) return;
  for (const auto& frame : *batch) {
    // Tested for each frame, because the previous delivery may have stopped the audio, ended
    // listening or cleared the callback.
    if (!self->active_ || !self->listening_ || !self->onInput) return;
    // A copy is called, so a callback that replaces onInput does not destroy itself while running.
    auto deliver = self->onInput;
    deliver(frame);
  }
}

void DesktopConversationAudio::setListening(bool listening) {
  // Resetting without a change would throw away frames already queued.
  if (listening == listening_) return;
  listening_ = listening;
  captureBuffer_->reset(listening);
}

// --- speakers ----------------------------------------------------------------

bool DesktopConversationAudio::play(const platform::Bytes& pcm, double gain) {
  const auto size = static_cast<std::int64_t>(pcm.size());
  // active_ is tested first: it is set only after both streams were found, so playback_ can be
  // used after it. An odd size would split a 16-bit sample, and a full queue refuses the buffer
  // instead of dropping older sound.
  if (!active_ || !playback_->isRunning() || !playbackOnOutput() || size == 0 || size % 2 != 0 ||
      !std::isfinite(gain) || queuedBytes_ + size > kSpeakerQueueBytes || queuedBuffers_ >= kSpeakerQueueBuffers)
    return false;

  auto samples = speechPCMToFloats(pcm, static_cast<float>(gain));
  echoGate_.notePlayed(pcm, gain, platform::Clock::uptime());
  queuedBytes_ += size;
  queuedBuffers_ += 1;
  auto* executor = &platform::mainExecutor();
  // The completion only posts, so the counters are changed on the main executor whatever thread
  // reports the end. It carries the playback revision of its scheduling.
  playback_->schedule(std::move(samples), [executor, weak = weak_from_this(), revision = playbackRevision_, size] {
    executor->post([weak, revision, size] {
      if (auto self = weak.lock()) self->didPlayBuffer(revision, size);
    });
  });
  return true;
}

void DesktopConversationAudio::didPlayBuffer(std::int64_t revision, std::int64_t bytes) {
  // A buffer from before a flush or stop is no longer in the counts, so subtracting it would make
  // the queue look too short.
  if (!active_ || playbackRevision_ != revision) return;
  queuedBytes_ = std::max<std::int64_t>(0, queuedBytes_ - bytes);
  queuedBuffers_ = std::max<std::int64_t>(0, queuedBuffers_ - 1);
  if (onPlayed) {
    auto report = onPlayed;
    // With 9600 bytes queued and 3200 just finished, the report is 3200 bytes played and 6400 *
    // 1000 / 32000 = 200 ms remaining.
    report(bytes, queuedBytes_ * 1000 / kSpeakerBytesPerSecond);
  }
}

void DesktopConversationAudio::flushPlayback() {
  echoGate_.flush(platform::Clock::uptime());
  // Raised before the player stops, so completions of the dropped buffers carry an outdated
  // revision.
  ++playbackRevision_;
  if (playback_) playback_->stopPlayer();
  queuedBytes_ = 0;
  queuedBuffers_ = 0;
  // Stopping the player would leave later buffers silent, so it is set going again if the stream
  // still runs on the right device.
  if (active_ && playback_->isRunning() && playbackOnOutput()) playback_->play();
}

platform::Bytes DesktopConversationAudio::gateEcho(platform::Bytes pcm, double at) const {
  return echoGate_.gateEcho(std::move(pcm), at);
}

// --- route -------------------------------------------------------------------

bool DesktopConversationAudio::captureOnInput() const { return capture_ && capture_->currentDevice() == inputID_; }
bool DesktopConversationAudio::playbackOnOutput() const {
  return playback_ && playback_->currentDevice() == outputID_;
}

// False as well when either stream does not exist.
bool DesktopConversationAudio::routeIsCurrent() const { return captureOnInput() && playbackOnOutput(); }

void DesktopConversationAudio::checkRoute() {
  if (!active_) return;
  if (!routeIsCurrent() || !capture_->isRunning() || !playback_->isRunning()) recoverRoute();
}

void DesktopConversationAudio::recoverRoute() {
  const double now = platform::Clock::uptime();
  if (!active_ || now < nextRouteAttempt_) return;
  // Set before the attempt, so a failed one is spaced out too and a burst of change reports cannot
  // cause a burst of restarts.
  nextRouteAttempt_ = now + kRouteRecoverySpacing;

  if (!captureOnInput()) {
    capture_->pause();
    capture_->setCurrentDevice(inputID_);
  }
  // The device is read back, so capture never restarts on a microphone other than the chosen one.
  if (!capture_->isRunning() && captureOnInput()) {
    try {
      capture_->start();
    } catch (const platform::AudioError&) {
      // the next check tries again
    }
  }

  // Healthy playback is left alone, so repairing the microphone does not interrupt the sound.
  if (playbackOnOutput() && playback_->isRunning()) return;
  playback_->pause();
  // Sound still queued is dropped and the owner is told. With an empty queue nothing is lost, so
  // the speakers are moved without a report.
  if (queuedBytes_ > 0) {
    flushPlayback();
    if (onFailure) {
      auto report = onFailure;
      report(kSpeakersInterrupted);
    }
    if (!active_) return;  // the owner stopped us on hearing it
  }
  playback_->setCurrentDevice(outputID_);
  if (!playbackOnOutput()) return;
  try {
    playback_->start();
  } catch (const platform::AudioError&) {
    return;
  }
  if (playback_->isRunning()) playback_->play();
}

// --- stop --------------------------------------------------------------------

void DesktopConversationAudio::stop() {
  // Can be called at any stage, after a half-finished start or twice in a row, because the steps
  // below test what exists or was installed.
  echoGate_.stop();
  const bool wasListening = listening_;
  active_ = false;
  listening_ = false;
  // When listening was off, the capture buffer is already disabled and empty.
  if (wasListening) captureBuffer_->reset(false);
  // Ends a start that is still waiting and makes drains already posted decline their batch.
  ++revision_;
  ++playbackRevision_;
  if (observing_) {
    capture_->onConfigurationChange = nullptr;
    playback_->onConfigurationChange = nullptr;
    observing_ = false;
  }
  if (tapInstalled_) {
    capture_->removeTap();
    tapInstalled_ = false;
  }
  if (capture_) capture_->stop();
  if (playback_) {
    playback_->stopPlayer();
    playback_->stop();
  }
  queuedBytes_ = 0;
  queuedBuffers_ = 0;
}
