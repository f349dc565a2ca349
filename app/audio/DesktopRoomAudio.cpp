/*
 * Runs two independent streams: a microphone tap whose buffers are converted on the audio thread
 * and handed straight to the caller's closure, and a speaker stream that the first played buffer
 * starts. A stream is bound to a device just before it starts, so a headset that appears later is
 * picked up at the next start. Tap state belongs to the tap closure, which keeps the audio thread
 * away from the room object's own fields. Stopping the capture moves a generation number, and a
 * configuration change that still carries the old number is ignored.
 */
#include "app/audio/DesktopRoomAudio.h"

#include <utility>
#include <vector>

#include "app/audio/AudioInputConverter.h"
#include "app/audio/SpeechPCM.h"
#include "platform/Errors.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Guard.h"

using platform::AudioScope;

// What the capture tap works with; the converter runs on from buffer to
// buffer for the whole capture, on the tap thread only.
struct DesktopRoomAudio::Tap {
  // The input's format when the tap was made; the converter was built for this rate and channel
  // count, so handleTap drops buffers in another format.
  platform::AudioFormat format;
  std::unique_ptr<AudioInputConverter> converter;
  std::function<void(const platform::Bytes&)> frames;
};

DesktopRoomAudio::DesktopRoomAudio()
    : capture_(platform::audioSystem().makeInputStream()),
      playback_(platform::audioSystem().makeOutputStream(kPlaybackRate)) {}

void DesktopRoomAudio::bindForStart(platform::AudioStream& stream, AudioScope scope) const {
  auto headset = route_.findHeadsetDevices();
  // The two directions fall back separately: with a headset that offers an output but no input,
  // playback uses the headset while the capture takes the default microphone.
  auto device = scope == AudioScope::input ? headset.input : headset.output;
  if (!device) {
    device = platform::audioSystem().defaultDevice(scope == AudioScope::input ? platform::AudioDefault::input
                                                                             : platform::AudioDefault::output);
  }
  if (device) stream.setCurrentDevice(*device);  // unchecked: a failed binding shows as a failed start
}

// --- capture -----------------------------------------------------------------

void DesktopRoomAudio::startCapture(std::function<void(const platform::Bytes& pcm)> frames,
                                    std::function<void()> failure) {
  // A second tap on the same input is not possible: the earlier capture ends here.
  if (tapped_) stopCapture();

  // Binding comes before reading the format, because the converter must match the device that is
  // now bound.
  bindForStart(*capture_, AudioScope::input);
  auto format = capture_->format();
  if (!format || !(format->sampleRate > 0)) throw platform::URLError(platform::URLError::Code::cannotDecodeRawData);
  auto tap = std::make_shared<Tap>();
  tap->format = *format;
  tap->converter = AudioInputConverter::make(format->sampleRate, static_cast<int>(format->channels), kCaptureRate);
  tap->frames = std::move(frames);
  if (!tap->converter) throw platform::URLError(platform::URLError::Code::cannotDecodeRawData);
  if (!capture_->installTap(kTapFrames, [tap](const platform::AudioTapBuffer& b) { handleTap(*tap, b); }))
    throw platform::URLError(platform::URLError::Code::cannotDecodeRawData);
  // Set before the start, so that stopCapture still removes the tap when the start throws.
  tapped_ = true;

  capture_->start();  // the audio system's own error passes on unchanged

  // Installed after a successful start; when the start throws, the caller learns of it from the
  // exception and `failure` is not kept.
  capture_->onConfigurationChange =
      platform::guard(weak_from_this(), [generation = captureGeneration_, failure = std::move(failure)](
                                            DesktopRoomAudio& room) { room.checkCapture(generation, failure); });
  observing_ = true;
}

void DesktopRoomAudio::handleTap(Tap& tap, const platform::AudioTapBuffer& buffer) {
  if (buffer.format != tap.format) return;  // not what the converter was made for
  platform::Bytes pcm;
  // Two bytes per mono sample: 1024 frames at 48 kHz become about 341 samples, or 682 bytes.
  pcm.reserve(tap.converter->maximumOutputFrames(buffer.frames) * 2);
  if (!tap.converter->convert(buffer.samples, buffer.frames, pcm) || pcm.empty()) return;
  if (tap.frames) tap.frames(pcm);
}

void DesktopRoomAudio::checkCapture(std::int64_t generation, const std::function<void()>& failure) {
  // A configuration change that leaves the stream running is not a loss, and neither is one that
  // arrives after stopCapture or from an earlier capture.
  if (captureGeneration_ != generation || !tapped_ || capture_->isRunning()) return;
  stopCapture();
  if (failure) failure();
}

void DesktopRoomAudio::stopCapture() {
  ++captureGeneration_;
  if (observing_) {
    capture_->onConfigurationChange = nullptr;
    observing_ = false;
  }
  // `tapped_` decides here rather than isRunning, so a capture that failed to start or whose
  // device went away is torn down too.
  if (tapped_) {
    capture_->removeTap();
    capture_->stop();
    tapped_ = false;
  }
}

// --- playback ----------------------------------------------------------------

void DesktopRoomAudio::play(const platform::Bytes& pcm, bool original) {
  if (pcm.size() < 2 || !playback_) return;
  auto samples = speechPCMToFloats(pcm);
  // A running output is not bound again, which keeps playback on one device between stops even
  // when a headset appears meanwhile.
  if (!playback_->isRunning()) {
    bindForStart(*playback_, AudioScope::output);
    playback_->start();
  }
  // Tested after the start, when the answer comes from the device really in use. Dropped speech
  // therefore still leaves the output running.
  if (original && !outputIsHeadset(false)) return;  // untranslated speech only where the wearer alone hears it
  playback_->schedule(std::move(samples), nullptr);
  if (!playback_->isPlaying()) playback_->play();
}

void DesktopRoomAudio::stopPlayback() {
  if (!playback_) return;
  playback_->stopPlayer();
  playback_->stop();
}

// --- queries -----------------------------------------------------------------

bool DesktopRoomAudio::outputIsHeadset(bool privateDefault) const {
  // A running output that reports no device counts as not private, whatever `privateDefault` says.
  if (playback_ && playback_->isRunning()) {
    auto device = playback_->currentDevice();
    return device && route_.isPrivateOutput(*device);
  }
  return privateDefault || route_.findHeadsetDevices().output.has_value();
}

std::map<std::string, std::string> DesktopRoomAudio::devices() const {
  std::map<std::string, std::string> out;
  auto name = [](const platform::AudioStream& stream) -> std::optional<std::string> {
    // A stopped stream may still be bound to a device, but that device is not in use and is left
    // out.
    if (!stream.isRunning()) return std::nullopt;
    auto device = stream.currentDevice();
    if (!device) return std::nullopt;
    return DesktopAudioRoute::deviceString(*device, DesktopAudioRoute::StringProperty::name);
  };
  if (auto input = name(*capture_)) out["input"] = *input;
  if (playback_) {
    if (auto output = name(*playback_)) out["output"] = *output;
  }
  return out;
}
