/*
 * Runs queued work in order on one worker thread, and lets a caller wait for an item. async()
 * appends under the mutex and wakes loop(), which takes items from the front; sync() is built on
 * async() and blocks until its item has finished. The state lives in a shared block that the
 * worker co-owns.
 */
#include "platform/runtime/SerialQueue.h"

#include <exception>

namespace platform {

namespace {
thread_local const SerialQueue* tCurrentQueue = nullptr;
}

void SerialQueue::sync(std::function<void()> work) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  };
  // Shared with the item, because the worker is still releasing the mutex when the caller may
  // already have returned.
  auto wait = std::make_shared<Wait>();
  async([wait, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(wait->mutex);
    wait->error = error;
    wait->finished = true;
    wait->done.notify_one();
  });
  std::unique_lock lock(wait->mutex);
  wait->done.wait(lock, [&] { return wait->finished; });
  if (wait->error) std::rethrow_exception(wait->error);
}

ThreadSerialQueue::ThreadSerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread(&ThreadSerialQueue::loop, shared_, this);
}

ThreadSerialQueue::~ThreadSerialQueue() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  if (std::this_thread::get_id() == worker_.get_id()) {
    worker_.detach();  // the worker finishes what is queued, then ends
  } else {
    worker_.join();
  }
}

void ThreadSerialQueue::async(Work work) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->items.push_back(std::move(work));
  }
  shared_->wake.notify_one();
}

bool ThreadSerialQueue::isCurrent() const { return tCurrentQueue == this; }

// `self` is only compared, never dereferenced, as the worker can outlive the queue object.
void ThreadSerialQueue::loop(std::shared_ptr<Shared> shared, const SerialQueue* self) {
  tCurrentQueue = self;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->items.empty(); });
    // With two items left when stopping is set, both run before this returns.
    if (shared->items.empty()) return;  // stopping, and everything queued has run
    auto item = std::move(shared->items.front());
    shared->items.pop_front();
    lock.unlock();
    item();
    // Destroys the captures while unlocked: their destructors may call async() or end the queue,
    // and both lock this mutex.
    item = nullptr;
    lock.lock();
  }
}

}  // namespace platform
