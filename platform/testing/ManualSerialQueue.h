#pragma once
// A serial queue that runs its items only when the test says, on the test's
// thread: for holding a queue's work back and releasing it step by step.

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/runtime/SerialQueue.h"

namespace platform {

class ManualSerialQueue final : public SerialQueue {
 public:
  explicit ManualSerialQueue(std::string label = "manual") : label_(std::move(label)) {}

  void async(Work work) override;
  // Runs what waits, then `work`, at once on the calling thread.
  void sync(std::function<void()> work) override;
  bool isCurrent() const override { return running_; }
  const std::string& label() const override { return label_; }

  // Runs the oldest item; false when none waits.
  bool runOne();
  // Runs items until none waits (also those added meanwhile); returns how many ran.
  std::size_t runAll();
  std::size_t pending() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::deque<Work> items_;
  bool running_ = false;
};

}  // namespace platform
