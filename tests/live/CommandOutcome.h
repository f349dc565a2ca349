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

inline std::shared_ptr<CommandOutcome> startCommand(platform::Task<> command) {
  return testing_support::startTask(std::move(command));
}
