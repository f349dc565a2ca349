#pragma once
// A K7HardwareLink among simulated K7 headsets: the Bluetooth layer they
// share, the clock they run on and how links of that world are made. Tests
// written against K7LinkWorld run unchanged over the in-process radio on the
// virtual clock (K7SimulatedLinkWorld) or over another Bluetooth layer that
// serves the same simulated headsets.
//
// A link connected to a simulated headset:
//
//   k7sim::K7SimulatedLinkWorld world;                  // its own virtual clock, installed as main
//   auto headset = world.makeHeadset({.serial = "ABCDEF123456"});
//   auto link = world.makeLink();
//   ASSERT_TRUE(k7sim::connectLink(world, *link, "ABCDEF123456"));   // "ready", audio flowing
//
// Destroy links before their world (the link owns its central), and headsets
// before the world's executor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headset/K7HardwareLink.h"
#include "platform/runtime/Task.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/SimulatedBluetooth.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/headset/K7HeadsetSimulator.h"

namespace k7sim {

class K7LinkWorld {
 public:
  virtual ~K7LinkWorld();

  // Puts a headset in range; returns its peripheral identifier.
  virtual std::string add(std::shared_ptr<K7HeadsetSimulator> headset) = 0;
  // The main executor, which the links and the headsets run on.
  virtual platform::Executor& executor() = 0;
  // Runs the world until `done` holds, for at most `seconds` of its clock;
  // whether `done` holds at the end.
  virtual bool runUntil(const std::function<bool()>& done, double seconds) = 0;
  // What the links of this world are built on.
  virtual K7MacSDK::K7HardwareLink::Services linkServices() = 0;

  void runFor(double seconds);
  // A headset on this world's executor, in range.
  std::shared_ptr<K7HeadsetSimulator> makeHeadset(K7HeadsetSimulator::Options options = {});
  std::shared_ptr<K7MacSDK::K7HardwareLink> makeLink();
};

// The in-process radio on a virtual clock. Codec work runs as posts on the
// same clock, so a whole connection is deterministic.
class K7SimulatedLinkWorld final : public K7LinkWorld {
 public:
  // On `main`, which the caller has installed as the main executor; without
  // one, on an executor of its own, installed for the world's life.
  explicit K7SimulatedLinkWorld(platform::ManualExecutor* main = nullptr);
  ~K7SimulatedLinkWorld() override;

  std::string add(std::shared_ptr<K7HeadsetSimulator> headset) override;
  platform::Executor& executor() override { return main_; }
  bool runUntil(const std::function<bool()>& done, double seconds) override;
  K7MacSDK::K7HardwareLink::Services linkServices() override;

  platform::ManualExecutor& main() { return main_; }
  platform::SimulatedBluetooth& bluetooth() { return bluetooth_; }

 private:
  std::unique_ptr<platform::ManualExecutor> ownMain_;
  platform::ManualExecutor& main_;
  std::optional<platform::ScopedMainExecutor> scope_;
  platform::SimulatedBluetooth bluetooth_;
  platform::ScopedBluetoothLayer layer_;
};

using testing_support::startTask;
using testing_support::TaskOutcome;

// Connects `link` by `selector` (a serial or a peripheral identifier) and runs
// the world until the link is "ready" with audio flowing; whether it got there
// within `seconds`.
bool connectLink(K7LinkWorld& world, K7MacSDK::K7HardwareLink& link, const std::string& selector,
                 double seconds = 20.0);

}  // namespace k7sim
