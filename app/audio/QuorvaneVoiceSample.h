#pragma once
// The user's voice sample: recorded on the computer's own microphone, played
// back on its own speaker and uploaded to the web centre's voices for live
// translation.
//
// The sample is 24 kHz mono signed 16-bit little-endian PCM (48000 bytes a
// second) of 10, 15 or 20 s. The page drives the one instance through its
// commands; every change is published to `onState` as the state text, which
// the model forwards to the page as "headset.voiceSample". A recording or
// playback ends later on its own (a monitor polls it every 100 ms); the page
// learns the outcome from the published state.
//
//   auto voice = QuorvaneVoiceSample::create(shell.microphonePermission());
//   voice->onState = [model](const std::string& json) { model->emit("headset.voiceSample", {{"json", json}}); };
//   co_await voice->record(15);   // returns once the microphone records
//   ...
//   voice->play();                // returns once the speaker plays
//   auto answer = co_await voice->upload(center, org, token, name, consent);
//
// States: "empty", "recording", "ready", "playing", "uploading". Only `reset`
// moves `generation`; late work of a recording, playback or upload compares
// the generation it started with and drops itself when it moved. Failures are
// QuorvaneLiveError with the user-facing text, unless a system error (audio
// start, device route, network) passes through. Main thread only.
//
// The recording and playback stop, and the sample is discarded, when the
// application stops being active (platform::applicationActivity(), which
// must be installed before the first instance is made). The audio goes
// through the installed platform::audioSystem().
//
// Besides the object, four functions that hold no state and work on PCM
// bytes: grading, the WAV form, the preview buffer and the preview resource.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/QuorvaneForegroundAudioGuard.h"
#include "platform/Audio.h"
#include "platform/Bytes.h"
#include "platform/Http.h"
#include "platform/JsonFwd.h"
#include "platform/runtime/Task.h"

class QuorvaneSampleCapture;

class QuorvaneVoiceSample : public std::enable_shared_from_this<QuorvaneVoiceSample> {
 public:
  // Makes the HTTP session of one upload: the platform's own in the application.
  using UploadTransportFactory = std::function<std::shared_ptr<platform::HttpTransport>(platform::HttpConfiguration)>;

  static constexpr int kSampleRate = 24000;
  static constexpr std::int64_t kBytesPerSecond = 48000;
  static constexpr std::size_t kMaxAnswerBytes = 65536;
  static constexpr double kUploadTimeoutSeconds = 115;
  // Recording, playing and uploading refuse to start while the application is not active.
  static constexpr const char* kReturnToAppMessage = "请回到应用后重试";

  // Publishes nothing. Every recording first asks for the microphone
  // (platform::requestMicrophoneAccess).
  static std::shared_ptr<QuorvaneVoiceSample> create(
      UploadTransportFactory makeUploadTransport = platform::standardHttpTransport);
  ~QuorvaneVoiceSample();
  QuorvaneVoiceSample(const QuorvaneVoiceSample&) = delete;
  QuorvaneVoiceSample& operator=(const QuorvaneVoiceSample&) = delete;

  // Called with the state text after every published change.
  std::function<void(const std::string& json)> onState;

  const std::string& state() const { return state_; }
  // True while record waits for the microphone question and sets up.
  bool preparing() const { return preparing_; }
  // Recording, playing, uploading, or preparing a recording.
  bool isBusy() const;

  // The compact JSON object "state", "message", "origin", "elapsedMs",
  // "targetMs" and, once graded, "quality".
  std::string stateJSON() const;

  // Discards everything (a running recording, playback or upload, and the
  // sample, wiped) and publishes "empty".
  void reset();

  // Starts a recording of 10, 15 or 20 s; ends when the microphone records.
  // From "empty" or "ready" (the old sample is discarded first). A reset while
  // the microphone question is open ends it with CancellationError.
  platform::Task<> record(std::int64_t seconds);

  // Plays the sample on the computer's speaker; returns when it plays.
  void play();

  // Sends the graded sample to the web centre's voices and returns its answer
  // text. The state is "uploading" meanwhile; "empty" once the web centre took
  // the sample, "ready" again when anything failed.
  platform::Task<std::string> upload(std::string centerURL, std::string orgID, std::string token, std::string name,
                                     bool consent);

  // --- the functions of the sample's bytes -----------------------------------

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

 private:
  // The HTTP session of the running upload and its one request. Invalidating
  // cancels the request and lets the session go.
  struct UploadSession {
    std::shared_ptr<platform::HttpTransport> transport;
    std::shared_ptr<platform::HttpCall> call;
    void invalidate();
  };
  struct RecordingWatch;
  struct PlaybackWatch;

  explicit QuorvaneVoiceSample(UploadTransportFactory makeUploadTransport);

  void publish();
  void stopAudio();
  void invalidate(const std::string& message);
  bool isBusyState() const;
  // The steps of record around the microphone question; both throw.
  std::uint64_t beginRecording(std::int64_t seconds);
  void startRecording(std::uint64_t token, bool granted, std::int64_t seconds);
  // One tick of a monitor; false when the monitor ends.
  bool tick(const RecordingWatch& watch);
  bool tick(const PlaybackWatch& watch);
  void failRecording(const std::string& message);
  void failPlayback(const std::string& message);
  void playbackFinished(std::uint64_t token, std::uint64_t serial);
  // The checks of an upload and its request; throws the refusal.
  platform::HttpRequest uploadRequest(const std::string& centerURL, const std::string& orgID,
                                      const std::string& token, const std::string& name, bool consent) const;

  static platform::Task<> recording(std::weak_ptr<QuorvaneVoiceSample> weak, std::int64_t seconds);
  // The 100 ms loop of the recording or playback monitor.
  template <class Watch>
  static platform::Task<> monitor(std::weak_ptr<QuorvaneVoiceSample> weak, Watch watch);
  static platform::Task<std::string> uploading(std::weak_ptr<QuorvaneVoiceSample> weak, std::string centerURL,
                                               std::string orgID, std::string token, std::string name,
                                               bool consent);

  const UploadTransportFactory makeUploadTransport_;

  QuorvaneForegroundAudioGuard environment_;
  // The running recording's input, or the running playback's output and player.
  std::shared_ptr<platform::AudioInputStream> recorder_;
  std::shared_ptr<platform::AudioOutputStream> player_;
  std::shared_ptr<QuorvaneSampleCapture> capture_;
  platform::TaskHandle monitor_;
  std::shared_ptr<UploadSession> uploadSession_;
  std::optional<platform::Bytes> sample_;
  std::unique_ptr<platform::Json> quality_;
  std::string state_ = "empty";
  std::string message_;
  std::string origin_ = "recorded";
  std::string requestID_;
  std::int64_t elapsedMS_ = 0;
  std::int64_t targetMS_ = 0;
  std::uint64_t generation_ = 0;
  bool preparing_ = false;
  // Moves at every play, so that a late completion of an earlier playback
  // cannot end a newer one.
  std::uint64_t playSerial_ = 0;
};
