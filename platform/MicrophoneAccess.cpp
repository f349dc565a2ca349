/*
 * Bridges the installed layer's callback to a coroutine result, and treats a missing layer as
 * access granted.
 */
#include "platform/MicrophoneAccess.h"

#include <memory>
#include <utility>

namespace platform {

MicrophoneAccess::~MicrophoneAccess() = default;

Task<bool> requestMicrophoneAccess() {
  MicrophoneAccess* access = Installed<MicrophoneAccess>::get();
  auto ask = [access](Continuation<bool> answer) {
    if (!access) {
      answer.resume(true);
      return;
    }
    // The callback keeps its own copy of the continuation, because the answer may arrive after
    // `ask` has returned.
    access->request([answer](bool granted) { answer.resume(granted); });
  };
  bool granted = co_await withContinuation<bool>(std::move(ask));
  co_return granted;
}

MicrophoneAuthorization microphoneAuthorization() {
  MicrophoneAccess* access = Installed<MicrophoneAccess>::get();
  return access ? access->authorization() : MicrophoneAuthorization::authorized;
}

}  // namespace platform
