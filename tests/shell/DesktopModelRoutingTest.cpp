// The callbacks the model installs on the session and the link, with the
// real session in a call on scripted lanes and the real link connected to a
// simulated headset: translated speech by conversation mode and the backlog
// rule, the queue depth per output, readiness and the default devices on
// every headset change, a playout backlog stopping the call, and which
// microphone reaches the session in each mode.

#include <ostream>
#include <string>
#include <vector>

#include "headset/K7HardwarePlayoutFailure.h"
#include "tests/shell/ModelFixture.h"

using namespace model_testing;
using platform::Json;

namespace {

class RoutingTest : public ModelFixture {
 public:
  void SetUp() override {
    ModelFixture::SetUp();
    signIn();
    connectHeadset();
  }

  // Starts a call: "" a phone call, "conversation" face to face (listening), "talk" face to face talking.
  void startIn(const std::string& mode) {
    startCall(mode.empty() ? "" : "conversation");
    if (mode == "talk") {
      ASSERT_EQ(finish("setConversationModeAsync", {"talk"})->error, "");
    }
  }

  std::int64_t captured(const std::string& lane) const {
    return model->session->snapshot()["inputMetrics"][lane].value("capturedMs", std::int64_t{0});
  }
};

// --- translated speech -------------------------------------------------------------------------------

struct SpeechCase {
  std::string name;
  std::string mode;  // as for startIn
  std::string lane;
  std::string output;  // "headset", "speakers" or "earbud"
  friend void PrintTo(const SpeechCase& c, std::ostream* os) { *os << c.name; }
};

class TranslatedSpeechTest : public RoutingTest, public ::testing::WithParamInterface<SpeechCase> {};

TEST_P(TranslatedSpeechTest, GoesToTheOutputOfItsLaneAndMode) {
  const auto& c = GetParam();
  startIn(c.mode);
  for (int i = 0; i < 5; ++i) deliver(c.lane, speechMessage("r1"));

  const std::int64_t headsetMS = model->headset->queueMS(c.lane);
  const std::int64_t speakersMS = model->conversationAudio ? model->conversationAudio->queuedBytes() * 1000 / 32000 : 0;
  const std::int64_t earbudMS = model->earbudOutput ? model->earbudOutput->queueMS() : 0;
  EXPECT_EQ(headsetMS > 0, c.output == "headset") << headsetMS;
  EXPECT_EQ(speakersMS > 0, c.output == "speakers") << speakersMS;
  EXPECT_EQ(earbudMS > 0, c.output == "earbud") << earbudMS;
  // The session asks the output that serves the lane.
  EXPECT_EQ(model->session->onPlayoutQueueMS(c.lane), headsetMS + speakersMS + earbudMS);
  ASSERT_EQ(model->session->playouts.size(), 1u);
  EXPECT_EQ(model->session->playouts.begin()->second.playedBytes, 5 * 960) << "every chunk was taken";
}

INSTANTIATE_TEST_SUITE_P(Modes, TranslatedSpeechTest,
                         ::testing::ValuesIn(std::vector<SpeechCase>{
                             {"PhoneCallLocal", "", "local", "headset"},
                             {"PhoneCallPeer", "", "peer", "headset"},
                             // The session plays the other side's translation while listening,
                             // the user's own while talking.
                             {"ListenPeer", "conversation", "peer", "earbud"},
                             {"TalkLocal", "talk", "local", "speakers"},
                         }),
                         [](const auto& info) { return info.param.name; });

// The model's own choice for every face-to-face mode and lane, whatever the
// session routes: the user's side on the speakers, the other on the earbud.
struct FaceToFaceCase {
  std::string name;
  std::string mode;
  std::string lane;
  std::string output;
  friend void PrintTo(const FaceToFaceCase& c, std::ostream* os) { *os << c.name; }
};

class FaceToFaceOutputTest : public RoutingTest, public ::testing::WithParamInterface<FaceToFaceCase> {};

TEST_P(FaceToFaceOutputTest, TakesTheChunkOnTheLanesOutput) {
  const auto& c = GetParam();
  startIn("conversation");
  model->session->conversationMode = c.mode;
  EXPECT_TRUE(model->session->onPCM(c.lane, "r1", platform::Bytes(640, 1)));
  EXPECT_EQ(model->conversationAudio->queuedBytes(), c.output == "speakers" ? 640 : 0);
  EXPECT_EQ(model->earbudOutput->queueMS(), c.output == "earbud" ? 20 : 0);
  EXPECT_EQ(model->headset->queueMS(c.lane), 0);
  EXPECT_EQ(model->session->onPlayoutQueueMS(c.lane), 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaceToFaceOutputTest,
                         ::testing::ValuesIn(std::vector<FaceToFaceCase>{
                             {"ListenLocal", "listen", "local", "speakers"},
                             {"ListenPeer", "listen", "peer", "earbud"},
                             {"TalkLocal", "talk", "local", "speakers"},
                             {"TalkPeer", "talk", "peer", "earbud"},
                             {"DrainingTalkLocal", "draining-talk", "local", "speakers"},
                             {"DrainingTalkPeer", "draining-talk", "peer", "earbud"},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(RoutingTest, TheEarbudKeepsTheGainEachChunkWasQueuedWith) {
  startIn("conversation");
  deliver("peer", speechMessage("r1"));
  ASSERT_EQ(finish("setGainAsync", {"1", "0.5"})->error, "");
  EXPECT_EQ(model->gainPeer, 0.5);
  deliver("peer", speechMessage("r1"));
  // Pull both chunks as the audio thread would: the second at half the level.
  auto rendered = audio.renderStream().render(640);
  float first = 0, second = 0;
  for (std::size_t i = 0; i < 320; ++i) first = std::max(first, std::abs(rendered[i]));
  for (std::size_t i = 320; i < 640; ++i) second = std::max(second, std::abs(rendered[i]));
  EXPECT_GT(first, 0.1f);
  EXPECT_NEAR(second, first / 2, 0.01);
}

TEST_F(RoutingTest, ACancelOfTheLocalLaneFaceToFaceEmptiesTheWholeSpeakerQueue) {
  startIn("talk");
  deliver("local", speechMessage("r1"));
  deliver("local", speechMessage("r2"));
  ASSERT_GT(model->conversationAudio->queuedBytes(), 0);
  model->session->onCancelAudio("local", std::string("r1"));
  EXPECT_EQ(model->conversationAudio->queuedBytes(), 0);
}

// A full output refuses a chunk; only a voice preview is told to play out
// what it has queued, with the backlog message.
struct BacklogCase {
  std::string name;
  bool preview;
  friend void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.name; }
};

class BacklogTest : public RoutingTest, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(BacklogTest, AFullHeadsetQueueRefusesTheChunk) {
  auto options = callOptions();
  if (GetParam().preview) {
    model->session->previewFixture = tonePCM(16000, 16000);
    options["selection"]["purpose"] = "voice_preview";
  }
  ASSERT_EQ(command("startAsync", {platform::json::dump(options)})->error, "");
  readyLanes();
  ASSERT_TRUE(model->session->hardwarePlaybackStarted);
  for (std::size_t size : {32000u, 640u})
    while (model->headset->offer("peer", "filler", platform::Bytes(size, 0))) {
    }
  ASSERT_LT(model->headset->availablePCMBytes("peer"), 640);

  EXPECT_FALSE(model->session->onPCM("peer", "r1", platform::Bytes(640, 1)));
  EXPECT_EQ(model->session->playoutDraining, GetParam().preview);
  EXPECT_EQ(model->session->cloudDetail == DesktopModel::kBacklog, GetParam().preview);
}

INSTANTIATE_TEST_SUITE_P(Purposes, BacklogTest,
                         ::testing::Values(BacklogCase{"Call", false}, BacklogCase{"VoicePreview", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RoutingTest, WithoutItsOutputsAFaceToFaceLaneRefusesEverythingAndHasNoQueue) {
  startIn("conversation");
  model->teardownConversation();
  for (const char* lane : {"local", "peer"}) {
    EXPECT_FALSE(model->routeTranslatedPCM(lane, "r1", platform::Bytes(640, 1))) << lane;
    EXPECT_EQ(model->playoutQueueMS(lane), 0) << lane;
  }
}

// --- headset changes ----------------------------------------------------------------------------

TEST_F(RoutingTest, AReadyHeadsetKeepsTheDefaultsAndALostOnePutsThemBack) {
  startIn("");
  ASSERT_EQ(defaultOutput(), adapterAudio);  // a phone call makes the headset the default device
  model->headset->onChange();
  EXPECT_EQ(defaultOutput(), adapterAudio);
  EXPECT_TRUE(model->session->hardwareReady);

  headset->dropConnection();
  world.runFor(0.5);
  EXPECT_EQ(defaultInput(), macMicrophone);
  EXPECT_EQ(defaultOutput(), macSpeakers);
  EXPECT_FALSE(model->session->hardwareReady);
  EXPECT_FALSE(model->session->translating);
  EXPECT_EQ(model->session->lastStopReason, "hardware_disconnected");
  EXPECT_FALSE(lastState()["connected"].get<bool>());
  EXPECT_EQ(lastState()["hardwareDetail"], "耳机已断开，翻译已停止");
}

TEST_F(RoutingTest, APlayoutBacklogStopsTheCallWithItsMessage) {
  startIn("");
  model->headset->handleResult(K7MacSDK::K7HardwarePlayoutFailure(model->headset->engine->revision()));
  EXPECT_FALSE(model->session->translating);
  EXPECT_EQ(model->session->lastStopReason, "hardware_playout_error");
  EXPECT_EQ(model->session->cloudDetail, "耳机译声回传积压，请检查连接后重试");
  EXPECT_EQ(model->session->playoutFailureCode, "hardware_queue_full");
  EXPECT_TRUE(model->session->hardwareReady) << "the link stays up";
}

// --- microphones -------------------------------------------------------------------------------

TEST_F(RoutingTest, APhoneCallTakesBothHeadsetLanes) {
  startIn("");
  world.runFor(1.0);
  EXPECT_GT(captured("local"), 500);
  EXPECT_GT(captured("peer"), 500);
}

TEST_F(RoutingTest, ListeningTakesOnlyTheMacMicrophone) {
  startIn("conversation");
  ASSERT_TRUE(model->conversationAudio->listening());
  world.runFor(1.0);  // the headset sends both lanes meanwhile
  EXPECT_EQ(captured("local"), 0);
  EXPECT_EQ(captured("peer"), 0);
  speakIntoMac(1.0);
  EXPECT_GT(captured("peer"), 500);
  EXPECT_EQ(captured("local"), 0);
}

TEST_F(RoutingTest, TalkingTakesOnlyTheHeadsetMicrophone) {
  startIn("talk");
  EXPECT_FALSE(model->conversationAudio->listening());
  speakIntoMac(1.0);
  EXPECT_GT(captured("local"), 500);
  EXPECT_EQ(captured("peer"), 0);
}

}  // namespace
