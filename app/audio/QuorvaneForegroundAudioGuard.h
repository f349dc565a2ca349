#pragma once
// Stops the voice sample's recording or playback when the application stops
// being the active one: while `monitoring` is set, the application resigning
// calls `onInvalidated` with "录音或播放已停止，请回到应用后重试".
//
// It listens to the installed platform::applicationActivity() from creation to
// destruction. Main thread only.

#include <functional>
#include <string>

#include "platform/ApplicationActivity.h"

class QuorvaneForegroundAudioGuard {
 public:
  static constexpr const char* kStoppedMessage = "录音或播放已停止，请回到应用后重试";

  QuorvaneForegroundAudioGuard();
  ~QuorvaneForegroundAudioGuard();
  QuorvaneForegroundAudioGuard(const QuorvaneForegroundAudioGuard&) = delete;
  QuorvaneForegroundAudioGuard& operator=(const QuorvaneForegroundAudioGuard&) = delete;

  std::function<void(const std::string& message)> onInvalidated;
  bool monitoring = false;

  void applicationResigned();

 private:
  platform::ApplicationActivity& activity_;
  platform::ApplicationActivity::ListenerID observer_;
};
