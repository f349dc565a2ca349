#pragma once
// The main thread's run loop, as the rest of the system sees it.
//
// Every main-thread object (session, lane clients, headset link, model) is
// touched only from work that runs on the main executor. Other threads hand
// results over with `post`, which keeps FIFO order across all posting threads:
// code relies on a serial queue's result arriving after posts made before it.
//
// Production uses GLibExecutor (the GTK main context); tests use ManualExecutor,
// whose virtual clock only moves when the test says so.
//
//   platform::mainExecutor().post([weak] { if (auto s = weak.lock()) s->tick(); });

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/runtime/Work.h"

namespace platform {

namespace detail {
struct Job;
}

class Executor {
 public:
  using TimerId = std::uint64_t;

  virtual ~Executor();

  // Any thread. Runs `fn` on the main thread after everything posted before it.
  virtual void post(Work fn) = 0;
  // Main thread. Runs `fn` on the main thread once `seconds` have passed, never earlier.
  virtual TimerId after(double seconds, std::function<void()> fn) = 0;
  // Main thread. A timer that already fired or was cancelled is ignored.
  virtual void cancel(TimerId id) = 0;
  // Any thread. Monotonic uptime in seconds.
  virtual double now() const = 0;
  // Any thread. Wall time in milliseconds since 1970.
  virtual std::int64_t wallMilliseconds() const = 0;

  // Tasks started on this executor that have not finished (main thread).
  std::size_t liveTasks() const { return jobs_.size(); }

 protected:
  // Destroys the frames of tasks that never finished. Derived executors call it
  // first in their destructor, while their queues still exist.
  void destroyTasks();

 private:
  friend struct detail::Job;
  friend void registerJob(Executor&, std::shared_ptr<detail::Job>);
  std::unordered_map<detail::Job*, std::shared_ptr<detail::Job>> jobs_;
};

// The executor that tasks and `Clock` use. Set once by the application or by a
// test fixture; it must outlive everything that posts to it.
Executor& mainExecutor();
Executor* mainExecutorIfSet();
void setMainExecutor(Executor* executor);

// Installs an executor as the main one for a scope (tests).
class ScopedMainExecutor {
 public:
  explicit ScopedMainExecutor(Executor& executor) : previous_(mainExecutorIfSet()) { setMainExecutor(&executor); }
  ~ScopedMainExecutor() { setMainExecutor(previous_); }
  ScopedMainExecutor(const ScopedMainExecutor&) = delete;
  ScopedMainExecutor& operator=(const ScopedMainExecutor&) = delete;

 private:
  Executor* previous_;
};

}  // namespace platform
