#pragma once
// Raw meeting ("room") audio for the page, whose own code translates it: the
// meeting microphone as Speech PCM (16 kHz mono 16-bit) and playback of the
// page's Cloud speech PCM (24 kHz mono 16-bit).
//
// Capture takes the translation headset's microphone when the computer sees
// one and otherwise the default input; playback starts on the headset's
// output when there is one and otherwise on the default output, and keeps
// the device it started on until it is stopped. Original (untranslated)
// speech is played only on a private output, one that only the wearer hears.
//
// The model keeps one object for the life of the application. Main thread
// only, except the `frames` closure of a capture, which runs on the audio
// thread and must only hand the PCM on (DesktopRoomFrames cuts it into page
// frames).
//
//   auto room = std::make_shared<DesktopRoomAudio>();
//   room->startCapture([frames](const platform::Bytes& pcm) { frames->append(pcm); },
//                      platform::guard(weak, [](Model& m) { m.roomCaptureLost(); }));
//   room->play(pcm24k, /*original=*/false);
//   ...
//   room->stopCapture();
//   room->stopPlayback();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/audio/DesktopAudioRoute.h"
#include "platform/Audio.h"
#include "platform/Bytes.h"

class DesktopRoomAudio : public std::enable_shared_from_this<DesktopRoomAudio> {
 public:
  static constexpr std::uint32_t kTapFrames = 1024;
  static constexpr int kCaptureRate = 16000;
  static constexpr double kPlaybackRate = 24000;

  // Makes both streams of the installed audio system; starts nothing.
  DesktopRoomAudio();
  DesktopRoomAudio(const DesktopRoomAudio&) = delete;
  DesktopRoomAudio& operator=(const DesktopRoomAudio&) = delete;

  // Starts the meeting microphone; an earlier capture is stopped first.
  // `frames` receives converted PCM on the audio thread; `failure` runs on the
  // main thread, once, when the capture ended by itself (its device went
  // away). Throws URLError cannotDecodeRawData when the input has no usable
  // format (nothing is installed then), and the audio system's AudioError
  // when the stream does not start (the capture then stays set up until
  // stopCapture).
  void startCapture(std::function<void(const platform::Bytes& pcm)> frames, std::function<void()> failure);
  void stopCapture();

  // Plays 24 kHz Speech PCM (a trailing odd byte is ignored; under 2 bytes
  // nothing happens), starting the output first when it is not running.
  // Original speech is dropped unless the output is private. Throws the audio
  // system's AudioError when the output does not start.
  void play(const platform::Bytes& pcm, bool original);
  // Stops the player and then the output; the next play starts it again.
  void stopPlayback();

  // Whether the output is private: the running output's device, or, while it
  // does not run, `privateDefault` or a headset output being present.
  bool outputIsHeadset(bool privateDefault) const;
  // "input" and "output": the names of the devices the running streams use; a
  // key is absent while its stream does not run.
  std::map<std::string, std::string> devices() const;

 private:
  struct Tap;

  static void handleTap(Tap& tap, const platform::AudioTapBuffer& buffer);
  void checkCapture(std::int64_t generation, const std::function<void()>& failure);
  // Binds a stopped stream to the headset's device of its direction, or else
  // to the current default, so that a stream last bound to a headset that has
  // gone away opens on the default again.
  void bindForStart(platform::AudioStream& stream, platform::AudioScope scope) const;

  DesktopAudioRoute route_;  // its device queries only
  std::shared_ptr<platform::AudioInputStream> capture_;
  std::shared_ptr<platform::AudioOutputStream> playback_;  // the output and its player
  bool tapped_ = false;
  bool observing_ = false;  // the capture's configuration-change handler is installed
  std::int64_t captureGeneration_ = 0;
};
