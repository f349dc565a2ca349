/*
 * Checks how a session accounts for the translated speech of each cloud response, from the record
 * opened for it to the playout report sent back up its lane. A record gathers the bytes played and
 * then leaves as done once the lane's output has settled, as failed when the lane is cancelled or
 * a talk turn takes over, or silently when its connection was replaced. The tests pass chosen
 * times to settlePlayouts or let the session's tick call it, then read the reports off the lane's
 * socket. Submitted speech waits on the DSP queue, so that queue must run before processors are
 * inspected.
 */
#include <gtest/gtest.h>

#include "app/live/QuorvaneLiveDSPState.h"
#include "tests/live/SpeechFixture.h"

using platform::Json;

namespace {

// settleMoment looks the lane up with at(), which throws unless an earlier settlePlayouts pass has
// already seen that lane's queue empty.
class SessionPlayout : public SpeechFixture {
 protected:
  // Settling just around the moment the lane's queue has been empty for 0.3 s
  // (uptimes are doubles: the exact sum may round either way).
  double settleMoment(const std::string& lane) { return session->queueEmptySince.at(lane) + session->playoutSettleSeconds; }
};

// playedMS is the expected report for playedBytes at 48 bytes per millisecond, so 24000 bytes give
// 500 ms.
struct PlayedCase {
  std::string name;
  std::int64_t playedBytes;
  bool muted;
  std::int64_t playedMS;
};
QUORVANE_PRINT_BY_NAME(PlayedCase)

class PlayoutReport : public SessionPlayout, public ::testing::WithParamInterface<PlayedCase> {};

TEST_P(PlayoutReport, GoesUpTheLaneOnceAfter0_3SecondsOfEmptyQueue) {
  const auto& c = GetParam();
  auto& socket = openLane("peer");
  auto& playout = openPlayout("peer", "r1");
  playout.playedBytes = c.playedBytes;
  playout.muted = c.muted;
  playout.ended = true;

  EXPECT_FALSE(session->settlePlayouts("peer", main.now()));  // first seen empty now
  // One microsecond either side of the settle moment pins the threshold without depending on how
  // the sum of doubles rounds.
  EXPECT_FALSE(session->settlePlayouts("peer", settleMoment("peer") - 1e-6));
  EXPECT_TRUE(controlsSent(socket).empty());
  EXPECT_TRUE(session->settlePlayouts("peer", settleMoment("peer") + 1e-6));
  EXPECT_EQ(controlsSent(socket), std::vector<Json>{playoutReport("r1", c.playedMS, "done", c.muted)});
  EXPECT_TRUE(session->playouts.empty());
  // With the record gone the lane still counts as settled, but a later pass must not send the
  // report again.
  EXPECT_TRUE(session->settlePlayouts("peer", settleMoment("peer") + 1));
  EXPECT_EQ(controlsSent(socket).size(), 1u);
}

// Milliseconds are cut off, not rounded: 95 / 48 is about 1.98 and is reported as 1. A muted
// response that played nothing still gets its report, with 0 ms and the muted flag.
INSTANTIATE_TEST_SUITE_P(Cases, PlayoutReport,
                         ::testing::Values(PlayedCase{"half_a_second", 24000, false, 500},
                                           PlayedCase{"truncated_to_1", 95, false, 1},
                                           PlayedCase{"muted_and_unplayed", 0, true, 0}),
                         [](const auto& info) { return info.param.name; });

struct BusyCase {
  std::string name;
  std::int64_t pendingDSP;
  std::int64_t reportedQueueMS;
  bool ended;
};
QUORVANE_PRINT_BY_NAME(BusyCase)

class PlayoutNotYet : public SessionPlayout, public ::testing::WithParamInterface<BusyCase> {};

// Each case holds back exactly one condition: DSP work pending, 40 ms still queued in the output,
// or a response that has not ended. The record must survive even a pass ten seconds later.
TEST_P(PlayoutNotYet, IsKeptWhileSpeechIsProcessedOrQueuedOrTheResponseGoesOn) {
  const auto& c = GetParam();
  openPlayout("local", "r1").ended = c.ended;
  session->pendingDSP = c.pendingDSP;
  session->noteSubmitted("local", 0, c.reportedQueueMS, 0);
  EXPECT_FALSE(session->settlePlayouts("local", main.now()));
  // The result says whether the lane's output has settled, not whether a report went out. For
  // response_not_ended it is true although the record stays.
  EXPECT_EQ(session->settlePlayouts("local", main.now() + 10), !c.pendingDSP && !c.reportedQueueMS);
  EXPECT_EQ(session->playouts.size(), 1u);
  // The empty-queue clock starts only when neither DSP work nor queued output remains, so busy
  // time does not count towards the 0.3 s.
  EXPECT_EQ(session->queueEmptySince.count("local"), !c.pendingDSP && !c.reportedQueueMS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayoutNotYet,
                         ::testing::Values(BusyCase{"speech_being_processed", 1, 0, true},
                                           BusyCase{"output_still_holds_speech", 0, 40, true},
                                           BusyCase{"response_not_ended", 0, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionPlayout, TheTickReportsAtItsFirstPassAtOrAfterTheSettleTime) {
  auto& socket = openLane("local");
  openPlayout("local", "r1").ended = true;
  session->startTickTask(session->generation);
  main.runUntilIdle();  // the first pass sees the empty queue
  // The passes up to 0.25 s fall short of the 0.3 s settle time; by 0.35 s one has reached it and
  // the report is out.
  main.advance(0.25);
  EXPECT_TRUE(controlsSent(socket).empty());
  main.advance(0.1);
  EXPECT_EQ(controlsSent(socket), std::vector<Json>{playoutReport("r1", 0, "done")});
}

TEST_F(SessionPlayout, DuringATalkTurnThePhonesPendingCheckDecidesInsteadOfSettling) {
  auto& socket = openLane("local");
  session->conversationMode = "talk";
  session->onPhoneResponsePending = [](const std::string& id) { return id == "still"; };
  openPlayout("local", "still").ended = true;
  openPlayout("local", "over").ended = true;
  // A 500 ms queue would hold both records back under the settling rule. Here "over" is reported
  // at once because the callback says it is no longer pending, while "still" stays, and the call
  // returns false because the output has not settled.
  session->noteSubmitted("local", 0, 500, 0);  // the output is far from settled
  EXPECT_FALSE(session->settlePlayouts("local", main.now()));
  EXPECT_EQ(controlsSent(socket), std::vector<Json>{playoutReport("over", 0, "done")});
  EXPECT_EQ(session->playouts.size(), 1u);
}

TEST_F(SessionPlayout, ARecordOfAReplacedConnectionIsForgottenWithoutAReport) {
  auto& socket = openLane("peer");
  openPlayout("peer", "old").ended = true;
  // The record was opened under the earlier epoch. Moving the lane's epoch to 2 makes it stale, so
  // the new connection never hears about a response it did not carry.
  session->laneEpochs["peer"] = 2;  // the lane reconnected since
  session->settlePlayouts("peer", main.now());
  session->settlePlayouts("peer", main.now() + 1);
  EXPECT_TRUE(session->playouts.empty());
  EXPECT_TRUE(controlsSent(socket).empty());
}

TEST_F(SessionPlayout, CancellingALaneReportsItsOpenResponsesFailedWithWhatTheyPlayed) {
  auto& local = openLane("local");
  auto& peer = openLane("peer");
  openPlayout("local", "a").playedBytes = 4800;
  openPlayout("local", "b");
  openPlayout("peer", "c");
  clearLog();

  session->cancelResponse("local", "扬声器已断开");

  // What was played before the cancel is still reported: 4800 bytes are 100 ms, and "b" played
  // nothing.
  EXPECT_EQ(controlsSent(local), (std::vector<Json>{playoutReport("a", 100, "failed"), playoutReport("b", 0, "failed")}));
  EXPECT_TRUE(controlsSent(peer).empty());
  EXPECT_EQ(session->playouts.size(), 1u);
  // The cancelled keys are remembered so that speech arriving later for these responses can be
  // refused.
  EXPECT_EQ(session->cancelledAudio, (std::set<std::string>{key("local", "a"), key("local", "b")}));
  EXPECT_EQ(session->cancelledResponses["local"], 2);
  EXPECT_EQ(session->cloudDetail, "扬声器已断开");
  EXPECT_TRUE(session->audioOutputIncomplete);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cancel local a"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cancel local b"), 1);
  EXPECT_EQ(log.back(), "state");
  EXPECT_EQ(dspQueue->pending(), 2u);  // each response's processing state goes on its own queue
}

TEST_F(SessionPlayout, CancellingALaneWithoutResponsesStillTellsTheUser) {
  session->cancelResponse("peer", "本句译声未完整播放，请参考字幕");
  EXPECT_EQ(session->cloudDetail, "本句译声未完整播放，请参考字幕");
  EXPECT_TRUE(session->audioOutputIncomplete);
  EXPECT_EQ(log, std::vector<std::string>{"state"});
}

TEST_F(SessionPlayout, ATalkTurnFailsTheLanesResponsesAndDropsTheirProcessors) {
  auto& socket = openLane("peer");
  openPlayout("peer", "a").playedBytes = 480;
  openPlayout("peer", "b");
  openPlayout("local", "c");
  // Gives "a" and "c" a processor each once the queue has run; "b" gets none, as no speech is
  // submitted for it. The report below still says 10 ms for "a", from its 480 played bytes alone.
  session->submitAudio(speech(960), "peer", "a", 1, false);
  session->submitAudio(speech(960), "local", "c", 1, false);
  dspQueue->runAll();
  ASSERT_EQ(session->dsp->processors.size(), 2u);

  session->failLanePlayouts("peer");

  EXPECT_EQ(controlsSent(socket), (std::vector<Json>{playoutReport("a", 10, "failed"), playoutReport("b", 0, "failed")}));
  EXPECT_EQ(session->playouts.size(), 1u);
  // The processor is removed by work placed on the DSP queue, so it is gone only after the queue
  // runs.
  dspQueue->runAll();
  EXPECT_EQ(session->dsp->processors.size(), 1u);
  EXPECT_TRUE(session->dsp->processors.count(key("local", "c")));
}

// A cloud that opens ever-new responses and never ends them must not grow a
// processor and a record for each.
TEST_F(SessionPlayout, The65thOpenResponseOfALaneCancelsItsOldest) {
  auto& local = openLane("local");
  auto speak = [&](const std::string& lane, const std::string& id) {
    session->handleEvent(lane, QuorvaneLiveEvent{QuorvaneLiveEvent::Audio{id, speech(960)}}, 1);
    process();
  };
  // Three responses on the other lane show that the limit is counted per lane: 3 + 64 gives the 67
  // records below.
  for (const char* id : {"p1", "p2", "p3"}) speak("peer", id);
  // Opened from the highest name down, so that the oldest is not the first key.
  for (int i = 64; i >= 1; --i) speak("local", "r" + std::to_string(i));
  ASSERT_EQ(session->playouts.size(), 67u);
  ASSERT_EQ(session->dsp->processors.size(), 67u);
  controlsSent(local);
  clearLog();

  speak("local", "r0");

  // One record came and one went, so the total stays at 67. The victim is r64, the first one
  // opened, although r1 sorts before it.
  EXPECT_EQ(session->playouts.size(), 67u);
  EXPECT_FALSE(session->playouts.contains(key("local", "r64")));
  EXPECT_TRUE(session->playouts.contains(key("local", "r0")));
  EXPECT_TRUE(session->playouts.contains(key("local", "r1")));
  EXPECT_TRUE(session->cancelledAudio.contains(key("local", "r64")));
  EXPECT_EQ(session->dsp->processors.size(), 67u);
  EXPECT_FALSE(session->dsp->processors.contains(key("local", "r64")));
  EXPECT_EQ(log.front(), "cancel local r64");
  auto sent = controlsSent(local);
  ASSERT_FALSE(sent.empty());
  // The cancelled response had played one 960-byte piece, which is 20 ms.
  EXPECT_EQ(sent.back(), playoutReport("r64", 20, "failed"));
  // Its late speech stays cancelled; the peer lane kept its own.
  speak("local", "r64");
  EXPECT_FALSE(session->playouts.contains(key("local", "r64")));
  EXPECT_TRUE(session->playouts.contains(key("peer", "p1")));
}

TEST_F(SessionPlayout, MutingRestartsTheCountAndLaterSpeechCountsAgain) {
  auto& socket = openLane("peer");
  auto& playout = openPlayout("peer", "r1");
  playout.playedBytes = 9600;
  openPlayout("local", "r2").playedBytes = 960;

  session->muteLanePlayouts("peer");
  EXPECT_EQ(session->playouts.at(key("peer", "r1")).playedBytes, 0);
  EXPECT_TRUE(session->playouts.at(key("peer", "r1")).muted);
  EXPECT_FALSE(session->playouts.at(key("local", "r2")).muted);

  // Only these five packets count: the 9600 bytes played before muting were reset to zero. The
  // muted flag stays set and goes into the report.
  submitResponse("peer", "r1", 5);  // 100 ms after the voice came back on
  process();
  session->settlePlayouts("peer", main.now());
  session->settlePlayouts("peer", main.now() + 1);
  EXPECT_EQ(controlsSent(socket), std::vector<Json>{playoutReport("r1", 100, "done", true)});
}

TEST_F(SessionPlayout, OutputProgressCountsNothingNegativeAndOnlyForLanesOfACall) {
  session->noteSubmitted("local", 3200, 120, 2);
  // Negative bytes and packets add nothing, and a negative queue length is stored as 0, replacing
  // the 120 from the line before.
  session->noteSubmitted("local", -5, -40, -1);
  session->noteSubmitted("other", 3200, 500, 1);
  EXPECT_EQ(session->hardwareBytes, (std::map<std::string, std::int64_t>{{"local", 3200}}));
  EXPECT_EQ(session->playoutQueueMS, (std::map<std::string, std::int64_t>{{"local", 0}}));
  EXPECT_EQ(session->speechPackets, 2);

  // Once the call is over, late progress and discard notes from the output must leave the counters
  // alone.
  session->translating = false;
  session->noteSubmitted("peer", 3200, 40, 1);
  session->noteDiscarded("peer", 3200);
  EXPECT_FALSE(session->hardwareBytes.count("peer"));
  EXPECT_EQ(session->discardedBytes, 0);
}

struct DiscardCase {
  std::string name;
  std::string purpose;
  std::int64_t bytes;
  std::string reason;  // of the stop; empty: no stop
  std::string detail;
};
QUORVANE_PRINT_BY_NAME(DiscardCase)

class DiscardedSpeech : public SessionPlayout, public ::testing::WithParamInterface<DiscardCase> {};

// Any lost bytes cancel the lane's open responses in a call, which itself goes on, but stop a
// voice preview altogether. Zero bytes change nothing and publish nothing.
TEST_P(DiscardedSpeech, CostsACallItsSentencesAndEndsAPreview) {
  const auto& c = GetParam();
  session->purpose = c.purpose;
  openPlayout("peer", "r1");
  session->noteDiscarded("peer", c.bytes);
  EXPECT_EQ(session->discardedBytes, std::max<std::int64_t>(c.bytes, 0));
  EXPECT_EQ(session->lastStopReason, c.reason);
  if (c.bytes <= 0) {
    EXPECT_TRUE(log.empty());
  } else if (c.reason.empty()) {
    EXPECT_TRUE(session->translating);
    EXPECT_TRUE(session->cancelledAudio.count(key("peer", "r1")));
    EXPECT_EQ(session->cloudDetail, c.detail);
  } else {
    EXPECT_FALSE(session->translating);
    EXPECT_EQ(session->playoutFailureCode, "hardware_queue_full");
    EXPECT_EQ(session->cloudDetail, c.detail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscardedSpeech,
    ::testing::Values(DiscardCase{"call", "call", 640, "", "本句译声未完整播放，请参考字幕"},
                      DiscardCase{"voice_preview", "voice_preview", 640, "hardware_playout_error",
                                  "试听回传不完整，请检查耳机后重试"},
                      DiscardCase{"nothing_discarded", "call", 0, "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
