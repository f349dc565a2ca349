// The adapter's USB output over the fake audio system and the in-memory USB
// registry, on the virtual clock. The test pulls the render periods as the
// audio thread would.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "headset/K7USB.h"
#include "headset/K7USBPlayback.h"
#include "platform/Errors.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryUsbRegistry.h"
#include "tests/live/CommandOutcome.h"

using K7MacSDK::K7USB;
using K7MacSDK::K7USBPCMQueue;
using K7MacSDK::K7USBPlayback;
using platform::AudioDevice;
using platform::AudioTransport;
using platform::Bytes;

namespace {

// Checks how the adapter's USB output is found by serial number, switched on over USB when it is
// missing, and fed with queued 16-bit PCM. The fixture installs a fake audio system and an
// in-memory USB registry, which the code under test then uses in place of real devices. In the
// playback tests enqueue() applies the gain and queues samples, render() takes them out as floats,
// and the amount played is reported later on the main executor. A test therefore has to run main
// before it looks at `rendered` or `failures`. Waiting for a device is a coroutine whose result is
// collected in a shared outcome.
constexpr const char* kSerial = "ABCDEF123456";

// The defaults describe an output that the lookup accepts, so a case changes only the property it
// is about.
AudioDevice adapterOutput(std::string serialText = "Doruna_K7_ABCDEF123456", AudioTransport transport = AudioTransport::usb,
                          std::uint32_t in = 0, std::uint32_t out = 2) {
  return platform::makeFakeDevice("Doruna K7 USB Audio", transport, in, out, 48000, std::move(serialText));
}

// Writes each sample low byte first. The cast to an unsigned type keeps sign bits out of the
// shift: -2 is 0xFFFE and becomes the bytes FE FF.
Bytes pcmOf(const std::vector<std::int16_t>& samples) {
  Bytes out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

Bytes constant(std::size_t samples, std::int16_t value) { return pcmOf(std::vector<std::int16_t>(samples, value)); }

// The order of the members matters. The executor comes first because both fakes are built on it,
// and each fake precedes the scoped object that installs it. Destruction runs the other way, so a
// fake is uninstalled before it goes away.
class USBFixture : public ::testing::Test {
 public:
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  platform::FakeAudioSystem audio{main, false};
  platform::ScopedAudioSystem installed{audio};
  platform::MemoryUsbRegistry usb{main};
  platform::ScopedUsbRegistry usbInstalled{usb};
  // A second output that is not the adapter exists in every test, so code that simply took any
  // output would be noticed.
  platform::AudioDeviceID speakers = [this] {
    AudioDevice d;
    d.name = "Speakers";
    d.transport = AudioTransport::builtIn;
    d.output.channels = 2;
    return audio.addDevice(d);
  }();

  // Configuration 0 is USB's unconfigured state, so by default the adapter is plugged in but its
  // audio still has to be switched on.
  void attachAdapter(std::string serialNumber = kSerial, int configuration = 0) {
    platform::MemoryUsbRegistry::Device adapter;
    adapter.info = {.id = "1-4", .vendorID = 0x2109, .productID = 0x5631, .serialNumber = std::move(serialNumber)};
    adapter.configuration = configuration;
    usb.attach(adapter);
  }
};

// --- finding the output ----------------------------------------------------------

struct LookupCase {
  std::string name;
  std::vector<AudioDevice> devices;
  std::optional<std::size_t> found;  // index into devices
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
};

class OutputLookupTest : public USBFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(OutputLookupTest, FindsTheAdaptersUSBOutputBySerial) {
  // Ids exist only after the devices have been added, so a case names the expected device by its
  // index, translated here. Without an index the lookup has to return nothing.
  std::vector<platform::AudioDeviceID> ids;
  for (const auto& d : GetParam().devices) ids.push_back(audio.addDevice(d));
  std::optional<platform::AudioDeviceID> expected;
  if (GetParam().found) expected = ids[*GetParam().found];
  EXPECT_EQ(K7USB::outputDevice(kSerial), expected);
}

// The serial may sit anywhere in the device's text and in either letter case, but a text with two
// serials is ambiguous and matches neither. In FirstOfTwo the device at index 0 has another serial
// and the other two match, so the earlier match, index 1, wins.
INSTANTIATE_TEST_SUITE_P(
    Devices, OutputLookupTest,
    ::testing::ValuesIn(std::vector<LookupCase>{
        {"UsbOutputWithTheSerial", {adapterOutput()}, 0},
        {"SerialInLowerCase", {adapterOutput("usb-doruna_abcdef123456-00")}, 0},
        {"NotUsb", {adapterOutput("ABCDEF123456", AudioTransport::bluetooth)}, std::nullopt},
        {"InputOnly", {adapterOutput("ABCDEF123456", AudioTransport::usb, 1, 0)}, std::nullopt},
        {"AnotherSerial", {adapterOutput("ABCDEF654321")}, std::nullopt},
        {"TwoSerialsInOneText", {adapterOutput("ABCDEF123456 ZYXWVU000000")}, std::nullopt},
        {"FirstOfTwo", {adapterOutput("ABCDEF654321"), adapterOutput(), adapterOutput("K7-ABCDEF123456")}, 1},
    }),
    [](const auto& info) { return info.param.name; });

// Shared between the test and the coroutine, so it stays alive for whichever of the two ends last.
struct ValueOutcome {
  bool done = false;
  std::optional<platform::AudioDeviceID> device;
  std::string error;
  bool cancelled = false;
};

// Takes its parameters by value so that they live in the coroutine frame; references could dangle
// once it suspends. Cancellation is caught ahead of the general handler and recorded separately,
// and `done` is set last on each of these paths.
platform::Task<> awaitDevice(std::string serial, std::shared_ptr<ValueOutcome> outcome) {
  try {
    outcome->device = co_await K7USB::waitForOutputDevice(std::move(serial));
  } catch (const platform::CancellationError&) {
    outcome->cancelled = true;
  } catch (const std::exception& e) {
    outcome->error = e.what();
  }
  outcome->done = true;
}

class OutputWaitTest : public USBFixture {
 public:
  std::shared_ptr<ValueOutcome> outcome = std::make_shared<ValueOutcome>();
  platform::TaskHandle task;
  // Runs the wait as far as it gets without moving the clock, so anything that is done when this
  // returns was done at once.
  void begin() {
    task = platform::spawn(awaitDevice(kSerial, outcome));
    main.runUntilIdle();
  }
};

// The opens count of 0 shows that the USB device is not touched when the audio output can already
// be found.
TEST_F(OutputWaitTest, AnOutputThatIsThereNeedsNoUSBConfiguration) {
  attachAdapter();
  auto device = audio.addDevice(adapterOutput());
  begin();
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->device, device);
  EXPECT_EQ(usb.device("1-4")->opens, 0);
}

struct EnableCase {
  std::string name;
  std::function<void(USBFixture&)> arrange;
  friend void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }
};

class EnableFailureTest : public OutputWaitTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableFailureTest, FailsAtOnceWhenTheAdaptersAudioCannotBeSwitchedOn) {
  GetParam().arrange(*this);
  begin();
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, K7USB::kEnableFailed);
  // No timer is left, so the failure came at once and not after waiting for an output that could
  // not appear.
  EXPECT_EQ(main.pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableFailureTest,
    ::testing::ValuesIn(std::vector<EnableCase>{
        {"NoAdapter", [](USBFixture&) {}},
        {"NoAccess", [](USBFixture& t) {
           t.attachAdapter();
           t.usb.device("1-4")->openResult = platform::UsbResult::access;
         }},
        {"SerialNumberWithTwoSerials", [](USBFixture& t) { t.attachAdapter("ABCDEF123456ZYXWVU000000"); }},
        {"AnotherVendorsDevice", [](USBFixture& t) {
           platform::MemoryUsbRegistry::Device other;
           // Vendor ID and serial number equal the adapter's, so it is the product ID that rules
           // this device out.
           other.info = {.id = "1-5", .vendorID = 0x2109, .productID = 0x0001, .serialNumber = kSerial};
           t.usb.attach(other);
         }},
    }),
    [](const auto& info) { return info.param.name; });

struct AppearCase {
  std::string name;
  double appearsAfter;
  bool found;
  friend void PrintTo(const AppearCase& c, std::ostream* os) { *os << c.name; }
};

class OutputAppearsTest : public OutputWaitTest, public ::testing::WithParamInterface<AppearCase> {};

TEST_P(OutputAppearsTest, WaitsUpTo3SecondsAfterSwitchingTheAudioOn) {
  attachAdapter();
  platform::AudioDeviceID device = 0;
  // The timer is set before the wait begins. It writes to a local variable, which is still in
  // scope when the clock is advanced below.
  main.after(GetParam().appearsAfter, [&] { device = audio.addDevice(adapterOutput()); });
  begin();
  // The audio is switched on during begin(), before any time has passed, and only once.
  EXPECT_EQ(usb.device("1-4")->configurationsSet, std::vector<int>{1});
  // 4 s lies beyond the 3 s limit, so the wait has ended in every case, with a device or with an
  // error.
  main.advance(4);
  ASSERT_TRUE(outcome->done);
  if (GetParam().found) {
    EXPECT_EQ(outcome->device, device);
  } else {
    EXPECT_EQ(outcome->error, K7USB::kNotRecognised);
  }
}

// 2.9 s and 3.05 s lie on either side of the limit. An output that appears after it is no longer
// picked up.
INSTANTIATE_TEST_SUITE_P(Times, OutputAppearsTest,
                         ::testing::ValuesIn(std::vector<AppearCase>{
                             {"At0s", 0, true},
                             {"After2900ms", 2.9, true},
                             {"After3050ms", 3.05, false},
                         }),
                         [](const auto& info) { return info.param.name; });

// One second in, the coroutine is still waiting. The clock does not move after the cancel, so the
// wait has to end without its next timer.
TEST_F(OutputWaitTest, CancellingTheWaitEndsIt) {
  attachAdapter();
  begin();
  main.advance(1);
  task.cancel();
  main.runUntilIdle();
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
}

// --- the playback ------------------------------------------------------------------

class PlaybackTest : public USBFixture {
 public:
  platform::AudioDeviceID device = audio.addDevice(adapterOutput());
  std::shared_ptr<K7USBPlayback> playback = K7USBPlayback::create(device);
  // One entry for each report: the bytes played since the last one and the milliseconds still
  // queued.
  std::vector<std::pair<std::int64_t, std::int64_t>> rendered;
  int failures = 0;

  PlaybackTest() {
    playback->onRendered = [this](std::int64_t bytes, std::int64_t ms) { rendered.emplace_back(bytes, ms); };
    playback->onFailure = [this] { ++failures; };
  }

  platform::FakeAudioRenderStream& engine() { return audio.renderStream(0); }  // the fixture's playback
};

TEST_F(PlaybackTest, RunsA16kHzOutputOnTheAdaptersDevice) {
  EXPECT_TRUE(engine().isRunning());
  EXPECT_EQ(engine().currentDevice(), device);
  EXPECT_EQ(engine().sampleRate(), K7USBPlayback::kSampleRate);
  // The queue holds 60 s: 960000 samples at 16 kHz, two bytes each.
  EXPECT_EQ(playback->availableBytes(), 1920000);
  EXPECT_EQ(playback->queueMS(), 0);
  EXPECT_EQ(engine().render(64), std::vector<float>(64, 0.0f));  // silence with nothing queued
  // Silence is not playback, so even with main run there must be no report.
  main.runUntilIdle();
  EXPECT_TRUE(rendered.empty());
}

TEST_F(PlaybackTest, OpenFindsTheDeviceAndStartsOnIt) {
  auto outcome = std::make_shared<CommandOutcome>();
  std::shared_ptr<K7USBPlayback> opened;
  // The lambda captures nothing and gets everything as parameters. Captures belong to the lambda
  // object, not to the coroutine frame, and would be lost if that object went first.
  auto open = [](std::shared_ptr<CommandOutcome> outcome, std::shared_ptr<K7USBPlayback>* out) -> platform::Task<> {
    *out = co_await K7USBPlayback::open(kSerial);
    outcome->done = true;
  };
  platform::spawn(open(outcome, &opened));
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(opened->device(), device);
  EXPECT_TRUE(audio.renderStream().isRunning());
  opened->stop();
}

TEST_F(PlaybackTest, ADeviceTheOutputCannotBeBoundToIsRefused) {
  // The first id belongs to no device. The second device exists and has the right serial but
  // offers only an input. Both must fail with the same error.
  for (auto id : {speakers + 1000, audio.addDevice(adapterOutput("ABCDEF123456", AudioTransport::usb, 1, 0))}) {
    try {
      K7USBPlayback::create(id);
      ADD_FAILURE() << "no error for device " << id;
    } catch (const K7MacSDK::K7HardwareError& e) {
      EXPECT_STREQ(e.what(), K7USBPlayback::kCannotSelect);
    }
  }
  EXPECT_TRUE(engine().isRunning());  // the fixture's playback is untouched
}

struct EnqueueCase {
  std::string name;
  std::size_t queuedSamples;  // queued first, in 64000-sample chunks and a rest
  Bytes pcm;
  double gain;
  bool accepted;
  friend void PrintTo(const EnqueueCase& c, std::ostream* os) { *os << c.name; }
};

class EnqueueTest : public PlaybackTest, public ::testing::WithParamInterface<EnqueueCase> {};

TEST_P(EnqueueTest, QueuesAllOrNothing) {
  const auto& c = GetParam();
  // 959000 samples go in as 14 chunks of 64000 and a rest of 63000. Each has to be accepted, or
  // the limit would be tested from the wrong level.
  for (std::size_t left = c.queuedSamples; left > 0;) {
    auto n = std::min<std::size_t>(left, 64000);
    ASSERT_TRUE(playback->enqueue(constant(n, 1), "earlier", 1.0));
    left -= n;
  }
  const auto before = playback->availableBytes();
  EXPECT_EQ(playback->enqueue(c.pcm, "r", c.gain), c.accepted);
  // A refused chunk must leave the room unchanged, which shows that no part of it was queued. An
  // accepted one takes exactly its own size.
  EXPECT_EQ(playback->availableBytes(), before - (c.accepted ? static_cast<std::int64_t>(c.pcm.size()) : 0));
}

// The limit is 960000 samples or 1920000 bytes, and reaching it exactly is allowed. 959000 and
// 1000 samples fill the queue; one sample more is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Limits, EnqueueTest,
    ::testing::ValuesIn(std::vector<EnqueueCase>{
        {"ThreeBytes", 0, Bytes(3, 0), 1.0, false},
        {"Empty", 0, {}, 1.0, false},
        {"GainNaN", 0, constant(10, 1), std::numeric_limits<double>::quiet_NaN(), false},
        {"GainInfinite", 0, constant(10, 1), std::numeric_limits<double>::infinity(), false},
        {"1920002Bytes", 0, Bytes(1920002, 0), 1.0, false},
        {"1920000BytesIntoAnEmptyQueue", 0, Bytes(1920000, 0), 1.0, true},
        {"1000SamplesOnto959000", 959000, constant(1000, 1), 1.0, true},
        {"1001SamplesOnto959000", 959000, constant(1001, 1), 1.0, false},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(PlaybackTest, TheFullQueueLeavesNoRoom) {
  ASSERT_TRUE(playback->enqueue(Bytes(1920000, 0), "r", 1.0));
  EXPECT_EQ(playback->availableBytes(), 0);
  // 960000 samples at 16 per millisecond are 60000 ms. After that not even a single sample fits.
  EXPECT_EQ(playback->queueMS(), 60000);
  EXPECT_FALSE(playback->enqueue(constant(1, 1), "r", 1.0));
}

struct GainCase {
  std::string name;
  std::vector<std::int16_t> samples;
  double gain;
  std::vector<float> expected;
  friend void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }
};

class GainTest : public PlaybackTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, AppliesTheGainWhenQueuedAndClamps) {
  const auto& c = GetParam();
  ASSERT_TRUE(playback->enqueue(pcmOf(c.samples), "r", c.gain));
  // Comparing floats for equality works here: 16-bit samples fit a float exactly, and these gains
  // and the scale of 32768 are zero or powers of two, so nothing is rounded.
  EXPECT_EQ(engine().render(static_cast<std::uint32_t>(c.samples.size())), c.expected);
}

// A gain of 2.0 takes 16384 to exactly 1.0 and 16383 to just below it. -16385 would give less than
// -1.0 and 32767 nearly 2.0, so both are clamped. With 0.25, the sample 8 becomes 2 / 32768, which
// is 8 / 131072.
INSTANTIATE_TEST_SUITE_P(
    Gains, GainTest,
    ::testing::ValuesIn(std::vector<GainCase>{
        {"Unity", {-32768, 32767, 16384, -1}, 1.0, {-1.0f, 32767.0f / 32768, 0.5f, -1.0f / 32768}},
        {"DoubleClampsFromHalfScale", {16384, 16383, -16384, -16385, 32767}, 2.0,
         {1.0f, 16383.0f / 16384, -1.0f, -1.0f, 1.0f}},
        {"Quarter", {-32768, 8}, 0.25, {-0.25f, 8.0f / 131072}},
        {"Zero", {12345}, 0.0, {0.0f}},
    }),
    [](const auto& info) { return info.param.name; });

// A render returns the full 512 samples it was asked for: 300 from the queue and 212 of silence.
// The report counts the 300 real samples only, as 600 bytes.
TEST_F(PlaybackTest, ARenderPlaysWhatIsQueuedAndLeavesTheRestSilent) {
  ASSERT_TRUE(playback->enqueue(constant(300, 16384), "r", 1.0));
  auto out = engine().render(512);
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 300), std::vector<float>(300, 0.5f));
  EXPECT_EQ(std::vector<float>(out.begin() + 300, out.end()), std::vector<float>(212, 0.0f));
  main.runUntilIdle();
  EXPECT_EQ(rendered, (std::vector<std::pair<std::int64_t, std::int64_t>>{{600, 0}}));
  EXPECT_EQ(playback->queueMS(), 0);
}

TEST_F(PlaybackTest, RendersBeforeTheMainThreadRunsMakeOneReport) {
  ASSERT_TRUE(playback->enqueue(constant(1000, 100), "a", 1.0));
  ASSERT_TRUE(playback->enqueue(constant(1000, 200), "b", 1.0));
  // Three periods pass while main stands still, and the second crosses from chunk \"a\" into chunk
  // \"b\". Their bytes add up in one report, whose queue length is the one left after the third.
  engine().render(512);
  engine().render(512);
  engine().render(512);
  main.runUntilIdle();
  // 1536 samples played, 464 left: 29 ms
  EXPECT_EQ(rendered, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3072, 29}}));
  // Only 464 samples remain for this period, so the new report counts 928 bytes. The amount
  // already reported is not counted again.
  engine().render(512);
  main.runUntilIdle();
  EXPECT_EQ(rendered.back(), (std::pair<std::int64_t, std::int64_t>{928, 0}));
}

TEST_F(PlaybackTest, CancelDropsOneResponseOrAll) {
  ASSERT_TRUE(playback->enqueue(constant(100, 1000), "a", 1.0));
  ASSERT_TRUE(playback->enqueue(constant(100, 2000), "b", 1.0));
  ASSERT_TRUE(playback->enqueue(constant(100, 3000), "a", 1.0));
  ASSERT_TRUE(playback->enqueue(constant(100, 4000), "c", 1.0));
  engine().render(50);  // half of the first chunk of "a" has played
  playback->cancel(std::string("b"));
  // Half of the first \"a\" chunk, the second \"a\" chunk and \"c\" remain: 50 + 100 + 100 = 250
  // samples, or 15 whole milliseconds.
  EXPECT_EQ(playback->queueMS(), 250 / 16);
  // Asks for ten samples more than are left. The order of the rest is kept with no hole where
  // \"b\" was, and silence starts at index 250.
  auto out = engine().render(260);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 50), std::vector<float>(50, 1000.0f / 32768));
  EXPECT_EQ(std::vector<float>(out.begin() + 50, out.begin() + 150), std::vector<float>(100, 3000.0f / 32768));
  EXPECT_EQ(std::vector<float>(out.begin() + 150, out.begin() + 250), std::vector<float>(100, 4000.0f / 32768));
  EXPECT_EQ(out[250], 0.0f);

  // Queued again so that the cancel without a response id has something to drop. It must give back
  // the whole room.
  ASSERT_TRUE(playback->enqueue(constant(100, 1), "a", 1.0));
  playback->cancel(std::nullopt);
  EXPECT_EQ(playback->queueMS(), 0);
  EXPECT_EQ(playback->availableBytes(), 1920000);
}

TEST_F(PlaybackTest, QueueMillisecondsAreWholeMillisecondsRoundedDown) {
  ASSERT_TRUE(playback->enqueue(constant(15, 1), "r", 1.0));
  EXPECT_EQ(playback->queueMS(), 0);
  ASSERT_TRUE(playback->enqueue(constant(16, 1), "r", 1.0));
  EXPECT_EQ(playback->queueMS(), 1);  // 31 samples
}

TEST_F(PlaybackTest, NothingAfterStop) {
  ASSERT_TRUE(playback->enqueue(constant(1000, 100), "r", 1.0));
  engine().render(512);  // its report is on its way
  // Stopped before main has run, so the report of the last render is still pending and must not be
  // delivered.
  playback->stop();
  main.runUntilIdle();
  EXPECT_TRUE(rendered.empty());
  EXPECT_FALSE(engine().isRunning());
  // A stopped stream returns no samples at all, not a period of zeros.
  EXPECT_TRUE(engine().render(512).empty());
  EXPECT_FALSE(playback->enqueue(constant(10, 1), "r", 1.0));
  EXPECT_EQ(playback->queueMS(), 0);
  // The output breaking down after a stop is not a failure to report.
  engine().kill();
  main.runUntilIdle();
  EXPECT_EQ(failures, 0);
  // Stopping twice must be allowed.
  playback->stop();
}

// The output is interrupted but its device stays, so no failure is reported and the queue still
// takes audio.
TEST_F(PlaybackTest, AChangeThatKeepsTheDeviceChangesNothing) {
  engine().suspend();
  main.runUntilIdle();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(playback->enqueue(constant(10, 1), "r", 1.0));
}

TEST_F(PlaybackTest, LosingTheDeviceStopsAndReportsOnce) {
  ASSERT_TRUE(playback->enqueue(constant(1000, 100), "r", 1.0));
  // Losing the device drops the queued audio, refuses new audio and calls onFailure once. The
  // count must still be 1 after another adapter is added.
  audio.removeDevice(device);
  main.runUntilIdle();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(playback->queueMS(), 0);
  EXPECT_FALSE(playback->enqueue(constant(10, 1), "r", 1.0));
  audio.addDevice(adapterOutput());  // a new device is not picked up: the shell opens a new playback
  main.runUntilIdle();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(engine().isRunning());
}

TEST_F(PlaybackTest, DestroyingAPlaybackStopsItsOutputFirst) {
  // Keeps the stream alive so that it can be examined after the playback is gone.
  auto stream = engine().shared_from_this();  // outlives the playback here
  ASSERT_TRUE(playback->enqueue(constant(1000, 100), "r", 1.0));
  engine().render(256);  // a report is on its way
  playback.reset();
  EXPECT_FALSE(stream->isRunning());
  // The callback is cleared, so a stream that lives on cannot call into the destroyed playback.
  // The report still pending on main must also come to nothing.
  EXPECT_FALSE(stream->onConfigurationChange);
  main.runUntilIdle();
  EXPECT_TRUE(rendered.empty());
}

}  // namespace
