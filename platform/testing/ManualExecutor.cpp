/*
 * Runs posted work and timers on the calling thread against a clock kept as a count of
 * nanoseconds. post and after only queue, under mutex_; runOne takes one item out and runs it once
 * the lock is released, and runUntilIdle, advance and runUntil are loops built on it. Timers sit
 * in timers_, ordered by due time and then id, while dueOf_ maps an id back to its due time so
 * that cancel can build the key. The two maps must change together under the same lock.
 */
#include "platform/testing/ManualExecutor.h"

#include <chrono>
#include <cmath>

namespace platform {

namespace {
// Rounds to the nearest nanosecond rather than truncating, so 0.05 becomes exactly 50,000,000
// although the double is inexact.
std::int64_t toNs(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }
}  // namespace

// startNs_ copies nowNs_, which works because nowNs_ is declared before it in the class; swapping
// the two fields would read an unset value.
ManualExecutor::ManualExecutor(double startUptime, std::int64_t startWallMilliseconds)
    : nowNs_(toNs(startUptime)), wallStartMs_(startWallMilliseconds), startNs_(nowNs_) {}

ManualExecutor::~ManualExecutor() {
  destroyTasks();
  // What is still queued may post or cancel while it is destroyed (a dropped
  // continuation wakes its waiter): drop it in rounds while the queues live.
  for (;;) {
    // Declared outside the lock's scope, so the closures are destroyed with mutex_ free; a
    // destructor that posts or cancels would otherwise lock it twice.
    std::deque<Work> posts;
    std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers;
    {
      std::lock_guard lock(mutex_);
      posts.swap(posts_);
      timers.swap(timers_);
      dueOf_.clear();
    }
    if (posts.empty() && timers.empty()) break;
  }
}

void ManualExecutor::post(Work fn) {
  {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
  }
  posted_.notify_all();
}

Executor::TimerId ManualExecutor::after(double seconds, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  auto id = nextTimer_++;
  // A negative delay counts as zero: the timer is due at once, but still waits for a run.
  auto due = nowNs_ + std::max<std::int64_t>(0, toNs(seconds));
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  dueOf_.emplace(id, due);
  return id;
}

void ManualExecutor::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return;
  timers_.erase({it->second, id});
  dueOf_.erase(it);
}

double ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(nowNs_) / 1e9;
}

std::int64_t ManualExecutor::wallMilliseconds() const {
  std::lock_guard lock(mutex_);
  // Integer division drops the fraction: 1.9996 s after the start adds 1999.
  return wallStartMs_ + (nowNs_ - startNs_) / 1'000'000;
}

bool ManualExecutor::runOne() {
  Work fn;
  {
    std::lock_guard lock(mutex_);
    // Posts go first, even before timers already due; a timer is considered only when posts_ is
    // empty.
    if (!posts_.empty()) {
      fn = std::move(posts_.front());
      posts_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= nowNs_) {
      auto it = timers_.begin();
      fn = std::move(it->second);
      dueOf_.erase(it->first.second);
      timers_.erase(it);
    } else {
      return false;
    }
  }
  // Run without the lock and after removal from the queues, so fn may post, set timers or cancel
  // its own id, which then finds nothing.
  fn();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (runOne()) ++count;
  return count;
}

void ManualExecutor::advance(double seconds) {
  std::int64_t target;
  {
    std::lock_guard lock(mutex_);
    target = nowNs_ + std::max<std::int64_t>(0, toNs(seconds));
  }
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mutex_);
    if (timers_.empty() || timers_.begin()->first.first > target) {
      nowNs_ = target;
      break;
    }
    // Steps to the next due time, not straight to target, so now() inside a callback gives that
    // timer's own time. With timers at 0.1 and 0.3, advance(0.35) stops at 0.1, 0.3 and then 0.35.
    // A timer set by a callback also fires if it falls within target.
    nowNs_ = std::max(nowNs_, timers_.begin()->first.first);
  }
  runUntilIdle();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, double realSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [this] { return !posts_.empty(); })) {
      // runOne locks mutex_ itself, so the lock is given up before the last run and the final
      // check.
      lock.unlock();
      runUntilIdle();
      return done();
    }
  }
}

std::size_t ManualExecutor::pendingPosts() const {
  std::lock_guard lock(mutex_);
  return posts_.size();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

double ManualExecutor::nextTimerIn() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return -1;
  return static_cast<double>(timers_.begin()->first.first - nowNs_) / 1e9;
}

}  // namespace platform
