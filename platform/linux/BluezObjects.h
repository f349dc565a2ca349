#pragma once
// What the BlueZ daemon has said about its objects, and how its values read
// as the Bluetooth layer's.
//
// The daemon is another process, so each of its values is outside input: a
// message of the wrong shape changes nothing, and a property of the wrong
// D-Bus type reads as absent, never as a default or a crash.
//
//   platform::bluez::Objects objects;
//   objects.load(managed);                       // GetManagedObjects' a{oa{sa{sv}}}
//   objects.propertiesChanged(path, parameters); // (sa{sv}as)
//   auto powered = objects.boolean(adapter, platform::bluez::kAdapter, "Powered");

#include <glib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/Bytes.h"

namespace platform::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kGattService = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

// One owned reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  // Takes over a reference the caller owns.
  static Variant adopt(GVariant* value) {
    Variant v;
    v.value_ = value;
    return v;
  }
  // Adds a reference (or sinks a floating one).
  static Variant hold(GVariant* value) { return adopt(value ? g_variant_ref_sink(value) : nullptr); }

  Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
  Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Variant& operator=(Variant other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Variant() {
    if (value_) g_variant_unref(value_);
  }

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  GVariant* value_ = nullptr;
};

class Objects {
 public:
  // What one signal changed.
  struct Change {
    std::string path;
    std::vector<std::string> interfaces;  // added or removed; the one changed for properties
    std::vector<std::string> properties;  // changed or invalidated (properties only)
  };

  // GetManagedObjects' a{oa{sa{sv}}}: replaces all. False (and nothing kept) for another shape.
  bool load(GVariant* managed);
  void clear() { objects_.clear(); }
  // InterfacesAdded's (oa{sa{sv}}); none for another shape.
  std::optional<Change> interfacesAdded(GVariant* parameters);
  // InterfacesRemoved's (oas).
  std::optional<Change> interfacesRemoved(GVariant* parameters);
  // PropertiesChanged's (sa{sv}as) for `path`; none for another shape or an
  // interface not known on that object.
  std::optional<Change> propertiesChanged(const std::string& path, GVariant* parameters);

  bool has(const std::string& path, const char* interface) const;
  // Paths of the objects with that interface, in order.
  std::vector<std::string> paths(const char* interface) const;

  // Typed reads: none when the property is missing or of another type.
  std::optional<bool> boolean(const std::string& path, const char* interface, const char* name) const;    // b
  std::optional<std::string> string(const std::string& path, const char* interface, const char* name) const;  // s
  std::optional<std::string> objectPath(const std::string& path, const char* interface, const char* name) const;  // o
  std::optional<std::int16_t> int16(const std::string& path, const char* interface, const char* name) const;   // n
  std::optional<std::uint16_t> uint16(const std::string& path, const char* interface, const char* name) const;  // q
  std::optional<Bytes> bytes(const std::string& path, const char* interface, const char* name) const;  // ay
  std::optional<std::vector<std::string>> strings(const std::string& path, const char* interface,
                                                  const char* name) const;  // as
  // The value as it came, or null.
  GVariant* raw(const std::string& path, const char* interface, const char* name) const;

 private:
  void merge(const std::string& path, const std::string& interface, GVariant* properties);

  using Properties = std::map<std::string, Variant>;
  std::map<std::string, std::map<std::string, Properties>> objects_;  // path, interface, property
};

// Device1.ManufacturerData (a{qv} of ay) as the platform gives it: the company
// identifier as two little-endian bytes, then its data. The first well-formed
// entry counts; none for anything else.
std::optional<Bytes> manufacturerData(GVariant* value);

// Device1.RSSI in dBm; none when missing or 127, the controller's "not available".
std::optional<int> signalStrength(std::optional<std::int16_t> rssi);

// UUID texts as BlueZ gives them (128-bit, lower case); texts that are no UUID are left out.
std::vector<BluetoothUUID> uuids(const std::vector<std::string>& texts);

// GattCharacteristic1.Flags as BluetoothProperty bits; unknown flags add nothing.
std::uint8_t characteristicProperties(const std::vector<std::string>& flags);

// The peripheral identifier of a device: a name-based (version 5) UUID of the
// adapter's and the device's addresses, in canonical upper case, so that it is
// the same for the device on this adapter across restarts of the daemon and of
// the application. Letter case of the addresses does not matter.
std::string peripheralIdentifier(std::string_view adapterAddress, std::string_view deviceAddress);

// The layer's error for a D-Bus error name that BlueZ answered an operation with.
BluetoothError::Code errorCode(std::string_view dbusErrorName);

}  // namespace platform::bluez
