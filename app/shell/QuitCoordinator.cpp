/*
 * Runs the shutdown task beside a timer; both end in replyToTermination, where answered_ lets just
 * the first through. requested_ is never cleared, so one object serves one quit. Task and timer
 * hold the object weakly, so its owner must keep it until the go-ahead.
 */
#include "app/shell/QuitCoordinator.h"

#include <exception>

std::shared_ptr<QuitCoordinator> QuitCoordinator::make(std::function<void()> proceed) {
  return std::shared_ptr<QuitCoordinator>(new QuitCoordinator(std::move(proceed)));
}

QuitCoordinator::~QuitCoordinator() {
  if (timeout_) platform::mainExecutor().cancel(*timeout_);
}

bool QuitCoordinator::request(Shutdown shutdown) {
  if (requested_) return false;
  requested_ = true;
  if (!shutdown) {
    replyToTermination();
    return true;
  }
  shutdownTask_ = platform::spawn(finishTermination(weak_from_this(), std::move(shutdown)));
  timeout_ = platform::mainExecutor().after(kTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // This timer has fired, so its id is dropped before replyToTermination would cancel it.
      self->timeout_.reset();
      self->replyToTermination();
    }
  });
  return true;
}

platform::Task<> QuitCoordinator::finishTermination(std::weak_ptr<QuitCoordinator> weak, Shutdown shutdown) {
  auto shuttingDown = shutdown();
  try {
    co_await std::move(shuttingDown);
  } catch (const std::exception&) {
    // A failed shutdown never holds the quit back.
  }
  if (auto self = weak.lock()) self->replyToTermination();
}

void QuitCoordinator::replyToTermination() {
  if (answered_) return;
  // Set before proceed_ runs, so a nested call returns above.
  answered_ = true;
  if (timeout_) {
    platform::mainExecutor().cancel(*timeout_);
    timeout_.reset();
  }
  if (proceed_) proceed_();
}
