#pragma once
// The live translation session: the one object that carries live translation
// for the whole life of the application.
//
// The desktop shell creates it once (`std::make_shared<QuorvaneLiveSession>()`),
// installs the callbacks it wants (each may stay empty: a missing callback is
// skipped, a missing `onPCM` refuses every piece), hands it the signed-in
// account with `configure`, and then drives it with the page's commands and
// the outputs' progress. After every change of its published state the
// session calls `onState` with `snapshot()`.
//
// Everything runs on the main thread, except the translated-speech jobs on
// `dspQueue`, which alone touch `dsp`. Late work captures a counter
// (`generation`, `laneEpochs`, `playbackEpoch`, `lanePlaybackEpochs`,
// `settingsGeneration`) and does nothing once it has moved.
//
// Tests build it with their own collaborators:
//
//   auto session = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{
//       defaults, [&](auto& user, auto& org, auto& center) { return makeHistory(user, org, center); }, queue});

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveClient.h"
#include "app/live/QuorvaneLiveTurn.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/runtime/Task.h"

class QuorvaneLiveDSPState;
class QuorvaneLiveHistory;
class QuorvaneLiveHistoryWriter;
namespace platform {
class Defaults;
class SerialQueue;
class HttpTransport;
}  // namespace platform

// Opens the call history of an identity (user, org, web centre); throws the
// history's error when it cannot.
using QuorvaneLiveHistoryFactory = std::function<std::shared_ptr<QuorvaneLiveHistory>(
    const std::string& user, const std::string& org, const std::string& center)>;

// What the session is built on; `standard()` is the application's.
struct QuorvaneLiveSessionServices {
  std::shared_ptr<platform::Defaults> defaults;
  QuorvaneLiveHistoryFactory makeHistory;
  std::shared_ptr<platform::SerialQueue> dspQueue;  // "com.quorvane.live.responses"
  // The web-centre HTTP session; none means every control request fails as unavailable.
  std::shared_ptr<platform::HttpTransport> http = nullptr;

  static QuorvaneLiveSessionServices standard();
};

class QuorvaneLiveSession : public std::enable_shared_from_this<QuorvaneLiveSession> {
 public:
  // "micOriginal", "micTranslated", "spkOriginal", "spkTranslated"; a missing flag is false.
  using PlaybackMap = std::map<std::string, bool>;

  // The playout of one translated response.
  struct Playout {
    std::string lane;
    std::string id;
    std::int64_t epoch = 0;
    std::int64_t playedBytes = 0;
    bool muted = false;
    bool ended = false;
    std::int64_t opened = 0;  // order of opening within the session
  };
  struct CallPreparation {
    std::string token;
    std::int64_t mode = 0;
  };
  // What a voice preview puts back when it ends.
  struct PreviewSettings {
    std::int64_t mode = 2;
    std::string localLanguage;
    std::string peerLanguage;
    PlaybackMap playback;
    double localGain = 1.0;
    double peerGain = 1.0;
    double speed = 1.0;
    double peerSpeed = 1.0;
  };

  // micOriginal and spkOriginal on, no translated speech: the headset's own sound.
  static PlaybackMap passThroughMap();
  // Face-to-face listening: only the other side's translated speech plays.
  static PlaybackMap listenMap();

  QuorvaneLiveSession();
  explicit QuorvaneLiveSession(QuorvaneLiveSessionServices services);
  ~QuorvaneLiveSession();
  QuorvaneLiveSession(const QuorvaneLiveSession&) = delete;
  QuorvaneLiveSession& operator=(const QuorvaneLiveSession&) = delete;

  // --- Callbacks and the preview sample, installed by the desktop shell.
  std::function<void(const platform::Json& state)> onState;
  std::function<bool(const std::string& lane, const std::string& responseID, const platform::Bytes& pcm)> onPCM;
  std::function<void(const std::string& lane, const std::optional<std::string>& responseID)> onCancelAudio;
  std::function<void(const std::string& lane, const std::string& responseID)> onAudioResponseEnded;
  std::function<std::int64_t(const std::string& lane)> onPlayoutQueueMS;
  std::function<bool(const std::string& responseID)> onPhoneResponsePending;  // never installed by the shell
  std::function<void(const PlaybackMap& playback)> onPlaybackChanged;
  std::function<void(double local, double peer)> onGainChanged;
  std::optional<platform::Bytes> previewFixture;

  // --- Account and readiness.
  bool translating = false;
  bool configured = false;
  std::string user;
  std::string org;
  std::string center;  // https, without trailing "/"
  std::string bearer;
  bool hardwareReady = false;
  bool hardwarePlaybackStarted = false;

  // --- Staleness counters.
  std::int64_t playbackEpoch = 0;
  std::map<std::string, std::int64_t> lanePlaybackEpochs;
  std::int64_t generation = 0;
  std::int64_t settingsGeneration = 0;
  std::map<std::string, std::int64_t> laneEpochs;

  // --- Lanes and the running call.
  std::map<std::string, std::shared_ptr<QuorvaneLiveClient>> clients;
  std::set<std::string> readyLanes;
  std::set<std::string> replacingLanes;
  platform::Json selection = platform::Json::object();
  platform::Json packet = platform::Json::object();
  platform::Json startOptions = platform::Json::object();
  std::vector<QuorvaneLiveTurn> turns;
  std::set<std::string> deletedTurns;
  std::string activeID;
  std::string lastStopReason;
  std::string cloudDetail;

  // --- Settings of the conversation.
  std::string purpose = "call";
  std::int64_t mode = 2;
  std::string localLanguage = "zh";
  std::string peerLanguage = "en";
  std::string conversationMode = "none";
  bool conversationTurnClosed = false;
  std::optional<PlaybackMap> conversationPlaybackReturn;
  std::int64_t languageRevision = 0;
  bool languageChanging = false;
  std::string peerVoice = "Raymond";
  std::string peerVoiceMode = "preset";
  bool peerVoicePreset = true;
  std::vector<std::string> voiceChoices;
  PlaybackMap playback = {{"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", false}, {"spkTranslated", true}};
  double speakerGain = 1.0;
  double localGain = 1.0;
  double peerGain = 1.0;
  double speed = 1.0;
  double peerSpeed = 1.0;

  // --- Time and quota.
  std::int64_t remainingSeconds = -1;
  double sessionStartedUptime = 0;
  std::int64_t remainingBase = -1;
  double remainingAt = 0;
  std::int64_t acceptedApprovedSeconds = 0;
  bool continuous = false;
  bool renewalAvailable = true;
  std::string renewalBlockedReason;

  // --- Counters of the running call (milliseconds are bytes * 1000 / 32000).
  std::optional<double> inputStartedAt;
  std::int64_t firstTextMS = -1;
  std::int64_t firstAudioMS = -1;
  std::map<std::string, std::int64_t> processedBytes;
  std::map<std::string, std::int64_t> hardwareBytes;
  std::map<std::string, std::int64_t> completedResponses;
  std::map<std::string, Playout> playouts;
  std::int64_t playoutsOpened = 0;  // gives each new record its `opened`
  std::map<std::string, double> queueEmptySince;
  double playoutSettleSeconds = 0.3;
  std::map<std::string, bool> previewResults;
  std::map<std::string, std::int64_t> droppedInputBytes;
  std::map<std::string, platform::Json> retainedInputMetrics;
  std::map<std::string, std::int64_t> playoutQueueMS;
  std::map<std::string, double> playbackSpeeds;
  std::int64_t discardedBytes = 0;
  std::int64_t speechPackets = 0;
  std::string playoutFailureCode;
  bool previewInputComplete = false;
  bool previewComplete = false;

  // --- Call record.
  std::string historyMode = "call";
  double recordStartedAt = 0;  // milliseconds since 1970
  bool retainText = true;
  std::shared_ptr<QuorvaneLiveHistory> history;

  // --- Tasks (an empty handle when idle).
  platform::TaskHandle tickTask;
  platform::TaskHandle fixtureTask;
  platform::TaskHandle saveTask;
  platform::TaskHandle finishTask;

  // --- Output backlog and cancellation.
  bool playoutDraining = false;
  std::int64_t pendingDSP = 0;
  std::int64_t pendingDSPBytes = 0;
  std::optional<CallPreparation> callPreparation;  // nothing sets it
  std::set<std::string> cancelledAudio;
  bool audioOutputIncomplete = false;
  std::int64_t pendingPlaybackAtStopMS = 0;
  std::vector<std::string> cancelledAudioOrder;
  std::map<std::string, std::int64_t> cancelledResponses;
  std::optional<PreviewSettings> previewSettingsReturn;

  // --- Publishing and processing (fixed at construction).
  double lastPublishedAt = 0;
  const std::shared_ptr<platform::SerialQueue> dspQueue;
  const std::shared_ptr<QuorvaneLiveDSPState> dsp;
  // The web-centre HTTP session (8 s request, 10 s resource time-outs, no redirects).
  const std::shared_ptr<platform::HttpTransport> http;

  // --- Account, readiness, publishing (QuorvaneLiveSession.cpp).
  // Throws QuorvaneLiveError "请登录并使用有效的 HTTPS Center", or the history's error.
  void configure(const std::string& user, const std::string& org, const std::string& center, const std::string& bearer);
  void reset(const std::string& reason);
  void setHardwareReady(bool ready);
  void publish();
  void publish(bool throttled);
  void startTickTask(std::int64_t generation);
  static std::optional<std::int64_t> maxValue(const std::map<std::string, std::int64_t>& values);

  // --- The state dictionary (QuorvaneLiveSessionState.cpp).
  platform::Json snapshot() const;

  // --- Settings and start options (QuorvaneLiveSessionSettings.cpp).
  void loadSettings();
  void saveSettings();
  void setStartOptions(const std::string& user, const std::string& org, const std::string& json);
  void setGain(double local, double peer);
  void setPlaybackSpeeds(double local, double peer);
  void setDraftSettings(std::int64_t mode, const std::string& local, const std::string& peer);

  // --- Starting (QuorvaneLiveSessionStart.cpp).
  // Starts a call, or a voice preview, from the web centre's session answer
  // (JSON text) and opens its lanes. Never suspends: the lanes connect on their
  // own and report as lane events. A refused start throws QuorvaneLiveError
  // (or the parser's error) and changes nothing; a lane that cannot be opened
  // stops the new call with "start_failed" and its error is rethrown.
  void start(const std::string& text);
  // At most 65536 bytes of a JSON object; throws "翻译会话数据无效", or the
  // parser's error for malformed text.
  static platform::Json decodeJSONObject(const std::string& text);
  // Throws "翻译会话或短期通道票据无效" for the first field that fails, or
  // "译声语速无效" for a playback speed out of range.
  static void validateSessionAnswer(const platform::Json& answer);
  // Creates, registers and connects the client of one lane of `activeID`,
  // under a new epoch of the lane; throws "翻译通道票据无效",
  // "Center 地址无效" or "翻译通道地址无效".
  void openLane(const std::string& lane, const platform::Json& answer);
  // A lane became ready: once every client is, the call counts as connected
  // and playback is switched on (once per call). Does not publish.
  void lanesReady();

  // --- Uplink speech (QuorvaneLiveSessionUplink.cpp).
  // One block of a lane's microphone speech (16 kHz mono 16-bit PCM), taken
  // only while the lane is ready and the call wants that lane's input.
  void ingest(const std::string& lane, const platform::Bytes& pcm);

  // --- Lane events (QuorvaneLiveSessionEvents.cpp).
  static constexpr std::size_t kMaxTurns = 200;
  static constexpr std::size_t kMaxCancelledResponses = 512;
  // Open responses per lane, as many as the lane has decoders: a cloud that
  // opens ever-new responses and never ends them costs the oldest one.
  static constexpr std::size_t kMaxOpenResponses = QuorvaneLiveDecoders::kLimit;
  static constexpr std::int64_t kDrainBurstJobs = 16;  // pending jobs from which a lane waits
  // "<lane epoch>:<cloud turn>", a turn's `sourceID`.
  static std::string turnSourceID(std::int64_t laneEpoch, const std::string& turn);
  // "<lane>:<sourceID>", remembered in `deletedTurns`.
  static std::string deletedTurnKey(const std::string& lane, const std::string& sourceID);
  // "<generation>:<lane>:<lane epoch>:<response id>": keys playouts, cancelled
  // responses and the per-response processing state.
  static std::string responseKey(std::int64_t generation, const std::string& lane, std::int64_t laneEpoch,
                                 const std::string& responseID);
  // The same key written into `key`, reusing its storage.
  static void assignResponseKey(std::string& key, std::int64_t generation, const std::string& lane,
                                std::int64_t laneEpoch, const std::string& responseID);
  // A lane client's `onEvent`: hands events to `handleEvent` only while the
  // session lives and both its generation and the lane's epoch are still the
  // ones captured here.
  static std::function<void(const QuorvaneLiveEvent&)> laneEventSink(std::weak_ptr<QuorvaneLiveSession> weak,
                                                                     std::int64_t generation, std::string lane,
                                                                     std::int64_t laneEpoch);
  void handleEvent(const std::string& lane, const QuorvaneLiveEvent& event, std::int64_t laneEpoch);
  // A cloud "session.state" message.
  void handleSessionMessage(const platform::Json& message);
  // A lane client's `drainIfBusy`: from 16 pending processing jobs on, returns
  // only after the jobs queued before it and their results on the main thread.
  static platform::Task<> drainBurst(std::weak_ptr<QuorvaneLiveSession> weak);
  std::size_t appendTurn(const std::string& lane, const std::string& sourceID);
  void clearTurns();

  // --- Stopping (QuorvaneLiveSessionStop.cpp).
  // Ends the running translation and reports the stop to the web centre in
  // the background; does nothing when none runs, or from inside a stop (its
  // callbacks may reach it again).
  void stop(const std::string& reason, const std::optional<std::string>& detail = std::nullopt);
  void teardown();
  // An output cannot take more: stop taking input, let the queued speech play
  // out (at most 65 s), then stop with "hardware_playout_error".
  void handleDesktopQueueFull(const std::string& message);
  // An output was lost or fell behind: stop with "hardware_playout_error".
  void handleHardwarePlayoutFailure(const std::string& message);
  // The stop report: sent up to three times, 1 s and 2 s apart, applied only
  // to the stopped call (`generation` + 1, same live id).
  static platform::Task<> finishOnServer(std::weak_ptr<QuorvaneLiveSession> weak, platform::HttpRequest request,
                                         std::int64_t generation, std::string liveID);
  // The drain watch (`finishTask`): polls the outputs every 50 ms.
  static platform::Task<> watchPlayoutDrain(std::weak_ptr<QuorvaneLiveSession> weak, std::int64_t generation,
                                            double deadline);
  bool stopping = false;  // a stop is running

  // --- Translated speech (QuorvaneLiveSessionSpeech.cpp).
  // One chunk of cloud speech (24 kHz) of a response, or its end (an empty
  // chunk with `end`), for processing on the responses queue.
  void submitAudio(const platform::Bytes& chunk, const std::string& lane, const std::string& responseID,
                   std::int64_t laneEpoch, bool end);
  // As submitAudio, with the response key when the caller has built it already.
  void queueSpeech(const platform::Bytes& chunk, const std::string& lane, const std::string& responseID,
                   std::int64_t laneEpoch, bool end, const std::string* key);
  struct SpeechJob;  // built on the main thread, processed on the responses queue, delivered on the main thread
  // Responses queue: one job through its response's processor.
  static void processAudio(std::shared_ptr<SpeechJob> job);
  // Main thread: one result to the output, unless it is no longer current.
  static void deliverProcessedAudio(std::shared_ptr<SpeechJob> job);
  void deliverSpeech(const SpeechJob& job);
  // Jobs whose results have been delivered, for reuse, one list per lane (main thread).
  std::array<std::vector<std::shared_ptr<SpeechJob>>, 2> spareSpeechJobs;

  // --- Playout accounting (QuorvaneLiveSessionPlayout.cpp).
  // Reports the lane's ended responses "done" once its output has stayed empty
  // for `playoutSettleSeconds`; true when it has.
  bool settlePlayouts(const std::string& lane, double now);
  // Tells the cloud, on the record's lane connection, how a response was played ("done" or "failed").
  void reportPlayout(const Playout& playout, const std::string& status);
  // Output progress from the desktop shell.
  void noteSubmitted(const std::string& lane, std::int64_t bytes, std::int64_t queueMS, std::int64_t packets);
  void noteDiscarded(const std::string& lane, std::int64_t bytes);
  // Cancels every open response of the lane, showing `message`.
  void cancelResponse(const std::string& lane, const std::string& message);
  // Reports every open response of the lane "failed" and forgets it (a talk turn begins).
  void failLanePlayouts(const std::string& lane);
  // Marks every open response of the lane muted, its count restarted (translated voice switched off).
  void muteLanePlayouts(const std::string& lane);
  // Milliseconds still queued on the lane's output: `onPlayoutQueueMS` when
  // installed, else the depth last reported; never negative.
  std::int64_t outputQueueMS(const std::string& lane) const;

  // --- Web-centre control requests (QuorvaneLiveSessionControl.cpp).
  // An authorised request to `center` + `path`; throws QuorvaneLiveError
  // "请先登录当前企业" when not configured or the URL is invalid.
  platform::HttpRequest makeRequest(const std::string& path, const std::string& method,
                                    const std::optional<platform::Json>& body = std::nullopt) const;
  // The answer as a JSON object. Throws QuorvaneLiveControlFailure (a refusal
  // by status, no usable answer, more than 1 MiB), the transport's URLError,
  // or the JSON parser's error.
  static platform::Task<platform::Json> send(std::weak_ptr<QuorvaneLiveSession> weak, platform::HttpRequest request);
  // `send` up to the body: the status mapped and the size checked, not parsed.
  static platform::Task<platform::HttpResponse> exchange(std::weak_ptr<QuorvaneLiveSession> weak,
                                                         platform::HttpRequest request);
  static platform::Json answerObject(const platform::Bytes& body);

  // --- Routing and conversation mode (QuorvaneLiveSessionRouting.cpp).
  // The lanes of a lane mode, in opening order: 0 "local", 1 "peer", 2 both.
  static std::vector<std::string> lanesOf(std::int64_t mode);
  void applyRouting(std::int64_t mode);
  // The page's routing map ("setPlaybackAsync"). Ignored face to face. A lane
  // whose translated speech goes off has its queued speech cancelled; while
  // the lanes are not ready the shell still hears only the preparation map.
  void setPlayback(bool micOriginal, bool micTranslated, bool spkOriginal, bool spkTranslated);
  // "talk" or "listen" in a face-to-face call ("setConversationModeAsync");
  // throws "请先开始面对面翻译" outside one (or while the output drains) and
  // "无效的面对面模式" for any other mode; a command that changes nothing
  // does not publish.
  void setConversationMode(const std::string& mode);
  bool isHandsFree() const;
  void endTalkTurn();
  // Whether the preparation map passes the user's own voice.
  bool micOriginalEnabled() const;
  // Sends the preparation map (original sound only) until the lanes are ready.
  void publishMicRouting();

  // --- Live language and voice change (QuorvaneLiveSessionLiveChange.cpp).
  // The page's "setLanguagesAsync" and "setPeerVoiceAsync". Idle, the choice
  // is kept for the next start; during a call the web centre must agree and
  // only the lanes it names are reconnected. Throw QuorvaneLiveError with the
  // user's message, the request's failure, or QuorvaneLiveSettingsChangeCancelled
  // when the call ended or a newer change began while the web centre answered.
  //
  //   co_await QuorvaneLiveSession::setLanguages(session, "zh", "ja");
  static platform::Task<> setLanguages(std::weak_ptr<QuorvaneLiveSession> weak, std::string local, std::string peer);
  static platform::Task<> setPeerVoice(std::weak_ptr<QuorvaneLiveSession> weak, std::string voice, std::string mode);
  // Changes the running call's languages, and its peer voice when one is given.
  static platform::Task<> changeLiveSettings(std::weak_ptr<QuorvaneLiveSession> weak, std::string local,
                                             std::string peer, std::optional<std::string> voice,
                                             std::optional<std::string> voiceMode);
  // Ends the change of these counters, unless a stop or a newer change moved them.
  void finishSettingsChange(std::int64_t generation, std::int64_t settingsGeneration);
  // The lanes a change answer asks to reconnect: its "local" and "peer"
  // entries that the call has, once each, in its order; else every lane.
  std::vector<std::string> lanesToReconnect(const platform::Json& answer) const;
  // A current change's answer: checked, taken, and its lanes reconnected.
  // Throws what stops the call, or "翻译设置会话不匹配".
  void applyLiveSettings(platform::Json answer, const std::string& local, const std::string& peer);

  // --- Voice preview (QuorvaneLiveSessionPreview.cpp).
  // Feeds `previewFixture` up the preview's lanes once they are ready.
  void startPreviewFixture();

  // --- Call history (QuorvaneLiveSessionHistory.cpp).
  void scheduleHistorySave(bool immediate);
  platform::Json historyRecords() const;
  void clearHistory();
  void removeHistory(const std::string& id);
  // For the shell's quit, after its shutdown has stopped and reset the
  // session: blocks until every call-history save made so far has reached its
  // file (also the saves of an account a reset has signed out, whose history
  // the session no longer holds), or until `deadline`. True when nothing is
  // left to write; the process may end then without losing the last call.
  //   session->reset("service_shutdown");
  //   session->finishHistoryWrites(std::chrono::steady_clock::now() + std::chrono::seconds(4));
  bool finishHistoryWrites(std::chrono::steady_clock::time_point deadline);

 private:
  static platform::Task<> tickLoop(std::weak_ptr<QuorvaneLiveSession> weak, std::int64_t generation);
  static platform::Task<> runPreviewFixture(std::weak_ptr<QuorvaneLiveSession> weak, platform::Bytes fixture,
                                           std::int64_t generation, std::vector<std::string> lanes);
  static platform::Task<> delayedHistorySave(std::weak_ptr<QuorvaneLiveSession> weak, std::int64_t generation);
  std::string settingsKey() const;
  std::string startOptionsKey() const;

  const std::shared_ptr<platform::Defaults> defaults_;
  const QuorvaneLiveHistoryFactory makeHistory_;
  // The writers of every history opened; one lives on while it still has a save to write.
  std::vector<std::weak_ptr<QuorvaneLiveHistoryWriter>> historyWriters_;
};
