#pragma once
// The desktop model's suites: DesktopModelWorld as a test fixture, whose
// steps fail the test when they do not work.
//
//   TEST_F(ModelFixture, ...) {
//     signIn();
//     connectHeadset();
//     startCall();
//     deliver("peer", speechMessage("r1"));
//   }

#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell/DesktopModelWorld.h"

namespace model_testing {

class ModelFixture : public ::testing::Test, public DesktopModelWorld {
 public:  // case tables arrange through it
  void SetUp() override { makeModel(headsetOptions()); }

  // The simulated headset of the adapter; suites change its behaviour here.
  virtual k7sim::K7HeadsetSimulator::Options headsetOptions() { return {.serial = kSerial}; }

  void signIn(const std::string& user = kUser, const std::string& org = kOrg) {
    ASSERT_EQ(DesktopModelWorld::signIn(user, org), "");
  }
  void connectHeadset() { ASSERT_EQ(DesktopModelWorld::connectHeadset(), ""); }
  void startCall(const std::string& interactionMode = "") {
    ASSERT_EQ(DesktopModelWorld::startCall(interactionMode), "");
  }
};

}  // namespace model_testing
