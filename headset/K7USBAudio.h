#pragma once
// The K7 adapter's USB audio output as the computer's audio system shows it:
// a USB device whose serial text carries the adapter's serial and which has
// output channels. The adapter's USB audio may first have to be switched on
// (its first USB configuration), after which the system takes a moment to
// show the device: `waitForOutputDevice` waits up to 3 s for it.
//
// Reads the installed platform::audioSystem() and platform::usbRegistry();
// holds no state.
//
//   auto device = co_await K7MacSDK::K7USBAudio::waitForOutputDevice(serial);   // throws K7HardwareError

#include <optional>
#include <set>
#include <string>

#include "platform/Audio.h"
#include "platform/runtime/Task.h"

namespace K7MacSDK {

struct K7USBAudio {
  static constexpr double kOutputWait = 3.0;
  static constexpr double kOutputPoll = 0.05;
  static constexpr const char* kEnableFailed = "无法启用 K7 USB 音频，请允许配件连接并重新插入耳机";
  static constexpr const char* kNotRecognised = "系统尚未识别 K7 耳机输出，请重新插入后重试";

  // Main thread. The adapter's output device, if the system shows one: the
  // first USB device (by identifier) with output channels whose serial text
  // holds exactly the one serial `serial`.
  static std::optional<platform::AudioDeviceID> outputDevice(const std::string& serial);

  // In a task on the main thread. The output device; when it is not there,
  // switches the adapter's USB audio on and looks for the device every 50 ms
  // for 3 s. Throws K7HardwareError when the audio cannot be switched on or
  // the device does not show up, and CancellationError when the task is
  // cancelled while it waits.
  static platform::Task<platform::AudioDeviceID> waitForOutputDevice(std::string serial);
};

}  // namespace K7MacSDK
