/*
 * Pins the shape and the values of the JSON that `snapshot()` returns: on a fresh session, in the
 * middle of a call and after a stop. A table pairs each top-level key with its JSON type, and a
 * shared helper holds the snapshot against it before the first two tests look at values. The
 * mid-call test writes the session's fields directly instead of driving a call, so the expected
 * numbers follow from the inputs set just before. Time passes when a test advances `main`.
 */
#include <gtest/gtest.h>

#include "tests/live/SessionFixture.h"

using platform::Json;

namespace {

enum class Type { boolean, integer, number, string, object, array };

// Integer and float count as different kinds, so a counter that turns into 3.0, or a speed written
// as a plain 1, fails even though the values are equal.
bool hasType(const Json& value, Type type) {
  switch (type) {
    case Type::boolean: return value.is_boolean();
    case Type::integer: return value.is_number_integer();
    case Type::number: return value.is_number_float();  // doubles stay doubles, even when whole
    case Type::string: return value.is_string();
    case Type::object: return value.is_object();
    case Type::array: return value.is_array();
  }
  // Reached only for a value outside the enumerators, since each case above returns; the key then
  // fails its type check.
  return false;
}

// Adding, removing or retyping a snapshot key means changing this table, and the pinned count in
// the helper if the number of keys moves. Nested objects get just their outer type here; the
// helper looks inside four of them.
const std::vector<std::pair<std::string, Type>> kStateKeys = {
    {"ready", Type::boolean}, {"connected", Type::boolean}, {"translating", Type::boolean},
    {"starting", Type::boolean}, {"finishing", Type::boolean}, {"startOptions", Type::object},
    {"remainingSeconds", Type::integer}, {"cloudState", Type::string}, {"cloudDetail", Type::string},
    {"lastStopReason", Type::string}, {"liveSessionId", Type::string}, {"continuous", Type::boolean},
    {"elapsedSeconds", Type::integer}, {"sessionStartedAtMs", Type::number}, {"approvedSeconds", Type::integer},
    {"renewalAvailable", Type::boolean}, {"renewalBlockedReason", Type::string}, {"startBlockedReason", Type::string},
    {"previewBlockedReason", Type::string}, {"callAudioRouteWarning", Type::string}, {"purpose", Type::string},
    {"languageChanging", Type::boolean}, {"peerVoice", Type::string}, {"peerVoiceMode", Type::string},
    {"peerVoicePreset", Type::boolean}, {"peerVoiceChoices", Type::array}, {"turns", Type::array},
    {"mode", Type::integer}, {"localLanguage", Type::string}, {"peerLanguage", Type::string},
    {"conversationMode", Type::string}, {"pushToTalkSupported", Type::boolean}, {"handsFree", Type::boolean},
    {"conversationFinalizing", Type::boolean}, {"historySavingFailed", Type::boolean},
    {"historyCount", Type::integer}, {"firstTextMs", Type::integer}, {"firstAudioMs", Type::integer},
    {"queueMs", Type::integer}, {"discardedAudioMs", Type::integer}, {"audioOutputIncomplete", Type::boolean},
    {"pendingPlaybackAtStopMs", Type::integer}, {"inputDroppedAudioMs", Type::integer},
    {"inputMetrics", Type::object}, {"hardwarePlayoutFailureCode", Type::string},
    {"pendingAudioDSPTasks", Type::integer}, {"pendingAudioDSPBytes", Type::integer},
    {"localPlaybackSpeed", Type::number}, {"peerPlaybackSpeed", Type::number}, {"playbackSpeed", Type::object},
    {"playback", Type::object}, {"gain", Type::object}, {"localHardwareAudioMs", Type::integer},
    {"peerHardwareAudioMs", Type::integer}, {"hardwarePlaybackAckAvailable", Type::boolean},
    {"hardwareAudioSemantics", Type::string}, {"localCloudAudioMs", Type::integer},
    {"peerCloudAudioMs", Type::integer}, {"localCompletedAudioResponses", Type::integer},
    {"peerCompletedAudioResponses", Type::integer}, {"localCancelledAudioResponses", Type::integer},
    {"peerCancelledAudioResponses", Type::integer}, {"previewComplete", Type::boolean},
    {"previewInputComplete", Type::boolean}, {"previewSpeechPackets", Type::integer},
    {"overlayVisible", Type::boolean}, {"overlayCollapsed", Type::boolean},
};

// A fatal check in here leaves this helper but not the calling test, which goes on to its own
// expectations.
void expectPinnedKeys(const Json& state) {
  // Without the literal, a key dropped from both the session and the table would pass unnoticed.
  ASSERT_EQ(kStateKeys.size(), 67u);
  // No name is listed twice, so equal sizes plus the presence of each listed key leave no room for
  // an unlisted one.
  EXPECT_EQ(state.size(), kStateKeys.size());
  for (const auto& [key, type] : kStateKeys) {
    ASSERT_TRUE(state.contains(key)) << key;
    EXPECT_TRUE(hasType(state[key], type)) << key << " is " << state[key].type_name();
  }
  for (const char* lane : {"local", "peer"}) {
    EXPECT_TRUE(state["playbackSpeed"][lane].is_number_float());
    EXPECT_TRUE(state["gain"][lane].is_number_float());
    EXPECT_TRUE(state["inputMetrics"][lane].is_object());
  }
  for (const char* flag : {"micOriginal", "micTranslated", "spkOriginal", "spkTranslated"})
    EXPECT_TRUE(state["playback"][flag].is_boolean());
}

class SessionState : public SessionFixture {};

TEST_F(SessionState, FreshSession) {
  auto state = session->snapshot();
  expectPinnedKeys(state);
  EXPECT_EQ(state["ready"], false);
  EXPECT_EQ(state["cloudState"], "STOPPED");
  EXPECT_EQ(state["remainingSeconds"], -1);
  EXPECT_EQ(state["firstTextMs"], -1);
  EXPECT_EQ(state["turns"], Json::array());
  EXPECT_EQ(state["startBlockedReason"], "请先登录并准备企业");
  // Both lanes appear as empty objects even without a client; the helper's check of each lane
  // depends on that.
  EXPECT_EQ(state["inputMetrics"], (Json{{"local", Json::object()}, {"peer", Json::object()}}));
  EXPECT_EQ(state["playback"], (Json{{"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", false},
                                     {"spkTranslated", true}}));
  EXPECT_EQ(state["queueMs"], 0);
  EXPECT_EQ(state["hardwareAudioSemantics"], "sdk_enqueue_only");
  EXPECT_EQ(state["historyCount"], 0);
}

TEST_F(SessionState, MidCall) {
  configure();
  session->hardwareReady = true;
  beginCall("live_0f");
  session->sessionStartedUptime = main.now();
  session->recordStartedAt = 1767225600000.0;
  session->hardwarePlaybackStarted = true;
  session->clients["local"] = std::make_shared<QuorvaneLiveClient>();
  session->clients["peer"] = std::make_shared<QuorvaneLiveClient>();
  // With one of two lanes ready the call still counts as starting and shows CONNECTING, until
  // "peer" joins near the end.
  session->readyLanes = {"local"};
  // Odd numbers are local turns and even ones peer turns. The snapshot carries the newest 80 of
  // the 100, so it begins with local turn 21, followed by peer turn 22.
  for (int i = 1; i <= 100; ++i) {
    session->appendTurn(i % 2 ? "local" : "peer", "1:t" + std::to_string(i));
    session->turns.back().sourceText = "turn " + std::to_string(i);
  }
  // Bytes become milliseconds at 32 to one, rounded down: 31999 gives 999 here, and the 64031
  // processed bytes give 2000.
  session->discardedBytes = 31999;
  session->hardwareBytes = {{"local", 32000}};
  session->processedBytes = {{"peer", 64031}};
  // The larger lane is reported, not the sum: 320 bytes are 10 ms and 3200 are 100 ms, so 100 is
  // expected rather than 110. `queueMs` likewise takes 120 out of 120 and 40.
  session->droppedInputBytes = {{"local", 320}, {"peer", 3200}};
  session->playoutQueueMS = {{"local", 120}, {"peer", 40}};
  // The local lane has no entry, so its speed must fall back to 1.0.
  session->playbackSpeeds = {{"peer", 1.25}};
  // A stale entry for a lane that also has a client, so that picking the wrong source would show
  // in the result.
  session->retainedInputMetrics["peer"] = Json{{"old", 1}};
  session->conversationMode = "draining-talk";
  session->packet = Json{{"interaction_mode", "hands_free"}};
  // The clock now stands 2.5 s after the start recorded above; elapsed time drops the fraction and
  // reads 2.
  main.advance(2.5);

  auto state = session->snapshot();
  expectPinnedKeys(state);
  EXPECT_EQ(state["translating"], true);
  EXPECT_EQ(state["starting"], true);
  EXPECT_EQ(state["cloudState"], "CONNECTING");
  EXPECT_EQ(state["elapsedSeconds"], 2);
  EXPECT_EQ(state["sessionStartedAtMs"], 1767225600000.0);
  EXPECT_EQ(state["liveSessionId"], "live_0f");
  EXPECT_EQ(state["startBlockedReason"], "");
  ASSERT_EQ(state["turns"].size(), 80u);
  EXPECT_EQ(state["turns"][0]["source_text"], "turn 21");
  EXPECT_EQ(state["turns"][79]["source_text"], "turn 100");
  EXPECT_EQ(state["turns"][0]["source_language"], "zh");
  EXPECT_EQ(state["turns"][1]["source_language"], "en");  // a peer turn speaks the peer language
  EXPECT_EQ(state["discardedAudioMs"], 999);
  EXPECT_EQ(state["localHardwareAudioMs"], 1000);
  EXPECT_EQ(state["peerHardwareAudioMs"], 0);
  EXPECT_EQ(state["peerCloudAudioMs"], 2000);
  EXPECT_EQ(state["inputDroppedAudioMs"], 100);
  EXPECT_EQ(state["queueMs"], 120);
  EXPECT_EQ(state["localPlaybackSpeed"], 1.0);
  EXPECT_EQ(state["peerPlaybackSpeed"], 1.25);
  // A live client wins over retained metrics.
  EXPECT_EQ(state["inputMetrics"]["peer"], session->clients["peer"]->metrics());
  EXPECT_EQ(state["handsFree"], true);
  EXPECT_EQ(state["conversationFinalizing"], true);

  // Both lanes ready gives READY. Draining then takes precedence over it, although neither lane
  // stops being ready.
  session->readyLanes.insert("peer");
  EXPECT_EQ(session->snapshot()["cloudState"], "READY");
  EXPECT_EQ(session->snapshot()["starting"], false);
  session->playoutDraining = true;
  EXPECT_EQ(session->snapshot()["cloudState"], "FINISHING");
  EXPECT_EQ(session->snapshot()["finishing"], true);
}

// The stop has to keep a lane's metrics when it closes the client; otherwise the snapshot would
// have nothing to show for that lane.
TEST_F(SessionState, AfterAStopTheClosedLanesMetricsStay) {
  configure();
  beginCall();
  session->clients["local"] = std::make_shared<QuorvaneLiveClient>();
  session->stop("user_stop");
  auto state = session->snapshot();
  EXPECT_EQ(state["elapsedSeconds"], 0);
  EXPECT_EQ(state["cloudState"], "STOPPED");
  EXPECT_EQ(state["cloudDetail"], "翻译已结束");
  // This client never connected, so its metrics equal those of a newly built one.
  EXPECT_EQ(state["inputMetrics"]["local"], QuorvaneLiveClient().metrics());
  EXPECT_EQ(session->retainedInputMetrics.count("local"), 1u);
}

}  // namespace
