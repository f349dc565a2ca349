#pragma once
// The application's main executor: the GLib main context that GTK runs.
// Posts from any thread are queued here and run in order from one idle source;
// timers are GLib timeout sources rounded up to whole milliseconds.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/runtime/Executor.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace platform {

class GLibExecutor final : public Executor {
 public:
  // `context` null means the default main context.
  explicit GLibExecutor(GMainContext* context = nullptr);
  ~GLibExecutor() override;

  void post(Work fn) override;
  TimerId after(double seconds, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  double now() const override;
  std::int64_t wallMilliseconds() const override;

  GMainContext* context() const { return context_; }

 private:
  static int drain(void* self);
  static int fire(void* data);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<Work> posts_;
  GSource* drainSource_ = nullptr;  // attached while posts wait

  struct Timer;
  std::unordered_map<TimerId, Timer*> timers_;
  TimerId nextTimer_ = 1;
};

}  // namespace platform
