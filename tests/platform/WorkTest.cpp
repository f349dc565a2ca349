/*
 * Checks that a move-only callable put into a `Work` runs once, lets go of its captures and
 * survives being moved, whether it goes through a manual executor, a manual queue or a thread
 * queue. `tokenWork` builds each callable around a `unique_ptr`, which rules out copies, and a
 * `shared_ptr` whose use count tells how many callables are still alive. The parameterized tests
 * repeat this with a small and a padded capture; the last test covers a `Work` with nothing to
 * call.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Work.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"

using platform::Work;

namespace {

// Work that owns a token and reports its value when it runs; `padding` makes
// it too big to be kept inside.
Work tokenWork(std::unique_ptr<int> token, std::shared_ptr<int> watch, std::optional<int>& ran, bool padded) {
  if (!padded) {
    return [token = std::move(token), watch = std::move(watch), &ran] { ran = *token; };
  }
  // The array is zero-filled, so adding `padding[0]` changes nothing: token 3 still reports 3.
  return [token = std::move(token), watch = std::move(watch), &ran, padding = std::array<char, 96>{}] {
    ran = *token + padding[0];
  };
}

struct WorkCase {
  const char* name;
  bool padded;
};
void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class WorkOwnership : public ::testing::TestWithParam<WorkCase> {};

TEST_P(WorkOwnership, RunsOnceWithWhatItOwnsOnEveryQueue) {
  const auto& c = GetParam();
  auto watch = std::make_shared<int>(0);
  std::optional<int> ran;

  platform::ManualExecutor main;
  main.post(tokenWork(std::make_unique<int>(1), watch, ran, c.padded));
  main.runUntilIdle();
  EXPECT_EQ(ran, 1);

  platform::ManualSerialQueue manual;
  manual.async(tokenWork(std::make_unique<int>(2), watch, ran, c.padded));
  manual.runAll();
  EXPECT_EQ(ran, 2);

  {
    // The work writes `ran` from another thread, so `ran` is read only after the queue's
    // destructor has finished.
    platform::ThreadSerialQueue thread("work");
    thread.async(tokenWork(std::make_unique<int>(3), watch, ran, c.padded));
  }  // runs what was queued before it ends
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(watch.use_count(), 1);  // each ran work let go of what it held
}

TEST_P(WorkOwnership, WorkNeverRunLetsGoOfWhatItHolds) {
  const auto& c = GetParam();
  auto watch = std::make_shared<int>(0);
  std::optional<int> ran;
  {
    platform::ManualSerialQueue queue;
    queue.async(tokenWork(std::make_unique<int>(1), watch, ran, c.padded));
    platform::ManualExecutor main;
    main.post(tokenWork(std::make_unique<int>(2), watch, ran, c.padded));
    // One reference is held here and one by each pending work: 1 + 2 = 3.
    EXPECT_EQ(watch.use_count(), 3);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(watch.use_count(), 1);
}

TEST_P(WorkOwnership, MovingHandsTheWorkOver) {
  const auto& c = GetParam();
  auto watch = std::make_shared<int>(0);
  std::optional<int> ran;
  Work first = tokenWork(std::make_unique<int>(7), watch, ran, c.padded);
  Work second = std::move(first);
  EXPECT_FALSE(first);  // a moved-from work is empty
  Work third;
  third = std::move(second);
  third();
  EXPECT_EQ(ran, 7);
  // Emptying the `Work` must destroy the callable, and with it the second reference to `watch`.
  third = nullptr;
  EXPECT_EQ(watch.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkOwnership,
                         ::testing::Values(WorkCase{"KeptInside", false}, WorkCase{"KeptOnTheHeap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Work, NoWorkThrowsAsAnEmptyFunctionDoes) {
  Work none;
  EXPECT_THROW(none(), std::bad_function_call);
  // Wrapping an empty function is allowed; the failure comes only at the call.
  Work emptyFunction = std::function<void()>();
  EXPECT_THROW(emptyFunction(), std::bad_function_call);
}

}  // namespace
