/*
 * Drives a session through sign-in, account changes, reset, loss of the earphones, state
 * publishing and the once-running tick, and checks the fields it leaves and the order of the
 * notices it sends. Tests clear the log after their set-up where they compare it, so that it holds
 * only what the step under test caused. Time is virtual: ticks and throttling move only when a
 * test advances the executor. The closing tests need no session and check plain values and the
 * response speeds.
 */
#include <gtest/gtest.h>

#include "app/live/QuorvaneLiveDSPState.h"
#include "tests/live/SessionFixture.h"

using platform::Json;

namespace {

const std::string kInvalidAccount = "请登录并使用有效的 HTTPS Center";

// The defaults form an accepted sign-in, and each refused row changes a single input, so that
// input must be the cause. `storedCenter` is compared only for accepted rows.
struct ConfigureCase {
  std::string name;
  std::string user = "u-1";
  std::string org = "org-1";
  std::string center = "https://center.example";
  std::string bearer = "token-1";
  bool accepted = true;
  std::string storedCenter = "https://center.example";
};
QUORVANE_PRINT_BY_NAME(ConfigureCase)

class ConfigureValidation : public SessionFixture, public ::testing::WithParamInterface<ConfigureCase> {};

// Sign-in is all or nothing: a refused input must leave no user, no history and no notice behind,
// even when the other three inputs are valid.
TEST_P(ConfigureValidation, AcceptsOrRefusesAsAWhole) {
  const auto& c = GetParam();
  if (c.accepted) {
    session->configure(c.user, c.org, c.center, c.bearer);
    EXPECT_TRUE(session->configured);
    EXPECT_EQ(session->center, c.storedCenter);
    EXPECT_EQ(session->bearer, c.bearer);
    ASSERT_TRUE(session->history);
    return;
  }
  try {
    session->configure(c.user, c.org, c.center, c.bearer);
    FAIL() << "accepted";
  } catch (const QuorvaneLiveError& e) {
    EXPECT_EQ(e.message(), kInvalidAccount);
  }
  EXPECT_FALSE(session->configured);
  EXPECT_TRUE(session->user.empty());
  EXPECT_FALSE(session->history);
  EXPECT_TRUE(log.empty());
}

// The limits are tested on both sides: 256 and 257 for user and organisation, 16384 and 16385 for
// the bearer. One trailing slash is dropped, but two count as a path and are refused, and a bare
// "?" is refused like a full query. The row with a NUL passes its length of 7, since the string
// would otherwise end after "token".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureValidation,
    ::testing::Values(
        ConfigureCase{.name = "plain"},
        ConfigureCase{.name = "trailing_slash_dropped", .center = "https://center.example/"},
        ConfigureCase{.name = "port_kept", .center = "https://center.example:8443/",
                      .storedCenter = "https://center.example:8443"},
        ConfigureCase{.name = "user_256", .user = std::string(256, 'u')},
        ConfigureCase{.name = "user_257", .user = std::string(257, 'u'), .accepted = false},
        ConfigureCase{.name = "user_256_chinese", .user = [] {
                        std::string s;
                        // Each of these characters takes three bytes in UTF-8, so the value is 768
                        // bytes long and still accepted: the limit of 256 does not count bytes.
                        for (int i = 0; i < 256; ++i) s += "用";
                        return s;
                      }()},
        ConfigureCase{.name = "org_256", .org = std::string(256, 'o')},
        ConfigureCase{.name = "org_257", .org = std::string(257, 'o'), .accepted = false},
        ConfigureCase{.name = "user_empty", .user = "", .accepted = false},
        ConfigureCase{.name = "org_empty", .org = "", .accepted = false},
        ConfigureCase{.name = "bearer_16384", .bearer = std::string(16384, 't')},
        ConfigureCase{.name = "bearer_16385", .bearer = std::string(16385, 't'), .accepted = false},
        ConfigureCase{.name = "bearer_empty", .bearer = "", .accepted = false},
        ConfigureCase{.name = "http", .center = "http://center.example", .accepted = false},
        ConfigureCase{.name = "path", .center = "https://center.example/api", .accepted = false},
        ConfigureCase{.name = "double_slash_path", .center = "https://center.example//", .accepted = false},
        ConfigureCase{.name = "user_part", .center = "https://me@center.example", .accepted = false},
        ConfigureCase{.name = "password_part", .center = "https://me:pw@center.example", .accepted = false},
        ConfigureCase{.name = "query", .center = "https://center.example/?a=1", .accepted = false},
        ConfigureCase{.name = "empty_query", .center = "https://center.example?", .accepted = false},
        ConfigureCase{.name = "fragment", .center = "https://center.example/#top", .accepted = false},
        ConfigureCase{.name = "no_host", .center = "https:///", .accepted = false},
        ConfigureCase{.name = "not_a_url", .center = "center.example", .accepted = false},
        // Decoded, these name another host than the text shows.
        ConfigureCase{.name = "escaped_slash_in_host", .center = "https://evil.example%2F.good.example",
                      .accepted = false},
        ConfigureCase{.name = "escaped_dot_in_host", .center = "https://center%2Eexample", .accepted = false},
        ConfigureCase{.name = "user_line_break", .user = "u-1\n", .accepted = false},
        ConfigureCase{.name = "org_carriage_return", .org = "org\r-1", .accepted = false},
        ConfigureCase{.name = "bearer_tab", .bearer = "token\t1", .accepted = false},
        ConfigureCase{.name = "bearer_nul", .bearer = std::string("token\0x", 7), .accepted = false},
        ConfigureCase{.name = "bearer_delete", .bearer = "token\x7f", .accepted = false},
        ConfigureCase{.name = "user_unit_separator", .user = "u\x1f", .accepted = false}),
    [](const auto& info) { return info.param.name; });

// `switched` tells whether the second sign-in counts as another account. The bearer is not a field
// because every row signs in again with a new one.
struct IdentityCase {
  std::string name;
  std::string user = "u-1";
  std::string org = "org-1";
  std::string center = "https://center.example";
  bool switched = false;
};
QUORVANE_PRINT_BY_NAME(IdentityCase)

class IdentityChange : public SessionFixture, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityChange, SameAccountKeepsEverythingElseResets) {
  const auto& c = GetParam();
  configure();
  session->setStartOptions("u-1", "org-1", R"({"voice": "Cherry"})");
  session->hardwareReady = true;
  beginCall();
  // Holding the first history keeps it alive, so a new one cannot reuse its address and pass for
  // the same object.
  auto firstHistory = session->history;
  clearLog();

  // A new token alone must not end a call. The row with the trailing slash shows that the centre
  // is compared in its stored form and not as typed.
  session->configure(c.user, c.org, c.center, "token-2");

  EXPECT_TRUE(session->configured);
  EXPECT_EQ(session->bearer, "token-2");
  EXPECT_EQ(session->user, c.user);
  EXPECT_EQ(session->org, c.org);
  if (c.switched) {
    EXPECT_FALSE(session->translating);
    // The same reason is given whether the organisation, the user or the centre changed.
    EXPECT_EQ(session->lastStopReason, "org_switched");
    EXPECT_NE(session->history, firstHistory);
    EXPECT_FALSE(session->hardwareReady);
    // Asks for the earphones and not for a sign-in: the new account is already in place, but
    // readiness has to be reported afresh.
    EXPECT_EQ(session->snapshot()["startBlockedReason"], "请连接耳机并等待音频就绪");
  } else {
    EXPECT_TRUE(session->translating);
    EXPECT_TRUE(session->lastStopReason.empty());
    EXPECT_EQ(session->history, firstHistory);
    EXPECT_EQ(session->startOptions, (Json{{"voice", "Cherry"}}));
    EXPECT_TRUE(session->hardwareReady);
  }
  EXPECT_EQ(log.back(), "state");
  // Both paths end alike, with the gain sent just before the final state.
  EXPECT_EQ(log[log.size() - 2], "gain 1.000000 1.000000");
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityChange,
                         ::testing::Values(IdentityCase{.name = "new_token_only"},
                                           IdentityCase{.name = "same_center_with_slash", .center = "https://center.example/"},
                                           IdentityCase{.name = "other_org", .org = "org-2", .switched = true},
                                           IdentityCase{.name = "other_user", .user = "u-2", .switched = true},
                                           IdentityCase{.name = "other_center", .center = "https://other.example",
                                                        .switched = true}),
                         [](const auto& info) { return info.param.name; });

class SessionCore : public SessionFixture {};

// A failed change of account must not fall back to the old one: the session ends up signed out,
// not still under org-1.
TEST_F(SessionCore, HistoryThatCannotOpenLeavesTheSessionUnconfigured) {
  configure();
  // The function made by services() looks this member up at each call, so replacing it also
  // reaches a session built earlier.
  makeHistory = [](const std::string&, const std::string&, const std::string&) -> std::shared_ptr<QuorvaneLiveHistory> {
    throw QuorvaneLiveError("无法读取通话记录密钥，请解锁手机后重试");
  };
  try {
    configure("u-1", "org-2");
    FAIL() << "configured";
  } catch (const QuorvaneLiveError& e) {
    EXPECT_EQ(e.message(), "无法读取通话记录密钥，请解锁手机后重试");
  }
  EXPECT_FALSE(session->configured);
  EXPECT_FALSE(session->history);
  EXPECT_TRUE(session->user.empty());
}

TEST_F(SessionCore, ResetStopsThenForgetsTheAccountInOrder) {
  configure();
  session->hardwareReady = true;
  beginCall();
  // Gives the reset something to clear; without turns and a client the checks for emptiness below
  // would prove nothing.
  session->turns.resize(3);
  session->clients["local"] = std::make_shared<QuorvaneLiveClient>();
  clearLog();

  session->reset("service_shutdown");

  // The stop's own notices and final state come first, then the reset's.
  EXPECT_EQ(log, (std::vector<std::string>{"cancel local", "cancel peer", "playback", "state", "cancel local",
                                           "cancel peer", "playback", "state"}));
  // Both rounds, the stop's and the reset's, put playback back to passing the original sound
  // through.
  for (const auto& map : playbackMaps) EXPECT_EQ(map, QuorvaneLiveSession::passThroughMap());
  EXPECT_EQ(session->lastStopReason, "service_shutdown");
  EXPECT_FALSE(session->configured);
  EXPECT_FALSE(session->hardwareReady);
  EXPECT_FALSE(session->history);
  EXPECT_TRUE(session->turns.empty());
  EXPECT_TRUE(session->activeID.empty());
  EXPECT_TRUE(session->clients.empty());
  // The client itself is gone, but an entry for its input metrics stays behind.
  EXPECT_EQ(session->retainedInputMetrics.count("local"), 1u);
  // With the account forgotten, sign-in is the reason reported, ahead of the earphones that are
  // also not ready.
  EXPECT_EQ(states.back()["startBlockedReason"], "请先登录并准备企业");
  EXPECT_EQ(dspQueue->pending(), 1u);  // the responses state is reset on its own queue
}

// With no call to stop there is one round of notices in place of two, and the reason passed in is
// not recorded as a stop reason. The generation still moves on by one, which makes tasks started
// under the old one stale.
TEST_F(SessionCore, ResetWhileIdleSendsOnlyItsOwnNotices) {
  configure();
  clearLog();
  auto generation = session->generation;
  session->reset("org_switched");
  EXPECT_EQ(log, (std::vector<std::string>{"cancel local", "cancel peer", "playback", "state"}));
  EXPECT_EQ(session->generation, generation + 1);
  EXPECT_TRUE(session->lastStopReason.empty());
}

TEST_F(SessionCore, SessionToleratesEveryCallbackMissing) {
  // Only the first three services are given, so the rest, the transport among them, keep their
  // defaults.
  auto bare = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{defaults, makeHistory, dspQueue});
  bare->configure("u", "o", "https://center.example", "t");
  // The call is faked through its fields, so that losing readiness below takes the stop path
  // without a web centre.
  bare->translating = true;
  bare->activeID = "live_1";
  bare->setGain(0.5, 0.5);
  bare->setHardwareReady(true);
  bare->setHardwareReady(false);
  EXPECT_FALSE(bare->translating);
  bare->reset("service_shutdown");
  EXPECT_FALSE(bare->configured);
}

// `was` is set directly on the session and `now` goes through the setter. Only the row going from
// true to false during a call expects a stop; repeating false does not stop one.
struct ReadinessCase {
  std::string name;
  bool was;
  bool now;
  bool translating;
  bool stops;
};
QUORVANE_PRINT_BY_NAME(ReadinessCase)

class HardwareReadiness : public SessionFixture, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(HardwareReadiness, OnlyLosingReadinessStopsACallAndEveryCallPublishes) {
  const auto& c = GetParam();
  configure();
  session->hardwareReady = c.was;
  if (c.translating) beginCall();
  clearLog();
  session->setHardwareReady(c.now);
  EXPECT_EQ(session->hardwareReady, c.now);
  EXPECT_EQ(session->translating, c.translating && !c.stops);
  EXPECT_EQ(session->lastStopReason, c.stops ? "hardware_disconnected" : "");
  EXPECT_EQ(log.back(), "state");
  EXPECT_EQ(std::count(log.begin(), log.end(), "state"), c.stops ? 2 : 1);  // a stop publishes its own state
}

INSTANTIATE_TEST_SUITE_P(Cases, HardwareReadiness,
                         ::testing::Values(ReadinessCase{"lost_while_translating", true, false, true, true},
                                           ReadinessCase{"lost_while_idle", true, false, false, false},
                                           ReadinessCase{"false_again_while_translating", false, false, true, false},
                                           ReadinessCase{"gained_while_idle", false, true, false, false},
                                           ReadinessCase{"true_again_while_translating", true, true, true, false}),
                         [](const auto& info) { return info.param.name; });

// On the virtual clock: the publish at 0 s goes out and the one at 0.1 s is held back. The plain
// ones at 0.1 s and 0.2 s both go out and restart the quarter second, so 0.4 s is too early and
// 0.46 s is late enough.
TEST_F(SessionCore, ThrottledPublishesWaitAQuarterSecondButPlainOnesNever) {
  session->publish(true);
  main.advance(0.1);
  session->publish(true);
  EXPECT_EQ(states.size(), 1u);

  session->publish();
  main.advance(0.1);
  session->publish();
  EXPECT_EQ(states.size(), 3u);

  main.advance(0.2);
  session->publish(true);  // 0.2 s after the last plain publish
  EXPECT_EQ(states.size(), 3u);
  main.advance(0.06);
  session->publish(true);
  EXPECT_EQ(states.size(), 4u);
  EXPECT_EQ(session->lastPublishedAt, main.now());
}

// The count is the base less the whole seconds gone since `remainingAt`: after 30.9 s, 120 - 30
// gives 90.
TEST_F(SessionCore, TickCountsDownWholeSecondsOfTheCall) {
  configure();
  beginCall();
  session->remainingBase = 120;
  session->remainingAt = main.now();
  session->startTickTask(session->generation);
  main.advance(30.9);
  EXPECT_EQ(session->remainingSeconds, 90);
  auto published = states.size();
  EXPECT_GE(published, 120u);  // at most one publish per 0.25 s, and the tick keeps publishing
  EXPECT_LE(published, 124u);

  // `remainingAt` stays where it was, so 40 whole seconds have gone by at the check; 5 - 40 must
  // show as 0 and not as a negative count.
  session->remainingBase = 5;
  main.advance(10);
  EXPECT_EQ(session->remainingSeconds, 0);
}

TEST_F(SessionCore, TickLeavesTheCountAloneWithoutABase) {
  configure();
  beginCall();
  session->remainingSeconds = 42;
  // A negative base means that there is nothing to count down from, so the 42 set by hand must
  // survive the ticks.
  session->remainingBase = -1;
  session->startTickTask(session->generation);
  main.advance(3);
  EXPECT_EQ(session->remainingSeconds, 42);
}

TEST_F(SessionCore, StaleTickEndsWithoutPublishing) {
  configure();
  beginCall();
  session->startTickTask(session->generation);
  // Nobody cancels the task here; it has to notice by itself that the generation it was started
  // with is no longer current.
  session->generation += 1;
  clearLog();
  main.advance(1);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(session->tickTask.isDone());
  EXPECT_EQ(main.liveTasks(), 0u);
}

TEST_F(SessionCore, ReplacedTickTaskIsCancelled) {
  configure();
  beginCall();
  session->startTickTask(session->generation);
  // Keeps a handle on the first task, since the next start overwrites the session's own.
  auto first = session->tickTask;
  session->startTickTask(session->generation);
  main.advance(0.2);
  EXPECT_TRUE(first.isDone());
  EXPECT_FALSE(session->tickTask.isDone());
  // The stop has to end the second tick task as well, or a live task would remain at the last
  // check.
  session->stop("user_stop");
  main.runUntilIdle();
  http->answer(0, 204);  // the stop report ends with its answer
  main.runUntilIdle();
  EXPECT_EQ(main.liveTasks(), 0u);
}

// A talk turn that is closed and draining goes back to listening once the local output has been
// quiet for 0.3 s. The tick makes that change, so no further event is needed. The playout on the
// peer lane does not keep the turn open.
TEST_F(SessionCore, TickEndsASettledClosedTalkTurn) {
  configure();
  beginCall();
  session->conversationMode = "draining-talk";
  session->conversationTurnClosed = true;
  session->playouts["g:peer:1:r"] = QuorvaneLiveSession::Playout{.lane = "peer", .id = "r", .epoch = 1};
  session->startTickTask(session->generation);
  main.advance(0.25);
  EXPECT_EQ(session->conversationMode, "draining-talk");  // the local output has not settled for 0.3 s yet
  main.advance(0.1);
  EXPECT_EQ(session->conversationMode, "listen");
  EXPECT_FALSE(session->conversationTurnClosed);
  // Back in listening mode only the translated speaker channel is heard.
  EXPECT_EQ(playbackMaps.back(), (QuorvaneLiveSession::PlaybackMap{
                                     {"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", false}, {"spkTranslated", true}}));
}

TEST(SessionMaxValue, LargestOrAbsent) {
  EXPECT_EQ(QuorvaneLiveSession::maxValue({{"local", 0}, {"peer", 7}}), 7);
  // A single negative value comes back as it is, so zero is not used as a floor; an empty map
  // gives no value at all.
  EXPECT_EQ(QuorvaneLiveSession::maxValue({{"local", -3}}), -3);
  EXPECT_FALSE(QuorvaneLiveSession::maxValue({}));
}

TEST(DSPState, SpeedChangesReachTheOpenResponsesOfTheirLane) {
  QuorvaneLiveDSPState dsp;
  dsp.speeds["3:local:1:a"] = {1.0f, 1.1f};
  // The lane is the second field of the key. This response id contains a colon itself, so the lane
  // cannot be found by counting fields from the end.
  dsp.speeds["3:peer:2:b:c"] = {1.0f, 1.2f};
  // The first speed goes to the local lane and the second to the peer lane. Both the current speed
  // and the base are replaced, so the response does not drift back to its old base.
  dsp.applySpeeds(0.9, 1.3);
  EXPECT_FLOAT_EQ(dsp.speeds["3:local:1:a"].speed, 0.9f);
  EXPECT_FLOAT_EQ(dsp.speeds["3:local:1:a"].base, 0.9f);
  EXPECT_FLOAT_EQ(dsp.speeds["3:peer:2:b:c"].speed, 1.3f);
  dsp.reset();
  EXPECT_TRUE(dsp.speeds.empty());
}

}  // namespace
