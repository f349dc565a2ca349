#pragma once
// A stand-in for the BlueZ daemon: it owns org.bluez on a bus of its own
// (a test's private bus, or a demo's) and serves simulated K7 headsets
// (k7sim::K7HeadsetSimulator) the way BlueZ serves remote LE devices, so that
// the BlueZ backend of the Bluetooth layer runs end to end without a radio.
//
// What it serves, as BlueZ does:
//  - /org/bluez/hci0, org.bluez.Adapter1: Address, Powered (settable),
//    Discovering; StartDiscovery, StopDiscovery and SetDiscoveryFilter per
//    client (a client that leaves the bus ends its discovery and its
//    notification sessions);
//  - a Device1 per headset, exported when a discovery first hears it (RSSI,
//    Name, Alias, ManufacturerData keyed by company, UUIDs), with Connect,
//    Disconnect, Connected and ServicesResolved; RSSI is invalidated when
//    discovery stops;
//  - on a connection, the headset's GATT database as GattService1 and
//    GattCharacteristic1 objects (UUID, Flags, MTU, Value, Notifying and,
//    unless told otherwise, WriteAcquired and NotifyAcquired), exported before
//    ServicesResolved turns true and removed when the connection ends;
//  - StartNotify and StopNotify (notifications as Value changes),
//    AcquireNotify (one packet per notification on a SOCK_SEQPACKET socket),
//    AcquireWrite (one write per packet; the fake reads only while the
//    headset has room, so the socket fills and paces the writer) and
//    WriteValue with type "request" or "command" (queued for the headset and
//    answered at once, as BlueZ does). WriteValue is refused while a write
//    socket is held, StartNotify while notifications are acquired.
//
// It is controlled over the same bus: name org.quorvane.FakeBluez, object
// /org/quorvane/FakeBluez, interface org.quorvane.FakeBluez:
//   Reset(a{sv})             afresh: "headsets" (as, serials), "acquire" (b),
//                            "powered" (b); also brings the daemon and its
//                            adapter back
//   Vanish(), Return()       the daemon leaves the bus without a word (a crash)
//                            and comes back as a new daemon knowing no devices
//   SetAdapterPresent(b)     the adapter is unplugged or plugged in
//   DropConnection(s)        the headset of that serial ends its connection
//   Stall(s, b)              its radio link stops and resumes
//   RefuseWrites(s, i)       its next writes are refused
//   Headset(s) -> a{sv}      what it did: "connected", "subscribed", "upPackets"
//                            (aay), "downPackets" (aay), "downTypes" (as:
//                            "request" or "command"), "downLocal", "downPeer"
//                            (an), "refusedWrites", "malformedDownPackets",
//                            "routingFlags", "notifyAcquired", "writeAcquired",
//                            "notifySessions", "socketWrites", "commandWrites",
//                            "requestWrites"
//   Adapter() -> a{sv}       "discovering", "discoveryStarts", "transport",
//                            "duplicateData" (the latest discovery filter)
//
// The headsets are made from the serials of the options, or given by the
// program that runs the stand-in (add), which then reads them as they run.
//
// Main thread only; every headset runs on the executor given.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Executor.h"

namespace k7sim {
class K7HeadsetSimulator;
}

namespace fakebluez {

inline constexpr const char* kControlName = "org.quorvane.FakeBluez";
inline constexpr const char* kControlPath = "/org/quorvane/FakeBluez";
inline constexpr const char* kControlInterface = "org.quorvane.FakeBluez";

struct Options {
  std::vector<std::string> serials = {"ABCDEF123456"};
  bool acquire = true;  // offer AcquireNotify and AcquireWrite
  bool powered = true;
  // Keep what the headsets sent and received for Headset(); otherwise it is
  // forgotten every few seconds, so that a demo can run for days.
  bool record = false;
};

// A connection of its own to the bus at `address`, which does not end the
// program when it closes; null with the reason when there is none. For the
// stand-in's names and for whoever calls its control.
GDBusConnection* openBus(const std::string& address, std::string& error);

class FakeBluez {
 public:
  FakeBluez(platform::Executor& executor, std::string busAddress, Options options);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // Connects to the bus and takes both names; false with the reason when it cannot.
  bool start(std::string& error);
  // Serves `headset` (on the executor given) beside the others until the
  // next Reset; a discovery hears it from now on. Its peripheral identifier,
  // as the BlueZ backend names the device. After start.
  std::string add(std::shared_ptr<k7sim::K7HeadsetSimulator> headset);
  // Called once when the bus closes the control connection (the bus is gone).
  void onClosed(std::function<void()> fn) { closed_ = std::move(fn); }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::function<void()> closed_;
};

}  // namespace fakebluez
