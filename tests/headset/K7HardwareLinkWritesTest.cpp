// The down-packet write path: the pause rule, writes with response (retry
// and time-out), the per-lane reports, the transmit statistics and the
// operations that hand translated speech to the engine.

#include <cmath>
#include <limits>
#include <numeric>

#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;
using platform::BluetoothWriteType;

namespace {

// Drives a link on a virtual clock against a simulated headset and checks what becomes of
// translated speech between offer() and the write. Accepted speech is cut into packets that wait
// in the link's queue while one write is unanswered, and the bytes written come back through
// onSubmitted into `submitted`. The headset options choose the conditions: a small write limit
// forces writes with response, which can then be slow, refused or left unanswered. Speech is
// accepted only once the link is connected and setPlayback has turned playback on, so the tests do
// both before they offer. Time moves only through run and runUntil.
struct LinkWrites : LinkFixture {};

// Adds up the bytes of one lane over many small reports. A lane without reports gives 0, which is
// what the tests expect of a lane that was offered nothing.
std::int64_t sumOf(const std::vector<Submission>& submitted, const std::string& lane) {
  std::int64_t sum = 0;
  for (auto& s : submitted)
    if (s.lane == lane) sum += s.bytes;
  return sum;
}

// Writes with response that the headset answers after `seconds`.
Options answersAfter(double seconds) {
  // The small write limit has to come along: an answer time matters only for writes that ask for a
  // response.
  auto options = writesWithResponse();
  options.timing.writeResponse = seconds;
  return options;
}

// Widened to int, a sample of -32768 counts as 32768, which 16 bits could not hold. Empty PCM
// gives 0.
int peak(const k7sim::Samples& pcm) {
  int high = 0;
  for (auto s : pcm) high = std::max(high, std::abs(static_cast<int>(s)));
  return high;
}

// ---------------------------------------------------------------------------
// The pause rule

struct PauseCase {
  std::string name;
  bool playback;
  // True if the next packet must wait for a new up packet, false if it must go out as soon as the
  // previous write is answered.
  bool heldUntilFreshAudio;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

// LinkFixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
struct PauseRule : LinkFixture, ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseRule, TranslatedSpeechWaitsWhileTheHeadsetsAudioIsStale) {
  const auto& c = GetParam();
  auto headset = connectHeadset(answersAfter(0.1));  // slower than the up packets: a queue builds
  if (c.playback) link->setPlayback(true, 0xA, false);
  run(1);
  // Both conditions are needed for the test to mean anything: a write whose answer can trigger the
  // next one, and a packet waiting to be that next one.
  ASSERT_TRUE(link->writePending);
  ASSERT_FALSE(link->packets.empty());
  headset->stall(true);
  run(2);  // 2 s without audio, one write still unanswered
  const auto queued = link->packets.size();
  const auto blocked = link->writeBlockedCount;
  headset->stall(false);  // the answer comes; the next up packet is 37.5 ms away at most
  // This runs what is already due without moving the clock, so the late answer is handled before
  // another up packet can arrive.
  main.runUntilIdle();
  // Holding a packet back for stale audio is not counted as a blocked write, in either case.
  EXPECT_EQ(link->writeBlockedCount, blocked);
  if (c.heldUntilFreshAudio) {
    EXPECT_FALSE(link->writePending) << "nothing written on stale audio";
    EXPECT_EQ(link->packets.size(), queued);
    // 50 ms is longer than one 37.5 ms interval between up packets, so the first fresh one has to
    // release the queue.
    ASSERT_TRUE(runUntil([&] { return link->writePending; }, 0.05));
    EXPECT_GT(link->latestNotificationAt, main.now() - 0.001) << "written with the first fresh notification";
  } else {
    EXPECT_TRUE(link->writePending) << "written however stale the audio";
  }
  EXPECT_TRUE(failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, PauseRule,
                         ::testing::Values(PauseCase{"PlaybackOn", true, true},
                                           PauseCase{"PlaybackOff", false, false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Writes with response

struct RetryCase {
  std::string name;
  std::vector<int> refusals;  // refuseWrites(n) once per entry, half a second apart
  // Checked against the headset's own count, so a case cannot pass without its errors having
  // really happened.
  std::size_t refused;
  bool fails;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

struct WriteRetry : LinkFixture, ::testing::WithParamInterface<RetryCase> {};

// Each refusal is given half a second of its own, long enough for the retry to go through before
// the next refusal is set up.
TEST_P(WriteRetry, RetriesAPacketOnceAndFailsOnItsSecondError) {
  const auto& c = GetParam();
  auto headset = connectHeadset(writesWithResponse());
  for (int count : c.refusals) {
    headset->refuseWrites(count);
    run(0.5);
  }
  EXPECT_EQ(headset->refusedWrites(), c.refused);
  EXPECT_EQ(failures, c.fails ? std::vector<std::string>{"耳机译声回传失败，请重新连接"} : std::vector<std::string>{});
  if (!c.fails) {
    EXPECT_EQ(link->state, "ready");
    EXPECT_FALSE(link->retriedWriteID) << "a retry that went through is forgotten";
    const auto written = headset->downPackets().size();
    run(0.5);
    EXPECT_GT(headset->downPackets().size(), written) << "writes go on";
  }
}

// Two refusals in total can end either way. With {2} they hit a packet and then its retry, which
// is fatal; with {1, 1} the first retry succeeds in between, so the second refusal falls on a
// later packet that still has its own retry.
INSTANTIATE_TEST_SUITE_P(Writes, WriteRetry,
                         ::testing::Values(RetryCase{"OneErrorIsRetried", {1}, 1, false},
                                           RetryCase{"TheSecondErrorOfAPacketFails", {2}, 2, true},
                                           RetryCase{"ALaterPacketIsRetriedAgain", {1, 1}, 2, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkWrites, ARetryResendsTheSameBytes) {
  auto headset = connectHeadset(writesWithResponse());
  headset->refuseWrites(1);
  // Once the id is set the refusal has been handled, but the packet is still in flight and can be
  // read from inFlight.
  ASSERT_TRUE(runUntil([&] { return link->retriedWriteID.has_value(); }, 1));
  ASSERT_TRUE(link->inFlight);
  // A copy, because inFlight moves on to another packet after the retry is answered.
  const auto retried = *link->inFlight;
  EXPECT_EQ(retried.id, *link->retriedWriteID);
  // The count is also the index of the next packet to arrive, and that one has to be the retry.
  const auto before = headset->downPackets().size();
  ASSERT_TRUE(runUntil([&] { return headset->downPackets().size() > before; }, 1));
  EXPECT_EQ(headset->downPackets()[before].data, retried.data);
}

struct TimeoutCase {
  std::string name;
  double answerSeconds;
  bool fails;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

struct WriteTimeout : LinkFixture, ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WriteTimeout, AnUnansweredWriteFailsAfterEightSeconds) {
  const auto& c = GetParam();
  auto headset = connectHeadset(answersAfter(c.answerSeconds));
  ASSERT_TRUE(link->writePending);
  const auto first = link->inFlight->id;
  // Stops at whichever comes first, a failure or a second write taking the place of the first. 9 s
  // covers both the 7.9 s answer and the time-out at 8 s.
  ASSERT_TRUE(runUntil([&] { return !failures.empty() || (link->inFlight && link->inFlight->id != first); }, 9));
  if (c.fails) {
    EXPECT_EQ(failures, std::vector<std::string>{"耳机译声回传超时，请重新连接"});
  } else {
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(headset->downPackets().size(), 1u) << "answered, and the next packet is on its way";
    EXPECT_TRUE(link->writePending);
    EXPECT_TRUE(link->writeTimeout) << "armed for the next write";
  }
}

// The two answer times lie 0.1 s on either side of the limit, so a time-out moved by more than
// that breaks one of the cases.
INSTANTIATE_TEST_SUITE_P(Writes, WriteTimeout,
                         ::testing::Values(TimeoutCase{"AnsweredAfter7_9Seconds", 7.9, false},
                                           TimeoutCase{"AnsweredAfter8_1Seconds", 8.1, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Per-lane reports

struct SignalCase {
  std::string name;
  bool local;
  bool peer;
  std::int64_t localSignal;  // the flag every report of the lane carries
  std::int64_t peerSignal;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

struct LaneReports : LinkFixture, ::testing::WithParamInterface<SignalCase> {};

// Offers half a second of speech to one or both lanes and compares the reports with it: 8000
// samples are 16000 bytes, and padding must not be counted as speech.
TEST_P(LaneReports, CountEveryByteAndFlagTheSignalOnce) {
  const auto& c = GetParam();
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  const Bytes pcm = speechBytes(8000);  // 0.5 s
  if (c.local) {
    ASSERT_TRUE(link->offer("local", "r1", pcm));
  }
  if (c.peer) {
    ASSERT_TRUE(link->offer("peer", "r2", pcm));
  }
  // Both responses are finished, also for a lane that was offered nothing.
  link->finishResponse("local", "r1");
  link->finishResponse("peer", "r2");
  run(1.5);
  EXPECT_EQ(sumOf(submitted, "local"), c.local ? 16000 : 0);
  EXPECT_EQ(sumOf(submitted, "peer"), c.peer ? 16000 : 0);
  // With speech in both lanes the signal flag is carried by the local reports alone. The peer's
  // reports carry it only when the local lane has no speech.
  for (auto& s : submitted) {
    EXPECT_EQ(s.hadSignal, s.lane == "local" ? c.localSignal : c.peerSignal) << s.lane << " " << s.bytes;
    EXPECT_GE(s.queueMS, 0);
  }
  EXPECT_GT(link->speechPackets, 0);
  EXPECT_EQ(metrics()["txSpeechPackets"], link->speechPackets);
}

INSTANTIATE_TEST_SUITE_P(Writes, LaneReports,
                         ::testing::Values(SignalCase{"BothLanesSignalOnLocalOnly", true, true, 1, 0},
                                           SignalCase{"PeerAlone", false, true, 0, 1},
                                           SignalCase{"LocalAlone", true, false, 1, 0}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Transmit statistics

TEST_F(LinkWrites, TransmitStatisticsBelongToOneSetOfRoutingFlags) {
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  run(1);
  auto m = metrics();
  EXPECT_EQ(m["txGapScopeFlags"], 0xA);
  // One second holds about 26 intervals of 37.5 ms, so more than 20 gaps must have been recorded.
  EXPECT_GT(m["txGapWindowSamples"].get<std::int64_t>(), 20);
  EXPECT_NEAR(m["txGapP95Ms"].get<double>(), 37.5, 0.5);
  EXPECT_GT(m["txLocalEmptyTtsPackets"].get<std::int64_t>(), 20) << "translated lanes without speech";
  // 37.5 ms at 16 kHz are 600 samples, or 1200 bytes. A lane without speech is padded by whole
  // packets, so the total stays a multiple of that.
  EXPECT_EQ(m["txLocalPaddingBytes"].get<std::int64_t>() % 1200, 0);

  // Other routing flags start a new scope: the gap window is empty at once, before another packet
  // has been sent.
  link->setPlayback(true, 0x2, false);
  EXPECT_EQ(metrics()["txGapScopeFlags"], 0x2);
  EXPECT_EQ(metrics()["txGapWindowSamples"], 0);
  // lastAt is set by the first packet of the new scope. A gap needs two packets, so the window is
  // still empty then.
  ASSERT_TRUE(runUntil([&] { return link->transmitStatistics.lastAt.has_value(); }, 1));
  EXPECT_EQ(metrics()["txGapWindowSamples"], 0) << "the first packet of a scope records no gap";
  run(0.5);
  m = metrics();
  EXPECT_GT(m["txGapTotalSamples"].get<std::int64_t>(), 5);
  EXPECT_LT(m["txGapMaxMs"].get<double>(), 80.0);
  EXPECT_EQ(m["txPeerEmptyTtsPackets"], 0) << "the peer lane is not routed to translation";

  // Copied by value, so the figures can be compared after more packets have gone out. With
  // playback off neither the sample count nor the scope may change.
  const auto stats = link->transmitStatistics;
  link->setPlayback(false, 5, false);
  run(0.5);
  EXPECT_EQ(link->transmitStatistics.totalSamples, stats.totalSamples) << "the own sound is not timed";
  EXPECT_EQ(link->transmitStatistics.scopeFlags, 0x2);
}

// ---------------------------------------------------------------------------
// offer, cancel, setGain

struct OfferCase {
  std::string name;
  // Brings the link into a state in which it must refuse speech. It runs in the test body, after
  // the callbacks have been set.
  std::function<void(LinkFixture&)> reach;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

struct OfferRefused : LinkFixture, ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferRefused, LeavesTheEngineAlone) {
  GetParam().reach(*this);
  // Counted after the state is reached, so the publications on the way there do not matter. The
  // same 640 samples are accepted in AnAcceptedOfferPublishesAtOnce, so the refusal here is due to
  // the state.
  const auto from = published.size();
  EXPECT_FALSE(link->offer("peer", "r1", speechBytes(640)));
  EXPECT_EQ(link->queueMS("peer"), 0);
  EXPECT_EQ(published.size(), from);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OfferRefused,
    ::testing::Values(OfferCase{"NotConnected", [](LinkFixture&) {}},
                      OfferCase{"BeforeTheFirstFrame",
                                [](LinkFixture& f) {
                                  // Stalled before the connection is made, so no audio frame
                                  // arrives and the link is still preparing after 9 s.
                                  f.addHeadset()->stall(true);
                                  f.start(f.link->connect(kSerial));
                                  f.run(9);
                                  // A failed ASSERT inside the lambda leaves only the lambda; the
                                  // test body goes on.
                                  ASSERT_EQ(f.link->state, "preparing");
                                  f.link->setPlayback(true, 0xA, false);
                                }},
                      OfferCase{"WithPlaybackOff", [](LinkFixture& f) { f.connectHeadset(); }},
                      OfferCase{"WhileRestoring",
                                [](LinkFixture& f) {
                                  f.connectHeadset();
                                  f.link->setPlayback(true, 0xA, false);
                                  // start() does not advance the clock, so the restore has begun
                                  // but is not finished when speech is offered.
                                  f.start(f.link->restoreOriginalAndDisconnect());
                                  ASSERT_EQ(f.link->state, "restoring");
                                }}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkWrites, AnAcceptedOfferPublishesAtOnce) {
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  const auto from = published.size();
  EXPECT_TRUE(link->offer("peer", "r1", speechBytes(640)));
  EXPECT_EQ(published.size(), from + 1);
  // Three bytes are not a whole number of 16-bit samples. A refused offer publishes nothing.
  EXPECT_FALSE(link->offer("peer", "r1", Bytes(3, 0))) << "the engine's own refusal";
  EXPECT_EQ(published.size(), from + 1);
}

TEST_F(LinkWrites, CancelEmptiesTheWholeQueueButNotForAnUnknownLane) {
  // At ten answers a second only a few packets leave in the half second below, so there is a queue
  // to cancel.
  connectHeadset(answersAfter(0.1));
  link->setPlayback(true, 0xA, false);
  ASSERT_TRUE(link->offer("local", "r1", speechBytes(16000)));
  ASSERT_TRUE(link->offer("peer", "r2", speechBytes(16000)));
  run(0.5);
  ASSERT_FALSE(link->packets.empty());
  const auto queued = link->packets.size();
  const auto revision = link->engine->revision();
  auto from = published.size();
  link->cancel("speaker", std::nullopt);
  EXPECT_EQ(link->packets.size(), queued) << "an unknown lane is refused";
  EXPECT_EQ(link->engine->revision(), revision);
  EXPECT_EQ(published.size(), from);

  // A queued packet holds audio of both lanes, so cancelling one lane throws the packets away and
  // builds new ones. The other lane's unsent speech must survive this.
  link->cancel("local", "r1");
  EXPECT_TRUE(link->packets.empty()) << "both lanes' packets";
  EXPECT_EQ(link->pendingPacketSamples, 0);
  EXPECT_EQ(link->engine->revision(), revision + 1);
  EXPECT_EQ(published.size(), from + 1);
  EXPECT_EQ(link->queueMS("local"), 0);
  EXPECT_GT(link->queueMS("peer"), 0) << "the peer lane's speech went back into its queue";
  run(0.3);
  // Packets built after the cancel carry the new revision; one with the old number would still
  // hold cancelled speech.
  for (auto& p : link->packets) EXPECT_EQ(p.revision, revision + 1);
  EXPECT_TRUE(failures.empty());
}

TEST_F(LinkWrites, CancelWorksWithoutAnEngine) {
  const auto from = published.size();
  // The link was never connected, yet the call still publishes once.
  link->cancel("peer", std::nullopt);
  EXPECT_EQ(published.size(), from + 1);
}

struct GainCase {
  std::string name;
  double local;
  double peer;
  bool accepted;
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

struct LinkGains : LinkFixture, ::testing::WithParamInterface<GainCase> {};

// A new link has a gain of 1.0 on both lanes, so a refused pair shows as 1.0 in both fields.
TEST_P(LinkGains, AreTakenOnlyWithinTheRange) {
  const auto& c = GetParam();
  link->setGain(c.local, c.peer);
  EXPECT_EQ(link->localGain, c.accepted ? c.local : 1.0);
  EXPECT_EQ(link->peerGain, c.accepted ? c.peer : 1.0);
}

// Comparisons with NaN are false, so a check that only rejects values below or above the limits
// would let it through. That is why it has its own case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The ends 0.25 and 2.0 are themselves accepted; 0.2 and 2.01 lie just outside.
INSTANTIATE_TEST_SUITE_P(Writes, LinkGains,
                         ::testing::Values(GainCase{"TheRangesEnds", 2.0, 0.25, true},
                                           GainCase{"LocalTooLow", 0.2, 1.0, false},
                                           GainCase{"PeerTooHigh", 1.0, 2.01, false},
                                           GainCase{"NotANumber", kNaN, 1.0, false},
                                           GainCase{"Infinite", 1.0, kInfinity, false}),
                         [](const auto& info) { return info.param.name; });

// Unlike a cancel, a gain change neither drops packets nor raises the revision. All 16000 samples,
// or 32000 bytes, must still be reported as submitted.
TEST_F(LinkWrites, AGainChangeKeepsThePacketsNotYetWritten) {
  connectHeadset(answersAfter(0.1));
  link->setPlayback(true, 0xA, false);
  ASSERT_TRUE(link->offer("peer", "r1", speechBytes(16000)));
  run(0.5);
  ASSERT_FALSE(link->packets.empty());
  const auto queued = link->packets.size();
  const auto revision = link->engine->revision();
  link->setGain(1.5, 0.5);
  EXPECT_EQ(link->packets.size(), queued) << "their reservations stay with the engine";
  EXPECT_EQ(link->engine->revision(), revision);
  // Ten writes a second: the second of speech needs about three.
  EXPECT_TRUE(runUntil([&] { return sumOf(submitted, "peer") == 32000; }, 5)) << "every byte reaches the headset";
  EXPECT_TRUE(playoutFailures.empty());
}

TEST_F(LinkWrites, StoredGainsReachTheEngineOfTheNextConnection) {
  link->setGain(2.0, 0.25);
  auto headset = connectHeadset();
  link->setPlayback(true, 0xA, false);
  // With an amplitude of 8000, the local gain of 2.0 gives a peak near 16000 and the peer gain of
  // 0.25 one near 2000. The limits below leave room around both.
  const Bytes pcm = speechBytes(8000, 440, 8000);
  ASSERT_TRUE(link->offer("local", "r1", pcm));
  ASSERT_TRUE(link->offer("peer", "r2", pcm));
  run(1.5);
  EXPECT_GT(peak(headset->downPCM(0)), 12000) << "doubled";
  EXPECT_LT(peak(headset->downPCM(1)), 3000) << "quartered";
  // The lower limit tells a quiet lane from a silent one.
  EXPECT_GT(peak(headset->downPCM(1)), 1000);
}

}  // namespace
