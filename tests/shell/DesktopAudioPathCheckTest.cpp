// "checkAudioPathAsync" on the virtual clock: the guards and their order,
// the test tone, the level meter, the automatic stops and the identity of
// the running test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/shell/ModelFixture.h"

namespace {

using model_testing::ModelFixture;
using platform::Json;

// Spelled out here instead of taken from a constant of the model, so the test fixes the very text
// the page receives.
constexpr const char* kToneRefused = "测试音播放失败";

// Sends each kind by command name and text arguments. The kinds input and output start a test;
// level, read and cancel ask about the current one or end it, and are answered also when none
// runs.
class AudioPathTest : public ModelFixture {
 public:
  Outcome check(const std::string& kind) { return command("checkAudioPathAsync", {kind}); }

  // Starts a test and gives its microphone the first audio it waits for.
  Outcome startTest(const std::string& kind) {
    auto outcome = check(kind);
    finishConversationAudio(outcome);
    return outcome;
  }
  // A failed ASSERT leaves only this helper, before the value is read; the calling test goes on
  // with the failure recorded.
  void expectStarted(const Outcome& outcome) {
    ASSERT_TRUE(outcome->done);
    ASSERT_EQ(outcome->error, "");
    EXPECT_EQ(outcome->value->at("input"), "MacBook Pro Microphone");
    EXPECT_EQ(outcome->value->at("output"), "MacBook Pro Speakers");
  }
  // Asks through the level reading, which also restarts the peak. A test that wants to see a level
  // must read it before it calls this.
  bool testing() { return check("level")->value->at("testing").get<bool>(); }
  // A model's frame of Speech PCM holding the one sample.
  static platform::Bytes frameOf(std::int16_t sample) {
    // The low byte comes first. The unsigned type keeps the bit pattern for the shift: -32768 is
    // 0x8000 and becomes the bytes 00 80, and 16384 is 0x4000 and becomes 00 40.
    auto u = static_cast<std::uint16_t>(sample);
    return {static_cast<std::uint8_t>(u & 0xff), static_cast<std::uint8_t>(u >> 8)};
  }
};

// --- the guards ---------------------------------------------------------------------

struct GuardCase {
  const char* name;
  // Brings about the state that must refuse the test, and runs before the check is sent.
  std::function<void(AudioPathTest&)> arrange;
  const char* kind;
  std::string error;
};
// Lets a failure message show the case by its name; without it the framework would print the bytes
// of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// The devices must go before the check is sent, since it looks them up at the call.
void withoutComputerDevices(AudioPathTest& t) {
  t.audio.removeDevice(t.macMicrophone);
  t.audio.removeDevice(t.macSpeakers);
  t.audio.removeDevice(t.adapterAudio);
}
// Takes the claim with a command, as another user of the audio would. A running path test holds
// the same field, which is how the two keep each other out.
void claimed(AudioPathTest& t) { ASSERT_EQ(t.command("beginExternalAudioAsync")->error, ""); }

class AudioPathGuard : public AudioPathTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(AudioPathGuard, RefusesBeforeAnythingStarts) {
  const auto& c = GetParam();
  c.arrange(*this);
  // Taken after arrange, because a case may hold a claim or open streams of its own. The refusal
  // must leave both as it found them, which need not be empty.
  const auto claim = model->externalAudio;
  const auto streams = audio.inputStreamCount();
  auto outcome = check(c.kind);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, c.error);
  EXPECT_FALSE(model->testAudio);
  EXPECT_EQ(model->externalAudio, claim);
  EXPECT_EQ(audio.inputStreamCount(), streams) << "no test audio was made";
  // The cases set these flags by hand with no work behind them that would clear them later, so
  // they are put back before the model is torn down.
  model->session->translating = false;
  model->session->playoutDraining = false;
  model->preparingConversation = false;
}

// An unknown kind and audio that is already in use share one error, so the page cannot tell them
// apart. Kinds are compared with their case, which makes Input an unknown kind.
INSTANTIATE_TEST_SUITE_P(
    Guards, AudioPathGuard,
    ::testing::Values(
        GuardCase{"UnknownKind", [](AudioPathTest&) {}, "speaker", DesktopModel::kAudioBusy},
        GuardCase{"KindInOtherCase", [](AudioPathTest&) {}, "Input", DesktopModel::kAudioBusy},
        // The device lookup runs first, whatever the kind and the other guards.
        GuardCase{"UnknownKindWithoutDevices", withoutComputerDevices, "speaker",
                  DesktopAudioRoute::kComputerDevicesMessage},
        GuardCase{"ClaimedWithoutDevices",
                  [](AudioPathTest& t) {
                    claimed(t);
                    withoutComputerDevices(t);
                  },
                  "input", DesktopAudioRoute::kComputerDevicesMessage},
        GuardCase{"PreparingConversation", [](AudioPathTest& t) { t.model->preparingConversation = true; }, "input",
                  DesktopModel::kAudioBusy},
        GuardCase{"Translating", [](AudioPathTest& t) { t.model->session->translating = true; }, "output",
                  DesktopModel::kAudioBusy},
        GuardCase{"PlayoutDraining", [](AudioPathTest& t) { t.model->session->playoutDraining = true; }, "input",
                  DesktopModel::kAudioBusy},
        GuardCase{"ExternalAudioClaimed", claimed, "output", DesktopModel::kAudioBusy},
        GuardCase{"VoiceSamplePreparing",
                  [](AudioPathTest& t) {
                    t.signIn();
                    // The question for the microphone is left open, so the sample stays in its
                    // preparing state while the check is made.
                    t.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
                    t.command("recordVoiceSampleAsync", {"10"});
                    ASSERT_TRUE(t.model->sample->preparing());
                  },
                  "input", DesktopModel::kAudioBusy},
        GuardCase{"MeetingCaptureRunning",
                  [](AudioPathTest& t) {
                    auto started = testing_support::startTask(t.model->roomCall({{"method", "start"}, {"turn", "t"}}));
                    // The start has to get as far as making roomFrames before the guard can see a
                    // running capture.
                    t.main.runUntilIdle();
                    ASSERT_TRUE(t.model->roomFrames);
                  },
                  "input", DesktopModel::kAudioBusy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPathTest, ASecondTestIsRefusedWhileOneRuns) {
  auto first = startTest("output");
  expectStarted(first);
  // Kept to compare by identity at the end: a test that had been replaced would be another object.
  auto running = model->testAudio;
  for (const char* kind : {"input", "output"}) {
    auto second = check(kind);
    EXPECT_EQ(second->error, DesktopModel::kAudioBusy) << kind;
  }
  // Even when the claim has gone some other way, the running test is not replaced.
  model->externalAudio.reset();
  EXPECT_EQ(check("input")->error, DesktopModel::kAudioBusy);
  EXPECT_EQ(model->testAudio, running);
}

// --- the output test ---------------------------------------------------------------------

TEST_F(AudioPathTest, TheOutputTestPlaysTheToneAndStopsAfterNineTenths) {
  auto outcome = startTest("output");
  expectStarted(outcome);
  auto test = model->testAudio;  // keeps its streams to look at after the stop
  ASSERT_TRUE(test);
  ASSERT_TRUE(model->externalAudio);

  auto scheduled = audio.outputStream().scheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  std::vector<int> tone;
  // Goes back to the 16-bit scale. A 16-bit value divided by 32768 is exact in a float, so the
  // cast does not lose a step for samples made that way.
  for (float f : scheduled[0]) tone.push_back(static_cast<int>(f * 32768.0f));
  ASSERT_EQ(tone.size(), 8000u);
  // The tone starts and ends at silence and is loudest around its middle: samples 3991 and 4009
  // lie nine to either side of sample 4000. The peak of 3599 is about 11 percent of full scale.
  EXPECT_EQ(std::vector<int>(tone.begin(), tone.begin() + 5), (std::vector<int>{0, 0, 0, 2, 3}));
  EXPECT_EQ(tone[4009], 3599);
  EXPECT_EQ(tone[3991], -3599);
  EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), 3599);
  EXPECT_EQ(*std::min_element(tone.begin(), tone.end()), -3599);
  EXPECT_EQ(std::vector<int>(tone.end() - 2, tone.end()), (std::vector<int>{0, 0}));

  // Brackets the stop without standing on its edge: 0.85 s is before the 0.9 s, and 0.95 s is
  // after it.
  main.advance(0.85);
  EXPECT_TRUE(testing());
  main.advance(0.1);
  EXPECT_FALSE(testing());
  EXPECT_FALSE(model->externalAudio);
  EXPECT_FALSE(audio.outputStream().isRunning()) << "the test's speakers stopped";
}

TEST_F(AudioPathTest, ARefusedToneEndsTheTest) {
  // Uses check and not startTest, because the start has to be caught halfway: its streams exist,
  // but the tone waits for the microphone's first audio.
  auto outcome = check("output");
  auto test = model->testAudio;
  audio.outputStream().pause();  // the speakers stop taking audio before the tone
  finishConversationAudio(outcome);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, kToneRefused);
  EXPECT_FALSE(model->testAudio);
  EXPECT_FALSE(model->externalAudio);
  // The failure lies with the speakers, yet the microphone of the same test must stop too.
  EXPECT_FALSE(audio.inputStream().isRunning());
}

TEST_F(AudioPathTest, AStartWithoutMicrophoneAudioEndsTheTest) {
  auto outcome = check("input");
  // No audio is given to the microphone, so the start gives up by itself; the added 0.1 s carries
  // the clock past the limit.
  main.advance(DesktopConversationAudio::kFirstAudioWait + 0.1);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, DesktopConversationAudio::kNoMicrophoneAudio);
  EXPECT_FALSE(model->testAudio);
  EXPECT_FALSE(model->externalAudio);
}

// --- the input test ---------------------------------------------------------------------

TEST_F(AudioPathTest, TheInputTestMeasuresTheMicrophoneUntilFiveAndAHalfSeconds) {
  auto outcome = startTest("input");
  expectStarted(outcome);
  // The audio that let the start finish leaves no level behind.
  EXPECT_EQ(check("level")->value->at("level"), 0.0);

  std::vector<float> loud(1024, 0.5f);
  audio.inputStream().pump(loud);
  main.runUntilIdle();
  auto level = check("level")->value->at("level").get<double>();
  // The bounds are loose on purpose: the samples pass through the test's audio path before they
  // are measured, so the reading has to be clearly loud and within the scale, not exactly 0.5.
  EXPECT_GT(level, 0.3);
  EXPECT_LE(level, 1.0);
  EXPECT_EQ(check("level")->value->at("level"), 0.0) << "each reading restarts the peak";

  // 5.4 s is still inside the limit of 5.5 s, and 5.6 s is past it.
  main.advance(5.4);
  EXPECT_TRUE(testing());
  main.advance(0.2);
  EXPECT_FALSE(testing());
  EXPECT_FALSE(model->externalAudio);
}

TEST_F(AudioPathTest, TheLevelIsTheLargestSampleOverFullScale) {
  // Feeds the meter directly, with no test running. The smallest sample is the edge case, since
  // its magnitude of 32768 does not fit in 16 bits, and it must give exactly 1.0.
  model->measureTestLevel(frameOf(-32768));
  EXPECT_EQ(model->testPeak, 1.0);
  model->testPeak = 0;
  auto frame = frameOf(16384);
  frame.push_back(0xff);  // an odd trailing byte is not a sample
  model->measureTestLevel(frame);
  // 16384 over 32768 is 0.5 and -8192 gives 0.25, so the peak stays at the larger one. A quieter
  // frame must not lower it.
  model->measureTestLevel(frameOf(-8192));
  EXPECT_EQ(model->testPeak, 0.5);
}

// --- cancel and the identity of the running test --------------------------------------------

TEST_F(AudioPathTest, CancelAnswersEmptyAndLeavesAClaimAlone) {
  claimed(*this);
  const auto claim = model->externalAudio;
  // With no test running, cancel still succeeds with an empty object. It ends only a path test, so
  // a claim taken by another command stays.
  auto outcome = check("cancel");
  EXPECT_EQ(*outcome->value, Json::object());
  EXPECT_EQ(model->externalAudio, claim);
}

TEST_F(AudioPathTest, ACancelDuringTheStartFailsItAndLeavesTheFieldsToTheirNewOwner) {
  auto outcome = check("input");
  ASSERT_FALSE(outcome->done);  // waiting for the microphone's first audio
  // Held beyond the cancel so that its microphone stream can still be examined at the end.
  auto test = model->testAudio;
  EXPECT_EQ(*check("cancel")->value, Json::object());
  EXPECT_FALSE(model->testAudio);
  EXPECT_FALSE(model->externalAudio);
  // Another owner takes the claim while the cancelled start is still waiting and has not yet
  // noticed its end.
  auto claim = command("beginExternalAudioAsync");
  ASSERT_EQ(claim->error, "");

  // One poll later the start wakes and ends as cancelled. Its clean-up must stop its own streams
  // but not clear the claim, which by now belongs to someone else.
  main.advance(DesktopConversationAudio::kFirstAudioPoll);
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_FALSE(model->testAudio);
  EXPECT_EQ(model->externalAudio, claim->value->get<std::string>());
  EXPECT_FALSE(audio.inputStream().isRunning());
}

TEST_F(AudioPathTest, AnEarlierTestsTimerDoesNotStopALaterTest) {
  expectStarted(startTest("output"));
  // While this is held, the later test cannot be given the same address, so comparing the two
  // pointers stays meaningful.
  auto earlier = model->testAudio;
  main.advance(0.3);
  EXPECT_EQ(*check("cancel")->value, Json::object());
  EXPECT_FALSE(audio.outputStream().isRunning()) << "the tone stops at once";
  expectStarted(startTest("input"));
  auto later = model->testAudio;

  main.advance(0.7);  // past the first test's 0.9 s
  EXPECT_EQ(model->testAudio, later);
  EXPECT_TRUE(model->externalAudio);
  // 0.7 and 5.5 make 6.2 s since the later test began, so its own timer has ended it.
  main.advance(5.5);
  EXPECT_FALSE(model->testAudio);
}

TEST_F(AudioPathTest, ReadDescribesTheRunningTestOrTheComputersDevices) {
  auto idle = check("read");
  EXPECT_EQ(idle->value->at("input"), "MacBook Pro Microphone");
  EXPECT_EQ(idle->value->at("output"), "MacBook Pro Speakers");
  EXPECT_FALSE(model->testAudio) << "reading starts nothing";

  expectStarted(startTest("input"));
  EXPECT_EQ(check("read")->value->at("output"), "MacBook Pro Speakers");
  // The system moves the test's speakers; the test moves them back at most once a second.
  auto desk = addDevice("Desk Speaker", platform::AudioTransport::usb, 0, 2);
  audio.outputStream().moveTo(desk);
  main.runUntilIdle();
  // The first move was put right by the test. This one follows without the clock having moved on,
  // so it is not put right, and the reading reports the lost route.
  audio.outputStream().moveTo(desk);
  // Compared as a whole object: once the route is lost, no device names are given beside it.
  EXPECT_EQ(*check("read")->value, (Json{{"routeLost", true}}));
}

TEST_F(AudioPathTest, ADisconnectEndsTheRunningTest) {
  expectStarted(startTest("output"));
  auto test = model->testAudio;
  ASSERT_EQ(finish("disconnectAsync")->error, "");
  EXPECT_FALSE(model->testAudio);
  EXPECT_FALSE(model->externalAudio);
  EXPECT_FALSE(audio.outputStream().isRunning());
  // A new test starts at once, which shows that the disconnect left neither a claim nor a running
  // test behind.
  expectStarted(startTest("input"));
}

}  // namespace
