#pragma once
// What the desktop tells the application, carried to the one model: system
// sleep disconnects the headset, wake re-reads the USB adapters, and a quit
// shuts the model down (and lets the call history reach its files) before the
// process ends. The delegate knows the model only weakly, and only once the
// main window has been shown; before that, sleep and wake do nothing and a
// quit proceeds at once.
//
//   DesktopDelegate delegate;
//   delegate.model = model;                                  // when the main window appears
//   delegate.sleep([inhibitor] { inhibitor->release(); });  // the system may sleep now
//   quit->request(delegate.shutdown());
//
// Main thread.

#include <functional>
#include <memory>

#include "app/shell/QuitCoordinator.h"
#include "platform/runtime/Task.h"

class DesktopModel;

class DesktopDelegate {
 public:
  std::weak_ptr<DesktopModel> model;

  // Starts the disconnect; `done` runs once it has ended, at once without a
  // model. Returns at once.
  void sleep(std::function<void()> done);
  void wake();
  // The model's orderly shutdown followed by the call history's pending
  // writes, all within the quit's time; empty when no model is known.
  QuitCoordinator::Shutdown shutdown() const;

 private:
  static platform::Task<> handleSleep(std::weak_ptr<DesktopModel> weak, std::function<void()> done);
  static platform::Task<> orderlyShutdown(std::weak_ptr<DesktopModel> weak);
};
