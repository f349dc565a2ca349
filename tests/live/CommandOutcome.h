#pragma once
// An asynchronous page command run as a task of its own, the way the shell
// runs one, with what it ended with kept for the test to read.
//
//   auto outcome = startCommand(QuorvaneLiveSession::setLanguages(session, "zh", "ja"));
//   main.runUntilIdle();
//   EXPECT_TRUE(outcome->done);

#include <memory>

#include "tests/support/TaskOutcome.h"

using CommandOutcome = testing_support::TaskOutcome<void>;

// For a test that keeps the task's handle, to cancel it.
inline platform::Task<> awaitCommand(platform::Task<> command, std::shared_ptr<CommandOutcome> outcome) {
  return testing_support::keepOutcome(std::move(command), std::move(outcome));
}

inline std::shared_ptr<CommandOutcome> startCommand(platform::Task<> command) {
  return testing_support::startTask(std::move(command));
}
