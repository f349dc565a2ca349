// The model's construction, its events, the session and headset handlers, the
// caption panel flag and the external-audio claim.

#include "app/shell/DesktopModel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/Url.h"
#include "platform/runtime/Guard.h"

using platform::Json;

namespace {

// Only an argument that is exactly "--staging" selects the staging centre, at any position in the
// list.
std::string chooseCenter(const DesktopModel::Services& services) {
  bool staging = std::find(services.arguments.begin(), services.arguments.end(), "--staging") != services.arguments.end();
  return staging ? services.stagingCenter : services.productionCenter;
}

// Compares hosts alone, so a different port or path still matches. The hasHost tests keep two URLs
// without a host from counting as equal, and text that does not parse never matches.
bool sameHost(const std::string& a, const std::string& b) {
  auto first = platform::Url::parse(a);
  auto second = platform::Url::parse(b);
  return first && second && first->hasHost && second->hasHost && first->host == second->host;
}

}  // namespace

DesktopModel::Services DesktopModel::Services::standard(std::vector<std::string> arguments,
                                                        std::vector<std::filesystem::path> resourceFolders) {
  Services services;
  services.arguments = std::move(arguments);
  services.resourceFolders = std::move(resourceFolders);
  services.session = QuorvaneLiveSessionServices::standard();
  return services;
}

// Built in two steps because weak_from_this, which install needs for its handlers, yields nothing
// until a shared_ptr owns the model. The constructor moves several members out of services, so
// install may read only those it leaves alone, such as resourceFolders.
std::shared_ptr<DesktopModel> DesktopModel::make(Services services) {
  std::shared_ptr<DesktopModel> model(new DesktopModel(services));
  model->install(services);
  return model;
}

// The constant objects come in this order: voice sample, room audio, router, session, link.
DesktopModel::DesktopModel(Services& services)
    : sample(QuorvaneVoiceSample::create(services.uploadTransport)),
      roomAudio(std::make_shared<DesktopRoomAudio>()),
      audioRoute(std::make_shared<DesktopAudioRoute>()),
      session(std::make_shared<QuorvaneLiveSession>(std::move(services.session))),
      headset(std::make_shared<K7MacSDK::K7HardwareLink>(std::move(services.link))),
      center_(chooseCenter(services)),
      makeCaptions_(std::move(services.makeCaptions)),
      openSettings_(std::move(services.openSettings)),
      formalEnvironment_(sameHost(center_, services.productionCenter)),
      diagnosticsFolder_(std::move(services.diagnosticsFolder)),
      diagnosticsQueue_(std::move(services.diagnosticsQueue)) {}

DesktopModel::~DesktopModel() {
  hardwareMonitor.cancel();
  attachmentMonitor.cancel();
  // The Mac audio objects do no teardown of their own.
  teardownConversation();
  // A path test runs on an audio object of its own, separate from the conversation's.
  if (testAudio) testAudio->stop();
}

void DesktopModel::install(const Services& services) {
  // The model owns the objects that store these handlers, so a strong pointer in them would form a
  // cycle and the model would never be destroyed.
  const Weak weak = weak_from_this();
  audioRoute->observeOutput(platform::guard(weak, [](DesktopModel& m, bool isPrivate) { m.handleRouteChange(isPrivate); }));
  sample->onState = platform::guard(weak, [](DesktopModel& m, const std::string& json) { m.forwardVoiceSampleState(json); });
  try {
    session->previewFixture = QuorvaneVoiceSample::loadResourceSample("sample", kPreviewSampleBytes, services.resourceFolders);
  } catch (const std::exception&) {
    session->previewFixture.reset();  // a preview then reports the missing sample
  }

  auto& s = *session;
  s.onState = platform::guard(weak, [](DesktopModel& m, const Json& state) { m.handleSessionState(state); });
  s.onPCM = platform::guard(weak, [](DesktopModel& m, const std::string& lane, const std::string& response,
                                     const platform::Bytes& pcm) { return m.routeTranslatedPCM(lane, response, pcm); });
  s.onPlayoutQueueMS = platform::guard(weak, [](DesktopModel& m, const std::string& lane) { return m.playoutQueueMS(lane); });
  s.onCancelAudio = platform::guard(weak, [](DesktopModel& m, const std::string& lane,
                                             const std::optional<std::string>& response) { m.cancelOutputAudio(lane, response); });
  s.onAudioResponseEnded = platform::guard(
      weak, [](DesktopModel& m, const std::string& lane, const std::string& response) { m.finishOutputResponse(lane, response); });
  s.onGainChanged = platform::guard(weak, [](DesktopModel& m, double local, double peer) { m.applyGains(local, peer); });
  s.onPlaybackChanged = platform::guard(
      weak, [](DesktopModel& m, const QuorvaneLiveSession::PlaybackMap& routing) { m.applyPlaybackRouting(routing); });

  auto& link = *headset;
  link.onChange = platform::guard(weak, [](DesktopModel& m) { m.handleHeadsetChange(); });
  link.onInput = platform::guard(
      weak, [](DesktopModel& m, const std::string& lane, const platform::Bytes& pcm) { m.forwardHeadsetInput(lane, pcm); });
  link.onSubmitted = platform::guard(weak, [](DesktopModel& m, const std::string& lane, std::int64_t laneBytes,
                                              std::int64_t engineQueueMS, std::int64_t hadSignal) {
    m.noteHeadsetSubmitted(lane, laneBytes, engineQueueMS, hadSignal);
  });
  link.onDiscardedPCM = platform::guard(
      weak, [](DesktopModel& m, const std::string& lane, std::int64_t bytes) { m.noteHeadsetDiscarded(lane, bytes); });
  link.onPlayoutFailure = platform::guard(weak, [](DesktopModel& m, const std::string& message) { m.handleHeadsetPlayoutFailure(message); });
  link.onFailure = platform::guard(weak, [](DesktopModel& m, const std::string& message) { m.handleHeadsetFailure(message); });
}

// --- events ------------------------------------------------------------------

void DesktopModel::emit(const std::string& type, const Json& payload) {
  // Without a receiver the payload is not even serialised.
  if (!emit_) return;
  // Never fails: non-finite numbers become null and ill-formed UTF-8 is replaced,
  // so one bad metric cannot silence every later state.
  emit_(type, platform::json::dump(payload));
}

// Takes a fresh snapshot, for changes that may not have come with a session publish, such as
// showing or hiding the caption panel.
void DesktopModel::emitHeadsetState() {
  if (!emit_) return;
  const Json state = session->snapshot();
  emitHeadsetStateOf(&state);
}

// With a null state the text kept at the last publish is reused and only the overlay is computed
// anew, which saves a snapshot. The kept text is dereferenced, so null is valid only once
// handleSessionState has kept a state.
void DesktopModel::emitHeadsetStateOf(const Json* state) {
  if (!emit_) return;
  const Json overlay = stateOverlay();
  if (state) {
    emit_("headset.state", stateText_.write(*state, overlay));
  } else {
    auto text = stateText_.writeKept(overlay);
    emit_("headset.state", *text);
  }
}

// --- the session and the headset ---------------------------------------------

void DesktopModel::handleSessionState(const Json& state) {
  // Counted so that handleHeadsetChange can tell whether its own call led to a publish. The state
  // is kept before observers run and before the closing emit, which reads the kept text.
  ++publishes_;
  stateText_.keep(state);
  notifyObservers();
  syncConversationListening();
  // What the session has just published is its state now: nothing of the
  // session runs between the publish and here without publishing again.
  emitHeadsetStateOf(nullptr);
}

void DesktopModel::handleHeadsetChange() {
  // Runs before the session hears of the change, whenever there is no connection or its link is
  // not ready.
  if (!connectionSerial || !headset->linkReady()) audioRoute->restoreDefaults();
  const auto before = publishes_;
  // Always publishes, which sends the first "headset.state" of this change.
  session->setHardwareReady(connectionSerial.has_value() && headset->linkReady());
  // If the count was 7 and setHardwareReady published once, it is now 8: the kept text is current
  // and is sent again with a new overlay. If it is still 7, the kept text may be out of date, so a
  // snapshot is taken.
  if (publishes_ != before) {
    emitHeadsetStateOf(nullptr);
  } else {
    emitHeadsetState();
  }
  recordDiagnostics();
}

void DesktopModel::handleHeadsetPlayoutFailure(const std::string& message) {
  session->handleHardwarePlayoutFailure(message);
}

void DesktopModel::handleHeadsetFailure(const std::string&) {
  // The link already counts as restoring; the change report that follows
  // carries the message as its detail.
  emitHeadsetState();
}

void DesktopModel::forwardVoiceSampleState(const std::string& json) { emit("headset.voiceSample", {{"json", json}}); }

// --- what the user interface observes -----------------------------------------

DesktopModel::ObserverID DesktopModel::observe(std::function<void()> observer) {
  // Each registration gets the next number, so an id that has already been removed does not match
  // a later observer.
  ObserverID id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void DesktopModel::unobserve(ObserverID id) { observers_.erase(id); }

void DesktopModel::notifyObservers() {
  auto observers = observers_;  // an observer may come or go meanwhile
  // Looping over the copy keeps the iterators valid when an observer changes the map. The count
  // test skips one that an earlier observer removed in this round; one added meanwhile is first
  // called at the next notification.
  for (auto& [id, observer] : observers)
    if (observers_.count(id) && observer) observer();
}

// Creates the panel on first use and gives its factory only a weak pointer to the model that owns
// the panel. Returns null when there is no factory or it yields nothing, so callers must check.
DesktopCaptionPanel* DesktopModel::captions() {
  if (!captions_ && makeCaptions_) captions_ = makeCaptions_(weak_from_this());
  return captions_.get();
}

void DesktopModel::hideOverlay() {
  if (!floating_) return;
  // Cleared before observers and the panel are told, so that a call back into hideOverlay from
  // either returns at the first test instead of repeating the work.
  floating_ = false;
  notifyObservers();
  // Uses the field and not captions(), which would create a panel merely to hide it.
  if (captions_) captions_->orderOut();
  emitHeadsetState();
}

void DesktopModel::toggleOverlay() {
  floating_ = !floating_;
  notifyObservers();
  // The flag is read again after the observers have run: if one of them has hidden the overlay
  // meanwhile, the panel is not shown. The flag also flips when no panel can be made.
  if (floating_) {
    if (auto* panel = captions()) panel->show();
  } else if (captions_) {
    captions_->orderOut();
  }
  emitHeadsetState();
}

// --- the external-audio claim -------------------------------------------------

std::string DesktopModel::claimExternalAudio() {
  // A new claim replaces the one before it, whose token then releases nothing. While a claim
  // stands, checkAudioPath refuses to start a test.
  externalAudio = platform::uuidString();
  return *externalAudio;
}

bool DesktopModel::releaseExternalAudio(const std::string& token) {
  // Only the current token releases. If A claims and then B claims, A's release returns false and
  // B's claim stays; a second release by B also returns false.
  if (!externalAudio || *externalAudio != token) return false;
  externalAudio.reset();
  return true;
}
