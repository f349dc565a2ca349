/*
 * Hands out a function whose task counts the question, then awaits a continuation that is resumed
 * from automatic or kept for answer.
 */
#include "platform/testing/ScriptedMicrophonePermission.h"

#include <utility>

namespace platform {

MicrophonePermission ScriptedMicrophonePermission::permission() {
  return [this] { return ask(); };
}

Task<bool> ScriptedMicrophonePermission::ask() {
  ++asked;
  // Even an automatic answer comes back later, as the system's does.
  bool granted = co_await withContinuation<bool>([this](Continuation<bool> c) {
    if (automatic) {
      c.resume(*automatic);
    } else {
      waiting_.push_back(std::move(c));
    }
  });
  co_return granted;
}

std::size_t ScriptedMicrophonePermission::answer(bool granted) {
  // Taken out first, so a question asked during the loop waits for the next answer and is not
  // counted.
  auto waiting = std::exchange(waiting_, {});
  for (const auto& question : waiting) question.resume(granted);
  return waiting.size();
}

}  // namespace platform
