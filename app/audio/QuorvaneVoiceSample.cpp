// The voice sample's states, recording and playback.

#include "app/audio/QuorvaneVoiceSample.h"

#include <utility>

#include "app/audio/DesktopAudioRoute.h"
#include "app/audio/QuorvaneSampleCapture.h"
#include "platform/ApplicationActivity.h"
#include "platform/Crypto.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/MicrophoneAccess.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Guard.h"

namespace {

constexpr double kMonitorSeconds = 0.1;
// Slack beyond the nominal length: a 15 second recording that is still not whole fails once more
// than 18 seconds have passed.
constexpr double kGraceSeconds = 3.0;
constexpr std::uint32_t kTapFrames = 1024;

constexpr const char* kChooseLength = "请选择10、15或20秒录音";
constexpr const char* kFinishFirst = "请先结束当前录音、试听或上传";
constexpr const char* kMicrophoneRefused = "请在系统设置中允许麦克风，再录制音色";
constexpr const char* kNoComputerDevice = "无法选择电脑音频设备，请检查系统声音设置";
constexpr const char* kInputChanged = "录音设备已变化，样本已丢弃";
constexpr const char* kIncomplete = "录音数据不完整，请重新录制";
constexpr const char* kNothingToPlay = "请先录制音色样本，并结束录音或上传";
constexpr const char* kNoPreview = "无法准备试听音频";
constexpr const char* kPlaybackInterrupted = "试听中断，请检查声音设备后重试";

bool applicationIsActive() { return platform::applicationActivity().isActive(); }

}  // namespace

// What a recording monitor carries from the start of its recording.
struct QuorvaneVoiceSample::RecordingWatch {
  // The generation at the start; any reset moves the generation and so ends this monitor at its
  // next tick.
  std::uint64_t token = 0;
  // The device the input was bound to; a different current device later means the recording was
  // rerouted.
  platform::AudioDeviceID device = platform::kAudioDeviceUnknown;
  std::shared_ptr<platform::AudioInputStream> input;
  std::shared_ptr<QuorvaneSampleCapture> capture;
  double startTime = 0;
  std::int64_t seconds = 0;
};

// What a playback monitor carries from the start of its playback.
struct QuorvaneVoiceSample::PlaybackWatch {
  std::uint64_t token = 0;
  platform::AudioDeviceID device = platform::kAudioDeviceUnknown;
  std::shared_ptr<platform::AudioOutputStream> output;
  // Uptime by which the end of playback must have been reported.
  double deadline = 0;
};

std::shared_ptr<QuorvaneVoiceSample> QuorvaneVoiceSample::create(UploadTransportFactory makeUploadTransport) {
  std::shared_ptr<QuorvaneVoiceSample> sample(new QuorvaneVoiceSample(std::move(makeUploadTransport)));
  // Set here and not in the constructor, because weak_from_this is empty until a shared_ptr owns
  // the object. A strong pointer in this member's handler would keep the object alive for ever.
  sample->environment_.onInvalidated =
      platform::guard(sample->weak_from_this(),
                      [](QuorvaneVoiceSample& self, const std::string& message) { self.invalidate(message); });
  return sample;
}

QuorvaneVoiceSample::QuorvaneVoiceSample(UploadTransportFactory makeUploadTransport)
    : makeUploadTransport_(std::move(makeUploadTransport)) {}

QuorvaneVoiceSample::~QuorvaneVoiceSample() {
  // As reset, without publishing: nothing may keep running or keep the voice.
  if (uploadSession_) uploadSession_->invalidate();
  // The tap goes before the capture is closed and the sample wiped, so the microphone is already
  // detached when the voice is erased.
  stopAudio();
  if (capture_) capture_->close();
  if (sample_) platform::crypto::wipe(*sample_);
}

bool QuorvaneVoiceSample::isBusyState() const {
  return state_ == "recording" || state_ == "playing" || state_ == "uploading";
}

// While the permission question is open the state still reads "empty"; `preparing_` is what blocks
// a second recording or a playback then.
bool QuorvaneVoiceSample::isBusy() const { return preparing_ || isBusyState(); }

std::string QuorvaneVoiceSample::stateJSON() const {
  platform::Json object = {{"state", state_},
                           {"message", message_},
                           {"origin", origin_},
                           {"elapsedMs", elapsedMS_},
                           {"targetMs", targetMS_}};
  if (quality_) object["quality"] = *quality_;
  return platform::json::dump(object);
}

void QuorvaneVoiceSample::publish() {
  if (onState) onState(stateJSON());
}

// Returns to "empty" from any state. Moving the generation first makes a pending permission
// answer, a monitor tick or a playback end from before stale, since they compare their token with
// it. The upload is invalidated, the streams are stopped, and both a partial capture and a
// finished sample are wiped.
void QuorvaneVoiceSample::reset() {
  generation_ += 1;
  preparing_ = false;
  if (uploadSession_) {
    uploadSession_->invalidate();
    uploadSession_.reset();
  }
  stopAudio();
  if (capture_) {
    capture_->close();
    capture_.reset();
  }
  if (sample_) {
    platform::crypto::wipe(*sample_);
    sample_.reset();
  }
  quality_.reset();
  state_ = "empty";
  origin_ = "recorded";
  message_.clear();
  requestID_.clear();
  elapsedMS_ = 0;
  targetMS_ = 0;
  publish();
}

// Ends the monitor and whichever stream exists; it may be called when nothing runs. The capture,
// the sample and the state are left alone, so that a finished recording can still be taken and a
// stopped preview played again.
void QuorvaneVoiceSample::stopAudio() {
  environment_.monitoring = false;
  monitor_.cancel();
  monitor_ = {};
  if (recorder_) {
    recorder_->removeTap();
    recorder_->stop();
    recorder_.reset();
  }
  if (player_) {
    player_->stopPlayer();
    player_->stop();
    player_.reset();
  }
}

void QuorvaneVoiceSample::invalidate(const std::string& message) {
  // Reset clears the message, so the text is set afterwards; `onState` hears an empty state first
  // and then the one with the message.
  reset();
  message_ = message;
  publish();
}

// --- recording -----------------------------------------------------------------

platform::Task<> QuorvaneVoiceSample::record(std::int64_t seconds) { return recording(weak_from_this(), seconds); }

// Works from a weak pointer and holds no strong one while the user answers the permission
// question, so the object can go away meanwhile; the recording then ends as cancelled.
platform::Task<> QuorvaneVoiceSample::recording(std::weak_ptr<QuorvaneVoiceSample> weak, std::int64_t seconds) {
  std::uint64_t token = 0;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    token = self->beginRecording(seconds);
  }
  bool granted = false;
  try {
    auto question = platform::requestMicrophoneAccess();
    granted = co_await std::move(question);
  } catch (...) {
    // The question itself failed: nothing was set up, but nothing may stay preparing.
    auto self = weak.lock();
    // With a moved generation, `preparing_` may belong to a newer recording and must stay as it
    // is.
    if (self && self->generation_ == token) self->preparing_ = false;
    throw;
  }
  auto self = weak.lock();
  if (!self) throw platform::CancellationError();
  self->startRecording(token, granted, seconds);
}

// All refusals come before the reset, so a rejected request leaves an existing sample and its
// state untouched. Once accepted, the old sample is gone even if the microphone is then refused.
std::uint64_t QuorvaneVoiceSample::beginRecording(std::int64_t seconds) {
  if (seconds != 10 && seconds != 15 && seconds != 20) throw QuorvaneLiveError(kChooseLength);
  if (isBusy()) throw QuorvaneLiveError(kFinishFirst);
  if (!applicationIsActive()) throw QuorvaneLiveError(kReturnToAppMessage);
  reset();
  // Set after the reset, which clears it; the token returned is likewise the generation after the
  // reset.
  preparing_ = true;
  return generation_;
}

// Second half of a recording, after the permission answer. The token and the active application
// are checked again because both may have changed during the wait. An error resets the object
// while the token still holds, and is then passed on to the caller of `record`.
void QuorvaneVoiceSample::startRecording(std::uint64_t token, bool granted, std::int64_t seconds) {
  platform::AudioDeviceID device = platform::kAudioDeviceUnknown;
  std::shared_ptr<platform::AudioInputStream> input;
  std::shared_ptr<QuorvaneSampleCapture> capture;
  try {
    if (!granted) throw QuorvaneLiveError(kMicrophoneRefused);
    if (generation_ != token) throw platform::CancellationError();
    if (!applicationIsActive()) throw QuorvaneLiveError(kReturnToAppMessage);
    input = platform::audioSystem().makeInputStream();
    device = std::make_shared<DesktopAudioRoute>()->computerDevices().first;
    if (!input || !input->setCurrentDevice(device)) throw QuorvaneLiveError(kNoComputerDevice);
    capture = std::make_shared<QuorvaneSampleCapture>(input->format(), seconds);
    // Both members are set before the tap and the start, so that the reset in the handler below
    // finds them and can undo a half-made recording.
    capture_ = capture;
    recorder_ = input;
    // The tap holds the capture weakly: a buffer that arrives after the capture was dropped does
    // nothing.
    std::weak_ptr<QuorvaneSampleCapture> weakCapture = capture;
    const bool tapped = input->installTap(kTapFrames, [weakCapture](const platform::AudioTapBuffer& buffer) {
      if (auto target = weakCapture.lock()) target->append(buffer);
    });
    if (!tapped) throw QuorvaneLiveError(QuorvaneSampleCapture::kNoFormatMessage);
    input->start();
  } catch (const platform::CancellationError&) {
    // The generation has moved, so the present state belongs to something later and is not
    // touched.
    throw;
  } catch (const std::exception& error) {
    if (generation_ == token) {
      const std::string message = error.what();
      reset();  // also stops the input, removes the tap and closes the capture
      message_ = message;
      publish();
    }
    throw;
  }

  preparing_ = false;
  state_ = "recording";
  origin_ = "recorded";
  requestID_ = platform::uuidString();
  targetMS_ = seconds * 1000;
  // From here on, losing the foreground discards the recording through `invalidate`, without
  // waiting for the next tick.
  environment_.monitoring = true;
  publish();
  RecordingWatch watch{token, device, std::move(input), std::move(capture), platform::Clock::uptime(), seconds};
  monitor_ = platform::spawn(monitor(weak_from_this(), std::move(watch)));
}

// Shared by recording and playback; the type of the watch selects the matching `tick`. The object
// is locked just for the tick, so a sleeping monitor does not keep it alive. A tick that returns
// false ends the loop.
template <class Watch>
platform::Task<> QuorvaneVoiceSample::monitor(std::weak_ptr<QuorvaneVoiceSample> weak, Watch watch) {
  for (;;) {
    if (platform::isCancelled()) co_return;
    try {
      co_await platform::sleepFor(kMonitorSeconds);
    } catch (const platform::CancellationError&) {
      co_return;
    }
    auto self = weak.lock();
    if (!self || !self->tick(watch)) co_return;
  }
}

bool QuorvaneVoiceSample::tick(const RecordingWatch& watch) {
  if (generation_ != watch.token) return false;
  if (!applicationIsActive()) {
    failRecording(kReturnToAppMessage);
    return false;
  }
  // `recorder_` is tested as well as the watched input, since stopAudio clears it.
  if (watch.input->currentDevice() != watch.device || !recorder_ || !recorder_->isRunning()) {
    failRecording(kInputChanged);
    return false;
  }
  const auto snapshot = watch.capture->snapshot();
  if (snapshot.failure) {
    failRecording(*snapshot.failure);
    return false;
  }
  // Multiplied before dividing: integer division first would round the progress down to whole
  // seconds.
  elapsedMS_ = snapshot.bytes * 1000 / kBytesPerSecond;
  // Tested before the time limit, so a sample that became whole late is still accepted.
  if (snapshot.complete) {
    stopAudio();  // cancels this monitor too; the tick still ends the recording
    sample_ = watch.capture->take();
    try {
      quality_ = std::make_unique<platform::Json>(analyse(*sample_));
    } catch (const std::exception& error) {
      // The sample was already taken over, and the reset inside failRecording wipes it when the
      // analysis throws.
      failRecording(error.what());
      return false;
    }
    capture_.reset();
    state_ = "ready";
    publish();
    return false;
  }
  if (static_cast<double>(watch.seconds) + kGraceSeconds < platform::Clock::uptime() - watch.startTime) {
    failRecording(kIncomplete);
    return false;
  }
  // Published at each tick that goes on, about ten times a second, to carry the progress in
  // `elapsedMs`.
  publish();
  return true;
}

// Discards everything recorded so far, unlike failPlayback, which keeps the sample.
void QuorvaneVoiceSample::failRecording(const std::string& message) {
  const std::string text = message;  // may refer to state that reset clears
  reset();
  message_ = text;
  publish();
}

// --- playback ------------------------------------------------------------------

void QuorvaneVoiceSample::play() {
  if (isBusy() || !sample_ || sample_->empty()) throw QuorvaneLiveError(kNothingToPlay);
  if (!applicationIsActive()) throw QuorvaneLiveError(kReturnToAppMessage);
  const std::uint64_t token = generation_;
  // Playing again does not move the generation, so the token alone cannot tell two previews of one
  // sample apart; the serial can.
  const std::uint64_t serial = ++playSerial_;
  platform::AudioDeviceID device = platform::kAudioDeviceUnknown;
  std::shared_ptr<platform::AudioOutputStream> output;
  try {
    auto buffer = previewBuffer(*sample_, 1, kSampleRate);
    output = platform::audioSystem().makeOutputStream(kSampleRate);
    if (!output) throw QuorvaneLiveError(kNoPreview);
    // Set before the binding and the start, so that stopAudio in the handler below releases the
    // stream when either fails. The state has not changed by then, and the sample can be played
    // again.
    player_ = output;
    device = std::make_shared<DesktopAudioRoute>()->computerDevices().second;
    if (!output->setCurrentDevice(device)) throw QuorvaneLiveError(kNoComputerDevice);
    // Runs on the audio thread: only hands the end over to the main thread.
    auto* executor = &platform::mainExecutor();
    // Held weakly, so a buffer still queued in the stream does not keep the object alive.
    std::weak_ptr<QuorvaneVoiceSample> weak = weak_from_this();
    output->schedule(std::move(buffer.channels.front()), [executor, weak, token, serial] {
      executor->post(platform::guard(weak, [token, serial](QuorvaneVoiceSample& self) {
        self.playbackFinished(token, serial);
      }));
    });
    output->start();
  } catch (...) {
    stopAudio();
    throw;
  }
  output->play();
  state_ = "playing";
  message_.clear();
  environment_.monitoring = true;
  publish();
  // Length of the sample plus 3 seconds. The owner's `onState` has just run and may have reset the
  // sample, hence the test; the monitor then ends at its first tick.
  const double deadline =
      platform::Clock::uptime() + static_cast<double>(sample_ ? sample_->size() : 0) / kBytesPerSecond + kGraceSeconds;
  monitor_ = platform::spawn(monitor(weak_from_this(), PlaybackWatch{token, device, output, deadline}));
}

void QuorvaneVoiceSample::playbackFinished(std::uint64_t token, std::uint64_t serial) {
  // Ignores an end that arrives late: after a reset, from an earlier preview, or after this
  // preview already failed and left "playing".
  if (generation_ != token || serial != playSerial_ || state_ != "playing") return;
  stopAudio();
  state_ = "ready";
  publish();
}

bool QuorvaneVoiceSample::tick(const PlaybackWatch& watch) {
  if (generation_ != watch.token || state_ != "playing") return false;
  if (!applicationIsActive()) {
    failPlayback(kReturnToAppMessage);
    return false;
  }
  // The deadline catches a stream that still claims to run on its device but has not reported the
  // end of the buffer.
  if (watch.output->currentDevice() != watch.device || !player_ || !player_->isRunning() ||
      watch.deadline <= platform::Clock::uptime()) {
    failPlayback(kPlaybackInterrupted);
    return false;
  }
  return true;
}

// Goes back to "ready" with the sample and its generation unchanged, so the user can simply try
// the preview again.
void QuorvaneVoiceSample::failPlayback(const std::string& message) {
  stopAudio();
  state_ = "ready";
  message_ = message;
  publish();
}
