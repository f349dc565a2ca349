#pragma once
// A K7LinkWorld over the BlueZ backend: the links reach their simulated
// headsets through platform::BluezBluetooth, a private bus and the stand-in
// org.bluez (fakebluez::FakeBluez), which serves the world's own headsets, so
// that tests can read what each headset sent and was sent. The stand-in runs
// in this program, on the same main context; every call and signal between
// the backend and it still goes through the bus daemon, and notifications and
// writes through the sockets the backend acquires. The world's clock is real
// time.
//
//   k7sim::K7BluezLinkWorld world(std::getenv("DBUS_SESSION_BUS_ADDRESS"));   // throws when it cannot start
//   auto headset = world.makeHeadset({.serial = "ABCDEF123456"});
//   auto link = world.makeLink();
//   ASSERT_TRUE(k7sim::connectLink(world, *link, "ABCDEF123456"));
//   ASSERT_TRUE(world.control("Vanish"));                                      // the daemon crashes
//
// The bus must not carry org.bluez or the stand-in's control name already.
// Main thread only; one world at a time, on the default main context.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/BluezBluetooth.h"
#include "platform/linux/GLibExecutor.h"
#include "tests/support/bluez/FakeBluez.h"
#include "tests/support/headset/K7LinkWorld.h"

namespace k7sim {

class K7BluezLinkWorld final : public K7LinkWorld {
 public:
  explicit K7BluezLinkWorld(const std::string& busAddress);
  ~K7BluezLinkWorld() override;

  std::string add(std::shared_ptr<K7HeadsetSimulator> headset) override;
  platform::Executor& executor() override { return main_; }
  bool runUntil(const std::function<bool()>& done, double seconds) override;
  // The codec of each connection on its own thread, as in the application.
  K7MacSDK::K7HardwareLink::Services linkServices() override { return {}; }

  // Calls a method of the stand-in's control interface (org.quorvane.FakeBluez)
  // and runs the world until it answers; whether it answered without an error.
  bool control(const char* method, GVariant* parameters = nullptr);

 private:
  platform::GLibExecutor main_;
  platform::ScopedMainExecutor scope_{main_};
  std::unique_ptr<fakebluez::FakeBluez> fake_;
  GDBusConnection* bus_ = nullptr;  // ours, for the control calls
  std::unique_ptr<platform::BluezBluetooth> bluetooth_;
  std::unique_ptr<platform::ScopedBluetoothLayer> layer_;
};

}  // namespace k7sim
