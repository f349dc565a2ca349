/*
 * Holds items in a locked queue until runOne, runAll or sync runs them in order on the calling
 * thread, with running_ set meanwhile so that isCurrent is true inside the work.
 */
#include "platform/testing/ManualSerialQueue.h"

namespace platform {

void ManualSerialQueue::async(Work work) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(work));
}

void ManualSerialQueue::sync(std::function<void()> work) {
  runAll();
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) { flag = true; }
    // Clears the flag even when work throws.
    ~Running() { flag = false; }
  } running(running_);
  work();
}

bool ManualSerialQueue::runOne() {
  Work item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    // Moved out under the lock but run after it, so an item may itself call async.
    item = std::move(items_.front());
    items_.pop_front();
  }
  running_ = true;
  item();
  running_ = false;
  return true;
}

std::size_t ManualSerialQueue::runAll() {
  std::size_t count = 0;
  while (runOne()) ++count;
  return count;
}

std::size_t ManualSerialQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace platform
