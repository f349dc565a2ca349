/*
 * Plays the radio between centrals and simulated devices, with one World holding devices, power
 * state and counters for them. A central's request goes straight to the device object, while the
 * resulting delegate call is posted to the executor, so delegates run later and in posting order.
 * Each connection attempt has an epoch number, captured by its answers and events; once the
 * peripheral's epoch moves on, late ones are discarded. Posted work holds weak references and
 * looks up the delegate when it runs, so a central or peripheral that is gone gets no calls.
 */
#include "platform/testing/SimulatedBluetooth.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {
BluetoothError error(BluetoothError::Code code, std::string message) { return {code, std::move(message)}; }
}  // namespace

SimulatedBluetoothDevice::Connection::~Connection() = default;
SimulatedBluetoothDevice::~SimulatedBluetoothDevice() = default;

void SimulatedBluetoothAdvertiser::setNotify(const BluetoothUUID&, bool, Answer answer) {
  answer(error(BluetoothError::Code::notPermitted, "no such characteristic"));
}

void SimulatedBluetoothAdvertiser::write(const BluetoothUUID&, const Bytes&, BluetoothWriteType type, Answer answer) {
  // Only a write with response is answered. For the other type writeValue passes a null Answer, so
  // there is nothing to call.
  if (type == BluetoothWriteType::withResponse)
    answer(error(BluetoothError::Code::notPermitted, "no such characteristic"));
}

class SimulatedCentral;
class SimulatedPeripheral;

// State shared by the layer, its centrals and their peripherals through shared_ptr, so it lives
// until the last of them is gone. Centrals are listed weakly, since they own the World and strong
// references back would form a cycle. The executor is held by reference and must outlive the
// World's users.
struct SimulatedBluetooth::World {
  struct Device {
    std::string identifier;
    std::shared_ptr<SimulatedBluetoothDevice> device;
    bool inRange = true;
  };

  explicit World(Executor& executor) : executor(executor) {}

  // The text is compared exactly, so callers need the canonical form that addDevice stores and
  // returns. The result points into the vector and is invalid once a device is added.
  Device* find(const std::string& identifier) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.identifier == identifier; });
    return it == devices.end() ? nullptr : &*it;
  }
  // Null covers both an unknown identifier and a device out of range; callers treat the two alike.
  std::shared_ptr<SimulatedBluetoothDevice> reachable(const std::string& identifier) {
    auto* entry = find(identifier);
    return entry && entry->inRange ? entry->device : nullptr;
  }
  template <class F>
  void forEachCentral(F fn);

  Executor& executor;
  BluetoothState state = BluetoothState::poweredOn;
  BluetoothAuthorization authorization = BluetoothAuthorization::allowedAlways;
  std::vector<Device> devices;  // in the order they came
  std::vector<std::weak_ptr<SimulatedCentral>> centrals;
  std::size_t scansStarted = 0;
  std::size_t lostWrites = 0;
};

class SimulatedConnection;

// One central's view of one device; two centrals that know the same device have separate
// peripherals with their own state and services. It goes from disconnected to connecting to
// connected, and end() brings it back from either. It must be owned by a shared_ptr, because
// posted work and answers use weak_from_this.
class SimulatedPeripheral final : public BluetoothPeripheral, public std::enable_shared_from_this<SimulatedPeripheral> {
 public:
  SimulatedPeripheral(std::shared_ptr<SimulatedBluetooth::World> world, std::weak_ptr<SimulatedCentral> central,
                      std::string identifier)
      : world_(std::move(world)), central_(std::move(central)), identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  // Asks the device itself, so it needs neither a connection nor the device in range.
  std::optional<std::string> name() const override {
    auto* entry = world_->find(identifier_);
    return entry ? entry->device->name() : std::nullopt;
  }
  BluetoothPeripheralState state() const override { return state_; }

  const std::optional<std::vector<std::shared_ptr<BluetoothService>>>& services() const override { return services_; }
  void discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) override;
  void discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                               const std::shared_ptr<BluetoothService>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
  void writeValue(const Bytes& data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                  BluetoothWriteType type) override;
  // False when disconnected or out of range, so a caller that polls this before writing also holds
  // back then.
  bool canSendWriteWithoutResponse() const override {
    auto device = connectedDevice();
    return device && device->canReceiveWriteWithoutResponse();
  }
  int maximumWriteValueLength(BluetoothWriteType type) const override {
    auto* entry = world_->find(identifier_);
    return entry ? entry->device->maximumWriteValueLength(type) : 20;
  }

  // Central side.
  void startConnect();
  void cancel();
  void reachabilityChanged();
  void radioLost();
  void notified(std::uint64_t epoch, const BluetoothUUID& characteristic, const Bytes& value);
  void readyToWrite(std::uint64_t epoch);
  void dropped(std::uint64_t epoch);

 private:
  // Gate for discovery, subscriptions and writes: the state must be connected and the device in
  // range. A null result makes discovery and subscription requests end without a delegate call.
  std::shared_ptr<SimulatedBluetoothDevice> connectedDevice() const {
    return state_ == BluetoothPeripheralState::connected ? world_->reachable(identifier_) : nullptr;
  }
  void attempt();
  void connectAnswered(std::uint64_t epoch, const std::optional<BluetoothError>& error);
  void end();
  bool owns(const std::shared_ptr<BluetoothService>& service) const;
  std::shared_ptr<BluetoothCharacteristic> findCharacteristic(const BluetoothUUID& uuid) const;
  bool owns(const std::shared_ptr<BluetoothCharacteristic>& characteristic) const;
  // Posts a delegate call of the connection `epoch`; dropped if it ended meanwhile.
  template <class F>
  void deliver(std::uint64_t epoch, F fn);
  template <class F>
  void deliverToCentral(F fn);
  // A device's answer for the current connection, which becomes the delegate
  // call `fn(peripheral, delegate, answer...)`.
  template <class F>
  auto answer(F fn) {
    // The epoch is captured when the request is made, not when it is answered. If connecting moved
    // it to 1, a drop makes it 2 and a reconnect 3, so a late answer still carrying 1 is discarded
    // by deliver. The arguments are copied, since the call runs after the device's answer has
    // returned.
    return [weak = weak_from_this(), epoch = epoch_, fn = std::move(fn)](auto... args) {
      if (auto self = weak.lock())
        self->deliver(epoch, [fn, args...](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate) {
          fn(p, delegate, args...);
        });
    };
  }

  std::shared_ptr<SimulatedBluetooth::World> world_;
  std::weak_ptr<SimulatedCentral> central_;
  std::string identifier_;
  BluetoothPeripheralState state_ = BluetoothPeripheralState::disconnected;
  std::uint64_t epoch_ = 0;  // moves at every connect and every end
  bool attempted_ = false;    // the device was asked to connect in this epoch
  std::shared_ptr<SimulatedConnection> connection_;
  // None until a discovery succeeds, and none again after the connection ends; an empty list means
  // a discovery matched nothing.
  std::optional<std::vector<std::shared_ptr<BluetoothService>>> services_;
};

// The handle a device uses to reach its central during one connection attempt. Its epoch is fixed
// at creation, so a device that keeps the handle after the connection ended can still call it: the
// peripheral compares epochs and ignores the call.
class SimulatedConnection final : public SimulatedBluetoothDevice::Connection {
 public:
  SimulatedConnection(std::weak_ptr<SimulatedPeripheral> peripheral, std::uint64_t epoch)
      : peripheral_(std::move(peripheral)), epoch_(epoch) {}
  void notify(const BluetoothUUID& characteristic, const Bytes& value) override {
    if (auto p = peripheral_.lock()) p->notified(epoch_, characteristic, value);
  }
  void readyToReceiveWriteWithoutResponse() override {
    if (auto p = peripheral_.lock()) p->readyToWrite(epoch_);
  }
  void drop() override {
    if (auto p = peripheral_.lock()) p->dropped(epoch_);
  }

 private:
  std::weak_ptr<SimulatedPeripheral> peripheral_;
  std::uint64_t epoch_;
};

class SimulatedCentral final : public BluetoothCentral, public std::enable_shared_from_this<SimulatedCentral> {
 public:
  SimulatedCentral(std::shared_ptr<SimulatedBluetooth::World> world, std::weak_ptr<BluetoothCentralDelegate> delegate)
      : BluetoothCentral(std::move(delegate)), world_(std::move(world)) {}
  // Tells devices that are connected or being connected that the central is gone. No delegate
  // hears of it: radioLost does not report, and posted work finds its weak references expired.
  ~SimulatedCentral() override {
    for (auto& peripheral : peripherals_) peripheral->radioLost();
  }

  BluetoothState state() const override { return state_; }
  void scanForPeripherals() override;
  void stopScan() override { scanning_ = false; }
  bool isScanning() const override { return scanning_; }
  std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripherals(
      const std::vector<std::string>& identifiers) override;
  // Ignored without a report when the radio is not on or the peripheral came from another central.
  void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) override {
    if (auto p = own(peripheral); p && state_ == BluetoothState::poweredOn) p->startConnect();
  }
  void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) override {
    if (auto p = own(peripheral)) p->cancel();
  }

  // Layer side.
  void stateChanged(BluetoothState state);
  void deviceAppeared(const std::string& identifier, bool again);
  void reachabilityChanged(const std::string& identifier) {
    for (auto& p : peripherals_)
      if (p->identifier() == identifier) p->reachabilityChanged();
  }
  std::shared_ptr<BluetoothCentralDelegate> currentDelegate() const { return delegate(); }

 private:
  // Compares pointers, which both rejects another central's peripherals and yields the concrete
  // type without a cast.
  std::shared_ptr<SimulatedPeripheral> own(const std::shared_ptr<BluetoothPeripheral>& peripheral) const {
    for (auto& p : peripherals_)
      if (p == peripheral) return p;
    return nullptr;
  }
  // Entries stay for the central's lifetime, so scanning, retrieving and rescanning give the same
  // object for an identifier, and a connection survives a new scan.
  std::shared_ptr<SimulatedPeripheral> peripheralFor(const std::string& identifier) {
    for (auto& p : peripherals_)
      if (p->identifier() == identifier) return p;
    peripherals_.push_back(std::make_shared<SimulatedPeripheral>(world_, weak_from_this(), identifier));
    return peripherals_.back();
  }

  std::shared_ptr<SimulatedBluetooth::World> world_;
  // Stays unknown until the first posted stateChanged runs, so a scan or connect requested
  // straight after makeCentral does nothing.
  BluetoothState state_ = BluetoothState::unknown;
  bool scanning_ = false;
  std::uint64_t scan_ = 0;  // moves at every scan start
  // Identifiers already reported in the current scan, which keeps a device from being reported
  // twice unless its advertisement changes.
  std::set<std::string> reported_;
  std::vector<std::shared_ptr<SimulatedPeripheral>> peripherals_;
};

template <class F>
void SimulatedBluetooth::World::forEachCentral(F fn) {
  // Expired centrals are removed here and nowhere else, so the list may hold dead entries between
  // calls.
  std::erase_if(centrals, [](const std::weak_ptr<SimulatedCentral>& c) { return c.expired(); });
  auto live = centrals;  // a call may make or drop centrals
  for (auto& weak : live)
    if (auto central = weak.lock()) fn(*central);
}

// Central.

void SimulatedCentral::scanForPeripherals() {
  if (state_ != BluetoothState::poweredOn) return;
  scanning_ = true;
  // Invalidates discoveries posted by an earlier scan. With a stop and restart before the executor
  // runs, the post of scan 1 sees scan_ at 2 and is dropped, so the device is reported once, by
  // scan 2.
  ++scan_;
  ++world_->scansStarted;
  reported_.clear();
  // Walks a copy, because deviceAppeared runs device code, and adding a device there would move
  // the vector's elements.
  auto devices = world_->devices;
  for (auto& entry : devices) deviceAppeared(entry.identifier, false);
}

void SimulatedCentral::deviceAppeared(const std::string& identifier, bool again) {
  // With `again` set, a device already reported in this scan is reported once more, which is how a
  // changed advertisement gets through.
  if (!scanning_ || (!again && reported_.count(identifier))) return;
  auto device = world_->reachable(identifier);
  if (!device) return;
  auto advertisement = device->advertisement();
  // A device that is not advertising is not marked as reported, so it can still be discovered
  // later in the same scan.
  if (!advertisement) return;
  reported_.insert(identifier);
  // Posts hold nothing strongly: work left in a destroyed executor must not own devices.
  std::weak_ptr<SimulatedPeripheral> peripheral = peripheralFor(identifier);
  // Advertisement and signal strength are read now and travel with the post, so the delegate sees
  // them as they were at this moment, even if the device changes before the executor runs.
  world_->executor.post([weak = weak_from_this(), scan = scan_, peripheral, advertisement = *advertisement,
                         rssi = device->rssi()] {
    auto self = weak.lock();
    auto p = peripheral.lock();
    if (!self || !p || !self->scanning_ || self->scan_ != scan) return;  // never after stopScan
    if (auto delegate = self->delegate()) delegate->centralManagerDidDiscover(*self, p, advertisement, rssi);
  });
}

std::vector<std::shared_ptr<BluetoothPeripheral>> SimulatedCentral::retrievePeripherals(
    const std::vector<std::string>& identifiers) {
  std::vector<std::shared_ptr<BluetoothPeripheral>> found;
  for (auto& text : identifiers) {
    // Malformed and unknown identifiers are skipped, so the result can be shorter than the input.
    // Being out of range does not matter: such a peripheral can be connected and waits for its
    // device.
    auto identifier = canonicalUUIDText(text);
    if (identifier && world_->find(*identifier)) found.push_back(peripheralFor(*identifier));
  }
  return found;
}

void SimulatedCentral::stateChanged(BluetoothState state) {
  // The new state is applied inside the post, so state() changes together with the delegate call.
  // Two quick changes are seen one after the other, not merged.
  world_->executor.post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (!self) return;
    self->state_ = state;
    if (state != BluetoothState::poweredOn) {
      self->scanning_ = false;
      // Connections end before the delegate is told, so it finds its peripherals disconnected.
      // They send no disconnect reports of their own; the state update stands for them.
      for (auto& peripheral : self->peripherals_) peripheral->radioLost();
    }
    if (auto delegate = self->delegate()) delegate->centralManagerDidUpdateState(*self);
  });
}

// Peripheral.

template <class F>
void SimulatedPeripheral::deliver(std::uint64_t epoch, F fn) {
  world_->executor.post([weak = weak_from_this(), epoch, fn = std::move(fn)]() mutable {
    auto self = weak.lock();
    // Checked when the post runs, since an earlier post may have ended the connection or released
    // the central.
    if (!self || self->epoch_ != epoch || self->central_.expired()) return;
    if (auto delegate = self->delegate()) fn(*self, *delegate);
  });
}

template <class F>
void SimulatedPeripheral::deliverToCentral(F fn) {
  // Unlike deliver, this compares no epoch: disconnect and failure reports are posted after end()
  // has moved it and would be dropped. A caller whose report depends on the connection checks the
  // epoch itself.
  world_->executor.post([weak = weak_from_this(), central = central_, fn = std::move(fn)]() mutable {
    auto self = weak.lock();
    auto owner = central.lock();
    if (!self || !owner) return;
    if (auto delegate = owner->currentDelegate()) fn(*self, *owner, *delegate);
  });
}

void SimulatedPeripheral::startConnect() {
  // A second connect while connecting or connected changes nothing and causes no extra delegate
  // call.
  if (state_ != BluetoothPeripheralState::disconnected) return;
  state_ = BluetoothPeripheralState::connecting;
  // Moved before the attempt, because the connection handle and the answer both capture the value.
  ++epoch_;
  attempt();
}

void SimulatedPeripheral::attempt() {
  auto device = world_->reachable(identifier_);
  if (!device || attempted_) return;  // waits until the device is in range
  // Set, like connection_, before the device is called, since the device may answer or drop within
  // the call.
  attempted_ = true;
  connection_ = std::make_shared<SimulatedConnection>(weak_from_this(), epoch_);
  device->connect(connection_, [weak = weak_from_this(), epoch = epoch_](std::optional<BluetoothError> error) {
    if (auto self = weak.lock()) self->connectAnswered(epoch, error);
  });
}

void SimulatedPeripheral::connectAnswered(std::uint64_t epoch, const std::optional<BluetoothError>& error) {
  // Takes one answer per attempt: after a success the state is connected, and after a failure the
  // epoch has moved, so a second answer falls through here.
  if (epoch != epoch_ || state_ != BluetoothPeripheralState::connecting) return;
  if (error) {
    end();
    deliverToCentral([error](SimulatedPeripheral& p, SimulatedCentral& central, BluetoothCentralDelegate& delegate) {
      delegate.centralManagerDidFailToConnect(central, p.shared_from_this(), error);
    });
    return;
  }
  // The state changes at once, the delegate call comes later. Code running in between sees a
  // connected peripheral before centralManagerDidConnect.
  state_ = BluetoothPeripheralState::connected;
  deliverToCentral([epoch](SimulatedPeripheral& p, SimulatedCentral& central, BluetoothCentralDelegate& delegate) {
    // If the connection was cancelled or dropped before this post runs, the epoch differs and the
    // success is not reported, leaving just the report of the end.
    if (p.epoch_ == epoch) delegate.centralManagerDidConnect(central, p.shared_from_this());
  });
}

// Shared tail of each way a connection ends. It reports nothing and does not tell the device;
// callers do that. Moving the epoch cuts off pending answers, and dropping the services makes the
// client discover again after reconnecting.
void SimulatedPeripheral::end() {
  state_ = BluetoothPeripheralState::disconnected;
  ++epoch_;
  attempted_ = false;
  connection_.reset();
  if (services_)
    for (auto& service : *services_)
      if (service->characteristics())
        for (auto& characteristic : *service->characteristics()) characteristic->setNotifying(false);
  services_.reset();
}

// Also withdraws a connect that is still waiting for its device. The report goes out in either
// case as a disconnect without an error, which sets it apart from a drop by the device.
void SimulatedPeripheral::cancel() {
  if (state_ == BluetoothPeripheralState::disconnected) return;
  radioLost();
  deliverToCentral([](SimulatedPeripheral& p, SimulatedCentral& central, BluetoothCentralDelegate& delegate) {
    delegate.centralManagerDidDisconnectPeripheral(central, p.shared_from_this(), std::nullopt);
  });
}

void SimulatedPeripheral::dropped(std::uint64_t epoch) {
  if (epoch != epoch_ || state_ == BluetoothPeripheralState::disconnected) return;
  // Read before end() resets the state, because it picks the report: a lost connection is a
  // disconnect, while a drop during connecting is a failed connect.
  bool wasConnected = state_ == BluetoothPeripheralState::connected;
  end();
  auto report = error(BluetoothError::Code::peripheralDisconnected, "the peripheral ended the connection");
  deliverToCentral([wasConnected, report](SimulatedPeripheral& p, SimulatedCentral& central,
                                          BluetoothCentralDelegate& delegate) {
    if (wasConnected)
      delegate.centralManagerDidDisconnectPeripheral(central, p.shared_from_this(), report);
    else
      delegate.centralManagerDidFailToConnect(central, p.shared_from_this(), report);
  });
}

void SimulatedPeripheral::reachabilityChanged() {
  auto* entry = world_->find(identifier_);
  if (entry && entry->inRange) {
    // A connect made while the device was away starts now; if an attempt is already running,
    // attempt() returns at once.
    if (state_ == BluetoothPeripheralState::connecting) attempt();
    return;
  }
  if (state_ == BluetoothPeripheralState::connected) {
    if (entry) entry->device->disconnect();
    // If the device already called drop() inside disconnect(), the state is disconnected by now
    // and this returns, so there is still one report.
    dropped(epoch_);
  } else if (state_ == BluetoothPeripheralState::connecting && attempted_) {
    // The attempt is lost with the device; the connect itself stays pending.
    if (entry) entry->device->disconnect();
    // The state stays connecting, but a late answer from the lost attempt no longer matches.
    // Clearing attempted_ lets the next return into range start a new attempt under the new epoch.
    ++epoch_;
    attempted_ = false;
    connection_.reset();
  }
}

// Ends the connection on the central's side and tells the device, without a report.
void SimulatedPeripheral::radioLost() {
  if (state_ == BluetoothPeripheralState::disconnected) return;
  // Looked up before end() clears attempted_. A connect still waiting for its device has no one to
  // tell.
  auto device = attempted_ ? world_->reachable(identifier_) : nullptr;
  end();
  // Comes after end(), so a drop() the device makes in response carries an old epoch and causes no
  // report.
  if (device) device->disconnect();
}

// Compares objects, not UUIDs: a service from an earlier discovery or connection is refused even
// if its UUID is still offered.
bool SimulatedPeripheral::owns(const std::shared_ptr<BluetoothService>& service) const {
  return services_ && std::find(services_->begin(), services_->end(), service) != services_->end();
}

// Returns the first match in service order. Services whose characteristics have not been
// discovered are passed over.
std::shared_ptr<BluetoothCharacteristic> SimulatedPeripheral::findCharacteristic(const BluetoothUUID& uuid) const {
  if (!services_) return nullptr;
  for (auto& service : *services_)
    if (service->characteristics())
      for (auto& characteristic : *service->characteristics())
        if (characteristic->uuid() == uuid) return characteristic;
  return nullptr;
}

// The UUID lookup must lead back to this very object, so a characteristic kept from before a
// rediscovery is refused.
bool SimulatedPeripheral::owns(const std::shared_ptr<BluetoothCharacteristic>& characteristic) const {
  return characteristic && findCharacteristic(characteristic->uuid()) == characteristic;
}

namespace {
// No list means no filter, while an empty list matches nothing.
bool wanted(const std::optional<std::vector<BluetoothUUID>>& uuids, const BluetoothUUID& uuid) {
  return !uuids || std::find(uuids->begin(), uuids->end(), uuid) != uuids->end();
}
}  // namespace

void SimulatedPeripheral::discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) {
  auto device = connectedDevice();
  if (!device) return;
  device->discoverServices(answer([uuids](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate,
                                          const std::optional<BluetoothError>& error,
                                          const std::vector<BluetoothUUID>& found) {
    if (!error) {
      std::vector<std::shared_ptr<BluetoothService>> services;
      for (auto& uuid : found)
        if (wanted(uuids, uuid)) services.push_back(std::make_shared<BluetoothService>(uuid));
      // Replaces the whole list with new objects, so services and characteristics from before stop
      // being accepted. After an error the old list stays in place.
      p.services_ = std::move(services);
    }
    delegate.peripheralDidDiscoverServices(p.shared_from_this(), error);
  }));
}

void SimulatedPeripheral::discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                                  const std::shared_ptr<BluetoothService>& service) {
  auto device = connectedDevice();
  // Checked here for the request and again when the answer is delivered, because a services
  // discovery in between replaces the objects.
  if (!device || !owns(service)) return;
  device->discoverCharacteristics(
      service->uuid(), answer([uuids, service](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate,
                                               const std::optional<BluetoothError>& error,
                                               const std::vector<SimulatedBluetoothDevice::Characteristic>& found) {
        if (!p.owns(service)) return;  // rediscovered meanwhile
        if (!error) {
          std::vector<std::shared_ptr<BluetoothCharacteristic>> characteristics;
          for (auto& c : found)
            if (wanted(uuids, c.uuid))
              characteristics.push_back(std::make_shared<BluetoothCharacteristic>(c.uuid, c.properties, service));
          service->setCharacteristics(std::move(characteristics));
        }
        delegate.peripheralDidDiscoverCharacteristics(p.shared_from_this(), service, error);
      }));
}

void SimulatedPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& characteristic) {
  auto device = connectedDevice();
  if (!device || !owns(characteristic)) return;
  device->setNotify(characteristic->uuid(), enabled,
                    answer([enabled, characteristic](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate,
                                                     const std::optional<BluetoothError>& error) {
                      // Takes effect when the answer is delivered, not when requested. After an
                      // error the previous setting stays.
                      if (!error) characteristic->setNotifying(enabled);
                      delegate.peripheralDidUpdateNotificationState(p.shared_from_this(), characteristic, error);
                    }));
}

void SimulatedPeripheral::writeValue(const Bytes& data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                     BluetoothWriteType type) {
  bool withResponse = type == BluetoothWriteType::withResponse;
  auto device = connectedDevice();
  if (!device || !owns(characteristic)) {
    // A write without response has no way to report, so it vanishes here, and it is not counted in
    // lostWrites either.
    if (!withResponse) return;
    auto report = device ? error(BluetoothError::Code::failed, "not a characteristic of this peripheral")
                         : error(BluetoothError::Code::notConnected, "the peripheral is not connected");
    // Posted directly instead of through deliver, because the refusal belongs to no connection and
    // must arrive even if the epoch moves first.
    world_->executor.post([weak = weak_from_this(), characteristic, report] {
      auto self = weak.lock();
      if (!self || self->central_.expired()) return;
      if (auto delegate = self->delegate()) delegate->peripheralDidWriteValue(self, characteristic, report);
    });
    return;
  }
  if (!withResponse) {
    if (!device->canReceiveWriteWithoutResponse()) {
      // The device has no room: the data is dropped and just counted, so a test can tell whether
      // the client waited for the ready call.
      ++world_->lostWrites;
      return;
    }
    device->write(characteristic->uuid(), data, type, nullptr);
    return;
  }
  device->write(characteristic->uuid(), data, type,
                answer([characteristic](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate,
                                        const std::optional<BluetoothError>& error) {
                  delegate.peripheralDidWriteValue(p.shared_from_this(), characteristic, error);
                }));
}

void SimulatedPeripheral::notified(std::uint64_t epoch, const BluetoothUUID& uuid, const Bytes& value) {
  if (epoch != epoch_) return;
  deliver(epoch, [uuid, value](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    // Looked up at delivery, so what counts is the subscription at that time: a value posted
    // before a notify request was confirmed still arrives if the confirmation is delivered first.
    auto characteristic = p.findCharacteristic(uuid);
    if (!characteristic || !characteristic->isNotifying()) return;  // not subscribed: the stack drops it
    // Stored before the delegate call, so reading the characteristic there gives the value being
    // reported.
    characteristic->setValue(value);
    delegate.peripheralDidUpdateValue(p.shared_from_this(), characteristic, value, std::nullopt);
  });
}

void SimulatedPeripheral::readyToWrite(std::uint64_t epoch) {
  // Saves posting for an old connection; deliver compares again when the post runs, as the
  // connection may end in between.
  if (epoch != epoch_) return;
  deliver(epoch, [](SimulatedPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    delegate.peripheralIsReadyToSendWriteWithoutResponse(p.shared_from_this());
  });
}

// Layer.

SimulatedBluetooth::SimulatedBluetooth(Executor& executor) : world_(std::make_shared<World>(executor)) {}

SimulatedBluetooth::~SimulatedBluetooth() = default;

std::shared_ptr<BluetoothCentral> SimulatedBluetooth::makeCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) {
  auto central = std::make_shared<SimulatedCentral>(world_, std::move(delegate));
  world_->centrals.push_back(central);
  // Posts the current state as the first delegate call, so it comes after makeCentral has returned
  // and the caller holds the central.
  central->stateChanged(world_->state);
  return central;
}

BluetoothAuthorization SimulatedBluetooth::authorization() const { return world_->authorization; }

void SimulatedBluetooth::setState(BluetoothState state) {
  // Stored at once for centrals made later, while existing ones take it over when their posts run.
  world_->state = state;
  world_->forEachCentral([state](SimulatedCentral& central) { central.stateChanged(state); });
}

// Changes what authorization() returns; centrals get no call about it.
void SimulatedBluetooth::setAuthorization(BluetoothAuthorization authorization) {
  world_->authorization = authorization;
}

std::string SimulatedBluetooth::addDevice(std::shared_ptr<SimulatedBluetoothDevice> device,
                                          std::optional<std::string> identifier) {
  // A malformed identifier becomes empty and is refused below with the same exception as a
  // duplicate. Valid ones are stored in canonical form, so two spellings of one UUID count as the
  // same device.
  std::string id = identifier ? canonicalUUIDText(*identifier).value_or("") : uuidString();
  if (id.empty() || world_->find(id)) throw std::invalid_argument("a device needs an identifier of its own: a UUID");
  world_->devices.push_back({id, std::move(device), true});
  // Centrals that are already scanning discover the new device without a new scan.
  world_->forEachCentral([&](SimulatedCentral& central) { central.deviceAppeared(id, false); });
  return id;
}

void SimulatedBluetooth::setInRange(const std::string& identifier, bool inRange) {
  auto* entry = world_->find(identifier);
  // Repeating the current value does nothing, so connections are not ended or attempted twice.
  if (!entry || entry->inRange == inRange) return;
  entry->inRange = inRange;
  world_->forEachCentral([&](SimulatedCentral& central) {
    central.reachabilityChanged(identifier);
    // A device that comes back is reported just if this scan has not reported it yet; a pending
    // connect resumes either way through the call above.
    if (inRange) central.deviceAppeared(identifier, false);
  });
}

void SimulatedBluetooth::advertisementChanged(const std::string& identifier) {
  // Reaches centrals that are scanning, and needs the device in range and advertising; otherwise
  // nothing is posted.
  world_->forEachCentral([&](SimulatedCentral& central) { central.deviceAppeared(identifier, true); });
}

// The returned pointers are strong, so a test that keeps the list also keeps those centrals and
// their connections alive.
std::vector<std::shared_ptr<BluetoothCentral>> SimulatedBluetooth::centrals() const {
  std::vector<std::shared_ptr<BluetoothCentral>> live;
  for (auto& weak : world_->centrals)
    if (auto central = weak.lock()) live.push_back(central);
  return live;
}

// Counts scans that really began; a request made while a central's radio was not on is left out.
std::size_t SimulatedBluetooth::scansStarted() const { return world_->scansStarted; }

std::size_t SimulatedBluetooth::lostWritesWithoutResponse() const { return world_->lostWrites; }

}  // namespace platform
