// The voice sample's states, recording, playback and the foreground guard, on
// the virtual clock with fake devices.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/Text.h"
#include "tests/audio/VoiceSampleFixture.h"

using platform::Json;
using namespace audiotest;

namespace {

// These texts are compared whole, so new wording in the code under test must be repeated here. In
// order they say: stopped, return to the application; record a sample first; finish the current
// activity first; return to the application; input device changed, sample discarded; playback
// interrupted; choose the computer's microphone and speaker.
constexpr const char* kStopped = "录音或播放已停止，请回到应用后重试";
constexpr const char* kNothingToPlay = "请先录制音色样本，并结束录音或上传";
constexpr const char* kFinishFirst = "请先结束当前录音、试听或上传";
constexpr const char* kReturnToApp = "请回到应用后重试";
constexpr const char* kInputChanged = "录音设备已变化，样本已丢弃";
constexpr const char* kPlaybackInterrupted = "试听中断，请检查声音设备后重试";
constexpr const char* kComputerDevices = "请在系统声音设置中选择电脑麦克风和扬声器，再重新连接 K7";

// Compared as a whole object, so it also proves that "quality" is absent. Failure tests copy it
// and change only the message.
const Json kResetState = {{"state", "empty"}, {"message", ""}, {"origin", "recorded"}, {"elapsedMs", 0}, {"targetMs", 0}};

using VoiceSample = VoiceSampleFixture;

TEST_F(VoiceSample, ResetPublishesExactlyTheFiveMembersOfAnEmptySample) {
  // The state can be asked for at any time, while `states` holds what was published; the test
  // checks the two separately.
  EXPECT_EQ(Json::parse(voice->stateJSON()), kResetState);
  EXPECT_TRUE(states.empty()) << "creation publishes nothing";
  voice->reset();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last(), kResetState);
}

TEST_F(VoiceSample, CompleteRecordingIsGradedAndReady) {
  // Holding the answer stops the recording at the question, so the state in between can be
  // examined.
  microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  auto outcome = record(15);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last(), kResetState) << "the reset is published before the question";
  EXPECT_EQ(microphone.waiting(), 1u);
  EXPECT_TRUE(voice->preparing());
  EXPECT_TRUE(voice->isBusy());
  EXPECT_FALSE(outcome->done);

  microphone.answerHeld(true);
  // The answer alone does not finish the set-up; the waiting recording goes on when the main loop
  // runs.
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, "");
  EXPECT_FALSE(voice->preparing());
  EXPECT_EQ(last()["state"], "recording");
  EXPECT_EQ(last()["targetMs"], 15000);
  auto input = latestInput();
  EXPECT_EQ(input->boundDevice(), mic);
  EXPECT_TRUE(input->isRunning());
  EXPECT_EQ(input->tapFrames(), 1024u);

  // Every tick publishes the time recorded so far.
  speak(1.0);
  // Cleared so that the single entry expected next is the one tick of the 0.1 s advance.
  states.clear();
  main.advance(0.1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last()["state"], "recording");
  // Time is counted in frames received, not on the clock. Audio arrives in taps of 1024 frames, so
  // one second takes 24 of them: 24576 frames or 1024 ms.
  EXPECT_EQ(last()["elapsedMs"], 24 * 1024 * 1000 / 24000);
  EXPECT_FALSE(last().contains("quality"));

  speak(14.0);
  main.advance(0.1);
  EXPECT_EQ(last()["state"], "ready");
  // 15 s are 360000 frames, or 351.56 taps, so the last tap runs past the end. Exactly 15000 ms
  // here, and a grade equal to that of exactly 360000 samples below, show that the surplus is cut
  // off.
  EXPECT_EQ(last()["elapsedMs"], 15000);
  EXPECT_EQ(last()["targetMs"], 15000);
  EXPECT_EQ(last()["message"], "");
  EXPECT_EQ(last()["quality"], QuorvaneVoiceSample::analyse(constant(15 * 24000, kSpeechLevel)));
  EXPECT_FALSE(input->isRunning());
  EXPECT_FALSE(input->tapInstalled());
  EXPECT_EQ(main.liveTasks(), 0u) << "the monitor ended";
}

TEST_F(VoiceSample, NewRecordingFromReadyDiscardsTheOldSampleBeforeTheQuestion) {
  // Leaves a finished ten-second sample, so that there is something to lose.
  recordSample();
  microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  states.clear();
  auto outcome = record(10);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last(), kResetState);
  EXPECT_EQ(microphone.waiting(), 1u);
  // The old sample is already gone while the question is open; refusing the microphone now would
  // not bring it back.
  EXPECT_EQ(failureOf([&] { voice->play(); }), kNothingToPlay);
}

TEST_F(VoiceSample, ResetDuringTheQuestionCancelsTheRecording) {
  microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  auto outcome = record(10);
  voice->reset();
  // Counted after the reset, so that whatever the late answer publishes would show as a
  // difference.
  const auto published = states.size();
  microphone.answerHeld(true);
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  // A reset ends the waiting recording as cancelled, not as failed, and the granted microphone is
  // not opened any more.
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(states.size(), published);
  EXPECT_EQ(last(), kResetState);
  EXPECT_EQ(audio.inputStreamCount(), 0u);
  EXPECT_FALSE(voice->preparing());
}

TEST_F(VoiceSample, EachRecordingHasItsOwnRequestId) {
  // The id is only visible in the upload; two recordings give two ids.
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    recordSample();
    startCommand(keepAnswer(voice->upload("https://center.example", "org", "token", "voice", true)));
    main.runUntilIdle();
    keys.push_back(http->calls.back()->request.header("Idempotency-Key").value_or(""));
    // Ends the request before the next round, so that no upload is still open when the second
    // recording starts.
    http->fail(http->calls.size() - 1, platform::URLError::Code::timedOut);
    main.runUntilIdle();
  }
  // The form of a random UUID in capitals: version 4 opens the third group, and 8, 9, A or B the
  // fourth.
  EXPECT_TRUE(platform::text::matchesWhole(keys[0], "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))
      << keys[0];
  EXPECT_NE(keys[0], keys[1]);
}

// --- refusals that change nothing --------------------------------------------

struct Refusal {
  std::string name;
  // May be null when the fresh fixture is already the wanted state; the test checks before calling
  // it.
  std::function<void(VoiceSampleFixture&)> arrange;
  std::function<void(VoiceSampleFixture&)> act;  // throws the refusal
  std::string text;
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// Joins the voice fixture with a parameter, since TestWithParam would bring in a second test base
// class.
class VoiceSampleRefusal : public VoiceSampleFixture, public ::testing::WithParamInterface<Refusal> {};

// Turns the outcome of a recording into an exception, so that `failureOf` reads a refused
// recording just like a refused play. An outcome that is still open throws a different type, so it
// is not mistaken for an accepted recording.
void recordNow(VoiceSampleFixture& f, std::int64_t seconds) {
  auto outcome = f.record(seconds);
  if (!outcome->done) throw std::logic_error("the recording did not end its set-up");
  if (!outcome->error.empty()) throw QuorvaneLiveError(outcome->error);
}

void playNow(VoiceSampleFixture& f) { f.voice->play(); }

TEST_P(VoiceSampleRefusal, ThrowsAndPublishesNothing) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  // Taken after `arrange`, because arranging may itself publish states and open streams; only the
  // effect of `act` is compared.
  const auto before = voice->stateJSON();
  const auto published = states.size();
  const auto streams = audio.inputStreamCount() + audio.outputStreamCount();
  EXPECT_EQ(failureOf([&] { c.act(*this); }), c.text);
  EXPECT_EQ(voice->stateJSON(), before);
  EXPECT_EQ(states.size(), published);
  // A refusal has to come before any stream is created, not merely before one is started.
  EXPECT_EQ(audio.inputStreamCount() + audio.outputStreamCount(), streams);
}

// The outcome is dropped on purpose of the callers: they look only at how a second command is
// refused while this one waits.
void holdQuestion(VoiceSampleFixture& f) {
  f.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  f.record(10);
}
void ready(VoiceSampleFixture& f) { f.recordSample(); }
// Goes through `recordNow`, so a set-up that fails throws here instead of leaving a case in the
// wrong state.
void recording(VoiceSampleFixture& f) {
  recordNow(f, 10);
}
void playing(VoiceSampleFixture& f) {
  f.recordSample();
  f.voice->play();
}
void inactive(VoiceSampleFixture& f) { f.activity.setActive(false); }

// The rows fix the order of the checks: length first, then busy, then foreground. So 30 s during a
// recording reports the length. "ZeroSeconds" starts from a finished sample and shows that a
// refused length does not discard it. Play asks for a finished sample, which is why playing twice
// gives the "record first" text although a sample exists.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceSampleRefusal,
    ::testing::Values(
        Refusal{"TwelveSeconds", nullptr, [](auto& f) { recordNow(f, 12); }, "请选择10、15或20秒录音"},
        Refusal{"ZeroSeconds", ready, [](auto& f) { recordNow(f, 0); }, "请选择10、15或20秒录音"},
        Refusal{"LengthBeforeBusy", recording, [](auto& f) { recordNow(f, 30); }, "请选择10、15或20秒录音"},
        Refusal{"RecordWhileRecording", recording, [](auto& f) { recordNow(f, 10); }, kFinishFirst},
        Refusal{"RecordWhilePreparing", holdQuestion, [](auto& f) { recordNow(f, 20); }, kFinishFirst},
        Refusal{"RecordWhilePlaying", playing, [](auto& f) { recordNow(f, 15); }, kFinishFirst},
        Refusal{"RecordWhileInactive", inactive, [](auto& f) { recordNow(f, 10); }, kReturnToApp},
        Refusal{"BusyBeforeInactive",
                [](auto& f) {
                  // The question must be open before the application goes inactive; the other way
                  // round the recording would be refused for being inactive.
                  holdQuestion(f);
                  inactive(f);
                },
                [](auto& f) { recordNow(f, 10); }, kFinishFirst},
        Refusal{"PlayWhenEmpty", nullptr, playNow, kNothingToPlay},
        Refusal{"PlayWhileRecording", recording, playNow, kNothingToPlay},
        Refusal{"PlayWhilePreparing", holdQuestion, playNow, kNothingToPlay},
        Refusal{"PlayWhilePlaying", playing, playNow, kNothingToPlay},
        Refusal{"PlayWhileInactive",
                [](auto& f) {
                  // Recording needs the foreground, so the sample is made before the application
                  // goes inactive.
                  ready(f);
                  inactive(f);
                },
                playNow, kReturnToApp}),
    [](const auto& info) { return info.param.name; });

// --- recording failures after the reset ----------------------------------------

struct RecordingFailure {
  // A device or permission problem met after the recording was accepted. Unlike a refusal, it
  // costs the previous sample and publishes its reason.
  std::string name;
  std::function<void(VoiceSampleFixture&)> arrange;
  std::string text;
  friend void PrintTo(const RecordingFailure& r, std::ostream* os) { *os << r.name; }
};

class VoiceSampleRecordingFailure : public VoiceSampleFixture,
                                    public ::testing::WithParamInterface<RecordingFailure> {};

TEST_P(VoiceSampleRecordingFailure, ResetsAndShowsTheReason) {
  const auto& c = GetParam();
  recordSample();  // a failing recording also loses the sample before it
  // Comes after the good recording on purpose: `failStartOfNextStream` would otherwise strike that
  // one.
  c.arrange(*this);
  states.clear();
  auto outcome = record(10);
  ASSERT_TRUE(outcome->done);
  // The reason reaches the caller through the outcome and the page through the published message,
  // with the same text.
  EXPECT_EQ(outcome->error, c.text);
  // The reset before the question, the reset of the failure, its reason.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], kResetState);
  EXPECT_EQ(states[1], kResetState);
  Json expected = kResetState;
  expected["message"] = c.text;
  EXPECT_EQ(states[2], expected);
  EXPECT_FALSE(voice->isBusy());
  EXPECT_EQ(main.liveTasks(), 0u);
}

// 7999 Hz and nine channels each lie one step beyond what the next test accepts. The text of a
// failed start is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceSampleRecordingFailure,
    ::testing::Values(
        RecordingFailure{"MicrophoneRefused", [](auto& f) { f.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::refuse; },
                         "请在系统设置中允许麦克风，再录制音色"},
        RecordingFailure{"NoComputerMicrophone", [](auto& f) { f.audio.removeDevice(f.mic); }, kComputerDevices},
        RecordingFailure{"RateBelow8kHz",
                         [](auto& f) { f.audio.updateDevice(f.mic, [](auto& d) { d.nominalSampleRate = 7999; }); },
                         "无法准备24 kHz单声道录音"},
        RecordingFailure{"NineChannels",
                         [](auto& f) { f.audio.updateDevice(f.mic, [](auto& d) { d.input.channels = 9; }); },
                         "无法准备24 kHz单声道录音"},
        RecordingFailure{"NoRate",
                         [](auto& f) { f.audio.updateDevice(f.mic, [](auto& d) { d.nominalSampleRate.reset(); }); },
                         "无法准备24 kHz单声道录音"},
        RecordingFailure{"StartFails", [](auto& f) { f.audio.failStartOfNextStream("Connection refused"); },
                         "Connection refused"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refused formats: 8000 Hz, 192000 Hz and eight channels are themselves
// still allowed.
TEST_F(VoiceSample, RecordingAtTheFormatLimitsStarts) {
  for (double rate : {8000.0, 192000.0}) {
    audio.updateDevice(mic, [rate](auto& d) {
      d.nominalSampleRate = rate;
      d.input.channels = 8;
    });
    auto outcome = record(10);
    EXPECT_EQ(outcome->error, "") << rate;
    EXPECT_EQ(last()["state"], "recording") << rate;
    // Without it the second rate would be refused because the first recording is still running.
    voice->reset();
  }
}

// --- the recording monitor -------------------------------------------------------

struct MonitorFailure {
  std::string name;
  std::function<void(VoiceSampleFixture&)> act;
  friend void PrintTo(const MonitorFailure& r, std::ostream* os) { *os << r.name; }
};

class VoiceSampleInputChange : public VoiceSampleFixture, public ::testing::WithParamInterface<MonitorFailure> {};

TEST_P(VoiceSampleInputChange, DiscardsTheRecording) {
  auto outcome = record(10);
  // Kept from before the failure, so the stream can still be examined after the recording has let
  // go of it.
  auto input = latestInput();
  speak(2.0);
  main.advance(0.1);
  GetParam().act(*this);
  // The change is noticed by the monitor, which looks at intervals, so the clock has to move on by
  // one tick.
  main.advance(0.1);
  Json expected = kResetState;
  expected["message"] = kInputChanged;
  EXPECT_EQ(last(), expected);
  EXPECT_FALSE(input->tapInstalled());
  EXPECT_FALSE(input->isRunning());
  EXPECT_EQ(main.liveTasks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceSampleInputChange,
    ::testing::Values(
        MonitorFailure{"Unplugged", [](auto& f) { f.audio.removeDevice(f.mic); }},
        MonitorFailure{"MovedToAnotherDevice",
                       [](auto& f) {
                         // One channel at 24000 Hz is an accepted format, so the move itself must
                         // end the recording, not the new device's format.
                         auto other = f.audio.addDevice(
                             fakeDevice("USB Microphone", platform::AudioTransport::usb, 24000, 1, 0));
                         f.audio.inputStream().moveTo(other);
                       }},
        MonitorFailure{"StreamStopped", [](auto& f) { f.audio.inputStream().kill(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceSample, RecordingThatStopsDeliveringFailsOnceItsTimeIsOver) {
  auto outcome = record(10);
  speak(5.0);
  // The time allowed is the length plus 3 s, here 13.0 s from the start. The silence of the last
  // eight seconds alone does not end the recording sooner.
  main.advance(13.0);
  EXPECT_EQ(last()["state"], "recording") << "13.0 s after the start is not yet too late";
  // Five seconds are 117.2 taps, rounded up to 118: 120832 frames, or 5034 ms after integer
  // division.
  EXPECT_EQ(last()["elapsedMs"], 118 * 1024 * 1000 / 24000) << "118 taps were heard";
  main.advance(0.1);
  Json expected = kResetState;
  expected["message"] = "录音数据不完整，请重新录制";
  EXPECT_EQ(last(), expected);
  EXPECT_EQ(main.liveTasks(), 0u);
}

TEST_F(VoiceSample, ResigningDuringARecordingDiscardsIt) {
  auto outcome = record(20);
  auto input = latestInput();
  speak(3.0);
  main.advance(0.1);
  // Takes effect at once: the state is checked before the clock moves. A changed device, by
  // contrast, waits for the next tick.
  activity.setActive(false);
  Json expected = kResetState;
  expected["message"] = kStopped;
  EXPECT_EQ(last(), expected);
  EXPECT_FALSE(input->isRunning());
  EXPECT_FALSE(input->tapInstalled());
  // The monitor's task ends only when the loop runs again, so it is counted after this.
  main.runUntilIdle();
  EXPECT_EQ(main.liveTasks(), 0u);
}

TEST_F(VoiceSample, ResigningWhileNothingRunsChangesNothing) {
  recordSample();
  states.clear();
  activity.setActive(false);
  activity.setActive(true);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(voice->state(), "ready");

  // Nor while the microphone question is open (it may take the focus): the
  // recording fails once the answer comes.
  activity.setActive(true);
  microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  states.clear();
  auto outcome = record(10);
  activity.setActive(false);
  // The one state is the reset before the question; losing the foreground published nothing.
  EXPECT_EQ(states.size(), 1u);
  microphone.answerHeld(true);
  main.runUntilIdle();
  EXPECT_EQ(outcome->error, kReturnToApp);
  // The same three steps as other recording failures: the reset, the reset of the failure and its
  // reason.
  ASSERT_EQ(states.size(), 3u);
  Json expected = kResetState;
  expected["message"] = kReturnToApp;
  EXPECT_EQ(last(), expected);
  // The one input belongs to the sample recorded at the start of the test.
  EXPECT_EQ(audio.inputStreamCount(), 1u) << "no new input was made";
}

// --- playback --------------------------------------------------------------------

TEST_F(VoiceSample, PlaysTheSampleOnTheComputerSpeakerToItsEnd) {
  recordSample();
  states.clear();
  voice->play();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last()["state"], "playing");
  EXPECT_EQ(last()["message"], "");
  EXPECT_TRUE(last().contains("quality"));
  auto output = latestOutput();
  EXPECT_EQ(output->sampleRate(), 24000);
  EXPECT_EQ(output->boundDevice(), speaker);
  EXPECT_TRUE(output->isRunning());
  EXPECT_TRUE(output->isPlaying());
  ASSERT_EQ(output->scheduledBuffers(), 1u);
  // 10 s at 24000 Hz are 240000 samples, scheduled in one buffer and scaled by 32768 without
  // change of rate.
  EXPECT_EQ(output->scheduled()[0], std::vector<float>(240000, static_cast<float>(kSpeechLevel) / 32768.0f));

  main.advance(5.0);
  EXPECT_EQ(last()["state"], "playing") << "the monitor only watches";
  // Plays the buffer to its end and triggers its completion; the return to "ready" then follows on
  // the main loop.
  EXPECT_EQ(output->playBack(1), 1u);
  main.runUntilIdle();
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_FALSE(output->isRunning());
  EXPECT_EQ(main.liveTasks(), 0u);

  // The sample stays for another play.
  voice->play();
  EXPECT_EQ(last()["state"], "playing");
}

TEST_F(VoiceSample, PlaybackWithoutItsCompletionEndsAtItsDeadline) {
  recordSample();
  voice->play();
  auto output = latestOutput();
  // The deadline is at 13.0 s, so 12.9 is just before it and the 0.2 s below pass it.
  main.advance(12.9);  // 10 s of sample and 3 s
  EXPECT_EQ(last()["state"], "playing");
  main.advance(0.2);
  EXPECT_EQ(last()["state"], "ready");
  // Ending by the deadline counts as an interruption, although the sample stays and can be played
  // again.
  EXPECT_EQ(last()["message"], kPlaybackInterrupted);
  EXPECT_TRUE(last().contains("quality"));
  EXPECT_FALSE(output->isRunning());
}

class VoiceSampleOutputChange : public VoiceSampleFixture, public ::testing::WithParamInterface<MonitorFailure> {};

TEST_P(VoiceSampleOutputChange, InterruptsThePlaybackAndKeepsTheSample) {
  recordSample();
  voice->play();
  // Lets the monitor look at a healthy stream first, so the failure comes in the middle of
  // playback.
  main.advance(0.3);
  GetParam().act(*this);
  main.advance(0.1);
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_EQ(last()["message"], kPlaybackInterrupted);
  EXPECT_TRUE(last().contains("quality"));
  EXPECT_EQ(main.liveTasks(), 0u);
  // Playing again opens a new output, so a stopped or moved stream does not spoil the next
  // attempt.
  EXPECT_EQ(failureOf([&] { voice->play(); }), "") << "the sample plays again";
}

INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceSampleOutputChange,
    ::testing::Values(
        MonitorFailure{"MovedToAnotherDevice",
                       [](auto& f) {
                         // An output with two channels at 48000 Hz; playback is tied to the
                         // speaker it began on and does not follow the stream to another device.
                         auto other =
                             f.audio.addDevice(fakeDevice("HDMI", platform::AudioTransport::other, 48000, 0, 2));
                         f.audio.outputStream().moveTo(other);
                       }},
        MonitorFailure{"StreamStopped", [](auto& f) { f.audio.outputStream().kill(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceSample, LateCompletionOfAnEarlierPlayDoesNotEndANewerOne) {
  recordSample();
  voice->play();
  auto first = latestOutput();
  // Holds the completion back as a function to call later, which lets the report of the first play
  // arrive during the second.
  auto late = first->playBackLate(1);  // played to its end, its report still on the way
  first->kill();
  main.advance(0.1);
  ASSERT_EQ(last()["message"], kPlaybackInterrupted);

  voice->play();
  ASSERT_EQ(last()["state"], "playing");
  // Guards the index below.
  ASSERT_EQ(late.size(), 1u);
  // A completion must be matched to its own play. If it were not, this one would set the state to
  // "ready" while the second play still runs.
  late[0]();
  main.runUntilIdle();
  EXPECT_EQ(last()["state"], "playing");
  EXPECT_EQ(audio.outputStream().playBack(1), 1u);
  main.runUntilIdle();
  EXPECT_EQ(last()["state"], "ready");
}

// A play that cannot start leaves everything as it was: the caller gets the error, nothing is
// published and the sample stays ready. A recording that cannot start publishes its reason
// instead.
TEST_F(VoiceSample, PlaybackSetUpFailuresAreThrownOnly) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  recordSample();
  // The order matters, since both cases share one fixture: the failed start is used up by the
  // first play, while the removed speaker stays away.
  const Case cases[] = {
      {"StartFails", [&] { audio.failStartOfNextStream("Access denied"); }, "Access denied"},
      {"NoComputerSpeaker", [&] { audio.removeDevice(speaker); }, kComputerDevices},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto published = states.size();
    EXPECT_EQ(failureOf([&] { voice->play(); }), c.text) << c.name;
    EXPECT_EQ(states.size(), published) << c.name;
    EXPECT_EQ(voice->state(), "ready") << c.name;
    EXPECT_EQ(main.liveTasks(), 0u) << c.name;
  }
}

TEST_F(VoiceSample, ResigningDuringPlaybackDiscardsTheSample) {
  recordSample();
  voice->play();
  auto output = latestOutput();
  activity.setActive(false);
  // Leaving the application costs the sample as well, whereas a changed output device only
  // interrupts playback and keeps it.
  Json expected = kResetState;
  expected["message"] = kStopped;
  EXPECT_EQ(last(), expected);
  EXPECT_FALSE(output->isRunning());
  // Back in the foreground, so the refusal below can only come from the missing sample.
  activity.setActive(true);
  EXPECT_EQ(failureOf([&] { voice->play(); }), kNothingToPlay);
}

TEST_F(VoiceSample, GoneObjectStopsItsAudioAndTasks) {
  auto outcome = record(10);
  // Holds on to the input stream, so it can be examined after its owner is gone.
  auto input = latestInput();
  // This resets the pointer and destroys the object; it is not the `voice->reset()` that empties
  // the sample.
  voice.reset();
  EXPECT_FALSE(input->isRunning());
  EXPECT_FALSE(input->tapInstalled());
  // Gives a monitor left behind several ticks in which to run, and so to be counted or to touch
  // the destroyed object.
  main.advance(1.0);
  EXPECT_EQ(main.liveTasks(), 0u);
  activity.setActive(false);  // the guard no longer listens
}

}  // namespace
