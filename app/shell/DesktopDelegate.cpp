/*
 * Carries system sleep, wake and quit to the model through a weak pointer. Sleep and quit run as
 * coroutines that lock the model only to start its work, then wait without holding it themselves.
 */
#include "app/shell/DesktopDelegate.h"

#include <chrono>
#include <exception>
#include <optional>

#include "app/shell/DesktopModel.h"

void DesktopDelegate::sleep(std::function<void()> done) {
  if (model.expired()) {
    if (done) done();
    return;
  }
  platform::spawn(handleSleep(model, std::move(done)));
}

void DesktopDelegate::wake() {
  if (auto m = model.lock()) m->refreshUSB();
}

platform::Task<> DesktopDelegate::handleSleep(std::weak_ptr<DesktopModel> weak, std::function<void()> done) {
  // The task outlives the short lock on the model, and the await sits outside that lock's scope.
  std::optional<platform::Task<>> disconnecting;
  if (auto m = weak.lock()) disconnecting.emplace(m->disconnect());
  if (disconnecting) {
    try {
      co_await std::move(*disconnecting);
    } catch (const std::exception&) {
      // Sleep goes ahead whatever the disconnect met.
    }
  }
  if (done) done();
}

QuitCoordinator::Shutdown DesktopDelegate::shutdown() const {
  if (model.expired()) return {};
  return [weak = model] { return orderlyShutdown(weak); };
}

platform::Task<> DesktopDelegate::orderlyShutdown(std::weak_ptr<DesktopModel> weak) {
  // Fixed before the shutdown starts, so the time the shutdown takes is deducted from what the
  // history writes may still use.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(QuitCoordinator::kTimeout));
  std::optional<platform::Task<>> shuttingDown;
  if (auto m = weak.lock()) shuttingDown.emplace(m->shutdown());
  if (!shuttingDown) co_return;
  co_await std::move(*shuttingDown);
  // Locked anew, because the model may have gone during the wait; the writes are then skipped.
  if (auto m = weak.lock()) m->session->finishHistoryWrites(deadline);
}
