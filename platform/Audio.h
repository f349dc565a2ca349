#pragma once
// The computer's audio devices and streams, as the desktop audio and the USB
// earbud output use them: one interface for every user.
//
// Three parts:
//  - the device directory: the devices with their properties (`AudioDevice`),
//    the three defaults with read, write and listeners;
//  - input streams bound to a device, delivering 1024-frame taps on an audio
//    thread (`AudioInputStream`);
//  - output streams bound to a device, either a player of scheduled buffers with
//    played-back completions (`AudioOutputStream`) or a render callback that
//    the audio thread pulls samples from (`makeRenderStream`).
//
// The layer in use is installed once: PulseAudioSystem (platform/linux) in the
// application, FakeAudioSystem (platform/testing) in tests.
//
//   auto& audio = platform::audioSystem();
//   auto input = audio.defaultDevice(platform::AudioDefault::input);
//   auto capture = audio.makeInputStream();
//   if (!input || !capture->setCurrentDevice(*input)) fail("...");
//   auto format = capture->format();                 // rate and channels of the device
//   capture->installTap(1024, [queue](const platform::AudioTapBuffer& b) { queue->append(b); });
//   capture->onConfigurationChange = platform::guard(weak, [](Owner& o) { o.checkRoute(); });
//   capture->start();                                // throws platform::AudioError
//
// Threads. Every call is made on the main thread, unless a comment says
// otherwise. Taps, render callbacks and played-back completions run on an audio
// thread owned by the layer: they must be quick, must not call the layer, and
// hand their results to the main executor with `post`. Listeners and
// `onConfigurationChange` are delivered on the main executor, later than the
// change they report (never inside the call that caused it); read the state
// again when they run. Queries never wait for the sound server: they read a
// mirror of its state that the backend keeps up to date.
//
// A device is one direction of sound: on PulseAudio a sink is an output device
// and a source that is not a sink's monitor is an input device; both kinds have
// identifiers of their own that are never reused while the layer lives (a
// device that goes away and comes back, also after a restart of the sound
// server, gets its old identifier again). A fake device may have both
// directions, as devices on other systems do; users test the channels of the
// scope they need.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Installed.h"

namespace platform {

class AudioDirectory;

// A device's identifier; 0 is no device.
using AudioDeviceID = std::uint32_t;
inline constexpr AudioDeviceID kAudioDeviceUnknown = 0;

enum class AudioScope { input, output };

// The three defaults. The default system output (alerts) has no counterpart on
// PulseAudio: there it reads as none, writes fail and listeners cannot be added.
enum class AudioDefault { input, output, systemOutput };

// How the device is attached. builtIn: part of the computer (PCI, platform bus
// or an internal form factor on PulseAudio).
enum class AudioTransport { unknown, builtIn, usb, bluetooth, other };

// The active data source of an output (the jack or port in use).
enum class AudioDataSource { headphones, other };

// The terminal type of one output stream of a device (what the sound comes out of).
enum class AudioTerminalType { unknown, headphones, other };

// A volume as the system keeps it: an integer level and the level of 100%.
// Levels above `full` are amplified.
struct AudioVolume {
  std::uint32_t level = 0;
  std::uint32_t full = 1;
  friend bool operator==(const AudioVolume&, const AudioVolume&) = default;
};

// One direction of a device. A device without channels in a scope has nothing
// in it; mute and volume are absent where the device offers none.
struct AudioDeviceScope {
  std::uint32_t channels = 0;
  std::optional<bool> muted;
  std::optional<AudioVolume> volume;
  friend bool operator==(const AudioDeviceScope&, const AudioDeviceScope&) = default;
};

struct AudioDevice {
  AudioDeviceID id = kAudioDeviceUnknown;
  std::string name;    // for people ("device.description"); empty when unknown
  std::string serial;  // the hardware serial text the system reports ("device.serial"); may hold vendor and model too
  AudioTransport transport = AudioTransport::unknown;
  std::optional<double> nominalSampleRate;  // Hz
  AudioDeviceScope input;
  AudioDeviceScope output;
  std::optional<AudioDataSource> outputDataSource;  // absent: the device has no data sources
  std::vector<AudioTerminalType> outputStreams;      // one entry per output stream
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;

  const AudioDeviceScope& scope(AudioScope which) const { return which == AudioScope::input ? input : output; }
  bool hasChannels(AudioScope which) const { return scope(which).channels > 0; }
};

// What a listener watches. The first four belong to the system as a whole (pass
// kAudioDeviceUnknown as the object); the last two to one device.
enum class AudioProperty {
  devices,              // a device appeared or went away
  defaultInput,         // the default moved to another device, or to none
  defaultOutput,
  defaultSystemOutput,
  outputDataSource,     // the device's outputDataSource changed
  outputStreams,        // the device's outputStreams changed
};
AudioProperty defaultDeviceProperty(AudioDefault which);

using AudioListenerID = std::uint64_t;

// Sample rate and channel count of float32 samples.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A failure of the audio system itself (a stream that does not start); what()
// is the system's own text, passed on unchanged to the user.
class AudioError : public std::runtime_error {
 public:
  explicit AudioError(const std::string& message) : std::runtime_error(message) {}
};

// Binding, running state and configuration changes, common to all streams.
//
// A stream is bound to a device with setCurrentDevice; an unbound stream opens
// on the default device of its direction when it starts. Either way it stays on
// the device it started on: when the system takes that device away, the stream
// stops by itself (isRunning turns false) and onConfigurationChange reports it;
// it never follows a change of the default.
class AudioStream {
 public:
  virtual ~AudioStream();

  // Binds the stream to a device that has channels in the stream's direction;
  // false (and nothing changes) for any other identifier. A started stream
  // (running or paused) is reopened on the new device at once, in the same
  // state, and an output drops what it had scheduled and stops its player, as
  // stop() does; a reopening that fails leaves the stream stopped.
  virtual bool setCurrentDevice(AudioDeviceID device) = 0;
  // While started (running or paused): the device the stream plays or records
  // on. Otherwise the device it is bound to (also when that device has gone),
  // or, unbound, the current default of its direction; none when there is none.
  virtual std::optional<AudioDeviceID> currentDevice() const = 0;
  // Starts, or resumes a paused stream; throws AudioError when it cannot (no
  // device, the device is gone, the sound server refuses or is unreachable).
  virtual void start() = 0;
  // Stops the flow and keeps everything else (binding, scheduled buffers).
  virtual void pause() = 0;
  // Stops the flow and lets go of the device's stream; an output also stops its
  // player and drops every scheduled buffer. start() opens it again. Harmless
  // when stopped.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // Set by the owner. Called on the main executor when the system changed the
  // stream: moved it to another device, suspended it, or stopped it (its device
  // went away, the sound server went away). Not called for the owner's own
  // calls. The handler reads currentDevice() and isRunning() to see what it is.
  std::function<void()> onConfigurationChange;
};

// One buffer of a tap: `frames` frames of interleaved float32 samples in the
// stream's format. Valid only during the call.
struct AudioTapBuffer {
  const float* samples = nullptr;
  std::uint32_t frames = 0;
  AudioFormat format;
};
using AudioTap = std::function<void(const AudioTapBuffer& buffer)>;

// Microphone input. The tap sees the device's own format (its nominal rate and
// input channels), unconverted.
class AudioInputStream : public AudioStream {
 public:
  // While running, the format the taps deliver; otherwise the format of
  // currentDevice(). None when there is no device or it reports no rate or channels.
  virtual std::optional<AudioFormat> format() const = 0;
  // Installs the one tap: called on the audio thread with buffers of exactly
  // `frames` frames while the stream runs. False when a tap is already
  // installed (the old one stays) or `frames` is 0.
  virtual bool installTap(std::uint32_t frames, AudioTap tap) = 0;
  // After it returns, the tap is not running and will not be called again.
  virtual void removeTap() = 0;
};

// Speaker output through a player of scheduled buffers, mono float32 at the
// rate the stream was made with. The stream renders silence while the player
// is stopped or has nothing scheduled.
class AudioOutputStream : public AudioStream {
 public:
  virtual double sampleRate() const = 0;
  // Queues mono samples behind what is scheduled; allowed at any time, they play
  // once the stream runs and the player plays. `onPlayedBack`, when set, is
  // called on the audio thread once the buffer has been played to its end.
  // Buffers dropped by stopPlayer or stop are never reported, but a report
  // already on its way to the main thread may still arrive after the drop:
  // owners recognise stale reports by a generation of their own.
  virtual void schedule(std::vector<float> samples, std::function<void()> onPlayedBack) = 0;
  virtual void play() = 0;
  // Stops the player and drops every scheduled buffer. Audio already handed
  // to the sound server (its latency, tens of milliseconds) still sounds.
  virtual void stopPlayer() = 0;
  virtual bool isPlaying() const = 0;
};

// Called on the audio thread for every period of a render stream: write
// `frames` mono samples to `out`, which holds silence on entry.
using AudioRenderCallback = std::function<void(float* out, std::uint32_t frames)>;

// The installed audio system: the device directory and the stream factory.
class AudioSystem {
 public:
  virtual ~AudioSystem();

  // Devices in a stable order (by identifier: the order they first appeared).
  std::vector<AudioDevice> devices() const;
  std::optional<AudioDevice> device(AudioDeviceID id) const;
  // None when there is no default, or it is not a device with channels in the
  // default's direction.
  std::optional<AudioDeviceID> defaultDevice(AudioDefault which) const;
  // Makes `device` the default and waits for the system to confirm it; true on
  // success, after which defaultDevice reads the new value. False for a device
  // without channels in that direction, a refused write, and always for the
  // system output on PulseAudio.
  virtual bool setDefaultDevice(AudioDefault which, AudioDeviceID device) = 0;

  // Registers a listener of `property` on `object` (kAudioDeviceUnknown for the
  // system-wide properties); none when it cannot be registered (an unknown
  // device, a property the system does not have). Listeners run on the main
  // executor, once per change made after they were registered, and may add
  // and remove listeners, themselves included; one removed before its turn is
  // not called.
  std::optional<AudioListenerID> addListener(AudioProperty property, AudioDeviceID object,
                                             std::function<void()> listener);
  void removeListener(AudioListenerID id);

  virtual std::shared_ptr<AudioInputStream> makeInputStream() = 0;
  // Null when the rate is unusable (not within 1 Hz to 384 kHz).
  virtual std::shared_ptr<AudioOutputStream> makeOutputStream(double sampleRate) = 0;
  // A mono output pulled through `render`; null when the rate is unusable.
  virtual std::shared_ptr<AudioStream> makeRenderStream(double sampleRate, AudioRenderCallback render) = 0;

 protected:
  explicit AudioSystem(std::shared_ptr<AudioDirectory> directory);
  const std::shared_ptr<AudioDirectory>& directory() const { return directory_; }

 private:
  std::shared_ptr<AudioDirectory> directory_;
};

// Rates that streams accept.
bool isUsableSampleRate(double sampleRate);

// The installed system: Installed<AudioSystem>::set by the application,
// ScopedAudioSystem in tests. Install it after the main executor; destroy it
// and its streams before the main executor.
AudioSystem& audioSystem();
using ScopedAudioSystem = ScopedInstall<AudioSystem>;

}  // namespace platform
