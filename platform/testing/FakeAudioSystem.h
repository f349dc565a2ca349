#pragma once
// The audio system of tests: devices, defaults and streams that the test
// drives by hand on the virtual clock.
//
// The test plays both the user and the audio thread. It adds, changes and
// removes devices and moves defaults as a user would (listeners are posted to
// the main executor, so they run at the test's next runUntilIdle); it pumps tap
// buffers into input streams, plays back scheduled buffers and pulls render
// periods, each on the calling thread; and it moves, suspends or kills streams
// as the system would (onConfigurationChange is posted).
//
//   platform::ManualExecutor main;
//   platform::ScopedMainExecutor scope(main);
//   platform::FakeAudioSystem audio;
//   platform::ScopedAudioSystem installed(audio);
//   auto mic = audio.addDevice({.name = "MacBook Microphone", .transport = platform::AudioTransport::builtIn,
//                               .nominalSampleRate = 48000, .input = {.channels = 1}});
//   audio.setDefault(platform::AudioDefault::input, mic);
//   owner->start();                            // makes and starts an input stream
//   audio.inputStream().pumpSilence(3);        // three 1024-frame taps
//   audio.removeDevice(mic);                   // the stream stops; its change is posted
//   main.runUntilIdle();

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Audio.h"

namespace platform {

class AudioDirectory;
class Executor;

// Binding and running state shared by the fake streams. The test side
// (moveTo, suspend, kill, failNextStart) stands for the system.
template <class Interface>
class FakeAudioStream : public Interface, public std::enable_shared_from_this<FakeAudioStream<Interface>> {
 public:
  FakeAudioStream(std::shared_ptr<AudioDirectory> directory, Executor& executor, AudioScope scope)
      : directory_(std::move(directory)), executor_(executor), scope_(scope) {}

  bool setCurrentDevice(AudioDeviceID device) override;
  std::optional<AudioDeviceID> currentDevice() const override;
  void start() override;
  void pause() override;
  void stop() override;
  bool isRunning() const override;

  // The system's side.
  void moveTo(AudioDeviceID device);  // the stream now plays on another device
  void suspend();                     // reports a change and keeps running
  void kill();                        // the stream stops as when its device goes away
  void failNextStart(std::string message) { startFailure_ = std::move(message); }
  bool isStarted() const;             // running or paused
  std::optional<AudioDeviceID> boundDevice() const;

 protected:
  virtual void opened() {}
  virtual void closed() {}
  std::optional<AudioDevice> deviceNow() const;
  void postChange();

  mutable std::mutex mutex_;  // the test may pump from a thread of its own
  std::shared_ptr<AudioDirectory> directory_;
  Executor& executor_;
  const AudioScope scope_;
  std::optional<AudioDeviceID> bound_;
  std::optional<AudioDeviceID> on_;  // set while started
  bool running_ = false;
  std::optional<std::string> startFailure_;
};

class FakeAudioInputStream final : public FakeAudioStream<AudioInputStream> {
 public:
  using FakeAudioStream::FakeAudioStream;

  std::optional<AudioFormat> format() const override;
  bool installTap(std::uint32_t frames, AudioTap tap) override;
  void removeTap() override;

  // The audio thread's side. Interleaved samples in the stream's format are cut
  // into tap buffers; a remainder waits for the next pump. Returns how many tap
  // calls were made (none while the stream is not running or has no tap).
  std::size_t pump(const std::vector<float>& interleaved);
  std::size_t pumpSilence(std::size_t taps);
  bool tapInstalled() const;
  std::uint32_t tapFrames() const;

 private:
  void opened() override;
  std::optional<AudioFormat> formatOf(std::optional<AudioDeviceID> device) const;

  AudioTap tap_;
  std::uint32_t tapFrames_ = 0;
  AudioFormat runningFormat_;
  std::vector<float> pending_;
};

class FakeAudioOutputStream final : public FakeAudioStream<AudioOutputStream> {
 public:
  FakeAudioOutputStream(std::shared_ptr<AudioDirectory> directory, Executor& executor, double sampleRate)
      : FakeAudioStream(std::move(directory), executor, AudioScope::output), sampleRate_(sampleRate) {}

  double sampleRate() const override { return sampleRate_; }
  void schedule(std::vector<float> samples, std::function<void()> onPlayedBack) override;
  void play() override;
  void stopPlayer() override;
  bool isPlaying() const override;

  // The audio thread's side: plays the oldest `buffers` scheduled buffers to
  // their end and calls their completions here, while the stream runs and the
  // player plays. Returns how many were played.
  std::size_t playBack(std::size_t buffers = 1);
  // As playBack, but the completions are handed back instead of called: the
  // test calls them later, as reports still on their way from the audio
  // thread when the owner has already moved on.
  std::vector<std::function<void()>> playBackLate(std::size_t buffers = 1);
  std::size_t scheduledBuffers() const;
  std::vector<std::vector<float>> scheduled() const;
  std::vector<float> played() const;  // every sample played back so far

 private:
  struct Buffer {
    std::vector<float> samples;
    std::function<void()> onPlayedBack;
  };
  void closed() override;

  const double sampleRate_;
  bool playing_ = false;
  std::vector<Buffer> queue_;
  std::vector<float> played_;
};

class FakeAudioRenderStream final : public FakeAudioStream<AudioStream> {
 public:
  FakeAudioRenderStream(std::shared_ptr<AudioDirectory> directory, Executor& executor, double sampleRate,
                        AudioRenderCallback render)
      : FakeAudioStream(std::move(directory), executor, AudioScope::output),
        sampleRate_(sampleRate),
        render_(std::move(render)) {}

  double sampleRate() const { return sampleRate_; }
  // The audio thread's side: one render period; empty while not running.
  std::vector<float> render(std::uint32_t frames);

 private:
  const double sampleRate_;
  AudioRenderCallback render_;
};

// A device as the tests describe one: its name, transport, channels per
// direction, nominal rate and serial text.
inline AudioDevice makeFakeDevice(std::string name, AudioTransport transport, std::uint32_t inputs, std::uint32_t outputs,
                                  std::optional<double> rate = 48000, std::string serial = "") {
  AudioDevice d;
  d.name = std::move(name);
  d.serial = std::move(serial);
  d.transport = transport;
  d.nominalSampleRate = rate;
  d.input.channels = inputs;
  d.output.channels = outputs;
  return d;
}

class FakeAudioSystem final : public AudioSystem {
 public:
  struct Write {
    AudioDefault which;
    AudioDeviceID device;
    bool accepted;
  };

  // `hasSystemOutput` false behaves as PulseAudio does: no default system output.
  explicit FakeAudioSystem(bool hasSystemOutput = true);
  FakeAudioSystem(Executor& executor, bool hasSystemOutput);

  bool setDefaultDevice(AudioDefault which, AudioDeviceID device) override;
  std::shared_ptr<AudioInputStream> makeInputStream() override;
  std::shared_ptr<AudioOutputStream> makeOutputStream(double sampleRate) override;
  std::shared_ptr<AudioStream> makeRenderStream(double sampleRate, AudioRenderCallback render) override;

  // The user's and the system's side.
  // Adds a device (its id 0 takes the next free identifier) and returns its id.
  AudioDeviceID addDevice(AudioDevice device);
  // Streams on the device stop (kill); defaults on it become none.
  void removeDevice(AudioDeviceID id);
  void updateDevice(AudioDeviceID id, const std::function<void(AudioDevice&)>& change);
  // The user moves a default (none: no default).
  void setDefault(AudioDefault which, std::optional<AudioDeviceID> device);
  // From now on writes of this default fail (true) or work again (false).
  void refuseWrites(AudioDefault which, bool refuse);
  // The next stream made fails its first start with `message`, for owners
  // that make and start their streams in one call.
  void failStartOfNextStream(std::string message) { nextStartFailure_ = std::move(message); }

  // Every setDefaultDevice call, in order.
  std::vector<Write> writes;
  std::size_t listenerCount() const;

  // The streams made so far, in order (the last one by default); a stream that
  // has been destroyed fails the test when asked for.
  FakeAudioInputStream& inputStream(std::size_t index = npos);
  FakeAudioOutputStream& outputStream(std::size_t index = npos);
  FakeAudioRenderStream& renderStream(std::size_t index = npos);
  std::size_t inputStreamCount() const { return inputs_.size(); }
  std::size_t outputStreamCount() const { return outputs_.size(); }
  std::size_t renderStreamCount() const { return renders_.size(); }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  Executor& executor_;
  AudioDeviceID nextId_ = 1;
  bool refused_[3] = {false, false, false};
  std::optional<std::string> nextStartFailure_;
  std::vector<std::weak_ptr<FakeAudioInputStream>> inputs_;
  std::vector<std::weak_ptr<FakeAudioOutputStream>> outputs_;
  std::vector<std::weak_ptr<FakeAudioRenderStream>> renders_;
};

}  // namespace platform
