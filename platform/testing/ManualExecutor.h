#pragma once
// The main executor of tests: a virtual clock that only moves when the test
// moves it, and posted work that runs only when the test runs it.
//
//   platform::ManualExecutor main;
//   platform::ScopedMainExecutor scope(main);
//   session->start(options);
//   main.runUntilIdle();     // everything due now
//   main.advance(0.35);      // timers fire in time order, each at its own time
//
// Time is kept in whole nanoseconds, so that 0.05 s steps add up exactly.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/runtime/Executor.h"

namespace platform {

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(double startUptime = 1000.0, std::int64_t startWallMilliseconds = 1'767'225'600'000);
  ~ManualExecutor() override;

  void post(Work fn) override;
  TimerId after(double seconds, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  double now() const override;
  std::int64_t wallMilliseconds() const override;

  // Runs posted work and timers that are due, until none is left. Returns how
  // many items ran.
  std::size_t runUntilIdle();
  // Moves the clock forward by `seconds`, firing each timer at its due time.
  void advance(double seconds);
  // Runs work as it arrives (also from other threads) until `done` holds or
  // `realSeconds` of real time pass without it; returns whether it holds.
  bool runUntil(const std::function<bool()>& done, double realSeconds = 10.0);

  std::size_t pendingPosts() const;
  std::size_t pendingTimers() const;
  // Seconds until the next timer is due, or a negative value when none is set.
  double nextTimerIn() const;

 private:
  bool runOne();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Work> posts_;
  std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers_;  // by due time, then order
  std::map<TimerId, std::int64_t> dueOf_;
  TimerId nextTimer_ = 1;
  std::int64_t nowNs_;
  std::int64_t wallStartMs_;
  std::int64_t startNs_;
};

}  // namespace platform
