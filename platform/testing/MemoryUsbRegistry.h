#pragma once
// The USB registry of tests: devices the test attaches and detaches, with
// scriptable answers for each step of putting one into its first
// configuration, and a record of what was done to it. setFirstConfiguration
// runs the same procedure (configureFirst) as the Linux backend.
//
//   platform::MemoryUsbRegistry usb;
//   platform::ScopedUsbRegistry installed(usb);
//   usb.attach({.info = {.id = "1-2", .vendorID = 0x2109, .productID = 0x5631, .serialNumber = "ABCDEF123456"}});
//   usb.device("1-2")->openResult = platform::UsbResult::access;

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Usb.h"
#include "platform/runtime/Executor.h"

namespace platform {

class MemoryUsbRegistry final : public UsbRegistry {
 public:
  struct Device {
    UsbDevice info = {};  // its `configured` is read from `configuration`
    int configuration = 0;               // the active configuration value, 0 when none
    int firstConfigurationValue = 1;     // bConfigurationValue of descriptor 0
    int readResult = UsbResult::success;  // scripted answers of the steps
    int openResult = UsbResult::success;
    int descriptorResult = UsbResult::success;
    int setResult = UsbResult::success;
    int configuredByOthersOnOpen = 0;  // another program sets this configuration while it opens
    // What was done.
    int opens = 0;
    int closes = 0;
    std::vector<int> configurationsSet;
  };

  // Watch reports are posted to `executor`.
  explicit MemoryUsbRegistry(Executor& executor = mainExecutor());
  ~MemoryUsbRegistry() override;

  void attach(Device device);
  void detach(const std::string& id);
  // Null when no device has that id; valid until it is detached.
  Device* device(const std::string& id);
  // attachedDevices answers none while set.
  void failListing(bool fail);

  std::optional<std::vector<UsbDevice>> attachedDevices() override;
  int setFirstConfiguration(const std::string& id) override;
  std::unique_ptr<UsbWatch> watch(std::function<void(const UsbDeviceEvent&)> onEvent) override;

 private:
  struct Watcher;
  void report(const UsbDeviceEvent& event);

  Executor& executor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  bool failListing_ = false;
  std::vector<std::weak_ptr<Watcher>> watchers_;
};

}  // namespace platform
