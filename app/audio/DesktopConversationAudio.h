#pragma once
// The computer's own microphone and speakers in a face-to-face translation.
//
// One object serves one translation (or one audio-path test) and one `start`:
// it binds a capture stream to the chosen input device and a player stream to
// the chosen output device, waits up to 2 s for the first converted
// microphone audio, and from then on
//  - hands the microphone to its owner as Speech PCM frames (16 kHz mono
//    16-bit) through `onInput`, while the owner listens (`setListening`);
//  - plays Speech PCM on the speakers with a gain through a queue bounded at
//    640000 bytes (20 s) and 128 buffers, reporting each played buffer through
//    `onPlayed`, and records it for the echo gate (`gateEcho`);
//  - watches both streams and puts them back on their devices at most once a
//    second (`recoverRoute`); speaker audio lost on the way is reported
//    through `onFailure`.
//
// Main thread only. Late work from the audio threads (capture drains, buffer
// completions) carries `revision` or `playbackRevision` and does nothing once
// it has moved; `stop` moves both, `flushPlayback` the second. Destroying the
// object does no teardown: every owner calls `stop` before letting it go.
//
//   auto audio = std::make_shared<DesktopConversationAudio>();
//   co_await audio->start(input, output);        // throws QuorvaneLiveError
//   audio->onInput = platform::guard(weak, [](Model& m, const platform::Bytes& frame) { ... });
//   audio->setListening(true);
//   audio->play(pcm, gain);
//   ...
//   audio->stop();

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/audio/ConversationCaptureBuffer.h"
#include "app/audio/ConversationEchoGate.h"
#include "platform/Audio.h"
#include "platform/Bytes.h"
#include "platform/runtime/Task.h"

class DesktopConversationAudio : public std::enable_shared_from_this<DesktopConversationAudio> {
 public:
  using DeviceID = platform::AudioDeviceID;

  static constexpr std::uint32_t kTapFrames = 1024;
  static constexpr int kCaptureRate = 16000;
  static constexpr double kPlaybackRate = 16000;
  static constexpr double kFirstAudioWait = 2.0;
  static constexpr double kFirstAudioPoll = 0.02;
  static constexpr std::int64_t kSpeakerQueueBytes = 640000;
  static constexpr std::int64_t kSpeakerQueueBuffers = 128;
  static constexpr double kRouteRecoverySpacing = 1.0;

  static constexpr const char* kMicrophoneRefused = "请在系统设置中允许 QuorVane 使用麦克风";
  static constexpr const char* kDeviceNotSelected = "无法选择电脑音频设备，请检查系统声音设置";
  static constexpr const char* kFormatUnavailable = "电脑麦克风或扬声器格式不可用";
  static constexpr const char* kRouteUnconfirmed = "无法确认电脑麦克风和扬声器路由";
  static constexpr const char* kNoMicrophoneAudio = "电脑麦克风未能开始收音，请检查声音输入设备后重试";
  static constexpr const char* kSpeakersInterrupted = "电脑外放暂时中断，请参考本句字幕";

  // Makes both streams of the installed audio system; touches no device.
  DesktopConversationAudio();
  DesktopConversationAudio(const DesktopConversationAudio&) = delete;
  DesktopConversationAudio& operator=(const DesktopConversationAudio&) = delete;

  // Asks for the microphone, binds and starts both streams and waits for the
  // first microphone audio. Fails with QuorvaneLiveError (the user's text),
  // the audio system's own AudioError when a stream does not start, or
  // CancellationError when the awaiting task is cancelled, `stop` is called
  // meanwhile or the object is let go. Every failure after the permission
  // leaves the object stopped.
  platform::Task<> start(DeviceID input, DeviceID output);
  // Tears everything down; harmless at any time and more than once.
  void stop();

  // Whether microphone frames go to `onInput` now. A change (only a real one)
  // starts the capture batch afresh.
  bool listening() const { return listening_; }
  void setListening(bool listening);

  // Schedules Speech PCM on the speakers at `gain`; false (and nothing
  // changes) when not active, the speakers are not running on `outputID`, the
  // PCM is empty or odd, the gain is not finite, or the queue has no room.
  bool play(const platform::Bytes& pcm, double gain);
  // Drops all scheduled speaker audio and cuts the echo record back to now.
  void flushPlayback();
  // The microphone chunk, or as many zero bytes when it is an echo of the
  // speakers; `at` is the uptime of the call.
  platform::Bytes gateEcho(platform::Bytes pcm, double at) const;
  // Both streams are on their devices.
  bool routeIsCurrent() const;
  // Puts the streams back on their devices, at most once a second.
  void recoverRoute();

  // Set by the owner after `start`. Called on the main thread.
  std::function<void(const platform::Bytes& frame)> onInput;
  std::function<void(std::int64_t playedBytes, std::int64_t queueMS)> onPlayed;
  std::function<void(const std::string& message)> onFailure;

  bool active() const { return active_; }
  DeviceID inputID() const { return inputID_; }
  DeviceID outputID() const { return outputID_; }
  std::int64_t queuedBytes() const { return queuedBytes_; }
  std::int64_t queuedBuffers() const { return queuedBuffers_; }

 private:
  struct Tap;

  static platform::Task<> run(std::weak_ptr<DesktopConversationAudio> weak, DeviceID input, DeviceID output);
  // The object, while it exists and `revision` has not moved; else CancellationError.
  static std::shared_ptr<DesktopConversationAudio> current(const std::weak_ptr<DesktopConversationAudio>& weak,
                                                           std::int64_t revision);
  void bindAndStart();
  bool finishStartIfHeard();
  static void handleTap(Tap& tap, const platform::AudioTapBuffer& buffer);
  static void drainCapture(const std::weak_ptr<DesktopConversationAudio>& weak, std::int64_t revision,
                           const std::shared_ptr<ConversationCaptureBuffer>& buffer);
  void didPlayBuffer(std::int64_t revision, std::int64_t bytes);
  void checkRoute();
  bool captureOnInput() const;
  bool playbackOnOutput() const;

  std::shared_ptr<platform::AudioInputStream> capture_;
  std::shared_ptr<platform::AudioOutputStream> playback_;  // the stream and its player; none without a usable format
  DeviceID inputID_ = platform::kAudioDeviceUnknown;
  DeviceID outputID_ = platform::kAudioDeviceUnknown;
  std::int64_t revision_ = 0;          // capture generation
  std::int64_t playbackRevision_ = 0;  // speaker generation
  std::int64_t queuedBytes_ = 0;
  std::int64_t queuedBuffers_ = 0;
  bool tapInstalled_ = false;
  bool observing_ = false;  // the configuration-change handlers are installed
  std::shared_ptr<ConversationCaptureBuffer> captureBuffer_ = std::make_shared<ConversationCaptureBuffer>();
  ConversationEchoGate echoGate_;  // the speaker reference and when the queue runs until
  double nextRouteAttempt_ = 0;
  bool active_ = false;
  bool listening_ = false;
};
