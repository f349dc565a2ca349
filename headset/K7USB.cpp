/*
 * Finds K7 adapters by USB id and serial, switches their audio on and waits for the matching audio
 * output. The USB registry and the audio system are separate sources, joined only by the serial
 * parsed from each. waitForOutputDevice ties them together: it looks for the output, enables the
 * adapter if there is none, then polls.
 */
#include "headset/K7USB.h"

#include <functional>

#include "headset/K7HardwareIdentity.h"
#include "platform/Errors.h"
#include "platform/Usb.h"
#include "platform/runtime/Clock.h"

namespace K7MacSDK {

namespace {

// Each attached adapter with a serial number, with the serials it carries.
void forEachAdapter(const std::function<void(const platform::UsbDevice&, const std::set<std::string>&)>& fn) {
  auto devices = platform::usbRegistry().attachedDevices();
  // An unreadable list means no callback runs, so headsetSerials returns an empty set and
  // enableAudio false.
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
    // Compares whole sets, so an adapter carrying a second serial as well does not match.
    if (carried == std::set<std::string>{serial})
      enabled = K7EnableAudioConfiguration(device.id) == platform::UsbResult::success;
  });
  return enabled;
}

std::optional<platform::AudioDeviceID> K7USB::outputDevice(const std::string& serial) {
  for (const auto& device : platform::audioSystem().devices()) {
    if (device.transport == platform::AudioTransport::usb && device.hasChannels(platform::AudioScope::output) &&
        K7HardwareIdentity::serials(device.serial) == std::set<std::string>{serial})
      return device.id;
  }
  return std::nullopt;
}

// The serial is taken by value because the coroutine uses it after suspending.
platform::Task<platform::AudioDeviceID> K7USB::waitForOutputDevice(std::string serial) {
  if (auto device = outputDevice(serial)) co_return *device;
  if (!enableAudio(serial)) throw K7HardwareError(kEnableFailed);
  // The 3 s start after enabling has returned, so time spent there does not shorten the wait.
  const double deadline = platform::Clock::uptime() + kOutputWait;
  if (auto device = outputDevice(serial)) co_return *device;
  for (;;) {
    co_await platform::sleepFor(kOutputPoll);
    if (platform::Clock::uptime() >= deadline) throw K7HardwareError(kNotRecognised);
    if (auto device = outputDevice(serial)) co_return *device;
  }
}

int K7EnableAudioConfiguration(const std::string& deviceID) {
  return platform::usbRegistry().setFirstConfiguration(deviceID);
}

}  // namespace K7MacSDK
