// Starting a translation: the start input, its checks, and the lanes.

#include "app/live/QuorvaneLiveSession.h"

#include <cmath>

#include "app/live/QuorvaneLiveHistory.h"
#include "platform/Text.h"
#include "platform/Url.h"
#include "platform/runtime/Clock.h"

using platform::Json;
namespace json = platform::json;

namespace {

constexpr std::size_t kMaxStartInputBytes = 65536;
constexpr std::size_t kMaxVoiceCharacters = 128;
constexpr std::size_t kMaxPreviewFixtureBytes = 960000;
constexpr double kMinSpeed = 0.8;
constexpr double kMaxSpeed = 1.4;
// Capacities are in bytes, and 6400 bytes lasting 200 ms means 32000 bytes a second. openLane
// chooses between the two by conversationMode.
constexpr std::int64_t kCallInputCapacity = 6400;   // 200 ms of speech
constexpr std::int64_t kFaceInputCapacity = 320000;  // 10 s: face-to-face turns speak in bursts
const char* const kIDPattern = "live_[a-f0-9]{1,80}";
const char* const kLanguagePattern = "[A-Za-z-]{2,12}";
const char* const kModelPrefixes[] = {"qwen3.5-livetranslate-", "qwen3.8-livetranslate-"};
const char* const kInvalidAnswer = "翻译会话或短期通道票据无效";

// A missing value makes this false and does not throw, and the pattern has to cover the whole
// string, so trailing text after a valid id is refused.
bool matches(const Json& object, const char* key, const char* pattern) {
  auto value = json::string(object, key);
  return value && platform::text::matchesWhole(*value, pattern);
}

bool isFaceToFace(const std::optional<std::string>& interaction) {
  return interaction == "conversation" || interaction == "hands_free";
}

}  // namespace

// The size limit counts bytes and comes before parsing, so an oversized text costs no parse. A
// text of exactly 65536 bytes is still accepted.
platform::Json QuorvaneLiveSession::decodeJSONObject(const std::string& text) {
  if (text.size() > kMaxStartInputBytes) throw QuorvaneLiveError("翻译会话数据无效");
  // Malformed text of any kind (numbers beyond a double and nesting too deep
  // to copy safely included) throws the parser's own error, Json::parse_error.
  auto value = json::read(text);
  // A bare array, number or string is valid JSON but fails here, because the callers look up keys
  // on the result.
  if (!value.is_object()) throw QuorvaneLiveError("翻译会话数据无效");
  return value;
}

// The requirements run in an order that lets later ones dereference what earlier ones proved
// present. start relies on the same proof when it dereferences the id, selection, mode, languages
// and approved seconds without checking them again, so dropping a requirement here makes those
// reads invalid.
void QuorvaneLiveSession::validateSessionAnswer(const Json& answer) {
  auto require = [](bool ok) {
    if (!ok) throw QuorvaneLiveError(kInvalidAnswer);
  };
  require(matches(answer, "id", kIDPattern));
  const Json* chosen = json::object(answer, "selection");
  require(chosen);
  auto laneMode = json::integer(*chosen, "mode");
  require(laneMode && *laneMode >= 0 && *laneMode <= 2);
  require(matches(*chosen, "local_language", kLanguagePattern) && matches(*chosen, "peer_language", kLanguagePattern));
  // The comparison is exact, so two codes that differ only in letter case count as different
  // languages.
  require(*json::string(*chosen, "local_language") != *json::string(*chosen, "peer_language"));
  auto approved = json::integer(answer, "approved_seconds");
  require(approved && *approved > 0);
  auto model = json::string(answer, "model");
  bool knownModel = false;
  for (const char* prefix : kModelPrefixes) knownModel = knownModel || (model && model->starts_with(prefix));
  require(knownModel);
  const Json* tickets = json::object(answer, "lane_tickets");
  require(tickets);
  // Tickets are demanded just for the lanes this mode uses; openLane looks up the same keys later.
  for (const auto& lane : lanesOf(*laneMode)) {
    auto ticket = json::string(*tickets, lane);
    require(ticket && !ticket->empty());
  }
  // The limit counts characters, not bytes, so a name in a multi-byte script gets the same 128 as
  // an ASCII one.
  auto voice = json::string(*chosen, "voice");
  require(voice && !voice->empty() && platform::text::characterCount(*voice) <= kMaxVoiceCharacters);
  // A speed that is not a number counts as the default 1.0, which is in range.
  if (auto speed = json::number(*chosen, "playback_speed");
      speed && !(std::isfinite(*speed) && *speed >= kMinSpeed && *speed <= kMaxSpeed))
    throw QuorvaneLiveError("译声语速无效");
}

// Works in two phases. Everything up to the face-to-face check may throw with the session
// untouched; from the first counter increment on, state is replaced, and a lane that fails to open
// is undone through stop.
void QuorvaneLiveSession::start(const std::string& text) {
  if (!configured || !hardwareReady || translating || playoutDraining)
    throw QuorvaneLiveError("请先准备耳机并结束当前翻译");
  if (history && history->failed) throw QuorvaneLiveError("通话记录无法安全保存，请检查后重试");
  Json decoded = decodeJSONObject(text);
  validateSessionAnswer(decoded);
  if (json::string(decoded, "call_preparation")) throw QuorvaneLiveError("翻译准备已取消或设置已变化，请重新开始");
  // An absent purpose compares unequal to the text, so it means an ordinary call.
  bool preview = json::string(*json::object(decoded, "selection"), "purpose") == "voice_preview";
  // A preview needs a loaded sample with a non-zero, even number of bytes, at most 960000.
  if (preview && (!previewFixture || previewFixture->empty() || previewFixture->size() > kMaxPreviewFixtureBytes ||
                  previewFixture->size() % 2 != 0))
    throw QuorvaneLiveError("当前安装包缺少音色试听样本");
  // Checked before anything changes, so that a refused start leaves the idle
  // session as it was.
  auto newMode = *json::integer(*json::object(decoded, "selection"), "mode");
  // A preview is never face-to-face, whatever interaction_mode says, so its mode is not forced to
  // 2.
  bool faceToFace = !preview && isFaceToFace(json::string(decoded, "interaction_mode"));
  if (faceToFace && newMode != 2) throw QuorvaneLiveError("面对面模式需要双向翻译");

  // Background work remembers the generation it began under and gives up once the number moves on.
  // teardown raises it as well, so a stop followed by a new start moves it by two, which is how
  // finishOnServer recognises a late answer.
  generation += 1;
  settingsGeneration += 1;
  playbackEpoch += 1;
  packet = std::move(decoded);  // taken over, not copied
  // Both references point into packet, so packet must not be reassigned before the lanes are
  // opened below. The moved-from decoded must not be read again.
  const Json& input = packet;
  const Json& chosen = *json::object(input, "selection");
  selection = chosen;
  activeID = *json::string(input, "id");
  languageRevision = json::integer(input, "language_revision").value_or(0);

  // Kept before mode is overwritten, because the routing step further down needs to know whether
  // the mode changed.
  auto previousMode = mode;
  if (preview) {
    // Taken before any of these settings change, so that teardown can put back what the user had
    // before the preview.
    previewSettingsReturn = PreviewSettings{mode, localLanguage, peerLanguage, playback,
                                            localGain, peerGain, speed, peerSpeed};
  } else {
    previewSettingsReturn.reset();
  }
  mode = newMode;
  localLanguage = *json::string(chosen, "local_language");
  peerLanguage = *json::string(chosen, "peer_language");
  conversationMode = faceToFace ? "listen" : "none";
  conversationTurnClosed = false;
  // Saved while playback still holds the user's routing; listenMap replaces it below and teardown
  // restores it.
  conversationPlaybackReturn = faceToFace ? std::optional<PlaybackMap>(playback) : std::nullopt;
  purpose = preview ? "voice_preview" : "call";
  // For a call this is true unless the input says otherwise. When it is false, teardown clears the
  // turns.
  retainText = !preview && json::boolean(input, "retain_text").value_or(true);
  continuous = !preview && json::boolean(chosen, "continuous").value_or(false);
  renewalAvailable = true;
  renewalBlockedReason.clear();
  // Without a numeric speed the session keeps the one it already had.
  if (auto chosenSpeed = json::number(chosen, "playback_speed")) speed = *chosenSpeed;

  auto peerVoiceChoice = json::string(chosen, "peer_voice");
  peerVoice = peerVoiceChoice ? *peerVoiceChoice : json::string(chosen, "voice").value_or("Raymond");
  // An explicit mode wins. Failing that, a peer_voice alone implies "preset", and with neither the
  // peer side takes voice_mode, or "preset" if that is absent too.
  if (auto chosenMode = json::string(chosen, "peer_voice_mode")) {
    peerVoiceMode = *chosenMode;
  } else if (peerVoiceChoice) {
    peerVoiceMode = "preset";
  } else {
    peerVoiceMode = json::string(chosen, "voice_mode").value_or("preset");
  }
  peerVoicePreset = peerVoiceMode == "preset";
  voiceChoices.clear();
  if (const Json* presets = json::array(input, "voice_presets")) {
    for (const auto& preset : *presets) {
      auto name = json::string(preset);
      if (!name) {
        // One entry that is not a string discards the whole list, so the page gets either all the
        // presets or none.
        voiceChoices.clear();
        break;
      }
      voiceChoices.push_back(*name);
    }
  }

  // Must be set before the lanes are opened: stop returns at once while translating is false, and
  // a failed start would then not be cleaned up.
  translating = true;
  playoutDraining = false;
  hardwarePlaybackStarted = false;
  lastStopReason.clear();
  cloudDetail = "正在连接翻译";
  readyLanes.clear();
  replacingLanes.clear();
  turns.clear();
  deletedTurns.clear();
  cancelledAudio.clear();
  cancelledAudioOrder.clear();
  laneEpochs.clear();
  clients.clear();
  playouts.clear();
  queueEmptySince.clear();
  previewResults.clear();
  processedBytes.clear();
  hardwareBytes.clear();
  completedResponses.clear();
  playoutQueueMS.clear();
  playbackSpeeds.clear();
  droppedInputBytes.clear();
  retainedInputMetrics.clear();
  cancelledResponses.clear();
  audioOutputIncomplete = false;
  pendingPlaybackAtStopMS = 0;
  discardedBytes = 0;
  speechPackets = 0;
  pendingDSP = 0;
  pendingDSPBytes = 0;
  playoutFailureCode.clear();
  previewInputComplete = false;
  previewComplete = false;
  languageChanging = false;
  firstTextMS = -1;
  firstAudioMS = -1;
  inputStartedAt.reset();

  historyMode = conversationMode == "none" ? "call" : "face";
  // Wall time dates the record, while uptime below measures durations, so a change of the system
  // clock does not distort the elapsed time.
  recordStartedAt = static_cast<double>(platform::Clock::wallMilliseconds());
  auto approved = *json::integer(input, "approved_seconds");
  remainingSeconds = approved;
  sessionStartedUptime = remainingAt = platform::Clock::uptime();
  remainingBase = acceptedApprovedSeconds = approved;

  // Listening imposes its own map. Otherwise routing is reset just for a preview or a changed
  // mode, so a second call in the same mode keeps the current playback flags.
  if (conversationMode == "listen") {
    playback = listenMap();
  } else if (mode != previousMode || preview) {
    applyRouting(mode);
  }

  saveSettings();
  if (onGainChanged) onGainChanged(localGain, peerGain);
  publishMicRouting();
  scheduleHistorySave(true);

  for (const auto& lane : lanesOf(mode)) {
    try {
      openLane(lane, input);
    } catch (...) {
      // If the second lane throws, the first may already be connected; stop closes it through
      // teardown, and the caller still receives the original error.
      stop("start_failed");
      throw;
    }
  }
  startTickTask(generation);
  publish();
}

// All checks come before the epoch is raised, so a refused lane leaves the epochs and any existing
// client alone. The address uses activeID, which start must have set.
void QuorvaneLiveSession::openLane(const std::string& lane, const Json& answer) {
  const Json* tickets = json::object(answer, "lane_tickets");
  auto ticket = tickets ? json::string(*tickets, lane) : std::nullopt;
  // The ticket travels in a header: control characters could forge others.
  if (!ticket || ticket->empty() || platform::text::hasControlCharacter(*ticket))
    throw QuorvaneLiveError("翻译通道票据无效");
  auto centre = platform::Url::parse(center);
  if (!centre || !centre->hasHost || centre->host.empty()) throw QuorvaneLiveError("Center 地址无效");
  auto url = platform::buildUrl("wss", centre->authority(), {"ws", "live-translation", activeID, lane},
                                {{"protocol", "2"}});
  if (!platform::Url::parse(url)) throw QuorvaneLiveError("翻译通道地址无效");

  // start clears the epochs, so a lane's first connection gets 1 and a reopened one 2. The event
  // sink receives this number along with the generation.
  auto epoch = (laneEpochs[lane] += 1);
  QuorvaneLiveLaneConfiguration configuration{url, *ticket, purpose == "voice_preview"};
  auto capacity = conversationMode == "none" ? kCallInputCapacity : kFaceInputCapacity;
  // The session owns its clients, so callbacks holding it strongly would form a cycle and keep
  // both alive.
  std::weak_ptr<QuorvaneLiveSession> weak = weak_from_this();
  auto client = std::make_shared<QuorvaneLiveClient>(std::move(configuration), capacity,
                                                     laneEventSink(weak, generation, lane, epoch),
                                                     [weak] { return drainBurst(weak); });
  // Stored before connecting, so the client is already registered when its first event can arrive.
  clients[lane] = client;
  client->connect();
}

// May run more than once in a session: playback is announced just the first time, and the fixture
// starts just if no fixture task exists. With no clients, zero ready lanes would otherwise pass as
// all ready.
void QuorvaneLiveSession::lanesReady() {
  if (playoutDraining) return;
  if (clients.empty() || readyLanes.size() < clients.size()) return;
  cloudDetail = "翻译已连接";
  if (!hardwarePlaybackStarted) {
    // ingest drops microphone blocks until this is set, so speech flows once every lane is ready.
    hardwarePlaybackStarted = true;
    if (onPlaybackChanged) onPlaybackChanged(playback);
  }
  if (purpose == "voice_preview" && !fixtureTask) startPreviewFixture();
}
