// Lane events applied to the session: the filter, captions into turns,
// translated speech, cancellations, cloud session messages, the other cases,
// and the back-pressure of the responses queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/live/CallFixture.h"

using platform::Json;
using Event = QuorvaneLiveEvent;

namespace {

// The final flag reaches just the parts that are present: a final caption with a source and no
// translation has sourceFinal true and translationFinal false. An absent part is nullopt, which
// differs from an empty string.
Event caption(std::string turn, std::optional<std::string> source, std::optional<std::string> translation = {},
              std::optional<std::string> replaces = {}, bool final = false) {
  bool sourceFinal = final && source.has_value();
  bool translationFinal = final && translation.has_value();
  return {Event::Caption{std::move(turn), std::move(replaces), std::move(source), sourceFinal, std::move(translation),
                         translationFinal}};
}
// A chunk of speech for one response. The content is filler; the tests look at who takes it and
// when, and a size of 0 gives an event with no sound in it.
Event audio(std::string response, std::size_t bytes = 960) {
  return {Event::Audio{std::move(response), platform::Bytes(bytes, 1)}};
}
Event audioEnd(std::string response, bool cancelled) { return {Event::AudioEnd{std::move(response), cancelled}}; }

// Runs each test inside a started call. The log is cleared after the start, so the logged
// callbacks and the counts of states begin with the test's own events.
class LaneEvents : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    start();
    clearLog();
  }
  // Goes straight to handleEvent and so skips the generation and epoch check of laneEventSink.
  // That is why a test can hand in a caption of epoch 2 without preparing the lane for it.
  void handle(const std::string& lane, const Event& event, std::int64_t epoch = 1) {
    session->handleEvent(lane, event, epoch);
  }
  // One line per turn in display order, as "lane epoch:turn source|translation". Comparing whole
  // lists checks the order and the number of turns along with their texts.
  std::vector<std::string> turnLines() const {
    std::vector<std::string> lines;
    for (const auto& t : session->turns)
      lines.push_back(t.lane + " " + t.sourceID + " " + t.sourceText + "|" + t.translatedText);
    return lines;
  }
  // The key joins generation, lane, epoch and response, so the same response name on another lane
  // or from an earlier call is a different entry in playouts and cancelledAudio. It reads the
  // current generation, so take it after the call has started.
  std::string keyOf(const std::string& lane, const std::string& response, std::int64_t epoch = 1) const {
    return QuorvaneLiveSession::responseKey(session->generation, lane, epoch, response);
  }
};

// Describes the sink's origin, which is fixed when the sink is made, against the session's present
// generation and lane epochs.
struct FilterCase {
  std::string name;
  std::int64_t generationBack;  // how many generations the sink is behind
  std::int64_t epoch;
  std::string lane;
  bool handled;
};
QUORVANE_PRINT_BY_NAME(FilterCase)
class LaneEventFilter : public LaneEvents, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LaneEventFilter, PassesOnlyEventsOfTheCurrentCallAndLaneClient) {
  const auto& c = GetParam();
  // Moves the lane to its second client, so that a sink made with epoch 1 stands for the client
  // that was replaced.
  session->laneEpochs["local"] = 2;
  auto sink = QuorvaneLiveSession::laneEventSink(session, session->generation - c.generationBack, c.lane, c.epoch);
  sink(caption("t1", "你好"));
  // A caption that passes creates one turn and publishes one state. One that is filtered out must
  // do neither, since a publish alone would already be a visible effect.
  EXPECT_EQ(session->turns.size(), c.handled ? 1u : 0u);
  EXPECT_EQ(states.size(), c.handled ? 1u : 0u);
}

// Each refused case fails for its own reason. PreviousCall has the right epoch 2 but a generation
// one too low, ReplacedClient has the right generation but epoch 1 where the lane is at 2, and
// LaneWithoutEpoch names a lane for which the test sets no epoch.
INSTANTIATE_TEST_SUITE_P(Events, LaneEventFilter,
                         ::testing::Values(FilterCase{"CurrentClient", 0, 2, "local", true},
                                           FilterCase{"ReplacedClient", 0, 1, "local", false},
                                           FilterCase{"PreviousCall", 1, 2, "local", false},
                                           FilterCase{"LaneWithoutEpoch", 0, 1, "other", false}),
                         [](const auto& info) { return info.param.name; });

// The sink may outlive its session, because a lane can still deliver after the session is
// released. There is nothing left to inspect, so the test passes when the call simply returns.
TEST_F(LaneEvents, SinkOfAGoneSessionDoesNothing) {
  auto gone = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{defaults, makeHistory, dspQueue});
  auto sink = QuorvaneLiveSession::laneEventSink(gone, gone->generation, "local", 1);
  gone.reset();
  sink(caption("t1", "你好"));
}

TEST_F(LaneEvents, NothingIsHandledOnceTheCallEnded) {
  session->stop("user_stop");
  // Stopping writes to the log itself, so it is cleared here and anything found later comes from
  // the two late events.
  clearLog();
  handle("local", caption("t1", "你好"));
  handle("local", {QuorvaneLiveFailure{"cloud_error", "x"}});
  EXPECT_TRUE(log.empty());
}

// One caption as a lane sends it. A missing source or translation leaves that text of the turn
// alone, while an empty string overwrites it; replaces names an earlier turn that this one takes
// over.
struct CaptionStep {
  std::string lane;
  std::int64_t epoch;
  std::string turn;
  std::optional<std::string> source;
  std::optional<std::string> translation = {};
  std::optional<std::string> replaces = {};
  bool clearFirst = false;  // the user clears the turns before this caption
};
struct CaptionCase {
  std::string name;
  std::vector<CaptionStep> steps;
  std::vector<std::string> turns;
};
QUORVANE_PRINT_BY_NAME(CaptionCase)
class CaptionSequences : public LaneEvents, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionSequences, BecomeTurns) {
  for (const auto& step : GetParam().steps) {
    if (step.clearFirst) session->clearTurns();
    // The final flag is left out, so every step is a partial caption and the cases concern the
    // turns, not the saving.
    handle(step.lane, caption(step.turn, step.source, step.translation, step.replaces), step.epoch);
  }
  EXPECT_EQ(turnLines(), GetParam().turns);
}

// Shortens the table below, where an absent text has to be told apart from "".
const std::nullopt_t none = std::nullopt;

// A turn is found by lane, epoch and cloud turn together, so t1 on two lanes or in two epochs
// gives two turns. A replacement takes the old turn's place: with t1 and t2 shown, t3 replacing t1
// yields t3, t2. If the new turn is already shown, the old one is removed instead, which leaves
// just t2. After the user clears the turns, a late caption for t1 must not bring it back, while
// the unknown t2 still appears.
INSTANTIATE_TEST_SUITE_P(
    Events, CaptionSequences,
    ::testing::Values(
        CaptionCase{"PartsUpdateOneTurn",
                    {{"local", 1, "t1", "你好"}, {"local", 1, "t1", none, "hello"}, {"local", 1, "t1", "你好吗"}},
                    {"local 1:t1 你好吗|hello"}},
        CaptionCase{"EmptyTextClears", {{"local", 1, "t1", "a", "x"}, {"local", 1, "t1", none, ""}}, {"local 1:t1 a|"}},
        CaptionCase{"ReplaceRenamesInPlace",
                    {{"local", 1, "t1", "a"}, {"local", 1, "t2", "b"}, {"local", 1, "t3", "c", none, "t1"}},
                    {"local 1:t3 c|", "local 1:t2 b|"}},
        CaptionCase{"ReplaceRemovesWhenTheNewTurnExists",
                    {{"local", 1, "t1", "a"}, {"local", 1, "t2", "b"}, {"local", 1, "t2", "b2", none, "t1"}},
                    {"local 1:t2 b2|"}},
        CaptionCase{"ReplacingItselfKeepsTheTurn",
                    {{"local", 1, "t1", "a"}, {"local", 1, "t1", "b", none, "t1"}},
                    {"local 1:t1 b|"}},
        CaptionCase{"ReplaceStaysInItsLane",
                    {{"peer", 1, "t1", "a"}, {"local", 1, "t2", "b", none, "t1"}},
                    {"peer 1:t1 a|", "local 1:t2 b|"}},
        CaptionCase{"ReplaceOfAnUnknownTurnStartsOne", {{"local", 1, "t9", "x", none, "t0"}}, {"local 1:t9 x|"}},
        CaptionCase{"SameCloudTurnOnTwoLanes",
                    {{"local", 1, "t1", "a"}, {"peer", 1, "t1", "b"}},
                    {"local 1:t1 a|", "peer 1:t1 b|"}},
        CaptionCase{"NewEpochStartsANewTurn",
                    {{"local", 1, "t1", "a"}, {"local", 2, "t1", "b"}},
                    {"local 1:t1 a|", "local 2:t1 b|"}},
        CaptionCase{"DeletedTurnsStayDeleted",
                    {{"local", 1, "t1", "a"}, {"local", 1, "t1", "b", none, none, true}, {"local", 1, "t2", "c"}},
                    {"local 1:t2 c|"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneEvents, TurnsKeepTheNewest200AndTextsTheirFirst4000Characters) {
  // The loop sends 201 captions, t0 to t200. The list holds 200, so t0 falls out at the front and
  // t1 becomes the oldest.
  for (int i = 0; i <= 200; ++i) handle("local", caption("t" + std::to_string(i), "a"));
  ASSERT_EQ(session->turns.size(), 200u);
  EXPECT_EQ(session->turns.front().sourceID, "1:t1");
  EXPECT_EQ(session->turns.back().sourceID, "1:t200");

  // This character takes three bytes in UTF-8, so 4001 of them are 12003 bytes. The expected text
  // is 12000 bytes long: the limit counts characters, and a limit in bytes would cut far earlier
  // and could split one.
  std::string long4001;
  for (int i = 0; i < 4001; ++i) long4001 += "字";
  // The peer lane speaks the other language, so its turn runs from en to zh. The same long string
  // in both parts shows that source and translation are cut alike.
  handle("peer", caption("p1", long4001, long4001));
  const auto& turn = session->turns.back();
  EXPECT_EQ(turn.sourceText, long4001.substr(0, long4001.size() - 3));
  EXPECT_EQ(turn.translatedText, turn.sourceText);
  EXPECT_EQ(turn.sourceLanguage, "en");
  EXPECT_EQ(turn.targetLanguage, "zh");
}

// firstTextMS is the time from the start of input to the first translated text, with -1 meaning
// not measured yet. A source text alone does not count, nor does an empty translation.
TEST_F(LaneEvents, FirstTextWaitsForInputAndATranslation) {
  handle("local", caption("t1", none, "hello"));
  EXPECT_EQ(session->firstTextMS, -1);  // no input yet
  // Set by hand in place of real input. The clock is virtual, so the half second that follows
  // gives exactly 500 at the first translation that counts.
  session->inputStartedAt = main.now();
  main.advance(0.5);
  handle("local", caption("t2", "你好"));
  handle("local", caption("t3", none, ""));
  EXPECT_EQ(session->firstTextMS, -1);
  handle("local", caption("t4", none, "hello"));
  EXPECT_EQ(session->firstTextMS, 500);
}

TEST_F(LaneEvents, FinalCaptionsSaveTheCallAtOnceOthersLater) {
  handle("local", caption("t1", "你好"));
  // A partial caption leaves a deferred save pending, which shows as a live saveTask.
  EXPECT_TRUE(session->saveTask);
  // The final caption saves directly and drops the pending task. A final source is enough; this
  // caption carries no translation.
  handle("local", caption("t1", "你好。", none, none, true));
  EXPECT_FALSE(session->saveTask);
}

// The prepare step receives the response's key as well as the session, so a case can mark that
// very response as cancelled before its audio arrives.
struct AudioCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&, const std::string& key)> prepare;
  std::string lane;
  bool taken;
};
QUORVANE_PRINT_BY_NAME(AudioCase)
class TranslatedSpeech : public LaneEvents, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(TranslatedSpeech, IsTakenOnlyWhenTheCallPlaysThatLane) {
  readyAll();
  const auto& c = GetParam();
  // Computed before prepare runs, from the generation of the running call. The key must match the
  // one the session builds from the event, or the lookups below would miss the playout.
  auto key = keyOf(c.lane, "r1");
  c.prepare(*session, key);
  handle(c.lane, audio("r1"));
  // An entry in playouts is the sign that the audio was accepted; audio that is dropped must leave
  // no entry behind.
  EXPECT_EQ(session->playouts.count(key), c.taken ? 1u : 0u);
  if (c.taken) {
    const auto& playout = session->playouts.at(key);
    EXPECT_EQ(playout.lane, c.lane);
    EXPECT_EQ(playout.id, "r1");
    EXPECT_EQ(playout.epoch, 1);
  }
}

// Builds a prepare step that sets the conversation mode and ignores the key.
auto mode(std::string conversation) {
  return [conversation](QuorvaneLiveSession& s, const std::string&) { s.conversationMode = conversation; };
}

// Which lane is heard depends on the conversation mode. A plain call plays both, "talk" plays
// local and drops peer, and "listen" does the reverse. "draining-talk" still takes local, so
// speech that arrives while a talk turn is running out is not lost. Playback that has not started,
// or a cancelled response, refuses the audio even on a lane that would otherwise play.
INSTANTIATE_TEST_SUITE_P(
    Events, TranslatedSpeech,
    ::testing::Values(
        AudioCase{"CallTakesLocal", [](QuorvaneLiveSession&, const std::string&) {}, "local", true},
        AudioCase{"CallTakesPeer", [](QuorvaneLiveSession&, const std::string&) {}, "peer", true},
        AudioCase{"BeforePlaybackStarted",
                  [](QuorvaneLiveSession& s, const std::string&) { s.hardwarePlaybackStarted = false; }, "local",
                  false},
        AudioCase{"CancelledResponse",
                  [](QuorvaneLiveSession& s, const std::string& key) { s.cancelledAudio.insert(key); }, "local",
                  false},
        AudioCase{"TalkTakesLocal", mode("talk"), "local", true},
        AudioCase{"TalkDropsPeer", mode("talk"), "peer", false},
        AudioCase{"DrainingTalkTakesLocal", mode("draining-talk"), "local", true},
        AudioCase{"ListenDropsLocal", mode("listen"), "local", false},
        AudioCase{"ListenTakesPeer", mode("listen"), "peer", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneEvents, SpeechPublishesThrottledExceptForTheFirstAudio) {
  readyAll();
  // The periodic tick is cancelled so that the states counted below come from the speech events
  // alone.
  session->tickTask.cancel();
  session->inputStartedAt = main.now();
  main.advance(0.1);
  clearLog();
  handle("local", audio("r1"));
  // Input began 0.1 s earlier, hence 100. This first audio is published at once, without waiting
  // for the throttle.
  EXPECT_EQ(session->firstAudioMS, 100);
  EXPECT_EQ(states.size(), 1u);
  // Audio at the same moment and again 0.1 s later stays within the throttle, so the count remains
  // 1. The chunk after a further 0.15 s comes 0.25 s after the last publish and goes through.
  handle("local", audio("r1"));
  main.advance(0.1);
  handle("local", audio("r1"));
  EXPECT_EQ(states.size(), 1u);
  main.advance(0.15);
  handle("local", audio("r1"));
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(LaneEvents, EmptySpeechSetsNoFirstAudio) {
  readyAll();
  session->inputStartedAt = main.now();
  // A chunk of no bytes still opens a playout for its response, but nothing could be heard, so the
  // latency measurement must keep waiting for real sound.
  handle("local", audio("r1", 0));
  EXPECT_EQ(session->firstAudioMS, -1);
  EXPECT_EQ(session->playouts.size(), 1u);
}

TEST_F(LaneEvents, UncancelledEndOfAResponseNeverPublishes) {
  readyAll();
  handle("local", audio("r1"));
  // Empties the processing queue of the audio's own work, so the pending count at the end covers
  // just the jobs queued by the two end events.
  dspQueue->runAll();
  clearLog();
  handle("local", audioEnd("r1", false));
  handle("local", audioEnd("r2", false));  // a response that never spoke
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(dspQueue->pending(), 1u);  // the end of r1 goes to processing
}

// The cancel callback and the publish are repeated for a second cancellation, so the player is
// told again. The counter and the remembered key are not: one response counts as one cancellation.
TEST_F(LaneEvents, CancellationCountsOnceButCancelsEveryTime) {
  readyAll();
  handle("peer", audio("r1"));
  dspQueue->runAll();
  clearLog();
  handle("peer", audioEnd("r1", true));
  handle("peer", audioEnd("r1", true));
  EXPECT_EQ(log, (std::vector<std::string>{"cancel peer r1", "state", "cancel peer r1", "state"}));
  EXPECT_TRUE(session->playouts.empty());
  EXPECT_EQ(session->cancelledResponses, (std::map<std::string, std::int64_t>{{"peer", 1}}));
  EXPECT_EQ(session->cancelledAudioOrder, std::vector<std::string>{keyOf("peer", "r1")});
  EXPECT_EQ(dspQueue->pending(), 2u);  // each removes the response's processing state on its queue
  // Audio that was already on its way when the response was cancelled must not open the playout
  // again.
  handle("peer", audio("r1"));
  EXPECT_TRUE(session->playouts.empty());
}

// The memory of cancelled responses is bounded at 512, held as a set for lookup and a list for
// age. Both must drop the same key, or the set would grow or the order would name keys that are
// gone.
TEST_F(LaneEvents, The513thCancellationForgetsTheOldest) {
  readyAll();
  for (int i = 1; i <= 513; ++i) handle("local", audioEnd("r" + std::to_string(i), true));
  EXPECT_EQ(session->cancelledAudio.size(), 512u);
  EXPECT_EQ(session->cancelledAudioOrder.size(), 512u);
  EXPECT_EQ(session->cancelledAudioOrder.front(), keyOf("local", "r2"));
  EXPECT_FALSE(session->cancelledAudio.contains(keyOf("local", "r1")));
  // The counter is a total and not the size of the memory, so it reads 513 while 512 keys are
  // kept.
  EXPECT_EQ(session->cancelledResponses.at("local"), 513);
  // With r1 forgotten its audio is accepted again, while r2, now the oldest key kept, is still
  // refused.
  handle("local", audio("r1"));
  EXPECT_EQ(session->playouts.count(keyOf("local", "r1")), 1u);
  handle("local", audio("r2"));
  EXPECT_EQ(session->playouts.count(keyOf("local", "r2")), 0u);
}

// The message holds just the fields under test, since the test adds the type. prepare defaults to
// doing nothing, so most cases start from the common state.
struct MessageCase {
  std::string name;
  Json message;
  std::function<void(const QuorvaneLiveSession&)> check;
  std::function<void(QuorvaneLiveSession&)> prepare = [](QuorvaneLiveSession&) {};
};
QUORVANE_PRINT_BY_NAME(MessageCase)
class SessionMessages : public LaneEvents, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(SessionMessages, UpdateQuotaRenewalAndDetailOrStop) {
  // 600 approved, 550 left: 50 used.
  session->remainingSeconds = 550;
  // Runs after the common values are set, so a case can override them.
  GetParam().prepare(*session);
  auto message = GetParam().message;
  message["type"] = "session.state";
  handle("local", {Event::Session{std::make_shared<const Json>(message)}});
  GetParam().check(*session);
}

// Expects an accepted remaining time: the call goes on, and both the running value and the base it
// counts down from are set to the new figure.
auto quota(std::int64_t remaining, std::int64_t approved) {
  return [remaining, approved](const QuorvaneLiveSession& s) {
    EXPECT_TRUE(s.translating);
    EXPECT_EQ(s.remainingSeconds, remaining);
    EXPECT_EQ(s.remainingBase, remaining);
    EXPECT_EQ(s.acceptedApprovedSeconds, approved);
  };
}
// Expects the call to have ended. A missing or empty stop reason becomes "cloud_error", and a
// missing message is replaced by a fixed text, so the user is not left without an explanation.
auto stopped(std::string reason, std::string detail) {
  return [reason, detail](const QuorvaneLiveSession& s) {
    EXPECT_FALSE(s.translating);
    EXPECT_EQ(s.lastStopReason, reason);
    EXPECT_EQ(s.cloudDetail, detail);
  };
}
// The starting values of the test. A refused remaining time must leave the base and the approved
// seconds alone too, not just the remaining seconds.
auto unchanged = [](const QuorvaneLiveSession& s) {
  EXPECT_EQ(s.remainingSeconds, 550);
  EXPECT_EQ(s.remainingBase, 600);
  EXPECT_EQ(s.acceptedApprovedSeconds, 600);
};
// Held as 64 bits, so that adding 1 in the table gives a value just past the limit instead of
// overflowing.
const std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Approved seconds rise if used plus remaining exceeds them. With 50 used and 120 remaining the
// sum is 170, so 600 stays; at the largest remaining value the sum passes 32 bits and must be kept
// in 64. The number type matters as well as the value: 120.0 is ignored where 120 is accepted. An
// approved value out of range is dropped by itself, and the valid remaining time beside it still
// applies.
INSTANTIATE_TEST_SUITE_P(
    Events, SessionMessages,
    ::testing::Values(
        MessageCase{"RemainingKeepsTheApprovedSeconds", {{"remaining_seconds", 120}}, quota(120, 600)},
        MessageCase{"RemainingRaisesTheApprovedSecondsToUsedPlusRemaining",
                    {{"remaining_seconds", 120}},
                    quota(120, 210),
                    [](QuorvaneLiveSession& s) {
                      // Here 100 approved minus 10 remaining makes 90 used. With 120 now remaining
                      // the sum is 210, above the 100 known so far, so the approved seconds are
                      // raised to 210.
                      s.acceptedApprovedSeconds = 100;
                      s.remainingSeconds = 10;
                    }},
        MessageCase{"RemainingWithApprovedSeconds", {{"remaining_seconds", 120}, {"approved_seconds", 900}},
                    quota(120, 900)},
        MessageCase{"RemainingAtTheLargestValue", {{"remaining_seconds", kInt32Max}}, quota(kInt32Max, 50 + kInt32Max)},
        MessageCase{"NegativeRemainingIgnored", {{"remaining_seconds", -1}}, unchanged},
        MessageCase{"RemainingAsFloatIgnored", {{"remaining_seconds", 120.0}}, unchanged},
        MessageCase{"RemainingBeyondTheLargestValueIgnored", {{"remaining_seconds", kInt32Max + 1}}, unchanged},
        MessageCase{"ApprovedBeyondTheLargestValueIgnored",
                    {{"remaining_seconds", 120}, {"approved_seconds", std::numeric_limits<std::int64_t>::max()}},
                    quota(120, 600)},
        MessageCase{"RenewalWithoutAReasonClearsIt",
                    {{"renewal_available", false}},
                    [](const QuorvaneLiveSession& s) {
                      // The older reason is set before the message. It must not survive a message
                      // that gives none, or the page would show an outdated explanation.
                      EXPECT_FALSE(s.renewalAvailable);
                      EXPECT_EQ(s.renewalBlockedReason, "");
                    },
                    [](QuorvaneLiveSession& s) { s.renewalBlockedReason = "old"; }},
        MessageCase{"RenewalWithAReason",
                    {{"renewal_available", false}, {"renewal_blocked_reason", "quota"}},
                    [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.renewalBlockedReason, "quota"); }},
        MessageCase{"MessageBecomesTheDetail", {{"state", "running"}, {"message", "对方已加入"}},
                    [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.cloudDetail, "对方已加入"); }},
        MessageCase{"StoppedWithReasonAndMessage",
                    {{"state", "stopped"}, {"stop_reason", "quota_exhausted"}, {"message", "时长已用完"}},
                    stopped("quota_exhausted", "时长已用完")},
        MessageCase{"StoppedWithoutReason", {{"state", "stopped"}}, stopped("cloud_error", "翻译已结束")},
        MessageCase{"StoppedWithAnEmptyReason", {{"state", "stopped"}, {"stop_reason", ""}},
                    stopped("cloud_error", "翻译已结束")},
        MessageCase{"StoppedPreviewCompleted", {{"state", "stopped"}, {"stop_reason", "preview_completed"}},
                    [](const QuorvaneLiveSession& s) { EXPECT_TRUE(s.previewComplete); },
                    [](QuorvaneLiveSession& s) { s.purpose = "voice_preview"; }}),
    [](const auto& info) { return info.param.name; });

// One event on the local lane and its whole effect: the stop reason, the number of published
// states, and whatever the optional check looks at.
struct CaseOfEvent {
  std::string name;
  Event event;
  std::string stopReason;  // empty: the call goes on
  std::size_t publishes;
  std::function<void(QuorvaneLiveSession&)> prepare = [](QuorvaneLiveSession&) {};
  std::function<void(const QuorvaneLiveSession&)> check = [](const QuorvaneLiveSession&) {};
};
QUORVANE_PRINT_BY_NAME(CaseOfEvent)
class OtherEvents : public LaneEvents, public ::testing::WithParamInterface<CaseOfEvent> {};

TEST_P(OtherEvents, ApplyTheirCase) {
  const auto& c = GetParam();
  c.prepare(*session);
  handle("local", c.event);
  EXPECT_EQ(session->lastStopReason, c.stopReason);
  // The exact number matters. An ignored event must publish nothing, and an event that ends the
  // call may publish once for the stop and once more for the event.
  EXPECT_EQ(states.size(), c.publishes);
  c.check(*session);
}

auto detail(std::string text) {
  return [text](const QuorvaneLiveSession& s) { EXPECT_EQ(s.cloudDetail, text); };
}
// Turns a lambda into the type of the prepare field, so that a step can be named and used in
// several cases.
auto set(std::function<void(QuorvaneLiveSession&)> f) { return f; }
// Does nothing. The fields are filled by position, so a case that needs a check but no preparation
// has to pass something here.
auto asCall = set([](QuorvaneLiveSession&) {});
auto asPreviewCall = set([](QuorvaneLiveSession& s) { s.purpose = "voice_preview"; });
auto turnClosed(bool closed) {
  return [closed](const QuorvaneLiveSession& s) { EXPECT_EQ(s.conversationTurnClosed, closed); };
}
auto drainingTalk = set([](QuorvaneLiveSession& s) { s.conversationMode = "draining-talk"; });
const Event kFailure{QuorvaneLiveFailure{"quota_exhausted", "额度用完"}};

// Ignored events expect 0 publishes, while handled ones expect at least 1 even if no value
// changes. A lane being replaced is expected to fail or finish, so neither may end the call. A
// preview is stricter than a call about lost input: the same 640 dropped bytes are counted in a
// call but stop a preview. A turn closes just in "draining-talk", through TurnClosed or a change
// to "listen"; a negative byte count leaves the total at 0.
INSTANTIATE_TEST_SUITE_P(
    Events, OtherEvents,
    ::testing::Values(
        CaseOfEvent{"ConnectingChangesNothing", {Event::State{"connecting"}}, "", 1},
        CaseOfEvent{"FailureStopsWithItsReason", kFailure, "quota_exhausted", 2, asCall, detail("额度用完")},
        CaseOfEvent{"FailureWhileDrainingIgnored", kFailure, "", 0,
                    set([](QuorvaneLiveSession& s) { s.playoutDraining = true; })},
        CaseOfEvent{"FailureOfAReplacedLaneIgnored", kFailure, "", 0,
                    set([](QuorvaneLiveSession& s) { s.replacingLanes.insert("local"); })},
        CaseOfEvent{"FinishedStopsACall", {Event::Finished{}}, "cloud_error", 2},
        CaseOfEvent{"FinishedOfAPreviewIsLeftToIt", {Event::Finished{}}, "", 1, asPreviewCall},
        CaseOfEvent{"FinishedOfAReplacedLaneIgnored", {Event::Finished{}}, "", 0,
                    set([](QuorvaneLiveSession& s) { s.replacingLanes.insert("local"); })},
        CaseOfEvent{"PreviewRefused", {Event::Preview{false, ""}}, "preview_cancelled", 1, asPreviewCall,
                    detail("试听未完整完成，请检查耳机后重试")},
        CaseOfEvent{"PreviewRefusedWithTheCloudsMessage", {Event::Preview{false, "音色不可用"}}, "preview_cancelled",
                    1, asPreviewCall, detail("音色不可用")},
        CaseOfEvent{"PreviewResultOfACallIgnored", {Event::Preview{false, ""}}, "", 0},
        CaseOfEvent{"DroppedInputCounts", {Event::InputDropped{640}}, "", 1, asCall,
                    [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.droppedInputBytes.at("local"), 640); }},
        CaseOfEvent{"NegativeDroppedInputAddsNothing", {Event::InputDropped{-5}}, "", 1, asCall,
                    [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.droppedInputBytes.at("local"), 0); }},
        CaseOfEvent{"DroppedPreviewInputStops", {Event::InputDropped{640}}, "preview_cancelled", 2, asPreviewCall,
                    detail("示例音频上传不完整，请检查网络后重新试听")},
        CaseOfEvent{"TurnClosedWhileDrainingTalk", {Event::TurnClosed{}}, "", 1, drainingTalk, turnClosed(true)},
        CaseOfEvent{"TurnClosedWhileTalkingChangesNothing", {Event::TurnClosed{}}, "", 1,
                    set([](QuorvaneLiveSession& s) { s.conversationMode = "talk"; }), turnClosed(false)},
        CaseOfEvent{"ListenClosesTheTurn", {Event::Conversation{"listen"}}, "", 1, drainingTalk, turnClosed(true)},
        CaseOfEvent{"TalkChangesNothing", {Event::Conversation{"talk"}}, "", 1, drainingTalk, turnClosed(false)}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneEvents, PreviewSucceedsWhenEveryLaneConfirmed) {
  session->purpose = "voice_preview";
  handle("local", {Event::Preview{true, ""}});
  // One lane's confirmation is not enough: the preview goes on until the peer lane has confirmed
  // as well, and then ends with the reason "user_stop".
  EXPECT_TRUE(session->translating);
  EXPECT_FALSE(session->previewComplete);
  handle("peer", {Event::Preview{true, ""}});
  EXPECT_TRUE(session->previewComplete);
  EXPECT_EQ(session->lastStopReason, "user_stop");
}

// Records the moment at which the drain lets its caller continue. Both parameters are kept in the
// coroutine while it is suspended, so the vector behind the pointer must outlive the task.
platform::Task<> drainThenNote(std::weak_ptr<QuorvaneLiveSession> session, std::vector<std::string>* order) {
  co_await QuorvaneLiveSession::drainBurst(session);
  order->push_back("resumed");
}

struct DrainCase {
  std::string name;
  std::int64_t pending;
  std::vector<std::string> order;
};
QUORVANE_PRINT_BY_NAME(DrainCase)
class DrainBurst : public LaneEvents, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainBurst, WaitsForTheQueuedJobsAndTheirResultsFrom16On) {
  std::vector<std::string> order;
  // The counter is set by hand and is independent of the real queue, which holds a single job
  // here. It alone decides whether the drain waits.
  session->pendingDSP = GetParam().pending;
  // A job queued before the drain, whose result hops back to the main thread.
  dspQueue->async([&order] { platform::mainExecutor().post([&order] { order.push_back("result"); }); });
  auto task = platform::spawn(drainThenNote(session, &order));
  // Lets the drain run up to its first wait before the queue moves. With 15 pending it finishes
  // here, so "resumed" is noted before the job has run.
  main.runUntilIdle();
  dspQueue->runAll();
  // Runs what the queue posted back, in order. With 16 pending the job's result was posted ahead
  // of the drain's return, so "result" comes first and the caller sees a state that includes it.
  main.runUntilIdle();
  EXPECT_EQ(order, GetParam().order);
  EXPECT_TRUE(task.isDone());
}

// The two cases sit on either side of the threshold: 15 pending jobs do not wait, 16 do.
INSTANTIATE_TEST_SUITE_P(Events, DrainBurst,
                         ::testing::Values(DrainCase{"FifteenPendingReturnAtOnce", 15, {"resumed", "result"}},
                                           DrainCase{"SixteenPendingWait", 16, {"result", "resumed"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
