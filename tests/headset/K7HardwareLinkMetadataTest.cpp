// The link's metadata dictionary: its keys and value types, the defaults of a
// fresh link, and the derived values.

#include <map>

#include "tests/headset/K7HardwareLinkTestSupport.h"

using namespace k7link;
using K7MacSDK::K7TransmitStatistics;

namespace {

// Adds nothing to LinkFixture and only names the suite. Its tests take three ways to the
// dictionary: a link nobody touched, a link driven through a simulated headset, and fields written
// straight into the link. The result is then read back through metadata() or metrics().
struct LinkMetadata : LinkFixture {};

TEST_F(LinkMetadata, AFreshLinkReportsItsDefaults) {
  const Json expected = {
      {"connected", false},
      {"connecting", false},
      {"hardwareRestoringOriginal", false},
      {"hardwareState", "disconnected"},
      {"hardwareDetail", "插入 K7，搜索并选择耳机"},
      {"hardwareScanning", false},
      {"hardwareDevices", Json::array()},
      {"hardwarePlayoutMetrics", Json::object()},
      {"hardwareDeviceId", ""},
      {"hardwareMaximumPacketBytes", 0},
      {"hardwareAudioWarning", false},
      {"hardwareMetrics",
       {{"rxPackets", 0},
        {"decodedBytes", 0},
        {"decodeErrors", 0},
        {"txSpeechPackets", 0},
        {"lastRxFlags", -1},
        {"rxNotifyPackets", 0},
        {"rxNotifyGapLastMs", 0.0},
        {"rxNotifyGapMaxMs", 0.0},
        {"codecResultLagLastMs", 0.0},
        {"codecResultLagMaxMs", 0.0},
        {"mainActorDeliveryLagLastMs", 0.0},
        {"mainActorDeliveryLagMaxMs", 0.0},
        {"txBackpressureCount", 0},
        {"txBackpressureMs", 0.0},
        {"txBackpressureActive", 0},
        {"rmsMic", 0.0},
        {"rmsSpk", 0.0},
        {"lastSubmittedFlags", -1},
        {"txControlPackets", 0},
        {"originalRestoreState", "idle"},
        {"originalRestoreRequest", 0},
        {"originalRestoreSubmittedRequest", 0},
        {"originalRestoreRequestedUptimeMs", -1},
        {"originalRestoreSubmittedUptimeMs", -1},
        {"originalRestoreLatencyMs", -1},
        {"originalRestoreFailure", ""},
        {"txGapScopeFlags", -1},
        {"txGapWindowSamples", 0},
        {"txGapTotalSamples", 0},
        {"txGapMaxMs", 0.0},
        {"txGapP95Ms", 0.0},
        {"txLocalPaddingBytes", 0},
        {"txPeerPaddingBytes", 0},
        {"txLocalEmptyTtsPackets", 0},
        {"txPeerEmptyTtsPackets", 0},
        {"txTtsZeroSignalPackets", 0}}},
  };
  // Comparing whole objects also fails on an added or a missing key, not only on a changed value.
  // The flags, the restore uptimes and the latency start at -1 because 0 is a value they can
  // really take: talking, for instance, uses flags 0.
  EXPECT_EQ(link->metadata(), expected);
}

// Every value keeps its kind, also once it carries live figures: integers
// stay integers, numbers floats, flags Booleans.
TEST_F(LinkMetadata, ValuesKeepTheirTypesOnALiveLink) {
  connectHeadset();
  link->setPlayback(true, 0xA, false);
  // The argument counts samples of two bytes at 16000 a second, so 8000 are half a second of
  // speech. Without an accepted offer no speech packets would flow and the transmit figures would
  // stay at their defaults.
  ASSERT_TRUE(link->offer("peer", "r1", speechBytes(8000)));
  run(1);
  const auto meta = link->metadata();
  const std::map<std::string, char> top = {
      {"connected", 'b'},        {"connecting", 'b'},        {"hardwareRestoringOriginal", 'b'},
      {"hardwareState", 's'},    {"hardwareDetail", 's'},    {"hardwareScanning", 'b'},
      {"hardwareDevices", 'a'},  {"hardwarePlayoutMetrics", 'o'}, {"hardwareDeviceId", 's'},
      {"hardwareMaximumPacketBytes", 'i'}, {"hardwareMetrics", 'o'}, {"hardwareAudioWarning", 'b'}};
  // Reduces a value to one letter so that a mismatch prints briefly. A null ends at '?', which no
  // table entry uses, so it cannot pass unnoticed.
  auto kind = [](const Json& v) {
    if (v.is_boolean()) return 'b';
    if (v.is_string()) return 's';
    if (v.is_array()) return 'a';
    if (v.is_object()) return 'o';
    if (v.is_number_integer()) return 'i';
    if (v.is_number_float()) return 'd';
    return '?';
  };
  // The loop below visits only the keys of the table, so the size comparison is what notices an
  // extra one.
  ASSERT_EQ(meta.size(), top.size());
  for (auto& [key, k] : top) EXPECT_EQ(kind(meta[key]), k) << key;
  const auto& m = meta["hardwareMetrics"];
  // Here the loop walks the keys that are present, so a missing metric shows up only in this
  // count. Adding a metric means raising it.
  ASSERT_EQ(m.size(), 36u);
  for (auto& [key, value] : m.items()) {
    // The suffix decides: "txGapMaxMs" must be a float, while the three restore times end in "Ms"
    // too but are whole milliseconds. The two rms levels are floats without the suffix. A new
    // metric that fits none of these rules is expected to be an integer.
    const bool isDouble = key.ends_with("Ms") ? key != "originalRestoreRequestedUptimeMs" &&
                                                    key != "originalRestoreSubmittedUptimeMs" &&
                                                    key != "originalRestoreLatencyMs"
                                              : key == "rmsMic" || key == "rmsSpk";
    const bool isString = key == "originalRestoreState" || key == "originalRestoreFailure";
    EXPECT_EQ(kind(value), isString ? 's' : isDouble ? 'd' : 'i') << key;
  }
  EXPECT_TRUE(meta["hardwarePlayoutMetrics"].contains("local"));
  EXPECT_EQ(meta["hardwareDeviceId"], link->selectedID);
  EXPECT_GT(m["rxPackets"].get<std::int64_t>(), 20);
  EXPECT_GT(m["txSpeechPackets"].get<std::int64_t>(), 0);
}

TEST_F(LinkMetadata, AnOpenBackpressureIntervalGrowsBetweenReads) {
  Options options;
  options.timing.connectionInterval = 0.2;  // the headset takes writes slower than they come
  // With room for a single write and a slow connection interval, the link soon finds the buffer
  // full and sets writeBlockedAt.
  options.writeWithoutResponseBuffer = 1;
  auto headset = connectHeadset(options);
  ASSERT_TRUE(runUntil([&] { return link->writeBlockedAt.has_value(); }, 1));
  headset->stall(true);  // nothing drains: the interval stays open
  run(0.1);
  const auto first = metrics();
  run(1);
  const auto second = metrics();
  EXPECT_EQ(first["txBackpressureActive"], 1);
  EXPECT_EQ(second["txBackpressureActive"], 1);
  EXPECT_EQ(second["txBackpressureCount"], first["txBackpressureCount"]);
  // The reported total includes the interval that is still open. One simulated second passes
  // between the reads, so it grows by 1000 ms while the count stays the same; the tolerance only
  // covers floating-point rounding.
  EXPECT_NEAR(second["txBackpressureMs"].get<double>() - first["txBackpressureMs"].get<double>(), 1000, 1e-6);
  EXPECT_EQ(world.bluetooth().lostWritesWithoutResponse(), 0u) << "the link waited whenever the headset was full";
}

struct GapCase {
  std::string name;
  std::vector<double> gaps;  // in the order they were recorded
  double p95;
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

struct GapPercentile : ::testing::TestWithParam<GapCase> {};

TEST_P(GapPercentile, IsTheNinetyFifthOfTheRecordedGaps) {
  const auto& c = GetParam();
  K7TransmitStatistics stats;
  // Fills the ring by hand: write at nextGap, step on modulo 128, and let windowSamples stop at
  // 128. The 129th gap therefore lands in slot 0 and overwrites the oldest one.
  for (double gap : c.gaps) {
    stats.gaps[static_cast<std::size_t>(stats.nextGap)] = gap;
    stats.nextGap = (stats.nextGap + 1) % 128;
    stats.windowSamples = std::min<std::int64_t>(stats.windowSamples + 1, 128);
  }
  // Exact equality works because the percentile is one of the recorded gaps, not a value
  // interpolated between two.
  EXPECT_EQ(stats.gapP95(), c.p95);
}

// A negative step gives falling gaps: 200, -10, 20 yields 200, 190 and so on down to 10. That
// order shows that the percentile goes by size and not by position in the ring.
std::vector<double> gapsFrom(double first, double step, int count) {
  std::vector<double> gaps;
  for (int i = 0; i < count; ++i) gaps.push_back(first + step * i);
  return gaps;
}

// The expected values fit the rank 0.95 times the count, rounded up. Twenty gaps give rank 19,
// which among 10 to 200 is 190. A full ring gives 121.6, so rank 122, and counting from 3 that is
// 124. An empty ring gives 0.
INSTANTIATE_TEST_SUITE_P(Metadata, GapPercentile,
                         ::testing::Values(GapCase{"NoGap", {}, 0}, GapCase{"OneGap", {42}, 42},
                                           GapCase{"TwentyGaps", gapsFrom(200, -10, 20), 190},
                                           // 130 recorded, the ring holds 3..130: the 122nd smallest.
                                           GapCase{"AWrappedRing", gapsFrom(1, 1, 130), 124}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkMetadata, RestoreUptimesAreWholeMillisecondsCutTowardsZero) {
  link->originalRestore.requestedAt = 12.3456;
  link->originalRestore.submittedAt = 12.9999;
  link->originalRestore.latencyMS = 654;
  const auto m = metrics();
  // 12.3456 s is 12345.6 ms and 12.9999 s is 12999.9 ms; rounding to the nearest would give 12346
  // and 13000 instead.
  EXPECT_EQ(m["originalRestoreRequestedUptimeMs"], 12345);
  EXPECT_EQ(m["originalRestoreSubmittedUptimeMs"], 12999);
  EXPECT_EQ(m["originalRestoreLatencyMs"], 654);
}

TEST_F(LinkMetadata, TheAudioWarningShowsAConnectionWithoutFreshAudio) {
  auto warning = [&] { return link->metadata()["hardwareAudioWarning"].get<bool>(); };
  EXPECT_FALSE(warning()) << "not connected";
  auto headset = addHeadset();
  // Stalled before the connection starts, so that the link gets as far as "preparing" without a
  // single audio frame.
  headset->stall(true);
  start(link->connect(kSerial));
  ASSERT_TRUE(runUntil([&] { return link->state == "preparing"; }, 10));
  EXPECT_TRUE(warning()) << "preparing, no frame yet";
  headset->stall(false);
  ASSERT_TRUE(runUntil([&] { return link->state == "ready"; }, 1));
  EXPECT_FALSE(warning());
  headset->stall(true);
  ASSERT_TRUE(runUntil([&] { return link->state == "stalled"; }, 3));
  EXPECT_TRUE(warning());
}

TEST_F(LinkMetadata, NamesFromNearbyDevicesReachThePageOnlyAsJSONText) {
  // The name holds a quote, markup, two control characters, the line separator U+2028 and a final
  // byte 0xC0 that is not valid UTF-8. Each of them needs its own treatment on the way to JSON
  // text.
  const std::string hostile = "K7 \"</script><script>alert(1)</script>\x01\n\xE2\x80\xA8\xC0";
  world.bluetooth().addDevice(
      std::make_shared<platform::SimulatedBluetoothAdvertiser>(platform::BluetoothAdvertisement{.localName = hostile}, -40));
  start(link->discover());
  const std::string text = platform::json::dump(link->metadata());
  // Where char is signed, the bytes of multi-byte characters are negative; the first half of the
  // condition keeps them from counting as control characters.
  for (char ch : text) EXPECT_FALSE(ch >= 0 && ch < 0x20) << "a raw control character";
  auto parsed = platform::json::parse(text);
  ASSERT_TRUE(parsed);
  const auto name = (*parsed)["hardwareDevices"][0]["name"].get<std::string>();
  // After the round trip everything is unchanged except the last byte, which has become U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ(name, "K7 \"</script><script>alert(1)</script>\x01\n\xE2\x80\xA8\xEF\xBF\xBD")
      << "kept as text, invalid bytes replaced";
}

}  // namespace
