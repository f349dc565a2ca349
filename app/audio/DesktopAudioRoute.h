#pragma once
// DesktopAudioRoute: the system's only writer of the computer's default audio
// devices, and the common place for finding and describing devices.
//
//  - selectHeadset makes the translation headset's devices the default input,
//    output and system output, remembering what they replaced; restoreDefaults
//    puts back only the defaults that still hold what the router applied.
//  - computerDevices finds the computer's own microphone and speaker.
//  - isTranslationHeadset and findHeadsetDevices recognise the headset by name.
//  - observeOutput watches the default output and reports whether it is private
//    (the headset, or headphones).
//  - diagnostics and deviceDescription describe the defaults and a device pair.
//
// The model keeps one router for the life of the application; the voice sample
// makes its own and only calls computerDevices. Every device access goes
// through the installed platform::audioSystem(). Main thread only. A failed
// device query never throws: it gives no device, an empty list, the empty
// string or false; only computerDevices throws.
//
//   auto route = std::make_shared<DesktopAudioRoute>();   // observeOutput needs a shared owner
//   route->observeOutput([](bool isPrivate) { ... });
//   if (!route->isSelected) route->selectHeadset();
//   ...
//   route->restoreDefaults();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Audio.h"
#include "platform/JsonFwd.h"

// The failure of computerDevices: domain "QuorVane.Audio", code 1; only the
// text reaches the page.
class DesktopAudioRouteError : public std::runtime_error {
 public:
  static constexpr const char* kDomain = "QuorVane.Audio";
  static constexpr int kCode = 1;
  explicit DesktopAudioRouteError(const std::string& message) : std::runtime_error(message) {}
  const char* domain() const noexcept { return kDomain; }
  int code() const noexcept { return kCode; }
};

class DesktopAudioRoute : public std::enable_shared_from_this<DesktopAudioRoute> {
 public:
  using DeviceID = platform::AudioDeviceID;
  using Selector = platform::AudioDefault;
  using Scope = platform::AudioScope;

  struct HeadsetDevices {
    std::optional<DeviceID> input;
    std::optional<DeviceID> output;
  };
  struct Change {
    DeviceID previous = 0;
    DeviceID applied = 0;
  };
  // The string properties deviceString reads.
  enum class StringProperty { name, serial };

  // The selector table, in the order restoreDefaults walks it.
  static constexpr Selector kSelectors[] = {Selector::input, Selector::output, Selector::systemOutput};
  static constexpr const char* kComputerDevicesMessage = "请在系统声音设置中选择电脑麦克风和扬声器，再重新连接 K7";

  // Installs the three default closures; touches no device.
  DesktopAudioRoute();
  DesktopAudioRoute(const DesktopAudioRoute&) = delete;
  DesktopAudioRoute& operator=(const DesktopAudioRoute&) = delete;

  // The replaceable hardware: always findHeadsetDevices, readDefaultDevice and
  // writeDefaultDevice in the application.
  std::function<HeadsetDevices()> headsetDevices;
  std::function<std::optional<DeviceID>(Selector)> readDefault;
  std::function<bool(DeviceID, Selector)> writeDefault;

  // Every default that selectHeadset changed and restoreDefaults has not yet put back.
  std::map<Selector, Change> changedDefaults;
  // The last selectHeadset left the default input and output on the headset.
  bool isSelected = false;
  // The listeners that observeOutput registered.
  std::vector<platform::AudioListenerID> outputListeners;

  // Points the three defaults at the headset's devices; true when both were
  // found and the default input and output now hold them.
  bool selectHeadset();
  // Puts back each remembered default that still holds the device the router applied.
  void restoreDefaults();
  // The computer's own (input, output); throws DesktopAudioRouteError when either is missing.
  std::pair<DeviceID, DeviceID> computerDevices();
  // Reports at once and after every change of the default output, the device
  // list, or the current output's data source or streams, whether the default
  // output is private. Each report moves the watch to the current default output.
  void observeOutput(std::function<void(bool)> onChange);

  bool isPrivateOutput(DeviceID device) const;
  bool isTranslationHeadset(DeviceID device) const;
  HeadsetDevices findHeadsetDevices() const;
  // The computer's own device for a scope: built in, else the remembered
  // previous default, else the current default, else the only candidate.
  std::optional<DeviceID> builtInDevice(Scope scope, Selector selector) const;
  // "inputCount", "outputCount", "inputIsTranslationHeadset",
  // "outputIsTranslationHeadset", "systemOutputIsTranslationHeadset",
  // "inputSampleRate", "outputSampleRate".
  platform::Json diagnostics() const;
  // "input", "output" and, where readable, "inputMuted", "inputVolume",
  // "outputMuted", "outputVolume".
  platform::Json deviceDescription(DeviceID input, DeviceID output) const;

  // Device queries.
  static std::optional<DeviceID> readDefaultDevice(Selector selector);
  static bool writeDefaultDevice(DeviceID device, Selector selector);
  static std::vector<DeviceID> allDevices();
  static std::optional<DeviceID> singleDevice(Scope scope, const std::vector<DeviceID>& devices);
  static std::string deviceString(DeviceID device, StringProperty property);
  // A volume as a whole percentage rounded up, from the integer level (so that
  // no float rounding moves it); none above 100%.
  static std::optional<std::int64_t> volumePercent(const platform::AudioVolume& volume);
};
