/*
 * Puts an unconfigured USB device into its first configuration through an abstract access object,
 * and hands out the installed registry, ending the program when there is none.
 */
#include "platform/Usb.h"

#include <exception>

namespace platform {

UsbWatch::~UsbWatch() = default;
UsbRegistry::~UsbRegistry() = default;
UsbConfigurationAccess::~UsbConfigurationAccess() = default;

int configureFirst(UsbConfigurationAccess& device) {
  int current = 0;
  if (int result = device.readConfiguration(current); result != UsbResult::success) return result;
  if (current != 0) return UsbResult::success;
  if (int result = device.open(); result != UsbResult::success) return result;
  int result = device.readOpenedConfiguration(current);
  if (result == UsbResult::success && current == 0) {
    int value = 0;
    result = device.firstConfigurationValue(value);
    if (result == UsbResult::success) result = device.setConfiguration(value);
  }
  // Reached on each path after a successful open, failures included. `result` was fixed before, so
  // closing does not change it.
  device.close();
  return result;
}

UsbRegistry& usbRegistry() {
  UsbRegistry* registry = Installed<UsbRegistry>::get();
  if (!registry) std::terminate();  // USB used before the application installed its registry
  return *registry;
}

}  // namespace platform
