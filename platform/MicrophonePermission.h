#pragma once
// The microphone question: asks the user (or the system) for access to the
// microphone and resumes the waiting task once with the answer. The shell owns
// the question and hands this function to every owner that records.
//
//   platform::MicrophonePermission ask = shell.microphonePermission();
//   auto question = ask();
//   bool granted = co_await std::move(question);

#include <functional>

#include "platform/runtime/Task.h"

namespace platform {

using MicrophonePermission = std::function<Task<bool>()>;

}  // namespace platform
