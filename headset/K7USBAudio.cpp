/*
 * Finds the headset's audio output by the serial in its text and, when it is absent, switches the
 * adapter on over USB and polls until it appears. The audio and the USB lookup both use
 * `serialsIn`, so they match by one rule. The USB step runs at most once per wait.
 */
#include "headset/K7USBAudio.h"

#include <cctype>
#include <cstdint>

#include "platform/Errors.h"
#include "platform/Usb.h"
#include "platform/runtime/Clock.h"

namespace K7MacSDK {

namespace {

constexpr std::uint16_t kAdapterVendorID = 0x2109;
constexpr std::uint16_t kAdapterProductID = 0x5631;
constexpr std::size_t kSerialLength = 12;

// The caller makes sure that twelve characters remain from `at`.
bool isSerialAt(const std::string& upper, std::size_t at) {
  for (std::size_t i = 0; i < kSerialLength; ++i) {
    const char c = upper[at + i];
    const bool fits = i < 6 ? (c >= 'A' && c <= 'Z') : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!fits) return false;
  }
  return true;
}

// The headset serials in a text: six capital letters and six capital hex
// digits, after upper-casing, leftmost first and not overlapping.
std::set<std::string> serialsIn(const std::string& text) {
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::set<std::string> serials;
  for (std::size_t at = 0; at + kSerialLength <= upper.size();) {
    if (isSerialAt(upper, at)) {
      serials.insert(upper.substr(at, kSerialLength));
      // Jumping past the match keeps serials from overlapping: "K7_ABCDEF012345" fails at 0 to 2,
      // matches at 3 and ends the scan at 15.
      at += kSerialLength;
    } else {
      ++at;
    }
  }
  return serials;
}

// Puts every attached adapter whose USB serial number carries exactly
// `serial` into its first configuration; true when the last one succeeded.
bool enableAdapterAudio(const std::string& serial) {
  auto& registry = platform::usbRegistry();
  auto devices = registry.attachedDevices();
  if (!devices) return false;
  bool enabled = false;
  for (const auto& device : *devices) {
    if (device.vendorID != kAdapterVendorID || device.productID != kAdapterProductID || !device.serialNumber) continue;
    // Comparing sets rejects a text with a second, different serial but accepts the same one
    // repeated. `serial` must be in upper case, as the found ones are.
    if (serialsIn(*device.serialNumber) != std::set<std::string>{serial}) continue;
    enabled = registry.setFirstConfiguration(device.id) == platform::UsbResult::success;
  }
  return enabled;
}

}  // namespace

std::optional<platform::AudioDeviceID> K7USBAudio::outputDevice(const std::string& serial) {
  for (const auto& device : platform::audioSystem().devices()) {
    if (device.transport == platform::AudioTransport::usb && device.hasChannels(platform::AudioScope::output) &&
        serialsIn(device.serial) == std::set<std::string>{serial})
      return device.id;
  }
  return std::nullopt;
}

// `serial` is taken by value because the coroutine still reads it after suspending.
platform::Task<platform::AudioDeviceID> K7USBAudio::waitForOutputDevice(std::string serial) {
  if (auto device = outputDevice(serial)) co_return *device;
  if (!enableAdapterAudio(serial)) throw K7HardwareError(kEnableFailed);
  const double deadline = platform::Clock::uptime() + kOutputWait;
  if (auto device = outputDevice(serial)) co_return *device;
  for (;;) {
    co_await platform::sleepFor(kOutputPoll);
    // Tested before the lookup, so a sleep that ends at or past the deadline throws without
    // another look.
    if (platform::Clock::uptime() >= deadline) throw K7HardwareError(kNotRecognised);
    if (auto device = outputDevice(serial)) co_return *device;
  }
}

}  // namespace K7MacSDK
