// Starting a translation: the guards, a phone call on the headset, a
// face-to-face translation opening the adapter's USB output and the Mac's own
// microphone and speakers with the model re-checked after each wait, the
// Mac microphone's listening flag, the outputs' callbacks and their teardown.

#include <ostream>
#include <string>
#include <vector>

#include "headset/K7USB.h"
#include "tests/shell/ModelFixture.h"

using namespace model_testing;
using platform::Json;

namespace {

// What a start's outcome carries when it ends by cancellation. It is read from the exception
// itself, so the comparisons below follow its wording.
const std::string kCancelled = platform::CancellationError().what();

// Every test here begins signed in and with the headset connected, so a refusal or failure comes
// from what the test itself then changes.
class StartTest : public ModelFixture {
 public:
  void SetUp() override {
    ModelFixture::SetUp();
    signIn();
    connectHeadset();
  }
  // Hands back the outcome while the start may still be waiting, so a test can change the world
  // between two of its waits. A test that needs the end must run the world itself or call
  // finishConversationAudio.
  std::shared_ptr<testing_support::TaskOutcome<Json>> beginStart(const Json& options) {
    return command("startAsync", {platform::json::dump(options)});
  }
  // Whether the newest stream of its kind runs; a destroyed one does not.
  bool renderRunning() {
    // The count covers the case where no stream was ever made, and the catch covers one that has
    // since been destroyed. Both read as not running, so callers can use this after a teardown.
    try {
      return audio.renderStreamCount() > 0 && audio.renderStream().isRunning();
    } catch (const std::exception&) {
      return false;
    }
  }
  // An exception from looking up the input stream counts as not started, so this too can be asked
  // after the outputs are gone.
  bool microphoneStarted() {
    try {
      return audio.inputStream().isStarted();
    } catch (const std::exception&) {
      return false;
    }
  }
};

// --- the guards ------------------------------------------------------------------------------------

struct GuardCase {
  std::string name;
  // Runs on the connected fixture just before the start and sets up the one reason for refusal
  // that the case is about.
  std::function<void(StartTest&)> arrange;
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class StartGuardTest : public StartTest, public ::testing::WithParamInterface<GuardCase> {};

// Each case must give the same message and leave no trace. The request is for a face-to-face start
// because that is the mode that sets preparingConversation and opens a render stream, so a guard
// that ran too late would show up in either.
TEST_P(StartGuardTest, RefusesWithTheBusyMessageBeforeAnythingChanges) {
  GetParam().arrange(*this);
  // Read after arrange, so a change of default device made by the setup itself is not blamed on
  // the start.
  const auto defaults = defaultOutput();
  auto outcome = finish("startAsync", {platform::json::dump(callOptions("conversation"))}, 1);
  EXPECT_EQ(outcome->error, DesktopModel::kStartBusy);
  EXPECT_FALSE(model->preparingConversation);
  EXPECT_EQ(audio.renderStreamCount(), 0u);
  EXPECT_EQ(defaultOutput(), defaults);
}

INSTANTIATE_TEST_SUITE_P(
    Busy, StartGuardTest,
    ::testing::ValuesIn(std::vector<GuardCase>{
        {"NoConnection", [](StartTest& t) { t.model->connectionSerial.reset(); }},
        {"HeadsetSilentForMoreThanOneAndAHalfSeconds",
         [](StartTest& t) {
           // The connection is not dropped, it just goes quiet. Running 1.6 seconds goes 0.1 past
           // the one and a half in the case's name.
           t.headset->stall(true);
           t.world.runFor(1.6);
         }},
        {"TranslationRunning", [](StartTest& t) { t.model->session->translating = true; }},
        {"AudioClaimedByThePage", [](StartTest& t) { t.model->claimExternalAudio(); }},
        {"VoiceSamplePreparing",
         [](StartTest& t) {
           // Holding the answer to the microphone request keeps the sample in its preparing state,
           // which the assertion confirms before the start is tried.
           t.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
           t.command("recordVoiceSampleAsync", {"10"});
           ASSERT_TRUE(t.model->sample->preparing());
         }},
        {"AudioPathTestRunningWithoutItsClaim",
         [](StartTest& t) {
           // Beginning the test also sets externalAudio. Clearing that leaves the running test as
           // the sole reason to refuse; otherwise this would repeat the claimed-audio case.
           t.model->beginAudioPathTest(std::make_shared<DesktopConversationAudio>());
           t.model->externalAudio.reset();
         }},
    }),
    [](const auto& info) { return info.param.name; });

// The second request is for a phone call, which opens neither of these outputs, and it is still
// refused while the first is preparing. Its short 0.1 limit keeps it inside the first one's wait.
// The device never returns, so the first start then fails by itself and must clear
// preparingConversation.
TEST_F(StartTest, ASecondStartWhileTheOutputsOpenIsRefused) {
  audio.removeDevice(adapterAudio);  // the USB output waits for its device
  auto first = beginStart(callOptions("conversation"));
  ASSERT_TRUE(model->preparingConversation);
  auto second = finish("startAsync", {platform::json::dump(callOptions())}, 0.1);
  EXPECT_EQ(second->error, DesktopModel::kStartBusy);
  world.runUntil([&] { return first->done; }, 5);
  EXPECT_EQ(first->error, K7MacSDK::K7USB::kNotRecognised);  // the output's own error, unchanged
  EXPECT_FALSE(model->preparingConversation);
  EXPECT_FALSE(model->earbudOutput);
}

// --- phone call or face to face ------------------------------------------------------------------

struct ModeCase {
  std::string name;
  Json interactionMode;  // null: no key
  bool faceToFace;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class InteractionModeTest : public StartTest, public ::testing::WithParamInterface<ModeCase> {};

// The start is begun rather than finished in one go because a face-to-face one waits for the Mac
// audio's first sound, which finishConversationAudio sees through. The existence of the two output
// objects, the render stream and the default device must all agree on the mode.
TEST_P(InteractionModeTest, OpensTheOutputsOfItsMode) {
  const auto& c = GetParam();
  auto options = callOptions();
  if (!c.interactionMode.is_null()) options["interaction_mode"] = c.interactionMode;
  auto outcome = beginStart(options);
  finishConversationAudio(outcome);
  ASSERT_TRUE(outcome->done);
  ASSERT_EQ(outcome->error, "");
  EXPECT_TRUE(model->session->translating);
  EXPECT_EQ(model->session->conversationMode, c.faceToFace ? "listen" : "none");
  EXPECT_EQ(model->earbudOutput != nullptr, c.faceToFace);
  EXPECT_EQ(model->conversationAudio != nullptr, c.faceToFace);
  EXPECT_EQ(renderRunning(), c.faceToFace);
  // A phone call makes the headset the default device; face to face the Mac's own are.
  EXPECT_EQ(defaultOutput(), c.faceToFace ? macSpeakers : adapterAudio);
  EXPECT_EQ(model->audioRoute->isSelected, !c.faceToFace);
  if (c.faceToFace) {
    EXPECT_EQ(model->conversationAudio->inputID(), macMicrophone);
    EXPECT_EQ(model->conversationAudio->outputID(), macSpeakers);
  }
}

// A missing key, a number and an unknown word all fall back to a phone call without an error; of
// the values tried, "conversation" and "hands_free" open the face-to-face outputs.
INSTANTIATE_TEST_SUITE_P(Options, InteractionModeTest,
                         ::testing::ValuesIn(std::vector<ModeCase>{
                             {"Missing", nullptr, false},
                             {"NotText", 1, false},
                             {"Other", "push_to_talk", false},
                             {"Conversation", "conversation", true},
                             {"HandsFree", "hands_free", true},
                         }),
                         [](const auto& info) { return info.param.name; });

// --- staleness after each wait -------------------------------------------------------------------

TEST_F(StartTest, ADisconnectWhileTheUSBOutputOpensLeavesNothingOpen) {
  // Without its device the USB output stays in its wait, which leaves room for the disconnect to
  // arrive in the middle of the start.
  audio.removeDevice(adapterAudio);
  auto outcome = beginStart(callOptions("conversation"));
  auto disconnecting = command("disconnectAsync");
  // The device comes back after the disconnect was asked for, so the wait can end with success.
  // The expected error is therefore the cancellation from the check after the wait, not
  // kNotRecognised from running out of time. The id is stored again because the device was added
  // anew.
  adapterAudio = addDevice("Doruna K7 USB Audio", platform::AudioTransport::usb, 1, 2, std::string("Doruna_K7_") + kSerial);
  world.runUntil([&] { return outcome->done && disconnecting->done; }, 5);
  EXPECT_EQ(outcome->error, kCancelled);
  EXPECT_FALSE(model->preparingConversation);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(model->conversationAudio);
  EXPECT_FALSE(renderRunning());
  EXPECT_FALSE(model->session->translating);
}

// Same disconnect, one wait later: the USB output is already open here, so the cancelled start has
// it to close as well as the Mac's microphone and speakers.
TEST_F(StartTest, ADisconnectWhileTheMacAudioStartsStopsBothOutputs) {
  auto outcome = beginStart(callOptions("conversation"));
  ASSERT_TRUE(model->earbudOutput);  // opened; the Mac audio waits for its first sound
  auto disconnecting = command("disconnectAsync");
  finishConversationAudio(outcome);
  world.runUntil([&] { return outcome->done && disconnecting->done; }, 5);
  EXPECT_EQ(outcome->error, kCancelled);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(model->conversationAudio);
  EXPECT_FALSE(renderRunning());
  EXPECT_FALSE(microphoneStarted());
  EXPECT_FALSE(model->preparingConversation);
}

// The identity is cleared directly and no disconnect is sent, so the start has to notice the
// missing sign-in when its wait ends.
TEST_F(StartTest, ASignOutWhileTheMacAudioStartsIsCancelled) {
  auto outcome = beginStart(callOptions("conversation"));
  model->identity.clear();
  finishConversationAudio(outcome);
  EXPECT_EQ(outcome->error, kCancelled);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(renderRunning());
}

// The adapter's device is present, so the failure lies in finding the Mac's own devices. The error
// is the route's message, and the USB output must not outlive it.
TEST_F(StartTest, WithoutTheMacsOwnMicrophoneTheUSBOutputCloses) {
  audio.removeDevice(macMicrophone);
  auto outcome = finish("startAsync", {platform::json::dump(callOptions("conversation"))});
  EXPECT_EQ(outcome->error, DesktopAudioRoute::kComputerDevicesMessage);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(renderRunning());
  EXPECT_FALSE(model->preparingConversation);
}

// Without lane tickets the refusal comes from the session, after the outputs have been opened, so
// all of them have to be taken down again.
TEST_F(StartTest, ARefusedSessionStartTakesTheOutputsDown) {
  auto options = callOptions("conversation");
  options.erase("lane_tickets");
  auto outcome = beginStart(options);
  finishConversationAudio(outcome);
  EXPECT_EQ(outcome->error, "翻译会话或短期通道票据无效");
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(model->conversationAudio);
  EXPECT_FALSE(renderRunning());
  EXPECT_FALSE(microphoneStarted());
}

// --- the Mac microphone's listening flag --------------------------------------------------------

TEST_F(StartTest, TheMacMicrophoneListensOnlyWhileTheSessionListensAndHasStarted) {
  auto outcome = beginStart(callOptions("conversation"));
  finishConversationAudio(outcome);
  ASSERT_EQ(outcome->error, "");
  // The start command has already succeeded at this point, yet the state still says starting until
  // the lanes are ready. The microphone is open but must not listen in between.
  EXPECT_TRUE(model->snapshot()["starting"].get<bool>());
  EXPECT_FALSE(model->conversationAudio->listening()) << "lanes not ready yet";
  readyLanes();
  EXPECT_TRUE(model->conversationAudio->listening());
  finish("setConversationModeAsync", {"talk"});
  EXPECT_FALSE(model->conversationAudio->listening());
  // Going back from talking passes through draining-talk first, and the microphone stays off
  // during it.
  finish("setConversationModeAsync", {"listen"});
  EXPECT_EQ(model->session->conversationMode, "draining-talk");
  EXPECT_FALSE(model->conversationAudio->listening());
  // Sets the fields by hand to separate the two conditions: the mode is listen, but a draining
  // playout alone must keep the flag off. Plain assignments notify nobody, hence the explicit
  // sync.
  model->session->conversationMode = "listen";
  model->session->playoutDraining = true;
  model->syncConversationListening();
  EXPECT_FALSE(model->conversationAudio->listening());
}

// The assertion before the stop matters: without a running microphone the checks after it would
// prove nothing.
TEST_F(StartTest, TheOutputsEndWithTheFirstStateAfterTheStop) {
  startCall("conversation");
  ASSERT_TRUE(microphoneStarted());
  finish("stopAsync", {"user_stop"});
  EXPECT_FALSE(model->conversationAudio);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(renderRunning());
  EXPECT_FALSE(microphoneStarted());
}

// --- the outputs' callbacks ---------------------------------------------------------------------

TEST_F(StartTest, PlayedSpeechIsReportedPerLane) {
  // Speech played on the Mac's speakers counts for the local lane, and speech rendered to the
  // earbud for the peer lane. The world runs briefly after each so that the reports can reach the
  // session.
  startCall("conversation");
  finish("setConversationModeAsync", {"talk"});
  deliver("local", speechMessage("r1"));
  audio.outputStream().playBack(1);
  world.runFor(0.1);
  EXPECT_GT(model->session->hardwareBytes["local"], 0);

  finish("setConversationModeAsync", {"listen"});
  // Puts the session in listen at once, whatever draining the command above began.
  model->session->conversationMode = "listen";
  // 1600 samples of 16-bit mono are 3200 bytes, or 100 ms at 16 kHz. Rendering 1600 frames plays
  // them all, which gives the exact count expected below.
  model->earbudOutput->enqueue(tonePCM(1600, 16000), "r2", 1.0);
  audio.renderStream().render(1600);
  world.runFor(0.1);
  EXPECT_EQ(model->session->hardwareBytes["peer"], 3200);
}

// Losing the earbud's output ends the whole translation, so the Mac's audio is closed too although
// its own devices are still there.
TEST_F(StartTest, ALostUSBOutputStopsTheTranslationWithItsMessage) {
  startCall("conversation");
  audio.removeDevice(adapterAudio);  // the adapter's audio goes away
  world.runFor(0.1);
  EXPECT_FALSE(model->session->translating);
  EXPECT_EQ(model->session->lastStopReason, "hardware_playout_error");
  EXPECT_EQ(model->session->cloudDetail, DesktopModel::kEarbudLost);
  EXPECT_FALSE(model->earbudOutput);
  EXPECT_FALSE(model->conversationAudio);
}

// Unlike a lost USB output, speakers that move to another device do not stop the call: the session
// is marked incomplete and shows the message. Speech must be queued beforehand, so that there is
// an open sentence to fail.
TEST_F(StartTest, InterruptedSpeakersFailTheOpenSentencesAndTheTranslationGoesOn) {
  startCall("conversation");
  finish("setConversationModeAsync", {"talk"});
  deliver("local", speechMessage("r1"));
  ASSERT_GT(model->conversationAudio->queuedBytes(), 0);
  auto desk = addDevice("Desk Speaker", platform::AudioTransport::usb, 0, 2);
  audio.outputStream().moveTo(desk);
  world.runFor(1.5);  // the route is looked at again at most once a second
  EXPECT_TRUE(model->session->translating);
  EXPECT_EQ(model->session->cloudDetail, DesktopConversationAudio::kSpeakersInterrupted);
  EXPECT_TRUE(model->session->audioOutputIncomplete);
  EXPECT_TRUE(model->conversationAudio);
}

// The copied callbacks outlive their outputs and are called after a second start, like reports
// arriving late. They must neither add to the new call's byte counts nor stop it.
TEST_F(StartTest, AReportOfAnOutputThatWasReplacedIsIgnored) {
  startCall("conversation");
  auto oldRendered = model->earbudOutput->onRendered;
  auto oldFailure = model->earbudOutput->onFailure;
  auto oldPlayed = model->conversationAudio->onPlayed;
  finish("stopAsync", {"user_stop"});
  startCall("conversation");
  const auto before = model->session->hardwareBytes;
  oldRendered(3200, 100);
  oldPlayed(3200, 100);
  oldFailure();
  EXPECT_EQ(model->session->hardwareBytes, before);
  EXPECT_TRUE(model->session->translating);
  model->earbudOutput->onRendered(3200, 100);  // the current one counts
  // The peer lane may have no entry yet, in which case its count starts from zero and ends at
  // 3200.
  EXPECT_EQ(model->session->hardwareBytes["peer"], before.count("peer") ? before.at("peer") + 3200 : 3200);
}

// --- the audio-path test's claim ---------------------------------------------------------------------

TEST_F(StartTest, ADisconnectEndsARunningAudioPathTest) {
  // Beginning a test takes the external audio claim as well, so the disconnect has to clear both.
  // Ending the same test later returns false and leaves the claim the page has taken since.
  auto test = std::make_shared<DesktopConversationAudio>();
  model->beginAudioPathTest(test);
  ASSERT_TRUE(model->externalAudio);
  finish("disconnectAsync");
  EXPECT_FALSE(model->testAudio);
  EXPECT_FALSE(model->externalAudio);
  // The page's own claim afterwards is not the test's to give back.
  auto claim = finish("beginExternalAudioAsync");
  ASSERT_EQ(claim->error, "");
  EXPECT_FALSE(model->endAudioPathTest(test));
  EXPECT_EQ(model->externalAudio, claim->value->get<std::string>());
}

// Two separate checks are exercised. A different audio object does not end the running test, and
// the right one ends it but releases the claim only if it is still the test's own, so "page-claim"
// stays.
TEST_F(StartTest, AnEndingTestGivesBackOnlyItsOwnClaim) {
  auto test = std::make_shared<DesktopConversationAudio>();
  model->beginAudioPathTest(test);
  model->externalAudio = "page-claim";  // the page's claim replaced the test's meanwhile
  EXPECT_FALSE(model->endAudioPathTest(std::make_shared<DesktopConversationAudio>())) << "not the running test";
  EXPECT_EQ(model->testAudio, test);
  EXPECT_TRUE(model->endAudioPathTest(test));
  EXPECT_FALSE(model->testAudio);
  EXPECT_EQ(model->externalAudio, "page-claim");
}

}  // namespace
