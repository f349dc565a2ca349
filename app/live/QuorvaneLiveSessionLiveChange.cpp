// Live language and voice change: kept for the next start while idle, agreed
// with the web centre during a call, which then reconnects only the lanes the
// change affects while the other lane keeps running.

#include <algorithm>
#include <exception>

#include "app/live/QuorvaneLiveControlFailure.h"
#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "app/live/QuorvaneLiveSettingsChangeCancelled.h"
#include "platform/Text.h"
#include "platform/runtime/SerialQueue.h"

using platform::Json;
namespace json = platform::json;

namespace {

// Changes the languages or the peer voice. setLanguages and setPeerVoice check the request and
// return early if nothing differs or no call runs; otherwise changeLiveSettings sends it and
// applyLiveSettings takes over the answer and reopens lanes. Two counters captured before the wait
// are compared after it, so an answer that comes too late is discarded. Meanwhile languageChanging
// turns away a second change and replacingLanes keeps handleEvent from ending the call over a lane
// being exchanged; finishSettingsChange clears both.
const char* const kLanguagePattern = "[A-Za-z-]{2,12}";
const char* const kFaceToFace = "请先结束面对面翻译再切换语言或音色";
const char* const kCannotChange = "翻译设置正在更新或当前不能修改";
constexpr int kAttempts = 2;  // one immediate retry of a failure that is not a refusal

// The change captured these counters; a stop, reset, start or newer change moves them.
bool stillCurrent(const std::shared_ptr<QuorvaneLiveSession>& self, std::int64_t generation,
                  std::int64_t settingsGeneration) {
  // A null session counts as not current, so the result of weak.lock() can be passed straight in.
  return self && self->generation == generation && self->settingsGeneration == settingsGeneration;
}

// The web centre's code when it refused ("auth_expired", "admin_disabled", "cloud_error").
std::optional<std::string> refusalCode(const std::exception_ptr& failure) {
  try {
    // Throwing it again is how the stored exception's type is found, so failure must not be null.
    // Whatever is not a refusal gives nullopt and may be retried.
    std::rethrow_exception(failure);
  } catch (const QuorvaneLiveControlFailure& refusal) {
    if (refusal.kind() == QuorvaneLiveControlFailure::Kind::denied) return refusal.code();
  } catch (...) {
  }
  return std::nullopt;
}

// "voice_presets" when it is an array of strings.
std::optional<std::vector<std::string>> voicePresets(const Json& answer) {
  const Json* presets = json::array(answer, "voice_presets");
  if (!presets) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& preset : *presets) {
    auto name = json::string(preset);
    // One entry that is not a string rejects the whole list, so the offered voices are not
    // replaced by part of it.
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  return names;
}

}  // namespace

platform::Task<> QuorvaneLiveSession::setLanguages(std::weak_ptr<QuorvaneLiveSession> weak, std::string local,
                                                   std::string peer) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->conversationMode != "none") throw QuorvaneLiveError(kFaceToFace);
    // The whole text must be 2 to 12 letters or hyphens: "zh-CN" passes, "e" and "en_US" do not.
    if (!platform::text::matchesWhole(local, kLanguagePattern) ||
        !platform::text::matchesWhole(peer, kLanguagePattern) || local == peer)
      throw QuorvaneLiveError("请选择不同的有效语言");
    if (local == self->localLanguage && peer == self->peerLanguage) co_return;
    if (!self->translating) {
      self->setDraftSettings(self->mode, local, peer);
      co_return;
    }
  }
  co_await changeLiveSettings(std::move(weak), std::move(local), std::move(peer), std::nullopt, std::nullopt);
}

// "preset" needs a voice from voiceChoices, and "realtime" takes the one value "default". During a
// call the present languages are passed along unchanged, which is how changeLiveSettings sees that
// the voice alone differs.
platform::Task<> QuorvaneLiveSession::setPeerVoice(std::weak_ptr<QuorvaneLiveSession> weak, std::string voice,
                                                   std::string voiceMode) {
  std::string local;
  std::string peer;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->conversationMode != "none") throw QuorvaneLiveError(kFaceToFace);
    if (voiceMode != "preset" && voiceMode != "realtime") throw QuorvaneLiveError("对方译声音色模式无效");
    const auto& offered = self->voiceChoices;
    if (voiceMode == "preset" && (voice.empty() || std::find(offered.begin(), offered.end(), voice) == offered.end()))
      throw QuorvaneLiveError("当前企业不支持此音色");
    if (voiceMode == "realtime" && voice != "default") throw QuorvaneLiveError("实时跟随音色参数无效");
    if (voice == self->peerVoice && voiceMode == self->peerVoiceMode) co_return;
    if (!self->translating) {
      // Kept for the next start only: the voice is not a stored setting.
      self->peerVoice = voice;
      self->peerVoiceMode = voiceMode;
      self->peerVoicePreset = voiceMode == "preset";
      self->publish();
      co_return;
    }
    local = self->localLanguage;
    peer = self->peerLanguage;
  }
  co_await changeLiveSettings(std::move(weak), std::move(local), std::move(peer), std::move(voice),
                              std::move(voiceMode));
}

platform::Task<> QuorvaneLiveSession::changeLiveSettings(std::weak_ptr<QuorvaneLiveSession> weak, std::string local,
                                                         std::string peer, std::optional<std::string> voice,
                                                         std::optional<std::string> voiceMode) {
  std::int64_t changeGeneration = 0;
  std::int64_t changeSettingsGeneration = 0;
  platform::HttpRequest request;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->translating || self->playoutDraining || self->purpose != "call" || self->languageChanging)
      throw QuorvaneLiveError(kCannotChange);
    // Raised first and then captured, so an older change still waiting for its answer no longer
    // matches.
    changeSettingsGeneration = self->settingsGeneration += 1;
    changeGeneration = self->generation;
    // Nothing suspends between the check above and this line, so a second change cannot slip in
    // between.
    self->languageChanging = true;
    // A new voice alone touches only the peer side's speech.
    bool voiceOnly = voice && local == self->localLanguage && peer == self->peerLanguage &&
                     self->clients.contains("peer");
    auto replacing = voiceOnly ? std::vector<std::string>{"peer"} : lanesOf(self->mode);
    // Marked before the request goes out, because an old connection may fail or finish while the
    // answer is awaited.
    self->replacingLanes = std::set<std::string>(replacing.begin(), replacing.end());
    self->publish();

    Json body = {{"local_language", local},
                 {"peer_language", peer},
                 {"expected_revision", self->languageRevision},
                 {"preserve_unchanged_lanes", true}};
    // setPeerVoice passes voice and mode together and setLanguages passes neither, so testing
    // voice covers both.
    if (voice) {
      body["peer_voice"] = *voice;
      body["peer_voice_mode"] = *voiceMode;
    }
    try {
      request = self->makeRequest("/api/live-translation/sessions/" + self->activeID + "/languages", "PATCH", body);
    } catch (...) {
      // makeRequest throws on an unusable address or text that is not UTF-8. The cleanup at the
      // end is not reached from here, so the flags are cleared now.
      self->finishSettingsChange(changeGeneration, changeSettingsGeneration);
      throw;
    }
  }

  std::exception_ptr failure;
  try {
    std::optional<Json> answer;
    std::exception_ptr sendFailure;
    // Both attempts send the same request with the same revision. A 403 ends the loop at once, as
    // does a moved counter; a 500 or an unreadable answer is tried once more.
    for (int attempt = 0; attempt < kAttempts && !answer; ++attempt) {
      try {
        // weak and request are copied, not moved, because a second attempt needs them.
        auto received = co_await send(weak, request);
        answer = std::move(received);
      } catch (...) {
        sendFailure = std::current_exception();
      }
      if (!answer && (refusalCode(sendFailure) || !stillCurrent(weak.lock(), changeGeneration, changeSettingsGeneration)))
        break;
    }
    auto self = weak.lock();
    if (!stillCurrent(self, changeGeneration, changeSettingsGeneration) || (answer && !self->translating))
      throw QuorvaneLiveSettingsChangeCancelled();
    if (!answer) {
      // A change that fails for good ends the call, with the refusal's code if there is one.
      self->stop(refusalCode(sendFailure).value_or("cloud_error"));
      std::rethrow_exception(sendFailure);
    }
    self->applyLiveSettings(std::move(*answer), local, peer);
  } catch (...) {
    // Kept until the flags are cleared, so success and failure share one cleanup. If stop has
    // moved a counter, that cleanup changes nothing.
    failure = std::current_exception();
  }
  if (auto self = weak.lock()) self->finishSettingsChange(changeGeneration, changeSettingsGeneration);
  if (failure) std::rethrow_exception(failure);
}

// Both checks on the answer come before the settings are touched: an invalid answer ends the call,
// one with another session id just throws. After that the new settings stand, and a lane that
// fails to open ends the call.
void QuorvaneLiveSession::applyLiveSettings(Json answer, const std::string& local, const std::string& peer) {
  try {
    validateSessionAnswer(answer);
  } catch (...) {
    stop("cloud_error");
    throw;
  }
  // The call keeps its old settings.
  if (json::string(answer, "id") != activeID) throw QuorvaneLiveError("翻译设置会话不匹配");
  auto lanes = lanesToReconnect(answer);

  // For a continuous call the total kept by the session replaces the answer's figure, so a
  // settings change does not move it.
  if (continuous) answer["approved_seconds"] = acceptedApprovedSeconds;
  packet = std::move(answer);
  selection = *json::object(packet, "selection");
  localLanguage = local;
  peerLanguage = peer;
  // The next change sends this as expected_revision; an answer without one leaves the old number.
  if (auto revision = json::integer(packet, "language_revision")) languageRevision = *revision;
  if (auto chosen = json::string(selection, "peer_voice")) peerVoice = *chosen;
  if (auto chosen = json::string(selection, "peer_voice_mode")) peerVoiceMode = *chosen;
  if (auto presets = voicePresets(packet)) voiceChoices = std::move(*presets);
  peerVoicePreset = peerVoiceMode == "preset";
  saveSettings();

  for (const auto& lane : lanes) {
    // Held until closed: nothing of the old connection may act afterwards.
    if (auto old = clients.extract(lane)) old.mapped()->close();
    readyLanes.erase(lane);
    if (onCancelAudio) onCancelAudio(lane, std::nullopt);
    playoutQueueMS[lane] = 0;
    std::erase_if(playouts, [&lane](const auto& entry) { return entry.second.lane == lane; });
    // A prefix such as "3:peer:" matches the lane's response keys in whichever epoch. Queued
    // before openLane, so on the serial queue it runs ahead of later jobs for the new connection.
    dspQueue->async([dsp = dsp, prefix = std::to_string(generation) + ":" + lane + ":"] { dsp->removeLane(prefix); });
    try {
      openLane(lane, packet);
    } catch (...) {
      // Stopped before the error goes on, so the call does not continue with a lane missing.
      stop("cloud_error");
      throw;
    }
  }
  publish();
}

// Clears the flags just for the change that set them. Once a counter has moved they are no longer
// this change's to clear.
void QuorvaneLiveSession::finishSettingsChange(std::int64_t changeGeneration, std::int64_t changeSettingsGeneration) {
  if (generation != changeGeneration || settingsGeneration != changeSettingsGeneration) return;
  languageChanging = false;
  replacingLanes.clear();
  publish();
}

std::vector<std::string> QuorvaneLiveSession::lanesToReconnect(const Json& answer) const {
  // The web centre's list names lane clients and URL segments: only the
  // call's own lanes, each once.
  auto callLanes = lanesOf(mode);
  auto ofCall = [&callLanes](const std::string& lane) {
    return std::find(callLanes.begin(), callLanes.end(), lane) != callLanes.end();
  };
  std::vector<std::string> lanes;
  if (const Json* named = json::array(answer, "reconnect_lanes")) {
    for (const auto& entry : *named) {
      auto lane = json::string(entry);
      // Not an array of strings: as if there were none.
      if (!lane) return callLanes;
      if (ofCall(*lane) && std::find(lanes.begin(), lanes.end(), *lane) == lanes.end()) lanes.push_back(*lane);
    }
  }
  // In a call with both lanes, "peer", "peer", "x" gives just "peer". A missing or empty list, or
  // one naming no lane of the call, gives all of the call's lanes, so the new settings do not stay
  // without a reconnect.
  return lanes.empty() ? callLanes : lanes;
}
