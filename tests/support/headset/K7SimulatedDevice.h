#pragma once
// Puts simulated K7 headsets in range of the in-process Bluetooth layer, so
// that code written against platform/Bluetooth.h talks to them.
//
//   platform::SimulatedBluetooth bluetooth;
//   platform::ScopedBluetoothLayer layer(bluetooth);
//   auto headset = std::make_shared<k7sim::K7HeadsetSimulator>(main, k7sim::K7HeadsetSimulator::Options{});
//   std::string id = k7sim::K7SimulatedDevice::add(bluetooth, headset);
//   // a second headset, an unrelated advertiser: add them the same way

#include <memory>
#include <optional>
#include <string>

#include "platform/testing/SimulatedBluetooth.h"
#include "tests/support/headset/K7HeadsetSimulator.h"

namespace k7sim {

class K7SimulatedDevice final : public platform::SimulatedBluetoothDevice {
 public:
  explicit K7SimulatedDevice(std::shared_ptr<K7HeadsetSimulator> headset) : headset_(std::move(headset)) {}

  // Adds the headset to `bluetooth`; returns its peripheral identifier.
  static std::string add(platform::SimulatedBluetooth& bluetooth, std::shared_ptr<K7HeadsetSimulator> headset,
                         std::optional<std::string> identifier = std::nullopt);

  std::optional<platform::BluetoothAdvertisement> advertisement() const override;
  std::optional<int> rssi() const override { return headset_->rssi(); }
  std::optional<std::string> name() const override { return headset_->name(); }
  void connect(std::shared_ptr<Connection> connection, Answer answer) override;
  void disconnect() override { headset_->disconnect(); }
  void discoverServices(ServicesAnswer answer) override;
  void discoverCharacteristics(const platform::BluetoothUUID& service, CharacteristicsAnswer answer) override;
  void setNotify(const platform::BluetoothUUID& characteristic, bool enabled, Answer answer) override {
    headset_->setNotify(characteristic, enabled, std::move(answer));
  }
  void write(const platform::BluetoothUUID& characteristic, const platform::Bytes& value,
             platform::BluetoothWriteType type, Answer answer) override {
    headset_->write(characteristic, value, type, std::move(answer));
  }
  bool canReceiveWriteWithoutResponse() const override { return headset_->canReceiveWriteWithoutResponse(); }
  int maximumWriteValueLength(platform::BluetoothWriteType type) const override {
    return headset_->maximumWriteValueLength(type);
  }

 private:
  std::shared_ptr<K7HeadsetSimulator> headset_;
};

}  // namespace k7sim
