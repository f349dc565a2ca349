#include "tests/support/world/LoopbackWorld.h"

#include <stdexcept>

#include "tests/support/bluez/FakeBluez.h"
#include "tests/support/headset/K7HeadsetSimulator.h"

namespace testing_support {

// The argument is moved from in the first initialiser, so everything after it reads `options_`.
LoopbackWorld::LoopbackWorld(platform::Executor& main, Options options)
    : options_(std::move(options)), centre_(options_.centre), cloud_(centre_.cloudOptions(options_.record)) {
  if (options_.busAddress.empty()) throw std::runtime_error("no bus for the stand-in org.bluez");
  // The headsets are the world's, so that a suite can read what they were sent.
  bluez_ = std::make_unique<fakebluez::FakeBluez>(
      main, options_.busAddress, fakebluez::Options{.serials = {}, .acquire = true, .powered = true, .record = options_.record});
  std::string error;
  if (!bluez_->start(error)) throw std::runtime_error("the stand-in org.bluez did not start: " + error);
  for (const auto& serial : options_.headsets) {
    auto headset = std::make_shared<k7sim::K7HeadsetSimulator>(main, k7sim::K7HeadsetSimulator::Options{.serial = serial});
    bluez_->add(headset);
    headsets_.push_back(std::move(headset));
  }
}

LoopbackWorld::~LoopbackWorld() {
  bluez_.reset();
  headsets_.clear();
}

std::string LoopbackWorld::center() const { return "https" + cloud_.url("").substr(3); }

platform::Json LoopbackWorld::description() const {
  return platform::Json{{"center", center()},
                        {"certificate", certificatePem()},
                        {"bluezBus", options_.busAddress},
                        {"adapters", options_.headsets}};
}

void LoopbackWorld::onBusClosed(std::function<void()> fn) { bluez_->onClosed(std::move(fn)); }

std::shared_ptr<k7sim::K7HeadsetSimulator> LoopbackWorld::headset(const std::string& serial) const {
  for (const auto& headset : headsets_)
    if (headset->serial() == serial) return headset;
  return nullptr;
}

}  // namespace testing_support
