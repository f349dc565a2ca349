#pragma once
// Whether the application is the one the user is working in, and the moment
// it stops being so: the voice sample records and plays only while it is.
//
// The shell drives the one installed SettableApplicationActivity from its
// windows (active while one of them has the focus); tests drive their own.
//
//   platform::SettableApplicationActivity activity(true);
//   platform::ScopedApplicationActivity installed(activity);
//   auto id = platform::applicationActivity().addResignListener([] { stopRecording(); });
//   activity.setActive(false);   // calls the listener
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <map>

#include "platform/Installed.h"

namespace platform {

class ApplicationActivity {
 public:
  using ListenerID = std::uint64_t;

  virtual ~ApplicationActivity();

  virtual bool isActive() const = 0;
  // `listener` runs each time the application goes from active to inactive.
  // Listeners may add and remove listeners; one removed before its turn is
  // not called.
  virtual ListenerID addResignListener(std::function<void()> listener) = 0;
  virtual void removeResignListener(ListenerID id) = 0;
};

class SettableApplicationActivity final : public ApplicationActivity {
 public:
  explicit SettableApplicationActivity(bool active = false) : active_(active) {}

  // Calls the resign listeners, in the order they were added, when the
  // application was active and is no longer.
  void setActive(bool active);

  bool isActive() const override { return active_; }
  ListenerID addResignListener(std::function<void()> listener) override;
  void removeResignListener(ListenerID id) override;
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  bool active_;
  ListenerID nextId_ = 1;
  std::map<ListenerID, std::function<void()>> listeners_;
};

// The installed activity: Installed<ApplicationActivity>::set by the shell,
// ScopedApplicationActivity in tests.
ApplicationActivity& applicationActivity();
using ScopedApplicationActivity = ScopedInstall<ApplicationActivity>;

}  // namespace platform
