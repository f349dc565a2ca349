/*
 * Checks the side of the voice sample code that needs no running recording: grading PCM, wrapping
 * it in a WAV file, turning it into a preview buffer and finding a sample file on disk. The
 * table-driven tests take a row with its input and expected result, and a refused row is read
 * through `failureOf`, which turns the thrown error into its text. Signals are built as
 * little-endian 16-bit bytes, so the expected levels and fractions can be worked out by hand. The
 * last test has no table: it measures the sample file in the resources folder itself.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/QuorvaneVoiceSample.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "tests/audio/AudioSignals.h"
#include "tests/support/TempFolder.h"

using platform::Bytes;
using platform::Json;
using namespace audiotest;

namespace {

// One second of mono audio at 24 kHz; in 16-bit PCM that is 48000 bytes, so counts given in bytes
// elsewhere are twice the sample count.
constexpr std::size_t kSecond = 24000;  // samples

// The text of the QuorvaneLiveError that `f` throws, or "" when it throws nothing.
template <typename F>
std::string failureOf(F&& f) {
  // Another type of exception passes through and fails the test in gtest, so a refusal of the
  // wrong type cannot pass for the expected one.
  try {
    f();
  } catch (const QuorvaneLiveError& e) {
    return e.what();
  }
  return "";
}

// `pcm` with `count` samples set to `value`, every `every` samples from `first`.
Bytes withSamples(Bytes pcm, std::size_t count, std::int16_t value, std::size_t every, std::size_t first = 0) {
  // Going through the unsigned type makes the shift well defined for negative values: -32768
  // becomes 0x8000 and is stored as 00 80, low byte first.
  const auto u = static_cast<std::uint16_t>(value);
  // Runs exactly `count` times and checks no bounds, so sample first + (count - 1) * every must
  // exist. With 240 samples every 1000 the last one written is 239000, inside the 240000 of ten
  // seconds.
  for (std::size_t i = first; i < first + count * every; i += every) {
    pcm[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return pcm;
}

// One PCM input with the grades expected for it. Levels are in dB relative to 32768, fractions run
// from 0 to 1, and `issues` lists the names in the order in which the grader reports them.
struct GradeCase {
  std::string name;
  Bytes pcm;
  std::int64_t durationMs;
  // Left unset in rows that mix clipped or nearly clipped samples into a steady signal, where peak
  // and fractions are the point.
  std::optional<double> rmsDbfs;  // checked when set
  double peakDbfs;
  double clippedFraction;
  double activeFraction;
  std::vector<std::string> issues;
  bool recommendedLength;
  // Without this gtest would print the whole struct in a failure message, including up to 960000
  // bytes of PCM.
  friend void PrintTo(const GradeCase& c, std::ostream* os) { *os << c.name; }
};

// Most rows come in pairs around a limit. 327 / 32768 is -40.018 dB and too quiet, while 328 is
// -39.99 dB and passes; 239999 samples last 9999.96 ms, cut to 9999, which misses the recommended
// length that 10000 ms reaches. A lone -32768 in ten silent seconds makes its whole 20 ms window
// active, hence 480 / 240000.
std::vector<GradeCase> gradeCases() {
  const Bytes tenSeconds = constant(10 * kSecond, 3277);
  // 0.1 % of the samples clip, some at the most negative value.
  const Bytes perMille = withSamples(withSamples(tenSeconds, 240, 32700, 1000), 60, -32768, 4000);
  // 4800 silent samples fill ten windows of 480, and the 100 loud ones form a short eleventh.
  // Activity is weighted by samples, so it is 100 / 4900 and not 1 / 11; 4900 samples last 204.17
  // ms, cut to 204.
  const Bytes loudLastWindow = concat(constant(4800, 0), constant(100, 3277));
  // One loud window and three silent ones: 480 of 1920 samples is an active share of 0.25, the
  // smallest in the table without "insufficient_activity". The level drops by 10 * log10(4), about
  // 6.02 dB, to -26.02.
  const Bytes oneWindowInFour = concat(constant(480, 3277), constant(1440, 0));
  return {
      {"Empty", {}, 0, -120, -120, 0, 0, {"too_short", "too_quiet", "insufficient_activity"}, false},
      {"Constant3277For20s", constant(20 * kSecond, 3277), 20000, -19.9995, -19.9995, 0, 1, {}, true},
      {"Constant327For10s", constant(10 * kSecond, 327), 10000, -40.018, -40.018, 0, 0,
       {"too_quiet", "insufficient_activity"}, true},
      {"Constant328For10s", constant(10 * kSecond, 328), 10000, -39.9915, -39.9915, 0, 1, {}, true},
      {"Of479998BytesIs9999ms", constant(239999, 3277), 9999, -19.9995, -19.9995, 0, 1, {}, false},
      {"Of4990msTooShort", constant(4990 * 24, 3277), 4990, -19.9995, -19.9995, 0, 1, {"too_short"}, false},
      {"Of5sLongEnoughNotRecommended", constant(5 * kSecond, 3277), 5000, -19.9995, -19.9995, 0, 1, {}, false},
      {"OnePerMilleClippedIsNotClipping", perMille, 10000, std::nullopt, 0, 0.001, 1, {}, true},
      {"OneMoreClippedSampleIsClipping", withSamples(perMille, 1, 32700, 1, 1), 10000, std::nullopt, 0, 241.0 / 240000,
       1, {"clipping"}, true},
      {"JustBelowTheClipLevel", withSamples(tenSeconds, 241, 32699, 900), 10000, std::nullopt, -0.0183, 0, 1, {},
       true},
      {"LoneMostNegativeSample", withSamples(constant(10 * kSecond, 0), 1, -32768, 1), 10000, -53.8021, 0,
       1.0 / 240000, 480.0 / 240000, {"too_quiet", "insufficient_activity"}, true},
      {"ShortLastWindowCounts", loudLastWindow, 204, -36.9014, -19.9995, 0, 100.0 / 4900,
       {"too_short", "insufficient_activity"}, false},
      {"ActiveQuarterIsEnough", oneWindowInFour, 80, -26.0201, -19.9995, 0, 0.25, {"too_short"}, false},
  };
}

// The parameterised fixture has no state of its own; each row runs as a separate test.
class Grading : public ::testing::TestWithParam<GradeCase> {};

TEST_P(Grading, GradesLevelsActivityAndLength) {
  const auto& c = GetParam();
  const Json q = QuorvaneVoiceSample::analyse(c.pcm);
  EXPECT_EQ(q["durationMs"], c.durationMs);
  if (c.rmsDbfs) {
    // A tolerance of 0.001 dB is far below the 0.027 dB between the neighbouring levels 327 and
    // 328, so it cannot hide a step of one.
    EXPECT_NEAR(q["rmsDbfs"].get<double>(), *c.rmsDbfs, 0.001);
  }
  EXPECT_NEAR(q["peakDbfs"].get<double>(), c.peakDbfs, 0.001);
  // One sample in 240000 is a fraction of about 4.2e-6, so 1e-12 allows rounding but no miscounted
  // sample.
  EXPECT_NEAR(q["clippedFraction"].get<double>(), c.clippedFraction, 1e-12);
  EXPECT_NEAR(q["activeFraction"].get<double>(), c.activeFraction, 1e-12);
  EXPECT_EQ(q["issues"], Json(c.issues));
  // A sample is acceptable exactly when it has no issues. The recommended length is separate: five
  // seconds is acceptable without being recommended.
  EXPECT_EQ(q["acceptable"], c.issues.empty());
  EXPECT_EQ(q["recommendedLength"], c.recommendedLength);
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(VoiceSample, Grading, ::testing::ValuesIn(gradeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(VoiceSampleGrading, DictionaryHasItsThirteenMembersWithTheirTypes) {
  const Json q = QuorvaneVoiceSample::analyse(constant(12 * kSecond, 3277));
  ASSERT_TRUE(q.is_object());
  // The members read below are thirteen as well, so a new member fails here until the test names
  // it.
  EXPECT_EQ(q.size(), 13u);
  EXPECT_TRUE(q["sampleRate"].is_number_integer());
  EXPECT_EQ(q["sampleRate"], 24000);
  EXPECT_TRUE(q["channels"].is_number_integer());
  EXPECT_EQ(q["channels"], 1);
  EXPECT_TRUE(q["durationMs"].is_number_integer());
  for (const char* key : {"rmsDbfs", "peakDbfs", "clippedFraction", "activeFraction"})
    EXPECT_TRUE(q[key].is_number()) << key;
  for (const char* key : {"acceptable", "recommendedLength", "contentRecognized", "speakerAuthenticated"})
    EXPECT_TRUE(q[key].is_boolean()) << key;
  EXPECT_TRUE(q["issues"].is_array());
  // The grade is a measure of energy only, which the two flags below state: neither the words nor
  // the speaker is judged, even for a good sample.
  EXPECT_EQ(q["activityMethod"], "fixed_20ms_energy");
  EXPECT_EQ(q["contentRecognized"], false);
  EXPECT_EQ(q["speakerAuthenticated"], false);
}

TEST(VoiceSampleGrading, RefusesOddAndOverlongSamples) {
  // Each length breaks a rule: 479999 and 1 split a sample, 960001 is odd and too long, and 960002
  // is even but one sample over the limit.
  for (std::size_t bytes : {std::size_t{479999}, std::size_t{960001}, std::size_t{960002}, std::size_t{1}}) {
    EXPECT_EQ(failureOf([&] { QuorvaneVoiceSample::analyse(Bytes(bytes, 0)); }), "音色样本格式或时长无效") << bytes;
  }
  // 960000 bytes are 480000 samples or 20 s, and the limit itself is still accepted. Silence is
  // graded, not refused.
  EXPECT_EQ(failureOf([] { QuorvaneVoiceSample::analyse(Bytes(960000, 0)); }), "");
}

// The header of a 10 s sample, byte for byte.
const std::uint8_t kTenSecondHeader[44] = {
    'R',  'I',  'F',  'F',  0x24, 0x53, 0x07, 0x00, 'W',  'A',  'V',  'E',  'f',  'm',  't',
    ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC0, 0x5D, 0x00, 0x00, 0x80, 0xBB,
    0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0x00, 0x53, 0x07, 0x00};

// Compares header and samples separately, so a failure shows which half is wrong. The size must be
// asserted first, because the iterators below reach 44 bytes into the result.
TEST(VoiceSampleWav, HeaderOfATenSecondSample) {
  const Bytes pcm = noise(10 * kSecond, 5);
  const Bytes wav = QuorvaneVoiceSample::wavFile(pcm);
  ASSERT_EQ(wav.size(), 480044u);
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), Bytes(std::begin(kTenSecondHeader), std::end(kTenSecondHeader)));
  EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), pcm);
  EXPECT_EQ(wav.capacity(), wav.size()) << "one allocation, no stray copy of the voice";

  // Without samples the file is the header alone. The RIFF size counts what follows its own field,
  // 44 - 8 = 36, and the data size is 0.
  const Bytes empty = QuorvaneVoiceSample::wavFile({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(Bytes(empty.begin() + 4, empty.begin() + 8), (Bytes{36, 0, 0, 0}));
  EXPECT_EQ(Bytes(empty.begin() + 40, empty.end()), (Bytes{0, 0, 0, 0}));
}

TEST(VoiceSampleWav, ReadsBackThroughLibsndfile) {
  testing_support::TempFolder folder;
  auto samples = samplesOf(noise(3 * kSecond + 7, 9, 32767));
  // Both ends of the 16-bit range are put in by hand, so that a wrong sign or a clamp shows up
  // whatever the noise contains.
  samples[0] = -32768;
  samples[1] = 32767;
  const Bytes wav = QuorvaneVoiceSample::wavFile(pcmOf(samples));
  const auto path = (folder.path / "voice.wav").string();
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before libsndfile opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                              static_cast<std::streamsize>(wav.size()));

  // libsndfile expects the format field to be zero when it opens such a file for reading, hence
  // the braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.samplerate, 24000);
  EXPECT_EQ(info.channels, 1);
  // Has to be an assertion: the buffer below is sized from `samples`, while the read asks for
  // `info.frames` frames.
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(samples.size()));
  std::vector<std::int16_t> read(samples.size());
  EXPECT_EQ(sf_readf_short(file, read.data(), info.frames), info.frames);
  sf_close(file);
  EXPECT_EQ(read, samples);
}

// One call of `previewBuffer`: interleaved 16-bit samples, channel count and rate, with one list
// of floats per channel expected back.
struct PreviewCase {
  std::string name;
  std::vector<std::int16_t> samples;
  // Makes byte counts possible that whole samples cannot give: one sample and one extra byte are
  // the three bytes that must be refused.
  std::size_t extraBytes;  // appended after the samples
  std::uint32_t channels;
  double rate;
  std::optional<std::vector<std::vector<float>>> expected;  // none: refused
  friend void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }
};

using Channels = std::vector<std::vector<float>>;

// Comparisons with NaN are false, so a check such as `rate <= 0` alone would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Greater than zero, so a test of the sign does not catch it either.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

class PreviewBuffer : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewBuffer, ConvertsWholeFramesToFloatChannels) {
  const auto& c = GetParam();
  Bytes pcm = pcmOf(c.samples);
  pcm.resize(pcm.size() + c.extraBytes, 0);
  if (!c.expected) {
    EXPECT_EQ(failureOf([&] { QuorvaneVoiceSample::previewBuffer(pcm, c.channels, c.rate); }), "无法准备试听音频");
    return;
  }
  const auto buffer = QuorvaneVoiceSample::previewBuffer(pcm, c.channels, c.rate);
  EXPECT_EQ(buffer.sampleRate, c.rate);
  // Compared without tolerance: a 16-bit value divided by 32768 is exact in a float.
  EXPECT_EQ(buffer.channels, *c.expected);
  // Needs at least one channel in `expected`, which is why the empty case expects one empty
  // channel and not an empty list.
  EXPECT_EQ(buffer.frameLength(), c.expected->front().size());
}

// In the stereo case samples 0 and 2 go left and 1 and 3 go right, so 32767, -16384, 0, 8192
// become {32767/32768, 0} and {-0.5, 0.25}. Three samples are one and a half stereo frames and are
// refused.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, PreviewBuffer,
    ::testing::Values(
        PreviewCase{"FourBytesAreTwoFrames", {16384, -32768}, 0, 1, 24000, Channels{{0.5f, -1.0f}}},
        PreviewCase{"ThreeBytesAreRefused", {16384}, 1, 1, 24000, std::nullopt},
        PreviewCase{"StereoIsDeinterleaved", {32767, -16384, 0, 8192}, 0, 2, 48000,
                    Channels{{32767.0f / 32768, 0.0f}, {-0.5f, 0.25f}}},
        PreviewCase{"StereoNeedsWholeFrames", {1, 2, 3}, 0, 2, 48000, std::nullopt},
        PreviewCase{"NoChannel", {1, 2}, 0, 0, 24000, std::nullopt},
        PreviewCase{"ThreeChannelsHaveNoStandardFormat", {1, 2, 3}, 0, 3, 24000, std::nullopt},
        PreviewCase{"ZeroRate", {1, 2}, 0, 1, 0, std::nullopt},
        PreviewCase{"NaNRate", {1, 2}, 0, 1, kNaN, std::nullopt},
        PreviewCase{"InfiniteRate", {1, 2}, 0, 1, kInfinity, std::nullopt},
        PreviewCase{"EmptyIsAnEmptyBuffer", {}, 0, 1, 24000, Channels(1)}),
    [](const auto& info) { return info.param.name; });

// Files laid out in two resource folders, "module" then "main"; each file
// holds its own marker byte so the test sees which one was read.
struct LoaderCase {
  std::string name;
  // A size of SIZE_MAX stands for a folder at that path instead of a file.
  std::vector<std::pair<std::string, std::size_t>> files;  // path, size
  std::string expected;  // the path read, or the error text
  friend void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* kMissing = "当前安装包缺少有效的试听样本";
constexpr const char* kInvalid = "试听样本格式无效";

class ResourceLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(ResourceLoader, FindsTheFirstSampleInSearchOrderAndChecksItsSize) {
  const auto& c = GetParam();
  testing_support::TempFolder folder;
  std::filesystem::create_directories(folder.path / "module");
  std::filesystem::create_directories(folder.path / "main");
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const auto path = folder.path / c.files[i].first;
    std::filesystem::create_directories(path.parent_path());
    // Must come before the write, since a string of SIZE_MAX bytes cannot be made.
    if (c.files[i].second == SIZE_MAX) {
      std::filesystem::create_directories(path);
      continue;
    }
    std::ofstream(path, std::ios::binary) << std::string(c.files[i].second, static_cast<char>('a' + i));
  }
  Bytes read;
  const std::string failure = failureOf([&] {
    read = QuorvaneVoiceSample::loadResourceSample("sample", 960000, {folder.path / "module", folder.path / "main"});
  });
  if (c.expected == kMissing || c.expected == kInvalid) {
    EXPECT_EQ(failure, c.expected);
    return;
  }
  ASSERT_EQ(failure, "");
  // The search has no end check, so a row that expects a path must also list it in `files`. The
  // index found gives the marker: the second file is filled with 'b'.
  std::size_t index = 0;
  while (c.files[index].first != c.expected) ++index;
  EXPECT_EQ(read, Bytes(c.files[index].second, static_cast<std::uint8_t>('a' + index)));
}

// Both folders, each with its Resources, come before any bundle; bundles follow by folder, then by
// name. Rows about order list the losing file first, so the order of creation cannot explain the
// result. The first match is final: a folder named sample.pcm in "module" hides the good file in
// "main". Empty and too large files count as missing, and only an odd length gives the format
// error.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, ResourceLoader,
    ::testing::Values(
        LoaderCase{"TopOfTheModuleFolder", {{"module/sample.pcm", 4}}, "module/sample.pcm"},
        LoaderCase{"ResourcesOfTheMainFolder", {{"main/Resources/sample.pcm", 4}}, "main/Resources/sample.pcm"},
        LoaderCase{"NestedBundleWhenNeitherFolderHasIt",
                   {{"module/Voices.bundle/sample.pcm", 4}, {"main/other.pcm", 4}},
                   "module/Voices.bundle/sample.pcm"},
        LoaderCase{"ResourcesOfANestedBundle", {{"main/Extra.bundle/Resources/sample.pcm", 6}},
                   "main/Extra.bundle/Resources/sample.pcm"},
        LoaderCase{"ModuleBeforeMain", {{"main/sample.pcm", 4}, {"module/Resources/sample.pcm", 6}},
                   "module/Resources/sample.pcm"},
        LoaderCase{"TopBeforeResources", {{"module/Resources/sample.pcm", 6}, {"module/sample.pcm", 4}},
                   "module/sample.pcm"},
        LoaderCase{"FoldersBeforeTheirBundles", {{"module/A.bundle/sample.pcm", 6}, {"main/sample.pcm", 4}},
                   "main/sample.pcm"},
        LoaderCase{"BundlesByName", {{"module/B.bundle/sample.pcm", 6}, {"module/A.bundle/sample.pcm", 4}},
                   "module/A.bundle/sample.pcm"},
        LoaderCase{"ModuleBundlesBeforeMainBundles",
                   {{"main/A.bundle/sample.pcm", 6}, {"module/Z.bundle/sample.pcm", 4}},
                   "module/Z.bundle/sample.pcm"},
        LoaderCase{"BundlesInBundlesAreNotSearched", {{"module/A.bundle/B.bundle/sample.pcm", 4}}, kMissing},
        LoaderCase{"OtherNamesAndExtensions", {{"module/samples.pcm", 4}, {"main/sample.raw", 4}}, kMissing},
        LoaderCase{"AFolderNamedLikeTheSample", {{"module/sample.pcm", SIZE_MAX}, {"main/sample.pcm", 4}},
                   kMissing},
        LoaderCase{"EmptyFile", {{"module/sample.pcm", 0}}, kMissing},
        LoaderCase{"OneByteOverTheLimit", {{"module/sample.pcm", 960001}}, kMissing},
        LoaderCase{"ExactlyTheLimit", {{"module/sample.pcm", 960000}}, "module/sample.pcm"},
        LoaderCase{"OddLength", {{"module/sample.pcm", 959999}}, kInvalid}),
    [](const auto& info) { return info.param.name; });

// A folder that is not there must end in the ordinary "missing" text; a std::filesystem error
// would escape `failureOf` and fail the test.
TEST(ResourceLoader, MissingFoldersFindNothing) {
  EXPECT_EQ(failureOf([] { QuorvaneVoiceSample::loadResourceSample("sample", 960000, {"/nonexistent/quorvane"}); }),
            kMissing);
  EXPECT_EQ(failureOf([] { QuorvaneVoiceSample::loadResourceSample("sample", 960000, {}); }), kMissing);
}

// The preview sample the application ships: speech PCM at 16 kHz, within the
// preview's limit, loud enough and with the pauses of speech.
TEST(ShippedPreviewSample, LoadsAsSpeechPcm) {
  // The folder comes from a macro that the build has to define.
  const std::filesystem::path resources = QUORVANE_RESOURCES_DIR;
  const Bytes pcm = QuorvaneVoiceSample::loadResourceSample("sample", 960000, {resources});
  const auto samples = samplesOf(pcm);
  EXPECT_GE(samples.size(), 3u * 16000) << "at least 3 s";
  double total = 0;
  std::size_t windows = 0;
  std::size_t active = 0;
  // 320 samples are 20 ms at 16 kHz, the window length that is 480 samples at 24 kHz in the
  // grader. A shorter rest at the end is left out.
  for (std::size_t w = 0; w + 320 <= samples.size(); w += 320, ++windows) {
    double sum = 0;
    for (std::size_t i = w; i < w + 320; ++i) sum += double(samples[i]) * samples[i];
    total += sum;
    // The 1e-12 keeps a silent window away from log10(0); it comes out at -240 dB and is simply
    // not active.
    if (20 * std::log10(std::sqrt(sum / 320) / 32768 + 1e-12) >= -40) ++active;
  }
  EXPECT_GT(20 * std::log10(std::sqrt(total / double(samples.size())) / 32768), -30.0);
  // With no whole window this is 0 / 0, a NaN, which fails both comparisons below.
  const double activeShare = double(active) / double(windows);
  EXPECT_GT(activeShare, 0.5);
  // The upper limit asks for pauses: an unbroken tone would have a share of 1 and fail.
  EXPECT_LT(activeShare, 0.98);
}

}  // namespace
