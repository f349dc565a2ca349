#pragma once
// The microphone question of tests: answered with `automatic` (on the next
// turn, as the system answers), or, when that is unset, held until the test
// answers it.
//
//   platform::ScriptedMicrophonePermission microphone;
//   microphone.automatic.reset();            // hold the questions
//   owner = Owner::create(microphone.permission());
//   ...
//   microphone.answer(false);                // refuses every waiting question
//   main.runUntilIdle();

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/MicrophonePermission.h"

namespace platform {

class ScriptedMicrophonePermission {
 public:
  std::optional<bool> automatic = true;
  std::size_t asked = 0;

  // The function to give to owners; valid while this object lives.
  MicrophonePermission permission();
  // Resumes every question that waits; returns how many there were.
  std::size_t answer(bool granted);
  std::size_t waiting() const { return waiting_.size(); }

 private:
  Task<bool> ask();
  std::vector<Continuation<bool>> waiting_;
};

}  // namespace platform
