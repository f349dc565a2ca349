// Audio delivery: up notifications, engine results on the main thread, the
// microphone lanes through onInput, and the audio watchdog.

#include <cmath>

#include "platform/testing/ManualSerialQueue.h"
#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;
using K7MacSDK::K7HardwareAudioEngine;
using K7MacSDK::K7HardwareError;
using K7MacSDK::K7HardwarePlayoutFailure;

namespace {

// Fixture for the single scenarios; the tables below derive from LinkFixture themselves to add
// their parameter. Input reaches the link at three depths: from the simulated headset, as a
// notification handed straight to the link, or as a finished engine result passed to
// `handleResult`. The later the entry, the more exactly a test controls what the link sees.
struct LinkDelivery : LinkFixture {};

// Two routes end in this text: three failed results in a row, and more than eight seconds without
// a clean frame although notifications still arrive. Plain silence has a text of its own.
constexpr const char* kUndecodable = "耳机音频解析失败，请检查耳机型号后重新连接";

// The value the virtual clock reads `seconds` after `at` (both on its whole-nanosecond grid).
double clockAfter(double at, double seconds) {
  // Adding the doubles directly can miss the clock's value by a last digit: 0.1 + 0.2 gives
  // 0.30000000000000004, while 100000000 + 200000000 nanoseconds divided by 1e9 gives 0.3.
  return static_cast<double>(std::llround(at * 1e9) + std::llround(seconds * 1e9)) / 1e9;
}

// Bypasses the simulated headset. The link handles the notification during the call, but the
// engine's result comes through the main executor, so callers run that before they look at
// results.
void notify(K7HardwareLink& link, const std::optional<Bytes>& value,
            const std::optional<platform::BluetoothError>& error = std::nullopt) {
  link.peripheralDidUpdateValue(link.peripheral, link.upCharacteristic, value, error);
}

// ---------------------------------------------------------------------------
// The lanes

struct LaneCase {
  std::string name;
  std::uint8_t trailer;
  // Bytes of one lane in one frame, at two bytes a sample: 600 samples make 1200.
  std::size_t laneBytes;
};
void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

struct Lanes : LinkFixture, ::testing::WithParamInterface<LaneCase> {};

TEST_P(Lanes, ReachOnInputLocalThenPeerForEveryFrame) {
  const auto& c = GetParam();
  auto headset = connectHeadset({.trailer = c.trailer});
  run(1);
  // One second holds about 26 packets at 37.5 ms. The bound keeps the loops below from passing on
  // next to no input.
  ASSERT_GT(link->rxPackets, 20);
  // Two calls of onInput per frame, one for each lane; the even and odd positions checked next
  // depend on this.
  ASSERT_EQ(inputLanes.size(), static_cast<std::size_t>(2 * link->rxPackets));
  for (std::size_t i = 0; i < inputLanes.size(); ++i) EXPECT_EQ(inputLanes[i], i % 2 ? "peer" : "local") << i;
  for (auto& lane : inputs)
    for (auto& pcm : lane) EXPECT_EQ(pcm.size(), c.laneBytes);
  // Counts both lanes, so a frame adds 2400 bytes, or 4800 when doubled.
  EXPECT_EQ(link->decodedBytes, link->rxPackets * 2 * static_cast<std::int64_t>(c.laneBytes));
  EXPECT_EQ(link->lastRxFlags, c.trailer);
  EXPECT_EQ(link->notificationCount, static_cast<std::int64_t>(headset->upPackets().size()));
  EXPECT_GT(link->rmsMic, 0.1);
  EXPECT_GT(link->rmsSpk, 0.1);
  EXPECT_EQ(link->decodeErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Delivery, Lanes,
                         ::testing::Values(LaneCase{"SixHundredSamples", 0x00, 1200},
                                           LaneCase{"DoubledOnTheHeadsetsRequest", 0x10, 2400}),
                         [](const auto& info) { return info.param.name; });

// A gap needs an earlier notification to measure from, so the first leaves it at 0. The distance
// is taken between the link's own timestamps and not from the test's clock, which may have moved
// on by the time `runUntil` returns.
TEST_F(LinkDelivery, TheFirstNotificationRecordsNoGapTheSecondItsDistance) {
  addHeadset();
  start(link->connect(kSerial));
  ASSERT_TRUE(runUntil([&] { return link->notificationCount == 1; }, 10));
  EXPECT_EQ(link->notificationGapLastMS, 0);
  const double first = link->latestNotificationAt;
  ASSERT_TRUE(runUntil([&] { return link->notificationCount == 2; }, 1));
  EXPECT_NEAR(link->notificationGapLastMS, 37.5, 1e-6);
  EXPECT_NEAR(link->latestNotificationAt - first, 0.0375, 1e-9);
  EXPECT_NEAR(metrics()["rxNotifyGapMaxMs"].get<double>(), 37.5, 1e-6);
}

// ---------------------------------------------------------------------------
// Failed results

TEST_F(LinkDelivery, AShortNotificationIsNotCountedAndComesBackAsAFailure) {
  auto headset = connectHeadset();
  headset->stall(true);
  // Lets packets already on their way arrive, so the values saved next stay still unless the
  // test's own notification changes them.
  run(0.1);
  const auto count = link->notificationCount;
  const auto latest = link->latestNotificationAt;
  const auto errors = link->decodeErrors;
  notify(*link, Bytes(100, 0x11));
  main.runUntilIdle();
  EXPECT_EQ(link->notificationCount, count);
  EXPECT_EQ(link->latestNotificationAt, latest);
  // The bytes are 0x11, so a 0 here shows that no flags were read from the short packet.
  EXPECT_EQ(link->lastRxFlags, 0);
  EXPECT_EQ(link->decodeErrors, errors + 1);
  // The good frames before the stall had left this at 0. One failure is below the three that fail
  // the link.
  EXPECT_EQ(link->decodeFailureCount, 1);
  EXPECT_TRUE(failures.empty());
}

struct FailureRunCase {
  std::string name;
  std::string results;  // b: a short notification, g: a good up packet
  bool fails;
};
void PrintTo(const FailureRunCase& c, std::ostream* os) { *os << c.name; }

struct FailuresInARow : LinkFixture, ::testing::WithParamInterface<FailureRunCase> {};

// The count for "bbgbb" runs 1, 2, 0, 1, 2 and never reaches three; for "bbgbbb" it runs 1, 2, 0,
// 1, 2, 3 and fails once, at the end.
TEST_P(FailuresInARow, FailTheLinkOnlyAtTheThird) {
  const auto& c = GetParam();
  auto headset = connectHeadset();
  // With the headset silent, no good packet of its own can slip in and restart the count.
  headset->stall(true);
  const Bytes good = headset->upPackets().back().data;
  for (char r : c.results) {
    notify(*link, r == 'b' ? Bytes(100, 0) : good);
    // Delivers each result before the next notification, so the results are judged one by one in
    // the order of the string.
    main.runUntilIdle();
  }
  EXPECT_EQ(failures, c.fails ? std::vector<std::string>{kUndecodable} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Delivery, FailuresInARow,
                         ::testing::Values(FailureRunCase{"Three", "bbb", true},
                                           FailureRunCase{"TwoThenAGoodFrame", "bbgbb", false},
                                           FailureRunCase{"AGoodFrameRestartsTheCount", "bbgbbb", true}),
                         [](const auto& info) { return info.param.name; });

// A concealed frame counts as a decode error and leaves `lastRxAt` alone, yet sets the run of
// failures back to 0. Concealment therefore can't trip the limit of three, but if it goes on
// without a clean frame, the watchdog's eight seconds still run out.
TEST_F(LinkDelivery, AConcealedFrameEndsARunOfFailuresButIsNoCleanFrame) {
  auto headset = connectHeadset();
  headset->stall(true);
  run(0.1);
  const auto errors = link->decodeErrors;
  const auto lastRx = link->lastRxAt;
  link->handleResult(K7HardwareError("耳机音频帧无法完整解码"));
  link->handleResult(K7HardwareError("耳机音频帧无法完整解码"));
  K7HardwareAudioEngine::ResultFrame concealed;
  concealed.mic = concealed.spk = Bytes(1200, 0);
  concealed.concealed = true;
  concealed.revision = link->engine->revision();
  concealed.receivedAt = concealed.completedAt = main.now();
  link->handleResult(concealed);
  // Two failures and the concealed frame.
  EXPECT_EQ(link->decodeErrors, errors + 3);
  EXPECT_EQ(link->decodeFailureCount, 0);
  EXPECT_EQ(link->lastRxAt, lastRx);
  link->handleResult(K7HardwareError("耳机音频帧无法完整解码"));
  link->handleResult(K7HardwareError("耳机音频帧无法完整解码"));
  // Four failures in total, but two on either side of the concealed frame.
  EXPECT_TRUE(failures.empty());
}

// Unlike a packet that can't be decoded, an error from Bluetooth is not counted towards three: the
// first one fails the link.
TEST_F(LinkDelivery, ANotificationWithAnErrorFailsTheLink) {
  connectHeadset();
  notify(*link, std::nullopt, platform::BluetoothError{platform::BluetoothError::Code::failed, "lost"});
  EXPECT_EQ(failures, std::vector<std::string>{"耳机音频读取失败"});
}

// ---------------------------------------------------------------------------
// Playout failures

struct BacklogCase {
  std::string name;
  bool playoutCallback;
};
void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.name; }

struct Backlog : LinkFixture, ::testing::WithParamInterface<BacklogCase> {};

// A backlog costs the playback and not the connection. The message goes to the playout callback if
// there is one, else to the failure callback, so an entry in `failures` here doesn't mean that the
// link went down.
TEST_P(Backlog, SwitchesPlaybackOffAndIsReportedWithoutFailingTheLink) {
  const auto& c = GetParam();
  auto headset = connectHeadset();
  link->setPlayback(true, 0xA, false);
  if (!c.playoutCallback) link->onPlayoutFailure = nullptr;
  // A failure of an earlier revision concerns audio that is no longer playing and must not switch
  // off what replaced it.
  link->handleResult(K7HardwarePlayoutFailure(link->engine->revision() - 1));  // audio already replaced
  EXPECT_TRUE(playoutFailures.empty());
  EXPECT_TRUE(link->playbackEnabled);
  link->handleResult(K7HardwarePlayoutFailure(link->engine->revision()));
  const std::vector<std::string> message = {"耳机译声回传积压，请检查连接后重试"};
  EXPECT_EQ(playoutFailures, c.playoutCallback ? message : std::vector<std::string>{});
  EXPECT_EQ(failures, c.playoutCallback ? std::vector<std::string>{} : message);
  EXPECT_FALSE(link->playbackEnabled);
  // Right after the failure the return to the original routing is merely asked for; it becomes
  // "submitted" once the world has run and the headset has its new flags.
  EXPECT_EQ(link->originalRestore.state, "pending");
  run(0.1);
  EXPECT_EQ(headset->routingFlags(), 5);
  EXPECT_EQ(link->originalRestore.state, "submitted");
  EXPECT_EQ(link->state, "ready") << "the link stays up";
  EXPECT_TRUE(link->connected);
}

INSTANTIATE_TEST_SUITE_P(Delivery, Backlog,
                         ::testing::Values(BacklogCase{"ToThePlayoutCallback", true},
                                           BacklogCase{"ToTheFailureCallbackWithoutOne", false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Late results, with the codec held back

struct HeldCodec : LinkFixture {
  // Work put on this queue waits until a test runs it, which is how results are made late.
  std::shared_ptr<platform::ManualSerialQueue> codec = std::make_shared<platform::ManualSerialQueue>();

  void SetUp() override {
    // Replaces the link with one that gets the held queue as its codec. The recorders have to be
    // attached again, or the lists the tests read would stay empty.
    link = std::make_shared<K7HardwareLink>(K7HardwareLink::Services{[q = codec] { return q; }});
    record(*link);
  }
  // The world runs for `seconds`; the codec keeps up, or not.
  void flow(double seconds, bool codecRuns = true) {
    // Steps of 5 ms are well below the 37.5 ms between packets, so a codec that runs handles a
    // packet before the next one comes. With `codecRuns` false the work piles up while the clock
    // moves on.
    for (double t = 0; t < seconds; t += 0.005) {
      if (codecRuns) codec->runAll();
      main.advance(0.005);
    }
    // The last step may have queued more work; this and the main executor bring its results out
    // before the test looks.
    if (codecRuns) codec->runAll();
    main.runUntilIdle();
  }
  std::shared_ptr<k7sim::K7HeadsetSimulator> connectHeld(Options options = {}) {
    auto headset = addHeadset(std::move(options));
    start(link->connect(kSerial));
    // Goes through `flow` so that codec work queued while connecting is run as well.
    flow(9);
    EXPECT_EQ(link->state, "ready");
    return headset;
  }
};

// Age decides who gets a frame, not whether it counts: the late frames raise `rxPackets`, but
// their sound is withheld from onInput.
TEST_F(HeldCodec, AFrameHandledLateCountsButReachesNobody) {
  auto headset = connectHeld(writesWithResponse());
  flow(0.1, false);  // a few up packets wait for the codec
  const auto waiting = codec->pending();
  ASSERT_GT(waiting, 0u);
  headset->stall(true);  // nothing newer arrives, no write is answered
  // Long enough to make the frames too old, but far below the eight seconds of silence at which
  // the watchdog would fail the link.
  flow(1.6, false);
  const auto rx = link->rxPackets;
  const auto inputsBefore = inputLanes.size();
  codec->runAll();
  main.runUntilIdle();
  // One waiting codec job is one up packet.
  EXPECT_EQ(link->rxPackets, rx + static_cast<std::int64_t>(waiting));
  EXPECT_EQ(inputLanes.size(), inputsBefore) << "1.6 s old: too late for the shell";
  EXPECT_FALSE(link->packets.empty()) << "their down packets still wait to be written";
}

// These frames are at most about 0.2 s old, so their age doesn't hold them back; the revision they
// were submitted under does.
TEST_F(HeldCodec, FramesOfAReplacedRevisionReachNobody) {
  connectHeld();
  flow(0.2, false);
  ASSERT_GT(codec->pending(), 0u);
  // Has to come while the packets wait: they then finish with the old revision while the link is
  // already on the new one.
  link->setPlayback(true, 0xA, false);  // a new revision
  const auto inputsBefore = inputLanes.size();
  const auto rx = link->rxPackets;
  codec->runAll();
  main.runUntilIdle();
  EXPECT_GT(link->rxPackets, rx);
  EXPECT_EQ(inputLanes.size(), inputsBefore);
  flow(0.2);
  EXPECT_GT(inputLanes.size(), inputsBefore) << "frames of the new revision flow";
}

TEST_F(LinkDelivery, AResultAfterAResetChangesNothing) {
  auto headset = connectHeadset();
  // Taken while the link is connected, as is the frame with its revision. Calling it after the
  // reset plays a result that was still on its way when the session ended.
  auto handOver = link->engine->onResult;
  const auto frame = [&] {
    K7HardwareAudioEngine::ResultFrame f;
    f.mic = f.spk = Bytes(1200, 1);
    f.revision = link->engine->revision();
    f.receivedAt = f.completedAt = main.now();
    return f;
  }();
  auto restored = start(link->restoreOriginalAndDisconnect());
  run(1);
  ASSERT_EQ(link->state, "disconnected");
  const auto inputsBefore = inputLanes.size();
  handOver(frame);
  // The reset cleared the counters, and the late result must not start them again.
  EXPECT_EQ(link->rxPackets, 0);
  EXPECT_EQ(link->lastRxAt, 0);
  EXPECT_EQ(inputLanes.size(), inputsBefore);
}

// ---------------------------------------------------------------------------
// The watchdog

struct WatchdogCase {
  std::string name;
  double frameAgo;         // at the pass: seconds since the newest clean frame
  double notificationAgo;  // and since the newest notification
  // Left empty where a failure is expected, since the state is then not compared.
  std::string state;       // after the pass
  std::string failure;     // "" when none
};
void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

struct Watchdog : LinkFixture, ::testing::WithParamInterface<WatchdogCase> {};

// The two timestamps are set by hand just before a pass, so the ages it sees are those of the row.
// The headset is stalled first, or a real packet would overwrite them.
TEST_P(Watchdog, JudgesTheSilenceAtEachPass) {
  const auto& c = GetParam();
  auto headset = connectHeadset();
  headset->stall(true);
  main.runUntilIdle();
  // Passes run every second from the moment audio was prepared.
  double prepared = 0;
  // Keeps the last such entry if the state was published more than once.
  for (auto& p : published)
    if (p.state == "preparing") prepared = p.at;
  ASSERT_GT(prepared, 0);
  // Picks the first pass more than 0.1 s away, leaving room to stop ahead of it. With audio
  // prepared at 2.0 and the clock at 4.95, the pass at 5.0 is too near and 6.0 is taken.
  int k = 1;
  while (clockAfter(prepared, k) < main.now() + 0.1) ++k;
  const double pass = clockAfter(prepared, k);
  ASSERT_LT(pass - main.now(), 1.2) << "no pass has seen 1.5 s of silence yet";
  // Stops 10 ms before the pass; the 20 ms further down then cross this one pass and no other.
  run(pass - main.now() - 0.01);
  ASSERT_EQ(link->state, "ready");
  link->lastRxAt = pass - c.frameAgo;
  link->latestNotificationAt = pass - c.notificationAgo;
  run(0.02);
  EXPECT_EQ(failures, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
  if (c.failure.empty()) {
    EXPECT_EQ(link->state, c.state);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, Watchdog,
    ::testing::Values(WatchdogCase{"UnderOneAndAHalfSeconds", 1.499, 1.499, "ready", ""},
                      WatchdogCase{"StalledAtOneAndAHalfSeconds", 1.5, 1.5, "stalled", ""},
                      WatchdogCase{"ANotificationKeepsItFromStalling", 1.5, 1.0, "ready", ""},
                      WatchdogCase{"EightSecondsOfSilenceIsStillOnlyAStall", 8.0, 8.0, "stalled", ""},
                      WatchdogCase{"MoreThanEightSecondsOfSilenceFails", 8.001, 8.001, "", "耳机音频持续中断，请重新连接"},
                      WatchdogCase{"EightSecondsWithoutACleanFrameIsNotYetAFailure", 8.0, 0.1, "ready", ""},
                      WatchdogCase{"MoreThanEightSecondsWithoutACleanFrameFails", 8.001, 0.1, "", kUndecodable}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkDelivery, AStalledHeadsetIsShownStalledThenFailsAfterEightSeconds) {
  auto headset = connectHeadset();
  headset->stall(true);
  const double silentFrom = link->latestNotificationAt;
  ASSERT_TRUE(runUntil([&] { return link->state == "stalled"; }, 3));
  EXPECT_GE(main.now() - silentFrom, 1.5);
  // Passes are a second apart, so a limit is noticed up to a second late: the stall between 1.5
  // and 2.5 s, the failure between 8 and 9 s.
  EXPECT_LE(main.now() - silentFrom, 2.5);
  EXPECT_EQ(published.back().state, "stalled") << "published at once";
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }, 8));
  EXPECT_GT(main.now() - silentFrom, 8.0);
  EXPECT_LE(main.now() - silentFrom, 9.0);
  EXPECT_EQ(failures, std::vector<std::string>{"耳机音频持续中断，请重新连接"});
  int stalled = 0;
  for (auto& p : published) stalled += p.state == "stalled" && p.detail == "耳机音频暂时中断，等待恢复";
  EXPECT_EQ(stalled, 1) << "shown once, not at every pass";
}

TEST_F(LinkDelivery, AStalledLinkIsReadyAgainWithTheNextFrame) {
  auto headset = connectHeadset();
  headset->stall(true);
  ASSERT_TRUE(runUntil([&] { return link->state == "stalled"; }, 3));
  // At most about 4.5 s of silence by now, so the link is still stalled and not failed.
  run(2);
  headset->stall(false);
  // Much shorter than the second between passes: the frame itself brings the link back, without
  // waiting for the watchdog.
  ASSERT_TRUE(runUntil([&] { return link->state == "ready"; }, 0.1));
  // The state changes first; this gives the published one time to follow.
  run(0.3);
  EXPECT_EQ(published.back().state, "ready");
  EXPECT_TRUE(link->audioReady());
  EXPECT_TRUE(failures.empty());
}

}  // namespace
