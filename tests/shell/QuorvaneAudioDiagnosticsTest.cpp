// The audio diagnostics recorder: which entries become samples and which
// samples are written, what a sample keeps, the file as the next run finds
// it, and the entry the model composes after a headset change.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "app/shell/QuorvaneAudioDiagnostics.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/testing/ManualSerialQueue.h"
#include "tests/shell/ModelFixture.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::Json;
using D = QuorvaneAudioDiagnostics;

// An entry as the model gives it: the link and the call, and what the test adds.
Json entryOf(bool connected, bool translating, Json extra = Json::object()) {
  Json entry = {{"connected", connected}, {"translating", translating}, {"finishing", false}};
  // The extra keys go in last and replace defaults of the same name, which lets a test set
  // finishing to true or to a value of the wrong type.
  for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = *it;
  return entry;
}

// A JSON file as a reader finds it; null when there is none.
Json readJson(const std::filesystem::path& path) {
  auto read = platform::files::read(path.string(), 1 << 24);
  // A failed read of whatever kind becomes null, so a test can compare the result with nullptr.
  if (read.status != platform::files::ReadStatus::ok) return nullptr;
  auto parsed = platform::json::parse(std::string(read.data.begin(), read.data.end()));
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return one.
  // Broken JSON therefore fails the test and still yields null.
  EXPECT_TRUE(parsed) << "the file is JSON";
  return parsed.value_or(nullptr);
}

// A recorder over a temporary folder and a queue that runs only when told to. The order of the
// members matters: the recorder's initialiser uses both the folder and the queue, and it is
// destroyed before them.
class DiagnosticsTest : public ::testing::Test {
 public:
  std::filesystem::path path() const { return folder.path / D::kFileName; }

  void record(const Json& entry, double uptime, Json route = Json::object()) {
    // The route is handed over as a closure that owns its copy, so it stays valid whenever the
    // recorder calls it.
    diagnostics->record(entry, [route] { return route; }, uptime);
    // Runs the pending write now, so the file can be read as soon as record returns.
    queue->runAll();
  }
  Json file() const { return readJson(path()); }
  std::vector<double> fileUptimes() const {
    std::vector<double> uptimes;
    Json f = file();
    // No file and a file without samples both give an empty list here.
    if (f.is_null()) return uptimes;
    // Exactly format and samples; a further top-level key would fail each test that reads the file
    // this way.
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.at("format"), 1);
    for (const auto& sample : f.at("samples")) uptimes.push_back(sample.at("uptime").get<double>());
    return uptimes;
  }

  testing_support::TempFolder folder;
  std::shared_ptr<platform::ManualSerialQueue> queue = std::make_shared<platform::ManualSerialQueue>();
  std::unique_ptr<D> diagnostics = std::make_unique<D>(path(), queue);
};

// --- the throttle ---------------------------------------------------------------------

struct Step {
  bool connected;
  // Goes into the entry as "translating".
  bool active;
  double uptime;
  // The whole file and not just what the step added, so a sample that is taken but not yet written
  // is absent here.
  std::vector<double> file;  // the samples' uptimes in the file afterwards
};
struct ThrottleCase {
  const char* name;
  std::vector<Step> steps;
};
// Found by the test library when it prints a parameter, which would otherwise appear as raw bytes.
void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface because TestWithParam would bring in a second Test base next to the
// fixture's.
class Throttle : public DiagnosticsTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(Throttle, SamplesAndWritesAsTheLinkAndTheCallChange) {
  int index = 0;
  for (const auto& step : GetParam().steps) {
    // The same recorder serves all steps of a case, so each result depends on the steps before it.
    record(entryOf(step.connected, step.active), step.uptime);
    EXPECT_EQ(fileUptimes(), step.file) << "after step " << index;
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Throttle,
    ::testing::Values(
        // Link up: sampled and written at once. 0.4 s later: no sample. 1.1 s
        // after the first: a sample, not written until 30 s have passed.
        ThrottleCase{"ChangesWhileIdleBeforeACall",
                     {{true, false, 10.0, {10.0}},
                      {true, false, 10.4, {10.0}},
                      {true, false, 11.1, {10.0}},
                      {true, false, 39.9, {10.0}},
                      {true, false, 40.0, {10.0}},
                      {true, false, 41.0, {10.0, 11.1, 39.9, 41.0}}}},
        ThrottleCase{"LinkLostBeforeACall",
                     {{false, false, 5.0, {}},
                      {true, false, 10.0, {10.0}},
                      {false, false, 10.2, {10.0, 10.2}},
                      {false, false, 12.0, {10.0, 10.2}},
                      {false, false, 50.0, {10.0, 10.2}}}},
        // A call start empties the list; its end is sampled and written at
        // once; afterwards idle changes, even the loss of the link, give none.
        ThrottleCase{"ACallAndAfterIt",
                     {{true, false, 10.0, {10.0}},
                      {true, false, 11.5, {10.0}},
                      {true, true, 11.6, {11.6}},
                      {true, true, 12.0, {11.6}},
                      {true, true, 12.7, {11.6}},
                      {true, false, 12.8, {11.6, 12.7, 12.8}},
                      {true, false, 20.0, {11.6, 12.7, 12.8}},
                      {false, false, 21.0, {11.6, 12.7, 12.8}},
                      {true, false, 22.0, {11.6, 12.7, 12.8}},
                      {true, true, 30.0, {30.0}}}},
        ThrottleCase{"ACallWithoutTheLink",
                     {{false, true, 3.0, {3.0}}, {false, true, 3.5, {3.0}}, {false, false, 3.6, {3.0, 3.6}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsTest, FinishingCountsAsACallAndANonFiniteUptimeChangesNothing) {
  // The entry must not be remembered either: had it marked the link as up, the next one would be
  // no change and would not be written at once.
  record(entryOf(true, false), std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(file(), nullptr);
  record(entryOf(true, false), 10.0);  // still the link coming up
  EXPECT_EQ(fileUptimes(), std::vector<double>{10.0});
  // The sample of 10.0 disappears, which shows that finishing alone starts a call and empties the
  // list.
  record(entryOf(true, false, {{"finishing", true}}), 10.2);  // a start
  EXPECT_EQ(fileUptimes(), std::vector<double>{10.2});
  // "translating" true wins over "finishing" false; anything but a Boolean counts as false.
  record(entryOf(true, true, {{"finishing", false}}), 10.3);
  // Had 10.3 ended the call, it would be in the file as a forced sample; it is missing because the
  // call went on and only 0.1 s had passed.
  record(entryOf(true, false, {{"finishing", "yes"}}), 10.4);  // the end
  EXPECT_EQ(fileUptimes(), (std::vector<double>{10.2, 10.4}));
}

TEST_F(DiagnosticsTest, TheHundredAndTwentyFirstSampleEvictsTheOldest) {
  // Uptimes 100 to 219, each exactly one second apart, which is just enough for a sample every
  // time.
  for (int i = 0; i < 120; ++i) record(entryOf(true, true), 100.0 + i);
  record(entryOf(true, false), 220.0);  // the end, written at once
  auto uptimes = fileUptimes();
  // ASSERT, because front and back must not be called on an empty list.
  ASSERT_EQ(uptimes.size(), D::kMaxSamples);
  // 121 samples were taken, so only the one of 100 has gone.
  EXPECT_EQ(uptimes.front(), 101.0);
  EXPECT_EQ(uptimes.back(), 220.0);
}

TEST_F(DiagnosticsTest, AWriterStillBusyTakesOnlyTheNewestSampleButKeepsItsWrite) {
  // Calls the recorder directly, as the fixture's record would run the queue and the writer would
  // never be busy.
  diagnostics->record(entryOf(true, false), [] { return Json::object(); }, 10.0);  // asks for a write
  diagnostics->record(entryOf(true, false), [] { return Json::object(); }, 11.5);  // replaces it, no write of its own
  EXPECT_EQ(queue->pending(), 1u) << "one writer job at a time";
  queue->runAll();
  // The second sample alone would have waited for the 30 s, so the file exists only because the
  // first one's request was kept. The first sample itself is not in it.
  EXPECT_EQ(fileUptimes(), std::vector<double>{11.5});
}

TEST_F(DiagnosticsTest, AFailedWriteKeepsTheSamplesForTheNextOne) {
  // Replaces the fixture's recorder with one whose parent folder does not exist yet; the queue
  // stays the same.
  diagnostics = std::make_unique<D>(folder.path / "later" / D::kFileName, queue);
  record(entryOf(true, false), 10.0);  // written, but the folder is not there
  record(entryOf(true, false), 11.5);
  std::filesystem::create_directory(folder.path / "later");
  // Only 0.5 s after the last sample, but losing the link forces both a sample and a write.
  record(entryOf(false, false), 12.0);  // the link is lost: written
  auto written = readJson(folder.path / "later" / D::kFileName);
  ASSERT_TRUE(written.is_object());
  // 10.0, 11.5 and 12.0: the failed write did not remove what it had tried to store.
  EXPECT_EQ(written.at("samples").size(), 3u);
}

TEST_F(DiagnosticsTest, TheRecordersOwnWorkerFinishesTheWriteBeforeItEnds) {
  {
    // Without a queue the recorder uses its own worker. Leaving the block destroys it, and the
    // destructor has to wait for the write, or the read below could come too early.
    D own(folder.path / "own.json");
    own.record(entryOf(true, false), [] { return Json::object(); }, 10.0);
  }
  auto written = readJson(folder.path / "own.json");
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.at("samples").size(), 1u);
}

// --- what a sample keeps -------------------------------------------------------------------

TEST(DiagnosticsAllowLists, HaveTheirSizesAndNoRepeats) {
  // The sizes are written out by hand, so a key added to or removed from a list must be changed
  // here as well.
  const std::vector<std::pair<std::vector<std::string_view>, std::size_t>> lists = {
      {{D::kTopLevel.begin(), D::kTopLevel.end()}, 24},      {{D::kInputLane.begin(), D::kInputLane.end()}, 19},
      {{D::kHardware.begin(), D::kHardware.end()}, 50},      {{D::kPlayoutLane.begin(), D::kPlayoutLane.end()}, 12},
      {{D::kPlayback.begin(), D::kPlayback.end()}, 4},       {{D::kGain.begin(), D::kGain.end()}, 2},
      {{D::kUsbPilot.begin(), D::kUsbPilot.end()}, 3},       {{D::kAudioSession.begin(), D::kAudioSession.end()}, 20}};
  for (const auto& [list, size] : lists) {
    EXPECT_EQ(list.size(), size);
    // A set drops repeats, so its size matches only when the keys are distinct. The first key in
    // the message tells which list failed.
    EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), size) << list.front();
  }
}

TEST_F(DiagnosticsTest, ASampleKeepsOnlyAllowListedFiniteNumbersAndBooleans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Mixes values to keep with values to drop: not-a-number, infinities, text and arrays, an
  // unlisted key inside a listed group, and groups that are no objects.
  Json extra = {
      {"mode", 2},
      {"queueMs", nan},
      {"discardedAudioMs", "12"},
      {"localPlaybackSpeed", 1.25},
      {"peerPlaybackSpeed", -inf},
      {"pendingAudioDSPTasks", Json::array({1})},
      {"audioOutputIncomplete", false},
      {"turns", Json::array({{{"source", "secret words"}}})},
      {"inputMetrics", {{"local", {{"capturedMs", 40}, {"bogus", 1}, {"droppedMs", inf}}}, {"peer", 3}}},
      {"hardwareMetrics", {{"rxPackets", 7}, {"rmsMic", 0.5}, {"hardwareState", "ready"}}},
      {"hardwarePlayoutMetrics", {{"local", {{"underruns", 1}}}, {"encoded", "none"}}},
      {"playback", {{"micOriginal", true}, {"spkTranslated", 1}}},
      {"gain", {{"local", 1.5}, {"peer", nan}}},
      {"usbPilotMetrics", {{"pcmRetained", 3}}},
  };
  record(entryOf(true, false, extra), 10.0, {{"inputCount", 2}, {"inputSampleRate", 48000.0}, {"other", 1}});
  auto samples = file().at("samples");
  ASSERT_EQ(samples.size(), 1u);
  // A copy, since wallTime is erased from it before the comparison.
  Json sample = samples[0];
  // The time of day cannot be predicted, so only its presence and type are checked.
  ASSERT_TRUE(sample.at("wallTime").is_number_float());
  sample.erase("wallTime");
  // Groups get new names on the way: inputMetrics.local becomes localInput, and
  // hardwarePlayoutMetrics.local becomes local. A group that is missing or no object still
  // appears, as an empty object, while a dropped single value leaves no key. The turns are gone
  // entirely, so no spoken text reaches the file.
  const Json expected = {
      {"connected", true},
      {"translating", false},
      {"finishing", false},
      {"mode", 2},
      {"localPlaybackSpeed", 1.25},
      {"audioOutputIncomplete", false},
      {"uptime", 10.0},
      {"localInput", {{"capturedMs", 40}}},
      {"peerInput", Json::object()},
      {"hardware", {{"rxPackets", 7}, {"rmsMic", 0.5}}},
      {"local", {{"underruns", 1}}},
      {"peer", Json::object()},
      {"encoded", Json::object()},
      {"playback", {{"micOriginal", true}, {"spkTranslated", 1}}},
      {"gain", {{"local", 1.5}}},
      {"usbPilot", {{"pcmRetained", 3}}},
      {"audioSession", {{"inputCount", 2}, {"inputSampleRate", 48000.0}}},
  };
  EXPECT_EQ(sample, expected);
  // Checked apart because JSON numbers compare by value, so 2.0 would pass the comparison above.
  EXPECT_TRUE(sample.at("mode").is_number_integer());
  // A Boolean stays one, while spkTranslated beside it stays the number 1: the value sets the
  // type, not the key.
  EXPECT_TRUE(sample.at("playback").at("micOriginal").is_boolean());
}

// --- the model's entry --------------------------------------------------------------------

class ModelDiagnosticsTest : public model_testing::ModelFixture {};

TEST_F(ModelDiagnosticsTest, AHeadsetChangeRecordsTheModelsEntryInTheCacheFolder) {
  signIn();
  connectHeadset();
  // The model's recorder writes through this queue, so there is no file to look at before it runs.
  diagnosticsQueue->runAll();
  const auto folderPath = folder.path / "cache" / "com.quorvane.mobile";
  // The word struct is needed, as a function of the same name hides the type.
  struct stat info {};
  ASSERT_EQ(::stat(folderPath.c_str(), &info), 0);
  // The mask removes the file type bits; 0700 leaves the folder to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto written = readJson(folderPath / D::kFileName);
  ASSERT_TRUE(written.is_object());
  const auto& samples = written.at("samples");
  ASSERT_FALSE(samples.empty());
  // The newest sample, as earlier ones may come from before the headset was fully connected.
  const auto& last = samples.back();
  EXPECT_EQ(last.at("connected"), true);
  EXPECT_EQ(last.at("usbAttached"), true) << "a connection serial is held";
  EXPECT_EQ(last.at("formalEnvironment"), true) << "the production web centre";
  // The version is text and the sample keeps only numbers and Booleans, so it is compared as a
  // number.
  EXPECT_EQ(last.at("clientBuild"), std::stoll(QuorvaneAudioDiagnostics::bundleVersion())) << "the build's number";
  EXPECT_EQ(last.at("usbPilot"), Json::object());
  EXPECT_TRUE(last.at("audioSession").contains("outputCount"));
  // Fewer than the 20 keys the allow list permits, since a key the router does not give is left
  // out and not filled in.
  EXPECT_EQ(last.at("audioSession").size(), 7u) << "the router's seven keys";
  EXPECT_FALSE(last.contains("turns"));
}

}  // namespace
