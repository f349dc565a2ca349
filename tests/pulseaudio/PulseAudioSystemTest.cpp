// The libpulse audio system against the private PulseAudio server of
// tests/with-pulseaudio (two null sinks, no real devices). What the server
// does is watched through `pactl`, a client of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/pulseaudio/PulseAudioTestSupport.h"

using platform::AudioDefault;
using platform::AudioDevice;
using platform::AudioProperty;
using platform::AudioScope;
using platform::AudioTerminalType;
using platform::AudioTransport;

namespace {

using namespace pulsetest;

TEST_F(PulseAudioTest, ListsTheNullSinksAsOutputsAndNoMonitorAsAnInput) {
  auto speakers = named("Test Speakers");
  auto headset = named("Doruna K7 Test Headset");
  ASSERT_TRUE(speakers && headset);
  EXPECT_EQ(audio->devices().size(), 2u);  // the sinks' monitors are not inputs

  EXPECT_EQ(speakers->output.channels, 2u);
  EXPECT_EQ(speakers->input.channels, 0u);
  EXPECT_EQ(speakers->nominalSampleRate, 48000.0);
  EXPECT_EQ(speakers->transport, AudioTransport::builtIn);
  EXPECT_EQ(speakers->output.muted, false);
  // The pair is the current volume and the value that means full volume; equal numbers mean the
  // sink is not turned down.
  EXPECT_EQ(speakers->output.volume, (platform::AudioVolume{platform::pulse::kVolumeNorm, platform::pulse::kVolumeNorm}));
  EXPECT_EQ(speakers->outputStreams, std::vector<AudioTerminalType>{AudioTerminalType::unknown});
  EXPECT_EQ(speakers->outputDataSource, std::nullopt);  // a null sink has no ports

  EXPECT_EQ(headset->transport, AudioTransport::usb);
  EXPECT_EQ(headset->serial, "QVTEST000001");
  EXPECT_EQ(headset->outputStreams, std::vector<AudioTerminalType>{AudioTerminalType::headphones});
  EXPECT_NE(headset->id, speakers->id);

  EXPECT_EQ(audio->defaultDevice(AudioDefault::output), speakers->id);
  EXPECT_EQ(audio->defaultDevice(AudioDefault::input), std::nullopt);  // the server's default source is a monitor
  EXPECT_EQ(audio->defaultDevice(AudioDefault::systemOutput), std::nullopt);
}

TEST_F(PulseAudioTest, ChangesTheDefaultOutputAndRestoresIt) {
  auto speakers = named("Test Speakers")->id;
  auto headset = named("Doruna K7 Test Headset")->id;
  auto changes = count(AudioProperty::defaultOutput);

  ASSERT_TRUE(audio->setDefaultDevice(AudioDefault::output, headset));
  EXPECT_EQ(audio->defaultDevice(AudioDefault::output), headset);  // read back at once
  // pactl asks over its own connection, so this shows that the write reached the server and not
  // just the local mirror.
  EXPECT_EQ(pactl({"get-default-sink"}), "quorvane_test_headset");
  // The listener also runs for this client's own writes, and the count is exact: one step for each
  // of the three changes in this test.
  EXPECT_TRUE(until([&] { return *changes == 1; }));

  ASSERT_TRUE(audio->setDefaultDevice(AudioDefault::output, speakers));
  EXPECT_EQ(pactl({"get-default-sink"}), "quorvane_test_speakers");
  EXPECT_TRUE(until([&] { return *changes == 2; }));

  // Another client moves it: the mirror follows.
  pactl({"set-default-sink", "quorvane_test_headset"});
  // pactl returns without the mirror having heard of the change, so the new default is waited for.
  // It stays on the headset until TearDown puts the speakers back for the next test.
  EXPECT_TRUE(until([&] { return *changes == 3; }));
  EXPECT_EQ(audio->defaultDevice(AudioDefault::output), headset);
}

TEST_F(PulseAudioTest, RefusesWritesThatCannotHold) {
  auto speakers = named("Test Speakers")->id;
  EXPECT_FALSE(audio->setDefaultDevice(AudioDefault::systemOutput, speakers));  // no such default here
  EXPECT_FALSE(audio->setDefaultDevice(AudioDefault::input, speakers));         // an output
  // An identifier that was never handed out.
  EXPECT_FALSE(audio->setDefaultDevice(AudioDefault::output, 4242));
  EXPECT_FALSE(audio->addListener(AudioProperty::defaultSystemOutput, platform::kAudioDeviceUnknown, [] {}));
  EXPECT_FALSE(audio->makeInputStream()->setCurrentDevice(speakers));
  // A rate of zero yields no stream at all, where the other refusals return false.
  EXPECT_EQ(audio->makeOutputStream(0), nullptr);
}

TEST_F(PulseAudioTest, ReportsDevicesThatComeAndGoAndKeepsTheirIdentifiers) {
  auto changes = count(AudioProperty::devices);
  platform::AudioDeviceID first;
  {
    // Unloaded at the end of the block, which is what makes the device go.
    LoadedModule source({"module-remap-source", "master=quorvane_test_speakers.monitor",
                         "source_name=quorvane_test_loopback", "source_properties=device.description=Loopback"});
    ASSERT_TRUE(until([&] { return named("Loopback").has_value(); }));
    auto loopback = named("Loopback");
    EXPECT_EQ(loopback->input.channels, 2u);
    EXPECT_EQ(loopback->output.channels, 0u);
    first = loopback->id;
    // At least one, as a single new source may be announced by more than one report.
    EXPECT_GE(*changes, 1);
  }
  // Without this wait the old entry could still be listed when the module is loaded again, and
  // comparing identifiers would prove nothing.
  ASSERT_TRUE(until([&] { return !named("Loopback"); }));
  LoadedModule again({"module-remap-source", "master=quorvane_test_speakers.monitor",
                      "source_name=quorvane_test_loopback", "source_properties=device.description=Loopback"});
  ASSERT_TRUE(until([&] { return named("Loopback").has_value(); }));
  // The server numbers a reloaded source anew, so an equal identifier shows that it does not
  // simply follow the server's index.
  EXPECT_EQ(named("Loopback")->id, first);
}

// --- sound through the server -------------------------------------------------

// What the loopback source records: the first channel of every tap, on the main thread.
struct Recording {
  // Guards `samples` and `shapes`, which the tap fills on the audio thread and the test reads.
  // `taps` needs no lock, as it is changed by posted work and read on the main thread.
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<platform::AudioTapBuffer> shapes;  // frames and format of each tap (samples not kept)
  int taps = 0;                                  // main thread
};

// The two ways to feed an output: buffers scheduled ahead on a player, or a callback asked for
// each block.
enum class Source { player, render };

// The base fixture is already a `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test`.
class ToneTest : public PulseAudioTest, public ::testing::WithParamInterface<Source> {};

TEST_P(ToneTest, PlaysAToneIntoANullSinkAndRecordsItBackFromItsMonitor) {
  LoadedModule source({"module-remap-source", "master=quorvane_test_speakers.monitor",
                       "source_name=quorvane_test_loopback", "source_properties=device.description=Loopback"});
  ASSERT_TRUE(until([&] { return named("Loopback").has_value(); }));
  auto speakers = named("Test Speakers")->id;

  auto recording = std::make_shared<Recording>();
  auto capture = audio->makeInputStream();
  ASSERT_TRUE(capture->setCurrentDevice(named("Loopback")->id));
  const platform::AudioFormat format{*named("Loopback")->nominalSampleRate, 2};
  EXPECT_EQ(capture->format(), format);
  // Runs on the audio thread. The samples are stored first and the tap counted afterwards by
  // posted work, so a count seen on the main thread means its samples are already in the
  // recording. That post also wakes the waits.
  ASSERT_TRUE(capture->installTap(1024, [recording, this](const platform::AudioTapBuffer& b) {
    {
      std::lock_guard lock(recording->mutex);
      for (std::uint32_t i = 0; i < b.frames; ++i) recording->samples.push_back(b.samples[i * b.format.channels]);
      recording->shapes.push_back({nullptr, b.frames, b.format});
    }
    main.post([recording] { ++recording->taps; });
  }));
  // A stream takes one tap; the second is refused and the first keeps recording.
  EXPECT_FALSE(capture->installTap(1024, [](const platform::AudioTapBuffer&) {}));
  // Recording starts before any output, so the tone heard by the first report can be counted from
  // its beginning.
  capture->start();
  EXPECT_TRUE(capture->isRunning());

  // Each variant uses the other's frequency as its reference, so sound left over from the other
  // run would count against the test instead of helping it.
  const double frequency = GetParam() == Source::player ? 440 : 1000;
  const double other = GetParam() == Source::player ? 1000 : 440;
  auto played = std::make_shared<int>(0);
  auto toneAtFirstReport = std::make_shared<double>(0);  // seconds of tone recorded by then
  std::shared_ptr<platform::AudioStream> output;
  if (GetParam() == Source::player) {
    auto player = audio->makeOutputStream(16000);
    ASSERT_TRUE(player->setCurrentDevice(speakers));
    for (std::size_t part = 0; part < 2; ++part) {  // two buffers of 0.25 s, one continuous tone
      // The second buffer starts at sample 4000, where the first ended, so there is no click
      // between them. The completion callback only posts, which keeps `played` and the measurement
      // on the main thread.
      player->schedule(tone(frequency, 16000, 4000, part * 4000), [this, played, recording, toneAtFirstReport, format] {
        main.post([played, recording, toneAtFirstReport, format] {
          // Only the first report is measured; the second just brings the count to 2.
          if (++*played > 1) return;
          // A sine of amplitude 0.5 is beyond 0.25 for two thirds of each period, so the loud
          // samples times 1.5 give the tone's length, and silence adds nothing. At 48 kHz a
          // quarter second is 12000 samples, about 8000 of them loud: 1.5 * 8000 / 48000 = 0.25 s.
          std::lock_guard lock(recording->mutex);
          // |x| > 0.25 holds for a third of a sine of amplitude 0.5 ... two thirds
          auto loud = std::count_if(recording->samples.begin(), recording->samples.end(),
                                    [](float x) { return std::fabs(x) > 0.25f; });
          *toneAtFirstReport = 1.5 * double(loud) / format.sampleRate;
        });
      });
    }
    // Both buffers are queued before `play`, so the second is ready when the first ends.
    player->start();
    player->play();
    EXPECT_TRUE(player->isPlaying());
    ASSERT_TRUE(until([&] { return *played == 2; }, kSoundWait)) << "the buffers were not played back";
    // Reported once played, not once handed over: the first quarter second had come back by then.
    EXPECT_GT(*toneAtFirstReport, 0.15);
    // The first buffer alone gives about 0.25 s. A report at hand-over would find next to nothing
    // recorded, and one held back until both buffers had played would find about 0.5 s.
    EXPECT_LT(*toneAtFirstReport, 0.45);
    output = player;
  } else {
    auto position = std::make_shared<std::atomic<std::size_t>>(0);
    // Called on the audio thread with a varying number of frames. `fetch_add` returns the position
    // before the addition, so each block continues the tone: after a block of 320 frames the next
    // one starts at sample 320. The empty post wakes the wait on the main thread.
    auto render = audio->makeRenderStream(16000, [position, frequency, this](float* out, std::uint32_t frames) {
      auto samples = tone(frequency, 16000, frames, position->fetch_add(frames));
      std::copy(samples.begin(), samples.end(), out);
      main.post([] {});
    });
    ASSERT_TRUE(render->setCurrentDevice(speakers));
    render->start();
    // 8000 samples are half a second, as much as the player's two buffers. This counts what was
    // asked for, not what has been heard.
    ASSERT_TRUE(until([&] { return *position >= 8000; }, kSoundWait));
    output = render;
  }
  // Eight more taps are 8192 frames, about 0.17 s at 48 kHz.
  int tapsNow = recording->taps;
  ASSERT_TRUE(until([&] { return recording->taps >= tapsNow + 8; }, kSoundWait));  // what is still on its way
  capture->stop();
  output->stop();
  EXPECT_FALSE(capture->isRunning());

  std::lock_guard lock(recording->mutex);
  for (const auto& shape : recording->shapes) {
    // Every tap must have exactly the size asked for in `installTap`, however the server divides
    // its data.
    ASSERT_EQ(shape.frames, 1024u);
    ASSERT_EQ(shape.format, format);
  }
  // A steady sine of amplitude 0.5 has an RMS of about 0.35. The recording also holds silence
  // around the tone, so 0.1 is enough: it is reached once the tone fills about 8 percent of it.
  // Noise could pass that too, which is why the tone's power is compared with the other
  // frequency's afterwards.
  double energy = 0;
  for (float x : recording->samples) energy += double(x) * x;
  double rms = std::sqrt(energy / double(recording->samples.size()));
  EXPECT_GT(rms, 0.1) << "no tone came back";
  EXPECT_GT(powerAt(recording->samples, frequency, format.sampleRate),
            100 * powerAt(recording->samples, other, format.sampleRate));
}

INSTANTIATE_TEST_SUITE_P(Sources, ToneTest, ::testing::Values(Source::player, Source::render),
                         [](const auto& info) { return info.param == Source::player ? "Player" : "Render"; });

TEST_F(PulseAudioTest, AStreamWhoseDeviceGoesAwayStopsAndReportsIt) {
  // A sink of its own, so it can be removed without touching the two that the other tests rely on.
  auto extra = std::make_unique<LoadedModule>(std::vector<std::string>{
      "module-null-sink", "sink_name=quorvane_test_extra", "sink_properties=device.description=Extra"});
  ASSERT_TRUE(until([&] { return named("Extra").has_value(); }));
  auto device = named("Extra")->id;
  auto output = audio->makeOutputStream(24000);
  auto changes = std::make_shared<int>(0);
  output->onConfigurationChange = [changes] { ++*changes; };
  ASSERT_TRUE(output->setCurrentDevice(device));
  output->start();
  // One second of a constant level, with no completion callback, gives the stream something to
  // play when its sink goes.
  output->schedule(std::vector<float>(24000, 0.1f), nullptr);
  output->play();

  // The default moving elsewhere does not move the stream.
  ASSERT_TRUE(audio->setDefaultDevice(AudioDefault::output, named("Doruna K7 Test Headset")->id));
  EXPECT_EQ(output->currentDevice(), device);

  // Unloads the module and so removes the sink under the running stream.
  extra.reset();
  ASSERT_TRUE(until([&] { return *changes > 0; }));
  EXPECT_FALSE(output->isRunning());
  EXPECT_FALSE(output->isPlaying());
  EXPECT_EQ(output->currentDevice(), device);  // still bound to it
  // The default output still exists at this point, so the throw shows that a bound stream does not
  // quietly fall back to it.
  EXPECT_THROW(output->start(), platform::AudioError);
}

TEST_F(PulseAudioTest, PausesAndResumesAndMovesAStartedStream) {
  auto speakers = named("Test Speakers")->id;
  auto headset = named("Doruna K7 Test Headset")->id;
  auto output = audio->makeOutputStream(16000);
  auto changes = std::make_shared<int>(0);
  output->onConfigurationChange = [changes] { ++*changes; };
  // A stream that was never given a device answers with the current default output.
  EXPECT_EQ(output->currentDevice(), speakers);  // unbound: the default
  output->start();
  EXPECT_EQ(output->currentDevice(), speakers);
  output->pause();
  EXPECT_FALSE(output->isRunning());
  ASSERT_TRUE(output->setCurrentDevice(headset));
  EXPECT_FALSE(output->isRunning());  // moved in the state it was in
  EXPECT_EQ(output->currentDevice(), headset);
  output->start();
  EXPECT_TRUE(output->isRunning());
  // Field 1 of a sink-input line is the index of the sink it plays on. `column` reads just the
  // first line, so this stream must be the server's only one.
  EXPECT_EQ(column(pactl({"list", "short", "sink-inputs"}), 1), sinkIndex("quorvane_test_headset"))
      << "the stream plays on the headset's sink";
  // Runs reports that are still queued; otherwise the count could be zero merely because they had
  // not run yet.
  main.runUntilIdle();
  EXPECT_EQ(*changes, 0);  // the owner's own calls are not reported
}

// Last: the server is stopped, and the wrapper starts it again.
TEST_F(PulseAudioTest, SurvivesARestartOfTheServer) {
  auto before = audio->devices();
  ASSERT_EQ(before.size(), 2u);
  auto devices = count(AudioProperty::devices);
  auto defaults = count(AudioProperty::defaultOutput);
  auto output = audio->makeOutputStream(16000);
  auto stopped = std::make_shared<bool>(false);
  // The callback holds a plain pointer, since a `shared_ptr` to the stream inside the stream's own
  // callback would keep it alive for good. It records whether the stream had already stopped when
  // the report came.
  output->onConfigurationChange = [stopped, output = output.get()] { *stopped = !output->isRunning(); };
  output->start();

  pactl({"exit"});
  ASSERT_TRUE(until([&] { return *stopped; })) << "the stream did not report the server's end";
  // The device list has to change before the wait for two devices below, which the list from
  // before the exit would otherwise satisfy.
  ASSERT_TRUE(until([&] { return *devices >= 1; }));
  EXPECT_GE(*defaults, 1);

  ASSERT_TRUE(until([&] { return audio->devices().size() == 2; })) << "no reconnection";
  // Pairs identifier with name and keeps the order, so the comparison fails if devices swap
  // identifiers or places.
  auto names = [](const std::vector<AudioDevice>& devices) {
    std::vector<std::pair<platform::AudioDeviceID, std::string>> out;
    for (const auto& d : devices) out.emplace_back(d.id, d.name);
    return out;
  };
  EXPECT_EQ(names(audio->devices()), names(before));  // the same identifiers again
  EXPECT_TRUE(audio->isConnected());
  EXPECT_EQ(audio->defaultDevice(AudioDefault::output), named("Test Speakers")->id);
  EXPECT_TRUE(audio->setDefaultDevice(AudioDefault::output, named("Doruna K7 Test Headset")->id));
  // The stream made before the restart is started again, so it must find its way to the new
  // connection.
  output->start();
  EXPECT_TRUE(output->isRunning());
}

// --- reading a sink or source without a server ---------------------------------

struct RecordCase {
  const char* name;
  bool isSink;
  std::map<std::string, std::string> properties;
  // Empty when the device has no active port, in which case no data source is expected either.
  std::optional<std::uint32_t> activePortType;
  AudioTransport transport;
  std::optional<platform::AudioDataSource> dataSource;
  std::vector<AudioTerminalType> streams;
};

class DeviceRecordTest : public ::testing::TestWithParam<RecordCase> {};

// Fills a record by hand and converts it, so no server is needed. Name, channels, rate and volume
// are the same in all cases; direction, properties and port are what vary.
TEST_P(DeviceRecordTest, ReadsBusFormFactorAndPortAsTheDeviceProperties) {
  const auto& c = GetParam();
  platform::pulse::DeviceRecord r;
  r.isSink = c.isSink;
  r.name = "alsa_output.test";
  r.description = "Device";
  r.properties = c.properties;
  r.channels = 2;
  r.rate = 48000;
  r.muted = true;
  // Half of full volume, expected back as 0x8000 out of 0x10000.
  r.volume = 0x8000;
  r.activePortType = c.activePortType;
  auto d = platform::pulse::toAudioDevice(r, 7);
  EXPECT_EQ(d.id, 7u);
  EXPECT_EQ(d.name, "Device");
  EXPECT_EQ(d.transport, c.transport);
  EXPECT_EQ(d.outputDataSource, c.dataSource);
  EXPECT_EQ(d.outputStreams, c.streams);
  const auto& scope = d.scope(c.isSink ? AudioScope::output : AudioScope::input);
  EXPECT_EQ(scope.channels, 2u);
  EXPECT_EQ(scope.muted, true);
  EXPECT_EQ(scope.volume, (platform::AudioVolume{0x8000, 0x10000}));
  // A sink or source has one direction, so the opposite scope must stay without channels.
  EXPECT_EQ(d.scope(c.isSink ? AudioScope::input : AudioScope::output).channels, 0u);
}

using DS = platform::AudioDataSource;
constexpr std::uint32_t kHeadphones = 3, kSpeaker = 2, kHeadset = 6;  // pa_device_port_type_t
// The bus decides the transport: firewire gives `other`, and the internal device without a bus
// still counts as built in. The port type decides only the data source, where a headset counts as
// headphones and a speaker as `other`. The form factor decides the output streams: headphone and
// headset give `headphones`, other values `other`, and none at all `unknown`. The microphone is a
// source, so its list of output streams is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceRecordTest,
    ::testing::Values(
        RecordCase{"PciSpeakerPort", true, {{"device.bus", "pci"}}, kSpeaker, AudioTransport::builtIn, DS::other,
                   {AudioTerminalType::unknown}},
        RecordCase{"HeadphonesPlugged", true, {{"device.bus", "pci"}}, kHeadphones, AudioTransport::builtIn,
                   DS::headphones, {AudioTerminalType::unknown}},
        RecordCase{"HeadsetPort", true, {{"device.bus", "platform"}}, kHeadset, AudioTransport::builtIn, DS::headphones,
                   {AudioTerminalType::unknown}},
        RecordCase{"InternalFormFactor", true, {{"device.form_factor", "internal"}}, {}, AudioTransport::builtIn, {},
                   {AudioTerminalType::other}},
        RecordCase{"UsbHeadphones", true, {{"device.bus", "usb"}, {"device.form_factor", "headphone"}}, {},
                   AudioTransport::usb, {}, {AudioTerminalType::headphones}},
        RecordCase{"BluetoothHeadset", true, {{"device.bus", "bluetooth"}, {"device.form_factor", "headset"}}, {},
                   AudioTransport::bluetooth, {}, {AudioTerminalType::headphones}},
        RecordCase{"FirewireSpeaker", true, {{"device.bus", "firewire"}, {"device.form_factor", "speaker"}}, {},
                   AudioTransport::other, {}, {AudioTerminalType::other}},
        RecordCase{"UsbMicrophone", false, {{"device.bus", "usb"}, {"device.form_factor", "microphone"}}, {},
                   AudioTransport::usb, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
