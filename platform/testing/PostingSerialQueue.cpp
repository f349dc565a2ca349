/*
 * Wraps each item in a post on the executor, which supplies the order, and sets a shared flag
 * while it runs so that isCurrent can answer.
 */
#include "platform/testing/PostingSerialQueue.h"

#include <stdexcept>
#include <utility>

namespace platform {

PostingSerialQueue::PostingSerialQueue(Executor& executor, std::string label)
    : executor_(executor), label_(std::move(label)) {}

void PostingSerialQueue::async(Work work) {
  // An item outlives the queue as a ThreadSerialQueue's does: it still runs.
  executor_.post([running = running_, work = std::move(work)]() mutable {
    // The post shares ownership of the flag, so it stays valid after the queue is gone.
    struct Mark {
      bool& flag;
      explicit Mark(bool& f) : flag(f) { flag = true; }
      ~Mark() { flag = false; }
    } mark(running->running);
    work();
  });
}

void PostingSerialQueue::sync(std::function<void()>) {
  throw std::logic_error("a posting serial queue cannot be waited for on its executor's thread");
}

bool PostingSerialQueue::isCurrent() const { return running_->running; }

}  // namespace platform
