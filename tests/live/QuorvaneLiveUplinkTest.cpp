// The lane client's uplink on the virtual clock: the drop-oldest input, the
// 40 ms pacing, the in-flight limit, the audio-write deadline, the message
// format and the finish.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/live/QuorvaneLiveClient.h"
#include "platform/Json.h"
#include "platform/runtime/Clock.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedWebSocket.h"
#include "tests/live/LaneTestMessages.h"

using namespace platform;
using Events = std::vector<std::string>;

namespace {

const std::string kUrl = "wss://cloud.example/ws/live-translation/live_ab12/local?protocol=2";
// Names no input format, and the lane then sends raw PCM. The Ogg message below differs only in
// its input_format member.
const std::string kPcmReady = R"({"type":"lane.ready"})";
const std::string kOggReady = R"({"type":"lane.ready","input_format":"ogg_opus"})";
// Ends right after the opening quote of the audio value. It serves both to tell speech writes from
// other writes and to find where the base64 text begins.
const std::string kAppend = R"({"type":"input_audio_buffer.append","audio":")";
const std::string kUploadTimedOut = "failure cloud_error 实时音频上传超时，请检查网络后重试";
// The tests with literal numbers rely on 1280 bytes, which is 40 ms of speech at 32 bytes per
// millisecond.
constexpr std::size_t kChunk = QuorvaneLiveClient::kChunkBytes;

// Distinct bytes, so that a test sees which ones were kept.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  // The pattern repeats every 251 bytes, which does not divide the chunk size. Data shifted by a
  // whole chunk therefore still looks different.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

// A sleep that ends only by cancellation: audio-write watchers and pings stay quiet.
Task<> sleepForever(std::uint64_t) { co_await sleepFor(1e9); }

// All amounts are bytes: those already handed to the socket, those waiting, those newly offered,
// and those expected to be lost.
struct InputCase {
  std::string name;
  std::int64_t inFlight;
  std::size_t waiting;
  std::size_t block;
  std::int64_t dropped;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
class InputBuffer : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputBuffer, KeepsTheNewestBytesWithinCapacityLessInFlight) {
  const auto& c = GetParam();
  // The waiting bytes and the new block use different seeds, so keeping the wrong end of either
  // one shows in the comparison.
  QuorvaneLiveInputBuffer input{6400, pattern(c.waiting, 1)};
  auto block = pattern(c.block, 2);
  Bytes all = input.bytes;
  all.insert(all.end(), block.begin(), block.end());

  EXPECT_EQ(input.append(block, c.inFlight), c.dropped);
  // What stays must be the tail of waiting bytes plus block, in their old order. Comparing only
  // the size would miss bytes dropped from the wrong end.
  EXPECT_EQ(input.bytes, Bytes(all.begin() + c.dropped, all.end()));
}

// The loss is in flight + waiting + block - 6400, or zero if that is negative. For example 3840 +
// 0 + 4000 - 6400 = 1440. With 100 waiting and a block of 8000, 1700 go: the 100 old bytes and the
// first 1600 of the block itself. With 6400 in flight nothing can wait, so all 1280 are lost.
INSTANTIATE_TEST_SUITE_P(Uplink, InputBuffer,
                         ::testing::Values(InputCase{"InFlightCountsAgainstTheCapacity", 3840, 0, 4000, 1440},
                                           InputCase{"OldestWaitingBytesGoFirst", 0, 6000, 1000, 600},
                                           InputCase{"RoomForEverything", 1280, 1280, 1280, 0},
                                           InputCase{"BlockLargerThanTheCapacity", 0, 100, 8000, 1700},
                                           InputCase{"NoRoomAtAll", 6400, 640, 640, 1280}),
                         [](const auto& info) { return info.param.name; });

// Connects a client to a scripted socket and a manual clock, and captures its writes instead of
// sending them. A test calls ready() first, then offers speech and moves time, and finally reads
// timeline(), events or the client's counters.
struct UplinkLane : ::testing::Test {
  struct Write {
    double at;
    std::string text;
    // Kept so that a test can complete the write later, with or without an error, or not at all.
    WebSocketTask::Completion done;
  };

  UplinkLane() {
    client = std::make_shared<QuorvaneLiveClient>(
        QuorvaneLiveLaneConfiguration{kUrl, "ticket-1", false}, 6400,
        [this](const QuorvaneLiveEvent& event) { events.push_back(lanetest::describe(event)); });
    // The kind is determined before the text is moved away. The write is recorded before it is
    // completed, so it is already in the list if the completion leads to more work. Writes other
    // than audio stay open until a test completes them.
    client->writeMessage = [this](const QuorvaneLiveClient::Socket&, std::string text, WebSocketTask::Completion done) {
      bool audio = text.starts_with(kAppend);
      writes.push_back({Clock::uptime(), std::move(text), done});
      if (audio && completeAudioAtOnce) done(nullptr);
    };
  }

  // The socket task must exist before a message can be delivered to it, hence the run between
  // connecting and delivering. Events from the handshake are cleared, so expected lists start
  // after readiness, and startedAt becomes the zero point of the timeline.
  void ready(const std::string& message = kPcmReady) {
    client->connect();
    main.runUntilIdle();
    sockets.task().deliver(message);
    main.runUntilIdle();
    events.clear();
    startedAt = main.now();
  }
  // Running until idle lets a chunk that is already due go out at the current time, before the
  // test moves the clock.
  void offer(std::size_t bytes) {
    EXPECT_TRUE(client->offer(pattern(bytes)));
    main.runUntilIdle();
  }
  // Takes an absolute time since readiness and advances by the difference: from 40 to 100 the
  // clock moves 0.06 s. Times must not decrease. A test that moves the clock directly leaves nowMS
  // behind and should not mix the two.
  void advanceTo(int ms) {
    main.advance((ms - nowMS) / 1000.0);
    nowMS = ms;
  }
  // Each write as "<kind>@<ms after readiness>".
  std::vector<std::string> timeline() const {
    std::vector<std::string> lines;
    for (const auto& write : writes) {
      std::string kind = write.text.starts_with(kAppend)                 ? "audio"
                         : write.text == R"({"type":"session.finish"})" ? "finish"
                                                                         : "control";
      // Rounded, because times are floating-point seconds and 0.04 s may come out slightly below
      // 40 ms.
      lines.push_back(kind + "@" + std::to_string(std::llround((write.at - startedAt) * 1000)));
    }
    return lines;
  }

  // The executor and the socket layer are declared before the client. They are in place when the
  // constructor creates it, and they outlive the fixture's reference to it.
  ManualExecutor main;
  ScopedMainExecutor mainScope{main};
  ScriptedWebSocket sockets;
  ScopedWebSocketLayer layerScope{sockets};
  std::shared_ptr<QuorvaneLiveClient> client;
  std::vector<Write> writes;
  // A test that needs writes to stay in flight sets this to false before offering speech.
  bool completeAudioAtOnce = true;
  Events events;
  double startedAt = 0;
  int nowMS = 0;
};

struct PacingStep {
  int atMS;
  enum Kind { offer, control, completeControl, finish } kind;
  // Read only by an offer step; the other kinds ignore it.
  std::size_t bytes = 0;
};
struct PacingCase {
  std::string name;
  std::vector<PacingStep> steps;
  std::vector<std::string> writes;
  std::int64_t senderLagMaxMS = 0;
};
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }
// UplinkLane is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class UplinkPacing : public UplinkLane, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(UplinkPacing, SendsOneChunkEvery40ms) {
  ready();
  for (const auto& step : GetParam().steps) {
    advanceTo(step.atMS);
    switch (step.kind) {
      case PacingStep::offer: offer(step.bytes); break;
      case PacingStep::control: client->queueControl({{"type", "conversation.talk"}}); break;
      case PacingStep::completeControl:
        // Completes the open writes that are not audio. The stored callback is emptied before it
        // is called, so a later step cannot complete the same write twice.
        for (auto& write : writes)
          if (!write.text.starts_with(kAppend) && write.done) std::exchange(write.done, nullptr)(nullptr);
        break;
      case PacingStep::finish:
        // Sets the flag and wakes the sender directly, which tests the sender's part of finishing
        // on its own.
        client->finishing = true;
        client->pumpSender();
        break;
    }
    main.runUntilIdle();
  }
  // Runs well past the last expected write, so that a surplus write would appear in the timeline.
  advanceTo(1000);
  EXPECT_EQ(timeline(), GetParam().writes);
  EXPECT_EQ(client->senderLagMaxMS, GetParam().senderLagMaxMS);
  EXPECT_EQ(events, Events{});
}

using S = PacingStep;
// Lag is measured against the 40 ms schedule. In "SixtyMsLate" the second chunk is due at 40 but
// goes at 100, so the lag is 60; the following chunks catch up, and the one due at 160 is on time
// again. "FiveWaitingChunks" offers 6400 bytes, exactly the buffer's capacity, so nothing is
// dropped. In the last case the finish goes out once, although the step is repeated at 200.
INSTANTIATE_TEST_SUITE_P(
    Uplink, UplinkPacing,
    ::testing::Values(
        PacingCase{"FiveWaitingChunks",
                   {{0, S::offer, 5 * kChunk}},
                   {"audio@0", "audio@40", "audio@80", "audio@120", "audio@160"}},
        PacingCase{"ByteThatCompletesAChunk",
                   {{0, S::offer, kChunk - 2}, {30, S::offer, 2}},
                   {"audio@30"}},
        PacingCase{"ControlWaitsWhileAChunkIsDue",
                   {{0, S::offer, 3 * kChunk}, {0, S::control}},
                   {"audio@0", "audio@40", "audio@80", "control@80"}},
        // A control write that lands late holds the speech back; the sender
        // then catches up 20 ms apart.
        PacingCase{"SixtyMsLate",
                   {{0, S::offer, kChunk}, {0, S::control}, {0, S::offer, 4 * kChunk}, {100, S::completeControl}},
                   {"audio@0", "control@0", "audio@100", "audio@120", "audio@140", "audio@160"},
                   60},
        // More than 159 ms behind: the lost time is given up and only the
        // waiting speech is caught up, so later speech keeps the 40 ms pace
        // (without the re-base it would go out 20 ms apart for 460 ms).
        PacingCase{"FourHundredSixtyMsLate",
                   {{0, S::offer, kChunk},
                    {0, S::control},
                    {0, S::offer, 3 * kChunk},
                    {500, S::completeControl},
                    {540, S::offer, 5 * kChunk}},
                   {"audio@0", "control@0", "audio@500", "audio@520", "audio@540", "audio@560", "audio@580",
                    "audio@620", "audio@660", "audio@700"},
                   460},
        PacingCase{"FinishOnceTheLastChunkCompleted",
                   {{0, S::offer, 2 * kChunk}, {0, S::finish}, {200, S::finish}},
                   {"audio@0", "audio@40", "finish@40"}}),
    [](const auto& info) { return info.param.name; });

// Three open writes hold 3 * 1280 = 3840 bytes, and the fourth chunk, due at 120, has to wait.
// Completing one write at 300 lets it go, with a lag of 300 - 120 = 180. sentBytes grows on
// completion, not on dispatch, so it shows one chunk after four writes.
TEST_F(UplinkLane, AFourthWriteWaitsForACompletion) {
  completeAudioAtOnce = false;
  ready();
  offer(5 * kChunk);
  advanceTo(300);
  EXPECT_EQ(timeline(), (std::vector<std::string>{"audio@0", "audio@40", "audio@80"}));
  EXPECT_EQ(client->inFlight, 3840);

  writes[0].done(nullptr);
  main.runUntilIdle();
  EXPECT_EQ(timeline(), (std::vector<std::string>{"audio@0", "audio@40", "audio@80", "audio@300"}));
  EXPECT_EQ(client->sentBytes, 1280);
  EXPECT_EQ(client->senderLagMaxMS, 180);
}

TEST_F(UplinkLane, InFlightSpeechCountsAgainstTheBuffer) {
  completeAudioAtOnce = false;
  ready();
  offer(3 * kChunk);
  advanceTo(80);
  ASSERT_EQ(client->inFlight, 3840);

  // With 3840 of 6400 bytes in flight, 2560 of the new 4000 fit and 1440 are dropped. They stay
  // queued because three writes are already open.
  offer(4000);
  EXPECT_EQ(events, Events{"inputDropped 1440"});
  EXPECT_EQ(client->input.bytes.size(), 2560u);
  auto metrics = client->metrics();
  EXPECT_EQ(metrics["droppedMs"], 1440 / 32);
  // Captured time counts everything offered, including what was dropped: 7840 / 32 = 245 ms.
  EXPECT_EQ(metrics["capturedMs"], (3840 + 4000) / 32);
  EXPECT_EQ(metrics["inFlightMs"], 120);
  EXPECT_EQ(metrics["queuedMs"], 80);
}

struct CompletionCase {
  std::string name;
  // Receives the fixture and the completion of the single open write, and decides when and how
  // that write ends.
  std::function<void(UplinkLane&, WebSocketTask::Completion&)> complete;
  Events events;
  std::int64_t sentBytes = 0;
  bool watcherRuns = false;  // the client's own 10 s sleep instead of a silent one
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }
class UplinkCompletion : public UplinkLane, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(UplinkCompletion, EndsTheWriteOrFailsTheLane) {
  // Replaced before the lane starts. With the watcher silent, a timeout can only come from the
  // completion itself noticing that it is late.
  if (!GetParam().watcherRuns) client->sleep = sleepForever;
  completeAudioAtOnce = false;
  ready();
  offer(kChunk);
  ASSERT_EQ(writes.size(), 1u);
  GetParam().complete(*this, writes[0].done);
  main.runUntilIdle();
  EXPECT_EQ(events, GetParam().events);
  EXPECT_EQ(client->sentBytes, GetParam().sentBytes);
  // However the write ended, its bytes must leave the in-flight count and its entry must be gone.
  EXPECT_EQ(client->inFlight, 0);
  EXPECT_TRUE(client->audioWrites.empty());
}

// The deadline is 10 s after the write. A completion at 9.999 s counts, while one exactly at the
// deadline is already too late, even though it reports no error. "NeverCompleted" leaves the
// client's own sleep in place, so there the watcher must raise the failure. A completion after
// close() changes nothing: no event and no sent bytes.
INSTANTIATE_TEST_SUITE_P(
    Uplink, UplinkCompletion,
    ::testing::Values(
        CompletionCase{"JustBeforeTheDeadline",
                       [](UplinkLane& t, auto& done) {
                         t.main.advance(9.999);
                         done(nullptr);
                       },
                       {},
                       1280},
        CompletionCase{"ExactlyAtTheDeadline",
                       [](UplinkLane& t, auto& done) {
                         // Uses the deadline stored by the client, so the clock lands on that very
                         // value rather than on one computed again here.
                         t.main.advance(t.client->audioWrites.begin()->second.deadline - t.main.now());
                         done(nullptr);
                       },
                       {kUploadTimedOut}},
        CompletionCase{"InTimeWithAnError",
                       [](UplinkLane&, auto& done) {
                         done(std::make_exception_ptr(URLError(URLError::Code::networkConnectionLost)));
                       },
                       {"failure cloud_error 实时音频上传失败"}},
        CompletionCase{"NeverCompleted", [](UplinkLane& t, auto&) { t.main.advance(10); }, {kUploadTimedOut}, 0,
                       true},
        CompletionCase{"AfterClose",
                       [](UplinkLane& t, auto& done) {
                         t.client->close();
                         done(nullptr);
                       },
                       {}}),
    [](const auto& info) { return info.param.name; });

struct FormatCase {
  std::string name;
  std::string ready;
  bool ogg;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
class UplinkFormat : public UplinkLane, public ::testing::WithParamInterface<FormatCase> {};

// The two chunks are sent at 0 and 40 ms, so moving to 100 ms is enough for both.
TEST_P(UplinkFormat, AppendMessagesCarryOggOpusOnlyWhenTheLaneAcceptedIt) {
  ready(GetParam().ready);
  offer(2 * kChunk);
  advanceTo(100);
  ASSERT_EQ(writes.size(), 2u);
  std::vector<std::string> payloads;
  for (const auto& write : writes) {
    const std::string tail = GetParam().ogg ? R"(","format":"ogg_opus"})" : R"("})";
    ASSERT_TRUE(write.text.starts_with(kAppend) && write.text.ends_with(tail)) << write.text;
    // Removes the fixed text on both sides and leaves the base64 between them. The check above has
    // made sure that both parts are there.
    auto audio = base64::decode(write.text.substr(kAppend.size(), write.text.size() - kAppend.size() - tail.size()));
    ASSERT_TRUE(audio);
    payloads.emplace_back(audio->begin(), audio->end());
  }
  if (GetParam().ogg) {
    // The stream's header pages come with the first chunk only.
    EXPECT_TRUE(payloads[0].starts_with("OggS"));
    EXPECT_NE(payloads[0].find("OpusHead"), std::string::npos);
    EXPECT_NE(payloads[0].find("OpusTags"), std::string::npos);
    EXPECT_TRUE(payloads[1].starts_with("OggS"));
    EXPECT_EQ(payloads[1].find("OpusHead"), std::string::npos);
  } else {
    // The offered data is longer, but a pattern with the same seed begins with the same bytes, so
    // this equals its first chunk.
    auto chunk = pattern(kChunk);
    EXPECT_EQ(payloads[0], std::string(chunk.begin(), chunk.end()));
  }
  auto metrics = client->metrics();
  EXPECT_EQ(metrics["oggFrames"], GetParam().ogg ? 2 : 0);
  EXPECT_EQ(metrics["pcmFrames"], GetParam().ogg ? 0 : 2);
  // Two chunks count as 80 ms in both formats, so durations follow the captured speech and not the
  // size of the encoded data. The peak stays at 40 because each write completes before the next
  // one starts.
  EXPECT_EQ(metrics["dispatchedMs"], 80);
  EXPECT_EQ(metrics["completedMs"], 80);
  EXPECT_EQ(metrics["peakInFlightMs"], 40);
}

INSTANTIATE_TEST_SUITE_P(Uplink, UplinkFormat,
                         ::testing::Values(FormatCase{"OggOpus", kOggReady, true}, FormatCase{"RawPcm", kPcmReady, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
