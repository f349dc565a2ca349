// The conversation audio over the fake audio system on the virtual clock: the
// test pumps the microphone's taps and plays back the speaker's buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/audio/DesktopConversationAudio.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedMicrophoneAccess.h"
#include "tests/audio/AudioSignals.h"
#include "tests/live/CommandOutcome.h"

using platform::AudioDevice;
using platform::AudioTransport;
using platform::Bytes;
using Audio = DesktopConversationAudio;

namespace {

// Every device of these cases counts as built-in, whatever its name says; the last argument is the
// nominal sample rate.
AudioDevice microphone(std::string name, double rate, std::uint32_t channels) {
  return platform::makeFakeDevice(std::move(name), AudioTransport::builtIn, channels, 0, rate);
}

// Two output channels and no input, which is why using it as a microphone fails in the start
// cases.
AudioDevice speaker(std::string name) { return platform::makeFakeDevice(std::move(name), AudioTransport::builtIn, 0, 2); }

// A tap of the 16 kHz mono microphone: 1024 samples of one value, which comes
// out unconverted as 2048 bytes of value × 32768.
std::vector<float> tapOf(float value, std::size_t taps = 1) { return std::vector<float>(1024 * taps, value); }

// Joins the conversation to a fake audio system, a scripted permission and an executor whose clock
// moves when a case advances it. Members are built in the order written and destroyed in reverse,
// so the system and the permission are installed before the conversation is made and are still
// there when it goes. The second microphone and speaker are places to which a stream can be moved.
class ConversationAudioTest : public ::testing::Test {
 public:  // the case tables arrange through it
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  platform::FakeAudioSystem audio{main, true};
  platform::ScopedAudioSystem installed{audio};
  platform::ScriptedMicrophoneAccess permission;
  platform::ScopedMicrophoneAccess permissionInstalled{permission};
  platform::AudioDeviceID mic = audio.addDevice(microphone("MacBook Pro Microphone", 16000, 1));
  platform::AudioDeviceID speakers = audio.addDevice(speaker("MacBook Pro Speakers"));
  platform::AudioDeviceID otherMic = audio.addDevice(microphone("USB Microphone", 16000, 1));
  platform::AudioDeviceID otherSpeakers = audio.addDevice(speaker("Desk Speaker"));
  std::shared_ptr<Audio> conversation = std::make_shared<Audio>();

  // This and the two lists below are filled by the callbacks that startActive sets; a case that
  // uses begin alone has to set its own.
  std::vector<Bytes> delivered;
  std::vector<std::pair<std::int64_t, std::int64_t>> played;
  std::vector<std::string> failures;

  platform::FakeAudioInputStream& input() { return audio.inputStream(); }
  platform::FakeAudioOutputStream& output() { return audio.outputStream(); }

  // Starts and runs it up to its first wait for audio.
  std::shared_ptr<CommandOutcome> begin(platform::AudioDeviceID in, platform::AudioDeviceID out) {
    auto outcome = startCommand(conversation->start(in, out));
    // Runs what is ready without moving the clock, so a start that waits for its next poll stays
    // pending.
    main.runUntilIdle();
    return outcome;
  }

  // Started on the computer's microphone and speakers, with the callbacks recording.
  void startActive() {
    // The callbacks are set after the start has succeeded, so whatever happens during it is not
    // recorded. A failed ASSERT leaves this helper but not the case that called it.
    auto outcome = begin(mic, speakers);
    // One tap of silence is enough for the start, which looks for the arrival of audio and not for
    // sound.
    input().pumpSilence(1);
    // The start notices the tap at its next poll, not at the moment it arrives.
    main.advance(Audio::kFirstAudioPoll);
    ASSERT_TRUE(outcome->done);
    ASSERT_EQ(outcome->error, "");
    ASSERT_TRUE(conversation->active());
    conversation->onInput = [this](const Bytes& frame) { delivered.push_back(frame); };
    conversation->onPlayed = [this](std::int64_t bytes, std::int64_t ms) { played.emplace_back(bytes, ms); };
    conversation->onFailure = [this](const std::string& message) { failures.push_back(message); };
  }

  // Looks at the fake streams as well as the conversation, because a stream left running would not
  // show in active(). It does not check the identifiers, which a stop keeps.
  void expectStopped() {
    EXPECT_FALSE(conversation->active());
    EXPECT_FALSE(input().isStarted());
    EXPECT_FALSE(input().tapInstalled());
    EXPECT_FALSE(output().isStarted());
    EXPECT_FALSE(output().isPlaying());
    EXPECT_EQ(conversation->queuedBytes(), 0);
  }
};

// --- start -------------------------------------------------------------------

TEST_F(ConversationAudioTest, StartsOnceSilenceComesAndBindsBothDevices) {
  // Both streams are bound and running while active() is still false: the conversation counts as
  // active only after audio has come from the microphone.
  auto outcome = begin(mic, speakers);
  EXPECT_EQ(permission.requests, 1u);
  EXPECT_FALSE(outcome->done);
  EXPECT_FALSE(conversation->active());
  EXPECT_EQ(input().boundDevice(), mic);
  EXPECT_EQ(output().boundDevice(), speakers);
  EXPECT_TRUE(input().isRunning() && output().isRunning() && output().isPlaying());
  EXPECT_EQ(input().tapFrames(), Audio::kTapFrames);

  // Well inside the 2 seconds allowed, so the start is neither finished nor failed.
  main.advance(0.5);  // no audio yet: it keeps waiting
  EXPECT_FALSE(outcome->done);
  input().pumpSilence(1);  // silence is audio
  main.advance(Audio::kFirstAudioPoll);
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, "");
  EXPECT_TRUE(conversation->active());
  EXPECT_EQ(conversation->inputID(), mic);
  EXPECT_EQ(conversation->outputID(), speakers);
  // The binding is compared with where the streams really are, which is also what the start checks
  // before it succeeds.
  EXPECT_TRUE(conversation->routeIsCurrent());
}

TEST_F(ConversationAudioTest, RefusedMicrophoneTouchesNoDevice) {
  // The permission is settled before any device is bound, so a refusal leaves both streams without
  // a device and the identifier at 0.
  permission.answer = platform::ScriptedMicrophoneAccess::Answer::refuse;
  auto outcome = begin(mic, speakers);
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, Audio::kMicrophoneRefused);
  EXPECT_EQ(input().boundDevice(), std::nullopt);
  EXPECT_EQ(output().boundDevice(), std::nullopt);
  EXPECT_FALSE(input().isStarted() || output().isStarted());
  EXPECT_EQ(conversation->inputID(), 0u);
}

TEST_F(ConversationAudioTest, NoAudioFor2SecondsFailsAndStops) {
  auto outcome = begin(mic, speakers);
  // One poll short of the whole wait the start is still pending; the poll after it gives up.
  main.advance(Audio::kFirstAudioWait - Audio::kFirstAudioPoll);  // the 100th check
  EXPECT_FALSE(outcome->done);
  main.advance(Audio::kFirstAudioPoll);
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, Audio::kNoMicrophoneAudio);
  expectStopped();
  // A failed start leaves no poll behind that could fire later on a stopped object.
  EXPECT_EQ(main.pendingTimers(), 0u);
  conversation->stop();  // a second stop after the failed start is harmless
  expectStopped();
}

struct StartFailure {
  std::string name;
  // Null when the case needs no preparation.
  std::function<void(ConversationAudioTest&)> arrange;  // before start
  // Passes the speakers as the microphone, a device without input channels.
  bool useOutputAsInput;
  // Runs when the start is already waiting, so it can change what the next poll finds.
  std::function<void(ConversationAudioTest&)> meanwhile;  // while it waits for audio
  std::string error;
  // gtest prints the row's name with this; without it a failure would show the struct as raw
  // bytes.
  friend void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }
};

class StartFailureTest : public ConversationAudioTest, public ::testing::WithParamInterface<StartFailure> {};

// Whatever step fails, the result is the same: the error is handed over, both streams are stopped
// and play refuses.
TEST_P(StartFailureTest, FailsWithItsMessageAndLeavesEverythingStopped) {
  const auto& c = GetParam();
  // Calling an empty std::function throws std::bad_function_call, hence the test here and before
  // meanwhile.
  if (c.arrange) c.arrange(*this);
  auto outcome = begin(c.useOutputAsInput ? speakers : mic, speakers);
  if (c.meanwhile) c.meanwhile(*this);
  // Most rows have failed by now; the one that moves the speakers needs this poll to find out.
  main.advance(Audio::kFirstAudioPoll);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, c.error);
  expectStopped();
  EXPECT_FALSE(conversation->play(audiotest::constant(160, 1000), 1.0));
}

// The messages of a stream that does not start reach the caller unchanged, while the other rows
// use the conversation's own texts. InputWithoutFormat takes away the sample rate, without which
// no converter can be set up.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::ValuesIn(std::vector<StartFailure>{
        {"DeviceCannotBeSelected", nullptr, true, nullptr, Audio::kDeviceNotSelected},
        {"InputWithoutFormat",
         [](ConversationAudioTest& t) { t.audio.updateDevice(t.mic, [](AudioDevice& d) { d.nominalSampleRate.reset(); }); },
         false, nullptr, Audio::kFormatUnavailable},
        {"SpeakersDoNotStart", [](ConversationAudioTest& t) { t.output().failNextStart("Connection refused"); }, false,
         nullptr, "Connection refused"},
        {"MicrophoneDoesNotStart", [](ConversationAudioTest& t) { t.input().failNextStart("Access denied"); }, false,
         nullptr, "Access denied"},
        {"AudioCameButTheSpeakersWereMoved",
         nullptr, false,
         [](ConversationAudioTest& t) {
           // With audio there the wait itself would succeed, so the failure can come from the
           // route check alone.
           t.input().pumpSilence(1);
           t.output().moveTo(t.otherSpeakers);
         },
         Audio::kRouteUnconfirmed},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ConversationAudioTest, CancellingTheWaitStopsAndThrowsTheCancellation) {
  // Built by hand instead of through begin, because the case needs the task itself to cancel it.
  auto outcome = std::make_shared<CommandOutcome>();
  auto task = platform::spawn(awaitCommand(conversation->start(mic, speakers), outcome));
  main.runUntilIdle();
  task.cancel();
  // The clock is not advanced: the cancellation ends the wait at once and not at the next poll.
  main.runUntilIdle();
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
  expectStopped();
}

// A stop while start waits ends the start: nothing is started on the stopped
// object, and a configuration change cannot bring its streams back.
TEST_F(ConversationAudioTest, StopDuringTheWaitEndsTheStart) {
  // The audio has already come when stop is called, so without the stop the next poll would have
  // finished the start.
  auto outcome = begin(mic, speakers);
  input().pumpSilence(1);
  conversation->stop();
  main.advance(Audio::kFirstAudioPoll);
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
  expectStopped();
  // A killed stream reports a change, which makes an active conversation restart it. Two seconds
  // are longer than the spacing between recoveries, so a restart would have had time to happen.
  input().kill();
  main.advance(2);
  expectStopped();
}

TEST_F(ConversationAudioTest, StopDuringThePermissionWaitEndsTheStartUntouched) {
  // Keeps the request open, so the stop comes before any answer.
  permission.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
  auto outcome = begin(mic, speakers);
  conversation->stop();
  // Even a granted permission must not let the start go on to bind devices once it has been
  // stopped.
  permission.answerHeld(true);
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(input().boundDevice(), std::nullopt);
  EXPECT_FALSE(input().isStarted() || output().isStarted());
}

// The waiting start does not keep the object alive. When the last reference is gone it ends as
// cancelled by its next poll, instead of waiting out the 2 seconds.
TEST_F(ConversationAudioTest, LettingTheObjectGoEndsTheStart) {
  auto outcome = begin(mic, speakers);
  conversation.reset();
  main.advance(Audio::kFirstAudioPoll);
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
}

// --- capture -----------------------------------------------------------------

TEST_F(ConversationAudioTest, DeliversEveryTapAsOneFrameOnlyWhileListening) {
  startActive();
  input().pump(tapOf(0.25f));
  main.runUntilIdle();
  EXPECT_TRUE(delivered.empty());  // not listening

  conversation->setListening(true);
  // Both taps wait for the same drain and still arrive as two frames, so tap boundaries are kept.
  input().pump(tapOf(0.25f));
  input().pump(tapOf(-0.5f));
  main.runUntilIdle();
  ASSERT_EQ(delivered.size(), 2u);
  // 0.25 × 32768 is 8192, and -0.5 × 32768 is -16384 in the frame after it.
  EXPECT_EQ(delivered[0], audiotest::constant(1024, 8192));
  EXPECT_EQ(delivered[1], audiotest::constant(1024, -16384));

  conversation->setListening(false);
  input().pump(tapOf(0.25f));
  main.runUntilIdle();
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(ConversationAudioTest, ConvertsTheDevicesChannelsToMono) {
  // Changed before the start, so the converter is made for two channels.
  audio.updateDevice(mic, [](AudioDevice& d) { d.input.channels = 2; });
  startActive();
  conversation->setListening(true);
  std::vector<float> stereo;
  // The samples alternate left and right: 1024 pairs of 0.5 and 0 average to 0.25, which is 8192
  // in the mono frame.
  for (int i = 0; i < 1024; ++i) stereo.insert(stereo.end(), {0.5f, 0.0f});
  input().pump(stereo);
  main.runUntilIdle();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], audiotest::constant(1024, 8192));
}

// A tap is 2048 bytes, so four make 8192 and three make 6144. Going over the cap drops the waiting
// batch as a whole, including the taps that would still have fitted, and capture goes on with the
// next one.
TEST_F(ConversationAudioTest, ABatchOverTheCapIsLostAndTheNextTapFlowsAgain) {
  startActive();
  conversation->setListening(true);
  input().pump(tapOf(0.1f, 4));  // 8192 bytes before the main thread drains
  main.runUntilIdle();
  EXPECT_TRUE(delivered.empty());
  input().pump(tapOf(0.1f, 3));  // 6144 bytes fit
  main.runUntilIdle();
  EXPECT_EQ(delivered.size(), 3u);
}

// A tap in a format the converter was not made for is a failed conversion,
// never read with the wrong channel count.
TEST_F(ConversationAudioTest, ATapInAnotherFormatIsNotConverted) {
  startActive();
  conversation->setListening(true);
  // Changed after the start, so the converter still expects one channel.
  audio.updateDevice(mic, [](AudioDevice& d) { d.input.channels = 2; });
  input().kill();  // the system restarts the stream: it comes back in stereo
  main.runUntilIdle();
  ASSERT_TRUE(input().isRunning());
  // 2048 samples are one tap of 1024 stereo frames. Read as mono they would come out as twice the
  // length, so the tap has to be dropped.
  input().pump(tapOf(0.1f, 2));
  main.runUntilIdle();
  EXPECT_TRUE(delivered.empty());
}

// One row is a series of settings applied while a tap waits to be drained.
struct ListeningCase {
  std::string name;
  std::vector<bool> settings;  // applied after the tap, before the drain
  std::size_t delivered;
  friend void PrintTo(const ListeningCase& c, std::ostream* os) { *os << c.name; }
};

class ListeningTest : public ConversationAudioTest, public ::testing::WithParamInterface<ListeningCase> {};

// Setting the same value again must leave the waiting tap alone. Switching off and on again clears
// it, although listening is true at the end as it was at the start.
TEST_P(ListeningTest, OnlyARealChangeStartsTheBatchAfresh) {
  startActive();
  conversation->setListening(true);
  input().pump(tapOf(0.1f));
  for (bool listening : GetParam().settings) conversation->setListening(listening);
  main.runUntilIdle();
  EXPECT_EQ(delivered.size(), GetParam().delivered);
}

INSTANTIATE_TEST_SUITE_P(Settings, ListeningTest,
                         ::testing::ValuesIn(std::vector<ListeningCase>{
                             {"SameValueAgain", {true}, 1},
                             {"OffAndOnAgain", {false, true}, 0},
                         }),
                         [](const auto& info) { return info.param.name; });

// The owner may listen before the start has finished; the drain that this
// declines must not keep later taps from asking for one.
TEST_F(ConversationAudioTest, ADrainDeclinedDuringTheStartDoesNotSilenceTheMicrophone) {
  // Uses begin and not startActive, since listening has to be switched on while the start is still
  // waiting.
  auto outcome = begin(mic, speakers);
  conversation->setListening(true);
  conversation->onInput = [this](const Bytes& frame) { delivered.push_back(frame); };
  // This tap does two things: it is the first audio the start waits for, and it asks for a drain.
  input().pump(tapOf(0.1f));
  main.runUntilIdle();  // declined: not active yet
  main.advance(Audio::kFirstAudioPoll);
  ASSERT_TRUE(conversation->active());
  // The early tap is not kept for later; what was captured before the conversation became active
  // is lost.
  EXPECT_TRUE(delivered.empty());
  input().pump(tapOf(0.2f));
  main.runUntilIdle();
  ASSERT_EQ(delivered.size(), 1u);
  // 0.2 × 32768 is 6553.6, which is rounded to 6554.
  EXPECT_EQ(delivered[0], audiotest::constant(1024, 6554));
}

// The drain is posted before the notice of the move, so it runs while the microphone is still on
// the other device. It has to check the route itself, or sound from the wrong microphone would be
// delivered.
TEST_F(ConversationAudioTest, ABatchDrainedWhileTheMicrophoneIsElsewhereIsDropped) {
  startActive();
  conversation->setListening(true);
  input().pump(tapOf(0.1f));
  input().moveTo(otherMic);  // its change is reported after the drain
  main.runUntilIdle();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(input().currentDevice(), mic);  // recovered by the change
  input().pump(tapOf(0.1f));
  main.runUntilIdle();
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ConversationAudioTest, AStopFromInsideOnInputEndsTheBatch) {
  startActive();
  conversation->setListening(true);
  // Replaces the recording callback. Three frames wait in the batch, and the loop that hands them
  // out has to look again after each call, since the callback may have stopped the conversation.
  conversation->onInput = [this](const Bytes& frame) {
    delivered.push_back(frame);
    conversation->stop();
  };
  input().pump(tapOf(0.1f, 3));
  main.runUntilIdle();
  EXPECT_EQ(delivered.size(), 1u);
  expectStopped();
}

// --- speakers ----------------------------------------------------------------

struct PlayCase {
  std::string name;
  // Brings the queue or the speakers into the state to be tested; null leaves the freshly started
  // one.
  std::function<void(ConversationAudioTest&)> before;
  Bytes pcm;
  double gain;
  // Refusals are given as a plain false, without a reason.
  bool accepted;
  friend void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }
};

// Queues `buffers` buffers of `bytes` bytes each.
std::function<void(ConversationAudioTest&)> queued(std::size_t buffers, std::size_t bytes) {
  // The counts are captured by value because the function runs long after queued has returned. A
  // sample has two bytes, hence half as many samples as bytes.
  return [buffers, bytes](ConversationAudioTest& t) {
    for (std::size_t i = 0; i < buffers; ++i) ASSERT_TRUE(t.conversation->play(audiotest::constant(bytes / 2, 1), 1.0));
  };
}

class PlayTest : public ConversationAudioTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayTest, AcceptsOrRefusesWithoutChangingAnything) {
  const auto& c = GetParam();
  startActive();
  if (c.before) c.before(*this);
  // Taken after the preparation, so the comparison below shows the effect of the one call.
  const auto bytes = conversation->queuedBytes();
  const auto buffers = conversation->queuedBuffers();
  const auto scheduled = output().scheduledBuffers();
  EXPECT_EQ(conversation->play(c.pcm, c.gain), c.accepted);
  const std::int64_t added = c.accepted ? 1 : 0;
  EXPECT_EQ(conversation->queuedBytes(), bytes + added * static_cast<std::int64_t>(c.pcm.size()));
  EXPECT_EQ(conversation->queuedBuffers(), buffers + added);
  // The stream is checked too: a refused buffer must not reach the speakers while the counters
  // stay put.
  EXPECT_EQ(output().scheduledBuffers(), scheduled + static_cast<std::size_t>(added));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Both limits are inclusive. 640000 bytes fit into an empty queue, but not on top of 2 bytes;
// after 127 buffers one more is taken as the 128th, and the next is refused. 321 bytes are not
// whole 16-bit samples. Paused or moved speakers refuse at once, before the change has been
// handled.
INSTANTIATE_TEST_SUITE_P(
    Queue, PlayTest,
    ::testing::ValuesIn(std::vector<PlayCase>{
        {"Accepted", nullptr, audiotest::constant(160, 100), 1.0, true},
        {"Empty", nullptr, {}, 1.0, false},
        {"OddSize", nullptr, Bytes(321, 0), 1.0, false},
        {"GainNaN", nullptr, audiotest::constant(160, 100), kNaN, false},
        {"GainInfinite", nullptr, audiotest::constant(160, 100), kInf, false},
        {"FullQueueOf640000BytesIntoAnEmptyQueue", nullptr, Bytes(640000, 0), 1.0, true},
        {"640000BytesWith2Queued", queued(1, 2), Bytes(640000, 0), 1.0, false},
        {"OneMoreAfter127Buffers", queued(127, 2), audiotest::constant(1, 1), 1.0, true},
        {"OneMoreAfter128Buffers", queued(128, 2), audiotest::constant(1, 1), 1.0, false},
        {"SpeakersPaused", [](ConversationAudioTest& t) { t.output().pause(); }, audiotest::constant(160, 1), 1.0, false},
        {"SpeakersMovedElsewhere", [](ConversationAudioTest& t) { t.output().moveTo(t.otherSpeakers); },
         audiotest::constant(160, 1), 1.0, false},
    }),
    [](const auto& info) { return info.param.name; });

// The speakers are already running at this point, so the refusal rests on the conversation not
// being active yet.
TEST_F(ConversationAudioTest, RefusesToPlayBeforeTheStartHasFinished) {
  begin(mic, speakers);
  EXPECT_FALSE(conversation->play(audiotest::constant(160, 1), 1.0));
  EXPECT_EQ(output().scheduledBuffers(), 0u);
}

// With gain 2 the two extremes are clamped to 1 and -1, while 16384 reaches 1.0 exactly and -12000
// becomes -24000 / 32768. With gain 0.5 the sample 1 becomes 0.5 / 32768, a fraction that integer
// arithmetic would lose.
TEST_F(ConversationAudioTest, AppliesTheGainInFloatsAndClamps) {
  startActive();
  const Bytes pcm = audiotest::pcmOf({32767, -32768, 16384, 1, -12000});
  ASSERT_TRUE(conversation->play(pcm, 2.0));
  ASSERT_TRUE(conversation->play(pcm, 0.5));
  auto buffers = output().scheduled();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], (std::vector<float>{1.0f, -1.0f, 1.0f, 2.0f / 32768, -24000.0f / 32768}));
  EXPECT_EQ(buffers[1], (std::vector<float>{32767.0f / 65536, -0.5f, 0.25f, 0.5f / 32768, -6000.0f / 32768}));
}

TEST_F(ConversationAudioTest, ReportsEachPlayedBufferWithTheQueueLeftInWholeMilliseconds) {
  startActive();
  // Of the 156 bytes, 92 are left after the first buffer. At 16 kHz in 16-bit mono a millisecond
  // takes 32 bytes, so that is 2.875 ms, reported as 2. The 30 bytes left after the second are
  // less than one millisecond and give 0.
  ASSERT_TRUE(conversation->play(Bytes(64, 0), 1.0));
  ASSERT_TRUE(conversation->play(Bytes(62, 0), 1.0));
  ASSERT_TRUE(conversation->play(Bytes(30, 0), 1.0));
  output().playBack(1);
  main.runUntilIdle();
  EXPECT_EQ(conversation->queuedBytes(), 92);
  output().playBack(2);
  main.runUntilIdle();
  EXPECT_EQ(played, (std::vector<std::pair<std::int64_t, std::int64_t>>{{64, 2}, {62, 0}, {30, 0}}));
  EXPECT_EQ(conversation->queuedBytes(), 0);
  EXPECT_EQ(conversation->queuedBuffers(), 0);
}

// The two ways to drop the queue: flushing it, or stopping the conversation.
struct DropCase {
  std::string name;
  bool stop;
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedCompletionTest : public ConversationAudioTest, public ::testing::WithParamInterface<DropCase> {};

// A completion already on its way when the queue is dropped changes nothing.
TEST_P(DroppedCompletionTest, CompletionsOfDroppedBuffersReportNothing) {
  startActive();
  ASSERT_TRUE(conversation->play(Bytes(3200, 0), 1.0));
  ASSERT_TRUE(conversation->play(Bytes(3200, 0), 1.0));
  output().playBack(1);  // its report is posted, not yet run
  if (GetParam().stop) {
    conversation->stop();
  } else {
    conversation->flushPlayback();
  }
  // The late report now runs. It has to be recognised as belonging to the dropped queue; counted
  // against the emptied one it would take the bytes below zero.
  main.runUntilIdle();
  EXPECT_TRUE(played.empty());
  EXPECT_EQ(conversation->queuedBytes(), 0);
  EXPECT_EQ(conversation->queuedBuffers(), 0);
  EXPECT_EQ(output().scheduledBuffers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drops, DroppedCompletionTest, ::testing::Values(DropCase{"Flush", false}, DropCase{"Stop", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConversationAudioTest, AfterAFlushTheSpeakersPlayAgainAndOldAudioIsNoEcho) {
  startActive();
  // 640 samples, which are 1280 bytes. Noise resembles nothing but itself, which makes it a clear
  // signal for the echo check.
  const Bytes speech = audiotest::noise(640, 11);
  ASSERT_TRUE(conversation->play(speech, 1.0));
  ASSERT_TRUE(conversation->play(speech, 1.0));
  const double now = main.now();
  // Echo is replaced by silence of the same length and not cut out.
  EXPECT_EQ(conversation->gateEcho(speech, now + 0.1), Bytes(speech.size(), 0));  // what it played is echo

  conversation->flushPlayback();
  EXPECT_EQ(conversation->gateEcho(speech, now + 0.1), speech);  // dropped before it was heard
  EXPECT_TRUE(output().isPlaying());
  ASSERT_TRUE(conversation->play(speech, 1.0));
  output().playBack(1);
  main.runUntilIdle();
  // Three buffers of 1280 bytes were queued in all, but just the one queued after the flush is
  // reported.
  EXPECT_EQ(played, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1280, 0}}));
}

// --- route -------------------------------------------------------------------

TEST_F(ConversationAudioTest, PutsMovedStreamsBackAtMostOncePerSecond) {
  startActive();
  // Both streams leave their devices before either change is handled, and a single recovery has to
  // put both back.
  output().moveTo(otherSpeakers);
  input().moveTo(otherMic);
  main.runUntilIdle();  // both changes are checked; the first one recovers
  EXPECT_EQ(output().currentDevice(), speakers);
  EXPECT_EQ(input().currentDevice(), mic);
  EXPECT_TRUE(output().isRunning() && output().isPlaying() && input().isRunning());

  // Counted from the recovery above, so this is still inside the second.
  main.advance(0.9);
  output().moveTo(otherSpeakers);
  main.runUntilIdle();
  // A direct call keeps to the same spacing as the recovery that a change sets off.
  conversation->recoverRoute();
  EXPECT_EQ(output().currentDevice(), otherSpeakers);  // within the second: nothing
  // 0.9 and 0.15 make 1.05 seconds since the last recovery, just past the spacing.
  main.advance(0.15);
  conversation->recoverRoute();
  EXPECT_EQ(output().currentDevice(), speakers);
  EXPECT_TRUE(conversation->routeIsCurrent());
  EXPECT_TRUE(failures.empty());  // nothing was queued
}

// Tells speakers lost in silence from speakers lost with audio still waiting.
struct LostSpeakersCase {
  std::string name;
  std::size_t queuedBuffers;
  std::vector<std::string> failures;
  friend void PrintTo(const LostSpeakersCase& c, std::ostream* os) { *os << c.name; }
};

class LostSpeakersTest : public ConversationAudioTest, public ::testing::WithParamInterface<LostSpeakersCase> {};

TEST_P(LostSpeakersTest, RestartsTheSpeakersAndReportsOnlyLostAudio) {
  startActive();
  for (std::size_t i = 0; i < GetParam().queuedBuffers; ++i) ASSERT_TRUE(conversation->play(Bytes(640, 0), 1.0));
  output().kill();
  main.runUntilIdle();
  // Two lost buffers give one message, and an empty queue gives none, since then the restart has
  // cost the listener nothing.
  EXPECT_EQ(failures, GetParam().failures);
  EXPECT_EQ(conversation->queuedBytes(), 0);
  EXPECT_TRUE(output().isRunning() && output().isPlaying());
  // The lost audio is not queued again; new audio is accepted straight away.
  EXPECT_EQ(output().scheduledBuffers(), 0u);
  EXPECT_TRUE(conversation->play(Bytes(640, 0), 1.0));
}

INSTANTIATE_TEST_SUITE_P(Loss, LostSpeakersTest,
                         ::testing::ValuesIn(std::vector<LostSpeakersCase>{
                             {"NothingQueued", 0, {}},
                             {"AudioQueued", 2, {Audio::kSpeakersInterrupted}},
                         }),
                         [](const auto& info) { return info.param.name; });

// With nothing queued for the speakers, the microphone comes back on the same device without any
// call by the owner.
TEST_F(ConversationAudioTest, AStoppedMicrophoneIsStartedAgain) {
  startActive();
  input().kill();
  main.runUntilIdle();
  EXPECT_TRUE(input().isRunning());
  EXPECT_EQ(input().currentDevice(), mic);
}

TEST_F(ConversationAudioTest, AStopFromInsideOnFailureIsNotUndone) {
  startActive();
  // The failure is reported in the middle of a recovery. After the callback the recovery has to
  // see that the conversation was stopped, or it would start the streams again.
  conversation->onFailure = [this](const std::string&) { conversation->stop(); };
  ASSERT_TRUE(conversation->play(Bytes(640, 0), 1.0));
  output().kill();
  main.runUntilIdle();
  expectStopped();
}

TEST_F(ConversationAudioTest, AGoneSpeakerIsTriedAgainLater) {
  startActive();
  audio.removeDevice(speakers);
  // The change sets off a recovery, which fails because the device is no longer there; the
  // conversation itself goes on.
  main.runUntilIdle();
  EXPECT_FALSE(output().isRunning());
  audio.addDevice([&] {
    auto d = speaker("MacBook Pro Speakers");
    // The device returns under its old identifier. With a new one it would be a different device,
    // and the conversation would keep looking for the old.
    d.id = speakers;
    return d;
  }());
  // The failed attempt counts towards the spacing, so the next one has to wait until it has
  // passed.
  main.advance(Audio::kRouteRecoverySpacing + 0.01);
  conversation->recoverRoute();
  EXPECT_TRUE(output().isRunning() && output().isPlaying());
}

// --- stop --------------------------------------------------------------------

TEST_F(ConversationAudioTest, StopEndsEverythingAndIgnoresWhatComesLater) {
  startActive();
  // Sets up something on every path before the stop: listening, a queued buffer, and a tap that
  // waits to be drained.
  conversation->setListening(true);
  ASSERT_TRUE(conversation->play(audiotest::noise(640, 3), 1.0));
  input().pump(tapOf(0.1f));  // its drain is on its way
  conversation->stop();
  // A second stop has to be harmless, because an owner may call it after the conversation has
  // already stopped itself.
  conversation->stop();
  main.runUntilIdle();
  expectStopped();
  EXPECT_FALSE(conversation->listening());
  EXPECT_TRUE(delivered.empty());
  EXPECT_FALSE(conversation->play(Bytes(640, 0), 1.0));
  // Comes back unchanged: the stop has also forgotten what was played, so the same noise is no
  // longer taken for echo.
  EXPECT_EQ(conversation->gateEcho(audiotest::noise(640, 3), main.now() + 0.01), audiotest::noise(640, 3));
  EXPECT_EQ(conversation->inputID(), mic);  // kept for the owner's replies
  input().kill();
  output().kill();
  // Longer than the spacing, so a recovery set off by the two kills would have shown by now.
  main.advance(2);
  expectStopped();
}

}  // namespace
