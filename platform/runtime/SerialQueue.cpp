#include "platform/runtime/SerialQueue.h"

namespace platform {

namespace {
thread_local const SerialQueue* tCurrentQueue = nullptr;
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

void ThreadSerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->items.push_back(std::move(work));
  }
  shared_->wake.notify_one();
}

bool ThreadSerialQueue::isCurrent() const { return tCurrentQueue == this; }

void ThreadSerialQueue::loop(std::shared_ptr<Shared> shared, const SerialQueue* self) {
  tCurrentQueue = self;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->items.empty(); });
    if (shared->items.empty()) return;  // stopping, and everything queued has run
    auto item = std::move(shared->items.front());
    shared->items.pop_front();
    lock.unlock();
    item();
    item = nullptr;
    lock.lock();
  }
}

}  // namespace platform
