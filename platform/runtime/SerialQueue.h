#pragma once
// A serial queue: work items run one at a time, in the order they were added,
// off the main thread. Results go back to main-thread objects only through
// `mainExecutor().post`, which keeps their order.
//
// ThreadSerialQueue runs items on a worker thread of its own; tests use
// ManualSerialQueue (platform/testing), which runs them when the test says.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/Work.h"

namespace platform {

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Any thread.
  virtual void async(Work work) = 0;
  // Any thread but the queue's own. Runs `work` on the queue after everything
  // queued before it and returns once it has run; an exception it throws is
  // rethrown here.
  virtual void sync(std::function<void()> work);
  // Whether the calling code runs as an item of this queue.
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
};

class ThreadSerialQueue final : public SerialQueue {
 public:
  explicit ThreadSerialQueue(std::string label);
  // Runs what was queued before it, then ends the worker. From an item of the
  // queue itself it cannot wait for the worker, which then ends on its own.
  ~ThreadSerialQueue() override;

  void async(Work work) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

 private:
  // Shared with the worker, which may outlive the queue object when the queue
  // is destroyed by one of its own items.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> items;
    bool stopping = false;
  };
  static void loop(std::shared_ptr<Shared> shared, const SerialQueue* self);

  std::string label_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread worker_;
};

}  // namespace platform
