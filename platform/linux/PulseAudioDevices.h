#pragma once
// How a PulseAudio sink or source reads as an AudioDevice (platform/Audio.h).
// Kept apart from the server connection so that the reading can be tested
// without a server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Audio.h"

namespace platform::pulse {

// What the backend keeps of one sink or one (non-monitor) source.
struct DeviceRecord {
  bool isSink = false;
  std::uint32_t index = 0;
  std::string name;         // the server's name, which streams and defaults use
  std::string description;  // "device.description"
  std::map<std::string, std::string> properties;  // "device.bus", "device.form_factor", "device.serial"
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  bool muted = false;
  std::uint32_t volume = 0;  // the loudest channel, in pa_volume_t
  std::optional<std::uint32_t> activePortType;  // pa_device_port_type_t; none without ports
};

// The volume of 100% (PA_VOLUME_NORM).
inline constexpr std::uint32_t kVolumeNorm = 0x10000U;

AudioDevice toAudioDevice(const DeviceRecord& record, AudioDeviceID id);

}  // namespace platform::pulse
