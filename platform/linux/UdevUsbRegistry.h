#pragma once
// The USB registry of Linux. The list and the attach and detach reports come
// from udev (sysfs and the udev daemon's netlink events), so listing never
// opens a device; only setFirstConfiguration opens one, through libusb, and
// only when it is unconfigured. Opening needs the access a udev rule grants:
// without it the result is UsbResult::access and nothing is escalated.

#include "platform/Usb.h"

namespace platform {

class Executor;

class UdevUsbRegistry final : public UsbRegistry {
 public:
  std::optional<std::vector<UsbDevice>> attachedDevices() override;
  // `id` is the device's sysfs path, as attachedDevices gives it.
  int setFirstConfiguration(const std::string& id) override;
  // Reports come from a thread of the watch's own and are posted to the main executor.
  std::unique_ptr<UsbWatch> watch(std::function<void(const UsbDeviceEvent&)> onEvent) override;
};

}  // namespace platform
