#pragma once
// The user's voice sample: 24 kHz mono signed 16-bit little-endian PCM
// (48000 bytes a second, at most 20 s), graded before it may be uploaded,
// wrapped as WAV for the upload and played back as a preview.
//
// The functions here hold no state; failures throw QuorvaneLiveError with the
// user-facing text.
//
//   auto quality = QuorvaneVoiceSample::analyse(pcm);   // the 13-key grading
//   if (quality["acceptable"] == true) upload(QuorvaneVoiceSample::wavFile(pcm));

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/JsonFwd.h"

class QuorvaneVoiceSample {
 public:
  // 32-bit float samples, one vector per channel, for the preview player.
  struct PreviewBuffer {
    double sampleRate = 0;
    std::vector<std::vector<float>> channels;
    std::size_t frameLength() const { return channels.empty() ? 0 : channels.front().size(); }
  };

  // The quality dictionary: "sampleRate", "channels", "durationMs", "rmsDbfs",
  // "peakDbfs", "clippedFraction", "activeFraction", "acceptable",
  // "recommendedLength", "issues", "activityMethod", "contentRecognized",
  // "speakerAuthenticated". An empty sample grades (as too short, quiet and
  // inactive); an odd or longer than 20 s one throws "音色样本格式或时长无效".
  static platform::Json analyse(const platform::Bytes& pcm);

  // The 44-byte RIFF/WAVE header for 24 kHz mono 16-bit PCM, then the PCM.
  // The result is allocated once at its final size, so no stray copy of the
  // voice is left behind by a reallocation.
  static platform::Bytes wavFile(const platform::Bytes& pcm);

  // Interleaved 16-bit PCM as float channels (each sample × 2^-15). Throws
  // "无法准备试听音频" unless there are 1 or 2 channels, a positive finite rate
  // and whole frames.
  static PreviewBuffer previewBuffer(const platform::Bytes& pcm, std::uint32_t channels, double sampleRate);

  // Reads the raw PCM resource `name`.pcm of at most `maxBytes` bytes. The
  // application passes its resource folders in search order; after them come
  // the "*.bundle" folders inside each of them (by name). In each folder the
  // file is looked for at its top and then under "Resources/"; the first found
  // is used. Throws "当前安装包缺少有效的试听样本" when it is not found or its
  // size is outside 1 to `maxBytes`, "试听样本格式无效" when what was read is
  // empty, too long or of odd length, and the file system's error when a read fails.
  static platform::Bytes loadResourceSample(const std::string& name, std::uint64_t maxBytes,
                                            const std::vector<std::filesystem::path>& resourceFolders);
};
