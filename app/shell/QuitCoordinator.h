#pragma once
// The orderly quit: every quit request (the menus, the page's "app.exit",
// SIGTERM and SIGINT) lets the model shut down, and the application goes on
// to exit once that is done or 5 s have passed, whichever comes first. The go
// ahead is given exactly once. Requests made while one is pending are
// ignored, so a second signal never starts a second shutdown beside the first.
//
//   auto quit = QuitCoordinator::make([app] { g_application_quit(app); });
//   quit->request([weak] { return orderlyShutdown(weak); });   // none: exits at once
//
// Main thread; the timer runs on the main executor.

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

class QuitCoordinator : public std::enable_shared_from_this<QuitCoordinator> {
 public:
  static constexpr double kTimeout = 5;
  using Shutdown = std::function<platform::Task<>()>;

  // `proceed` runs once, when the application may exit.
  static std::shared_ptr<QuitCoordinator> make(std::function<void()> proceed);
  ~QuitCoordinator();
  QuitCoordinator(const QuitCoordinator&) = delete;
  QuitCoordinator& operator=(const QuitCoordinator&) = delete;

  // Starts the quit; false when one is already under way (the request is
  // ignored). An empty `shutdown` (no model yet) proceeds at once.
  bool request(Shutdown shutdown);
  // Whether a quit was requested (answered or not).
  bool requested() const { return requested_; }
  bool answered() const { return answered_; }

 private:
  explicit QuitCoordinator(std::function<void()> proceed) : proceed_(std::move(proceed)) {}
  static platform::Task<> finishTermination(std::weak_ptr<QuitCoordinator> weak, Shutdown shutdown);
  void replyToTermination();

  std::function<void()> proceed_;
  bool requested_ = false;
  bool answered_ = false;
  std::optional<platform::Executor::TimerId> timeout_;
  platform::TaskHandle shutdownTask_;
};
