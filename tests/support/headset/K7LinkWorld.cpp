/*
 * Holds what the link worlds share and the in-process world on a virtual clock. Headsets, links
 * and codec queues all run on one main executor, so time passes only while runUntil advances it.
 * connectLink works on any K7LinkWorld, as it needs only runUntil and the executor's clock.
 */
#include "tests/support/headset/K7LinkWorld.h"

#include "platform/testing/PostingSerialQueue.h"
#include "tests/support/headset/K7SimulatedDevice.h"

namespace k7sim {

K7LinkWorld::~K7LinkWorld() = default;

void K7LinkWorld::runFor(double seconds) {
  runUntil([] { return false; }, seconds);
}

std::shared_ptr<K7HeadsetSimulator> K7LinkWorld::makeHeadset(K7HeadsetSimulator::Options options) {
  auto headset = std::make_shared<K7HeadsetSimulator>(executor(), std::move(options));
  add(headset);
  return headset;
}

std::shared_ptr<K7MacSDK::K7HardwareLink> K7LinkWorld::makeLink() {
  return std::make_shared<K7MacSDK::K7HardwareLink>(linkServices());
}

// Members initialise in declaration order: ownMain_ must exist before main_ binds to it, and the
// executor must be installed before the radio and its layer are set up. With a caller's executor,
// ownMain_ and scope_ stay empty.
K7SimulatedLinkWorld::K7SimulatedLinkWorld(platform::ManualExecutor* main)
    : ownMain_(main ? nullptr : std::make_unique<platform::ManualExecutor>()),
      main_(main ? *main : *ownMain_),
      scope_(main ? std::nullopt : std::make_optional<platform::ScopedMainExecutor>(main_)),
      bluetooth_(main_),
      layer_(bluetooth_) {}

K7SimulatedLinkWorld::~K7SimulatedLinkWorld() = default;

std::string K7SimulatedLinkWorld::add(std::shared_ptr<K7HeadsetSimulator> headset) {
  return K7SimulatedDevice::add(bluetooth_, std::move(headset));
}

bool K7SimulatedLinkWorld::runUntil(const std::function<bool()>& done, double seconds) {
  // From event to event, so that `done` is seen at the moment it first holds.
  double left = seconds;
  for (;;) {
    main_.runUntilIdle();
    if (done()) return true;
    const double next = main_.nextTimerIn();
    // A negative value means no timer is pending. With 1 s left and a timer in 0.0375 s, the loop
    // advances 0.0375 and keeps 0.9625; if the next timer lies beyond the limit, the rest of the
    // time still passes.
    if (next < 0 || next > left) {
      main_.advance(left);
      return done();
    }
    main_.advance(next);
    left -= next;
  }
}

K7MacSDK::K7HardwareLink::Services K7SimulatedLinkWorld::linkServices() {
  return {.makeCodecQueue = [&main = main_] {
    return std::make_shared<platform::PostingSerialQueue>(main, "com.quorvane.k7.codec");
  }};
}

bool connectLink(K7LinkWorld& world, K7MacSDK::K7HardwareLink& link, const std::string& selector, double seconds) {
  auto outcome = startTask(link.connect(selector));
  auto ready = [&] { return link.linkReady() && link.state == "ready"; };
  // A connect that finishes with a false value ends the wait early instead of using up the whole
  // time limit.
  if (!world.runUntil([&] { return (outcome->done && !outcome->value) || ready(); }, seconds) || !ready()) return false;
  // Until "ready" has been published too (the frame path publishes at most every 0.25 s).
  const double readyAt = world.executor().now();
  return world.runUntil([&] { return link.lastPublished >= readyAt; }, 1.0) && ready();
}

}  // namespace k7sim
