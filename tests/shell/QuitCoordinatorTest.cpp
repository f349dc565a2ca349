// The orderly quit on the virtual clock, and the delegate that carries sleep,
// wake and quit to the model.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/shell/DesktopDelegate.h"
#include "app/shell/QuitCoordinator.h"
#include "platform/Errors.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/shell/ModelFixture.h"

namespace {

platform::Task<> shutdownTaking(double seconds, std::shared_ptr<int> finished) {
  co_await platform::sleepFor(seconds);
  ++*finished;
}

platform::Task<> failingShutdown() {
  co_await platform::sleepFor(0.5);
  throw std::runtime_error("teardown failed");
}

class QuitTest : public ::testing::Test {
 protected:
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  const double start = main.now();
  std::vector<double> proceeded;  // when the quit went ahead, from the start
  std::shared_ptr<int> finished = std::make_shared<int>(0);
  std::shared_ptr<QuitCoordinator> quit = QuitCoordinator::make([this] { proceeded.push_back(main.now() - start); });

  QuitCoordinator::Shutdown taking(double seconds) {
    return [this, seconds] { return shutdownTaking(seconds, finished); };
  }
};

struct TimingCase {
  const char* name;
  double shutdownSeconds;
  double quitsAt;
};

class QuitTiming : public QuitTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(QuitTiming, GoesAheadOnceWhenTheShutdownEndsOrAtFiveSeconds) {
  ASSERT_TRUE(quit->request(taking(GetParam().shutdownSeconds)));
  main.runUntilIdle();
  main.advance(GetParam().quitsAt - 0.001);
  EXPECT_TRUE(proceeded.empty());
  main.advance(0.001);
  ASSERT_EQ(proceeded.size(), 1u);
  EXPECT_DOUBLE_EQ(proceeded[0], GetParam().quitsAt);
  // The other of the two ends comes later and changes nothing.
  main.advance(30);
  EXPECT_EQ(proceeded.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, QuitTiming,
                         ::testing::Values(TimingCase{"DoneAtOneSecond", 1, 1}, TimingCase{"DoneAtSixSeconds", 6, 5},
                                           TimingCase{"NeverDone", 1e9, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuitTest, WithoutAModelQuitsAtOnce) {
  EXPECT_TRUE(quit->request({}));
  EXPECT_EQ(proceeded, std::vector<double>{0});
  main.advance(10);
  EXPECT_EQ(proceeded.size(), 1u);
}

TEST_F(QuitTest, ARepeatedRequestIsIgnoredWhileOneIsPending) {
  ASSERT_TRUE(quit->request(taking(3)));
  main.advance(1);
  int secondShutdowns = 0;
  EXPECT_FALSE(quit->request([&] {
    ++secondShutdowns;
    return shutdownTaking(0, finished);
  }));
  main.advance(2);
  EXPECT_EQ(proceeded.size(), 1u);
  EXPECT_DOUBLE_EQ(proceeded[0], 3);
  EXPECT_EQ(secondShutdowns, 0);
  EXPECT_EQ(*finished, 1);  // one shutdown ran, not two side by side
  // After the go-ahead the application is leaving: still ignored.
  EXPECT_FALSE(quit->request({}));
  EXPECT_EQ(proceeded.size(), 1u);
}

TEST_F(QuitTest, AFailedShutdownStillQuits) {
  quit->request([] { return failingShutdown(); });
  main.advance(0.5);
  EXPECT_EQ(proceeded, std::vector<double>{0.5});
}

TEST_F(QuitTest, ThePendingShutdownOutlivesTheCoordinatorHarmlessly) {
  quit->request(taking(10));
  main.advance(5);
  ASSERT_EQ(proceeded.size(), 1u);
  quit.reset();  // the application tears down while the shutdown still waits
  main.advance(10);
  EXPECT_EQ(*finished, 1);
  EXPECT_EQ(proceeded.size(), 1u);
}

// --- the delegate with the real model ------------------------------------------------------

using model_testing::ModelFixture;

class DelegateTest : public ModelFixture {
 protected:
  DesktopDelegate delegate;
};

TEST_F(DelegateTest, BeforeTheWindowKnowsTheModelNothingReachesIt) {
  bool slept = false;
  delegate.sleep([&] { slept = true; });
  EXPECT_TRUE(slept);  // the system may sleep at once
  delegate.wake();
  EXPECT_FALSE(delegate.shutdown());
  main.runUntilIdle();
  EXPECT_TRUE(events.empty());
}

TEST_F(DelegateTest, SleepLetsTheSystemGoOnlyOnceTheHeadsetIsDisconnected) {
  signIn();
  connectHeadset();
  delegate.model = model;
  bool slept = false;
  delegate.sleep([&] { slept = true; });
  EXPECT_FALSE(slept);  // returns at once, the disconnect runs
  main.runUntilIdle();
  EXPECT_FALSE(slept);  // still waiting for the headset's own sound
  ASSERT_TRUE(world.runUntil([&] { return slept; }, 5));
  EXPECT_FALSE(headset->connected());
  EXPECT_EQ(lastState()["hardwareState"], "disconnected");
}

TEST_F(DelegateTest, WakeReadsTheAdaptersAgain) {
  delegate.model = model;
  delegate.wake();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "headset.usb");
  EXPECT_EQ(events[1].type, "headset.state");
}

TEST_F(DelegateTest, TheQuitShutsTheModelDownWithinTheCoordinatorsTime) {
  signIn();
  connectHeadset();
  delegate.model = model;
  std::vector<double> proceeded;
  auto quit = QuitCoordinator::make([&] { proceeded.push_back(main.now()); });
  double start = main.now();
  ASSERT_TRUE(quit->request(delegate.shutdown()));
  ASSERT_TRUE(world.runUntil([&] { return !proceeded.empty(); }, 10));
  EXPECT_LT(proceeded[0] - start, QuitCoordinator::kTimeout);  // the shutdown ended first
  EXPECT_TRUE(model->identity.empty());
  EXPECT_FALSE(headset->connected());
}

}  // namespace
