#pragma once
// System sleep and wake from logind (org.freedesktop.login1 on the system
// bus). The application holds a "delay" sleep inhibitor while it runs, so
// that on PrepareForSleep(true) the headset can be disconnected and the
// devices restored before the machine sleeps: the inhibitor is released when
// `sleep`'s completion runs (logind waits at most its InhibitDelayMaxSec), and
// taken again on wake. Without a system bus or logind nothing happens.
//
//   LogindSleep power([&](std::function<void()> done) { delegate.sleep(done); },
//                     [&] { delegate.wake(); });
//
// Main thread; the bus's replies and signals arrive on the default main context.

#include <functional>
#include <memory>
#include <string>

class LogindSleep {
 public:
  using Sleep = std::function<void(std::function<void()> done)>;
  // `busAddress`: the D-Bus address of the bus that carries logind; empty means the system bus.
  LogindSleep(Sleep sleep, std::function<void()> wake, std::string busAddress = {});
  ~LogindSleep();
  LogindSleep(const LogindSleep&) = delete;
  LogindSleep& operator=(const LogindSleep&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
