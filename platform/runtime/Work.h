#pragma once
// Work handed to an executor or a serial queue: any callable without
// arguments, moved in and never copied, so it may own what it carries (a
// unique_ptr, a buffer). It converts from a callable as std::function does. Callables of up to four pointers (a lambda holding a
// shared_ptr and a counter, a std::function) are kept inside, so posting them
// allocates nothing; larger ones are kept on the heap.
//
//   queue->async([job = std::move(job)]() mutable { run(std::move(job)); });

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

class Work {
 public:
  Work() noexcept = default;
  template <class F, class Fn = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<Fn, Work> && std::is_invocable_v<Fn&>>>
  Work(F&& fn) {
    if constexpr (kInline<Fn>) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
      ops_ = &kInlineOps<Fn>;
    } else {
      ::new (static_cast<void*>(storage_)) Fn*(new Fn(std::forward<F>(fn)));
      ops_ = &kHeapOps<Fn>;
    }
  }
  Work(Work&& other) noexcept { take(other); }
  Work& operator=(Work&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Work& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Runs the work; throws std::bad_function_call when there is none.
  void operator()() {
    if (!ops_) throw std::bad_function_call();
    ops_->call(storage_);
  }

 private:
  static constexpr std::size_t kInlineBytes = 4 * sizeof(void*);

  struct Ops {
    void (*call)(void* storage);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* storage) noexcept;
  };

  template <class Fn>
  static constexpr bool kInline = sizeof(Fn) <= kInlineBytes && alignof(Fn) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<Fn>;

  template <class Fn>
  static constexpr Ops kInlineOps = {
      [](void* storage) { (*std::launder(static_cast<Fn*>(storage)))(); },
      [](void* from, void* to) noexcept {
        Fn* source = std::launder(static_cast<Fn*>(from));
        ::new (to) Fn(std::move(*source));
        source->~Fn();
      },
      [](void* storage) noexcept { std::launder(static_cast<Fn*>(storage))->~Fn(); },
  };

  template <class Fn>
  static constexpr Ops kHeapOps = {
      [](void* storage) { (**std::launder(static_cast<Fn**>(storage)))(); },
      [](void* from, void* to) noexcept { ::new (to) Fn*(*std::launder(static_cast<Fn**>(from))); },
      [](void* storage) noexcept { delete *std::launder(static_cast<Fn**>(storage)); },
  };

  void take(Work& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (auto* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace platform
