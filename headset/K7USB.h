#pragma once
// The K7 adapter on the USB side: which adapters are plugged in (their
// serials), switching an adapter's USB audio on by putting it into its first
// configuration, and the audio output the system then shows for it. The
// adapter is vendor 0x2109, product 0x5631; its USB serial number carries the
// headset serial, and so does the serial text of its audio output.
//
// Reads the installed platform::usbRegistry() and platform::audioSystem();
// holds no state. Listing never opens a device, so the shell may poll it
// every second. After the audio is switched on the system takes a moment to
// show the output: `waitForOutputDevice` waits up to 3 s for it.
//
//   for (auto& serial : K7MacSDK::K7USB::headsetSerials()) ...
//   auto device = co_await K7MacSDK::K7USB::waitForOutputDevice(serial);   // throws K7HardwareError

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/Audio.h"
#include "platform/runtime/Task.h"

namespace K7MacSDK {

struct K7USB {
  static constexpr std::uint16_t kVendorID = 0x2109;
  static constexpr std::uint16_t kProductID = 0x5631;
  static constexpr double kOutputWait = 3.0;
  static constexpr double kOutputPoll = 0.05;
  static constexpr const char* kEnableFailed = "无法启用 K7 USB 音频，请允许配件连接并重新插入耳机";
  static constexpr const char* kNotRecognised = "系统尚未识别 K7 耳机输出，请重新插入后重试";

  // Any thread. The serials of all attached adapters; empty when none or when
  // the system's device list cannot be read.
  static std::set<std::string> headsetSerials();
  // Switches on the USB audio of the adapter whose serial number carries
  // exactly `serial`; true when that succeeded (with several such adapters,
  // the last one decides). May block briefly.
  static bool enableAudio(const std::string& serial);

  // Main thread. The adapter's output device, if the system shows one: the
  // first USB device (by identifier) with output channels whose serial text
  // holds exactly the one serial `serial`.
  static std::optional<platform::AudioDeviceID> outputDevice(const std::string& serial);
  // In a task on the main thread. The output device; when it is not there,
  // switches the adapter's USB audio on and looks for the device every 50 ms
  // for 3 s. Throws K7HardwareError kEnableFailed when the audio cannot be
  // switched on and kNotRecognised when the device does not show up, and
  // CancellationError when the task is cancelled while it waits.
  static platform::Task<platform::AudioDeviceID> waitForOutputDevice(std::string serial);
};

// Puts the unconfigured USB device `deviceID` (the registry's id) into its
// first configuration; a configured one is left alone. 0 on success, else a
// negative platform::UsbResult code.
int K7EnableAudioConfiguration(const std::string& deviceID);

}  // namespace K7MacSDK
