/*
 * Counts each request and replies within the call itself, or keeps the reply until answerHeld.
 */
#include "platform/testing/ScriptedMicrophoneAccess.h"

#include <utility>

namespace platform {

void ScriptedMicrophoneAccess::request(std::function<void(bool granted)> reply) {
  ++requests;
  switch (answer) {
    case Answer::grant: reply(true); break;
    case Answer::refuse: reply(false); break;
    case Answer::hold: held_.push_back(std::move(reply)); break;
  }
}

void ScriptedMicrophoneAccess::answerHeld(bool granted) {
  // Emptied first, so a reply that asks again is held for the next round.
  auto held = std::exchange(held_, {});
  for (auto& reply : held) reply(granted);
}

}  // namespace platform
