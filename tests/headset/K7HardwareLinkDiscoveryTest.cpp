// Discovery and connection: the scan, the candidate table, choosing a
// peripheral by identifier or serial, the GATT set-up and the audio
// preparation, and the connection time-out.

#include <string_view>

#include "platform/Text.h"
#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;
using k7sim::K7HeadsetSimulator;
using platform::BluetoothAdvertisement;
using platform::BluetoothProperty;
using platform::BluetoothState;
using platform::BluetoothUUID;
using platform::BluetoothWriteType;

namespace {

// Drives the link against a simulated radio, with time moved on by `run` and `runUntil`. `start`
// begins an operation and hands back its progress as `done`, `value` and `error`, so a check
// straight after it covers what happens before any time passes. The usual path adds simulated
// devices, lets an eight-second scan fill the candidate table, connects by serial or identifier
// and waits for "ready". Checks read the link's fields as well as the fixture's `published` states
// and `failures`, which collect across a test; baselines are therefore taken before the step under
// test. The parameterised suites share the same fixture and put their rules in case tables.
struct LinkDiscovery : LinkFixture {};

// The record must hold a string under "name"; the table and sorting tests use it to compare
// entries by name, not by identifier.
std::string nameOf(const Json& record) { return record["name"].get<std::string>(); }

// An unrelated device that only advertises.
std::string addAdvertiser(LinkFixture& f, BluetoothAdvertisement advertisement, std::optional<int> rssi,
                          std::optional<std::string> systemName = std::nullopt) {
  // The identifier that `addDevice` returns is the one the scan later reports as the record's
  // "id", so callers that check it must keep it.
  return f.world.bluetooth().addDevice(std::make_shared<platform::SimulatedBluetoothAdvertiser>(
      std::move(advertisement), rssi, std::move(systemName)));
}

// Puts two 0xFF bytes in front of the text, so the text starts at offset 2: "ABCDEF123456" gives
// 14 bytes.
Bytes manufacturer(std::string_view text) {
  Bytes data = {0xFF, 0xFF};
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

// Stretches the headset's connection phase so that an attempt is still open when a test asks for
// something else in the meantime.
Options slowConnection() {
  Options options;
  options.timing.connect = 5;
  return options;
}

// ---------------------------------------------------------------------------
// discover()

TEST_F(LinkDiscovery, DiscoverRefusesWhileConnectingOrScanning) {
  // The headset must be there before the scan starts: the later connect by serial relies on this
  // scan having put it in the table.
  addHeadset(slowConnection());
  auto scan = start(link->discover());
  auto second = start(link->discover());
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->error, "正在搜索耳机，请稍候");
  EXPECT_FALSE(scan->done);
  // Uses up the whole scan, so that the next refusal can come from the connection attempt and not
  // from a scan still running.
  run(8);
  ASSERT_TRUE(scan->done);
  // The serial is already in the table, so the link goes to connecting without a second scan. The
  // result is dropped because only the pending attempt matters here.
  start(link->connect(kSerial));
  ASSERT_TRUE(link->connecting);
  auto whileConnecting = start(link->discover());
  ASSERT_TRUE(whileConnecting->done);
  EXPECT_EQ(whileConnecting->error, "耳机正在连接，请稍候");
  EXPECT_EQ(link->state, "connecting");
}

TEST_F(LinkDiscovery, DiscoverOnAConnectedLinkAnswersAtOnceWithoutAScan) {
  connectHeadset();
  // `connectHeadset` has itself scanned and published, so both baselines are taken after it;
  // otherwise its own "scanning" state would fail the loop below.
  const auto scans = world.bluetooth().scansStarted();
  const auto from = published.size();
  auto found = start(link->discover());
  ASSERT_TRUE(found->done);
  ASSERT_TRUE(found->value) << found->error;
  ASSERT_EQ(found->value->size(), 1u);
  EXPECT_EQ((*found->value)[0]["serial"], kSerial);
  EXPECT_EQ(world.bluetooth().scansStarted(), scans);
  for (std::size_t i = from; i < published.size(); ++i) EXPECT_NE(published[i].state, "scanning");
  EXPECT_EQ(link->state, "ready");
}

TEST_F(LinkDiscovery, AScanThatFindsNothingEndsAfterEightSeconds) {
  auto found = start(link->discover());
  // Stops 0.01 s short of the limit and then steps onto it, which pins the scan's length at 8 s:
  // an earlier or a later end fails one of the two checks.
  run(7.99);
  EXPECT_FALSE(found->done);
  EXPECT_TRUE(link->scanning);
  run(0.01);
  ASSERT_TRUE(found->done);
  ASSERT_TRUE(found->value);
  EXPECT_TRUE(found->value->empty());
  EXPECT_EQ(link->state, "disconnected");
  EXPECT_EQ(link->detail, "未发现耳机，请确认 K7 已插入");
  EXPECT_FALSE(link->scanning);
}

TEST_F(LinkDiscovery, BluetoothOffFailsTheFirstScanWithItsFirstReportAndTheNextAtOnce) {
  // The radio is off before the link has a central. The first scan has to create one and learns
  // the state from its report, while the second can read the state from the existing central; both
  // end without time passing.
  world.bluetooth().setState(BluetoothState::poweredOff);
  auto first = start(link->discover());
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->error, "请开启手机蓝牙后重试");
  EXPECT_TRUE(link->central) << "the first scan made the central";
  EXPECT_EQ(link->state, "error");
  EXPECT_EQ(link->detail, "请开启手机蓝牙后重试");
  auto second = start(link->discover());
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->error, "请开启手机蓝牙后重试");
  const auto from = published.size();
  // Nine seconds outlast a full scan. A scan-end timer left over from either failed call would
  // fire in this span and replace the Bluetooth text with the one for no headset found.
  run(9);
  EXPECT_EQ(published.size(), from) << "no scan end after the failed scans";
  EXPECT_EQ(link->detail, "请开启手机蓝牙后重试");
}

// ---------------------------------------------------------------------------
// Candidate records

struct RecordCase {
  std::string name;
  BluetoothAdvertisement advertisement;
  // Left out of the expected record both when it is empty and when it is 127.
  std::optional<int> rssi;
  // Shows up in the record when the advertisement carries no name of its own.
  std::optional<std::string> systemName;
  Json record;  // without "id"
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type. Failure messages then show the case's name instead of its raw contents.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

struct CandidateRecords : LinkFixture, ::testing::WithParamInterface<RecordCase> {};

// Puts a single device in range and compares its complete record, so a key too many fails as
// surely as a wrong value. That is how the cases without "rssi" or "serial" prove that the key is
// absent.
TEST_P(CandidateRecords, SayWhatTheAdvertisementShows) {
  const auto& c = GetParam();
  auto id = addAdvertiser(*this, c.advertisement, c.rssi, c.systemName);
  auto found = start(link->discover());
  run(8);
  ASSERT_TRUE(found->value) << found->error;
  ASSERT_EQ(found->value->size(), 1u);
  Json record = (*found->value)[0];
  EXPECT_EQ(record["id"], id);
  // The identifier is assigned when the device is added, so no case can spell it out; it is
  // checked on its own and removed before the comparison.
  record.erase("id");
  EXPECT_EQ(record, c.record) << platform::json::dump(record);
  EXPECT_TRUE(platform::text::isValidUTF8(nameOf(record)));
  EXPECT_EQ(link->metadata()["hardwareDevices"], *found->value) << "the page gets the same records";
}

BluetoothAdvertisement named(std::string name) { return {.localName = std::move(name)}; }

// Names match in any case and anywhere in the text: "x AmbRelle" counts as likely. A serial makes
// even "Phone" likely, and a lower-case one is reported in capitals. Two different serials cancel
// each other: neither is reported and the device is not likely. Names are cut from 300 to 248
// characters. Each of the two invalid bytes becomes its own three-byte replacement character, so
// the result is valid UTF-8 again.
INSTANTIATE_TEST_SUITE_P(
    Discovery, CandidateRecords,
    ::testing::Values(
        RecordCase{"K7InAnyCase", named("my k7 Pro"), -60, {}, {{"name", "my k7 Pro"}, {"rssi", -60}, {"likelyK7", true}}},
        RecordCase{"Pellicord", named("PELLICORD One"), -61, {}, {{"name", "PELLICORD One"}, {"rssi", -61}, {"likelyK7", true}}},
        RecordCase{"Doruna", named("Doruna"), -62, {}, {{"name", "Doruna"}, {"rssi", -62}, {"likelyK7", true}}},
        RecordCase{"Ambrelle", named("x AmbRelle"), -63, {}, {{"name", "x AmbRelle"}, {"rssi", -63}, {"likelyK7", true}}},
        RecordCase{"Tessavo", named("tessavo-2"), -64, {}, {{"name", "tessavo-2"}, {"rssi", -64}, {"likelyK7", true}}},
        RecordCase{"UnrelatedName", named("Phone"), -40, {}, {{"name", "Phone"}, {"rssi", -40}, {"likelyK7", false}}},
        RecordCase{"AdvertisesTheDownService",
                   {.localName = "Speaker", .serviceUUIDs = std::vector<BluetoothUUID>{BluetoothUUID(0xF000)}},
                   -50,
                   {},
                   {{"name", "Speaker"}, {"rssi", -50}, {"likelyK7", true}}},
        RecordCase{"AdvertisesTheUpService",
                   {.localName = "Speaker", .serviceUUIDs = std::vector<BluetoothUUID>{BluetoothUUID(0xFFE0)}},
                   -50,
                   {},
                   {{"name", "Speaker"}, {"rssi", -50}, {"likelyK7", true}}},
        RecordCase{"SerialInTheManufacturerDataWithAnUnrelatedName",
                   {.localName = "Phone", .manufacturerData = manufacturer("ABCDEF123456")},
                   -70,
                   {},
                   {{"name", "Phone"}, {"rssi", -70}, {"likelyK7", true}, {"serial", "ABCDEF123456"}}},
        RecordCase{"SerialInTheNameInLowerCase", named("k7 abcdef12ab34"), -70, {},
                   {{"name", "k7 abcdef12ab34"}, {"rssi", -70}, {"likelyK7", true}, {"serial", "ABCDEF12AB34"}}},
        RecordCase{"TwoDifferentSerialsGiveNone",
                   {.localName = "ABCDEF123456", .manufacturerData = manufacturer("BCDEFA654321")},
                   -70,
                   {},
                   {{"name", "ABCDEF123456"}, {"rssi", -70}, {"likelyK7", false}}},
        RecordCase{"TheSystemsNameWhenNoneIsAdvertised", {}, -45, std::string("K7 Left"),
                   {{"name", "K7 Left"}, {"rssi", -45}, {"likelyK7", true}}},
        RecordCase{"Unnamed", {}, -45, {}, {{"name", "未命名蓝牙设备"}, {"rssi", -45}, {"likelyK7", false}}},
        RecordCase{"UnavailableSignalStrengthIsLeftOut", named("K7"), 127, {}, {{"name", "K7"}, {"likelyK7", true}}},
        RecordCase{"UnknownSignalStrengthIsLeftOut", named("K7"), std::nullopt, {}, {{"name", "K7"}, {"likelyK7", true}}},
        RecordCase{"ALongNameIsCut", named(std::string(300, 'x')), -50, {},
                   {{"name", std::string(248, 'x')}, {"rssi", -50}, {"likelyK7", false}}},
        RecordCase{"InvalidUTF8IsReplaced", named("K7\xFF\xFE"), -50, {},
                   {{"name", "K7\xEF\xBF\xBD\xEF\xBF\xBD"}, {"rssi", -50}, {"likelyK7", true}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkDiscovery, ARepeatedAdvertisementReplacesTheRecord) {
  // The name gives no hint of a K7, so the likelihood rests on the serial in the manufacturer data
  // and must go when the serial goes.
  auto headset = addHeadset({.name = std::string("Earbuds")});
  auto found = start(link->discover());
  ASSERT_EQ(link->candidates.size(), 1u);
  auto& entry = link->candidates.begin()->second;
  EXPECT_EQ(entry.record["serial"], kSerial);
  headset->setSerialInManufacturerData(false);
  // Sends the changed advertisement while the scan is still running. The same identifier comes in
  // again, so the table keeps one entry and its record is rebuilt from the new data, not merged
  // with the old.
  world.bluetooth().advertisementChanged(link->candidates.begin()->first);
  run(8);
  ASSERT_TRUE(found->value);
  ASSERT_EQ(found->value->size(), 1u);
  EXPECT_FALSE((*found->value)[0].contains("serial")) << "the newest advertisement wins, even when it carries less";
  EXPECT_EQ((*found->value)[0]["likelyK7"], false);
}

// Likelihood outranks signal: "K7 silent" without any reading still comes before "strong" at -20.
// Within each group a missing reading sorts last, even behind "weak" at -95. The devices are added
// in mixed order so that the order of arrival cannot pass for the sorted one.
TEST_F(LinkDiscovery, CandidatesComeLikelyFirstThenByDescendingSignal) {
  addAdvertiser(*this, named("K7 weak"), -70);
  addAdvertiser(*this, named("strong"), -20);
  addAdvertiser(*this, named("K7 strong"), -40);
  addAdvertiser(*this, named("silent"), std::nullopt);
  addAdvertiser(*this, named("K7 silent"), std::nullopt);
  addAdvertiser(*this, named("weak"), -95);
  auto found = start(link->discover());
  run(8);
  ASSERT_TRUE(found->value);
  std::vector<std::string> names;
  for (auto& record : *found->value) names.push_back(nameOf(record));
  EXPECT_EQ(names, (std::vector<std::string>{"K7 strong", "K7 weak", "K7 silent", "strong", "weak", "silent"}));
}

// ---------------------------------------------------------------------------
// The table's cap

struct EvictionCase {
  std::string name;
  // Because signal falls with the index, these are also the weakest entries of the table.
  int likelyEntries;  // the last ones of the 40
  bool newcomerLikely;
  int newcomerRSSI;
  bool newcomerIn;
  std::string evicted;  // name of the entry that made room, "" when none did
};
void PrintTo(const EvictionCase& c, std::ostream* os) { *os << c.name; }

struct TableCap : LinkFixture, ::testing::WithParamInterface<EvictionCase> {};

// Fills the table to its cap, then brings in one more device. The size is 40 whether the newcomer
// replaced an entry or was dropped, so the names have to tell which of the two happened.
TEST_P(TableCap, KeepsFortyEntriesAndEvictsTheWeakestUnlikelyOne) {
  const auto& c = GetParam();
  // Entry i has RSSI -50 - i: the later, the weaker.
  for (int i = 0; i < 40; ++i) {
    // With 39 likely entries only entry 0 is unlikely, and it is the strongest at -50; with 0 none
    // is likely and with 40 all are.
    bool likely = i >= 40 - c.likelyEntries;
    addAdvertiser(*this, named((likely ? "K7 " : "dev ") + std::to_string(i)), -50 - i);
  }
  start(link->discover());
  ASSERT_EQ(link->candidates.size(), 40u);
  // Added while the scan is on, after the table was seen to be full; running the loop until idle
  // lets its advertisement reach the table before the count.
  addAdvertiser(*this, named(c.newcomerLikely ? "K7 new" : "dev new"), c.newcomerRSSI);
  main.runUntilIdle();
  EXPECT_EQ(link->candidates.size(), 40u);
  std::set<std::string> names;
  for (auto& [id, entry] : link->candidates) names.insert(nameOf(entry.record));
  EXPECT_EQ(names.count(c.newcomerLikely ? "K7 new" : "dev new"), c.newcomerIn ? 1u : 0u);
  if (!c.evicted.empty()) {
    EXPECT_EQ(names.count(c.evicted), 0u) << c.evicted << " stayed";
  }
}

// The weakest entry, number 39, has -50 - 39 = -89. An unlikely newcomer at -80 beats it, while
// one at exactly -89 does not, since a tie keeps the old entry. A likely newcomer gets in even at
// -120, without comparing signals: it pushes out the weakest unlikely entry, or the weakest likely
// one if no unlikely entry is left. An unlikely one at -10 cannot displace likely entries.
INSTANTIATE_TEST_SUITE_P(
    Discovery, TableCap,
    ::testing::Values(EvictionCase{"AStrongerUnlikelyNewcomerReplacesTheWeakest", 0, false, -80, true, "dev 39"},
                      EvictionCase{"AnUnlikelyNewcomerNoStrongerIsDropped", 0, false, -89, false, ""},
                      EvictionCase{"ALikelyNewcomerAlwaysGetsIn", 0, true, -120, true, "dev 39"},
                      EvictionCase{"TheOnlyUnlikelyEntryGoesFirstHoweverStrong", 39, true, -120, true, "dev 0"},
                      EvictionCase{"AmongLikelyEntriesAnUnlikelyNewcomerIsDropped", 40, false, -10, false, ""},
                      EvictionCase{"AmongLikelyEntriesALikelyNewcomerReplacesTheWeakest", 40, true, -120, true,
                                   "K7 39"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// connect(selector:)

struct SerialCase {
  std::string name;
  int carriers;         // headsets carrying the serial
  bool knownBefore;     // a scan found them before connect
  std::string selector;
  // Holds the text `connect` itself returns; failures during the later set-up arrive through
  // `failures` instead.
  std::string error;    // "" when it connects
  double seconds;       // until connect ends
  bool scans;           // connect scanned
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

struct ConnectBySerial : LinkFixture, ::testing::WithParamInterface<SerialCase> {};

TEST_P(ConnectBySerial, NeedsExactlyOneCarrier) {
  const auto& c = GetParam();
  // In the cases for new headsets this empty scan comes first, so the link already has a central
  // and a finished scan but no candidates. The scan inside `connect` then comes from the missing
  // serial, not from a first use.
  if (!c.knownBefore) {
    start(link->discover());  // a scan before the headsets came
    run(8);
  }
  // The headsets share the fixture's default serial and differ in signal, so a link that simply
  // took the strongest would wrongly connect when there are two.
  for (int i = 0; i < c.carriers; ++i) addHeadset({.rssi = -50 - i});
  if (c.knownBefore) {
    start(link->discover());
    run(8);
  }
  const auto scans = world.bluetooth().scansStarted();
  const double began = main.now();
  auto connect = start(link->connect(c.selector));
  // The limit of 10 s leaves room for a full scan, so a connect that hangs fails here instead of
  // blocking the test.
  ASSERT_TRUE(runUntil([&] { return connect->done; }, 10));
  EXPECT_NEAR(main.now() - began, c.seconds, 1e-6);
  EXPECT_EQ(connect->error, c.error);
  EXPECT_EQ(world.bluetooth().scansStarted() - scans, c.scans ? 1u : 0u);
  if (c.error.empty()) {
    // Success means that a headset was chosen and the attempt begun. The set-up goes on
    // afterwards, which is why "ready" is awaited separately.
    EXPECT_EQ(link->state, "connecting");
    EXPECT_TRUE(runUntil([&] { return link->state == "ready"; }, 2));
  }
}

constexpr const char* kNotUnique = "未能唯一识别该序列号，请搜索后选择对应耳机";

// A lone new carrier still takes the full 8 s, because a second one could turn up until the scan
// ends. Carriers already in the table are judged at once: one connects after 0 s, two fail after 0
// s, and neither case scans again. The selector is trimmed and compared without regard to case, so
// "  abcdef123456\n" finds the known headset.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectBySerial,
    ::testing::Values(SerialCase{"NoneAfterAFullScan", 0, false, kSerial, kNotUnique, 8, true},
                      SerialCase{"OneNewSinceTheLastScanIsFoundByAFullScan", 1, false, kSerial, "", 8, true},
                      SerialCase{"TwoNewSinceTheLastScan", 2, false, kSerial, kNotUnique, 8, true},
                      SerialCase{"OneKnownConnectsAtOnce", 1, true, kSerial, "", 0, false},
                      SerialCase{"TwoKnownFailAtOnce", 2, true, kSerial, kNotUnique, 0, false},
                      SerialCase{"LowerCaseAndSpacesMatch", 1, true, "  abcdef123456\n", "", 0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkDiscovery, TheFirstConnectScansForTheHeadset) {
  auto headset = addHeadset();
  auto connect = start(link->connect(kSerial));
  // Just under the length of a scan. The 3 s allowed below cover its last 0.1 s together with the
  // connection and set-up.
  run(7.9);
  EXPECT_FALSE(connect->done) << "the first connect has no central yet: it scans";
  ASSERT_TRUE(runUntil([&] { return link->state == "ready"; }, 3));
  EXPECT_TRUE(connect->error.empty()) << connect->error;
  EXPECT_TRUE(headset->subscribed());
}

TEST_F(LinkDiscovery, SelectorsThatNameNoHeadsetAreRefused) {
  // Must stay the first call of the test: the check that there is no central holds only until
  // another connect or scan has made one.
  auto blank = start(link->connect(" \t\n"));
  ASSERT_TRUE(blank->done);
  EXPECT_EQ(blank->error, "请先搜索并选择 K7 耳机");
  EXPECT_FALSE(link->central) << "nothing was tried";

  // Has the form of an identifier, not of a serial, and no device has it, so the link answers that
  // the chosen headset was not found instead of asking for a unique serial.
  auto unknown = start(link->connect("0f8e1d2c-3b4a-5968-7a6b-5c4d3e2f1a0b"));
  run(8);
  ASSERT_TRUE(unknown->done);
  EXPECT_EQ(unknown->error, "未找到所选耳机，请重新搜索");

  world.bluetooth().setState(BluetoothState::poweredOff);
  // No headset was ever added, so the serial is not in the table and `connect` has to scan. With
  // the radio off that scan fails early, and 0.1 s is enough to see its error.
  auto radioOff = start(link->connect(kSerial));
  run(0.1);
  ASSERT_TRUE(radioOff->done);
  EXPECT_EQ(radioOff->error, "请开启手机蓝牙后重试") << "the error of the scan that connect needed";
}

TEST_F(LinkDiscovery, AnIdentifierTheTableLacksIsAskedOfTheSystem) {
  // Leaves the link with a central and an empty table. A direct connection by identifier then has
  // to look beyond the table, and it succeeds without waiting for another scan.
  start(link->discover());
  run(8);
  auto headset = std::make_shared<K7HeadsetSimulator>(main, Options{});
  auto identifier = world.add(headset);  // after the scan: only the system knows it
  ASSERT_TRUE(link->candidates.empty());
  auto connect = start(link->connect(identifier));
  ASSERT_TRUE(connect->done);
  EXPECT_TRUE(connect->error.empty()) << connect->error;
  EXPECT_EQ(link->selectedID, identifier);
  EXPECT_TRUE(runUntil([&] { return link->state == "ready"; }, 2));
  EXPECT_TRUE(headset->subscribed());
}

// Asks by identifier and then by serial, since both must resolve to the peripheral already in use.
// An unchanged `generation` shows that no reset took place; a new attempt would have moved it.
TEST_F(LinkDiscovery, ConnectingTheSamePeripheralAgainChangesNothing) {
  connectHeadset();
  const auto generation = link->generation;
  const auto from = published.size();
  auto again = start(link->connect(link->selectedID));
  ASSERT_TRUE(again->done);
  EXPECT_TRUE(again->error.empty());
  auto bySerial = start(link->connect(kSerial));
  ASSERT_TRUE(bySerial->done);
  EXPECT_EQ(link->generation, generation);
  for (std::size_t i = from; i < published.size(); ++i)
    EXPECT_EQ(published[i].state, "ready") << "only the frame path publishes";
}

// The shell's disconnect waits for the own-sound request while the page asks
// to connect again: the new attempt resets the link, and the end of the old
// connection, reported after that, must not fail the new one.
TEST_F(LinkDiscovery, ConnectingTheSameHeadsetDuringTheRestoreConnectsAgain) {
  auto headset = connectHeadset();
  auto restored = start(link->restoreOriginalAndDisconnect());
  ASSERT_FALSE(restored->done);
  // The headset is the one still connected, yet this must not be taken for the harmless repeat of
  // the test above: with the restore pending, the link has to start over.
  auto again = start(link->connect(kSerial));
  ASSERT_TRUE(runUntil([&] { return restored->done && again->done && link->linkReady(); }, 20))
      << link->state << ": " << link->detail;
  EXPECT_EQ(restored->value, false);  // the new connection superseded it
  EXPECT_TRUE(again->error.empty()) << again->error;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(link->state, "ready");
  EXPECT_TRUE(headset->connected());
}

TEST_F(LinkDiscovery, AnAttemptMovesTheGenerationTwiceAndStartsFreshStatistics) {
  // Added ahead of `connectHeadset`, so that the scan made there lists both headsets and the later
  // switch finds this one without scanning.
  addHeadset({.serial = "BCDEFA654321"});  // known from the first connection's scan
  connectHeadset();
  // Gives the first connection a submitted restore and some control packets. The two asserts after
  // it make sure there is something to clear; without them the zero checks at the end could pass
  // with no reset at all.
  link->setPlayback(false, 5, false);
  run(0.1);
  ASSERT_EQ(link->originalRestore.state, "submitted");
  ASSERT_GT(link->controlPackets, 0);
  const auto generation = link->generation;
  auto connect = start(link->connect("BCDEFA654321"));
  ASSERT_TRUE(connect->done);
  EXPECT_TRUE(connect->error.empty()) << connect->error;
  EXPECT_EQ(link->state, "connecting");
  EXPECT_EQ(link->generation, generation + 2) << "one for the reset, one for the attempt";
  EXPECT_EQ(link->originalRestore.state, "idle");
  EXPECT_EQ(link->originalRestore.requestNumber, 0);
  EXPECT_EQ(link->controlPackets, 0);
  EXPECT_EQ(link->lastSubmittedFlags, -1);
  EXPECT_EQ(link->notificationCount, 0);
  EXPECT_EQ(link->lastRxFlags, -1);
  EXPECT_EQ(link->transmitStatistics.scopeFlags, -1);
}

// ---------------------------------------------------------------------------
// GATT set-up

struct GattCase {
  std::string name;
  // Changes the default options, so each case breaks one thing in an otherwise working headset.
  std::function<void(Options&)> change;
  std::string failure;
};
void PrintTo(const GattCase& c, std::ostream* os) { *os << c.name; }

struct GattSetUp : LinkFixture, ::testing::WithParamInterface<GattCase> {};

// The 9 s cover the scan of the first connect and the failing set-up after it. The list must hold
// exactly one text, so a later disconnect report may not add a second failure, and the link has to
// let go of both peripheral and engine.
TEST_P(GattSetUp, FailsTheAttemptWithItsText) {
  const auto& c = GetParam();
  Options options;
  c.change(options);
  auto headset = addHeadset(options);
  auto connect = start(link->connect(kSerial));
  run(9);
  EXPECT_TRUE(connect->error.empty()) << "connect returns before the set-up: " << connect->error;
  ASSERT_EQ(failures, std::vector<std::string>{c.failure});
  EXPECT_EQ(link->state, "error");
  EXPECT_EQ(link->detail, c.failure);
  EXPECT_FALSE(link->peripheral);
  EXPECT_FALSE(link->engine);
  EXPECT_FALSE(headset->connected());
}

K7HeadsetSimulator::Service service(std::uint16_t uuid, std::vector<K7HeadsetSimulator::Characteristic> characteristics) {
  return {BluetoothUUID(uuid), std::move(characteristics)};
}

// The cases index the default services by position: 0 is the up service and 1 the down service, so
// a change of that order would make them break the wrong channel. The capacity cases use 231
// bytes, one less than the 232 that the write rule below accepts.
INSTANTIATE_TEST_SUITE_P(
    Connect, GattSetUp,
    ::testing::Values(
        GattCase{"NotAK7WithoutTheDownService",
                 [](Options& o) { o.services = {service(0xFFE0, {{BluetoothUUID(0xFFE1), BluetoothProperty::notify}})}; },
                 "所选设备不是兼容的 K7 耳机，请选择正确设备"},
        GattCase{"UpCharacteristicOnlyReadable",
                 [](Options& o) { o.services[0].characteristics[0].properties = BluetoothProperty::read; },
                 "耳机收音通道不可用"},
        GattCase{"NoUpCharacteristic", [](Options& o) { o.services[0].characteristics.clear(); }, "耳机收音通道不可用"},
        GattCase{"DownCharacteristicOnlyReadable",
                 [](Options& o) { o.services[1].characteristics[0].properties = BluetoothProperty::read; },
                 "耳机回传通道不可用"},
        GattCase{"NoDownCharacteristic", [](Options& o) { o.services[1].characteristics.clear(); },
                 "耳机回传通道不可用"},
        GattCase{"WritesOf231Bytes",
                 [](Options& o) {
                   // Both limits have to drop, because the link falls back to writes with response
                   // when those without are too small.
                   o.maximumWriteWithoutResponse = 231;
                   o.maximumWriteWithResponse = 231;
                 },
                 "耳机蓝牙写入容量不足，请重新连接后重试"},
        GattCase{"WithoutResponseOnlyAndTooSmall",
                 [](Options& o) {
                   // Without the plain write property there is no fallback, so the unchanged limit
                   // for writes with response cannot rescue the attempt.
                   o.services[1].characteristics[0].properties = BluetoothProperty::writeWithoutResponse;
                   o.maximumWriteWithoutResponse = 231;
                 },
                 "耳机蓝牙写入容量不足，请重新连接后重试"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkDiscovery, ARefusedConnectionOrSubscriptionFailsTheAttempt) {
  struct Case {
    const char* serial;
    std::function<void(K7HeadsetSimulator&)> fault;
    const char* failure;
  };
  const Case cases[] = {
      {"AAAAAA000001", [](K7HeadsetSimulator& h) { h.refuseConnections(true); }, "耳机连接失败，请检查 K7 后重试"},
      {"AAAAAA000002", [](K7HeadsetSimulator& h) { h.refuseSubscriptions(true); }, "耳机收音订阅失败，请重新连接"},
  };
  // Both rounds use the same link, so the second also shows that a failed attempt does not block
  // the next scan or connection. `failures` is cleared each time, and the serials differ because
  // the first headset stays in range and a shared serial would no longer be unique.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    failures.clear();
    auto headset = addHeadset({.serial = c.serial});
    c.fault(*headset);
    start(link->discover());
    run(8);
    start(link->connect(c.serial));
    run(1);
    EXPECT_EQ(failures, std::vector<std::string>{c.failure});
    EXPECT_EQ(link->detail, c.failure);
    EXPECT_FALSE(headset->connected());
  }
}

struct WriteCase {
  std::string name;
  int withoutResponse;  // the headset's largest write of each type
  int withResponse;
  std::uint8_t properties;
  BluetoothWriteType type;
  // The limit of the chosen write type, which the link must adopt as its packet size and also
  // publish in its metadata.
  std::int64_t maximum;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

struct WriteTypeRule : LinkFixture, ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTypeRule, TakesTheFirstTypeThatCarriesAWholePacket) {
  const auto& c = GetParam();
  Options options;
  options.maximumWriteWithoutResponse = c.withoutResponse;
  options.maximumWriteWithResponse = c.withResponse;
  options.services[1].characteristics[0].properties = c.properties;
  auto headset = connectHeadset(options);
  EXPECT_EQ(link->writeType, c.type);
  EXPECT_EQ(link->maximumPacketBytes, c.maximum);
  EXPECT_EQ(link->metadata()["hardwareMaximumPacketBytes"], c.maximum);
  // Lets some packets go down, so the type is checked on what the headset received as well as on
  // the link's own field.
  run(0.5);
  ASSERT_FALSE(headset->downPackets().empty());
  for (auto& packet : headset->downPackets()) EXPECT_EQ(packet.type, c.type);
  EXPECT_EQ(world.bluetooth().lostWritesWithoutResponse(), 0u);
}

constexpr auto kBoth = BluetoothProperty::writeWithoutResponse | BluetoothProperty::write;

// A type qualifies if the characteristic offers it and its limit reaches 232 bytes; without
// response is tried first. Limits of 232 and 231 therefore pick it, and 231 and 232 pick writes
// with response. In the last case the 244 bytes do not count, as the property is missing, and the
// maximum becomes 512.
INSTANTIATE_TEST_SUITE_P(
    Connect, WriteTypeRule,
    ::testing::Values(WriteCase{"BothLargeEnoughPrefersWithoutResponse", 244, 512, kBoth,
                                BluetoothWriteType::withoutResponse, 244},
                      WriteCase{"WithoutResponseAt232", 232, 231, kBoth, BluetoothWriteType::withoutResponse, 232},
                      WriteCase{"WithResponseAt232", 231, 232, kBoth, BluetoothWriteType::withResponse, 232},
                      WriteCase{"OnlyWritableWithResponse", 244, 512, BluetoothProperty::write,
                                BluetoothWriteType::withResponse, 512}),
    [](const auto& info) { return info.param.name; });

struct OrderCase {
  std::string name;
  double upDelay;    // seconds until the up service's characteristics are found
  double downDelay;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

struct SetUpOrder : LinkFixture, ::testing::WithParamInterface<OrderCase> {};

// Audio preparation needs both the up subscription and the down characteristic, and either can be
// the last to arrive. Counting the published "preparing" states catches a link that starts from
// both events as well as one that waits for a fixed order.
TEST_P(SetUpOrder, PreparesAudioOnceWhicheverComesLast) {
  const auto& c = GetParam();
  Options options;
  options.services[0].discoveryDelay = c.upDelay;
  options.services[1].discoveryDelay = c.downDelay;
  connectHeadset(options);
  int preparing = 0;
  for (auto& p : published) preparing += p.state == "preparing";
  EXPECT_EQ(preparing, 1);
  EXPECT_EQ(link->state, "ready");
}

INSTANTIATE_TEST_SUITE_P(Connect, SetUpOrder,
                         ::testing::Values(OrderCase{"SubscriptionBeforeTheDownCharacteristic", 0.01, 0.2},
                                           OrderCase{"DownCharacteristicBeforeTheSubscription", 0.2, 0.01}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The connection time-out

TEST_F(LinkDiscovery, NoAudioWithinFifteenSecondsFailsTheAttempt) {
  auto headset = addHeadset();
  headset->stall(true);  // set up, but no up packets
  start(link->connect(kSerial));
  // The connect scans first, so the clock is read when the state turns to "connecting": the 15 s
  // run from there and do not include the scan.
  ASSERT_TRUE(runUntil([&] { return link->state == "connecting"; }, 9));
  const double began = main.now();
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }, 16));
  EXPECT_NEAR(main.now() - began, 15.0, 1e-6);
  EXPECT_EQ(failures, std::vector<std::string>{"耳机连接或音频准备超时，请重新连接"});
  run(2);  // the restore cannot be written to a silent headset: it gives up after 1.5 s
  EXPECT_EQ(link->state, "error");
  // The restore gives up after the time-out has been reported. Its reason belongs in
  // `originalRestore` and must not overwrite the text that the user sees.
  EXPECT_EQ(link->detail, "耳机连接或音频准备超时，请重新连接");
  EXPECT_EQ(link->originalRestore.failureReason, "control_submission_timeout");
}

TEST_F(LinkDiscovery, AReadyLinkIsNeverFailedByTheConnectionTimeOut) {
  connectHeadset();
  // Longer than the 15 s limit, so a timer still armed after "ready" would have fired by now.
  run(20);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(link->state, "ready");
  EXPECT_FALSE(link->connectionTimeout);
}

// ---------------------------------------------------------------------------
// Losing Bluetooth

struct RadioCase {
  std::string name;
  BluetoothState radio;
  std::string failure;
};
void PrintTo(const RadioCase& c, std::ostream* os) { *os << c.name; }

struct RadioLost : LinkFixture, ::testing::WithParamInterface<RadioCase> {};

// The link must report the loss of the radio once and with its own text; a second entry for the
// connection that went down with it would fail the comparison.
TEST_P(RadioLost, FailsAConnectedLink) {
  const auto& c = GetParam();
  connectHeadset();
  world.bluetooth().setState(c.radio);
  run(1);
  EXPECT_EQ(failures, std::vector<std::string>{c.failure});
  EXPECT_EQ(link->state, "error");
  EXPECT_EQ(link->detail, c.failure);
  EXPECT_FALSE(link->connected);
}

INSTANTIATE_TEST_SUITE_P(Connect, RadioLost,
                         ::testing::Values(RadioCase{"SwitchedOff", BluetoothState::poweredOff, "手机蓝牙已关闭"},
                                           RadioCase{"PermissionWithdrawn", BluetoothState::unauthorized,
                                                     "蓝牙权限已关闭"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkDiscovery, TheHeadsetLeavingFailsTheLink) {
  auto headset = connectHeadset();
  // The connection ends from the headset's side while the radio stays on, so the text speaks of
  // the headset and not of Bluetooth, and the link releases the peripheral.
  headset->dropConnection();
  run(1);
  EXPECT_EQ(failures, std::vector<std::string>{"耳机已断开，翻译已停止"});
  EXPECT_EQ(link->detail, "耳机已断开，翻译已停止");
  EXPECT_FALSE(link->peripheral);
}

}  // namespace
