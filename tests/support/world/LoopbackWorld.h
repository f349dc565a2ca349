#pragma once
// Everything a translated call needs outside the application, on one machine
// and without hardware or an account: the loopback web centre and its cloud
// lanes (LoopbackWebCentre, served over TLS with a certificate made for this
// run) and simulated K7 headsets behind the stand-in org.bluez on a bus of
// the caller's. The demo program (quorvane-demo-world) runs one; the
// end-to-end suites run one in their own process and read what the centre
// was asked and what the headsets were sent.
//
//   platform::GLibExecutor main;
//   testing_support::LoopbackWorld world(main, {.busAddress = address, .record = true});
//   world.description();     // what the application's --demo option reads
//   world.headset("QVDEMO000001")->downPCM(1);
//
// Main thread (the executor's) only, except for the servers' own threads.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/runtime/Executor.h"
#include "tests/support/LoopbackCloud.h"
#include "tests/support/world/LoopbackWebCentre.h"

namespace fakebluez {
class FakeBluez;
}
namespace k7sim {
class K7HeadsetSimulator;
}

namespace testing_support {

class LoopbackWorld {
 public:
  struct Options {
    std::vector<std::string> headsets = {"QVDEMO000001"};
    std::string busAddress;  // the bus that is to carry org.bluez; required
    // Keep the centre's requests, the lanes' frames and the headsets' packets.
    bool record = false;
    LoopbackWebCentre::Options centre = {};
  };

  // Throws std::runtime_error when the stand-in cannot take its names on the bus.
  LoopbackWorld(platform::Executor& main, Options options);
  ~LoopbackWorld();
  LoopbackWorld(const LoopbackWorld&) = delete;
  LoopbackWorld& operator=(const LoopbackWorld&) = delete;

  // "https://127.0.0.1:<port>": the web centre, whose host also carries the lanes.
  std::string center() const;
  const std::string& certificatePem() const { return cloud_.certificatePem(); }
  const std::string& busAddress() const { return options_.busAddress; }
  const std::vector<std::string>& headsetSerials() const { return options_.headsets; }
  // {"center", "certificate", "bluezBus", "adapters"}: how the application
  // reaches this world in demo mode.
  platform::Json description() const;
  // The simulated headset of that serial; null when there is none.
  std::shared_ptr<k7sim::K7HeadsetSimulator> headset(const std::string& serial) const;
  // Called once when the bus closes (the bus is gone).
  void onBusClosed(std::function<void()> fn);
  // What the centre and the lanes received (while recording).
  const LoopbackCloud& cloud() const { return cloud_; }

 private:
  Options options_;
  LoopbackWebCentre centre_;
  LoopbackCloud cloud_;
  std::vector<std::shared_ptr<k7sim::K7HeadsetSimulator>> headsets_;
  std::unique_ptr<fakebluez::FakeBluez> bluez_;
};

}  // namespace testing_support
