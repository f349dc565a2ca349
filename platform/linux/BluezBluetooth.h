#pragma once
// The Bluetooth layer on Linux: BlueZ's D-Bus API through GDBus, on the GLib
// main context of the thread that makes the centrals (the main thread).
//
// Each central has its own connection to the bus and follows the daemon by
// its name: the first adapter (by object path) is the central's radio. Its
// state is unsupported without a daemon or an adapter, unauthorized when the
// bus refuses us the daemon, poweredOff or poweredOn by the adapter's
// PowerState (Powered where BlueZ has no PowerState), and resetting while a
// daemon that was there has gone (it is expected back). Because PowerState
// leaves "on" before BlueZ drops the connections, powering off ends them
// with the state report alone, as the layer promises.
//
// What the platform's own stack would do is done here on top of BlueZ:
//  - scans use the filter Transport "le", DuplicateData false; a device is
//    reported when it appears during the scan or shows a fresh RSSI or new
//    advertising data, once per scan and again only when its advertisement
//    changed;
//  - a connect to a device the daemon does not list runs a discovery of its
//    own until the device shows up, then connects (no time limit);
//  - services are complete once the device's ServicesResolved is true;
//  - notifications go through AcquireNotify's socket, or StartNotify and the
//    Value property where BlueZ offers no AcquireNotify (or refuses it);
//  - writes without response go through AcquireWrite's socket, whose send
//    buffer paces them (canSendWriteWithoutResponse false while it has no
//    room, the ready report once it has), or WriteValue "command" with a few
//    calls in flight where BlueZ offers no AcquireWrite (or refuses it); the
//    longest such write is the connection's MTU less 3;
//  - writes with response are WriteValue "request", answered in the order
//    made; BlueZ refuses them while a write socket of the characteristic is
//    held, so that socket is closed first and the write waits until BlueZ
//    reports WriteAcquired false.
//
// Only the current owner of the name org.bluez is listened to and called.
// Peripheral identifiers are name-based UUIDs of the adapter's and the
// device's addresses (bluez::peripheralIdentifier), the same across restarts.
//
//   platform::GLibExecutor main;
//   platform::ScopedMainExecutor scope(main);
//   platform::BluezBluetooth bluetooth;                  // the system bus
//   platform::ScopedBluetoothLayer layer(bluetooth);
//   auto central = platform::bluetoothLayer().makeCentral(link);
//
// Main thread only.

#include <memory>
#include <string>

#include "platform/Bluetooth.h"
#include "platform/runtime/Executor.h"

namespace platform {

class BluezBluetooth final : public BluetoothLayer {
 public:
  // `busAddress`: the D-Bus address of the bus that carries org.bluez; empty
  // means the system bus. Delegate calls are posted to `executor`.
  explicit BluezBluetooth(std::string busAddress = {}, Executor& executor = mainExecutor());
  ~BluezBluetooth() override;
  BluezBluetooth(const BluezBluetooth&) = delete;
  BluezBluetooth& operator=(const BluezBluetooth&) = delete;

  std::shared_ptr<BluetoothCentral> makeCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) override;
  // Always allowed, but denied once the bus refused a central access to the daemon.
  BluetoothAuthorization authorization() const override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
