// Grading, WAV wrapping, the preview buffer and the preview resource of the voice sample.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/audio/QuorvaneVoiceSample.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace {

// Works on 16-bit PCM bytes and keeps no state: it grades a recording, wraps it as WAV, turns
// interleaved PCM into float channels, and finds and reads a preview resource. Grading makes one
// pass over the samples, gathering peak, clipping and energy in 20 ms windows, then turns the
// totals into levels, fractions and a list of issues. The upload later reads two of the resulting
// flags to decide whether a sample may go out.
constexpr std::size_t kMaxSampleBytes = 960000;  // 20 s
constexpr std::int64_t kSampleRate = 24000;
constexpr std::size_t kWindowSamples = 480;  // 20 ms
constexpr std::int32_t kClipLevel = 32700;
constexpr double kFloorDbfs = -120;
constexpr double kQuietDbfs = -40.0;
constexpr double kClippingFraction = 0.001;
constexpr double kActiveFraction = 0.25;

constexpr const char* kInvalidSample = "音色样本格式或时长无效";
constexpr const char* kNoPreview = "无法准备试听音频";
constexpr const char* kResourceMissing = "当前安装包缺少有效的试听样本";
constexpr const char* kResourceInvalid = "试听样本格式无效";

// The two bytes are joined unsigned and then read as signed, so 00 80 gives 0x8000, that is
// -32768. The index counts samples, not bytes, and the caller must keep it in range.
std::int16_t sampleAt(const platform::Bytes& pcm, std::size_t index) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8)));
}

// Full scale 32768 gives 0 and a tenth of it -20; the floor also turns the minus infinity of level
// 0 into -120.
double dbfs(double level) { return std::max(kFloorDbfs, 20 * std::log10(level / 32768)); }

void put16(platform::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(platform::Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putText(platform::Bytes& out, const char* text) {
  for (; *text; ++text) out.push_back(static_cast<std::uint8_t>(*text));
}

// The folders searched for a resource, in order.
std::vector<std::filesystem::path> candidateFolders(const std::vector<std::filesystem::path>& roots) {
  // The given folders come first as a group, then the bundles root by root: A and B, with x.bundle
  // inside A, give A, B, A/x.bundle.
  std::vector<std::filesystem::path> folders = roots;
  for (const auto& root : roots) {
    std::vector<std::filesystem::path> bundles;
    std::error_code error;
    // A root that cannot be opened sets the error and adds no bundles instead of throwing; the
    // separate kindError keeps a failed folder check from ending the loop.
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      std::error_code kindError;
      if (it->path().extension() == ".bundle" && it->is_directory(kindError)) bundles.push_back(it->path());
    }
    // Directory iteration has no defined order, so sorting makes the search repeatable.
    std::sort(bundles.begin(), bundles.end());
    folders.insert(folders.end(), bundles.begin(), bundles.end());
  }
  return folders;
}

}  // namespace

platform::Json QuorvaneVoiceSample::analyse(const platform::Bytes& pcm) {
  if (pcm.size() % 2 != 0 || pcm.size() > kMaxSampleBytes) throw QuorvaneLiveError(kInvalidSample);
  const std::size_t samples = pcm.size() / 2;
  // Integer division rounds down: 239999 samples give 9999 ms, so one sample less than 10 s misses
  // the recommended length.
  const auto durationMs = static_cast<std::int64_t>(samples) * 1000 / kSampleRate;

  std::int32_t peak = 0;
  std::size_t clipped = 0;
  std::size_t active = 0;
  double total = 0;
  double windowSum = 0;
  std::size_t windowCount = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int32_t s = sampleAt(pcm, i);
    const std::int32_t magnitude = std::abs(s);
    peak = std::max(peak, magnitude);
    if (magnitude >= kClipLevel) ++clipped;
    const double square = static_cast<double>(s) * s;
    total += square;
    windowSum += square;
    ++windowCount;
    // The last window may be shorter than 480 samples; its energy is divided by its own count, and
    // that count is what it adds to the active total.
    if (windowCount == kWindowSamples || i + 1 == samples) {
      const double rms = std::sqrt(windowSum / static_cast<double>(windowCount));
      // An RMS of about 328 reaches -40 dBFS. Silence is excluded before the logarithm is taken.
      if (rms > 0 && 20 * std::log10(rms / 32768) >= kQuietDbfs) active += windowCount;
      windowSum = 0;
      windowCount = 0;
    }
  }

  double rmsDbfs = kFloorDbfs;
  double clippedFraction = 0;
  double activeFraction = 0;
  if (samples > 0) {
    const double rms = std::sqrt(total / static_cast<double>(samples));
    if (rms > 0) rmsDbfs = dbfs(rms);
    clippedFraction = static_cast<double>(clipped) / static_cast<double>(samples);
    activeFraction = static_cast<double>(active) / static_cast<double>(samples);
  }
  const double peakDbfs = peak == 0 ? kFloorDbfs : dbfs(peak);

  platform::Json issues = platform::Json::array();
  if (durationMs < 5000) issues.push_back("too_short");
  else if (durationMs > 20000) issues.push_back("too_long");
  if (rmsDbfs < kQuietDbfs) issues.push_back("too_quiet");
  // Strictly above: in 240000 samples, 240 clipped ones still pass and 241 are reported.
  if (clippedFraction > kClippingFraction) issues.push_back("clipping");
  if (activeFraction < kActiveFraction) issues.push_back("insufficient_activity");

  platform::Json quality = platform::Json::object();
  quality["sampleRate"] = kSampleRate;
  quality["channels"] = 1;
  quality["durationMs"] = durationMs;
  quality["rmsDbfs"] = rmsDbfs;
  quality["peakDbfs"] = peakDbfs;
  quality["clippedFraction"] = clippedFraction;
  quality["activeFraction"] = activeFraction;
  // Must be read before issues is moved into the object below.
  quality["acceptable"] = issues.empty();
  // Stricter than the 5 s bound above: a clear 7 s sample can be acceptable yet not of recommended
  // length, and the upload demands both.
  quality["recommendedLength"] = durationMs >= 10000 && durationMs <= 20000;
  quality["issues"] = std::move(issues);
  quality["activityMethod"] = "fixed_20ms_energy";
  quality["contentRecognized"] = false;
  quality["speakerAuthenticated"] = false;
  return quality;
}

platform::Bytes QuorvaneVoiceSample::wavFile(const platform::Bytes& pcm) {
  const auto n = static_cast<std::uint32_t>(pcm.size());
  platform::Bytes out;
  out.reserve(44 + pcm.size());
  putText(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the PCM, so 48000 bytes of
  // audio give 48036.
  put32(out, n + 36);
  putText(out, "WAVEfmt ");
  put32(out, 16);
  put16(out, 1);  // integer PCM
  put16(out, 1);  // channels
  put32(out, static_cast<std::uint32_t>(kSampleRate));
  put32(out, static_cast<std::uint32_t>(kSampleRate * 2));
  put16(out, 2);  // bytes per frame
  put16(out, 16);
  putText(out, "data");
  put32(out, n);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

QuorvaneVoiceSample::PreviewBuffer QuorvaneVoiceSample::previewBuffer(const platform::Bytes& pcm,
                                                                      std::uint32_t channels, double sampleRate) {
  // The standard float format exists for one or two channels at a real rate.
  if (channels < 1 || channels > 2 || pcm.size() % (2 * channels) != 0) throw QuorvaneLiveError(kNoPreview);
  // The finite test also rejects NaN, which the comparison with zero would let through.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) throw QuorvaneLiveError(kNoPreview);
  const std::size_t frames = pcm.size() / channels / 2;
  PreviewBuffer buffer;
  buffer.sampleRate = sampleRate;
  buffer.channels.assign(channels, std::vector<float>(frames));
  // In stereo, frame 3 of the second channel is sample 3 * 2 + 1 = 7.
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      buffer.channels[c][i] = static_cast<float>(sampleAt(pcm, i * channels + c)) / 32768.0f;
  return buffer;
}

platform::Bytes QuorvaneVoiceSample::loadResourceSample(const std::string& name, std::uint64_t maxBytes,
                                                        const std::vector<std::filesystem::path>& resourceFolders) {
  const std::string fileName = name + ".pcm";
  std::filesystem::path found;
  // The first match ends both loops, whatever it is: a folder of that name is refused below, not
  // skipped in favour of a later candidate.
  for (const auto& folder : candidateFolders(resourceFolders)) {
    for (const auto& candidate : {folder / fileName, folder / "Resources" / fileName}) {
      std::error_code error;
      if (std::filesystem::exists(candidate, error)) {
        found = candidate;
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) throw QuorvaneLiveError(kResourceMissing);

  // A folder or device of that name has no file size.
  if (!std::filesystem::is_regular_file(found)) throw QuorvaneLiveError(kResourceMissing);
  const std::uintmax_t size = std::filesystem::file_size(found);
  if (size < 1 || size > maxBytes) throw QuorvaneLiveError(kResourceMissing);

  auto read = platform::files::read(found.string(), static_cast<std::size_t>(maxBytes));
  switch (read.status) {
    case platform::files::ReadStatus::ok:
      break;
    case platform::files::ReadStatus::tooLarge:  // it grew since its size was read
      throw QuorvaneLiveError(kResourceInvalid);
    case platform::files::ReadStatus::missing:
      throw std::system_error(ENOENT, std::generic_category(), "read");
    case platform::files::ReadStatus::failed:
      throw std::system_error(EIO, std::generic_category(), "read");
  }
  if (read.data.empty() || read.data.size() % 2 != 0) throw QuorvaneLiveError(kResourceInvalid);
  // A member of a local is not moved implicitly; without the explicit move the audio would be
  // copied.
  return std::move(read.data);
}
