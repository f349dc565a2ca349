// Room audio over the fake audio system on the virtual clock.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/DesktopRoomAudio.h"
#include "app/audio/DesktopRoomFrames.h"
#include "platform/Errors.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/audio/AudioSignals.h"

using platform::AudioDevice;
using platform::AudioTerminalType;
using platform::AudioTransport;
using platform::Bytes;

namespace {

// The 16 kHz default rate equals the capture's output rate, so a test that leaves it alone gets
// one captured sample per pumped one; the conversion tests change the rate afterwards through
// updateDevice.
AudioDevice device(std::string name, AudioTransport transport, std::uint32_t in, std::uint32_t out,
                   double rate = 16000) {
  return platform::makeFakeDevice(std::move(name), transport, in, out, rate);
}

// Declaration order matters here: the fake audio system takes the executor by reference, and the
// room is made only after the fake has been installed. Destruction runs in reverse, so the room
// goes before the system it plays and records through.
class RoomAudioTest : public ::testing::Test {
 public:
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  platform::FakeAudioSystem audio{main, true};
  platform::ScopedAudioSystem installed{audio};
  platform::AudioDeviceID mic = audio.addDevice(device("MacBook Pro Microphone", AudioTransport::builtIn, 1, 0));
  platform::AudioDeviceID speakers = audio.addDevice(device("MacBook Pro Speakers", AudioTransport::builtIn, 0, 2));
  // Both stay empty until plugHeadset() runs, so they also tell whether a headset is present.
  std::optional<platform::AudioDeviceID> headsetIn, headsetOut;
  std::shared_ptr<DesktopRoomAudio> room = std::make_shared<DesktopRoomAudio>();

  // What the capture's closures received: PCM on the audio thread, failures on the main thread.
  std::mutex mutex;
  std::vector<Bytes> captured;
  // Counts failure reports. These come through the main executor, so a test has to run it before
  // the count means anything.
  int failures = 0;

  // Makes the built-in devices the defaults, which is where capture and playback go when no
  // headset is present.
  RoomAudioTest() {
    audio.setDefault(platform::AudioDefault::input, mic);
    audio.setDefault(platform::AudioDefault::output, speakers);
  }

  // Adds the two headset devices without touching the defaults, so a test that then finds the
  // headset in use has shown that it is preferred to the default.
  void plugHeadset() {
    headsetIn = audio.addDevice(device("Doruna K7 Microphone", AudioTransport::usb, 1, 0));
    headsetOut = audio.addDevice(device("Doruna K7 Speaker", AudioTransport::usb, 0, 2));
  }

  // Starts a capture that feeds this fixture. Each call passes closures over the same vector and
  // counter, so a test that must tell two captures apart passes closures of its own to
  // room->startCapture.
  void startCapture() {
    room->startCapture(
        [this](const Bytes& pcm) {
          std::lock_guard lock(mutex);
          captured.push_back(pcm);
        },
        [this] { ++failures; });
  }

  platform::FakeAudioInputStream& input() { return audio.inputStream(); }
  platform::FakeAudioOutputStream& output() { return audio.outputStream(); }
};

// --- capture -----------------------------------------------------------------

struct BindingCase {
  std::string name;
  bool headset;
  std::string expected;  // the device name the capture runs on
  friend void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }
};

class CaptureBindingTest : public RoomAudioTest, public ::testing::WithParamInterface<BindingCase> {};

// The headset is plugged in before the capture starts, because the device is chosen at the start.
// With no playback going, devices() holds the input entry alone.
TEST_P(CaptureBindingTest, CapturesTheHeadsetMicrophoneOrElseTheDefault) {
  if (GetParam().headset) plugHeadset();
  startCapture();
  EXPECT_TRUE(input().isRunning());
  EXPECT_EQ(input().tapFrames(), DesktopRoomAudio::kTapFrames);
  EXPECT_EQ(room->devices(), (std::map<std::string, std::string>{{"input", GetParam().expected}}));
}

INSTANTIATE_TEST_SUITE_P(Binding, CaptureBindingTest,
                         ::testing::ValuesIn(std::vector<BindingCase>{
                             {"NoHeadset", false, "MacBook Pro Microphone"},
                             {"Headset", true, "Doruna K7 Microphone"},
                         }),
                         [](const auto& info) { return info.param.name; });

// 2048 samples make 4096 bytes, which is three frames of 1280 bytes with 256 left over. The flush
// on close sends those 256 bytes (128 samples) followed by 1024 zeros. A level of 0.25 becomes
// 0.25 * 32768 = 8192.
TEST_F(RoomAudioTest, CutsTheConvertedMicrophoneIntoPageFrames) {
  std::vector<Bytes> sent;
  auto frames = std::make_shared<DesktopRoomFrames>([&sent](Bytes frame) { sent.push_back(std::move(frame)); });
  room->startCapture([frames](const Bytes& pcm) { frames->append(pcm); }, [] {});
  input().pump(std::vector<float>(2048, 0.25f));  // two taps of 2048 bytes
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& frame : sent) EXPECT_EQ(frame, audiotest::constant(640, 8192));
  // The capture stops before the framer is closed, so no PCM can arrive after the flush.
  room->stopCapture();
  frames->close(true);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], audiotest::concat(audiotest::constant(128, 8192), Bytes(1024, 0)));
}

TEST_F(RoomAudioTest, ConvertsA48kHzStereoMicrophoneTo16kHzMono) {
  audio.updateDevice(mic, [](AudioDevice& d) {
    d.nominalSampleRate = 48000;
    d.input.channels = 2;
  });
  startCapture();
  input().pump(std::vector<float>(2 * 1024 * 30, 0.0f));  // 30 taps, 640 ms
  std::size_t bytes = 0;
  for (const auto& pcm : captured) {
    // Each delivery must hold whole 16-bit samples, because the receiver gets it as plain bytes.
    EXPECT_EQ(pcm.size() % 2, 0u);
    bytes += pcm.size();
  }
  // 10240 samples at 16 kHz, less the resampler's delay
  EXPECT_LE(bytes, 20480u);
  // The resampler may hold back up to 128 samples, or 8 ms at 16 kHz. The upper bound above rules
  // out invented samples.
  EXPECT_GE(bytes, 20480u - 2 * 128);
}

// A rate of zero gives nothing to convert from. The error must come before the tap is installed
// and the stream started, so the caller has nothing to undo.
TEST_F(RoomAudioTest, AnInputWithoutRateInstallsNothing) {
  audio.updateDevice(mic, [](AudioDevice& d) { d.nominalSampleRate = 0; });
  try {
    startCapture();
    FAIL() << "no error";
  } catch (const platform::URLError& error) {
    EXPECT_EQ(error.code(), platform::URLError::Code::cannotDecodeRawData);
  }
  EXPECT_FALSE(input().tapInstalled());
  EXPECT_FALSE(input().isStarted());
}

// The tap goes in before the stream is started, so a failed start leaves it in place. The caller
// still has to call stopCapture() after the exception to remove it.
TEST_F(RoomAudioTest, AStartErrorPassesOnAndLeavesTheTapUntilStopCapture) {
  input().failNextStart("Device or resource busy");
  EXPECT_THROW(
      {
        try {
          startCapture();
        } catch (const platform::AudioError& error) {
          EXPECT_STREQ(error.what(), "Device or resource busy");
          // The inner handler checks the message; rethrowing lets EXPECT_THROW check the type.
          throw;
        }
      },
      platform::AudioError);
  EXPECT_TRUE(input().tapInstalled());
  room->stopCapture();
  EXPECT_FALSE(input().tapInstalled());
}

// Starting again needs no stopCapture() in between. One pumped tap reaches the second closure once
// and the first not at all.
TEST_F(RoomAudioTest, ASecondCaptureReplacesTheFirst) {
  startCapture();
  std::vector<Bytes> second;
  room->startCapture([&second](const Bytes& pcm) { second.push_back(pcm); }, [] {});
  EXPECT_TRUE(input().isRunning());
  input().pump(std::vector<float>(1024, 0.1f));
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(second.size(), 1u);
}

// Taking away the headset removes two devices, yet the capture must report a single failure. By
// the time the report has run, the tap is gone and devices() is empty, so the room can be started
// again at once.
TEST_F(RoomAudioTest, ALostDeviceEndsTheCaptureAndIsReportedOnce) {
  plugHeadset();
  startCapture();
  audio.removeDevice(*headsetIn);
  audio.removeDevice(*headsetOut);
  // The loss is handled on the main executor, so nothing is reported until it runs.
  main.runUntilIdle();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(input().tapInstalled());
  EXPECT_TRUE(room->devices().empty());

  // The next capture opens on the default input again.
  startCapture();
  EXPECT_EQ(room->devices(), (std::map<std::string, std::string>{{"input", "MacBook Pro Microphone"}}));
  // Draining the queue once more would bring out a late second report of the old loss, now that a
  // new capture is running.
  main.runUntilIdle();
  EXPECT_EQ(failures, 1);
}

struct ChangeCase {
  std::string name;
  // Runs after the capture has started and before the main executor is drained.
  std::function<void(RoomAudioTest&)> change;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class HarmlessChangeTest : public RoomAudioTest, public ::testing::WithParamInterface<ChangeCase> {};

// Main-thread work queued by the change runs only after the whole change is done. Since every
// capture of the fixture shares one counter, a stale report meant for an earlier capture would
// show up too.
TEST_P(HarmlessChangeTest, ReportsNoFailure) {
  startCapture();
  GetParam().change(*this);
  main.runUntilIdle();
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HarmlessChangeTest,
    ::testing::ValuesIn(std::vector<ChangeCase>{
        {"EngineKeepsRunning", [](RoomAudioTest& t) { t.input().suspend(); }},
        {"ChangeArrivesAfterStopCapture",
         [](RoomAudioTest& t) {
           // The stream dies first and the capture is stopped before the main executor runs, so
           // whatever was queued finds no capture to report on.
           t.input().kill();
           t.room->stopCapture();
         }},
        {"ChangeOfAnEarlierCapture",
         [](RoomAudioTest& t) {
           // Here the queued work finds a newer capture in place and must not take it for the one
           // that died.
           t.input().kill();
           t.startCapture();
         }},
    }),
    [](const auto& info) { return info.param.name; });

// --- playback ----------------------------------------------------------------

TEST_F(RoomAudioTest, PlaysWholeSamplesAndNothingUnderTwoBytes) {
  room->play(Bytes{0x7F}, false);
  EXPECT_FALSE(output().isStarted());
  room->play(Bytes{0x00, 0x40, 0x55}, false);
  EXPECT_TRUE(output().isRunning());
  EXPECT_TRUE(output().isPlaying());
  EXPECT_EQ(output().sampleRate(), DesktopRoomAudio::kPlaybackRate);
  EXPECT_EQ(output().scheduled(), (std::vector<std::vector<float>>{{0.5f}}));
}

struct OriginalCase {
  std::string name;
  bool headset;
  bool original;
  std::string output;  // where the engine started
  // False means the audio was dropped, although the output still started.
  bool scheduled;
  friend void PrintTo(const OriginalCase& c, std::ostream* os) { *os << c.name; }
};

class OriginalTest : public RoomAudioTest, public ::testing::WithParamInterface<OriginalCase> {};

// Original speech is dropped on the speakers and played on a headset, while translated speech
// plays on the speakers as well. The output runs in each case, so a dropped buffer still binds
// playback to a device.
TEST_P(OriginalTest, PlaysOriginalSpeechOnlyOnAPrivateOutput) {
  const auto& c = GetParam();
  if (c.headset) plugHeadset();
  room->play(audiotest::constant(480, 1000), c.original);
  EXPECT_TRUE(output().isRunning());
  EXPECT_EQ(room->devices(), (std::map<std::string, std::string>{{"output", c.output}}));
  EXPECT_EQ(output().scheduledBuffers(), c.scheduled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Original, OriginalTest,
                         ::testing::ValuesIn(std::vector<OriginalCase>{
                             {"TranslatedOnSpeakers", false, false, "MacBook Pro Speakers", true},
                             {"OriginalOnSpeakers", false, true, "MacBook Pro Speakers", false},
                             {"OriginalOnHeadset", true, true, "Doruna K7 Speaker", true},
                         }),
                         [](const auto& info) { return info.param.name; });

// The output is chosen when playback starts. A headset plugged in later is ignored until
// stopPlayback(), which also discards the scheduled buffers; the next play() then chooses afresh
// and takes the headset.
TEST_F(RoomAudioTest, KeepsTheOutputItStartedOnUntilStopped) {
  room->play(audiotest::constant(480, 1000), false);
  plugHeadset();
  room->play(audiotest::constant(480, 1000), false);
  EXPECT_EQ(output().currentDevice(), speakers);
  EXPECT_EQ(output().scheduledBuffers(), 2u);

  room->stopPlayback();
  EXPECT_FALSE(output().isRunning());
  EXPECT_FALSE(output().isPlaying());
  EXPECT_EQ(output().scheduledBuffers(), 0u);
  room->play(audiotest::constant(480, 1000), false);
  EXPECT_EQ(output().currentDevice(), *headsetOut);
}

// The start error reaches the caller of play(), and the buffer that triggered the start is not
// left scheduled.
TEST_F(RoomAudioTest, AnOutputStartErrorPassesOn) {
  output().failNextStart("Connection terminated");
  EXPECT_THROW(room->play(audiotest::constant(480, 1000), false), platform::AudioError);
  EXPECT_EQ(output().scheduledBuffers(), 0u);
}

struct PrivateCase {
  std::string name;
  std::string running;  // "" not running, "speakers", "headset"
  bool headsetPresent;
  // The fallback answer handed to outputIsHeadset(). It counts only when nothing is running and no
  // headset is present.
  bool privateDefault;
  bool expected;
  friend void PrintTo(const PrivateCase& c, std::ostream* os) { *os << c.name; }
};

class OutputIsHeadsetTest : public RoomAudioTest, public ::testing::WithParamInterface<PrivateCase> {};

// While playback runs, the answer describes the device in use, even if a headset has since
// appeared or the fallback says private. When stopped, a present headset gives true, and otherwise
// the fallback decides.
TEST_P(OutputIsHeadsetTest, AsksTheRunningOutputOrElseWhatWouldBeChosen) {
  const auto& c = GetParam();
  // Plugged in before play(), so that playback starts on the headset.
  if (c.running == "headset") plugHeadset();
  if (!c.running.empty()) room->play(audiotest::constant(480, 1), false);
  // For the speakers case this comes after play(), so the headset arrives too late to be used. The
  // headsetOut check keeps the running headset case from plugging in a second pair.
  if (c.headsetPresent && !headsetOut) plugHeadset();
  EXPECT_EQ(room->outputIsHeadset(c.privateDefault), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputIsHeadsetTest,
                         ::testing::ValuesIn(std::vector<PrivateCase>{
                             {"StoppedNothingPrivate", "", false, false, false},
                             {"StoppedPrivateDefault", "", false, true, true},
                             {"StoppedHeadsetPresent", "", true, false, true},
                             {"RunningOnSpeakers", "speakers", false, true, false},
                             {"RunningOnSpeakersHeadsetPluggedLater", "speakers", true, false, false},
                             {"RunningOnHeadset", "headset", true, false, true},
                         }),
                         [](const auto& info) { return info.param.name; });

// Each direction has its own entry, which appears on start and goes on stop, so an idle room gives
// an empty map rather than empty names.
TEST_F(RoomAudioTest, DevicesNamesOnlyRunningStreams) {
  EXPECT_TRUE(room->devices().empty());
  startCapture();
  room->play(audiotest::constant(480, 1), false);
  EXPECT_EQ(room->devices(), (std::map<std::string, std::string>{{"input", "MacBook Pro Microphone"},
                                                                   {"output", "MacBook Pro Speakers"}}));
  room->stopCapture();
  room->stopPlayback();
  EXPECT_TRUE(room->devices().empty());
}

}  // namespace
