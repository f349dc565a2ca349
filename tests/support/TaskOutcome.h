#pragma once
// A task run on its own, the way the shell runs an asynchronous command, with
// how it ended kept for the test to read.
//
//   auto outcome = testing_support::startTask(link->discover());
//   main.runUntilIdle();
//   EXPECT_TRUE(outcome->done);

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/Errors.h"
#include "platform/runtime/Task.h"

namespace testing_support {

template <class T>
struct TaskOutcome {
  bool done = false;
  bool cancelled = false;  // it ended with a CancellationError
  std::string error;       // what the failure says; empty on success
  // What it yielded; true for a Task<> that finished.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <class T>
platform::Task<> keepOutcome(platform::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value = true;
    } else {
      T value = co_await std::move(task);
      outcome->value = std::move(value);
    }
  } catch (const platform::CancellationError& cancelled) {
    outcome->cancelled = true;
    outcome->error = cancelled.what();
  } catch (const std::exception& failure) {
    outcome->error = failure.what();
  }
  outcome->done = true;
}

// Starts `task` as a task of its own: its first step is posted.
template <class T>
std::shared_ptr<TaskOutcome<T>> startTask(platform::Task<T> task) {
  auto outcome = std::make_shared<TaskOutcome<T>>();
  platform::spawn(keepOutcome(std::move(task), outcome));
  return outcome;
}

}  // namespace testing_support
