/*
 * Turns delegate callbacks into plain vectors that a test can inspect after running the executor.
 * State, connection, discovery and notification callbacks share one list, so their relative order
 * can be checked; advertisements, values, write answers and ready signals are kept apart so that
 * they do not clutter it. A test gives the client to a new central, sets it as the peripheral's
 * delegate and then advances time. The free functions at the end look up services and
 * characteristics that have already been discovered.
 */
#pragma once
// A test client of the Bluetooth layer: one central and a delegate for it and
// its peripherals that records what arrives, and when, on the main executor's
// clock (virtual under ManualExecutor).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/runtime/Executor.h"

namespace bttest {

using platform::BluetoothError;
using platform::Bytes;

struct Client : platform::BluetoothCentralDelegate,
                platform::BluetoothPeripheralDelegate,
                std::enable_shared_from_this<Client> {
  // One delegate call: what it said, and its error when it carries one.
  struct Event {
    // Starts with a fixed word, followed where it applies by an identifier or UUID; find matches
    // on that beginning.
    std::string what;
    std::optional<BluetoothError> error;
  };
  struct Discovery {
    std::shared_ptr<platform::BluetoothPeripheral> peripheral;
    platform::BluetoothAdvertisement advertisement;
    std::optional<int> rssi;
  };
  struct Value {
    // Serves only as an identity for valuesOf to compare and does not keep the peripheral alive.
    platform::BluetoothPeripheral* peripheral;
    Bytes bytes;
    // The executor's time when the value was delivered, for checks on pacing.
    double at;
  };

  // Keeps a reference, so the executor must outlive the client.
  explicit Client(platform::Executor& main) : main(main) {}

  // The state is read from the central during the callback, so states holds what was visible at
  // delivery. The event marks the report's place among the others.
  void centralManagerDidUpdateState(platform::BluetoothCentral& c) override {
    states.push_back(c.state());
    events.push_back({"state", std::nullopt});
  }
  void centralManagerDidDiscover(platform::BluetoothCentral&, const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                 const platform::BluetoothAdvertisement& advertisement, std::optional<int> rssi) override {
    // Every report is kept, including repeated ones for one device, so the size counts reports and
    // not devices.
    discoveries.push_back({p, advertisement, rssi});
  }
  void centralManagerDidConnect(platform::BluetoothCentral&,
                                const std::shared_ptr<platform::BluetoothPeripheral>& p) override {
    events.push_back({"connected " + p->identifier(), std::nullopt});
  }
  void centralManagerDidFailToConnect(platform::BluetoothCentral&, const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                      const std::optional<BluetoothError>& error) override {
    events.push_back({"failed " + p->identifier(), error});
  }
  void centralManagerDidDisconnectPeripheral(platform::BluetoothCentral&,
                                             const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                             const std::optional<BluetoothError>& error) override {
    // The error is stored as it came, since its absence is what tells a requested disconnect from
    // a lost link.
    events.push_back({"disconnected " + p->identifier(), error});
  }

  void peripheralDidDiscoverServices(const std::shared_ptr<platform::BluetoothPeripheral>&,
                                     const std::optional<BluetoothError>& error) override {
    events.push_back({"services", error});
  }
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<platform::BluetoothPeripheral>&,
                                            const std::shared_ptr<platform::BluetoothService>& service,
                                            const std::optional<BluetoothError>& error) override {
    events.push_back({"characteristics " + service->uuid().text(), error});
  }
  void peripheralDidUpdateNotificationState(const std::shared_ptr<platform::BluetoothPeripheral>&,
                                            const std::shared_ptr<platform::BluetoothCharacteristic>& c,
                                            const std::optional<BluetoothError>& error) override {
    // Reads isNotifying during the callback, so the characteristic must already be updated by
    // then. Turning on FFE1 gives "notifying FFE1 on".
    events.push_back({"notifying " + c->uuid().text() + (c->isNotifying() ? " on" : " off"), error});
  }
  void peripheralDidUpdateValue(const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                const std::shared_ptr<platform::BluetoothCharacteristic>& c,
                                const std::optional<Bytes>& value, const std::optional<BluetoothError>& error) override {
    // These checks run in every test that uses the client: a value must come without an error and
    // match what the characteristic itself holds at that moment.
    EXPECT_FALSE(error);
    EXPECT_EQ(c->value(), value);
    // An absent value is checked above but not recorded.
    if (value) values.push_back({p.get(), *value, main.now()});
  }
  void peripheralDidWriteValue(const std::shared_ptr<platform::BluetoothPeripheral>&,
                               const std::shared_ptr<platform::BluetoothCharacteristic>&,
                               const std::optional<BluetoothError>& error) override {
    // An empty entry is a write that succeeded; entries follow the order of the answers.
    writeAnswers.push_back(error);
  }
  void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<platform::BluetoothPeripheral>&) override {
    ++readySignals;
  }

  // Drops the errors, so a whole sequence can be compared with a list of strings.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    for (auto& e : events) lines.push_back(e.what);
    return lines;
  }
  // The first event that begins with `prefix`, or null.
  const Event* find(const std::string& prefix) const {
    // rfind with position 0 matches only at the start, so "connected" does not find "disconnected
    // ...". The result points into events and may dangle once another event is added.
    for (auto& e : events)
      if (e.what.rfind(prefix, 0) == 0) return &e;
    return nullptr;
  }
  std::vector<Value> valuesOf(const platform::BluetoothPeripheral& p) const {
    std::vector<Value> mine;
    for (auto& v : values)
      if (v.peripheral == &p) mine.push_back(v);
    return mine;
  }

  // Not owned; it supplies the arrival times.
  platform::Executor& main;
  // Filled in by the test, because creating a central needs the finished client as its delegate.
  std::shared_ptr<platform::BluetoothCentral> central;
  std::vector<platform::BluetoothState> states;
  std::vector<Event> events;
  std::vector<Discovery> discoveries;
  std::vector<Value> values;
  std::vector<std::optional<BluetoothError>> writeAnswers;
  int readySignals = 0;
};

// The peripheral's service or characteristic with that UUID, or null.
inline std::shared_ptr<platform::BluetoothService> service(const platform::BluetoothPeripheral& p,
                                                           const platform::BluetoothUUID& uuid) {
  // services() is empty before discovery and after a disconnect. value_or turns that into an empty
  // list, so undiscovered and absent both give null.
  for (auto& s : p.services().value_or(std::vector<std::shared_ptr<platform::BluetoothService>>{}))
    if (s->uuid() == uuid) return s;
  return nullptr;
}

// Finds nothing until characteristics have been discovered for this very service; discovering
// services is not enough.
inline std::shared_ptr<platform::BluetoothCharacteristic> characteristic(const platform::BluetoothService& s,
                                                                         const platform::BluetoothUUID& uuid) {
  for (auto& c : s.characteristics().value_or(std::vector<std::shared_ptr<platform::BluetoothCharacteristic>>{}))
    if (c->uuid() == uuid) return c;
  return nullptr;
}

}  // namespace bttest
