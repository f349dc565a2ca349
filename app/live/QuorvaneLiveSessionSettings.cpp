// Per-account live settings and start options in the user defaults.

#include <cmath>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Defaults.h"
#include "platform/Text.h"
#include "platform/runtime/SerialQueue.h"

using platform::Json;
namespace json = platform::json;

namespace {

constexpr double kMinGain = 0.25;
constexpr double kMaxGain = 2.0;
constexpr double kMinSpeed = 0.8;
constexpr double kMaxSpeed = 1.4;
// Speeds of 1.2 were once the default; the marker says they have been moved to 1.0.
constexpr double kOldDefaultSpeed = 1.2;
// Written by every save, so its absence marks settings stored before the move.
const char* const kSpeedMigrationMarker = "normalSpeedDefaultV2";
const char* const kLanguagePattern = "[A-Za-z-]{2,12}";
const char* const kStartOptionKeys[] = {"voice",          "voice_mode",           "voice_profile_id",    "peer_voice",
                                        "peer_voice_mode", "playback_speed",      "local_playback_speed",
                                        "peer_playback_speed", "requested_seconds", "retain_text"};

// Both ends count: a speed of 0.8 or 1.4 passes, while 1.41, NaN and infinity fail.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Each code must match as a whole, and the two must differ as text: "zh" with "en" passes, "zh"
// with "zh" does not.
bool validLanguages(const std::string& local, const std::string& peer) {
  return platform::text::matchesWhole(local, kLanguagePattern) && platform::text::matchesWhole(peer, kLanguagePattern) &&
         local != peer;
}

bool isStartOptionKey(const std::string& key) {
  for (const char* allowed : kStartOptionKeys)
    if (key == allowed) return true;
  return false;
}

}  // namespace

// Reads the history's scope without a check, so callers must first make sure that a history is
// set.
std::string QuorvaneLiveSession::settingsKey() const { return "quorvane.live.settings.ios." + history->scope; }

std::string QuorvaneLiveSession::startOptionsKey() const { return "quorvane.live.start.ios." + history->scope; }

// Starts from the defaults and lays each valid stored value over them, so one bad or missing entry
// costs only itself. With no history the defaults simply stand.
void QuorvaneLiveSession::loadSettings() {
  mode = 2;
  localLanguage = "zh";
  peerLanguage = "en";
  localGain = 1.0;
  peerGain = 1.0;
  speed = 1.0;
  peerSpeed = 1.0;
  purpose = "call";
  // Must be cleared before the speed migration below, because saveSettings writes nothing while it
  // is set.
  previewSettingsReturn.reset();

  Json stored = Json::object();
  if (history) {
    if (auto value = defaults_->get(settingsKey()); value && value->is_object()) stored = std::move(*value);
  }

  if (auto storedMode = json::integer(stored, "mode"); storedMode && *storedMode >= 0 && *storedMode <= 2)
    mode = *storedMode;
  auto local = json::string(stored, "localLanguage");
  auto peer = json::string(stored, "peerLanguage");
  // The languages are taken as a pair or not at all; mixing a stored one with a default could make
  // both the same.
  if (local && peer && validLanguages(*local, *peer)) {
    localLanguage = *local;
    peerLanguage = *peer;
  }
  // Needs the final mode. It fills in all four flags, which the stored map may then override one
  // by one; stored names outside those four are ignored.
  applyRouting(mode);
  if (const Json* map = json::object(stored, "playback")) {
    for (auto& [flag, on] : playback)
      if (auto value = json::boolean(*map, flag)) on = *value;
  }
  if (const Json* gain = json::object(stored, "gain")) {
    if (auto value = json::number(*gain, "local"); value && within(*value, kMinGain, kMaxGain)) localGain = *value;
    if (auto value = json::number(*gain, "peer"); value && within(*value, kMinGain, kMaxGain)) peerGain = *value;
  }
  if (const Json* speeds = json::object(stored, "playbackSpeed")) {
    if (auto value = json::number(*speeds, "local"); value && within(*value, kMinSpeed, kMaxSpeed)) speed = *value;
    if (auto value = json::number(*speeds, "peer"); value && within(*value, kMinSpeed, kMaxSpeed)) peerSpeed = *value;
    // Runs once per stored settings: a speed of 1.2 becomes 1.0 and the save adds the marker, so a
    // 1.2 chosen later survives the next load. Mode, languages, routing and gains are already
    // loaded, so this save keeps them.
    if (!stored.contains(kSpeedMigrationMarker)) {
      if (speed == kOldDefaultSpeed) speed = 1.0;
      if (peerSpeed == kOldDefaultSpeed) peerSpeed = 1.0;
      saveSettings();
    }
  }
}

void QuorvaneLiveSession::saveSettings() {
  // A voice preview's temporary settings never reach the defaults.
  if (previewSettingsReturn || !history) return;
  Json routing = Json::object();
  // While conversationPlaybackReturn holds a map, that one is stored instead of the current
  // routing, so the temporary flags of a talk or listen turn do not replace the user's own.
  for (const auto& [flag, on] : conversationPlaybackReturn ? *conversationPlaybackReturn : playback) routing[flag] = on;
  Json settings = Json::object();
  settings["mode"] = mode;
  settings["localLanguage"] = localLanguage;
  settings["peerLanguage"] = peerLanguage;
  settings["playback"] = std::move(routing);
  settings["gain"] = Json{{"local", localGain}, {"peer", peerGain}};
  settings["playbackSpeed"] = Json{{"local", speed}, {"peer", peerSpeed}};
  settings[kSpeedMigrationMarker] = true;
  defaults_->set(settingsKey(), settings);
}

// Merges the text into the options already held: a null removes its key, a key outside the list is
// skipped, and a key not mentioned keeps its value.
void QuorvaneLiveSession::setStartOptions(const std::string& forUser, const std::string& forOrg,
                                          const std::string& text) {
  // Options prepared for another user or organisation must not end up under the current account.
  if (!configured || forUser != user || forOrg != org) throw QuorvaneLiveError("当前企业已变化，请重新准备");
  Json options = decodeJSONObject(text);
  for (auto& [key, value] : options.items()) {
    if (!isStartOptionKey(key)) continue;
    if (value.is_null()) {
      startOptions.erase(key);
    } else {
      startOptions[key] = std::move(value);
    }
  }

  // The lane's own option wins over the general one, and the current speed stands if neither is a
  // number: "playback_speed" 1.1 with "local_playback_speed" 1.3 gives 1.3. The peer speed does
  // not look at the general option.
  double local = speed;
  if (auto value = json::number(startOptions, "local_playback_speed")) {
    local = *value;
  } else if (auto fallback = json::number(startOptions, "playback_speed")) {
    local = *fallback;
  }
  double peer = json::number(startOptions, "peer_playback_speed").value_or(peerSpeed);
  // The speeds change together or not at all: local 1.0 with peer 1.5 leaves both as they were.
  if (within(local, kMinSpeed, kMaxSpeed) && within(peer, kMinSpeed, kMaxSpeed)) {
    speed = local;
    peerSpeed = peer;
    saveSettings();
  }
  if (history) defaults_->set(startOptionsKey(), startOptions);
  publish();
}

void QuorvaneLiveSession::setDraftSettings(std::int64_t newMode, const std::string& local, const std::string& peer) {
  if (translating || newMode < 0 || newMode > 2 || !validLanguages(local, peer))
    throw QuorvaneLiveError("请结束翻译后设置有效的语言");
  // Compared before the mode is overwritten. Changing only the languages therefore keeps routing
  // flags the user set by hand, while a new mode resets them.
  if (newMode != mode) applyRouting(newMode);
  mode = newMode;
  localLanguage = local;
  peerLanguage = peer;
  saveSettings();
  publish();
}

// Both values are checked before either is stored, so a throw leaves the session unchanged.
void QuorvaneLiveSession::setPlaybackSpeeds(double local, double peer) {
  if (!within(local, kMinSpeed, kMaxSpeed) || !within(peer, kMinSpeed, kMaxSpeed))
    throw QuorvaneLiveError("译声速度须在 0.8 倍至 1.4 倍之间");
  speed = local;
  peerSpeed = peer;
  saveSettings();
  // The processors belong to the responses queue, so the change is made there. The job holds the
  // shared state and copies of the numbers, not the session.
  dspQueue->async([dsp = dsp, local, peer] { dsp->applySpeeds(local, peer); });
  publish();
}

// Like the speeds, both gains are checked first. The output hears of them through the callback, if
// one is set, after they are saved.
void QuorvaneLiveSession::setGain(double local, double peer) {
  if (!within(local, kMinGain, kMaxGain) || !within(peer, kMinGain, kMaxGain))
    throw QuorvaneLiveError("译声音量须为 25%–200%");
  localGain = local;
  peerGain = peer;
  saveSettings();
  if (onGainChanged) onGainChanged(localGain, peerGain);
  publish();
}
