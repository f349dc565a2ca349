// Playback control and the request that returns the headset to its own sound,
// with the restore wait before a disconnect.

#include <cmath>
#include <tuple>

#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;

namespace {

// Holds the tests that need their own sequence of steps; the tables further down use fixtures of
// their own. Time is simulated, so the exact durations and latencies checked here do not depend on
// the speed of the machine.
struct LinkPlayback : LinkFixture {};

// ---------------------------------------------------------------------------
// setPlayback and the restore record

struct Call {
  bool enabled;
  std::int64_t flags;
};

// The connected flag and the calls are the input; the other fields after the name are what the
// restore record and the playback flag must show once all calls are made.
struct RecordCase {
  std::string name;
  bool connected;
  std::vector<Call> calls;
  std::string state;
  std::int64_t requests;
  std::string reason;
  bool playback;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

struct RestoreRecord : LinkFixture, ::testing::WithParamInterface<RecordCase> {};

TEST_P(RestoreRecord, FollowsEachPlaybackChange) {
  const auto& c = GetParam();
  if (c.connected) connectHeadset();
  const auto from = published.size();
  // No simulated time runs between the calls or after them, so no control packet can go out and a
  // request that was accepted is still "pending" when it is checked.
  for (auto& call : c.calls) link->setPlayback(call.enabled, call.flags, false);
  EXPECT_EQ(published.size(), from + c.calls.size()) << "every call publishes";
  EXPECT_EQ(link->originalRestore.state, c.state);
  EXPECT_EQ(link->originalRestore.requestNumber, c.requests);
  EXPECT_EQ(link->originalRestore.failureReason, c.reason);
  EXPECT_EQ(link->playbackEnabled, c.playback);
}

// Flags ask for the headset's own sound when both bits of 5 are set: 13 is 8 + 4 + 1 and
// qualifies, 0 and 0xA do not. Repeating a pending request keeps its number. Superseding it also
// keeps the number but cancels it, and the next request then gets number 2 and an empty reason.
INSTANTIATE_TEST_SUITE_P(
    Playback, RestoreRecord,
    ::testing::Values(RecordCase{"OwnSoundTwiceIsOneRequest", true, {{false, 5}, {false, 5}}, "pending", 1, "", false},
                      RecordCase{"FlagsWithBothOriginalBitsReturnToOwnSound", true, {{false, 13}}, "pending", 1, "",
                                 false},
                      RecordCase{"AnotherDisableSupersedesIt", true, {{false, 5}, {false, 0}}, "cancelled", 1,
                                 "superseded", false},
                      RecordCase{"EnablingSupersedesIt", true, {{false, 5}, {true, 0xA}}, "cancelled", 1, "superseded",
                                 true},
                      RecordCase{"ANewRequestAfterASupersededOne", true, {{false, 5}, {true, 0xA}, {false, 5}},
                                 "pending", 2, "", false},
                      RecordCase{"WithoutAnEngineItFailsAtOnce", false, {{false, 5}}, "failed", 1,
                                 "transport_unavailable", false},
                      RecordCase{"EnablingWithoutAnEngineIsRemembered", false, {{true, 0xA}}, "idle", 0, "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkPlayback, EnablingWhileRestoringChangesNothing) {
  auto headset = connectHeadset();
  // Without up packets the request cannot be written, which holds the restore open while playback
  // is switched on.
  headset->stall(true);
  start(link->restoreOriginalAndDisconnect());
  ASSERT_TRUE(link->restoringDisconnect);
  const auto from = published.size();
  // Only enabling is ignored during a restore. A disable with other flags still takes effect and
  // ends the wait, as the superseded case of RestoreWait shows.
  link->setPlayback(true, 0xA, false);
  EXPECT_FALSE(link->playbackEnabled);
  EXPECT_EQ(published.size(), from);
  EXPECT_EQ(link->originalRestore.state, "pending");
}

TEST_F(LinkPlayback, TheRequestIsSubmittedWhenItsControlPacketIsWritten) {
  auto headset = connectHeadset();
  link->setPlayback(true, 0xA, false);
  run(0.2);
  run(0.01);  // between two up packets
  link->setPlayback(false, 5, false);
  ASSERT_EQ(link->originalRestore.state, "pending");
  const double requested = *link->originalRestore.requestedAt;
  ASSERT_TRUE(runUntil([&] { return link->originalRestore.state == "submitted"; }, 0.1));
  const auto& record = link->originalRestore;
  EXPECT_EQ(*record.submittedAt, main.now());
  // The latency is rounded to the nearest millisecond, unlike the uptimes in the metadata, which
  // are cut: 12.6 ms would be recorded as 13.
  EXPECT_EQ(record.latencyMS, std::llround((main.now() - requested) * 1000));
  EXPECT_GT(record.latencyMS, 0);
  EXPECT_LE(record.latencyMS, 38);
  EXPECT_EQ(record.submittedRequest, 1);
  // Only the low four bits are compared; whatever the submitted byte carries above them is left
  // open here.
  EXPECT_EQ(link->lastSubmittedFlags & 0x0F, 5);
  run(0.01);  // the headset takes it from its receive buffer
  EXPECT_EQ(headset->routingFlags(), 5);
}

struct ConversationCase {
  std::string name;
  bool enabled;
  bool listening;
  int routing;  // the headset's flags afterwards
};
void PrintTo(const ConversationCase& c, std::ostream* os) { *os << c.name; }

struct ConversationPlayback : LinkFixture, ::testing::WithParamInterface<ConversationCase> {};

TEST_P(ConversationPlayback, IsPlaybackWithItsFlags) {
  const auto& c = GetParam();
  auto headset = connectHeadset();
  link->setConversationPlayback(c.enabled, c.listening);
  run(0.3);
  EXPECT_EQ(headset->routingFlags(), c.routing);
  EXPECT_EQ(link->playbackEnabled, c.enabled);
  // Enabled playback opens a statistics scope under its flags. Switching it off is a request for
  // the own sound instead, and 0.3 s is enough for that request to be submitted.
  if (c.enabled) {
    EXPECT_EQ(link->transmitStatistics.scopeFlags, c.routing);
  } else {
    EXPECT_EQ(link->originalRestore.state, "submitted");
  }
}

// Listening adds the 4 to the flags of a running conversation. With playback off it makes no
// difference: the last case passes true for it and still ends at 5, the headset's own sound.
INSTANTIATE_TEST_SUITE_P(Playback, ConversationPlayback,
                         ::testing::Values(ConversationCase{"Talking", true, false, 0},
                                           ConversationCase{"Listening", true, true, 4},
                                           ConversationCase{"Off", false, true, 5}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkPlayback, StatisticsStartAfreshWhenPlaybackStartsOrItsFlagsChange) {
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  run(0.5);
  const auto window = link->transmitStatistics.windowSamples;
  ASSERT_GT(window, 5);
  // Repeating the call with unchanged flags must not throw away the samples collected so far.
  link->setPlayback(true, 0xA, false);
  EXPECT_EQ(link->transmitStatistics.windowSamples, window) << "the same flags keep them";
  link->setPlayback(true, 0x8, false);
  EXPECT_EQ(link->transmitStatistics.windowSamples, 0);
  EXPECT_EQ(link->transmitStatistics.scopeFlags, 0x8);
  run(1);  // one lane alone: a down packet for every second up packet
  ASSERT_GT(link->transmitStatistics.windowSamples, 5);
  // The flags are the same 0x8 before and after, so only the pause in between can be the reason
  // for the fresh start.
  link->setPlayback(false, 0, false);
  link->setPlayback(true, 0x8, false);
  EXPECT_EQ(link->transmitStatistics.windowSamples, 0) << "playback that was off starts afresh";
}

// ---------------------------------------------------------------------------
// The restore wait

struct WaitCase {
  std::string name;
  Options headset;
  bool stall;  // the headset stops sending up packets, so no packet carries the request
  std::function<void(LinkFixture&, k7sim::K7HeadsetSimulator&)> meanwhile;  // 0.2 s into the wait
  // What the awaited restore returns: true only if the control packet was written, false when it
  // timed out, lost its transport or was superseded.
  bool result;
  std::string state;
  std::string reason;
  double atLeast;  // seconds the wait takes
  double atMost;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

struct RestoreWait : LinkFixture, ::testing::WithParamInterface<WaitCase> {};

TEST_P(RestoreWait, EndsWithAResetAndTellsWhetherTheRequestWasWritten) {
  const auto& c = GetParam();
  auto headset = connectHeadset(c.headset);
  if (c.stall) headset->stall(true);
  const double began = main.now();
  auto restored = start(link->restoreOriginalAndDisconnect());
  ASSERT_EQ(link->state, "restoring");
  // The return value is left unused on purpose: being finished before 0.2 s is fine. In that case
  // the next line skips the interruption, as there is no wait left to interrupt.
  runUntil([&] { return restored->done; }, 0.2);
  if (c.meanwhile && !restored->done) c.meanwhile(*this, *headset);
  ASSERT_TRUE(runUntil([&] { return restored->done; }, 3)) << "the wait must end";
  // Both bounds matter. The lower one shows that the link really waited, the upper one that it
  // stopped waiting soon after the cause. An interruption at 0.2 s must end the wait within
  // another 50 ms.
  EXPECT_GE(main.now() - began, c.atLeast);
  EXPECT_LE(main.now() - began, c.atMost);
  EXPECT_EQ(restored->value, c.result);
  EXPECT_EQ(link->originalRestore.state, c.state);
  EXPECT_EQ(link->originalRestore.failureReason, c.reason);
  EXPECT_EQ(link->state, "disconnected");
  EXPECT_EQ(link->detail, "耳机已断开");
  // The reset has to clear the flag and the task on every way out, or the link would go on
  // ignoring attempts to enable playback.
  EXPECT_FALSE(link->restoringDisconnect);
  EXPECT_FALSE(link->restorationTask);
  EXPECT_FALSE(headset->connected());
  // In the other cases the request never reached the headset, so nothing is said about its flags
  // there.
  if (c.result) {
    EXPECT_EQ(headset->routingFlags(), 5) << "the headset got the request before the disconnect";
  }
  EXPECT_TRUE(failures.empty()) << "a restore is not a failure";
}

// A write with response ends the wait as soon as it is confirmed, so it takes at most 0.08 s. A
// write without response has no such confirmation and gets at least 0.15 s. The stalled cases keep
// the request unwritten until the timeout or the interruption at 0.2 s.
INSTANTIATE_TEST_SUITE_P(
    Playback, RestoreWait,
    ::testing::Values(
        // Handed to the radio, then a moment to go out before the disconnect.
        WaitCase{"SubmittedWithoutResponse", {}, false, {}, true, "submitted", "", 0.15, 0.21},
        WaitCase{"ConfirmedWithResponse", writesWithResponse(), false, {}, true, "submitted", "", 0, 0.08},
        WaitCase{"TimedOutAfterOneAndAHalfSeconds", {}, true, {}, false, "failed", "control_submission_timeout", 1.5, 1.53},
        WaitCase{"TransportLost", {}, true,
                 [](LinkFixture&, k7sim::K7HeadsetSimulator& headset) { headset.dropConnection(); }, false, "failed",
                 "transport_unavailable", 0.2, 0.25},
        WaitCase{"SupersededByAnotherPlaybackChange", {}, true,
                 [](LinkFixture& f, k7sim::K7HeadsetSimulator&) { f.link->setPlayback(false, 0, false); }, false,
                 "cancelled", "superseded", 0.2, 0.25}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkPlayback, TheOwnSoundGoesOutBeforeTheDisconnect) {
  auto headset = connectHeadset();
  link->setPlayback(true, 0xA, false);
  // This is one second of speech, and the restore comes half a second later. The request for the
  // own sound must not depend on the offer being played to its end.
  ASSERT_TRUE(link->offer("peer", "r1", speechBytes(16000)));
  run(0.5);
  ASSERT_EQ(headset->routingFlags(), 0xA);
  auto restored = start(link->restoreOriginalAndDisconnect());
  run(0.5);
  ASSERT_EQ(restored->value, true);
  EXPECT_EQ(headset->routingFlags(), 5) << "the last packet the headset got";
  EXPECT_FALSE(headset->connected());
  // The reset has dropped the engine, and a link without an engine reports an empty queue.
  EXPECT_EQ(link->queueMS("peer"), 0);
}

}  // namespace
