/*
 * Keeps the active flag and runs the resign listeners when it falls from true to false; repeating
 * the same value calls nobody.
 */
#include "platform/ApplicationActivity.h"

#include <exception>
#include <vector>

namespace platform {

ApplicationActivity::~ApplicationActivity() = default;

void SettableApplicationActivity::setActive(bool active) {
  const bool resigned = active_ && !active;
  active_ = active;
  if (!resigned) return;
  // The ids are copied first because listeners may change the map while it is walked. One added
  // during the run waits for the next resignation.
  std::vector<ListenerID> ids;
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  for (auto id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;  // removed by an earlier listener
    auto listener = it->second;            // it may remove itself while it runs
    listener();
  }
}

ApplicationActivity::ListenerID SettableApplicationActivity::addResignListener(std::function<void()> listener) {
  // Ids only grow, so the map's key order is the order of adding.
  const auto id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SettableApplicationActivity::removeResignListener(ListenerID id) { listeners_.erase(id); }

ApplicationActivity& applicationActivity() {
  ApplicationActivity* activity = Installed<ApplicationActivity>::get();
  if (!activity) std::terminate();  // used before the shell installed its activity
  return *activity;
}

}  // namespace platform
