/*
 * Manages the session's account, readiness and publishing. `configure` checks the account texts,
 * clears a different identity through `reset`, opens the history and settings, and then stores the
 * account. `reset` and `setHardwareReady` end a running translation through `stop`. State goes out
 * through `publish`, which also stamps the time that throttling measures from. During a call the
 * tick loop updates the remaining time, settles playouts and asks for a throttled publish.
 */
#include "app/live/QuorvaneLiveSession.h"

#include <cmath>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveHistory.h"
#include "platform/Defaults.h"
#include "platform/Http.h"
#include "platform/Text.h"
#include "platform/Url.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Guard.h"
#include "platform/runtime/SerialQueue.h"

namespace {

constexpr std::size_t kMaxIdentityCharacters = 256;
constexpr std::size_t kMaxBearerCharacters = 16384;
constexpr double kPublishThrottleSeconds = 0.25;
constexpr double kTickSeconds = 0.05;
constexpr double kHttpRequestTimeoutSeconds = 8;
constexpr double kHttpResourceTimeoutSeconds = 10;
const char* const kInvalidAccount = "请登录并使用有效的 HTTPS Center";

// User, org and bearer travel in HTTP headers of the web-centre requests.
bool validHeaderText(const std::string& text, std::size_t maxCharacters) {
  // A line break inside a value could end its header early, so control characters are refused
  // along with empty text.
  return !text.empty() && platform::text::characterCount(text) <= maxCharacters &&
         !platform::text::hasControlCharacter(text);
}

bool validCenter(const std::string& center) {
  auto url = platform::Url::parse(center);
  // No escapes in the host: every request, the lanes' included, must name the
  // one host the text shows.
  return url && url->scheme == "https" && url->hasHost && !url->host.empty() &&
         url->host.find('%') == std::string::npos && !url->hasUserInfo() && !url->query && !url->fragment &&
         (url->path.empty() || url->path == "/");
}

std::string withoutOuterSlashes(const std::string& text) {
  auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

}  // namespace

QuorvaneLiveSessionServices QuorvaneLiveSessionServices::standard() {
  QuorvaneLiveSessionServices services;
  services.defaults = platform::standardDefaults();
  // The factory holds its own shared pointer to the defaults, so it still works after the services
  // have been moved into the session.
  services.makeHistory = [defaults = services.defaults](const std::string& user, const std::string& org,
                                                        const std::string& center) {
    return QuorvaneLiveHistory::make(user, org, center, QuorvaneLiveHistoryEnvironment::standard(defaults));
  };
  services.dspQueue = std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.responses");
  services.http =
      platform::standardHttpTransport(platform::HttpConfiguration{kHttpRequestTimeoutSeconds, kHttpResourceTimeoutSeconds});
  return services;
}

QuorvaneLiveSession::PlaybackMap QuorvaneLiveSession::passThroughMap() {
  return {{"micOriginal", true}, {"micTranslated", false}, {"spkOriginal", true}, {"spkTranslated", false}};
}

QuorvaneLiveSession::PlaybackMap QuorvaneLiveSession::listenMap() {
  return {{"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", false}, {"spkTranslated", true}};
}

QuorvaneLiveSession::QuorvaneLiveSession() : QuorvaneLiveSession(QuorvaneLiveSessionServices::standard()) {}

// `weak_from_this()` yields nothing until a shared pointer owns the object, so the history
// callback that needs it is installed in `configure`, not here.
QuorvaneLiveSession::QuorvaneLiveSession(QuorvaneLiveSessionServices services)
    : dspQueue(std::move(services.dspQueue)),
      dsp(std::make_shared<QuorvaneLiveDSPState>()),
      http(std::move(services.http)),
      defaults_(std::move(services.defaults)),
      makeHistory_(std::move(services.makeHistory)) {}

QuorvaneLiveSession::~QuorvaneLiveSession() {
  tickTask.cancel();
  fixtureTask.cancel();
  saveTask.cancel();
  finishTask.cancel();
}

void QuorvaneLiveSession::configure(const std::string& newUser, const std::string& newOrg,
                                    const std::string& newCenter, const std::string& newBearer) {
  // Everything is checked before anything changes, so a refused account leaves the current one and
  // its call as they were.
  if (!validHeaderText(newUser, kMaxIdentityCharacters) || !validHeaderText(newOrg, kMaxIdentityCharacters) ||
      !validHeaderText(newBearer, kMaxBearerCharacters) || !validCenter(newCenter))
    throw QuorvaneLiveError(kInvalidAccount);
  std::string trimmedCenter = withoutOuterSlashes(newCenter);

  // The centre is compared without its outer slashes, so a trailing "/" does not count as a
  // switch. A new bearer alone skips both this and the next block: the call, history and settings
  // stay.
  if (configured && (user != newUser || org != newOrg || center != trimmedCenter)) reset("org_switched");
  if (!configured) {
    // If this throws, `configured` is still false, so the next `configure` tries to open the
    // history again.
    history = makeHistory_(newUser, newOrg, trimmedCenter);
    // The session owns the history, so the callback takes the session weakly; a strong pointer
    // would make a cycle that keeps both alive.
    history->onFailure = platform::guard(weak_from_this(), [](QuorvaneLiveSession& self) { self.publish(); });
    // Writers that are already gone are dropped here, so the list does not grow with every account
    // switch.
    std::erase_if(historyWriters_, [](const auto& writer) { return writer.expired(); });
    if (history->writer) historyWriters_.push_back(history->writer);
    auto stored = defaults_->get(startOptionsKey());
    startOptions = stored && stored->is_object() ? std::move(*stored) : platform::Json::object();
    loadSettings();
  }

  user = newUser;
  org = newOrg;
  center = trimmedCenter;
  bearer = newBearer;
  configured = true;
  if (onGainChanged) onGainChanged(localGain, peerGain);
  publish();
}

void QuorvaneLiveSession::reset(const std::string& reason) {
  // The stop comes first because its report to the web centre needs the account and call id that
  // are cleared below.
  stop(reason);
  // Moving both counters makes late work from the old account, such as a settings answer still on
  // its way, recognise itself as stale.
  generation += 1;
  settingsGeneration += 1;
  saveTask.cancel();
  saveTask = {};
  configured = false;
  hardwareReady = false;
  conversationMode = "none";
  bearer.clear();
  user.clear();
  org.clear();
  center.clear();
  activeID.clear();
  history.reset();
  turns.clear();
  startOptions = platform::Json::object();
  if (onCancelAudio) {
    onCancelAudio("local", std::nullopt);
    onCancelAudio("peer", std::nullopt);
  }
  if (onPlaybackChanged) onPlaybackChanged(passThroughMap());
  publish();
}

void QuorvaneLiveSession::setHardwareReady(bool ready) {
  bool wasReady = hardwareReady;
  hardwareReady = ready;
  // Only the change from ready to not ready stops a call; a repeated "not ready" just publishes.
  if (wasReady && !ready && translating) stop("hardware_disconnected");
  publish();
}

void QuorvaneLiveSession::publish() {
  lastPublishedAt = platform::Clock::uptime();
  if (onState) onState(snapshot());
}

void QuorvaneLiveSession::publish(bool throttled) {
  double now = platform::Clock::uptime();
  // A throttled call that comes too early is dropped, not queued. After a publish at 10.00 s, one
  // at 10.20 s is skipped and one at 10.25 s goes out; any unthrottled publish restarts the
  // interval.
  if (throttled && now - lastPublishedAt < kPublishThrottleSeconds) return;
  publish();
}

void QuorvaneLiveSession::startTickTask(std::int64_t tickGeneration) {
  // The old loop is cancelled first, since a restart within the same generation would otherwise
  // leave two loops running.
  tickTask.cancel();
  tickTask = platform::spawn(tickLoop(weak_from_this(), tickGeneration));
}

platform::Task<> QuorvaneLiveSession::tickLoop(std::weak_ptr<QuorvaneLiveSession> weak, std::int64_t tickGeneration) {
  for (;;) {
    {
      // The strong pointer lives only inside this block, so the session is not kept alive during
      // the sleep and can be destroyed between ticks.
      auto self = weak.lock();
      if (platform::isCancelled() || !self || self->generation != tickGeneration || !self->translating) co_return;
      double now = platform::Clock::uptime();
      // A negative base means there is no countdown. Otherwise whole elapsed seconds are taken
      // off: base 60 after 12.9 s gives 48, and the result stops at 0.
      if (self->remainingBase >= 0) {
        auto passed = static_cast<std::int64_t>(std::trunc(now - self->remainingAt));
        std::int64_t remaining = self->remainingBase - passed;
        self->remainingSeconds = remaining < 1 ? 0 : remaining;
      }
      bool localSettled = self->settlePlayouts("local", now);
      self->settlePlayouts("peer", now);
      // A talk turn ends only when it was closed, the local output has settled and no local
      // response is still open; a settled output alone could be a pause between responses.
      if (self->conversationMode == "draining-talk" && localSettled && self->conversationTurnClosed) {
        bool localOpen = false;
        for (const auto& [key, playout] : self->playouts) localOpen = localOpen || playout.lane == "local";
        if (!localOpen) self->endTalkTurn();
      }
      self->publish(true);
    }
    try {
      co_await platform::sleepFor(kTickSeconds);
    } catch (const platform::CancellationError&) {
      co_return;
    }
  }
}

// An empty map gives no value rather than 0, so the caller can tell "nothing recorded" from a real
// zero.
std::optional<std::int64_t> QuorvaneLiveSession::maxValue(const std::map<std::string, std::int64_t>& values) {
  std::optional<std::int64_t> largest;
  for (const auto& [key, value] : values)
    if (!largest || value > *largest) largest = value;
  return largest;
}
