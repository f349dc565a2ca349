/*
 * Drives a settable activity source through setActive and counts or logs the callbacks it makes
 * when the application stops being active. The tests cover repeated states, removal, and listeners
 * that change the listener list in the middle of a round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ApplicationActivity.h"

using platform::ApplicationActivity;
using platform::SettableApplicationActivity;

namespace {

TEST(ApplicationActivity, ResignListenersRunOnlyWhenTheApplicationStopsBeingActive) {
  SettableApplicationActivity activity;
  platform::ScopedApplicationActivity installed(activity);
  int resigned = 0;
  auto id = platform::applicationActivity().addResignListener([&] { ++resigned; });
  EXPECT_FALSE(platform::applicationActivity().isActive());
  // The source starts inactive, so this is no transition. Only the first setActive(false) after a
  // true counts, which leaves resigned at 1.
  activity.setActive(false);
  activity.setActive(true);
  activity.setActive(true);
  EXPECT_EQ(resigned, 0);
  EXPECT_TRUE(platform::applicationActivity().isActive());
  activity.setActive(false);
  activity.setActive(false);
  EXPECT_EQ(resigned, 1);
  platform::applicationActivity().removeResignListener(id);
  activity.setActive(true);
  activity.setActive(false);
  EXPECT_EQ(resigned, 1);
  EXPECT_EQ(activity.listenerCount(), 0u);
}

TEST(ApplicationActivity, ListenersMayChangeTheListenersWhileTheyRun) {
  SettableApplicationActivity activity(true);
  std::vector<std::string> calls;
  // Both identifiers are declared before the lambdas that capture them by reference; they are read
  // only when a listener runs, after they have been assigned.
  ApplicationActivity::ListenerID self = 0;
  ApplicationActivity::ListenerID later = 0;
  activity.addResignListener([&] { calls.push_back("first"); });
  self = activity.addResignListener([&] {
    calls.push_back("second");
    activity.removeResignListener(self);
    activity.removeResignListener(later);
    activity.addResignListener([&] { calls.push_back("added"); });
  });
  later = activity.addResignListener([&] { calls.push_back("removed before its turn"); });
  activity.setActive(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  // The second round shows the lasting effect: "second" is gone, and "added", which sat out the
  // round it was registered in, now runs.
  activity.setActive(true);
  activity.setActive(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "added"}));
}

}  // namespace
