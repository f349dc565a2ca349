// The page's "room.call" over the fake audio system: the command table, the
// frames of a capture as the page receives them, a lost microphone, the
// permission wait, and the playback's route.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/shell/ModelFixture.h"

namespace {

using model_testing::ModelFixture;
using platform::Json;
using platform::URLError;

// One text serves two refusals in the table of failed starts, a denied permission and a start
// while a translation runs, so it asks the user both to check the permission and to end the
// current call.
constexpr const char* kMicrophoneRefused = "请检查麦克风权限并结束当前通话";
constexpr const char* kMicrophoneLost = "会议麦克风已断开，请检查设备后重新开麦";
// At two bytes a sample, a tap adds 2048 bytes of PCM. A frame takes 1280 of them, and the 768
// left over are the "rest" that the capture tests follow.
constexpr std::size_t kTap = 1024;  // samples per tap of the meeting microphone

std::string urlError(URLError::Code code) { return URLError::description(code); }

// The meeting microphone is the computer's own at 16 kHz, so that the page
// receives exactly the samples spoken; no translation headset is plugged in.
class RoomTest : public ModelFixture {
 public:
  // Both device changes come before the base SetUp, so that whatever it prepares already finds the
  // microphone at 16 kHz and the adapter gone.
  void SetUp() override {
    audio.removeDevice(adapterAudio);
    audio.updateDevice(macMicrophone, [](platform::AudioDevice& d) { d.nominalSampleRate = 16000; });
    ModelFixture::SetUp();
  }

  // Starts the command and drains the main loop, without insisting that the command has ended. A
  // start held at the permission question comes back with done still false, and the same outcome
  // is filled in during a later run of the loop.
  Outcome room(const Json& payload) {
    auto outcome = testing_support::startTask(model->roomCall(payload));
    main.runUntilIdle();
    return outcome;
  }
  // Runs a command that must succeed with null.
  void expectNull(const Json& payload) {
    // An ASSERT inside a helper leaves only the helper, so the calling test goes on after a
    // failure. Here it keeps the value from being read when the command failed or is still
    // waiting.
    auto outcome = room(payload);
    ASSERT_TRUE(outcome->done) << payload.dump();
    ASSERT_EQ(outcome->error, "") << payload.dump();
    EXPECT_EQ(*outcome->value, nullptr) << payload.dump();
  }

  // The room audio's streams are the first the model makes.
  platform::FakeAudioInputStream& meetingMicrophone() { return audio.inputStream(0); }
  platform::FakeAudioOutputStream& roomOutput() { return audio.outputStream(0); }

  // Speaks `taps` taps of a ramp that goes on from the last one, and returns the PCM spoken.
  platform::Bytes speak(std::size_t taps) {
    std::vector<float> samples;
    platform::Bytes pcm;
    for (std::size_t i = 0; i < taps * kTap; ++i, ++spoken_) {
      // The ramp climbs from -10000 to 9999 and repeats after 20000 samples. The longest test
      // speaks six taps, 6144 samples, so no value comes twice and a lost, doubled or swapped
      // piece shows in the comparison.
      auto value = static_cast<std::int16_t>(spoken_ % 20000 - 10000);
      // A 16-bit value divided by 32768 is exact in a float, so scaling it back gives the same
      // integer and the tests can compare bytes without a tolerance.
      samples.push_back(static_cast<float>(value) / 32768.0f);
      // The low byte goes first: the opening sample, -10000, is 0xD8F0 as an unsigned value and is
      // stored as F0 D8.
      pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff));
      pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    EXPECT_EQ(meetingMicrophone().pump(samples), taps);
    return pcm;
  }

  struct Frame {
    platform::Bytes audio;
    std::string turn;
  };
  std::vector<Frame> frames() const {
    std::vector<Frame> found;
    for (const auto& event : eventsOf("room.audio")) {
      auto bytes = platform::base64::decode(event.at("audio").get<std::string>());
      EXPECT_TRUE(bytes) << "standard, padded base64";
      // Text that does not decode still counts as a frame, an empty one, so the number of frames
      // stays right and joined() reports the wrong size.
      found.push_back({bytes.value_or(platform::Bytes{}), event.at("turn").get<std::string>()});
    }
    return found;
  }
  static platform::Bytes joined(const std::vector<Frame>& frames) {
    platform::Bytes all;
    for (const auto& frame : frames) {
      // The size check covers the last frame too, because a stop fills up the rest with zeros and
      // does not send a short frame.
      EXPECT_EQ(frame.audio.size(), DesktopRoomFrames::kFrameBytes);
      all.insert(all.end(), frame.audio.begin(), frame.audio.end());
    }
    return all;
  }

 private:
  // Counts the samples over all calls of speak(), which makes consecutive calls one unbroken ramp.
  // GoogleTest builds a new fixture for each test, so every test starts again at -10000.
  std::int64_t spoken_ = 0;
};

// --- the command table --------------------------------------------------------------

struct CommandCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters and
  // digits.
  const char* name;
  Json payload;
  Json reply;         // when it succeeds
  std::string error;  // when it fails
};
// GoogleTest finds this function through the argument's namespace and prints the case's name in
// its messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class RoomCommandTable : public RoomTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(RoomCommandTable, AnswersWithoutACapture) {
  const auto& c = GetParam();
  auto outcome = room(c.payload);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, c.error);
  // An empty error marks a case that must succeed, and only such a case has a reply to compare.
  if (c.error.empty()) {
    EXPECT_EQ(*outcome->value, c.reply);
  }
  EXPECT_EQ(countOf("room.audio") + countOf("room.error"), 0u);
  EXPECT_TRUE(roomOutput().scheduled().empty()) << "nothing to play";
}

// "AA==" is valid base64 for a single byte, half a 16-bit sample, so it succeeds with nothing to
// play. The line break, the missing padding and the URL alphabet are decoding errors instead.
// Absent or non-string audio counts as nothing to play, not as an error.
INSTANTIATE_TEST_SUITE_P(
    Commands, RoomCommandTable,
    ::testing::Values(
        CommandCase{"NoMethod", Json::object(), nullptr, urlError(URLError::Code::unsupportedURL)},
        CommandCase{"MethodNotAString", {{"method", 1}}, nullptr, urlError(URLError::Code::unsupportedURL)},
        CommandCase{"MethodInOtherCase", {{"method", "Stop"}}, nullptr, urlError(URLError::Code::unsupportedURL)},
        CommandCase{"UnlistedMethod", {{"method", "pause"}}, nullptr, urlError(URLError::Code::unsupportedURL)},
        CommandCase{"NotAnObject", Json::array({"stop"}), nullptr, urlError(URLError::Code::unsupportedURL)},
        CommandCase{"StopWithoutCapture", {{"method", "stop"}}, nullptr, ""},
        CommandCase{"ReleaseWithoutCapture", {{"method", "release"}}, nullptr, ""},
        CommandCase{"StopPlaybackWhenIdle", {{"method", "stopPlayback"}}, nullptr, ""},
        CommandCase{"PlayWithoutAudio", {{"method", "play"}}, nullptr, ""},
        CommandCase{"PlayAudioNotAString", {{"method", "play"}, {"audio", 5}}, nullptr, ""},
        CommandCase{"PlayOneByte", {{"method", "play"}, {"audio", "AA=="}}, nullptr, ""},
        CommandCase{"PlayLineBreak", {{"method", "play"}, {"audio", "AAAA\nAAAA"}}, nullptr,
                    urlError(URLError::Code::cannotDecodeContentData)},
        CommandCase{"PlayOriginalUnpadded", {{"method", "playOriginal"}, {"audio", "AAA"}}, nullptr,
                    urlError(URLError::Code::cannotDecodeContentData)},
        CommandCase{"PlayUrlAlphabet", {{"method", "play"}, {"audio", "-_-_"}}, nullptr,
                    urlError(URLError::Code::cannotDecodeContentData)},
        CommandCase{"HeadsetOnSpeakers", {{"method", "headset"}}, false, ""},
        CommandCase{"PathWhenIdle", {{"method", "path"}}, Json::object(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer depends on the device being there: the default output is still the speakers and no
// playback has been started.
TEST_F(RoomTest, HeadsetIsTrueWhenTheTranslationHeadsetsOutputIsPresent) {
  addDevice("Doruna K7 USB Audio", platform::AudioTransport::usb, 1, 2, std::string("Doruna_K7_") + model_testing::kSerial);
  auto outcome = room({{"method", "headset"}});
  EXPECT_EQ(*outcome->value, true) << "default on the speakers, engine stopped";
}

// --- capture ----------------------------------------------------------------------

TEST_F(RoomTest, FramesReachThePageInOrderAndStopSendsThePaddedRest) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  ASSERT_TRUE(meetingMicrophone().isRunning());
  // Only the input is named, since nothing has been played yet.
  EXPECT_EQ(*room({{"method", "path"}})->value, (Json{{"input", "MacBook Pro Microphone"}}));

  auto spoken = speak(3);  // 6144 bytes: four frames and 1024 bytes
  main.runUntilIdle();
  ASSERT_EQ(frames().size(), 4u);

  // The stop runs while the audio thread's latest frames still wait on the main thread.
  main.post([&] {
    auto more = speak(2);  // 4096 more: 5120 waiting gives four frames, nothing left
    spoken.insert(spoken.end(), more.begin(), more.end());
  });
  // These 2048 bytes start on an empty rest and give one full frame and 768 bytes, which the stop
  // has to pad.
  main.post([&] {
    auto more = speak(1);
    spoken.insert(spoken.end(), more.begin(), more.end());
  });
  // Both posted blocks run when room() drains the main loop, so their 6144 bytes are spoken during
  // the stop's own run and must still reach the page.
  expectNull({{"method", "stop"}});

  auto received = frames();
  // Four frames came before the stop, four from the 1024 waiting bytes plus 4096, and two from the
  // last 2048.
  ASSERT_EQ(received.size(), 4u + 4u + 2u);
  for (const auto& frame : received) EXPECT_EQ(frame.turn, "t-1");
  // Ten frames hold 12800 bytes and six taps are 12288, so this appends 512 zero bytes to what was
  // spoken.
  spoken.resize(received.size() * DesktopRoomFrames::kFrameBytes, 0);  // the last frame padded with zeros
  EXPECT_EQ(joined(received), spoken) << "every byte, in the order spoken";
  EXPECT_FALSE(model->roomFrames);
  EXPECT_FALSE(meetingMicrophone().isRunning());
  EXPECT_EQ(*room({{"method", "path"}})->value, Json::object());

  // Nothing more after the stop, and a second stop sends nothing.
  expectNull({{"method", "stop"}});
  EXPECT_EQ(frames().size(), received.size());
}

TEST_F(RoomTest, ReleaseSendsTheRestAndStopsPlayback) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  // Gives the release a running playback to stop, besides the capture.
  expectNull({{"method", "play"}, {"audio", platform::base64::encode(model_testing::tonePCM(480))}});
  auto spoken = speak(1);  // one frame and 768 bytes
  main.runUntilIdle();
  expectNull({{"method", "release"}});
  auto received = frames();
  ASSERT_EQ(received.size(), 2u);
  // The 768 bytes of rest need 512 zeros to fill the second frame.
  spoken.resize(2 * DesktopRoomFrames::kFrameBytes, 0);
  EXPECT_EQ(joined(received), spoken);
  EXPECT_FALSE(roomOutput().isRunning());
  EXPECT_FALSE(roomOutput().isPlaying());
}

TEST_F(RoomTest, ASecondStartEndsTheFirstCaptureWithoutItsRest) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  speak(1);  // one frame and 768 bytes left over
  main.runUntilIdle();
  expectNull({{"method", "start"}, {"turn", "t-2"}});
  speak(1);
  main.runUntilIdle();
  auto received = frames();
  // Had the 768 bytes been carried into the second capture, 768 + 2048 = 2816 would give it two
  // frames and the page three in all. Sending them padded at the second start would also make
  // three.
  ASSERT_EQ(received.size(), 2u) << "the first capture's rest is not sent";
  EXPECT_EQ(received[0].turn, "t-1");
  EXPECT_EQ(received[1].turn, "t-2");
}

TEST_F(RoomTest, ALostMicrophoneIsReportedOnceAndItsRestDropped) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  speak(1);
  main.runUntilIdle();
  // The device disappears with 768 bytes still waiting. The loss itself ends the capture, so the
  // later stop finds nothing to send and reports no second error.
  audio.removeDevice(macMicrophone);
  main.runUntilIdle();
  auto errors = eventsOf("room.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"kind", "capture"}, {"turn", "t-1"}, {"message", kMicrophoneLost}}));
  EXPECT_FALSE(model->roomFrames);
  expectNull({{"method", "stop"}});
  EXPECT_EQ(frames().size(), 1u) << "no last frame after the loss";
  EXPECT_EQ(countOf("room.error"), 1u);
}

TEST_F(RoomTest, TheLossOfAReplacedCaptureIsNotReported) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  // Copied before the second start, because both captures use the same stream and the new one may
  // replace the handler.
  auto oldFailure = meetingMicrophone().onConfigurationChange;
  expectNull({{"method", "start"}, {"turn", "t-2"}});
  ASSERT_TRUE(model->roomFrames);
  // A change report of the first capture still on its way.
  if (oldFailure) oldFailure();
  // Now the live capture is lost too. One error in total, for "t-2", shows that the old handler
  // neither reported "t-1" nor used up the report of the second capture.
  meetingMicrophone().kill();
  main.runUntilIdle();
  auto errors = eventsOf("room.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("turn"), "t-2");
}

struct StartFailureCase {
  const char* name;
  // Runs after SetUp on the finished fixture, so a case can change the devices, the permission
  // answer or the model itself just before the start.
  std::function<void(RoomTest&)> arrange;
  std::string error;
};
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class RoomStartFailure : public RoomTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(RoomStartFailure, LeavesNoCapture) {
  GetParam().arrange(*this);
  auto outcome = room({{"method", "start"}, {"turn", "t-1"}});
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, GetParam().error);
  EXPECT_FALSE(model->roomFrames);
  EXPECT_FALSE(meetingMicrophone().isRunning());
  // The tap is checked apart from the engine, because a start can fail after the tap is in place,
  // and a tap left behind would outlive the failed capture.
  EXPECT_FALSE(meetingMicrophone().tapInstalled());
  // One case sets this flag by hand, so it is cleared before the fixture is torn down. For the
  // other cases the line changes nothing.
  model->session->translating = false;
}

// An engine failure passes its own text to the page, while an input with a sample rate of zero is
// turned into a decoding error.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RoomStartFailure,
    ::testing::Values(
        StartFailureCase{"MicrophoneRefused",
                         [](RoomTest& t) { t.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::refuse; },
                         kMicrophoneRefused},
        StartFailureCase{"WhileTranslating", [](RoomTest& t) { t.model->session->translating = true; },
                         kMicrophoneRefused},
        StartFailureCase{"InputWithoutSampleRate",
                         [](RoomTest& t) {
                           t.audio.updateDevice(t.macMicrophone,
                                                [](platform::AudioDevice& d) { d.nominalSampleRate = 0.0; });
                         },
                         urlError(URLError::Code::cannotDecodeRawData)},
        StartFailureCase{"EngineDoesNotStart", [](RoomTest& t) { t.meetingMicrophone().failNextStart("Device busy"); },
                         "Device busy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, ADisconnectDuringThePermissionWaitEndsTheStart) {
  microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  auto starting = room({{"method", "start"}, {"turn", "t-1"}});
  ASSERT_EQ(microphone.waiting(), 1u);
  auto disconnecting = finish("disconnectAsync");
  ASSERT_TRUE(disconnecting->done);
  // The permission is granted only after the disconnect has finished. The late yes must not open
  // the microphone, and the start ends as cancelled, not as an error.
  microphone.answerHeld(true);
  main.runUntilIdle();
  ASSERT_TRUE(starting->done);
  EXPECT_TRUE(starting->cancelled);
  EXPECT_FALSE(model->roomFrames);
  EXPECT_FALSE(meetingMicrophone().isRunning());
}

TEST_F(RoomTest, ACaptureEndsAtDisconnectWithoutItsRest) {
  expectNull({{"method", "start"}, {"turn", "t-1"}});
  speak(1);
  main.runUntilIdle();
  ASSERT_EQ(finish("disconnectAsync")->error, "");
  EXPECT_FALSE(model->roomFrames);
  EXPECT_FALSE(meetingMicrophone().isRunning());
  // Only the full frame sent before the disconnect is there; the 768 bytes of rest are dropped,
  // and a deliberate end is not reported as a lost microphone.
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(countOf("room.error"), 0u);
}

// --- playback -----------------------------------------------------------------------

TEST_F(RoomTest, OriginalSpeechPlaysOnlyOnAPrivateOutput) {
  const auto pcm = model_testing::tonePCM(480);
  const Json audioText = platform::base64::encode(pcm);
  expectNull({{"method", "playOriginal"}, {"audio", audioText}});
  // The output runs although nothing was scheduled, so an engine that runs does not prove that the
  // original speech was heard; the list of scheduled buffers does.
  EXPECT_TRUE(roomOutput().isRunning());
  EXPECT_TRUE(roomOutput().scheduled().empty()) << "the speakers are not private";
  expectNull({{"method", "play"}, {"audio", audioText}});
  ASSERT_EQ(roomOutput().scheduled().size(), 1u);
  EXPECT_EQ(roomOutput().scheduled()[0].size(), 480u);
  EXPECT_EQ(*room({{"method", "path"}})->value, (Json{{"output", "MacBook Pro Speakers"}}));
  expectNull({{"method", "release"}});
  EXPECT_FALSE(roomOutput().isRunning());
}

TEST_F(RoomTest, LosingThePrivateOutputStopsPlaybackAndTellsThePage) {
  auto jack = addDevice("Built-in Output", platform::AudioTransport::builtIn, 0, 2);
  // The output counts as private through its data source, so the jack is marked as headphones
  // before it becomes the default.
  audio.updateDevice(jack, [](platform::AudioDevice& d) { d.outputDataSource = platform::AudioDataSource::headphones; });
  audio.setDefault(platform::AudioDefault::output, jack);
  main.runUntilIdle();
  ASSERT_EQ(eventsOf("room.route"), (std::vector<Json>{Json{{"headset", true}}}));

  const Json audioText = platform::base64::encode(model_testing::tonePCM(480));
  expectNull({{"method", "playOriginal"}, {"audio", audioText}});
  ASSERT_EQ(roomOutput().scheduled().size(), 1u) << "headphones are private";

  // The headphones are pulled out of the jack.
  audio.updateDevice(jack, [](platform::AudioDevice& d) { d.outputDataSource = platform::AudioDataSource::other; });
  main.runUntilIdle();
  EXPECT_FALSE(roomOutput().isRunning());
  EXPECT_FALSE(roomOutput().isPlaying());
  // The jack is still the default output; the change of its data source alone stops the playback
  // and sends the event.
  EXPECT_EQ(eventsOf("room.route").back(), (Json{{"headset", false}}));

  // From one output nobody wears to another: nothing to tell.
  const auto before = countOf("room.route");
  audio.setDefault(platform::AudioDefault::output, macSpeakers);
  main.runUntilIdle();
  EXPECT_EQ(countOf("room.route"), before);
}

}  // namespace
