#pragma once
// The attached USB devices, as the K7 adapter code needs them: vendor,
// product, serial number and whether a configuration is active; putting an
// unconfigured device into its first configuration; and attach and detach
// reports.
//
// Listing reads what the system already knows and never opens a device, so
// it may be called often (the shell polls every second). Only
// setFirstConfiguration opens a device, and only an unconfigured one.
//
// Backends: UdevUsbRegistry (platform/linux: libudev for the list and the
// reports, libusb for the configuration) and MemoryUsbRegistry
// (platform/testing).
//
//   auto devices = platform::usbRegistry().attachedDevices();
//   for (auto& device : devices.value_or({}))
//     if (device.vendorID == 0x2109 && device.productID == 0x5631 && !device.configured)
//       enabled = platform::usbRegistry().setFirstConfiguration(device.id) == platform::UsbResult::success;

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Installed.h"

namespace platform {

struct UsbDevice {
  std::string id;  // the system's name for the attachment: stable until it is detached
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
  std::optional<std::string> serialNumber = {};  // the device's serial number string, when it has one
  bool configured = false;                  // a configuration is active
  bool operator==(const UsbDevice&) const = default;
};

struct UsbDeviceEvent {
  enum class Kind { attached, detached };
  Kind kind = Kind::attached;
  // What is known of it; a detached device has only what its report carried.
  UsbDevice device;
};

// Results of setFirstConfiguration: 0, or a negative code (libusb's numbering).
struct UsbResult {
  static constexpr int success = 0;
  static constexpr int io = -1;
  static constexpr int access = -3;  // no permission to open the device
  static constexpr int noDevice = -4;
  static constexpr int busy = -6;
  static constexpr int notSupported = -12;
  static constexpr int other = -99;
};

// Ends its reports when destroyed.
class UsbWatch {
 public:
  virtual ~UsbWatch();
};

class UsbRegistry {
 public:
  virtual ~UsbRegistry();

  // Any thread. The USB devices (not their interfaces) attached now; none when
  // the system's list cannot be read.
  virtual std::optional<std::vector<UsbDevice>> attachedDevices() = 0;
  // Any thread; may block briefly. See configureFirst for what it does.
  virtual int setFirstConfiguration(const std::string& id) = 0;
  // Main thread. `onEvent` runs on the main executor for every attach and
  // detach, from now until the watch is destroyed.
  virtual std::unique_ptr<UsbWatch> watch(std::function<void(const UsbDeviceEvent&)> onEvent) = 0;
};

// One device's configuration as configureFirst reaches it. Every step answers
// a UsbResult code.
class UsbConfigurationAccess {
 public:
  virtual ~UsbConfigurationAccess();
  virtual int readConfiguration(int& value) = 0;  // without opening: 0 unconfigured
  virtual int open() = 0;
  virtual int readOpenedConfiguration(int& value) = 0;
  virtual int firstConfigurationValue(int& value) = 0;  // bConfigurationValue of descriptor 0
  virtual int setConfiguration(int value) = 0;
  virtual void close() = 0;
};

// The standard SET_CONFIGURATION of an unconfigured device to the value of its
// first configuration descriptor. A configured device is left alone without
// being opened (success); otherwise the device is opened, its configuration
// read again (another program may have set one meanwhile), set, and closed.
// The result is that of the last step that ran.
int configureFirst(UsbConfigurationAccess& device);

// The installed registry: Installed<UsbRegistry>::set by the application,
// ScopedUsbRegistry in tests.
UsbRegistry& usbRegistry();
using ScopedUsbRegistry = ScopedInstall<UsbRegistry>;

}  // namespace platform
