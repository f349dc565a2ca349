#pragma once
// DesktopModel: the application's one central object. It owns the translation
// session, the headset link, the default-device router, the room audio and the
// voice sample; it opens the outputs of each face-to-face translation; it
// serves the page's "headset.call" commands; and it sends the page its events,
// above all "headset.state" after every change of the session or the headset.
//
// The application makes exactly one, on the main thread, and keeps it for the
// whole run; the web host holds it strongly and installs the event closure:
//
//   auto model = DesktopModel::make(DesktopModel::Services::standard(arguments, resourceFolders));
//   auto web = DesktopWeb::make(model, environment);         // model->setEmit(...)
//   model->observe([&] { menu.update(model->snapshot(), model->floating()); });
//   ...
//   co_await model->disconnect();    // system sleep
//   model->refreshUSB();             // wake
//   co_await model->shutdown();      // quit, then session->finishHistoryWrites(...)
//
// Tests give it their own services (see Services) over the simulated headset,
// the fake audio system and the in-memory USB registry.
//
// Everything runs on the main thread. Every closure the model installs on
// another object holds the model weakly and does nothing once it is gone; its
// tasks hold it weakly too and never across a wait. Stale work is recognised
// by `revision`, which moves only at `disconnect` and `shutdown`, and by
// `identity` and `connectionSerial`; the callbacks of a face-to-face
// translation's outputs act only while the reporting object is still the
// current output, and keep it alive until they return.
//
// The fields are public so that the application, the later room, diagnostics
// and audio-path commands and the tests can read them; the model's own code
// and those commands write them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/audio/DesktopAudioRoute.h"
#include "app/audio/DesktopConversationAudio.h"
#include "app/audio/DesktopRoomAudio.h"
#include "app/audio/DesktopRoomFrames.h"
#include "app/audio/QuorvaneVoiceSample.h"
#include "app/live/QuorvaneLiveSession.h"
#include "app/shell/DesktopEndpoints.h"
#include "app/shell/DesktopStateText.h"
#include "app/shell/DesktopWebModel.h"
#include "headset/K7HardwareLink.h"
#include "headset/K7USBPlayback.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/SystemSettings.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"

class DesktopModel;
class QuorvaneAudioDiagnostics;

// The floating caption panel as the model drives it. The application's panel
// implements it; until the model first needs it, there is none.
class DesktopCaptionPanel {
 public:
  virtual ~DesktopCaptionPanel() = default;
  // Makes the panel on first use and brings it to the front.
  virtual void show() = 0;
  // Hides the panel, when there is one.
  virtual void orderOut() = 0;
};

class DesktopModel final : public DesktopWebModel, public std::enable_shared_from_this<DesktopModel> {
 public:
  using Args = std::vector<std::string>;
  using Weak = std::weak_ptr<DesktopModel>;
  using ObserverID = std::uint64_t;

  static constexpr const char* kUnsupportedCommand = "此设备不支持该音频操作";
  static constexpr const char* kMicrophoneRefused = "请在系统设置中允许麦克风";
  static constexpr const char* kSpeakerGainOutOfRange = "外放音量超出范围";
  static constexpr const char* kSampleBusy = "请结束当前音频后再使用音色样本";
  static constexpr const char* kSyntheticSampleDebugOnly = "合成验收样本仅限调试构建";
  static constexpr const char* kAudioBusy = "请先结束当前音频";
  static constexpr const char* kNoAdapter = "未检测到耳机，请将耳机接入这台 Mac 后重试";
  static constexpr const char* kTwoAdapters = "请只保留一副耳机接入这台 Mac";
  static constexpr const char* kNoUniqueHeadset = "耳机暂时无法连接，请重新插入后重试";
  static constexpr const char* kAdapterUnplugged = "耳机已拔出，请重新接入这台 Mac";
  static constexpr const char* kStartBusy = "请连接耳机并结束其他音频后重试";
  static constexpr const char* kEarbudLost = "K7 USB 音频输出已断开，请重新连接耳机";
  static constexpr const char* kBacklog = "译声积压超过一分钟，已停止输入，将播完已排队译声；后续内容未播放";

  static constexpr double kWatchdogSeconds = 1.0;
  static constexpr int kWatchdogMisses = 3;  // consecutive missed checks that end a connection
  static constexpr double kAttachmentSeconds = 1.0;
  static constexpr std::uint64_t kPreviewSampleBytes = 960000;
  static constexpr std::int64_t kSpeechBytesPerSecond = 32000;

  // What the model is built on. `standard` is the application's; tests fill
  // in their own doubles.
  struct Services {
    // The launch arguments: one exactly "--staging" selects the staging web centre.
    std::vector<std::string> arguments;
    std::string productionCenter = kDesktopProductionCenter;
    std::string stagingCenter = kDesktopStagingCenter;
    // The folders searched for the preview voice sample "sample.pcm".
    std::vector<std::filesystem::path> resourceFolders;
    QuorvaneLiveSessionServices session;
    K7MacSDK::K7HardwareLink::Services link;
    QuorvaneVoiceSample::UploadTransportFactory uploadTransport = platform::standardHttpTransport;
    // Makes the caption panel the first time the model shows it; none: no panel.
    std::function<std::shared_ptr<DesktopCaptionPanel>(Weak model)> makeCaptions;
    // "openSystemSettingsAsync".
    std::function<bool(platform::SettingsPane)> openSettings = platform::openSystemSettings;
    // The folder of the audio diagnostics file; empty: the user's cache
    // folder + the bundle identifier. Made 0700 on first use.
    std::filesystem::path diagnosticsFolder;
    // The diagnostics writer's queue; none: a worker thread of its own.
    std::shared_ptr<platform::SerialQueue> diagnosticsQueue;

    // The installed platform layers, the session's standard services, the link's own codec threads.
    static Services standard(std::vector<std::string> arguments, std::vector<std::filesystem::path> resourceFolders);
  };

  // Main thread. Needs the audio system, the USB registry and the application
  // activity installed (the voice sample, the router and the room audio are
  // made here). Installs every callback; emits nothing.
  static std::shared_ptr<DesktopModel> make(Services services);
  ~DesktopModel() override;
  DesktopModel(const DesktopModel&) = delete;
  DesktopModel& operator=(const DesktopModel&) = delete;

  // --- The web host's seam.
  std::string center() const override { return center_; }
  void setEmit(EmitClosure emit) override { emit_ = std::move(emit); }
  // "headset.call": one of the 37 page commands, by exact name.
  platform::Task<platform::Json> call(std::string method, std::vector<std::string> args) override;
  // "room.call": the room protocol.
  platform::Task<platform::Json> roomCall(platform::Json payload) override;

  // --- Events.
  // Sends one event: the payload as compact JSON text. Dropped while no
  // closure is installed.
  void emit(const std::string& type, const platform::Json& payload);
  // "headset.state" with the state as it is now.
  void emitHeadsetState();

  // --- What the user interface observes.
  // The session's latest published state dictionary (an empty object before the first).
  const platform::Json& snapshot() const { return stateText_.kept(); }
  // Its "turns" when they are an array of dictionaries, else an empty array.
  const platform::Json& turns() const { return stateText_.keptTurns(); }
  // Whether the floating caption panel is shown.
  bool floating() const { return floating_; }
  // `observer` runs after every change of `snapshot` or `floating`.
  ObserverID observe(std::function<void()> observer);
  void unobserve(ObserverID id);
  void hideOverlay();
  void toggleOverlay();
  // The caption panel, made on first use; none without a panel factory.
  DesktopCaptionPanel* captions();

  // --- Headset connection lifecycle.
  // The headset state dictionary: the session's state, the link's metadata
  // over it and the model's five keys over both.
  platform::Json headsetState() const;
  // The model's five keys over the link's metadata: what lies over the session's state.
  platform::Json stateOverlay() const;
  // Connects the headset of the one attached adapter; returns once the link
  // is asked to connect and the watchdog runs. Throws DesktopFailure, the
  // link's K7HardwareError, or CancellationError when stale.
  platform::Task<> connectHeadset(std::int64_t revision);
  void startAttachmentMonitor();
  // Stops every audio use, returns the headset to its own sound, disconnects.
  platform::Task<> disconnect();
  void refreshUSB();
  // Signs out and disconnects.
  platform::Task<> shutdown();

  // --- Translation start and the outputs of a face-to-face translation.
  platform::Task<> startTranslation(std::string options);
  void teardownConversation();
  void syncConversationListening();

  // --- The external-audio claim.
  // Takes the claim with a fresh token and returns it.
  std::string claimExternalAudio();
  // Gives the claim back when it holds exactly `token`; whether it did.
  bool releaseExternalAudio(const std::string& token);

  // --- The local audio-path test: the running test's audio holds a claim of
  // its own, which only the test gives back.
  // `audio` becomes the running test: the peak restarts and the test takes the claim.
  void beginAudioPathTest(std::shared_ptr<DesktopConversationAudio> audio);
  // Ends the running test (only when it is `audio`, if given): its audio is
  // stopped and its claim given back if it still holds it. Whether one ended.
  bool endAudioPathTest(const std::shared_ptr<DesktopConversationAudio>& audio = nullptr);
  // "checkAudioPathAsync": "cancel", "level", "read", "input" or "output".
  platform::Task<platform::Json> checkAudioPath(std::string kind);
  // The input test's level meter: raises `testPeak` by one microphone frame.
  void measureTestLevel(const platform::Bytes& frame);
  // The automatic stop of one test, 5.5 s (input) or 0.9 s after it began.
  static platform::Task<> scheduleTestStop(Weak weak, std::weak_ptr<DesktopConversationAudio> audio, bool input);

  // --- Diagnostics: one entry after every headset change.
  void recordDiagnostics();
  // The recorder, made on first use with its folder.
  QuorvaneAudioDiagnostics& audioDiagnostics();

  // --- Page arguments.
  // The argument at `index`; URLError badURL when there is none.
  static const std::string& argument(std::size_t index, const Args& args);
  // A decimal number read in the C locale whatever the process's locale; the
  // whole text, no leading white space, finite. URLError badURL otherwise.
  static double parseFiniteDouble(std::size_t index, const Args& args);
  // A decimal 64-bit integer with an optional sign; `substitute` when the
  // text is not one. URLError badURL when missing.
  static std::int64_t parseInteger(std::size_t index, const Args& args, std::int64_t substitute);
  // True only for exactly "true". URLError badURL when missing.
  static bool parseBoolean(std::size_t index, const Args& args);

  // --- Fields, in the model's order.
  std::vector<std::string> identity;  // [user, org], or empty when signed out
  std::int64_t revision = 0;
  std::shared_ptr<DesktopConversationAudio> conversationAudio;
  const std::shared_ptr<QuorvaneVoiceSample> sample;
  std::string bearer;
  std::optional<std::string> externalAudio;
  bool preparingConversation = false;
  std::shared_ptr<K7MacSDK::K7USBPlayback> earbudOutput;
  double gainPeer = 1.0;
  const std::shared_ptr<DesktopRoomAudio> roomAudio;
  std::shared_ptr<DesktopRoomFrames> roomFrames;
  platform::TaskHandle hardwareMonitor;
  std::optional<std::string> connectionSerial;
  const std::shared_ptr<DesktopAudioRoute> audioRoute;
  const std::shared_ptr<QuorvaneLiveSession> session;
  const std::shared_ptr<K7MacSDK::K7HardwareLink> headset;
  std::set<std::string> usb;
  platform::TaskHandle attachmentMonitor;
  std::shared_ptr<DesktopConversationAudio> testAudio;
  double testPeak = 0;
  std::string testToken;  // the claim of the running test
  bool roomRoute = false;  // the room playback's last reported privacy

  // --- The installed callbacks (public for the tests that call them directly).
  void handleSessionState(const platform::Json& state);
  void handleHeadsetChange();
  void handleHeadsetPlayoutFailure(const std::string& message);
  void handleHeadsetFailure(const std::string& message);
  void forwardVoiceSampleState(const std::string& json);
  void handleRouteChange(bool privateDefault);
  // Speech routing by conversation mode.
  bool routeTranslatedPCM(const std::string& lane, const std::string& response, const platform::Bytes& pcm);
  std::int64_t playoutQueueMS(const std::string& lane) const;
  void cancelOutputAudio(const std::string& lane, const std::optional<std::string>& response);
  void finishOutputResponse(const std::string& lane, const std::string& response);
  void applyGains(double local, double peer);
  void applyPlaybackRouting(const QuorvaneLiveSession::PlaybackMap& routing);
  void forwardHeadsetInput(const std::string& lane, const platform::Bytes& pcm);
  void noteHeadsetSubmitted(const std::string& lane, std::int64_t laneBytes, std::int64_t engineQueueMS,
                            std::int64_t hadSignal);
  void noteHeadsetDiscarded(const std::string& lane, std::int64_t bytes);
  // The outputs of a face-to-face translation.
  void noteEarbudRendered(std::int64_t bytes, std::int64_t queueMS);
  void handleEarbudFailure();
  void forwardMacInput(const DesktopConversationAudio& audio, const platform::Bytes& pcm);
  void noteMacPlayed(std::int64_t bytes, std::int64_t remainingMS);
  void handleMacPlaybackFailure(const std::string& message);

 private:
  explicit DesktopModel(Services& services);
  void install(const Services& services);
  void notifyObservers();
  // "headset.state" from `state`, or from the kept state when none.
  void emitHeadsetStateOf(const platform::Json* state);
  // Whether playback counts as on: translating, started and not stopped.
  bool playbackEnabled() const;
  // The output callbacks act only while `output` is still the model's
  // current one (`field`), and hold it for the whole call.
  template <class Output, class F>
  auto whileCurrent(const std::shared_ptr<Output>& output, std::shared_ptr<Output> DesktopModel::*field, F fn);
  void installEarbudCallbacks(const std::shared_ptr<K7MacSDK::K7USBPlayback>& output);
  void installMacCallbacks(const std::shared_ptr<DesktopConversationAudio>& audio);

  static platform::Task<> connectTask(Weak weak, std::int64_t revision);
  static platform::Task<> hardwareWatchdog(Weak weak, std::int64_t revision, std::string serial);
  static platform::Task<> attachmentLoop(Weak weak);
  static platform::Task<> disconnectTask(Weak weak);
  static platform::Task<> shutdownTask(Weak weak);
  static platform::Task<> startTask(Weak weak, std::string options);
  static platform::Task<platform::Json> dispatch(Weak weak, std::string method, Args args);

  const std::string center_;
  EmitClosure emit_;
  DesktopStateText stateText_;  // the observable snapshot and the writer of "headset.state"
  bool floating_ = false;
  std::shared_ptr<DesktopCaptionPanel> captions_;
  std::function<std::shared_ptr<DesktopCaptionPanel>(Weak)> makeCaptions_;
  std::function<bool(platform::SettingsPane)> openSettings_;
  const bool formalEnvironment_;  // the web centre is the production one
  std::filesystem::path diagnosticsFolder_;
  std::shared_ptr<platform::SerialQueue> diagnosticsQueue_;
  std::shared_ptr<QuorvaneAudioDiagnostics> audioDiagnostics_;
  std::map<ObserverID, std::function<void()>> observers_;
  ObserverID nextObserver_ = 1;
  std::uint64_t publishes_ = 0;  // session states received

  friend struct DesktopModelCommands;
};
