#include "headset/K7USB.h"

#include <functional>

#include "headset/K7HardwareIdentity.h"
#include "platform/Usb.h"

namespace K7MacSDK {

namespace {

// Each attached adapter with a serial number, with the serials it carries.
void forEachAdapter(const std::function<void(const platform::UsbDevice&, const std::set<std::string>&)>& fn) {
  auto devices = platform::usbRegistry().attachedDevices();
  if (!devices) return;
  for (const auto& device : *devices) {
    if (device.vendorID != K7USB::kVendorID || device.productID != K7USB::kProductID || !device.serialNumber) continue;
    fn(device, K7HardwareIdentity::serials(*device.serialNumber));
  }
}

}  // namespace

std::set<std::string> K7USB::headsetSerials() {
  std::set<std::string> serials;
  forEachAdapter([&](const platform::UsbDevice&, const std::set<std::string>& carried) {
    serials.insert(carried.begin(), carried.end());
  });
  return serials;
}

bool K7USB::enableAudio(const std::string& serial) {
  bool enabled = false;
  forEachAdapter([&](const platform::UsbDevice& device, const std::set<std::string>& carried) {
    if (carried == std::set<std::string>{serial}) enabled = K7EnableAudioConfiguration(device.id) == 0;
  });
  return enabled;
}

int K7EnableAudioConfiguration(const std::string& deviceID) {
  return platform::usbRegistry().setFirstConfiguration(deviceID);
}

}  // namespace K7MacSDK
