/*
 * Adapts a K7HeadsetSimulator to the device interface of the in-process Bluetooth layer. Requests
 * go straight to the headset, and its answers and notifications return through callbacks, with
 * types converted where the two sides differ. The adapter keeps no connection state.
 */
#include "tests/support/headset/K7SimulatedDevice.h"

namespace k7sim {

std::string K7SimulatedDevice::add(platform::SimulatedBluetooth& bluetooth, std::shared_ptr<K7HeadsetSimulator> headset,
                                   std::optional<std::string> identifier) {
  return bluetooth.addDevice(std::make_shared<K7SimulatedDevice>(std::move(headset)), std::move(identifier));
}

std::optional<platform::BluetoothAdvertisement> K7SimulatedDevice::advertisement() const {
  // No advertisement is how the layer learns that the headset cannot be found at the moment, for
  // example while it is connected.
  if (!headset_->advertising()) return std::nullopt;
  return headset_->advertisement();
}

void K7SimulatedDevice::connect(std::shared_ptr<Connection> connection, Answer answer) {
  // The connection object is inert once it ended, so the headset may keep using it.
  K7HeadsetSimulator::Central central;
  // Each callback holds its own share of the connection, which therefore lives as long as the
  // headset keeps the Central.
  central.notify = [connection](const platform::BluetoothUUID& characteristic, const platform::Bytes& value) {
    connection->notify(characteristic, value);
  };
  central.readyForWriteWithoutResponse = [connection] { connection->readyToReceiveWriteWithoutResponse(); };
  central.dropped = [connection] { connection->drop(); };
  headset_->connect(std::move(central), std::move(answer));
}

void K7SimulatedDevice::discoverServices(ServicesAnswer answer) {
  // The simulator's discovery answer has no error, so the layer is always given nullopt with the
  // list.
  headset_->discoverServices(
      [answer = std::move(answer)](std::vector<platform::BluetoothUUID> uuids) { answer(std::nullopt, std::move(uuids)); });
}

void K7SimulatedDevice::discoverCharacteristics(const platform::BluetoothUUID& service, CharacteristicsAnswer answer) {
  headset_->discoverCharacteristics(service, [answer = std::move(answer)](
                                                 std::vector<K7HeadsetSimulator::Characteristic> characteristics) {
    std::vector<Characteristic> list;
    for (auto& c : characteristics) list.push_back({c.uuid, c.properties});
    answer(std::nullopt, std::move(list));
  });
}

}  // namespace k7sim
