#pragma once
// Late work made harmless in one way: a callback bound to a weak owner does
// nothing once the owner is gone, and holds the owner for the whole call, so
// that an object is never destroyed while its own method runs.
//
//   client->onEvent = platform::guard(weak_from_this(), [generation](Session& s, const Event& e) {
//     if (s.generation != generation) return;  // the Part's counters still apply
//     s.handleEvent(e);
//   });
//
// A callback that returns a value returns a value-initialised one (false, 0,
// empty) when the owner is gone.

#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <class T, class F>
auto guard(std::weak_ptr<T> owner, F fn) {
  return [owner = std::move(owner), fn = std::move(fn)](auto&&... args) {
    using R = std::invoke_result_t<F&, T&, decltype(args)...>;
    if (auto strong = owner.lock()) return fn(*strong, std::forward<decltype(args)>(args)...);
    if constexpr (!std::is_void_v<R>) return R{};
  };
}

}  // namespace platform
