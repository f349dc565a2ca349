/*
 * Turns the record of one PulseAudio device into an AudioDevice without calling the server.
 * toAudioDevice() fills the common fields first and then either the input or the output side, as
 * isSink says. Bus, form factor and serial come from the record's property map, where an absent
 * key reads as an empty string.
 */
#include "platform/linux/PulseAudioDevices.h"

#include <pulse/def.h>
#include <pulse/volume.h>

namespace platform::pulse {

// The header states this number without including libpulse; a mismatch stops the build here.
static_assert(kVolumeNorm == PA_VOLUME_NORM);

namespace {

std::string property(const DeviceRecord& record, const char* key) {
  auto it = record.properties.find(key);
  return it == record.properties.end() ? std::string() : it->second;
}

// The bus is asked before the form factor: "usb" with the form factor "internal" stays usb, while
// an empty bus with "internal" is built in.
AudioTransport transportOf(const DeviceRecord& record) {
  auto bus = property(record, "device.bus");
  if (bus == "usb") return AudioTransport::usb;
  if (bus == "bluetooth") return AudioTransport::bluetooth;
  if (bus == "pci" || bus == "platform" || property(record, "device.form_factor") == "internal")
    return AudioTransport::builtIn;
  return bus.empty() ? AudioTransport::unknown : AudioTransport::other;
}

}  // namespace

AudioDevice toAudioDevice(const DeviceRecord& record, AudioDeviceID id) {
  AudioDevice d;
  d.id = id;
  d.name = record.description;
  d.serial = property(record, "device.serial");
  d.transport = transportOf(record);
  if (record.rate > 0) d.nominalSampleRate = record.rate;
  AudioDeviceScope scope{record.channels, record.muted, AudioVolume{record.volume, kVolumeNorm}};
  if (!record.isSink) {
    d.input = scope;
    return d;
  }
  d.output = scope;
  // Without an active port the data source stays unset.
  if (record.activePortType) {
    auto type = *record.activePortType;
    bool headphones = type == PA_DEVICE_PORT_TYPE_HEADPHONES || type == PA_DEVICE_PORT_TYPE_HEADSET;
    d.outputDataSource = headphones ? AudioDataSource::headphones : AudioDataSource::other;
  }
  // A sink is one stream; its terminal is what the form factor says.
  auto formFactor = property(record, "device.form_factor");
  d.outputStreams = {formFactor.empty()                                      ? AudioTerminalType::unknown
                     : formFactor == "headphone" || formFactor == "headset" ? AudioTerminalType::headphones
                                                                            : AudioTerminalType::other};
  return d;
}

}  // namespace platform::pulse
