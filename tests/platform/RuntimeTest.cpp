/*
 * Pins down the order and lifetime rules of the coroutine runtime: when tasks start, how
 * cancellation reaches them, where continuations resume, and how timers and serial queues feed the
 * main executor. The Runtime fixture installs a ManualExecutor as the main one, and spawn,
 * sleepFor and Clock work through it. Spawned work waits until a test calls runUntilIdle, runUntil
 * or advance, so a test can look at the state between turns. The small coroutines log their
 * progress, and the tests compare the log with the expected order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Guard.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"

using namespace platform;

namespace {

struct Runtime : ::testing::Test {
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  std::vector<std::string> log;
};

// The text is taken by value because the first step runs after the caller's full expression has
// ended; a reference to a temporary would dangle by then.
Task<> record(std::vector<std::string>* log, std::string what) {
  log->push_back(what);
  co_return;
}

TEST_F(Runtime, PostsFromSeveralThreadsRunInTheOrderTheyWerePosted) {
  std::mutex m;
  std::vector<int> posted, ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The lock covers both the recording and the post. If it were released between them,
        // another thread could post first and the two orders would differ.
        std::lock_guard lock(m);  // the order of posting is the order recorded here
        int id = t * 1000 + i;
        posted.push_back(id);
        main.post([&ran, id] { ran.push_back(id); });
      }
    });
  }
  // Joining first makes sure that all 800 posts are queued. The callbacks then run on this thread,
  // so ran needs no lock.
  for (auto& th : threads) th.join();
  main.runUntilIdle();
  EXPECT_EQ(ran, posted);
}

TEST_F(Runtime, FirstStepRunsAfterTheStarterReturns) {
  auto handle = spawn(record(&log, "task"));
  log.push_back("starter");
  EXPECT_EQ(log, std::vector<std::string>{"starter"});
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"starter", "task"}));
  EXPECT_TRUE(handle.isDone());
  EXPECT_EQ(main.liveTasks(), 0u);
}

Task<> sleeper(std::vector<std::string>* log) {
  log->push_back("before");
  try {
    co_await sleepFor(10);
  } catch (const CancellationError&) {
    log->push_back("cancelled");
    // Rethrown so that the task ends as cancelled instead of running on to the last line.
    throw;
  }
  log->push_back("after");  // must not run once cancelled
}

TEST_F(Runtime, CancelledSleepEndsAtOnceWithCancellation) {
  auto handle = spawn(sleeper(&log));
  main.runUntilIdle();
  // The sleep is one pending timer. Cancelling must remove it, or it would stay for the rest of
  // the 10 virtual seconds.
  EXPECT_EQ(main.pendingTimers(), 1u);
  handle.cancel();
  main.runUntilIdle();  // no time passes
  EXPECT_EQ(log, (std::vector<std::string>{"before", "cancelled"}));
  EXPECT_EQ(main.pendingTimers(), 0u);
  EXPECT_TRUE(handle.isDone());
}

TEST_F(Runtime, SleepInACancelledTaskThrowsWithoutSuspending) {
  auto handle = spawn(sleeper(&log));
  // Cancelling does not stop the body from starting: "before" is still logged, and the sleep is
  // the first point that throws.
  handle.cancel();  // before its first step
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "cancelled"}));
  EXPECT_EQ(main.pendingTimers(), 0u);
}

struct Owner {
  TaskHandle task;
  std::vector<std::string> log;
};

// Takes a weak pointer, because the owner holds the task's handle and a strong one would make the
// two keep each other alive.
Task<> cancelsItself(std::weak_ptr<Owner> weak) {
  if (auto self = weak.lock()) {
    self->task.cancel();  // the running task cancels itself through its owner
    // Drops the owner's handle while the task is running. The coroutine must survive this until
    // its step ends, as the lines below still use it.
    self->task = TaskHandle();
    self->log.push_back("cancelled itself");
  }
  EXPECT_TRUE(isCancelled());
  // Throws at once in the cancelled task, so "after sleep" is not logged and the uncaught
  // CancellationError ends the task.
  co_await sleepFor(1);
  if (auto self = weak.lock()) self->log.push_back("after sleep");
}

TEST_F(Runtime, TaskThatCancelsItselfFinishesItsStepSafely) {
  auto owner = std::make_shared<Owner>();
  owner->task = spawn(cancelsItself(owner));
  main.runUntilIdle();
  EXPECT_EQ(owner->log, std::vector<std::string>{"cancelled itself"});
  EXPECT_EQ(main.liveTasks(), 0u);
}

// The body receives the continuation, and the value passed to resume() becomes the result of the
// co_await.
Task<> awaitsContinuation(std::vector<std::string>* log, std::function<void(Continuation<int>)> body) {
  int value = co_await withContinuation<int>(body);
  log->push_back("resumed " + std::to_string(value));
}

TEST_F(Runtime, ContinuationResumedTwiceResumesOnce) {
  auto handle = spawn(awaitsContinuation(&log, [](Continuation<int> c) {
    c.resume(1);
    c.resume(2);
  }));
  main.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"resumed 1"});
}

TEST_F(Runtime, ContinuationResumeIsPostedNotRunInline) {
  std::optional<Continuation<int>> saved;
  // The saved copy keeps the wait open after the body returns; without a copy the task would
  // resume with cancellation.
  auto handle = spawn(awaitsContinuation(&log, [&](Continuation<int> c) { saved = c; }));
  main.runUntilIdle();
  saved->resume(7);
  EXPECT_TRUE(log.empty());
  main.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"resumed 7"});
}

TEST_F(Runtime, ContinuationResumedFromAnotherThreadResumesOnMain) {
  std::thread::id resumedOn;
  auto body = [](Continuation<int> c) { std::thread([c] { c.resume(3); }).detach(); };
  auto handle = spawn(awaitsContinuation(&log, body));
  // The resume comes from a real thread, so the test has to wait for it; running until idle could
  // return before the thread has posted.
  ASSERT_TRUE(main.runUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log, std::vector<std::string>{"resumed 3"});
  (void)resumedOn;
}

Task<> awaitsDropped(std::vector<std::string>* log) {
  try {
    // The body lets its continuation go without resuming it. With no copy left the task could not
    // be woken by anyone, so it is resumed with CancellationError.
    co_await withContinuation<void>([](Continuation<void>) {});
    log->push_back("resumed");
  } catch (const CancellationError&) {
    log->push_back("cancelled");
  }
}

TEST_F(Runtime, DroppedContinuationResumesWithCancellation) {
  auto handle = spawn(awaitsDropped(&log));
  main.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
}

Task<> ownedLoop(std::weak_ptr<Owner> weak) {
  for (;;) {
    {
      // The strong reference lives in this inner block and is released before the sleep. Held
      // across the co_await, it would keep the owner alive and the loop would not end.
      auto self = weak.lock();
      if (!self) co_return;
      self->log.push_back("step");
    }
    co_await sleepFor(0.05);
  }
}

TEST_F(Runtime, TaskWhoseOwnerIsGoneStops) {
  auto owner = std::make_shared<Owner>();
  auto handle = spawn(ownedLoop(owner));
  main.advance(0.1);
  EXPECT_EQ(owner->log.size(), 3u);  // at 0, 0.05 and 0.1
  owner.reset();
  // The sleep from 0.1 ends at 0.15; the lock then fails, the task returns and no new timer is
  // set.
  main.advance(0.05);
  EXPECT_TRUE(handle.isDone());
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(Runtime, VirtualTimersFireInTimeOrderAndNeverEarly) {
  std::vector<std::pair<std::string, double>> fired;
  double start = main.now();
  auto note = [&](std::string name) { return [&, name] { fired.emplace_back(name, main.now() - start); }; };
  main.after(0.3, note("c"));
  main.after(0.1, note("a"));
  main.after(0.2, note("b1"));
  main.after(0.2, note("b2"));  // equal times keep their order
  main.advance(0.15);
  ASSERT_EQ(fired.size(), 1u);
  // Now at 0.299, just short of the timer due at 0.3, which must not have fired yet.
  main.advance(0.149);
  ASSERT_EQ(fired.size(), 3u);
  main.advance(0.001);
  ASSERT_EQ(fired.size(), 4u);
  std::vector<std::string> names;
  for (auto& [name, at] : fired) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  // Each fired at its own due time (uptime differences carry float rounding).
  EXPECT_NEAR(fired[0].second, 0.1, 1e-9);
  EXPECT_NEAR(fired[1].second, 0.2, 1e-9);
  EXPECT_NEAR(fired[3].second, 0.3, 1e-9);
}

TEST_F(Runtime, SleepStepsAddUpExactly) {
  auto owner = std::make_shared<Owner>();
  auto handle = spawn(ownedLoop(owner));
  main.advance(0.3);  // 0, 0.05, ..., 0.30: seven steps, none lost to rounding
  EXPECT_EQ(owner->log.size(), 7u);
  // The owner is still alive, so the loop would go on; cancelling and running once more lets the
  // task finish.
  handle.cancel();
  main.runUntilIdle();
}

TEST_F(Runtime, SerialQueueResultsArriveInSubmissionOrderAfterEarlierPosts) {
  ThreadSerialQueue queue("test.queue");
  std::vector<std::string> order;
  main.post([&] { order.push_back("post before"); });
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      EXPECT_TRUE(queue.isCurrent());
      main.post([&, i] { order.push_back("result " + std::to_string(i)); });
    });
  }
  // One earlier post and 50 results. The order vector is touched on the main thread alone, since
  // the queue's thread just posts to it.
  ASSERT_TRUE(main.runUntil([&] { return order.size() == 51; }));
  EXPECT_EQ(order.front(), "post before");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], "result " + std::to_string(i));
  EXPECT_FALSE(queue.isCurrent());
}

TEST_F(Runtime, ThreadSerialQueueRunsWhatWasQueuedBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    ThreadSerialQueue queue("test.drain");
    for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
  }
  // Leaving the block destroys the queue, which has to finish all 100 jobs first. The counter is
  // atomic because they run on the queue's thread.
  EXPECT_EQ(ran.load(), 100);
}

TEST_F(Runtime, ManualSerialQueueRunsOnlyWhenTold) {
  ManualSerialQueue queue;
  queue.async([&] { log.push_back("one"); });
  queue.async([&] { log.push_back("two"); });
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(queue.runOne());
  EXPECT_EQ(log, std::vector<std::string>{"one"});
  // runAll returns how many jobs it ran, here the one left over, and runOne on an empty queue
  // returns false.
  EXPECT_EQ(queue.runAll(), 1u);
  EXPECT_FALSE(queue.runOne());
}

Task<int> inner(std::vector<std::string>* log) {
  log->push_back("inner");
  co_return 42;
}

Task<> outer(std::vector<std::string>* log, ManualExecutor* main) {
  auto postsBefore = main->pendingPosts();
  int v = co_await inner(log);
  // The awaited task ran and returned in this same turn: nothing was posted.
  EXPECT_EQ(main->pendingPosts(), postsBefore);
  log->push_back("outer " + std::to_string(v));
}

TEST_F(Runtime, AwaitedTaskContinuesInTheSameTurn) {
  auto handle = spawn(outer(&log, &main));
  EXPECT_EQ(main.runUntilIdle(), 1u);  // just the first step
  EXPECT_EQ(log, (std::vector<std::string>{"inner", "outer 42"}));
}

Task<> sleepsInside(std::vector<std::string>* log) {
  co_await sleepFor(5);
  log->push_back("inner woke");
}

Task<> awaitsSleeper(std::vector<std::string>* log) {
  try {
    // The cancel is made on the outer task's handle, but the inner sleep is what throws. The
    // exception passes through sleepsInside, which logs nothing, and is caught here.
    co_await sleepsInside(log);
  } catch (const CancellationError&) {
    log->push_back("outer saw cancellation");
  }
}

TEST_F(Runtime, CancellationReachesAnAwaitedTask) {
  auto handle = spawn(awaitsSleeper(&log));
  main.runUntilIdle();
  handle.cancel();
  main.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"outer saw cancellation"});
}

// Takes its own copy of the handle, so the test and the joiner both refer to the same task.
Task<> joiner(TaskHandle other, std::vector<std::string>* log) {
  co_await other.join();
  log->push_back("joined");
}

TEST_F(Runtime, JoinWaitsForTheEndOfAnotherTask) {
  auto sleeping = spawn(sleepsInside(&log));
  auto waiting = spawn(joiner(sleeping, &log));
  main.advance(4);
  EXPECT_TRUE(log.empty());
  // The sleep ends at 5 s, and the joiner continues within the same advance, after the sleeper's
  // last entry.
  main.advance(1);
  EXPECT_EQ(log, (std::vector<std::string>{"inner woke", "joined"}));
}

TEST(RuntimeTeardown, ExecutorDestroysTasksThatNeverFinished) {
  // Leaks would show under AddressSanitizer.
  auto weakOwner = std::make_shared<Owner>();
  {
    // Built inside the block so that the executor is destroyed while both tasks are unfinished,
    // one asleep and one waiting on a held continuation. The owner outlives it because the tasks
    // point into it.
    ManualExecutor main;
    ScopedMainExecutor scope(main);
    auto a = spawn(ownedLoop(weakOwner));
    std::optional<Continuation<int>> held;
    auto b = spawn(awaitsContinuation(&weakOwner->log, [&](Continuation<int> c) { held = c; }));
    main.runUntilIdle();
    EXPECT_EQ(main.liveTasks(), 2u);
  }
  SUCCEED();
}

TEST_F(Runtime, ClockReadsTheMainExecutor) {
  double before = Clock::uptime();
  auto wall = Clock::wallMilliseconds();
  main.advance(1.5);
  EXPECT_NEAR(Clock::uptime() - before, 1.5, 1e-9);
  EXPECT_EQ(Clock::wallMilliseconds() - wall, 1500);
}

TEST_F(Runtime, GuardDoesNothingOnceTheOwnerIsGone) {
  auto owner = std::make_shared<Owner>();
  auto count = guard(std::weak_ptr<Owner>(owner), [](Owner& o, int n) {
    o.log.push_back("called");
    return n + 1;
  });
  EXPECT_EQ(count(1), 2);
  // With the owner gone the call is skipped and the result is a default int, 0, where a live owner
  // gave 1 + 1 = 2.
  owner.reset();
  EXPECT_EQ(count(1), 0);
}

}  // namespace
