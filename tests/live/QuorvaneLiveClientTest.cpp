/*
 * Drives one client through a scripted socket and a manual executor, so the test decides when a
 * frame arrives, a write completes, a pong returns or time passes. Each event is recorded as a
 * line of text, and the parameterized suites vary one step and compare the lines, close code or
 * writes that follow. Time is moved in two ways: advancing the executor lets the client's own
 * timers run, while ManualSleeps separates the clock from the wake-ups so that exact deadlines can
 * be tested. After each stimulus the executor has to run until idle before results are read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveClient.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/runtime/Clock.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedWebSocket.h"
#include "tests/live/LaneTestMessages.h"

using namespace platform;
using lanetest::describe;
using Events = std::vector<std::string>;

namespace {

const std::string kUrl = "wss://cloud.example/ws/live-translation/S1/local?protocol=2";
const std::string kReady = R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})";
const std::string kCaption = R"({"type":"caption","turn":"t1"})";
const std::string kBadCaption = R"({"type":"caption"})";
// Eight base64 characters with two of padding carry 8 / 4 * 3 - 2 = 4 bytes, which is why the
// expected events read "audio r1 4B".
const std::string kPcmAudio = R"({"type":"audio","pcm":"AAECAw==","response":"r1"})";
const std::string kFinished = R"({"type":"session.finished"})";

// Failures are compared as whole lines made of the word failure, the code and the message shown to
// the user, so rewording a message in the client breaks these tests.
const std::string kTimedOut = "failure cloud_error 翻译连接或结束确认超时";
const std::string kBadResponse = "failure cloud_error 云端响应格式无效";
const std::string kBadAudio = "failure cloud_error 云端音频格式无效";
const std::string kNetworkLost = "failure cloud_error 翻译网络连接已中断，请检查网络后重试";
const std::string kWriteTimedOut = "failure cloud_error 翻译网络写入超时，请检查网络后重试";
const std::string kNoPong = "failure cloud_error 翻译网络连接未响应，请检查网络后重试";

// The envelope is valid JSON with the right type, so the message gets as far as the audio check
// and fails there. An empty response leaves the client with nothing to report a failed playout
// for.
std::string badAudio(const std::string& response) {
  return R"({"type":"audio","pcm":"not base64","response":")" + response + R"("})";
}

std::exception_ptr networkLost() { return std::make_exception_ptr(URLError(URLError::Code::networkConnectionLost)); }

// The client's replaceable sleep, ended only when the test wakes it (or its task is cancelled).
struct ManualSleeps {
  // The two vectors run in parallel: index i is the same sleep in both. Entries are not erased, so
  // an index held by a cancel handler stays valid while later sleeps are added.
  std::vector<std::uint64_t> asked;  // nanoseconds, in the order asked
  std::vector<Continuation<void>> waiting;

  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // client that uses it.
  QuorvaneLiveClient::Sleep operation() {
    return [this](std::uint64_t nanoseconds) { return wait(this, nanoseconds); };
  }
  // Wakes the oldest sleep that asked for `nanoseconds`.
  void wake(std::uint64_t nanoseconds) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] == nanoseconds) {
        // Zero marks the sleep as used before it is resumed. With two 15 s sleeps on record, the
        // first wake takes index 0 and the second passes over it to index 1. The loop returns
        // right after resuming, because the woken code may add sleeps to these vectors.
        asked[i] = 0;
        waiting[i].resume();
        return;
      }
    }
    ADD_FAILURE() << "nobody sleeps " << nanoseconds << " ns";
  }

  // A static coroutine with the pointer as a parameter keeps that pointer in its own frame. A
  // capturing lambda written as the coroutine would lose its captures once the lambda object was
  // gone.
  static Task<> wait(ManualSleeps* self, std::uint64_t nanoseconds) {
    auto index = self->waiting.size();
    self->asked.push_back(nanoseconds);
    auto body = [self](Continuation<void> done) { self->waiting.push_back(done); };
    // A cancelled task is woken with an error here. Without this handler it would stay suspended
    // and still count as live when a test expects no tasks.
    std::function<void()> onCancel = [self, index] { self->waiting[index].fail(CancellationError()); };
    co_await withContinuation<void>(std::move(body), std::move(onCancel));
  }
};

// Nanoseconds for 15 s and 10 s. The wake function compares for equality, so these have to match
// what the client asks for exactly; a changed interval shows up as "nobody sleeps".
constexpr std::uint64_t kTick = 15'000'000'000;
constexpr std::uint64_t kWriteWatch = 10'000'000'000;

// Turns the end of one send into text the test can compare. The client is held weakly so that a
// pending write does not keep it alive, which the destruction test depends on. The outcome string
// has to outlive the task, so callers run the executor before leaving scope.
Task<> writeOnce(std::weak_ptr<QuorvaneLiveClient> client, std::string* outcome) {
  try {
    co_await QuorvaneLiveClient::send(client, R"({"type":"conversation.talk"})", uuidString());
    *outcome = "written";
  } catch (const CancellationError&) {
    *outcome = "cancelled";
  } catch (const std::exception& e) {
    *outcome = std::string("failed: ") + e.what();
  }
}

// Member order is part of the design. The executor and the socket layer are installed before the
// client is built, and the client is declared last so that it is destroyed first, while the
// sleeps, events and sockets it uses still exist.
struct LaneClient : ::testing::Test {
  ManualExecutor main;
  ScopedMainExecutor mainScope{main};
  ScriptedWebSocket sockets;
  ScopedWebSocketLayer layerScope{sockets};
  ManualSleeps sleeps;
  Events events;
  std::function<void(const std::string&)> onEvent;  // runs inside the client's event
  std::shared_ptr<QuorvaneLiveClient> client;

  LaneClient() { make(); }

  // Replaces the client the constructor built, so it has to come before connecting and before the
  // sleep is swapped, as that setting belongs to the client object. The third configuration field
  // marks a preview lane.
  void make(QuorvaneLiveLaneConfiguration configuration = {kUrl, "ticket-1", false},
            std::function<Task<>()> drainIfBusy = {}) {
    client = std::make_shared<QuorvaneLiveClient>(
        configuration, 6400,
        [this](const QuorvaneLiveEvent& event) {
          events.push_back(describe(event));
          // The event is recorded before the hook runs, so a hook that closes the client still
          // leaves the event that triggered it in the list.
          if (onEvent) onEvent(events.back());
        },
        std::move(drainIfBusy));
  }
  ScriptedWebSocket::Task& socket() { return sockets.task(); }
  void connect() {
    client->connect();
    main.runUntilIdle();
  }
  void deliver(const std::string& text) {
    socket().deliver(text);
    main.runUntilIdle();
  }
  void connectReady(const std::string& ready = kReady) {
    connect();
    deliver(ready);
  }
  bool closed() { return socket().closeCode == QuorvaneLiveClient::kCloseCode; }
  // What the voice preview does to a lane it wants finished.
  void startFinishing() {
    // Setting the flag on a ready lane starts no clock, so the time-out is armed separately. When
    // the flag is set before readiness, the client arms it by itself once the ready message
    // arrives.
    client->finishing = true;
    client->armTimeout(QuorvaneLiveClient::kFinishTimeoutSeconds);
  }
};

TEST_F(LaneClient, ConnectOpensThePrivateSessionWithTheFormatsAndTheTicket) {
  connect();
  ASSERT_EQ(sockets.sessions.size(), 1u);
  EXPECT_EQ(sockets.sessions[0]->configuration.requestTimeout, 20);
  EXPECT_EQ(sockets.sessions[0]->configuration.resourceTimeout, 0);
  EXPECT_EQ(socket().request.url, kUrl + "&input_format=ogg_opus&output_format=opus");
  EXPECT_EQ(socket().request.headers, (std::vector<std::pair<std::string, std::string>>{
                                          {"Authorization", "Bearer ticket-1"}}));
  EXPECT_EQ(socket().request.timeout, 20);
  EXPECT_TRUE(socket().started);
  // A receive is outstanding before the lane is ready, because readiness itself arrives as a
  // frame.
  EXPECT_EQ(socket().pendingReceives(), 1u);
  EXPECT_EQ(events, Events{"state connecting"});
}

TEST_F(LaneClient, TicketWithAControlCharacterIsRefusedBeforeAnyConnection) {
  // Carriage return and line feed would end the Authorization header and begin another one. The
  // ticket is checked before a session is created, so even the connecting event is absent.
  make({kUrl, "ticket\r\nX-Other: 1", false});
  connect();
  EXPECT_TRUE(sockets.sessions.empty());
  EXPECT_EQ(events, Events{"failure cloud_error 翻译通道票据无效"});
}

TEST_F(LaneClient, CloseFromInsideTheConnectingEventLeavesNothingRunning) {
  // The close happens while connect is still on the stack, so the client has to notice it after
  // raising the event. Advancing 25 s goes past the 20 s connect time-out and would expose a timer
  // left behind.
  onEvent = [this](const std::string&) { client->close(); };
  connect();
  main.advance(25);
  EXPECT_EQ(events, Events{"state connecting"});
  EXPECT_EQ(main.liveTasks(), 0u);
}

TEST_F(LaneClient, ReadinessHappensOnceAndCancelsTheConnectTimeout) {
  connectReady();
  // A second ready message is ignored entirely: it raises no event, and its pcm format does not
  // replace the ogg_opus already agreed.
  deliver(R"({"type":"lane.ready","input_format":"pcm"})");
  EXPECT_EQ(events, (Events{"state connecting", "state ready"}));
  EXPECT_TRUE(client->ready);
  EXPECT_TRUE(client->opusOutput);
  EXPECT_EQ(client->metrics()["uplinkFormat"], "ogg_opus");
  main.advance(25);  // past the connect time-out, before a missing pong could matter
  EXPECT_EQ(events.size(), 2u);
}

// One ready message and the formats the lane settles on. A field that is absent or has the wrong
// type does not fail the lane: the uplink falls back to pcm and opus output stays off.
struct FormatCase {
  std::string name;
  std::string ready;
  std::string uplinkFormat;
  bool opusOutput;
};
// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct. The other case types do the same.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientFormats : LaneClient, ::testing::WithParamInterface<FormatCase> {};

TEST_P(LaneClientFormats, FollowTheReadyMessage) {
  connectReady(GetParam().ready);
  EXPECT_EQ(client->metrics()["uplinkFormat"], GetParam().uplinkFormat);
  EXPECT_EQ(client->opusOutput, GetParam().opusOutput);
}

INSTANTIATE_TEST_SUITE_P(
    Ready, LaneClientFormats,
    ::testing::Values(FormatCase{"OggOpusInAndOpusOut", kReady, "ogg_opus", true},
                      FormatCase{"PcmIn", R"({"type":"lane.ready","input_format":"pcm","output_format":"opus"})",
                                 "pcm", true},
                      FormatCase{"NoFormats", R"({"type":"lane.ready"})", "pcm", false},
                      FormatCase{"FormatsOfTheWrongType",
                                 R"({"type":"lane.ready","input_format":1,"output_format":true})", "pcm", false}),
    [](const auto& info) { return info.param.name; });

struct TimeoutCase {
  std::string name;
  std::function<void(LaneClient&)> steps;
  double failsAfter;  // seconds after the steps; negative: never
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientTimeouts : LaneClient, ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(LaneClientTimeouts, FailTheLaneAtTheirTime) {
  GetParam().steps(*this);
  auto before = events;
  double limit = GetParam().failsAfter;
  // Checks both sides of the limit. For 3 s the clock stops at 2.999 with no new event, and the
  // last millisecond has to bring the failure. Cases without a limit run for 25 s, longer than the
  // 20 s connect time-out but short of the 30 s at which a missing pong would fail the lane.
  main.advance((limit < 0 ? 25 : limit) - 0.001);
  EXPECT_EQ(events, before);
  main.advance(0.001);
  if (limit < 0) {
    EXPECT_EQ(events, before);
  } else {
    EXPECT_EQ(events.back(), kTimedOut);
    EXPECT_TRUE(closed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lane, LaneClientTimeouts,
    ::testing::Values(TimeoutCase{"NoReadyWithin20s", [](LaneClient& t) { t.connect(); }, 20},
                      TimeoutCase{"FinishingBeforeReadyArms3sAtReadiness",
                                  [](LaneClient& t) {
                                    t.connect();
                                    t.client->finishing = true;
                                    // These 5 s show that the finish time-out counts from
                                    // readiness: the lane still gets its full 3 s after the ready
                                    // message.
                                    t.main.advance(5);
                                    t.deliver(kReady);
                                  },
                                  3},
                      TimeoutCase{"FinishArmedAfterReady",
                                  [](LaneClient& t) {
                                    t.connectReady();
                                    t.startFinishing();
                                  },
                                  3},
                      TimeoutCase{"FinishedInTime",
                                  [](LaneClient& t) {
                                    t.connectReady();
                                    t.startFinishing();
                                    // Uses up 2.9 of the 3 s, so a time-out that survived the
                                    // finished message would fire 0.1 s into the wait that
                                    // follows.
                                    t.main.advance(2.9);
                                    t.deliver(kFinished);
                                  },
                                  -1},
                      TimeoutCase{"ArmedForAClosedConnection",
                                  [](LaneClient& t) {
                                    t.connect();
                                    t.client->close();
                                  },
                                  -1}),
    [](const auto& info) { return info.param.name; });

struct FrameCase {
  std::string name;
  std::function<void(ScriptedWebSocket::Task&)> arrive;
  std::string expected;  // the last event
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientFrames : LaneClient, ::testing::WithParamInterface<FrameCase> {};

TEST_P(LaneClientFrames, BecomeOneEventOrCloseTheLane) {
  connectReady();
  GetParam().arrive(socket());
  main.runUntilIdle();
  EXPECT_EQ(events.back(), GetParam().expected);
  // The lane has to be closed exactly when the last event is a failure; a frame that was handled
  // normally leaves it open.
  EXPECT_EQ(closed(), GetParam().expected.starts_with("failure"));
}

std::function<void(ScriptedWebSocket::Task&)> text(std::string frame) {
  return [frame](ScriptedWebSocket::Task& task) { task.deliver(frame); };
}
// Spaces after the closing brace are valid JSON whitespace, so the padded frames differ in size
// and not in meaning. The size must not be below the frame's own length, or the unsigned
// subtraction wraps round.
std::string padded(std::string frame, std::size_t size) {
  frame.append(size - frame.size(), ' ');
  return frame;
}

// The size limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes pass and one more fails. Text
// that does not parse gives the general processing failure, while JSON that parses but lacks a
// string type gives the invalid response failure. A cloud error passes its own code and message
// through.
INSTANTIATE_TEST_SUITE_P(
    Receive, LaneClientFrames,
    ::testing::Values(
        FrameCase{"FrameOfExactly2MiB", text(padded(R"({"type":"turn.closed"})", 2'097'152)), "turnClosed"},
        FrameCase{"FrameOver2MiB", text(padded(R"({"type":"turn.closed"})", 2'097'153)), kBadResponse},
        FrameCase{"BinaryFrame",
                  [](ScriptedWebSocket::Task& task) { task.deliverBinary(R"({"type":"turn.closed"})"); },
                  "turnClosed"},
        FrameCase{"InvalidJSON", text("{\"type\":"), "failure cloud_error 翻译响应处理失败，请重新开始"},
        FrameCase{"NulAfterAValidMessage", text(std::string(R"({"type":"turn.closed"})") + '\0' + "\xff\xfe"),
                  "failure cloud_error 翻译响应处理失败，请重新开始"},
        // 2,000,029 bytes: within the frame limit, a million levels deep.
        FrameCase{"SessionStateNestedAMillionLevels",
                  text(R"({"type":"session.state","x":)" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "}"),
                  kBadResponse},
        FrameCase{"NotAnObject", text(R"(["type"])"), kBadResponse},
        FrameCase{"WithoutType", text(R"({"turn":"t1"})"), kBadResponse},
        FrameCase{"TypeNotAString", text(R"({"type":5})"), kBadResponse},
        FrameCase{"CloudError", text(R"({"type":"error","error":{"code":"quota_exhausted","message":"额度用完"}})"),
                  "failure quota_exhausted 额度用完"},
        FrameCase{"NetworkError", [](ScriptedWebSocket::Task& task) { task.failReceive(networkLost()); },
                  kNetworkLost},
        FrameCase{"OtherReceiveError",
                  [](ScriptedWebSocket::Task& task) {
                    // An exception that is not a URLError gets the same general message as
                    // unparsable text instead of the network wording.
                    task.failReceive(std::make_exception_ptr(std::runtime_error("socket")));
                  },
                  "failure cloud_error 翻译响应处理失败，请重新开始"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneClient, ReceiveErrorAfterFinishedClosesTheLaneSilently) {
  connectReady();
  deliver(kFinished);
  // Once the session has finished, a lost connection is no longer news to the user: the lane still
  // closes with its own code, but finished remains the last event.
  socket().failReceive(networkLost());
  main.runUntilIdle();
  EXPECT_EQ(events.back(), "finished");
  EXPECT_TRUE(closed());
}

// Frames sent to one lane and what they cause. Tolerance applies to a ready, ordinary lane; the
// preview, beforeReady and finishing flags each switch it off, so that the first malformed message
// ends the lane.
struct ToleranceCase {
  std::string name;
  std::vector<std::string> frames;
  Events expected;  // after readiness
  std::vector<std::string> writes = {};
  bool preview = false;
  bool beforeReady = false;
  bool finishing = false;
  std::string ready = kReady;
};
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientTolerance : LaneClient, ::testing::WithParamInterface<ToleranceCase> {};

TEST_P(LaneClientTolerance, DropsAFewMalformedMessagesOnAReadyLane) {
  const auto& c = GetParam();
  make({kUrl, "ticket-1", c.preview});
  connect();
  // Set before the ready message is delivered, because readiness is the moment at which the client
  // looks at the flag and sends its finish request.
  client->finishing = c.finishing;
  if (!c.beforeReady) deliver(c.ready);
  events.clear();
  for (const auto& frame : c.frames) deliver(frame);
  EXPECT_EQ(events, c.expected);
  std::vector<std::string> writes;
  // These are the texts handed to the socket, completed or not. No write is completed here, so a
  // later control waits behind the first: with bad audio for r1 and r2, only the playout of r1
  // appears before the third failure closes the lane.
  for (const auto& write : socket().writes) writes.push_back(write.text);
  EXPECT_EQ(writes, c.writes);
}

// Audio that cannot be decoded is still answered, as a playout that failed after 0 ms, so the
// cloud learns the fate of that response.
const std::string kFailedPlayout = R"({"played_ms":0,"response":"r1","status":"failed","type":"playout"})";

// Two malformed messages in a row are dropped and the third fails the lane. A good one resets the
// count: bad, bad, good, bad, bad counts 1, 2, 0, 1, 2 and stays open. A malformed audio.end has
// no such allowance.
INSTANTIATE_TEST_SUITE_P(
    Lane, LaneClientTolerance,
    ::testing::Values(
        ToleranceCase{"ThirdBadCaptionFails", {kBadCaption, kBadCaption, kBadCaption}, {kBadResponse}},
        ToleranceCase{"GoodCaptionRestartsTheCount",
                      {kBadCaption, kBadCaption, kCaption, kBadCaption, kBadCaption},
                      {"caption t1 replaces=- source=- translation=-"}},
        ToleranceCase{"BadAudioAsksForAFailedPlayout", {badAudio("r1")}, {}, {kFailedPlayout}},
        ToleranceCase{"ThirdBadAudioFails", {badAudio("r1"), badAudio("r2"), badAudio("r3")}, {kBadAudio},
                      {kFailedPlayout}},
        ToleranceCase{"BadAudioWithoutResponseIsDroppedSilently", {R"({"type":"audio","pcm":""})"}, {}},
        ToleranceCase{"AudioEventRestartsTheCount",
                      {badAudio(""), badAudio(""), kPcmAudio, badAudio(""), badAudio("")},
                      {"audio r1 4B"}},
        ToleranceCase{"OpusOnALaneWithoutOpusOutputFails", {lanetest::opusMessage("r1")}, {kBadAudio}, {}, false,
                      false, false, R"({"type":"lane.ready"})"},
        ToleranceCase{"OtherMalformedTypesFail", {R"({"type":"audio.end"})"}, {kBadResponse}},
        ToleranceCase{"PreviewLaneFailsAtOnce", {kBadCaption}, {kBadResponse}, {}, true},
        ToleranceCase{"BeforeReadyFailsAtOnce", {kBadCaption}, {kBadResponse}, {}, false, true},
        // A lane that is finishing with nothing to send asks the cloud to finish at readiness.
        ToleranceCase{"FinishingLaneFailsAtOnce", {kBadCaption}, {kBadResponse}, {R"({"type":"session.finish"})"},
                      false, false, true},
        ToleranceCase{"AfterFinishedClosesSilently", {kFinished, kBadCaption}, {"finished"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneClient, AudioCountsAndFirstOutputTime) {
  connect();
  deliver(kPcmAudio);  // before readiness: delivered, but not a first output
  // Minus one means that no output has been timed yet. The packet before readiness is still
  // counted, which is why two PCM packets are expected below.
  EXPECT_EQ(client->metrics()["firstOutputMs"], -1.0);
  deliver(kReady);
  main.advance(0.25);
  deliver(lanetest::opusMessage("r2"));
  deliver(kPcmAudio);
  auto metrics = client->metrics();
  EXPECT_EQ(metrics.size(), 20u);
  // Timed from readiness to the first audio after it: 0.25 s is 250 ms. The small tolerance
  // absorbs floating-point rounding.
  EXPECT_NEAR(json::number(metrics, "firstOutputMs").value_or(0), 250, 1e-6);
  EXPECT_EQ(metrics["opusPackets"], 1);
  EXPECT_EQ(metrics["pcmPackets"], 2);
  EXPECT_EQ(events.back(), "audio r1 4B");
}

TEST_F(LaneClient, DecodersAreLimitedTo64Responses) {
  connectReady();
  // Each new response takes a decoder of its own, so r0 to r63 fill all 64 places. Ending r0 frees
  // one for r64, and r65 then finds none and fails the lane.
  for (int i = 0; i < 64; ++i) deliver(lanetest::opusMessage("r" + std::to_string(i)));
  EXPECT_EQ(events.back(), "audio r63 960B");
  deliver(R"({"type":"audio.end","response":"r0"})");
  deliver(lanetest::opusMessage("r64"));  // takes the freed place
  EXPECT_EQ(events.back(), "audio r64 960B");
  deliver(lanetest::opusMessage("r65"));
  EXPECT_EQ(events.back(), "failure cloud_error 无法创建译声解码器");
  // Two state events, 64 audio events, the end of r0, the audio of r64 and the failure make 69.
  EXPECT_EQ(events.size(), 2u + 64 + 1 + 1 + 1);
  EXPECT_EQ(client->decoders.size(), 0u);
  EXPECT_TRUE(closed());
}

// Parks the client's receive loop and leaves the continuation in the gate for the test to resume.
// The shared pointer is a parameter, so the coroutine frame keeps the slot alive while it is
// suspended.
Task<> drain(std::shared_ptr<std::optional<Continuation<void>>> gate) {
  auto body = [gate](Continuation<void> done) { *gate = done; };
  co_await withContinuation<void>(std::move(body));
}

TEST_F(LaneClient, DrainIfBusyHoldsTheNextFrameBack) {
  auto gate = std::make_shared<std::optional<Continuation<void>>>();
  make({kUrl, "ticket-1", false}, [gate] { return drain(gate); });
  connectReady();
  // Both frames are queued before the executor runs, so the caption is already available when the
  // audio event appears. It has to wait until the drain started by the audio ends.
  socket().deliver(kPcmAudio);
  socket().deliver(kCaption);
  main.runUntilIdle();
  EXPECT_EQ(events.back(), "audio r1 4B");
  ASSERT_TRUE(*gate);
  (*gate)->resume();
  main.runUntilIdle();
  EXPECT_EQ(events.back(), "caption t1 replaces=- source=- translation=-");
}

TEST_F(LaneClient, ControlsWithoutASocketAreDropped) {
  client->queueControl({{"type", "playout"}});
  EXPECT_TRUE(client->controls.empty());
}

struct WriteCase {
  std::string name;
  std::function<void(LaneClient&)> complete;
  std::string outcome;
  Events after;  // events after readiness
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientWrites : LaneClient, ::testing::WithParamInterface<WriteCase> {};

TEST_P(LaneClientWrites, EndInTimeOrFailTheLane) {
  // With the sleep replaced, moving the clock does not wake the write watch. A completion is then
  // judged by comparing the time with the stored deadline, and not by which timer ran first.
  client->sleep = sleeps.operation();
  connectReady();
  events.clear();
  std::string outcome = "pending";
  spawn(writeOnce(client, &outcome));
  main.runUntilIdle();
  ASSERT_EQ(socket().writes.size(), 1u);
  EXPECT_EQ(*client->writeDeadline, main.now() + 10);
  GetParam().complete(*this);
  main.runUntilIdle();
  EXPECT_EQ(outcome, GetParam().outcome);
  EXPECT_EQ(events, GetParam().after);
  // Holds for every outcome: an identifier left set would make the client look as if a write were
  // still in progress.
  EXPECT_FALSE(client->writeID);
}

// A completion with an error in time goes to the writer alone and raises no event. A late or
// missing completion fails the lane and cancels the writer. The last case wakes the watch without
// moving the clock, so its waking alone counts as the time-out.
INSTANTIATE_TEST_SUITE_P(
    Text, LaneClientWrites,
    ::testing::Values(WriteCase{"CompletedBeforeTheDeadline",
                                [](LaneClient& t) {
                                  t.main.advance(9.999);
                                  t.socket().completeWrite(0);
                                },
                                "written",
                                {}},
                      WriteCase{"CompletedExactlyAtTheDeadline",
                                [](LaneClient& t) {
                                  // Moves to the very deadline the client stored. Arriving exactly
                                  // then is already too late: 9.999 s succeeds and 10 s does not.
                                  t.main.advance(*t.client->writeDeadline - t.main.now());
                                  t.socket().completeWrite(0);
                                },
                                "cancelled",
                                {kWriteTimedOut}},
                      WriteCase{"CompletedInTimeWithAnError",
                                [](LaneClient& t) { t.socket().completeWrite(0, networkLost()); },
                                "failed: 网络连接已中断",
                                {}},
                      WriteCase{"NotCompletedWithin10s", [](LaneClient& t) { t.sleeps.wake(kWriteWatch); }, "cancelled",
                                {kWriteTimedOut}}),
    [](const auto& info) { return info.param.name; });

struct PendingWriteCase {
  std::string name;
  bool cancelTheWriter;  // else the lane is closed
};
void PrintTo(const PendingWriteCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientPendingWrite : LaneClient, ::testing::WithParamInterface<PendingWriteCase> {};

TEST_P(LaneClientPendingWrite, EndsWithCancellationAndNoEvent) {
  connectReady();
  std::string outcome = "pending";
  auto writer = spawn(writeOnce(client, &outcome));
  main.runUntilIdle();
  if (GetParam().cancelTheWriter) {
    // Cancelling a writer whose text is pending closes the whole lane, just as closing the client
    // does, so a caller cannot abandon one send and go on using the connection.
    writer.cancel();
  } else {
    client->close();
  }
  main.runUntilIdle();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(closed());
  main.advance(30);  // no write time-out, no keep-alive of the closed connection
  // The socket reports the write after the lane has gone; the completion must not resume the
  // writer again or raise an event.
  socket().completeWrite(0);
  main.runUntilIdle();
  EXPECT_EQ(events, (Events{"state connecting", "state ready"}));
  EXPECT_EQ(main.liveTasks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Text, LaneClientPendingWrite,
                         ::testing::Values(PendingWriteCase{"LaneClosed", false},
                                           PendingWriteCase{"WriterCancelled", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LaneClient, KeepAlivePingsEvery15sOnceReadyAndFailsWithoutPong) {
  connect();
  // The keep-alive interval counts from readiness: after these 10 s the first ping still comes a
  // full 15 s after the ready message.
  main.advance(10);
  EXPECT_TRUE(socket().pings.empty());  // not before readiness
  deliver(kReady);
  main.advance(14.999);
  EXPECT_TRUE(socket().pings.empty());
  main.advance(0.001);
  EXPECT_EQ(socket().pings.size(), 1u);
  main.advance(14.999);
  EXPECT_EQ(events.back(), "state ready");
  // Second tick, 30 s after readiness: the ping sent at 15 s is still unanswered, so the lane
  // fails instead of sending another.
  main.advance(0.001);
  EXPECT_EQ(events.back(), kNoPong);
  EXPECT_TRUE(closed());
}

struct PongCase {
  std::string name;
  std::function<void(LaneClient&)> answer;
  std::string last;  // last event
  std::size_t pings;
};
void PrintTo(const PongCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientPongs : LaneClient, ::testing::WithParamInterface<PongCase> {};

TEST_P(LaneClientPongs, KeepTheLaneOrFailIt) {
  client->sleep = sleeps.operation();
  connectReady();
  sleeps.wake(kTick);
  main.runUntilIdle();
  ASSERT_EQ(socket().pings.size(), 1u);
  EXPECT_EQ(*client->pingDeadline, main.now() + 15);
  GetParam().answer(*this);
  main.runUntilIdle();
  EXPECT_EQ(events.back(), GetParam().last);
  EXPECT_EQ(socket().pings.size(), GetParam().pings);
}

INSTANTIATE_TEST_SUITE_P(Keepalive, LaneClientPongs,
                         ::testing::Values(PongCase{"PongInTime",
                                                    [](LaneClient& t) {
                                                      t.main.advance(14.999);
                                                      t.socket().completePing(0);
                                                      // Lets the client handle the pong before the next
                                                      // tick is woken; otherwise that tick could still
                                                      // find the ping unanswered and fail the lane.
                                                      t.main.runUntilIdle();
                                                      t.sleeps.wake(kTick);
                                                    },
                                                    "state ready", 2},
                                           PongCase{"PongExactlyAtTheDeadline",
                                                    [](LaneClient& t) {
                                                      // The same strict rule as for writes: a pong at
                                                      // 14.999 s keeps the lane, one at exactly 15 s fails
                                                      // it.
                                                      t.main.advance(*t.client->pingDeadline - t.main.now());
                                                      t.socket().completePing(0);
                                                    },
                                                    kNoPong, 1},
                                           PongCase{"PingFailed",
                                                    [](LaneClient& t) { t.socket().completePing(0, networkLost()); },
                                                    kNetworkLost, 1},
                                           PongCase{"NoPongByTheNextTick", [](LaneClient& t) { t.sleeps.wake(kTick); },
                                                    kNoPong, 1}),
                         [](const auto& info) { return info.param.name; });

// Puts work in flight before the close and lets its result arrive afterwards. The late result must
// change nothing, even when it is an error or a malformed message that would count on an open
// lane.
struct LateCase {
  std::string name;
  std::function<void(LaneClient&)> beforeClose;
  std::function<void(LaneClient&)> afterClose;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
struct LaneClientLateSteps : LaneClient, ::testing::WithParamInterface<LateCase> {};

TEST_P(LaneClientLateSteps, DoNothingAfterClose) {
  connectReady();
  GetParam().beforeClose(*this);
  main.runUntilIdle();
  client->close();
  client->close();  // idempotent
  auto before = events;
  GetParam().afterClose(*this);
  main.runUntilIdle();
  // 40 s outlasts the finish time-out of 3 s, the write limit of 10 s, the connect time-out of 20
  // s and the 30 s needed to miss a pong, so a timer that survived the close would show itself.
  main.advance(40);
  EXPECT_EQ(events, before);
  EXPECT_EQ(main.liveTasks(), 0u);
  EXPECT_TRUE(closed());
  EXPECT_TRUE(sockets.sessions[0]->invalidated);
}

auto nothing = [](LaneClient&) {};
// Closing ends the pending send with an exception. It is swallowed here because nobody awaits this
// task and the case is concerned with the late completion, not with the writer's outcome.
Task<> ignoreWrite(std::weak_ptr<QuorvaneLiveClient> client) {
  try {
    co_await QuorvaneLiveClient::send(client, "{}", uuidString());
  } catch (...) {
  }
}

INSTANTIATE_TEST_SUITE_P(
    Close, LaneClientLateSteps,
    ::testing::Values(LateCase{"Receive", nothing, [](LaneClient& t) { t.socket().deliver(kBadCaption); }},
                      LateCase{"ReceiveError", nothing, [](LaneClient& t) { t.socket().failReceive(networkLost()); }},
                      LateCase{"WriteCompletion", [](LaneClient& t) { spawn(ignoreWrite(t.client)); },
                               [](LaneClient& t) { t.socket().completeWrite(0, networkLost()); }},
                      LateCase{"Pong", [](LaneClient& t) { t.main.advance(15); },
                               [](LaneClient& t) { t.socket().completePing(0, networkLost()); }},
                      LateCase{"FinishTimeout",
                               [](LaneClient& t) { t.startFinishing(); },
                               nothing}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneClient, DestroyingAnOpenClientClosesItSilently) {
  connectReady();
  main.advance(15);  // a ping outstanding
  std::string outcome = "pending";
  spawn(writeOnce(client, &outcome));
  main.runUntilIdle();
  // Taken while the client still exists, so that the close code can be read from the socket task
  // after the client is gone.
  auto& task = socket();
  // Drops the test's own reference. A ping and a write are outstanding at this point, so a task
  // that held the client strongly would keep it alive and the socket would not be closed.
  client.reset();
  main.runUntilIdle();
  EXPECT_EQ(task.closeCode, QuorvaneLiveClient::kCloseCode);
  EXPECT_TRUE(sockets.sessions[0]->invalidated);
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(events, (Events{"state connecting", "state ready"}));
  EXPECT_EQ(main.liveTasks(), 0u);
}

}  // namespace
