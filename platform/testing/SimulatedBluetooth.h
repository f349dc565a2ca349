#pragma once
// The Bluetooth layer of tests: an in-process radio with simulated devices in
// range, on the main executor's (virtual) clock.
//
// A device is the remote side of a peripheral (SimulatedBluetoothDevice): it
// advertises, takes connections and answers GATT requests at its own pace.
// The layer does what a platform stack does between it and the central:
// scan reports once per scan, one peripheral object per device and central,
// connection state, services and characteristics as objects, the
// notifying flag, write pacing through the device's receive buffer, and every
// delegate call posted to the executor. Answers that arrive after their
// connection ended are dropped, so devices need not track that themselves.
//
//   platform::ManualExecutor main;
//   platform::ScopedMainExecutor scope(main);
//   platform::SimulatedBluetooth bluetooth;
//   platform::ScopedBluetoothLayer layer(bluetooth);
//   auto id = bluetooth.addDevice(device);       // or a k7sim headset
//   auto central = platform::bluetoothLayer().makeCentral(client);
//   main.runUntilIdle();                          // first state report: poweredOn
//   bluetooth.setState(platform::BluetoothState::poweredOff);
//
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/runtime/Executor.h"

namespace platform {

class SimulatedBluetoothDevice {
 public:
  struct Characteristic {
    BluetoothUUID uuid;
    std::uint8_t properties = 0;
  };
  using Answer = std::function<void(std::optional<BluetoothError> error)>;
  using ServicesAnswer = std::function<void(std::optional<BluetoothError> error, std::vector<BluetoothUUID> services)>;
  using CharacteristicsAnswer =
      std::function<void(std::optional<BluetoothError> error, std::vector<Characteristic> characteristics)>;

  // How a connected device reaches its central. Inert once the connection ended.
  class Connection {
   public:
    virtual ~Connection();
    // A notification or indication; delivered while the central is subscribed.
    virtual void notify(const BluetoothUUID& characteristic, const Bytes& value) = 0;
    // canReceiveWriteWithoutResponse() has become true again.
    virtual void readyToReceiveWriteWithoutResponse() = 0;
    // The device ends the connection (powered off, out of reach).
    virtual void drop() = 0;
  };

  virtual ~SimulatedBluetoothDevice();

  // None while the device does not advertise.
  virtual std::optional<BluetoothAdvertisement> advertisement() const = 0;
  virtual std::optional<int> rssi() const = 0;
  // The device's own (GAP) name.
  virtual std::optional<std::string> name() const = 0;

  // Each answer is called at most once, at once or later on the main
  // executor; a request that is never answered hangs, as on a real link.
  virtual void connect(std::shared_ptr<Connection> connection, Answer answer) = 0;
  // The central ended the connection (or gave up a pending connect).
  virtual void disconnect() = 0;
  virtual void discoverServices(ServicesAnswer answer) = 0;
  virtual void discoverCharacteristics(const BluetoothUUID& service, CharacteristicsAnswer answer) = 0;
  virtual void setNotify(const BluetoothUUID& characteristic, bool enabled, Answer answer) = 0;
  // `answer` is called for writes with response only.
  virtual void write(const BluetoothUUID& characteristic, const Bytes& value, BluetoothWriteType type,
                     Answer answer) = 0;
  virtual bool canReceiveWriteWithoutResponse() const = 0;
  virtual int maximumWriteValueLength(BluetoothWriteType type) const = 0;
};

// A device that only advertises: it takes connections but offers no services
// (any nearby phone, watch or speaker).
class SimulatedBluetoothAdvertiser final : public SimulatedBluetoothDevice {
 public:
  SimulatedBluetoothAdvertiser(BluetoothAdvertisement advertisement, std::optional<int> rssi,
                               std::optional<std::string> name = std::nullopt)
      : advertisement_(std::move(advertisement)), rssi_(rssi), name_(std::move(name)) {}

  // Changes take effect at the next scan, or at SimulatedBluetooth::advertisementChanged.
  void setAdvertisement(BluetoothAdvertisement advertisement) { advertisement_ = std::move(advertisement); }
  void setRSSI(std::optional<int> rssi) { rssi_ = rssi; }

  std::optional<BluetoothAdvertisement> advertisement() const override { return advertisement_; }
  std::optional<int> rssi() const override { return rssi_; }
  std::optional<std::string> name() const override { return name_; }
  void connect(std::shared_ptr<Connection>, Answer answer) override { answer(std::nullopt); }
  void disconnect() override {}
  void discoverServices(ServicesAnswer answer) override { answer(std::nullopt, {}); }
  void discoverCharacteristics(const BluetoothUUID&, CharacteristicsAnswer answer) override {
    answer(std::nullopt, {});
  }
  void setNotify(const BluetoothUUID&, bool, Answer answer) override;
  void write(const BluetoothUUID&, const Bytes&, BluetoothWriteType type, Answer answer) override;
  bool canReceiveWriteWithoutResponse() const override { return true; }
  int maximumWriteValueLength(BluetoothWriteType) const override { return 20; }

 private:
  BluetoothAdvertisement advertisement_;
  std::optional<int> rssi_;
  std::optional<std::string> name_;
};

class SimulatedBluetooth final : public BluetoothLayer {
 public:
  // Powered on and allowed. Delegate calls are posted to `executor`.
  explicit SimulatedBluetooth(Executor& executor = mainExecutor());
  ~SimulatedBluetooth() override;
  SimulatedBluetooth(const SimulatedBluetooth&) = delete;
  SimulatedBluetooth& operator=(const SimulatedBluetooth&) = delete;

  std::shared_ptr<BluetoothCentral> makeCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) override;
  BluetoothAuthorization authorization() const override;

  // The radio, reported to every central. Leaving poweredOn ends scans and
  // connections without disconnect reports, as the platform does.
  void setState(BluetoothState state);
  void setAuthorization(BluetoothAuthorization authorization);

  // A device comes into range under `identifier` (a UUID in any case; a new
  // random one when none); returns it in canonical form. Scanning centrals
  // report it. Throws std::invalid_argument for a text that is no UUID or an
  // identifier in use.
  std::string addDevice(std::shared_ptr<SimulatedBluetoothDevice> device,
                        std::optional<std::string> identifier = std::nullopt);
  // Out of range: its connection drops (reported with an error) and scans miss
  // it; it stays known to retrievePeripherals. Back in range, a pending
  // connect goes on.
  void setInRange(const std::string& identifier, bool inRange);
  // The device advertises something new: scanning centrals report it again.
  void advertisementChanged(const std::string& identifier);

  // Observations.
  std::vector<std::shared_ptr<BluetoothCentral>> centrals() const;  // the live ones
  std::size_t scansStarted() const;
  // Writes without response made while the device could not take them.
  std::size_t lostWritesWithoutResponse() const;

  struct World;

 private:
  std::shared_ptr<World> world_;
};

}  // namespace platform
