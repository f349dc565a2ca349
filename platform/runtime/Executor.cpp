/*
 * Runs coroutine tasks as jobs and keeps the process-wide pointer to the main executor. A job is
 * entered through start() and later through resumeIf(), both by way of run(), which marks it as
 * current and retires it once its root has finished. Wake-ups carry the token of the suspension
 * they belong to. setMainExecutor() has to come before mainExecutor(), which otherwise terminates
 * the process.
 */
#include "platform/runtime/Executor.h"

#include <atomic>
#include <vector>

#include "platform/runtime/Task.h"

namespace platform {

namespace {
std::atomic<Executor*> gMain{nullptr};
thread_local detail::Job* tCurrent = nullptr;
}  // namespace

Executor::~Executor() = default;

void Executor::destroyTasks() {
  // Destroying a frame can end other tasks' waits (their continuations resume
  // with cancellation), so take the whole set first.
  auto jobs = std::move(jobs_);
  jobs_.clear();
  for (auto& [raw, job] : jobs) {
    // Set before the frame is destroyed, so that a cancel() or wake-up reaching this job during
    // the teardown returns early.
    job->done = true;
    job->suspended = {};
    job->onCancel = nullptr;
    if (auto root = std::exchange(job->root, {})) root.destroy();
  }
}

Executor& mainExecutor() {
  Executor* executor = gMain.load(std::memory_order_acquire);
  if (!executor) std::terminate();  // a task or post before the application set its run loop
  return *executor;
}

Executor* mainExecutorIfSet() { return gMain.load(std::memory_order_acquire); }

void setMainExecutor(Executor* executor) { gMain.store(executor, std::memory_order_release); }

void registerJob(Executor& executor, std::shared_ptr<detail::Job> job) {
  auto* raw = job.get();
  executor.jobs_.emplace(raw, std::move(job));
}

namespace detail {

Job* currentJob() { return tCurrent; }

void Job::start() {
  if (done || !root) return;
  run(root);
}

// A wake-up for token 3 does nothing once the job has moved on and waits at 4.
void Job::resumeIf(std::uint64_t expected) {
  if (done || !suspended || expected != token) return;
  auto h = std::exchange(suspended, {});
  onCancel = nullptr;
  run(h);
}

void Job::run(std::coroutine_handle<> h) {
  // Erasing the job from jobs_ below may drop the last other reference, while this function still
  // uses its members.
  auto keep = shared_from_this();
  Job* previous = std::exchange(tCurrent, this);
  h.resume();
  tCurrent = previous;
  if (done && root) {
    std::exchange(root, {}).destroy();
    executor->jobs_.erase(this);
    auto joiners = std::move(whenDone);
    for (auto& fn : joiners) fn();
  }
}

void Job::cancel() {
  if (cancelled || done) return;
  cancelled = true;
  if (auto hook = std::exchange(onCancel, nullptr)) hook();
}

void Job::wake(const std::weak_ptr<Job>& job, Executor* executor, std::uint64_t expected) {
  if (!executor) return;
  executor->post([job, expected] {
    if (auto j = job.lock()) j->resumeIf(expected);
  });
}

void SleepAwaiter::arm(std::coroutine_handle<> h) {
  auto token = job->suspend(h);
  std::weak_ptr<Job> weak = job->shared_from_this();
  Executor* executor = job->executor;
  auto timer = executor->after(seconds, [weak, token] {
    if (auto j = weak.lock()) j->resumeIf(token);
  });
  // Assigned after suspend(), which clears onCancel. The wake-up is posted, so the sleeper never
  // resumes inside the caller of cancel().
  job->onCancel = [weak, executor, timer, token] {
    executor->cancel(timer);
    Job::wake(weak, executor, token);
  };
}

}  // namespace detail

TaskHandle currentTask() {
  if (!tCurrent) return {};
  return TaskHandle(tCurrent->shared_from_this());
}

bool isCancelled() { return tCurrent && tCurrent->cancelled; }

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

}  // namespace platform
