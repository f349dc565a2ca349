/*
 * Checks how translated speech passes from `submitAudio` over the processing queue to the output.
 * Submitting counts jobs and bytes as pending and queues them; `process()` then runs the queued
 * work, and a result has to prove still current before its PCM is delivered and its playout
 * updated. Between the two calls, tests change the session to make a result stale. Two smaller
 * groups exercise the adaptive speed step and the per-response state of the DSP object by
 * themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLivePlaybackSpeed.h"
#include "tests/live/SpeechFixture.h"

namespace {

const std::string kQueueFull = "本句译声处理积压，请参考字幕";
const std::string kRejected = "本句译声未完整播放，请参考字幕";

// --- The adaptive speed step.

struct StepCase {
  // An empty `next` means that the step must report no change, and the state's speed then has to
  // stay at `speed`.
  std::string name;
  float base;
  float speed;
  std::int64_t queueMS;
  std::int64_t chunkMS;
  std::optional<float> next;
};
QUORVANE_PRINT_BY_NAME(StepCase)

class PlaybackSpeedStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(PlaybackSpeedStep, MovesTowardTheQueuesGoal) {
  const auto& c = GetParam();
  QuorvaneLivePlaybackSpeed state{c.base, c.speed};
  auto next = state.step(c.queueMS, c.chunkMS);
  ASSERT_EQ(next.has_value(), c.next.has_value());
  if (c.next) {
    EXPECT_FLOAT_EQ(*next, *c.next);
  }
  EXPECT_FLOAT_EQ(state.speed, c.next.value_or(c.speed));
  EXPECT_EQ(state.base, c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackSpeedStep,
    ::testing::Values(StepCase{"queue_975_stays", 1.0f, 1.0f, 975, 20, std::nullopt},
                      StepCase{"queue_976_jumps_to_1_02", 1.0f, 1.0f, 976, 20, 1.02f},
                      StepCase{"rises_0_0024_per_20ms", 1.0f, 1.02f, 3000, 20, 1.0224f},
                      StepCase{"half_full_rises_too", 1.0f, 1.02f, 1900, 20, 1.0224f},
                      StepCase{"reaches_its_goal", 1.0f, 1.249f, 3000, 20, 1.25f},
                      StepCase{"falls_0_0024_per_20ms", 1.0f, 1.1f, 0, 20, 1.0976f},
                      StepCase{"snaps_back_below_1_02", 1.0f, 1.02f, 0, 20, 1.0f},
                      StepCase{"negative_queue_counts_as_empty", 1.1f, 1.15f, -500, 20, 1.1476f},
                      StepCase{"step_at_most_0_04", 1.0f, 1.02f, 5000, 500, 1.06f},
                      StepCase{"base_1_2_capped_at_1_3", 1.2f, 1.299f, 5000, 20, 1.3f},
                      StepCase{"base_1_05_capped_at_1_3", 1.05f, 1.299f, 5000, 20, 1.3f},
                      StepCase{"base_1_3_never_adapts", 1.3f, 1.3f, 5000, 20, std::nullopt},
                      StepCase{"base_1_4_never_adapts", 1.4f, 1.4f, 5000, 20, std::nullopt},
                      StepCase{"no_dead_zone_off_1_0", 0.9f, 0.9f, 3000, 20, 0.9024f},
                      StepCase{"empty_chunk_changes_nothing", 1.0f, 1.1f, 0, 0, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// From 1.02 the remaining 0.23 takes 0.23 / 0.0024 = 95.8, so 96 steps, the last one shorter. Each
// loop ends when `step` returns no value at its goal; a speed that swung around the goal would
// keep the loop running.
TEST(PlaybackSpeed, FullQueueClimbsTo1_25InSmallStepsAndDrainsBackTo1) {
  QuorvaneLivePlaybackSpeed state;
  std::vector<float> speeds;
  while (auto next = state.step(3000, 20)) speeds.push_back(*next);
  ASSERT_EQ(speeds.size(), 97u);  // 1.02, then 96 steps of at most 0.0024
  EXPECT_FLOAT_EQ(speeds.front(), 1.02f);
  EXPECT_FLOAT_EQ(speeds.back(), 1.25f);
  speeds.clear();
  while (auto next = state.step(0, 20)) speeds.push_back(*next);
  EXPECT_FLOAT_EQ(speeds.front(), 1.2476f);
  EXPECT_EQ(speeds.back(), 1.0f);
  EXPECT_GE(speeds[speeds.size() - 2], 1.02f);  // the last step snaps from 1.02 or just above to 1.0
}

// --- Submitting, processing and delivering.

class SessionSpeech : public SpeechFixture {};

struct PressureCase {
  std::string name;
  std::int64_t pendingJobs;
  std::int64_t pendingBytes;
  std::size_t chunkBytes;
  bool accepted;
};
QUORVANE_PRINT_BY_NAME(PressureCase)

class SpeechBackPressure : public SpeechFixture, public ::testing::WithParamInterface<PressureCase> {};

// Both limits apply to what is pending plus the new chunk. With 64 jobs pending another is refused
// whatever its size, and the end marker counts as a job too. 383040 + 960 = 384000 bytes is still
// accepted, 383041 + 960 is not. At 48000 bytes per second this is 8 seconds of speech.
TEST_P(SpeechBackPressure, LimitsJobsAndBytesInFlight) {
  const auto& c = GetParam();
  openPlayout("peer", "r1");
  session->pendingDSP = c.pendingJobs;
  session->pendingDSPBytes = c.pendingBytes;
  // An empty chunk stands for the end marker, which takes a job but adds no bytes.
  session->submitAudio(speech(c.chunkBytes), "peer", "r1", 1, c.chunkBytes == 0);
  if (c.accepted) {
    EXPECT_EQ(dspQueue->pending(), 1u);
    EXPECT_EQ(session->pendingDSP, c.pendingJobs + 1);
    EXPECT_EQ(session->pendingDSPBytes, c.pendingBytes + static_cast<std::int64_t>(c.chunkBytes));
    EXPECT_TRUE(session->playoutFailureCode.empty());
    return;
  }
  // A refused chunk must not be counted: no result would come back to lower the counter, and it
  // would stay too high.
  EXPECT_EQ(session->pendingDSP, c.pendingJobs);
  EXPECT_EQ(session->playoutFailureCode, "dsp_queue_full");
  EXPECT_TRUE(session->audioOutputIncomplete);
  EXPECT_EQ(session->cloudDetail, kQueueFull);
  EXPECT_TRUE(session->translating);  // the call goes on without the sentence
  EXPECT_TRUE(session->cancelledAudio.count(key("peer", "r1")));
  EXPECT_FALSE(session->playouts.count(key("peer", "r1")));
  EXPECT_EQ(log.front(), "cancel peer r1");
  EXPECT_EQ(dspQueue->pending(), 1u);  // only the removal of its processing state
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechBackPressure,
                         ::testing::Values(PressureCase{"63_jobs", 63, 0, 960, true},
                                           PressureCase{"64_jobs_even_a_tiny_chunk", 64, 0, 2, false},
                                           PressureCase{"end_after_63_jobs", 63, 0, 0, true},
                                           PressureCase{"end_after_64_jobs", 64, 0, 0, false},
                                           PressureCase{"bytes_reach_384000", 10, 383040, 960, true},
                                           PressureCase{"bytes_pass_384000_by_one", 10, 383041, 960, false}),
                         [](const auto& info) { return info.param.name; });

struct SentenceCase {
  std::string name;
  std::string purpose;
  std::string conversationMode;
  std::string lane;
  std::vector<std::string> cancelled;  // responses (lane:id) cancelled
  bool stops;
};
QUORVANE_PRINT_BY_NAME(SentenceCase)

// Every failure of one sentence, here a refused chunk, costs a call that
// sentence (face-to-face: the local lane's open sentences) and stops a preview.
class SentenceLoss : public SpeechFixture, public ::testing::WithParamInterface<SentenceCase> {};

TEST_P(SentenceLoss, CancelsWhatTheModeSaysOrStopsAPreview) {
  const auto& c = GetParam();
  session->purpose = c.purpose;
  session->conversationMode = c.conversationMode;
  // Two open responses on each lane show whether a failure of `a` takes `b` or the other lane with
  // it.
  for (auto id : {"a", "b"}) {
    openPlayout("local", id);
    openPlayout("peer", id);
  }
  session->pendingDSP = 64;
  session->submitAudio(speech(960), c.lane, "a", 1, false);

  EXPECT_EQ(session->playoutFailureCode, "dsp_queue_full");
  EXPECT_TRUE(session->audioOutputIncomplete);
  if (c.stops) {
    EXPECT_FALSE(session->translating);
    EXPECT_EQ(session->lastStopReason, "hardware_playout_error");
    // `rfind(text, 0) == 0` tests for a prefix, which leaves room for further words after the
    // message when the session stops.
    EXPECT_EQ(session->cloudDetail.rfind(kQueueFull, 0), 0u);
    return;
  }
  std::vector<std::string> cancelled;
  for (auto lane : {"local", "peer"})
    for (auto id : {"a", "b"})
      if (session->cancelledAudio.count(key(lane, id))) cancelled.push_back(std::string(lane) + ":" + id);
  EXPECT_EQ(cancelled, c.cancelled);
  EXPECT_EQ(session->cloudDetail, kQueueFull);
  EXPECT_TRUE(session->translating);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SentenceLoss,
    ::testing::Values(SentenceCase{"call_peer", "call", "none", "peer", {"peer:a"}, false},
                      SentenceCase{"call_local", "call", "none", "local", {"local:a"}, false},
                      SentenceCase{"face_to_face_local", "call", "talk", "local", {"local:a", "local:b"}, false},
                      SentenceCase{"face_to_face_peer", "call", "listen", "peer", {"peer:a"}, false},
                      SentenceCase{"voice_preview", "voice_preview", "none", "peer", {}, true}),
    [](const auto& info) { return info.param.name; });

struct IdleCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> setup;
};
QUORVANE_PRINT_BY_NAME(IdleCase)

class SpeechWhileNotPlaying : public SpeechFixture, public ::testing::WithParamInterface<IdleCase> {};

// Unlike a full queue, speech that arrives while nothing plays is no failure: it sets no code,
// raises no counter and triggers no callback.
TEST_P(SpeechWhileNotPlaying, IsDroppedSilently) {
  GetParam().setup(*session);
  session->submitAudio(speech(960), "peer", "r1", 1, false);
  EXPECT_EQ(dspQueue->pending(), 0u);
  EXPECT_EQ(session->pendingDSP, 0);
  EXPECT_TRUE(session->playoutFailureCode.empty());
  EXPECT_TRUE(log.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechWhileNotPlaying,
                         ::testing::Values(IdleCase{"playback_not_started", [](auto& s) { s.hardwarePlaybackStarted = false; }},
                                           IdleCase{"draining", [](auto& s) { s.playoutDraining = true; }},
                                           IdleCase{"not_translating", [](auto& s) { s.translating = false; }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionSpeech, AResponseReachesTheOutputAt16kHzInOrderAndEnds) {
  openPlayout("peer", "r1");
  submitResponse("peer", "r1", 25);  // 500 ms
  // 25 chunks of 960 bytes, 20 ms each, and the end marker make 26 jobs and 25 * 960 = 24000
  // bytes. Conversion to 16 kHz leaves two thirds of that, 16000 bytes, at the output.
  EXPECT_EQ(session->pendingDSP, 26);
  EXPECT_EQ(session->pendingDSPBytes, 24000);
  process();

  EXPECT_EQ(session->pendingDSP, 0);
  EXPECT_EQ(session->pendingDSPBytes, 0);
  EXPECT_EQ(pcmBytes["peer"], 16000);  // 500 ms at 16 kHz
  EXPECT_EQ(session->processedBytes["peer"], pcmBytes["peer"]);
  EXPECT_EQ(log.back(), "ended peer r1");
  EXPECT_EQ(log[log.size() - 2], "pcm peer r1");  // the end comes after the last piece
  EXPECT_EQ(session->completedResponses["peer"], 1);
  const auto& playout = session->playouts.at(key("peer", "r1"));
  EXPECT_EQ(playout.playedBytes, 24000);  // every chunk counts, also those whose speech is still held back
  EXPECT_TRUE(playout.ended);
  EXPECT_FALSE(playout.muted);
  EXPECT_EQ(session->playbackSpeeds["peer"], 1.0);
  // The end releases the response's processor and speed; otherwise they would pile up with every
  // response of a long call.
  EXPECT_TRUE(session->dsp->processors.empty());
  EXPECT_TRUE(session->dsp->speeds.empty());
}

struct FollowingCase {
  std::string name;
  std::string id;
  std::int64_t epoch;
  bool laterGeneration;
};
QUORVANE_PRINT_BY_NAME(FollowingCase)

class FollowingResponse : public SpeechFixture, public ::testing::WithParamInterface<FollowingCase> {};

// A response that follows another on the lane, under a new id, a new lane
// connection or a new generation, is processed, played and counted as itself.
TEST_P(FollowingResponse, IsPlayedAsItself) {
  const auto& c = GetParam();
  openPlayout("peer", "a");
  submitResponse("peer", "a", 3);
  process();
  clearLog();
  // Generation, lane connection and response id together identify a response. Each case changes
  // one of them and keeps the other two, so a lookup that ignored one would find the finished
  // playout of `a`.
  if (c.laterGeneration) session->generation += 1;
  session->laneEpochs["peer"] = c.epoch;
  openPlayout("peer", c.id, c.epoch);
  for (int i = 0; i < 3; ++i) session->submitAudio(speech(960), "peer", c.id, c.epoch, false);
  session->submitAudio({}, "peer", c.id, c.epoch, true);
  process();

  EXPECT_EQ(std::count(log.begin(), log.end(), "pcm peer " + c.id), 4);  // three chunks and the end
  EXPECT_EQ(log.back(), "ended peer " + c.id);
  const auto& playout = session->playouts.at(key("peer", c.id, c.epoch));
  EXPECT_EQ(playout.playedBytes, 2880);
  EXPECT_TRUE(playout.ended);
  EXPECT_EQ(session->completedResponses["peer"], 2);
  EXPECT_TRUE(session->dsp->processors.empty());
  EXPECT_TRUE(session->dsp->speeds.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowingResponse,
                         ::testing::Values(FollowingCase{"next_response", "b", 1, false},
                                           FollowingCase{"same_id_on_a_new_lane_connection", "a", 2, false},
                                           FollowingCase{"same_id_in_a_later_generation", "a", 1, true}),
                         [](const auto& info) { return info.param.name; });

struct StaleCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> meanwhile;
  bool countersFall;  // the same translation: the pending counters still fall
  bool muted;
};
QUORVANE_PRINT_BY_NAME(StaleCase)

class StaleSpeech : public SpeechFixture, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleSpeech, NeverReachesTheOutput) {
  const auto& c = GetParam();
  openPlayout("peer", "r1");
  session->submitAudio(speech(960), "peer", "r1", 1, false);
  session->submitAudio({}, "peer", "r1", 1, true);
  // Both jobs are already queued at this point, so the check has to happen when a result is
  // delivered; a check at submission would have passed.
  c.meanwhile(*session);
  process();
  EXPECT_EQ(pcmBytes["peer"], 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ended peer r1"), 0);
  EXPECT_EQ(session->processedBytes["peer"], 0);
  // After a change of generation the counters belong to a newer translation, and results of the
  // old one must not lower them: 2 jobs and 960 bytes stay. In the other cases the translation is
  // the same and both return to 0.
  EXPECT_EQ(session->pendingDSP, c.countersFall ? 0 : 2);
  EXPECT_EQ(session->pendingDSPBytes, c.countersFall ? 0 : 960);
  auto playout = session->playouts.find(key("peer", "r1"));
  // A routing change on the lane loses the sound but not the bookkeeping: the playout still ends,
  // marked muted and with 0 bytes played.
  if (c.muted) {
    ASSERT_NE(playout, session->playouts.end());
    EXPECT_TRUE(playout->second.muted);
    EXPECT_TRUE(playout->second.ended);
    EXPECT_EQ(playout->second.playedBytes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StaleSpeech,
    ::testing::Values(StaleCase{"generation", [](auto& s) { s.generation += 1; }, false, false},
                      StaleCase{"playback_epoch", [](auto& s) { s.playbackEpoch += 1; }, true, false},
                      StaleCase{"lane_reconnected", [](auto& s) { s.laneEpochs["peer"] = 2; }, true, false},
                      StaleCase{"response_cancelled",
                                [](auto& s) { s.cancelledAudio.insert(s.responseKey(s.generation, "peer", 1, "r1")); }, true,
                                false},
                      StaleCase{"lane_routing_changed", [](auto& s) { s.lanePlaybackEpochs["peer"] = 1; }, true,
                                true}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::string purpose;
  std::size_t chunkBytes;
  bool outputRefuses;
  double peerSpeed;
  std::string code;
  std::string message;
};
QUORVANE_PRINT_BY_NAME(FailureCase)

class SpeechFailure : public SpeechFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SpeechFailure, CostsACallTheSentenceAndStopsAPreview) {
  const auto& c = GetParam();
  session->purpose = c.purpose;
  // Set directly, because `setPlaybackSpeeds` would refuse the 1.5 with which one case makes the
  // preparation of the processor fail.
  session->peerSpeed = c.peerSpeed;
  acceptPCM = !c.outputRefuses;
  openPlayout("peer", "r1");
  session->submitAudio(speech(c.chunkBytes), "peer", "r1", 1, false);
  session->submitAudio({}, "peer", "r1", 1, true);
  process();

  EXPECT_EQ(session->playoutFailureCode, c.code);
  EXPECT_TRUE(session->audioOutputIncomplete);
  // The end marker was queued behind the failing chunk. It must neither report an end nor, in a
  // call, cancel the response a second time.
  EXPECT_EQ(std::count(log.begin(), log.end(), "ended peer r1"), 0);
  if (c.purpose == "call") {
    EXPECT_TRUE(session->translating);
    EXPECT_EQ(session->cloudDetail, c.message);
    EXPECT_TRUE(session->cancelledAudio.count(key("peer", "r1")));
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancel peer r1"), 1);
    EXPECT_TRUE(session->dsp->processors.empty());
  } else {
    EXPECT_FALSE(session->translating);
    EXPECT_EQ(session->lastStopReason, "hardware_playout_error");
    EXPECT_EQ(session->cloudDetail.rfind(c.message, 0), 0u);
  }
}

// 961 bytes cannot be whole 16-bit samples. The refusal cases submit 9600 bytes, 200 ms, in one
// chunk, enough to give the output something to refuse although processing holds some speech back.
INSTANTIATE_TEST_SUITE_P(
    Codes, SpeechFailure,
    ::testing::Values(
        FailureCase{"odd_chunk_call", "call", 961, false, 1.0, "dsp_conversion_failed", "译声音频格式无效"},
        FailureCase{"odd_chunk_preview", "voice_preview", 961, false, 1.0, "dsp_conversion_failed", "译声音频格式无效"},
        FailureCase{"processor_not_made", "call", 960, false, 1.5, "dsp_conversion_failed", "无法准备译声音频处理"},
        FailureCase{"output_refused_call", "call", 9600, true, 1.0, "hardware_pcm_rejected", kRejected},
        FailureCase{"output_refused_preview", "voice_preview", 9600, true, 1.0, "hardware_pcm_rejected", kRejected}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionSpeech, RefusalWhileTheShellStartsADrainCancelsNothing) {
  session->purpose = "voice_preview";
  acceptPCM = false;
  // The full queue is reported from inside the PCM callback, which then refuses the same piece.
  // The drain has begun by the time the refusal is handled, so `desktop_queue_full` has to stay
  // the failure code; treated as a new failure, the refusal would stop this preview. The
  // undelivered bytes are counted as discarded.
  onPCMCalled = [&] { session->handleDesktopQueueFull("积压"); };
  openPlayout("peer", "r1");
  session->submitAudio(speech(9600), "peer", "r1", 1, false);
  process();
  EXPECT_TRUE(session->translating);
  EXPECT_TRUE(session->playoutDraining);
  EXPECT_EQ(session->playoutFailureCode, "desktop_queue_full");
  EXPECT_GT(session->discardedBytes, 0);
  EXPECT_TRUE(session->cancelledAudio.empty());
}

TEST_F(SessionSpeech, RoutedOffSpeechIsCountedButNotPlayedAndMarksThePlayoutMuted) {
  // Routing removes the sound after processing: `processedBytes` still grows and the end is still
  // announced, so the response does not stay open for lack of output.
  session->playback["spkTranslated"] = false;
  openPlayout("peer", "r1");
  submitResponse("peer", "r1", 10);
  process();
  EXPECT_EQ(pcmBytes["peer"], 0);
  EXPECT_GT(session->processedBytes["peer"], 0);
  const auto& playout = session->playouts.at(key("peer", "r1"));
  EXPECT_TRUE(playout.muted);
  EXPECT_TRUE(playout.ended);
  EXPECT_EQ(playout.playedBytes, 0);
  EXPECT_EQ(log.back(), "ended peer r1");
}

TEST_F(SessionSpeech, ACallSpeedsUpWithADeepQueueAndAPreviewNever) {
  // A queue of 3000 ms lifts the call in two 20 ms chunks from 1.0 to 1.02 and then to 1.0224. The
  // purpose also serves as the response id, so the preview has a speed state of its own and its
  // 1.0 owes nothing to the call.
  session->onPlayoutQueueMS = [](const std::string&) { return std::int64_t{3000}; };
  for (auto purpose : {"call", "voice_preview"}) {
    session->purpose = purpose;
    session->submitAudio(speech(960), "local", purpose, 1, false);
    session->submitAudio(speech(960), "local", purpose, 1, false);
    process();
    EXPECT_FLOAT_EQ(static_cast<float>(session->playbackSpeeds["local"]),
                    std::string(purpose) == "call" ? 1.0224f : 1.0f)
        << purpose;
  }
  // The end marker reports the speed reached and moves it no further.
  session->purpose = "call";
  session->submitAudio({}, "local", "call", 1, true);
  process();
  EXPECT_FLOAT_EQ(static_cast<float>(session->playbackSpeeds["local"]), 1.0224f);
}

TEST(DSPState, LaneRemovalAndSpeedChangesReachOnlyTheirResponses) {
  QuorvaneLiveDSPState dsp;
  for (auto key : {"3:local:1:a", "3:local:2:b", "3:peer:1:a", "4:local:1:a"})
    dsp.processors[key] = std::make_unique<QuorvaneLiveAudio>(1.0, 1.0);
  dsp.speeds["3:local:1:a"] = {1.0f, 1.1f};
  // The first value is for the local lane, the second for the peer's. The adapted 1.1 is replaced
  // by 0.9, and a processor that had no speed entry gets one.
  dsp.applySpeeds(0.9, 1.3);
  EXPECT_FLOAT_EQ(dsp.speeds["3:local:1:a"].speed, 0.9f);
  EXPECT_FLOAT_EQ(dsp.speeds["3:peer:1:a"].base, 1.3f);
  EXPECT_FLOAT_EQ(dsp.speeds["4:local:1:a"].speed, 0.9f);

  // The prefix includes the generation: both local connections of generation 3 go, while the peer
  // lane and the local lane of generation 4 stay.
  dsp.removeLane("3:local:");
  std::vector<std::string> left;
  for (const auto& [key, processor] : dsp.processors) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"3:peer:1:a", "4:local:1:a"}));
  EXPECT_FALSE(dsp.speeds.count("3:local:1:a"));
  dsp.removeResponse("3:peer:1:a");
  EXPECT_FALSE(dsp.processors.count("3:peer:1:a"));
  EXPECT_FALSE(dsp.speeds.count("3:peer:1:a"));
}

}  // namespace
