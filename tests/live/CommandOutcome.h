#pragma once
// An asynchronous page command run as a task of its own, the way the shell
// runs one, with what it ended with kept for the test to read.
//
//   auto outcome = startCommand(QuorvaneLiveSession::setLanguages(session, "zh", "ja"));
//   main.runUntilIdle();
//   EXPECT_TRUE(outcome->done);

#include <exception>
#include <memory>
#include <string>

#include "platform/Errors.h"
#include "platform/runtime/Task.h"

struct CommandOutcome {
  bool done = false;
  bool cancelled = false;  // it ended with a CancellationError
  std::string error;       // what the failure says; empty on success
};

inline platform::Task<> awaitCommand(platform::Task<> command, std::shared_ptr<CommandOutcome> outcome) {
  try {
    co_await std::move(command);
  } catch (const platform::CancellationError& cancelled) {
    outcome->cancelled = true;
    outcome->error = cancelled.what();
  } catch (const std::exception& failure) {
    outcome->error = failure.what();
  }
  outcome->done = true;
}

inline std::shared_ptr<CommandOutcome> startCommand(platform::Task<> command) {
  auto outcome = std::make_shared<CommandOutcome>();
  platform::spawn(awaitCommand(std::move(command), outcome));
  return outcome;
}
