#pragma once
// The audio system (platform/Audio.h) on libpulse: PulseAudio, and PipeWire
// desktops through pipewire-pulse.
//
// The connection runs on a pa_threaded_mainloop, whose thread is the layer's
// audio thread: taps, render callbacks and played-back completions run there.
// A subscription to the server's sinks, sources and server state keeps a
// mirror that the main thread reads without waiting. Writes of a default and
// the start, pause and device change of a stream wait for the server's answer
// (at most a few seconds), as the platform calls they stand in for do.
//
// Every stream uses PA_STREAM_DONT_MOVE: it stays on the device it started
// on, and ends when that device goes away. When the server goes away, every
// device is reported gone (listeners of "devices" and of the defaults run),
// every stream stops and reports a configuration change, and the backend
// connects again every half second until the server is back; device
// identifiers carry over by the devices' server names.
//
//   platform::PulseAudioSystem audio;        // after the main executor exists
//   platform::Installed<platform::AudioSystem>::set(&audio);

#include <memory>

#include "platform/Audio.h"

namespace platform {

class Executor;

class PulseAudioSystem final : public AudioSystem {
 public:
  // Connects to the server named by the environment (PULSE_SERVER) or the
  // user's default, without starting one, and waits up to two seconds for the
  // first mirror; without a server it starts empty and keeps trying.
  explicit PulseAudioSystem(Executor& executor);
  PulseAudioSystem();
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  // Whether the server is connected and mirrored now.
  bool isConnected() const;

  bool setDefaultDevice(AudioDefault which, AudioDeviceID device) override;
  std::shared_ptr<AudioInputStream> makeInputStream() override;
  std::shared_ptr<AudioOutputStream> makeOutputStream(double sampleRate) override;
  std::shared_ptr<AudioStream> makeRenderStream(double sampleRate, AudioRenderCallback render) override;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
