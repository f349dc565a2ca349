#pragma once
// Bluetooth LE as the headset link uses it: one central that scans, connects
// and disconnects peripherals, and per peripheral the GATT client operations
// (service and characteristic discovery, notifications, writes with and
// without response).
//
// The shape follows the platform's central-manager and peripheral delegates,
// because the link's procedures are written against them:
//  - A central is made by the installed layer with a delegate; its first state
//    report arrives through that delegate later, never inside `makeCentral`.
//  - Every delegate call runs on the main executor, posted: never inside the
//    call that causes it, and in the order the events happened. A call that
//    needs no answer (stopScan, cancelPeripheralConnection, setDelegate) takes
//    effect at once.
//  - Delegates are held weakly; a delegate that is gone misses its calls. A
//    destroyed central makes no more calls and drops its connections.
//  - A central gives one object per peripheral for its whole life, and a
//    peripheral one object per service and characteristic until it discovers
//    them again or disconnects, so identity is pointer identity.
//  - Main thread only, like the link itself.
//
// Backends: BlueZ over D-Bus in the application (platform/linux), and
// SimulatedBluetooth (platform/testing) with simulated devices in tests.
//
//   class Link : public platform::BluetoothCentralDelegate,
//                public platform::BluetoothPeripheralDelegate,
//                public std::enable_shared_from_this<Link> { ... };
//
//   central = platform::bluetoothLayer().makeCentral(link->weak_from_this());
//   // centralManagerDidUpdateState: when central->state() is poweredOn
//   central->scanForPeripherals();
//   // centralManagerDidDiscover(central, peripheral, advertisement, rssi)
//   peripheral->setDelegate(link->weak_from_this());
//   central->connect(peripheral);
//   // centralManagerDidConnect
//   peripheral->discoverServices({{upService, downService}});
//   // peripheralDidDiscoverServices: peripheral->services()
//   peripheral->discoverCharacteristics({{upEndpoint}}, service);
//   // peripheralDidDiscoverCharacteristics: service->characteristics()
//   peripheral->setNotifyValue(true, up);       // peripheralDidUpdateNotificationState
//   // peripheralDidUpdateValue(peripheral, up, value, error), one per notification
//   peripheral->writeValue(packet, down, platform::BluetoothWriteType::withoutResponse);

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Installed.h"

namespace platform {

// A GATT attribute type: a 16-, 32- or 128-bit UUID, kept in its 128-bit form
// so that "FFE0" and "0000FFE0-0000-1000-8000-00805F9B34FB" are the same.
class BluetoothUUID {
 public:
  BluetoothUUID() = default;
  // A 16-bit assigned number on the Bluetooth base UUID.
  explicit BluetoothUUID(std::uint16_t shortForm);
  // 4 or 8 hexadecimal digits (on the base UUID), or the 36-character form; any case.
  static std::optional<BluetoothUUID> parse(std::string_view text);

  // Upper case: 4 or 8 digits for a UUID on the base, else the 36-character form.
  std::string text() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const BluetoothUUID&, const BluetoothUUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The canonical upper-case 36-character text of a UUID given in any case, or
// none when the text is not a UUID. Peripheral identifiers are in this form.
std::optional<std::string> canonicalUUIDText(std::string_view text);

// The central's radio, with the platform's numbers.
enum class BluetoothState : int {
  unknown = 0,  // not reported yet
  resetting = 1,
  unsupported = 2,  // no Bluetooth LE adapter
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};

// Whether this application may use Bluetooth, system-wide.
enum class BluetoothAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  allowedAlways = 3,
};

enum class BluetoothPeripheralState : int {
  disconnected = 0,
  connecting = 1,
  connected = 2,
  disconnecting = 3,
};

enum class BluetoothWriteType : int {
  withResponse = 0,     // answered by peripheralDidWriteValue
  withoutResponse = 1,  // paced by canSendWriteWithoutResponse; never answered
};

// Characteristic property bits, as the attribute protocol numbers them.
struct BluetoothProperty {
  static constexpr std::uint8_t broadcast = 0x01;
  static constexpr std::uint8_t read = 0x02;
  static constexpr std::uint8_t writeWithoutResponse = 0x04;
  static constexpr std::uint8_t write = 0x08;
  static constexpr std::uint8_t notify = 0x10;
  static constexpr std::uint8_t indicate = 0x20;
  static constexpr std::uint8_t authenticatedSignedWrites = 0x40;
  static constexpr std::uint8_t extendedProperties = 0x80;
};

struct BluetoothError {
  enum class Code {
    failed,                  // anything the others do not name
    notConnected,            // the peripheral is not connected
    connectionFailed,        // the connection could not be made
    peripheralDisconnected,  // the peripheral or the radio ended the connection
    notPermitted,            // the attribute does not allow the operation
    invalidLength,           // the value is longer than the peripheral accepts
    rejected,                // the peripheral answered the request with an error
  };
  Code code = Code::failed;
  std::string message;
};

// What one advertisement carried; each part only when it was there.
struct BluetoothAdvertisement {
  std::optional<std::string> localName = {};
  // The company identifier's two bytes, little-endian, then the company's data.
  std::optional<Bytes> manufacturerData = {};
  std::optional<std::vector<BluetoothUUID>> serviceUUIDs = {};
};

class BluetoothService;

class BluetoothCharacteristic {
 public:
  BluetoothCharacteristic(BluetoothUUID uuid, std::uint8_t properties, std::weak_ptr<BluetoothService> service)
      : uuid_(uuid), properties_(properties), service_(std::move(service)) {}

  const BluetoothUUID& uuid() const { return uuid_; }
  std::uint8_t properties() const { return properties_; }  // BluetoothProperty bits
  bool isNotifying() const { return notifying_; }
  // The newest value delivered, as of the delegate call that delivered it.
  const std::optional<Bytes>& value() const { return value_; }
  std::shared_ptr<BluetoothService> service() const { return service_.lock(); }

  // Backends only, right before the delegate call that reports the change.
  void setNotifying(bool notifying) { notifying_ = notifying; }
  void setValue(std::optional<Bytes> value) { value_ = std::move(value); }

 private:
  BluetoothUUID uuid_;
  std::uint8_t properties_;
  std::weak_ptr<BluetoothService> service_;
  bool notifying_ = false;
  std::optional<Bytes> value_;
};

class BluetoothService {
 public:
  explicit BluetoothService(BluetoothUUID uuid) : uuid_(uuid) {}

  const BluetoothUUID& uuid() const { return uuid_; }
  // None until discoverCharacteristics has answered for this service.
  const std::optional<std::vector<std::shared_ptr<BluetoothCharacteristic>>>& characteristics() const {
    return characteristics_;
  }

  // Backends only, right before peripheralDidDiscoverCharacteristics.
  void setCharacteristics(std::optional<std::vector<std::shared_ptr<BluetoothCharacteristic>>> list) {
    characteristics_ = std::move(list);
  }

 private:
  BluetoothUUID uuid_;
  std::optional<std::vector<std::shared_ptr<BluetoothCharacteristic>>> characteristics_;
};

class BluetoothPeripheral;
class BluetoothCentral;

// What a peripheral reports. Every method has an empty default.
class BluetoothPeripheralDelegate {
 public:
  virtual ~BluetoothPeripheralDelegate();
  // peripheral->services() holds the services found (none on an error).
  virtual void peripheralDidDiscoverServices(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                             const std::optional<BluetoothError>& error);
  // service->characteristics() holds the characteristics found.
  virtual void peripheralDidDiscoverCharacteristics(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                                    const std::shared_ptr<BluetoothService>& service,
                                                    const std::optional<BluetoothError>& error);
  // The answer to setNotifyValue; characteristic->isNotifying() is the new state.
  virtual void peripheralDidUpdateNotificationState(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                                    const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                                    const std::optional<BluetoothError>& error);
  // One notification or indication, with its own value (none on an error);
  // characteristic->value() holds the same bytes during the call.
  virtual void peripheralDidUpdateValue(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                        const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                        const std::optional<Bytes>& value, const std::optional<BluetoothError>& error);
  // The answer to one write with response, in the order of the writes.
  virtual void peripheralDidWriteValue(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                       const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                       const std::optional<BluetoothError>& error);
  // canSendWriteWithoutResponse() has become true again.
  virtual void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<BluetoothPeripheral>& peripheral);
};

// What a central reports. Every method but the state report has an empty default.
class BluetoothCentralDelegate {
 public:
  virtual ~BluetoothCentralDelegate();
  // central.state() is the new state. The first report follows makeCentral.
  virtual void centralManagerDidUpdateState(BluetoothCentral& central) = 0;
  // One advertisement seen while scanning; `rssi` in dBm, none when unknown.
  virtual void centralManagerDidDiscover(BluetoothCentral& central, const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                         const BluetoothAdvertisement& advertisement, std::optional<int> rssi);
  virtual void centralManagerDidConnect(BluetoothCentral& central,
                                        const std::shared_ptr<BluetoothPeripheral>& peripheral);
  virtual void centralManagerDidFailToConnect(BluetoothCentral& central,
                                              const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                              const std::optional<BluetoothError>& error);
  // After cancelPeripheralConnection (no error), or when the peripheral or the
  // link dropped (an error). A radio that stops being powered on reports only
  // its new state: its connections are gone without a disconnect report.
  virtual void centralManagerDidDisconnectPeripheral(BluetoothCentral& central,
                                                     const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                                     const std::optional<BluetoothError>& error);
};

class BluetoothPeripheral {
 public:
  virtual ~BluetoothPeripheral();

  // Stable for the device on this computer: canonical UUID text.
  virtual const std::string& identifier() const = 0;
  // The name the system has for the device, if any (the advertised one may differ).
  virtual std::optional<std::string> name() const = 0;
  virtual BluetoothPeripheralState state() const = 0;

  // Held weakly; an empty pointer clears it.
  void setDelegate(std::weak_ptr<BluetoothPeripheralDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<BluetoothPeripheralDelegate> delegate() const { return delegate_.lock(); }

  // The operations below need a connected peripheral; otherwise they are ignored,
  // but for a write with response, which is answered with `notConnected`.

  // None until discoverServices has answered.
  virtual const std::optional<std::vector<std::shared_ptr<BluetoothService>>>& services() const = 0;
  // `uuids` none: every service (or characteristic); else only those named.
  virtual void discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) = 0;
  virtual void discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                       const std::shared_ptr<BluetoothService>& service) = 0;
  virtual void setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& characteristic) = 0;
  virtual void writeValue(const Bytes& data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                          BluetoothWriteType type) = 0;
  // A write without response now would be taken; when false, wait for
  // peripheralIsReadyToSendWriteWithoutResponse (a write made anyway may be lost).
  virtual bool canSendWriteWithoutResponse() const = 0;
  // The longest value one write of that type carries.
  virtual int maximumWriteValueLength(BluetoothWriteType type) const = 0;

 private:
  std::weak_ptr<BluetoothPeripheralDelegate> delegate_;
};

class BluetoothCentral {
 public:
  explicit BluetoothCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) : delegate_(std::move(delegate)) {}
  virtual ~BluetoothCentral();

  // As of the latest state report delivered; unknown before the first.
  virtual BluetoothState state() const = 0;

  // Powered on only (else ignored). Every advertising peripheral in range, no
  // service filter, each reported once per scan (again only when its
  // advertisement changes); nothing is reported after stopScan.
  virtual void scanForPeripherals() = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
  // The peripherals of those identifiers that the system knows, in the order
  // asked; unknown identifiers are left out.
  virtual std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripherals(
      const std::vector<std::string>& identifiers) = 0;
  // Powered on only (else ignored), and only a disconnected peripheral. Waits
  // without a time limit until the peripheral can be reached, then reports
  // didConnect or didFailToConnect; the end of a connection is always reported.
  virtual void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
  // Ends a connection or a pending connect; reported by a disconnect without error.
  virtual void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;

 protected:
  std::shared_ptr<BluetoothCentralDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<BluetoothCentralDelegate> delegate_;
};

class BluetoothLayer {
 public:
  virtual ~BluetoothLayer();
  virtual std::shared_ptr<BluetoothCentral> makeCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) = 0;
  virtual BluetoothAuthorization authorization() const = 0;
};

// The installed layer: Installed<BluetoothLayer>::set by the application,
// ScopedBluetoothLayer in tests. Destroy its centrals before the layer, and the
// layer before the main executor.
BluetoothLayer& bluetoothLayer();
using ScopedBluetoothLayer = ScopedInstall<BluetoothLayer>;

}  // namespace platform
