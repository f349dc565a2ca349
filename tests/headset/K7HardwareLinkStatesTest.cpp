// The link's published states, the reset, the one failure path and the
// link's side of returning the headset to its own sound.

#include <functional>
#include <limits>

#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;
using platform::BluetoothState;

namespace {

// Holds the tests that follow a sequence of states; the tables use fixtures of their own. Many of
// them remember the size of published, act, and then compare everything published from there on,
// which checks the order of the changes and not just the final state.
struct LinkStates : LinkFixture {};

// ---------------------------------------------------------------------------
// The state table

struct StateCase {
  std::string name;
  // Brings a fresh link into the state under test and leaves it there; the checks follow at once,
  // without running the clock further.
  std::function<void(LinkFixture&)> reach;
  std::string state;
  std::string detail;
  // The flags default to false, so a row names them only up to its last true one. A row ending in
  // "false, false, true" is connected and neither scanning nor connecting nor restoring.
  bool scanning = false;
  bool connecting = false;
  bool connected = false;
  bool restoring = false;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

struct StateTable : LinkFixture, ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTable, ShowsItsTextAndFlags) {
  const auto& c = GetParam();
  c.reach(*this);
  EXPECT_EQ(link->state, c.state);
  EXPECT_EQ(link->detail, c.detail);
  EXPECT_EQ(link->scanning, c.scanning);
  EXPECT_EQ(link->connecting, c.connecting);
  EXPECT_EQ(link->connected, c.connected);
  EXPECT_EQ(link->restoringDisconnect, c.restoring);
  // The page reads the metadata and other code reads the fields, so both must tell the same state.
  auto meta = link->metadata();
  EXPECT_EQ(meta["hardwareState"], c.state);
  EXPECT_EQ(meta["hardwareDetail"], c.detail);
  // A link that was only created has not changed state, so there is nothing published to compare.
  if (c.name != "Created") {
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().state, c.state) << "the change was published";
    EXPECT_EQ(published.back().detail, c.detail);
  }
}

// The scan is left running when the time is up, so the caller chooses the moment: 1 s is in the
// middle of a scan, 8 s is past its end. With 0 s the error cases show that a Bluetooth problem is
// reported without any waiting.
void discoverFor(LinkFixture& f, double seconds) {
  f.start(f.link->discover());
  f.run(seconds);
}

// The callers look at the link 9 s after connect() and must still find it connecting; a much
// shorter delay would let it move on.
Options slowConnection() {
  Options options;
  options.timing.connect = 5;  // the connection is still being made
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    States, StateTable,
    ::testing::Values(
        StateCase{"Created", [](LinkFixture&) {}, "disconnected", "插入 K7，搜索并选择耳机"},
        StateCase{"Scanning", [](LinkFixture& f) { discoverFor(f, 1); }, "scanning",
                  "正在搜索耳机，请保持 K7 已插入", true},
        StateCase{"ScanFoundAHeadset",
                  [](LinkFixture& f) {
                    f.addHeadset();
                    discoverFor(f, 8);
                  },
                  "disconnected", "请选择对应的 K7 耳机后连接"},
        StateCase{"ScanFoundNothing", [](LinkFixture& f) { discoverFor(f, 8); }, "disconnected",
                  "未发现耳机，请确认 K7 已插入"},
        StateCase{"BluetoothOff",
                  [](LinkFixture& f) {
                    f.world.bluetooth().setState(BluetoothState::poweredOff);
                    discoverFor(f, 0);
                  },
                  "error", "请开启手机蓝牙后重试"},
        StateCase{"BluetoothUnsupported",
                  [](LinkFixture& f) {
                    f.world.bluetooth().setState(BluetoothState::unsupported);
                    discoverFor(f, 0);
                  },
                  "error", "当前设备不支持耳机蓝牙连接"},
        StateCase{"BluetoothNotAllowed",
                  [](LinkFixture& f) {
                    f.world.bluetooth().setState(BluetoothState::unauthorized);
                    discoverFor(f, 0);
                  },
                  "error", "请在系统设置中允许 QuorVane 使用蓝牙"},
        StateCase{"BluetoothInAnUnknownState",
                  [](LinkFixture& f) {
                    // The cast produces a state that has no text of its own, which leads to the
                    // general message.
                    f.world.bluetooth().setState(static_cast<BluetoothState>(9));
                    discoverFor(f, 0);
                  },
                  "error", "蓝牙暂不可用，请稍后重试"},
        StateCase{"Connecting",
                  [](LinkFixture& f) {
                    f.addHeadset(slowConnection());
                    f.start(f.link->connect(kSerial));
                    f.run(9);
                  },
                  "connecting", "正在连接 K7 耳机", false, true},
        StateCase{"PreparingUntilTheFirstFrame",
                  [](LinkFixture& f) {
                    auto headset = f.addHeadset();
                    headset->stall(true);  // GATT answers, but no up packets
                    f.start(f.link->connect(kSerial));
                    f.run(9);
                  },
                  "preparing", "蓝牙已连接，正在核实耳机音频", false, false, true},
        StateCase{"Ready", [](LinkFixture& f) { f.connectHeadset(); }, "ready", "耳机音频已就绪", false, false, true},
        StateCase{"Stalled",
                  [](LinkFixture& f) {
                    f.connectHeadset()->stall(true);
                    f.run(2.6);
                  },
                  "stalled", "耳机音频暂时中断，等待恢复", false, false, true},
        StateCase{"ErrorAfterTheHeadsetLeft",
                  [](LinkFixture& f) {
                    f.connectHeadset()->dropConnection();
                    // The failure passes through a reset that shows "disconnected" for a moment.
                    // The extra second lets that finish, so the row sees the error that stays.
                    f.run(1);
                  },
                  "error", "耳机已断开，翻译已停止"},
        StateCase{"Restoring",
                  [](LinkFixture& f) {
                    f.connectHeadset();
                    // There is no run after this: the link must show "restoring" before it first
                    // waits for anything.
                    f.start(f.link->restoreOriginalAndDisconnect());
                  },
                  "restoring", "正在恢复耳机原声并断开", false, false, true, true},
        StateCase{"DisconnectedAfterTheRestore",
                  [](LinkFixture& f) {
                    f.connectHeadset();
                    f.start(f.link->restoreOriginalAndDisconnect());
                    f.run(2);
                  },
                  "disconnected", "耳机已断开"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Readiness

struct ReadyCase {
  std::string name;
  bool connected;
  bool restoring;
  double rxAgo;            // seconds since the clean frame; < 0: none yet
  double notificationAgo;  // seconds since the notification; < 0: none yet
  bool linkReady;
  bool audioReady;
};
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

struct Readiness : LinkFixture, ::testing::WithParamInterface<ReadyCase> {};

TEST_P(Readiness, FollowsTheFlagsAndTheAgeOfTheAudio) {
  const auto& c = GetParam();
  // The clock stands at 1000 s, so that the ages below are exact.
  ASSERT_EQ(main.now(), 1000.0);
  // The fields are set directly, because a real connection could not give exact ages such as 1.499
  // s.
  link->connected = c.connected;
  link->restoringDisconnect = c.restoring;
  // A stored 0 means that nothing has arrived yet. It must not be read as a time, which on this
  // clock would be an age of 1000 s.
  link->lastRxAt = c.rxAgo < 0 ? 0 : 1000.0 - c.rxAgo;
  link->latestNotificationAt = c.notificationAgo < 0 ? 0 : 1000.0 - c.notificationAgo;
  EXPECT_EQ(link->linkReady(), c.linkReady);
  EXPECT_EQ(link->audioReady(), c.audioReady);
}

INSTANTIATE_TEST_SUITE_P(
    States, Readiness,
    ::testing::Values(ReadyCase{"FreshAudio", true, false, 0.5, 0.5, true, true},
                      ReadyCase{"NoFrameDecodedYet", true, false, -1, 0.1, false, false},
                      ReadyCase{"NotConnected", false, false, 0.1, 0.1, false, false},
                      ReadyCase{"RestoringWhileStillConnected", true, true, 0.1, 0.1, false, false},
                      ReadyCase{"JustUnderTheLimit", true, false, 1.499, 2.0, true, true},
                      ReadyCase{"ExactlyAtTheLimit", true, false, 1.5, 1.5, true, false},
                      ReadyCase{"AFreshNotificationKeepsAnOlderFrameReady", true, false, 5.0, 0.2, true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkStates, ForwardsAmountsOnlyWithAnEngine) {
  EXPECT_EQ(link->queueMS("local"), 0);
  EXPECT_EQ(link->availablePCMBytes("peer"), 0);
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  // An empty queue takes 60 s at 32000 bytes a second. The offer below is 16000 samples, so 32000
  // bytes or 1000 ms, and the free space shrinks by exactly that, since no time passes in which it
  // could be played.
  EXPECT_EQ(link->availablePCMBytes("peer"), 60 * 32000);
  ASSERT_TRUE(link->offer("peer", "r1", speechBytes(16000)));
  EXPECT_EQ(link->queueMS("peer"), 1000);
  EXPECT_EQ(link->availablePCMBytes("peer"), 60 * 32000 - 32000);
}

// ---------------------------------------------------------------------------
// fail

TEST_F(LinkStates, AFailureIsReportedOnceBeforeTheErrorIsShown) {
  connectHeadset();
  const auto generation = link->generation;
  const auto from = published.size();
  link->fail("first");
  // The second call comes while the first failure is still being handled. It must neither reach
  // onFailure nor replace the text that is shown.
  link->fail("second");
  main.runUntilIdle();
  ASSERT_EQ(failures, std::vector<std::string>{"first"});
  EXPECT_EQ(failureStates, std::vector<std::string>{"ready"}) << "onFailure sees the state before the failure";
  ASSERT_GT(published.size(), from);
  EXPECT_EQ(published[from].state, "error");
  EXPECT_EQ(published[from].detail, "first");
  EXPECT_FALSE(published[from].linkReady);
  // Long enough for the request to be written and the disconnect to follow; the restore itself
  // gives up after 1.5 s at the latest.
  run(2);
  // The headset was asked back to its own sound, then the link reset and showed the failure again.
  auto seen = changes(from);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"error", "first"}, {"restoring", "正在恢复耳机原声并断开"}, {"disconnected", "耳机已断开"}, {"error", "first"}};
  EXPECT_EQ(seen, expected);
  // One step means one reset: the second fail() has not started another.
  EXPECT_EQ(link->generation, generation + 1);
  EXPECT_EQ(link->originalRestore.state, "submitted");
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(LinkStates, AFailureWithoutTransportResetsAtOnceAndShowsTheFailureAgain) {
  // The connection is still being made, so there is no engine that could carry a restore request.
  // The record fails at once, and the sequence below has no "restoring" in it.
  addHeadset(slowConnection());
  start(link->connect(kSerial));
  run(9);
  ASSERT_EQ(link->state, "connecting");
  const auto generation = link->generation;
  const auto from = published.size();
  link->fail("耳机连接失败，请检查 K7 后重试");
  run(0.1);
  // The reset overwrites the error with "disconnected", so the failure has to be shown a second
  // time or the user would lose the reason.
  std::vector<std::pair<std::string, std::string>> expected = {{"error", "耳机连接失败，请检查 K7 后重试"},
                                                               {"disconnected", "耳机已断开"},
                                                               {"error", "耳机连接失败，请检查 K7 后重试"}};
  EXPECT_EQ(changes(from), expected);
  EXPECT_EQ(link->generation, generation + 1);
  EXPECT_EQ(link->originalRestore.state, "failed");
  EXPECT_EQ(link->originalRestore.failureReason, "transport_unavailable");
  EXPECT_FALSE(link->restoringDisconnect);
}

TEST_F(LinkStates, ANewConnectionDuringTheFailureFollowUpIsLeftAlone) {
  auto second = addHeadset({.serial = "BCDEFA654321"});  // found by the first connection's scan
  auto first = connectHeadset();
  first->stall(true);  // the restore request cannot be written: the follow-up waits
  link->fail("first");
  main.runUntilIdle();
  ASSERT_EQ(link->state, "restoring");
  // Taken after the first error was published, so an error found from here on can only be the old
  // failure being shown again over the new connection.
  const auto from = published.size();
  auto connect = start(link->connect("BCDEFA654321"));
  ASSERT_TRUE(runUntil([&] { return link->state == "ready"; }, 10));
  EXPECT_TRUE(connect->done);
  EXPECT_TRUE(connect->error.empty()) << connect->error;
  // Runs past the 1.5 s limit of a restore wait, so a follow-up that was still alive would have
  // shown itself by now.
  run(2);
  for (std::size_t i = from; i < published.size(); ++i) EXPECT_NE(published[i].state, "error") << "at " << i;
  EXPECT_EQ(link->state, "ready");
  EXPECT_EQ(link->originalRestore.state, "idle") << "the new attempt starts its own record";
  EXPECT_TRUE(second->connected());
  EXPECT_FALSE(first->connected());
}

// ---------------------------------------------------------------------------
// The reset

TEST_F(LinkStates, AResetPublishesOnceWithTheLinkFullyDown) {
  connectHeadset();
  const auto from = published.size();
  auto restored = start(link->restoreOriginalAndDisconnect());
  run(2);
  ASSERT_TRUE(restored->done);
  EXPECT_EQ(restored->value, true);
  // Playback off first (still showing "ready", but no longer link-ready), then the restore.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"ready", "耳机音频已就绪"}, {"restoring", "正在恢复耳机原声并断开"}, {"disconnected", "耳机已断开"}};
  EXPECT_EQ(changes(from), expected);
  // Switching playback off is published while the state still reads "ready". Listeners must
  // already see the link as unusable then, or they could offer audio to a connection that is going
  // away.
  for (std::size_t i = from; i < published.size(); ++i) EXPECT_FALSE(published[i].linkReady) << "at " << i;
  EXPECT_FALSE(link->peripheral);
  EXPECT_FALSE(link->engine);
  EXPECT_EQ(link->selectedID, "");
  EXPECT_EQ(link->rxPackets, 0);
}

TEST_F(LinkStates, ARestoreOnAnIdleLinkEndsTheScanWithTheListSoFar) {
  addHeadset();
  auto found = start(link->discover());
  run(1);
  ASSERT_EQ(link->state, "scanning");
  const auto from = published.size();
  auto restored = start(link->restoreOriginalAndDisconnect());
  run(0.01);
  ASSERT_TRUE(restored->done);
  // Nothing was connected, so no request could be written and the result is false. The scan still
  // ends as a success, handing its caller the one headset found so far.
  EXPECT_EQ(restored->value, false);
  ASSERT_TRUE(found->done);
  ASSERT_TRUE(found->value) << found->error;
  ASSERT_EQ(found->value->size(), 1u);
  EXPECT_EQ((*found->value)[0]["serial"], kSerial);
  // Playback off, then the reset: no list-dependent "disconnected" in the middle of it.
  std::vector<std::pair<std::string, std::string>> expected = {{"scanning", "正在搜索耳机，请保持 K7 已插入"},
                                                               {"disconnected", "耳机已断开"}};
  EXPECT_EQ(changes(from), expected);
  EXPECT_FALSE(link->scanning);
  EXPECT_EQ(link->originalRestore.state, "failed");
  EXPECT_EQ(link->originalRestore.failureReason, "transport_unavailable");
  // The scan would have ended by itself within this time and put its own text over the one from
  // the reset.
  run(8);
  EXPECT_EQ(link->detail, "耳机已断开") << "no scan end follows";
}

struct PendingCase {
  std::string name;
  // The link stands at generation 4, so -1 makes a record of generation 3.
  std::int64_t generationOffset;  // of the pending record against the link's generation
  std::string stateAfter;
  std::string reasonAfter;
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

struct ResetOfAPendingRestore : LinkFixture, ::testing::WithParamInterface<PendingCase> {};

TEST_P(ResetOfAPendingRestore, SupersedesOnlyTheCurrentGenerationsRequest) {
  const auto& c = GetParam();
  link->generation = 4;
  link->originalRestore.state = "pending";
  link->originalRestore.connectionGeneration = 4 + c.generationOffset;
  // The reset moves the generation from 4 to 5 but judges the record by the old number. A record
  // of 4 is cancelled as superseded, one of 3 stays "pending".
  link->resetLink();
  EXPECT_EQ(link->generation, 5);
  EXPECT_EQ(link->originalRestore.state, c.stateAfter);
  EXPECT_EQ(link->originalRestore.failureReason, c.reasonAfter);
}

INSTANTIATE_TEST_SUITE_P(States, ResetOfAPendingRestore,
                         ::testing::Values(PendingCase{"OfThisGeneration", 0, "cancelled", "superseded"},
                                           PendingCase{"OfAnOlderGeneration", -1, "pending", ""}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Restore and disconnect

TEST_F(LinkStates, OverlappingRestoresShareOneRequestAndItsResult) {
  auto headset = connectHeadset();
  // Two calls are made back to back and a third once the restore is under way. Each caller has its
  // own task, yet all must join the same request: a second one would raise requestNumber to 2.
  auto first = k7sim::startTask(link->restoreOriginalAndDisconnect());
  auto second = k7sim::startTask(link->restoreOriginalAndDisconnect());
  main.runUntilIdle();
  auto third = start(link->restoreOriginalAndDisconnect());
  EXPECT_EQ(link->originalRestore.requestNumber, 1);
  run(2);
  for (auto* outcome : {&first, &second, &third}) {
    ASSERT_TRUE((*outcome)->done);
    EXPECT_EQ((*outcome)->value, true);
  }
  EXPECT_EQ(link->state, "disconnected");
  EXPECT_EQ(link->originalRestore.state, "submitted");
  EXPECT_EQ(headset->routingFlags(), 5);
  EXPECT_FALSE(headset->connected());
}

// ---------------------------------------------------------------------------
// Destruction

TEST_F(LinkStates, DestroyingTheLinkReleasesEveryoneWaitingOnIt) {
  // Two links are needed so that both kinds of waiting are open at once: this one waits for its
  // restore, the fixture's own link is still scanning.
  auto other = world.makeLink();
  auto headset = addHeadset();
  ASSERT_TRUE(k7sim::connectLink(world, *other, kSerial));
  headset->stall(true);  // the restore waits for its control packet
  auto restored = start(other->restoreOriginalAndDisconnect());
  ASSERT_EQ(other->state, "restoring");
  auto found = start(link->discover());
  ASSERT_EQ(link->state, "scanning");

  // Destruction happens in the middle of both operations. Their callers must still be released:
  // the scan counts as cancelled, while the restore returns false because its request was never
  // written.
  link.reset();
  other.reset();
  run(0.1);
  ASSERT_TRUE(found->done);
  EXPECT_TRUE(found->cancelled);
  ASSERT_TRUE(restored->done);
  EXPECT_EQ(restored->value, false);
  // Longer than a scan or a restore wait can last, so a timer or task that outlived its link would
  // have fired or would still be counted.
  run(20);
  EXPECT_EQ(main.liveTasks(), 0u) << "nothing of the links runs on";
  EXPECT_FALSE(headset->connected());
}

}  // namespace
