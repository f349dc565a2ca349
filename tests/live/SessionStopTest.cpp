/*
 * Checks how a call ends: what `stop()` does at once, the report it posts afterwards, and the
 * drain that plays out a backlog before stopping. Each test starts inside the running call that
 * the fixture sets up. The stop itself finishes synchronously and leaves its order of effects in
 * `log` and `states`; the report goes out once `main` runs, and the test then answers or fails it
 * by index through `http`. An answer can still replace the stop reason, as long as no new call has
 * begun. The drain tests steer a polling task through the queue lengths that the outputs claim to
 * have.
 */
#include <gtest/gtest.h>

#include <array>

#include "app/live/QuorvaneLiveHistory.h"
#include "tests/live/SpeechFixture.h"

using platform::Json;

namespace {

const std::string kNotice = "，部分译声可能未完整播放，请让对方重复最后一句";
const std::string kStopURL = "https://center.example/api/live-translation/sessions/live_ab12/stop";

class SessionStop : public SpeechFixture {
 protected:
  // The output queue each lane reports through `onPlayoutQueueMS`.
  void queues(std::int64_t local, std::int64_t peer) {
    // Captured by value, because the session keeps the lambda after this function has returned.
    session->onPlayoutQueueMS = [local, peer](const std::string& lane) { return lane == "local" ? local : peer; };
  }
  // The stop reports sent so far (a report starts on the turn after its stop).
  std::size_t reports() {
    // Runs what is due now without moving the clock, so a retry still waiting for its delay is not
    // counted.
    main.runUntilIdle();
    return http->calls.size();
  }
  // Needs `reports()` or another run of `main` first, since `at` throws for a request that was not
  // sent. The index counts the requests of the whole test, retries included.
  std::string reportedReason(std::size_t index = 0) {
    const auto& body = *http->calls.at(index)->request.body;
    return Json::parse(body.begin(), body.end())["reason"];
  }
};

// `reason` is what the session remembers and `reported` is what the server is told; the two differ
// for a reason the server is not sent. Without a `detail`, the displayed text is chosen from the
// reason.
struct ReasonCase {
  std::string name;
  std::string reason;
  std::optional<std::string> detail;
  std::string reported;
  std::string cloudDetail;
};
QUORVANE_PRINT_BY_NAME(ReasonCase)

class StopReason : public SessionStop, public ::testing::WithParamInterface<ReasonCase> {};

// The order matters: both outputs are silenced before the headset returns to pass-through, and the
// state is published last, so its receiver sees the finished stop.
TEST_P(StopReason, CancelsTheOutputsRestoresTheHeadsetTearsDownThenReports) {
  const auto& c = GetParam();
  auto& socket = openLane("local");
  auto generation = session->generation;
  auto settingsGeneration = session->settingsGeneration;
  session->languageChanging = true;
  // Gives the map an entry, so that finding it empty after the stop proves it was cleared.
  session->playoutQueueMS["local"] = 0;
  clearLog();

  session->stop(c.reason, c.detail);

  EXPECT_EQ(log, (std::vector<std::string>{"cancel local", "cancel peer", "playback", "state"}));
  EXPECT_EQ(playbackMaps.back(), QuorvaneLiveSession::passThroughMap());
  EXPECT_EQ(session->lastStopReason, c.reason);
  EXPECT_EQ(session->cloudDetail, c.cloudDetail);
  EXPECT_FALSE(session->translating);
  EXPECT_FALSE(session->languageChanging);
  EXPECT_TRUE(session->playoutQueueMS.empty());
  // The new number lets work begun for the old call, such as a late answer to its report, be
  // recognised and dropped.
  EXPECT_EQ(session->generation, generation + 1);
  EXPECT_EQ(session->settingsGeneration, settingsGeneration + 1);
  EXPECT_EQ(socket.closeCode, QuorvaneLiveClient::kCloseCode);
  EXPECT_EQ(states.back()["lastStopReason"], c.reason);
  EXPECT_TRUE(http->calls.empty());  // the report runs after the stop, in the background

  ASSERT_EQ(reports(), 1u);
  const auto& request = http->calls[0]->request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kStopURL);
  EXPECT_EQ(reportedReason(), c.reported);
}

// `quota_exhausted` has a default text of its own, which a given detail replaces.
// `preview_completed` and `session_expired` go out as `cloud_error`, while `lastStopReason` keeps
// the original word.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StopReason,
    ::testing::Values(ReasonCase{"user_stop", "user_stop", std::nullopt, "user_stop", "翻译已结束"},
                      ReasonCase{"quota_exhausted", "quota_exhausted", std::nullopt, "quota_exhausted", "本次批准时长已用完"},
                      ReasonCase{"quota_exhausted_with_detail", "quota_exhausted", "已用完", "quota_exhausted", "已用完"},
                      ReasonCase{"hardware_playout_error", "hardware_playout_error", "K7 USB 音频输出已断开，请重新连接耳机",
                                 "hardware_playout_error", "K7 USB 音频输出已断开，请重新连接耳机"},
                      ReasonCase{"preview_completed_kept_locally", "preview_completed", std::nullopt, "cloud_error",
                                 "翻译已结束"},
                      ReasonCase{"cloud_reason_kept_locally", "session_expired", "会话已过期", "cloud_error", "会话已过期"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionStop, EveryKnownReasonIsReportedAsItIs) {
  const std::array<std::string, 15> known = {
      "user_stop",       "call_audio_route_lost", "org_switched",          "signed_out",
      "consent_revoked", "hardware_disconnected", "hardware_usb_detached", "hardware_rx_stalled",
      "hardware_playout_error", "cloud_error",    "start_failed",          "quota_exhausted",
      "call_ended",      "service_shutdown",      "preview_cancelled"};
  for (std::size_t i = 0; i < known.size(); ++i) {
    // An idle session ignores a stop, so each round needs a running call. The reports stay
    // unanswered, which keeps retries from shifting the index: report `i` belongs to reason `i`.
    beginCall();
    session->stop(known[i]);
    ASSERT_EQ(reports(), i + 1);
    EXPECT_EQ(reportedReason(i), known[i]);
  }
}

// The defaults describe a cloud error in a two-lane call with nothing left to play. A case names
// just the fields that differ, and designated initialisers must follow the order of declaration.
struct PendingCase {
  std::string name;
  std::string purpose = "call";
  std::int64_t mode = 2;
  std::string reason = "cloud_error";
  std::optional<std::string> detail = std::nullopt;
  std::int64_t localQueueMS = 0;
  std::int64_t peerQueueMS = 0;
  bool openPlayout = false;
  std::int64_t pendingDSP = 0;
  std::int64_t pendingAtStopMS = 0;
  bool incomplete = false;
  std::string cloudDetail = "翻译已结束";
};
QUORVANE_PRINT_BY_NAME(PendingCase)

class StopWithSpeechLeft : public SessionStop, public ::testing::WithParamInterface<PendingCase> {};

// Three things count as speech left: queued milliseconds, an open playout and audio still being
// processed. The queued time is recorded even for a user stop or a voice preview, but those two
// neither mark the call incomplete nor add the notice.
TEST_P(StopWithSpeechLeft, MarksTheCallIncompleteUnlessTheUserStoppedIt) {
  const auto& c = GetParam();
  session->purpose = c.purpose;
  session->mode = c.mode;
  queues(c.localQueueMS, c.peerQueueMS);
  // An open record counts as unfinished speech even while both queues report 0 ms.
  if (c.openPlayout) openPlayout("peer", "r1");
  session->pendingDSP = c.pendingDSP;
  session->stop(c.reason, c.detail);
  EXPECT_EQ(session->pendingPlaybackAtStopMS, c.pendingAtStopMS);
  EXPECT_EQ(session->audioOutputIncomplete, c.incomplete);
  EXPECT_EQ(session->cloudDetail, c.cloudDetail);
  EXPECT_EQ(states.back()["pendingPlaybackAtStopMs"], c.pendingAtStopMS);
}

// Queues of 800 and 300 ms give 800, the longer one and not the sum. Mode 0 leaves out the peer
// lane, so its 800 ms count as 0. A detail that already says 未完整播放 gets no notice, whereas 回传不完整
// gets it when speech is left; with nothing left, that detail still marks the call incomplete but
// stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopWithSpeechLeft,
    ::testing::Values(
        PendingCase{.name = "nothing_left"},
        PendingCase{.name = "queued_speech", .localQueueMS = 800, .peerQueueMS = 300, .pendingAtStopMS = 800,
                    .incomplete = true, .cloudDetail = "翻译已结束" + kNotice},
        PendingCase{.name = "queued_speech_user_stop", .reason = "user_stop", .localQueueMS = 800,
                    .pendingAtStopMS = 800},
        PendingCase{.name = "open_playout", .openPlayout = true, .incomplete = true,
                    .cloudDetail = "翻译已结束" + kNotice},
        PendingCase{.name = "speech_being_processed", .pendingDSP = 1, .incomplete = true,
                    .cloudDetail = "翻译已结束" + kNotice},
        PendingCase{.name = "only_the_modes_lanes_count", .mode = 0, .peerQueueMS = 800},
        PendingCase{.name = "negative_queue_counts_0", .localQueueMS = -20},
        PendingCase{.name = "detail_says_not_fully_played", .reason = "hardware_playout_error",
                    .detail = "本句译声未完整播放，请参考字幕", .localQueueMS = 800, .pendingAtStopMS = 800,
                    .incomplete = true, .cloudDetail = "本句译声未完整播放，请参考字幕"},
        PendingCase{.name = "detail_says_incomplete", .reason = "hardware_playout_error", .detail = "回传不完整",
                    .localQueueMS = 800, .pendingAtStopMS = 800, .incomplete = true,
                    .cloudDetail = "回传不完整" + kNotice},
        PendingCase{.name = "detail_says_incomplete_nothing_left", .reason = "preview_cancelled",
                    .detail = "回传不完整", .incomplete = true, .cloudDetail = "回传不完整"},
        PendingCase{.name = "voice_preview", .purpose = "voice_preview", .localQueueMS = 800,
                    .pendingAtStopMS = 800}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionStop, StopWhileIdleDoesNothing) {
  session->stop("user_stop");
  clearLog();
  auto generation = session->generation;
  // The second stop brings a different reason and detail, so anything it changed would show in the
  // checks below.
  session->stop("cloud_error", "再次");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(session->generation, generation);
  EXPECT_EQ(session->lastStopReason, "user_stop");
  EXPECT_EQ(reports(), 1u);
}

// Both callbacks run inside `stop()` and try to stop again, one directly and one through the
// playout failure handler. If the nested calls got through, the log would hold extra entries and
// 嵌套 could replace the detail.
TEST_F(SessionStop, AStopReachedFromItsOwnCallbacksDoesNothing) {
  session->onCancelAudio = [this](const std::string& lane, const std::optional<std::string>&) {
    log.push_back("cancel " + lane);
    session->stop("cloud_error", "嵌套");
  };
  session->onPlaybackChanged = [this](const QuorvaneLiveSession::PlaybackMap&) {
    log.push_back("playback");
    session->handleHardwarePlayoutFailure("嵌套");
  };
  auto generation = session->generation;
  session->stop("user_stop");
  EXPECT_EQ(log, (std::vector<std::string>{"cancel local", "cancel peer", "playback", "state"}));
  EXPECT_EQ(session->generation, generation + 1);
  EXPECT_EQ(session->lastStopReason, "user_stop");
  EXPECT_EQ(session->cloudDetail, "翻译已结束");
  EXPECT_EQ(reports(), 1u);
  // The guard has to be released once the outer stop is done.
  EXPECT_FALSE(session->stopping);
}

struct Answer {
  int status;  // 0: the network fails
  std::string body;
};
// The number of answers is also the number of attempts expected, so one request too many or too
// few fails the test.
struct ReportCase {
  std::string name;
  std::vector<Answer> answers;  // one per attempt, in order
  std::string lastStopReason = "user_stop";
};
QUORVANE_PRINT_BY_NAME(ReportCase)

class StopReport : public SessionStop, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(StopReport, IsRetried1sAnd2sApartUnlessAnsweredOrRefused) {
  const auto& c = GetParam();
  session->stop("user_stop");
  ASSERT_EQ(reports(), 1u);
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    ASSERT_EQ(http->calls.size(), i + 1);
    if (c.answers[i].status == 0) {
      http->fail(i, platform::URLError::Code::networkConnectionLost);
    } else {
      http->answer(i, c.answers[i].status, c.answers[i].body);
    }
    // Lets the report take in the outcome and begin its wait before the clock moves.
    main.runUntilIdle();
    if (i + 1 < c.answers.size()) {
      // The wait grows with the attempt: 1 s after the first failure and 2 s after the second.
      // With three answers the first retry is absent at 0.999 s and sent by 1.001 s; the next is
      // absent at 3.000 s and sent by 3.002 s.
      double delay = static_cast<double>(i + 1);
      main.advance(delay - 0.001);
      EXPECT_EQ(http->calls.size(), i + 1) << "attempt " << i + 2 << " came early";
      main.advance(0.002);
      EXPECT_EQ(http->calls[i + 1]->request.url, kStopURL);
    }
  }
  // Well beyond both delays, so a fourth attempt or a retry after a final answer would have gone
  // out by now. No task may be left waiting either.
  main.advance(10);
  EXPECT_EQ(http->calls.size(), c.answers.size());
  EXPECT_EQ(session->lastStopReason, c.lastStopReason);
  EXPECT_EQ(main.liveTasks(), 0u);
}

const std::string kCallEnded = R"({"stop_reason":"call_ended"})";

// Network errors, 500, 429 and a 200 whose body is not a JSON object are tried again, up to three
// attempts in all. An empty body counts as an answer, and 401, 403 and 404 end the report at once.
// A `stop_reason` that is missing, empty or not a string leaves the local reason in place.
INSTANTIATE_TEST_SUITE_P(
    Answers, StopReport,
    ::testing::Values(
        ReportCase{"stop_reason_replaces_the_reason", {{200, kCallEnded}}, "call_ended"},
        ReportCase{"answer_without_stop_reason", {{200, "{}"}}},
        ReportCase{"empty_stop_reason", {{200, R"({"stop_reason":""})"}}},
        ReportCase{"stop_reason_not_a_string", {{200, R"({"stop_reason":7})"}}},
        ReportCase{"empty_body_is_an_answer", {{200, ""}}},
        ReportCase{"no_content", {{204, ""}}},
        ReportCase{"network_error_then_answer", {{0, ""}, {200, kCallEnded}}, "call_ended"},
        ReportCase{"three_network_errors_then_silence", {{0, ""}, {0, ""}, {0, ""}}},
        ReportCase{"server_error_then_answer", {{500, "busy"}, {200, kCallEnded}}, "call_ended"},
        ReportCase{"rate_limited_is_retried", {{429, ""}, {0, ""}, {200, kCallEnded}}, "call_ended"},
        ReportCase{"malformed_answer_is_retried", {{200, "{"}, {200, "[]"}, {200, kCallEnded}}, "call_ended"},
        ReportCase{"unauthorised_never_retried", {{401, ""}}},
        ReportCase{"forbidden_never_retried", {{403, ""}}},
        ReportCase{"other_refusal_never_retried", {{404, ""}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionStop, AReportedReasonIsSavedWithTheCall) {
  session->recordStartedAt = 1767225600000.0;
  session->appendTurn("local", "1:t1");
  session->turns.back().sourceText = "你好";
  session->stop("user_stop");
  reports();
  http->answer(0, 200, kCallEnded);
  main.runUntilIdle();
  // One record, not two: the server's reason belongs in the entry of the call it ended.
  ASSERT_EQ(session->history->records.size(), 1u);
  EXPECT_EQ(session->history->records[0].stopReason, "call_ended");
  EXPECT_EQ(states.back()["lastStopReason"], "call_ended");
}

TEST_F(SessionStop, AnAnswerAfterANewStartChangesNothing) {
  session->stop("user_stop");
  reports();
  beginCall();  // the same live id, a new generation
  http->answer(0, 200, kCallEnded);
  main.runUntilIdle();
  // The new call begins with an empty reason, and the old report's `call_ended` must not fill it.
  EXPECT_EQ(session->lastStopReason, "");
}

// The URL, headers and body have to be fixed at the stop. A retry that built them again would find
// no account to take the token from.
TEST_F(SessionStop, ARetrySendsTheRequestMadeAtTheStop) {
  session->reset("signed_out");  // the identity is gone right after the stop
  ASSERT_EQ(reports(), 1u);
  http->fail(0, platform::URLError::Code::timedOut);
  main.runUntilIdle();
  main.advance(1);
  ASSERT_EQ(http->calls.size(), 2u);
  const auto& first = http->calls[0]->request;
  const auto& retry = http->calls[1]->request;
  EXPECT_EQ(retry.url, first.url);
  EXPECT_EQ(retry.headers, first.headers);
  EXPECT_EQ(retry.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(reportedReason(1), "signed_out");
}

// The call still ends locally; just the report is left out.
TEST_F(SessionStop, NoReportWithoutAnAccount) {
  session->configured = false;
  session->stop("user_stop");
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(reports(), 0u);
}

// --- Draining an output backlog.

class SessionDrain : public SessionStop {
 protected:
  // Numbers the polls from 1, and `queueAt` turns that number into the queue length to report.
  std::size_t polls = 0;
  std::function<std::int64_t(std::size_t poll)> queueAt = [](std::size_t) { return 0; };

  // The base set-up comes first, because it prepares the session whose callback is replaced here.
  void SetUp() override {
    SessionStop::SetUp();
    session->onPlayoutQueueMS = [this](const std::string& lane) {
      // The watch asks for "local", then "peer"; the stop asks too.
      if (lane == "local" && !session->stopping) ++polls;
      // "peer" is asked after "local" and does not raise the count, so both lanes of one poll get
      // the same length.
      return queueAt(polls);
    };
  }
  void startDrain() {
    session->handleDesktopQueueFull("译声积压超过一分钟，已停止输入，将播完已排队译声；后续内容未播放");
    // Discards whatever was counted while the drain was being set up, so the watch's first poll is
    // number 1.
    polls = 0;
    main.runUntilIdle();  // the first poll
  }
};

TEST_F(SessionDrain, StopsTakingSpeechAndShowsTheBacklog) {
  auto before = states.size();
  session->handleDesktopQueueFull("积压");
  EXPECT_TRUE(session->playoutDraining);
  EXPECT_EQ(session->playoutFailureCode, "desktop_queue_full");
  EXPECT_EQ(session->cloudDetail, "积压");
  EXPECT_TRUE(session->audioOutputIncomplete);
  ASSERT_EQ(states.size(), before + 1);
  EXPECT_EQ(states.back()["finishing"], true);
  EXPECT_EQ(states.back()["cloudState"], "FINISHING");
  // Kept to show that a second full queue neither restarts the watch nor resets its time limit.
  auto watch = session->finishTask;

  session->handleDesktopQueueFull("又一次");
  EXPECT_EQ(session->cloudDetail, "积压");
  EXPECT_EQ(states.size(), before + 1);
  EXPECT_TRUE(session->finishTask == watch);
}

TEST_F(SessionDrain, EmptyOutputsStopTheCallAtTheFourthPoll) {
  // Uptimes are doubles: from 1000.05 s, 0.15 s later reads as at least 0.15 s later.
  main.advance(0.05);
  startDrain();
  // Polls come every 0.05 s, at 0, 0.05 and 0.10 s so far. The fourth, at 0.15 s, completes the
  // quiet time that ends the call.
  main.advance(0.1);
  EXPECT_TRUE(session->translating);
  EXPECT_EQ(polls, 3u);
  main.advance(0.05);
  EXPECT_EQ(polls, 4u);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "hardware_playout_error");
  // No notice is appended, because both outputs were empty when the call stopped.
  EXPECT_EQ(session->cloudDetail, "译声超出缓冲上限，本次译声已结束；后续内容未播放");
  EXPECT_EQ(reportedReason(), "hardware_playout_error");
}

TEST_F(SessionDrain, SpeechStillPlayingStartsTheQuietTimeAgain) {
  // Poll 2 comes at 0.05 s and finds 40 ms, so the quiet time counts from poll 3 at 0.10 s. It is
  // over at 0.25 s, or one poll later if rounding leaves it a hair short. Without the restart the
  // call would already have ended before the check at 0.2 s.
  queueAt = [](std::size_t poll) { return poll == 2 ? 40 : 0; };
  startDrain();
  main.advance(0.2);  // 0.2 s after the first empty poll, 0.1 s after the busy one
  EXPECT_TRUE(session->translating);
  main.advance(0.1);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->cloudDetail, "译声超出缓冲上限，本次译声已结束；后续内容未播放");
}

TEST_F(SessionDrain, AnOutputThatNeverEmptiesStopsTheCallAt65Seconds) {
  queueAt = [](std::size_t) { return 40; };
  startDrain();
  // The two steps end at 64.99 s and 65.05 s, on either side of the limit.
  main.advance(64.99);
  EXPECT_TRUE(session->translating);
  main.advance(0.06);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "hardware_playout_error");
  EXPECT_EQ(session->cloudDetail, "剩余译声回传超时，翻译已停止，请检查耳机连接" + kNotice);
  // Both lanes report 40 ms and the longer one is kept, hence 40 and not 80. This leftover is also
  // why the notice follows the timeout text.
  EXPECT_EQ(session->pendingPlaybackAtStopMS, 40);
}

// A watch that outlived the stop could end a later call or overwrite the reason, so the stop has
// to cancel it.
TEST_F(SessionDrain, AnyOtherStopEndsTheWatch) {
  startDrain();
  // A copy of the handle, since the stop clears the session's own and the task's end must still be
  // observed.
  auto watch = session->finishTask;
  session->stop("user_stop");
  EXPECT_FALSE(session->finishTask);
  main.runUntilIdle();
  EXPECT_TRUE(watch.isDone());
  auto pollsAtStop = polls;
  // Room for twenty more polls if the watch were still running.
  main.advance(1);
  EXPECT_EQ(polls, pollsAtStop);
  EXPECT_EQ(session->lastStopReason, "user_stop");
}

// Unlike a full desktop queue, this failure ends the call at once, without draining.
TEST_F(SessionStop, AHardwarePlayoutFailureStopsOnlyARunningCall) {
  session->handleHardwarePlayoutFailure("K7 USB 音频输出已断开，请重新连接耳机");
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->playoutFailureCode, "hardware_queue_full");
  EXPECT_TRUE(session->audioOutputIncomplete);
  EXPECT_EQ(session->lastStopReason, "hardware_playout_error");
  EXPECT_EQ(session->cloudDetail, "K7 USB 音频输出已断开，请重新连接耳机");

  // Emptied by hand, so that a failure handled on the idle session would be seen writing the code
  // again.
  session->playoutFailureCode.clear();
  clearLog();
  session->handleHardwarePlayoutFailure("再次");
  EXPECT_TRUE(session->playoutFailureCode.empty());
  EXPECT_TRUE(log.empty());
}

}  // namespace
