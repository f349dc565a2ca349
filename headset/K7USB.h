#pragma once
// The K7 adapter on the USB side: which adapters are plugged in (their
// serials), and switching an adapter's USB audio on by putting it into its
// first configuration. The adapter is vendor 0x2109, product 0x5631; its USB
// serial number carries the headset serial.
//
// Reads the installed platform::usbRegistry(); holds no state. Listing never
// opens a device, so the shell may poll it every second.
//
//   for (auto& serial : K7MacSDK::K7USB::headsetSerials()) ...
//   if (!K7MacSDK::K7USB::enableAudio(serial)) ...

#include <cstdint>
#include <set>
#include <string>

namespace K7MacSDK {

struct K7USB {
  static constexpr std::uint16_t kVendorID = 0x2109;
  static constexpr std::uint16_t kProductID = 0x5631;

  // Any thread. The serials of all attached adapters; empty when none or when
  // the system's device list cannot be read.
  static std::set<std::string> headsetSerials();
  // Switches on the USB audio of the adapter whose serial number carries
  // exactly `serial`; true when that succeeded (with several such adapters,
  // the last one decides). May block briefly.
  static bool enableAudio(const std::string& serial);
};

// Puts the unconfigured USB device `deviceID` (the registry's id) into its
// first configuration; a configured one is left alone. 0 on success, else a
// negative platform::UsbResult code.
int K7EnableAudioConfiguration(const std::string& deviceID);

}  // namespace K7MacSDK
