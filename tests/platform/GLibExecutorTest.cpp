#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/GLibExecutor.h"
#include "platform/runtime/Task.h"

using namespace platform;

namespace {

// Runs a private main context until `done` holds; bounded so a fault fails
// instead of hanging.
template <class F>
bool iterateUntil(GMainContext* context, F done) {
  for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(context, TRUE);
  return done();
}

struct GLib : ::testing::Test {
  GMainContext* context = g_main_context_new();
  std::unique_ptr<GLibExecutor> executor = std::make_unique<GLibExecutor>(context);
  ~GLib() override {
    executor.reset();
    g_main_context_unref(context);
  }
};

TEST_F(GLib, PostsFromThreadsRunInOrderOnTheContext) {
  std::mutex m;
  std::vector<int> posted, ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::lock_guard lock(m);
        posted.push_back(t * 1000 + i);
        executor->post([&ran, v = t * 1000 + i] { ran.push_back(v); });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(iterateUntil(context, [&] { return ran.size() == 300; }));
  EXPECT_EQ(ran, posted);
}

TEST_F(GLib, TimersNeverFireEarlyAndCanBeCancelled) {
  double start = executor->now();
  double firedAt = -1;
  bool cancelledFired = false;
  auto id = executor->after(0.001, [&] { cancelledFired = true; });
  executor->cancel(id);
  executor->after(0.02, [&] { firedAt = executor->now(); });
  ASSERT_TRUE(iterateUntil(context, [&] { return firedAt >= 0; }));
  EXPECT_GE(firedAt - start, 0.02);
  EXPECT_FALSE(cancelledFired);
}

Task<> twoSteps(std::vector<int>* steps) {
  steps->push_back(1);
  co_await sleepFor(0.001);
  steps->push_back(2);
}

TEST_F(GLib, RunsTasks) {
  ScopedMainExecutor scope(*executor);
  std::vector<int> steps;
  auto handle = spawn(twoSteps(&steps));
  EXPECT_TRUE(steps.empty());
  ASSERT_TRUE(iterateUntil(context, [&] { return handle.isDone(); }));
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
}

// Work whose destruction posts more, as an abandoned waiter's continuation does.
struct PostsWhenDropped {
  PostsWhenDropped(GLibExecutor* e, int* d, int n) : executor(e), dropped(d), depth(n) {}
  PostsWhenDropped(const PostsWhenDropped&) = delete;
  ~PostsWhenDropped() {
    ++*dropped;
    if (depth > 0) executor->post([next = std::make_shared<PostsWhenDropped>(executor, dropped, depth - 1)] {});
  }
  GLibExecutor* executor;
  int* dropped;
  int depth;
};

TEST_F(GLib, QueuedWorkThatPostsWhileDroppedEndsWithTheExecutor) {
  int dropped = 0;
  int ran = 0;
  executor->post([&ran, keep = std::make_shared<PostsWhenDropped>(executor.get(), &dropped, 2)] { ++ran; });
  executor.reset();  // never runs the work; must not wait on itself
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 3);
}

}  // namespace
