#pragma once
// A serial queue whose items run as posts on an executor, in turn with the
// executor's other work: a pipeline that hands work to a queue and its results
// back to the main executor then runs entirely on the virtual clock, without
// the test stepping the queue by hand (ManualSerialQueue does that).
//
//   auto queue = std::make_shared<platform::PostingSerialQueue>(main);
//   queue->async(work);   // runs at main.runUntilIdle() or main.advance()

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"

namespace platform {

class PostingSerialQueue final : public SerialQueue {
 public:
  explicit PostingSerialQueue(Executor& executor, std::string label = "posting");

  // Any thread; the item runs on the executor's thread, after what was posted before.
  void async(Work work) override;
  // Refused (std::logic_error): the items run on the executor's thread, which
  // cannot wait for them.
  void sync(std::function<void()> work) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

 private:
  struct Running {
    bool running = false;
  };
  Executor& executor_;
  std::string label_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace platform
