#pragma once
// The microphone permission of tests: grants, refuses, or keeps the request
// waiting until the test answers it.
//
//   platform::ScriptedMicrophoneAccess microphone;
//   platform::ScopedMicrophoneAccess installed(microphone);
//   microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
//   ...                                   // the owner asks and waits
//   microphone.answerHeld(false);         // the user refuses

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/MicrophoneAccess.h"

namespace platform {

class ScriptedMicrophoneAccess final : public MicrophoneAccess {
 public:
  enum class Answer { grant, refuse, hold };

  void request(std::function<void(bool granted)> answer) override;
  // Answers every request held so far.
  void answerHeld(bool granted);
  std::size_t waiting() const { return held_.size(); }
  MicrophoneAuthorization authorization() const override { return status; }

  Answer answer = Answer::grant;
  MicrophoneAuthorization status = MicrophoneAuthorization::notDetermined;
  std::size_t requests = 0;

 private:
  std::vector<std::function<void(bool)>> held_;
};

}  // namespace platform
