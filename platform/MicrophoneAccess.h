#pragma once
// The user's permission to use the microphone, asked before a capture starts.
//
// A system with such a permission installs a MicrophoneAccess that asks the
// user (once; later requests answer at once with the stored choice). A Linux
// desktop has none: PulseAudio lets every client of the user's session
// record, so nothing is installed there and access is granted. Tests install
// ScriptedMicrophoneAccess (platform/testing) to refuse or to hold the answer.
//
//   bool granted = co_await platform::requestMicrophoneAccess();
//   if (!granted) throw QuorvaneLiveError("...");
//   bool known = platform::microphoneAuthorization() == platform::MicrophoneAuthorization::authorized;

#include <functional>

#include "platform/Installed.h"
#include "platform/runtime/Task.h"

namespace platform {

// The stored choice, with the platform's numbers.
enum class MicrophoneAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess();
  // Main thread. Asks for access; `answer` is called exactly once, on any
  // thread, with whether it was granted.
  virtual void request(std::function<void(bool granted)> answer) = 0;
  // Main thread. The choice as it stands, without asking.
  virtual MicrophoneAuthorization authorization() const { return MicrophoneAuthorization::notDetermined; }
};

// In a task on the main thread: suspends until the installed layer answers
// (at least until the next turn of the main executor, also without a layer)
// and resumes with the granted flag.
Task<bool> requestMicrophoneAccess();
// Main thread. The installed layer's stored choice; authorized without a layer.
MicrophoneAuthorization microphoneAuthorization();

using ScopedMicrophoneAccess = ScopedInstall<MicrophoneAccess>;

}  // namespace platform
