#pragma once
// Main-thread coroutines: the system's tasks.
//
// A `Task<T>` is a lazy coroutine. Two ways to run one:
//  - `spawn(f())` starts it as a task of its own: the first step is posted to the
//    main executor, so it never runs inside its starter. The returned TaskHandle
//    cancels it; dropping the handle leaves it running (a detached task).
//  - `co_await f()` from inside another task runs it as part of that task, at
//    once and without a hop through the executor; it shares the caller's
//    cancellation, and the caller continues in the same turn when it returns.
//
// Cancellation is a flag. `co_await sleepFor(s)` ends at once with
// CancellationError when the task is cancelled, also while it sleeps; other
// suspensions see the flag when they resume (`isCancelled()`,
// `checkCancellation()`). A frame is never destroyed while it runs: it ends when
// its body returns, or when the executor is destroyed with it still suspended.
//
// Every resumption runs on the main executor. Code after a `co_await` re-checks
// its owner and counters, because anything may have happened meanwhile:
//
//   static platform::Task<> tick(std::weak_ptr<Session> weak, int generation) {
//     for (;;) {
//       {
//         auto self = weak.lock();
//         if (!self || self->generation != generation) co_return;
//         self->publish();
//       }  // never hold the owner across a suspension
//       co_await platform::sleepFor(0.05);
//     }
//   }
//   tickTask = platform::spawn(tick(weak_from_this(), generation));
//
// g++ 12: write coroutines as free or member functions with explicit
// parameters, not as capturing lambdas, and keep co_await out of expressions
// that hold temporaries.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/runtime/Executor.h"

namespace platform {

namespace detail {

// One running task: the root coroutine and whatever it awaits inline.
struct Job : std::enable_shared_from_this<Job> {
  Executor* executor = nullptr;
  std::coroutine_handle<> root;       // owned until the task ends
  std::coroutine_handle<> suspended;  // innermost frame waiting to be resumed
  std::uint64_t token = 0;            // moves at every suspension: stale wake-ups are ignored
  bool cancelled = false;
  bool done = false;
  std::function<void()> onCancel;                // what cancels the current suspension
  std::vector<std::function<void()>> whenDone;   // joiners
  std::exception_ptr error;

  std::uint64_t suspend(std::coroutine_handle<> h) {
    suspended = h;
    onCancel = nullptr;
    return ++token;
  }
  void start();
  void resumeIf(std::uint64_t expected);
  void cancel();
  void finishRoot(std::exception_ptr rootError) {
    done = true;
    error = std::move(rootError);
  }
  // Any thread: resumes the job on its executor if it still waits at `expected`.
  static void wake(const std::weak_ptr<Job>& job, Executor* executor, std::uint64_t expected);

 private:
  void run(std::coroutine_handle<> h);
};

Job* currentJob();

struct PromiseBase {
  std::shared_ptr<Job> job;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& promise = h.promise();
      if (promise.continuation) return promise.continuation;
      promise.job->finishRoot(promise.error);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class P>
Job& jobOf(std::coroutine_handle<P> h) {
  return *h.promise().job;
}

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Runs the task inline as part of the awaiting task.
  struct Awaiter {
    Handle h;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().job = parent.promise().job;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

// A started task, for cancelling it or waiting for its end. Copies refer to the
// same task; two handles compare equal when they do.
class TaskHandle {
 public:
  TaskHandle() = default;

  void cancel() const {
    if (job_) job_->cancel();
  }
  bool isCancelled() const { return job_ && job_->cancelled; }
  bool isDone() const { return !job_ || job_->done; }
  explicit operator bool() const { return job_ != nullptr; }
  friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.job_ == b.job_; }

  // Awaitable: resumes (on the next turn) once the task has ended.
  struct JoinAwaiter {
    std::shared_ptr<detail::Job> target;
    bool await_ready() noexcept { return !target; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      auto& job = detail::jobOf(h);
      auto token = job.suspend(h);
      std::weak_ptr<detail::Job> weak = job.shared_from_this();
      Executor* executor = job.executor;
      if (target->done) {
        detail::Job::wake(weak, executor, token);
      } else {
        target->whenDone.push_back([weak, executor, token] { detail::Job::wake(weak, executor, token); });
      }
    }
    void await_resume() noexcept {}
  };
  JoinAwaiter join() const { return JoinAwaiter{job_}; }

 private:
  template <class T>
  friend TaskHandle spawn(Task<T> task);
  friend TaskHandle currentTask();
  explicit TaskHandle(std::shared_ptr<detail::Job> job) : job_(std::move(job)) {}
  std::shared_ptr<detail::Job> job_;
};

void registerJob(Executor& executor, std::shared_ptr<detail::Job> job);

// Main thread. Starts `task` on the main executor; its first step is posted.
template <class T>
TaskHandle spawn(Task<T> task) {
  auto job = std::make_shared<detail::Job>();
  auto h = task.release();
  h.promise().job = job;
  job->root = h;
  job->executor = &mainExecutor();
  registerJob(*job->executor, job);
  std::weak_ptr<detail::Job> weak = job;
  job->executor->post([weak] {
    if (auto j = weak.lock()) j->start();
  });
  return TaskHandle(job);
}

// The task whose step is running (empty outside tasks).
TaskHandle currentTask();
// Whether the running task has been cancelled (false outside tasks).
bool isCancelled();
// Throws CancellationError when the running task has been cancelled.
void checkCancellation();

namespace detail {
struct SleepAwaiter {
  double seconds;
  Job* job = nullptr;

  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    job = &jobOf(h);
    if (job->cancelled) return false;
    arm(h);
    return true;
  }
  void await_resume() const {
    if (job->cancelled) throw CancellationError();
  }

 private:
  void arm(std::coroutine_handle<> h);
};
}  // namespace detail

// Suspends the running task for `seconds` of main-executor time.
inline detail::SleepAwaiter sleepFor(double seconds) { return detail::SleepAwaiter{seconds}; }

// A one-shot bridge from a completion handler to the task awaiting it.
// The first resume wins; later ones are ignored. Resumes may come from any
// thread and are posted to the main executor, never run inline. A continuation
// whose every copy is dropped without a resume resumes with CancellationError,
// so that no task waits forever on a completion that can no longer come.
template <class T>
class Continuation {
  struct State {
    std::mutex mutex;
    bool resumed = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    std::weak_ptr<detail::Job> job;
    Executor* executor = nullptr;
    std::uint64_t token = 0;

    template <class... A>
    void finish(std::exception_ptr e, A&&... v) {
      {
        std::lock_guard lock(mutex);
        if (resumed) return;
        resumed = true;
        if (e) {
          error = std::move(e);
        } else if constexpr (std::is_void_v<T>) {
          value.emplace(true);
        } else {
          value.emplace(std::forward<A>(v)...);
        }
      }
      detail::Job::wake(job, executor, token);
    }
  };
  // Held by the copies handed to completion handlers; its end without a resume
  // means nobody will resume.
  struct Owner {
    explicit Owner(std::shared_ptr<State> s) : state(std::move(s)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { state->finish(std::make_exception_ptr(CancellationError())); }
    std::shared_ptr<State> state;
  };

 public:
  template <class U = T>
    requires(!std::is_void_v<U>)
  void resume(U value) const {
    owner_->state->finish(nullptr, std::move(value));
  }
  template <class U = T>
    requires std::is_void_v<U>
  void resume() const {
    owner_->state->finish(nullptr);
  }
  void fail(std::exception_ptr error) const { owner_->state->finish(std::move(error)); }
  template <class E>
  void fail(E error) const {
    fail(std::make_exception_ptr(std::move(error)));
  }

  // Awaitable made by withContinuation.
  template <class Body>
  struct Awaiter {
    Body body;
    std::function<void()> onCancel;
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      auto& job = detail::jobOf(h);
      state->token = job.suspend(h);
      state->job = job.shared_from_this();
      state->executor = job.executor;
      if (onCancel) job.onCancel = std::move(onCancel);
      body(Continuation(std::make_shared<Owner>(state)));
    }
    T await_resume() {
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
  };

 private:
  explicit Continuation(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// Suspends the running task, calls `body` with a Continuation<T>, and resumes
// with what the continuation is resumed with. `onCancel`, when given, runs on
// the main thread if the task is cancelled while it waits here.
template <class T, class Body>
auto withContinuation(Body body, std::function<void()> onCancel = {}) {
  return typename Continuation<T>::template Awaiter<Body>{std::move(body), std::move(onCancel)};
}

}  // namespace platform
