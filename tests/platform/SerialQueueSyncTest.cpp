/*
 * Checks that sync on a serial queue runs its block after the work queued earlier, both on a real
 * worker thread and on a hand-driven queue.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/runtime/SerialQueue.h"
#include "platform/testing/ManualSerialQueue.h"

using namespace platform;

namespace {

TEST(SerialQueueSync, RunsAfterWhatWasQueuedAndRethrows) {
  ThreadSerialQueue queue("sync");
  std::vector<int> order;  // touched only by the worker until sync returns
  queue.async([&] { order.push_back(1); });
  queue.async([&] { order.push_back(2); });
  bool onQueue = false;
  queue.sync([&] {
    order.push_back(3);
    onQueue = queue.isCurrent();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onQueue);
  // The throw happens inside the queued block, yet must reach the caller with its type intact.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
}

TEST(SerialQueueSync, ManualQueueRunsWaitingItemsFirst) {
  ManualSerialQueue queue;
  std::vector<int> order;
  queue.async([&] { order.push_back(1); });
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    order.push_back(2);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.isCurrent());
  // No test code drives the queue, so sync itself must have run the waiting item.
  EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
