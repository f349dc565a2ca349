/*
 * Runs posted work and timers as sources on one GLib main context. post() queues under mutex_ and
 * attaches an idle source when none is pending; drain() then takes the whole queue at once and
 * runs it with the lock released. Timers take no lock: after(), fire() and cancel() touch timers_
 * directly, so they belong on the thread that runs the context.
 */
#include "platform/linux/GLibExecutor.h"

#include <glib.h>

#include <cmath>

namespace platform {

struct GLibExecutor::Timer {
  GLibExecutor* owner;
  TimerId id;
  std::function<void()> fn;
  GSource* source;
};

GLibExecutor::GLibExecutor(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

GLibExecutor::~GLibExecutor() {
  destroyTasks();
  // Dropped work may post more as it goes (a waiter's continuation wakes its
  // job), so it is dropped in rounds, outside the lock.
  for (;;) {
    std::deque<Work> dropped;
    {
      std::lock_guard lock(mutex_);
      if (drainSource_) {
        g_source_destroy(drainSource_);
        g_source_unref(drainSource_);
        drainSource_ = nullptr;
      }
      dropped.swap(posts_);
    }
    if (dropped.empty()) break;
  }
  // Sources still waiting hold a raw Timer pointer, so each is destroyed before its Timer is
  // deleted.
  for (auto& [id, timer] : timers_) {
    g_source_destroy(timer->source);
    g_source_unref(timer->source);
    delete timer;
  }
  timers_.clear();
  g_main_context_unref(context_);
}

void GLibExecutor::post(Work fn) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(fn));
  if (!drainSource_) {
    drainSource_ = g_idle_source_new();
    // Idle sources start at a lower priority; this puts posts level with the timers.
    g_source_set_priority(drainSource_, G_PRIORITY_DEFAULT);
    g_source_set_callback(drainSource_, &GLibExecutor::drain, this, nullptr);
    g_source_attach(drainSource_, context_);
  }
}

int GLibExecutor::drain(void* data) {
  auto* self = static_cast<GLibExecutor*>(data);
  std::deque<Work> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->posts_);
    // GLib holds its own reference while it dispatches, so ours can go here.
    g_source_unref(self->drainSource_);
    self->drainSource_ = nullptr;  // posts made while the batch runs attach a new source
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

Executor::TimerId GLibExecutor::after(double seconds, std::function<void()> fn) {
  auto* timer = new Timer{this, nextTimer_++, std::move(fn), nullptr};
  // Rounding up keeps a timer from firing early: 0.0101 s gives 11 ms, and zero or less gives 0.
  auto ms = seconds <= 0 ? 0u : static_cast<guint>(std::ceil(seconds * 1000.0));
  timer->source = g_timeout_source_new(ms);
  g_source_set_callback(timer->source, &GLibExecutor::fire, timer, nullptr);
  g_source_attach(timer->source, context_);
  timers_.emplace(timer->id, timer);
  return timer->id;
}

int GLibExecutor::fire(void* data) {
  auto* timer = static_cast<Timer*>(data);
  auto* self = timer->owner;
  // The timer is gone before fn runs, so fn may cancel its own id, which then finds nothing.
  self->timers_.erase(timer->id);
  auto fn = std::move(timer->fn);
  g_source_unref(timer->source);
  delete timer;
  fn();
  return G_SOURCE_REMOVE;
}

void GLibExecutor::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_destroy(it->second->source);
  g_source_unref(it->second->source);
  delete it->second;
  timers_.erase(it);
}

double GLibExecutor::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

std::int64_t GLibExecutor::wallMilliseconds() const { return g_get_real_time() / 1000; }

}  // namespace platform
