/*
 * Plays a live translation service from memory: HTTP answers for sessions, languages and voices,
 * and canned captions and speech on the lanes. cloudOptions hands its hooks to a LoopbackCloud:
 * answer creates a session with one ticket per lane, admit checks a connection against that
 * ticket, and reply turns the lane's frames into turns. Sessions, lane counters and uploads are
 * shared between these paths under mutex_, which answer, admit and reply take, while the handlers
 * and turn rely on their caller holding it. The hooks capture this centre, so it must outlive
 * their use.
 */
#include "tests/support/world/LoopbackWebCentre.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Url.h"

namespace testing_support {

namespace json = platform::json;
using platform::Json;

namespace {

constexpr const char* kApiSessions = "/api/live-translation/sessions";
constexpr const char* kApiVoices = "/api/live-translation/voices";
constexpr const char* kLanePrefix = "/ws/live-translation/";
constexpr const char* kModel = "qwen3.5-livetranslate-demo";
constexpr int kSpeechPackets = 60;  // 1.2 s of translated speech per turn
constexpr int kPacketSamples = 480;  // 20 ms at 24 kHz
// uploadVoice allows four bytes for each, the longest UTF-8 character, so the limit it applies is
// 160 bytes.
constexpr std::size_t kMaxVoiceName = 40;

struct Language {
  const char* code;
  const char* name;
  // turn indexes this with (n - 1) % 4, so a row needs all four entries; a missing one would be
  // null and could not become a std::string.
  const char* phrases[4];
};

// The same four sentences in every language, so that a caption's source and
// translation say the same thing.
const Language kLanguages[] = {
    {"zh", "中文", {"你好，能听到我说话吗？", "我们确认一下交货日期。", "价格包含运费。", "谢谢，下周见。"}},
    {"en", "英语", {"Hello, can you hear me?", "Let's confirm the delivery date.", "The price includes shipping.",
                    "Thank you, see you next week."}},
    {"ja", "日语", {"もしもし、聞こえますか？", "納期を確認しましょう。", "価格には送料が含まれています。",
                    "ありがとう、また来週。"}},
    {"ko", "韩语", {"여보세요, 제 말 들리세요?", "납기일을 확인합시다.", "가격에 배송비가 포함되어 있습니다.",
                    "감사합니다, 다음 주에 뵙겠습니다."}},
    {"fr", "法语", {"Bonjour, vous m'entendez ?", "Confirmons la date de livraison.", "Le prix comprend la livraison.",
                    "Merci, à la semaine prochaine."}},
    {"de", "德语", {"Hallo, können Sie mich hören?", "Lassen Sie uns den Liefertermin bestätigen.",
                    "Der Preis enthält den Versand.", "Danke, bis nächste Woche."}},
    {"es", "西班牙语", {"Hola, ¿me oye?", "Confirmemos la fecha de entrega.", "El precio incluye el envío.",
                        "Gracias, hasta la próxima semana."}},
};

// Null for an unknown code, which the session handlers use as their validity test. The pointer is
// into the static table and stays valid.
const Language* language(const std::string& code) {
  for (const auto& l : kLanguages)
    if (code == l.code) return &l;
  return nullptr;
}

std::string randomHex(std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : platform::randomBytes(bytes)) {
    // High half first, so byte 0xA7 becomes "a7" and the text is twice as long as the byte count:
    // 16 bytes give 32 digits.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The first half of a text, cut between characters.
std::string firstHalf(const std::string& text) {
  std::size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  // At least one, so a text of a single character comes back whole instead of empty.
  std::size_t wanted = std::max<std::size_t>(1, characters / 2), seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // seen advances only on the first byte of a character. For "价格包含运费。", 7 characters of 3 bytes,
    // wanted is 3 and the cut falls at byte 9, leaving "价格包".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == wanted) return text.substr(0, i);
  }
  return text;
}

CannedResponse jsonAnswer(int status, const Json& body) { return {status, {}, json::dump(body)}; }
// The message where the page looks for it and where the voice upload does.
CannedResponse refusal(int status, const std::string& message) {
  return jsonAnswer(status, Json{{"message", message}, {"detail", Json{{"message", message}}}});
}

// About 1.2 s of a voice-like sound (harmonics of `pitch` in syllables of
// 250 ms) as Opus packets at 24 kHz, in base64 as "audio.opus" carries them.
std::vector<std::string> speechPackets(double pitch) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!encoder) throw std::runtime_error("opus encoder");
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
  std::vector<std::string> packets;
  std::vector<opus_int16> pcm(kPacketSamples);
  // Room for the largest Opus frame. At 24 kbit/s, 20 ms comes to about 60 bytes.
  unsigned char packet[1275];
  for (int p = 0; p < kSpeechPackets; ++p) {
    for (int i = 0; i < kPacketSamples; ++i) {
      // Time runs on across packets, so the waves join up; starting each packet at zero would
      // break the phase at every boundary.
      double t = static_cast<double>(p * kPacketSamples + i) / 24000.0;
      // The squared sine repeats every 250 ms: zero at 0, full at 125 ms, zero again at 250 ms.
      double envelope = std::pow(std::sin(std::numbers::pi * 4 * t), 2);
      double sample = 0;
      for (int h = 1; h <= 4; ++h) sample += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      // The four harmonics sum to at most 1 + 1/2 + 1/3 + 1/4, about 2.08, so the peak stays below
      // 12,500 and fits 16 bits.
      pcm[static_cast<std::size_t>(i)] = static_cast<opus_int16>(std::lround(6000 * envelope * sample));
    }
    // The encoder carries state from packet to packet, so the packets belong together in this
    // order.
    int size = opus_encode(encoder, pcm.data(), kPacketSamples, packet, sizeof packet);
    if (size <= 0) {
      opus_encoder_destroy(encoder);
      throw std::runtime_error("opus encode");
    }
    packets.push_back(platform::base64::encode(packet, static_cast<std::size_t>(size)));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// The value of one query item, percent-decoded; none when absent or malformed.
std::optional<std::string> queryItem(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  // start may equal the size, so an empty query or a trailing '&' is looked at as an empty item;
  // the step past the end then stops the loop.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view item(query.data() + start, end - start);
    auto equals = item.find('=');
    // The first match wins. An item without '=' is compared whole and yields an empty string,
    // which callers can tell from an absent one.
    if (item.substr(0, equals) == name)
      return equals == std::string_view::npos ? std::string() : platform::percentDecode(item.substr(equals + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::uint32_t little32(const std::string& s, std::size_t at) {
  // Each byte goes through unsigned char first; where char is signed, a byte of 0x80 or more would
  // otherwise spread its sign over the higher bits. The caller ensures that four bytes exist at
  // this offset.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t little16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Seconds of speech in a canonical 24 kHz mono 16-bit WAV file; none for anything else.
std::optional<double> wavSeconds(const std::string& body) {
  // The length test must come first, since the fixed offsets below read up to byte 43. They hold
  // only when a 16-byte format chunk is followed directly by the data, so a file with extra chunks
  // in between is refused.
  if (body.size() < 44 || body.compare(0, 4, "RIFF") != 0 || body.compare(8, 4, "WAVE") != 0 ||
      body.compare(12, 4, "fmt ") != 0 || body.compare(36, 4, "data") != 0)
    return std::nullopt;
  // In order: PCM format, one channel, sample rate, bits per sample.
  if (little16(body, 20) != 1 || little16(body, 22) != 1 || little32(body, 24) != 24000 || little16(body, 34) != 16)
    return std::nullopt;
  std::uint32_t data = little32(body, 40);
  // The declared length must match the rest of the body exactly, and an odd one would end in half
  // a sample.
  if (data != body.size() - 44 || data % 2 != 0) return std::nullopt;
  // 24,000 samples of two bytes make 48,000 bytes a second, so 72,000 bytes give 1.5.
  return data / 48000.0;
}

// 0 and 1 open a single lane and anything else opens both; createSession has already limited the
// mode to 0 to 2.
std::vector<std::string> lanesOf(std::int64_t mode) {
  if (mode == 0) return {"local"};
  if (mode == 1) return {"peer"};
  return {"local", "peer"};
}

bool faceToFace(const std::string& interactionMode) {
  return interactionMode == "conversation" || interactionMode == "hands_free";
}

}  // namespace

// What is kept of one created session. It stays in the map after a stop, so later requests are
// told that it has ended, not that it is unknown.
struct LoopbackWebCentre::Session {
  std::string id;
  Json selection;
  std::int64_t mode = 2;
  // Lane name to the one ticket admit accepts for it now. Replacing an entry shuts out the
  // previous ticket.
  std::map<std::string, std::string> tickets;
  // Raised by each accepted language change and compared with the caller's expected_revision.
  std::int64_t revision = 1;
  std::string interactionMode;
  bool retainText = true;
  std::optional<std::string> stopReason;
  // Counted across both lanes, so turn and response ids do not repeat within a session.
  std::int64_t turns = 0;

  // The approved time comes in as an argument because it belongs to the centre's options, not to
  // the session.
  Json object(std::int64_t approvedSeconds) const {
    Json laneTickets = Json::object();
    for (const auto& [lane, ticket] : tickets) laneTickets[lane] = ticket;
    Json out{{"id", id},
             {"selection", selection},
             {"approved_seconds", approvedSeconds},
             {"model", kModel},
             {"lane_tickets", laneTickets},
             {"language_revision", revision},
             {"retain_text", retainText},
             {"voice_presets", presetVoices()}};
    if (!interactionMode.empty()) out["interaction_mode"] = interactionMode;
    return out;
  }
};

// Counters of one lane connection, replaced when reply sees frame index 0.
struct LoopbackWebCentre::Lane {
  std::int64_t chunks = 0;
};

LoopbackWebCentre::LoopbackWebCentre(Options options) : options_(options) {
  // Encoded once here and only read by turn: index 0 is the local lane's voice, index 1 the higher
  // one of the peer lane. An Opus failure makes construction throw.
  speech_[0] = speechPackets(150);
  speech_[1] = speechPackets(210);
}

// Defined here because Session and Lane are complete types only in this source, and destroying
// their owning pointers needs that.
LoopbackWebCentre::~LoopbackWebCentre() = default;

const std::vector<std::string>& LoopbackWebCentre::languageCodes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& l : kLanguages) out.emplace_back(l.code);
    return out;
  }();
  return codes;
}

const std::vector<std::string>& LoopbackWebCentre::presetVoices() {
  static const std::vector<std::string> voices = {"Raymond", "Cherry", "Ethan", "Serena"};
  return voices;
}

std::vector<std::string> LoopbackWebCentre::laneOpening() {
  return {R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})"};
}

LoopbackCloud::Options LoopbackWebCentre::cloudOptions(bool record) {
  LoopbackCloud::Options options;
  options.script = laneOpening();
  options.replyTo = [this](const std::string& target, std::size_t index, const std::string& frame) {
    return reply(target, index, frame);
  };
  options.webCentre = [this](const ReceivedRequest& request) { return answer(request); };
  // The result is 0 to let the connection in, or the HTTP status to refuse it with.
  options.admit = [this](const std::string& target, const std::string& authorization) {
    return admit(target, authorization);
  };
  options.record = record;
  return options;
}

CannedResponse LoopbackWebCentre::answer(const ReceivedRequest& request) {
  const std::string& path = request.path;
  if (!path.starts_with("/api/")) return refusal(404, "未找到");
  // The demo has no accounts, but nothing is answered without a sign-in.
  if (!request.header("Authorization").starts_with("Bearer ") || request.header("Authorization").size() <= 7 ||
      request.header("X-Org-ID").empty())
    return refusal(401, "请先登录当前企业");

  // Held through the whole handler, since the handlers change sessions and uploads and take no
  // lock themselves.
  std::lock_guard lock(mutex_);
  if (path == "/api/user" && request.method == "GET")
    return jsonAnswer(200, Json{{"user", Json{{"name", "演示用户"}, {"org_id", request.header("X-Org-ID")}}}});
  if (path == "/api/live-translation/languages" && request.method == "GET") {
    Json list = Json::array();
    for (const auto& l : kLanguages) list.push_back(Json{{"code", l.code}, {"name", l.name}});
    return jsonAnswer(200, Json{{"languages", list}});
  }
  if (path == kApiVoices && request.method == "GET") return listVoices();
  if (path == kApiVoices && request.method == "POST") return uploadVoice(request);
  if (path == kApiSessions && request.method == "POST") return createSession(request);

  std::string prefix = std::string(kApiSessions) + "/";
  if (path.starts_with(prefix)) {
    std::string rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    // Without a slash the whole rest is taken as the id, and the test below still answers 404
    // because no action was named.
    auto found = sessions_.find(rest.substr(0, slash));
    if (found == sessions_.end() || slash == std::string::npos) return refusal(404, "翻译会话不存在");
    std::string action = rest.substr(slash + 1);
    if (action == "stop" && request.method == "POST") return stopSession(*found->second, request);
    if (action == "languages" && request.method == "PATCH") return changeLanguages(*found->second, request);
  }
  return refusal(404, "未找到");
}

CannedResponse LoopbackWebCentre::createSession(const ReceivedRequest& request) {
  auto body = json::parseObject(request.body);
  if (!body) return refusal(422, "翻译设置无效");
  // The choices under "selection", or at the top beside the interaction mode.
  const Json* selection = json::object(*body, "selection");
  // selection points into body, so body has to live for as long as the choices are read.
  if (!selection) selection = &*body;
  auto mode = json::integer(*selection, "mode");
  auto local = json::string(*selection, "local_language");
  auto peer = json::string(*selection, "peer_language");
  if (!mode || *mode < 0 || *mode > 2) return refusal(422, "翻译方向无效");
  // Both codes are checked here and again on a change, which is why turn can look them up later
  // and find them.
  if (!local || !peer || !language(*local) || !language(*peer) || *local == *peer)
    return refusal(422, "请选择两种不同的语言");
  auto session = std::make_unique<Session>();
  session->id = "live_" + randomHex(16);
  for (const char* key : {"mode", "local_language", "peer_language", "voice", "playback_speed", "purpose", "continuous",
                          "peer_voice", "peer_voice_mode", "voice_mode"}) {
    // Only the listed keys are copied, and one the caller left out stays out of the stored
    // selection.
    if (const Json* value = json::member(*selection, key)) session->selection[key] = *value;
  }
  if (!json::string(*selection, "voice") || json::string(*selection, "voice")->empty())
    session->selection["voice"] = presetVoices().front();
  session->mode = *mode;
  // Mode 0 issues a ticket for "local" alone, so admit refuses a "peer" connection to that
  // session.
  for (const auto& lane : lanesOf(*mode)) session->tickets[lane] = randomHex(24);
  session->interactionMode = json::string(*body, "interaction_mode").value_or("");
  // Refusing this late leaves nothing behind, as the session enters the map only at the end.
  if (faceToFace(session->interactionMode) && *mode != 2) return refusal(422, "面对面模式需要双向翻译");
  session->retainText = json::boolean(*body, "retain_text").value_or(true);
  // Built before the move below, after which this pointer is empty.
  Json answer = session->object(options_.approvedSeconds);
  sessions_[session->id] = std::move(session);
  return jsonAnswer(201, answer);
}

CannedResponse LoopbackWebCentre::stopSession(Session& session, const ReceivedRequest& request) {
  auto body = json::parseObject(request.body);
  auto reason = body ? json::string(*body, "reason") : std::nullopt;
  if (!reason || reason->empty()) return refusal(422, "缺少结束原因");
  // A second stop is accepted as well and replaces the reason.
  session.stopReason = *reason;
  return jsonAnswer(200, Json{{"id", session.id}, {"status", "stopped"}});
}

CannedResponse LoopbackWebCentre::changeLanguages(Session& session, const ReceivedRequest& request) {
  if (session.stopReason) return refusal(409, "翻译会话已结束");
  auto body = json::parseObject(request.body);
  if (!body) return refusal(422, "语言设置无效");
  auto local = json::string(*body, "local_language");
  auto peer = json::string(*body, "peer_language");
  if (!local || !peer || !language(*local) || !language(*peer) || *local == *peer)
    return refusal(422, "请选择两种不同的语言");
  // A missing revision is an empty optional and never equal, so it is refused too. If two callers
  // both hold 1, the first change makes it 2 and the second gets 409.
  if (json::integer(*body, "expected_revision") != session.revision)
    return refusal(409, "语言设置已在别处更改，请重试");
  auto voice = json::string(*body, "peer_voice");
  auto voiceMode = json::string(*body, "peer_voice_mode");

  // The dereference relies on createSession having stored both languages as strings.
  bool sameLanguages = *local == *json::stringRef(session.selection, "local_language") &&
                       *peer == *json::stringRef(session.selection, "peer_language");
  std::vector<std::string> reconnect;
  // A new voice with unchanged languages affects only the peer lane, so the local lane keeps its
  // ticket. In every other case, all lanes of the mode reconnect.
  if (voice && sameLanguages && session.tickets.count("peer")) {
    reconnect = {"peer"};
  } else {
    reconnect = lanesOf(session.mode);
  }
  // Nothing in the session is changed before this point, so each refusal above leaves it as it
  // was.
  session.selection["local_language"] = *local;
  session.selection["peer_language"] = *peer;
  if (voice) session.selection["peer_voice"] = *voice;
  if (voiceMode) session.selection["peer_voice_mode"] = *voiceMode;
  // A fresh ticket governs new connections only; nothing here closes an open one, so the caller
  // learns from reconnect_lanes which to reopen.
  for (const auto& lane : reconnect) session.tickets[lane] = randomHex(24);
  session.revision += 1;
  Json answer = session.object(options_.approvedSeconds);
  answer["reconnect_lanes"] = reconnect;
  return jsonAnswer(200, answer);
}

CannedResponse LoopbackWebCentre::listVoices() {
  Json voices = Json::array();
  for (const auto& name : presetVoices()) voices.push_back(Json{{"id", name}, {"name", name}, {"kind", "preset"}});
  for (const auto& upload : uploads_) voices.push_back(upload);
  return jsonAnswer(200, Json{{"voices", voices}});
}

CannedResponse LoopbackWebCentre::uploadVoice(const ReceivedRequest& request) {
  // Consent is checked before the name or the recording is looked at.
  if (request.header("X-Voice-Consent") != "1" || request.header("X-AI-Consent") != "1")
    return refusal(403, "缺少声音授权");
  auto name = queryItem(request.query, "name");
  if (!name || name->empty() || name->size() > kMaxVoiceName * 4) return refusal(422, "音色名称无效");
  if (request.header("Content-Type") != "audio/wav") return refusal(415, "音色样本须为 WAV");
  auto seconds = wavSeconds(request.body);
  if (!seconds || *seconds < 1) return refusal(422, "音色样本格式无效");
  // A repeated upload of the same recording is the same voice.
  std::string key = request.header("Idempotency-Key");
  // A match answers 200 with the stored voice instead of 201. Without a key nothing matches, so
  // each such upload makes a new voice.
  for (const auto& upload : uploads_)
    if (!key.empty() && json::string(upload, "key") == key) return jsonAnswer(200, Json{{"voice", upload}});
  Json voice{{"id", "voice_" + randomHex(8)}, {"name", *name}, {"kind", "custom"}, {"seconds", *seconds}, {"key", key}};
  uploads_.push_back(voice);
  return jsonAnswer(201, Json{{"voice", voice}});
}

int LoopbackWebCentre::admit(const std::string& target, const std::string& authorization) {
  if (!target.starts_with(kLanePrefix)) return 404;
  std::string rest = target.substr(std::string_view(kLanePrefix).size());
  auto slash = rest.find('/');
  auto query = rest.find('?');
  // The '?' is required and must follow the slash: "live_ab/peer?x=1" gives the id "live_ab" and
  // the lane "peer".
  if (slash == std::string::npos || query == std::string::npos || query < slash) return 404;
  std::string id = rest.substr(0, slash), lane = rest.substr(slash + 1, query - slash - 1);
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return 404;
  const Session& session = *found->second;
  auto ticket = session.tickets.find(lane);
  // A stopped session, a lane the mode did not open and an outdated ticket all get the same 401.
  if (session.stopReason || ticket == session.tickets.end() || authorization != "Bearer " + ticket->second) return 401;
  return 0;
}

std::vector<std::string> LoopbackWebCentre::reply(const std::string& target, std::size_t index,
                                                  const std::string& frame) {
  auto message = json::parseObject(frame);
  if (!message) return {};
  std::string type = json::string(*message, "type").value_or("");
  // Cut without repeating admit's checks, so the target must have the form that admit accepts.
  std::string rest = target.substr(std::string_view(kLanePrefix).size());
  auto slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string lane = rest.substr(slash + 1, rest.find('?') - slash - 1);

  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return {};
  Session& session = *found->second;
  // Keyed by the full target, query included, and held by reference so that the line below can
  // fill or replace the entry in place.
  auto& state = lanes_[target];
  if (!state || index == 0) state = std::make_unique<Lane>();  // a new connection of the lane

  // A voice preview stays silent while audio arrives and speaks its one turn at session.finish.
  bool preview = json::string(session.selection, "purpose") == "voice_preview";
  if (type == "input_audio_buffer.append") {
    state->chunks += 1;
    // Face to face, the user's side speaks in talk turns.
    bool byTurns = faceToFace(session.interactionMode) && lane == "local";
    // With turnChunks at 50, appends 50, 100 and so on each bring a turn. The value must not be
    // zero, as it is a divisor.
    if (!preview && !byTurns && state->chunks % options_.turnChunks == 0) return turn(session, lane);
  } else if (type == "conversation.talk") {
    return {R"({"type":"conversation.state","mode":"talk"})"};
  } else if (type == "conversation.release") {
    // The turn's frames go first, so that turn.closed follows the last of its audio.
    auto frames = turn(session, lane);
    frames.push_back(R"({"type":"turn.closed"})");
    return frames;
  } else if (type == "session.finish") {
    std::vector<std::string> frames;
    if (preview) {
      frames = turn(session, lane);
      frames.push_back(R"({"type":"preview.result","ok":true,"message":""})");
    }
    // Last in both cases, after any preview result.
    frames.push_back(R"({"type":"session.finished"})");
    return frames;
  }
  // Audio that completes no turn and unknown message types get no reply.
  return {};
}

std::vector<std::string> LoopbackWebCentre::turn(Session& session, const std::string& lane) {
  // Starts at 1, so the ids begin with t1 and r1.
  std::int64_t n = ++session.turns;
  // Looked up afresh for each turn, so a language change takes effect with the next one.
  const Language* local = language(json::string(session.selection, "local_language").value_or(""));
  const Language* peer = language(json::string(session.selection, "peer_language").value_or(""));
  if (!local || !peer) return {};
  const Language* from = lane == "local" ? local : peer;
  const Language* to = lane == "local" ? peer : local;
  // Turn 1 takes phrase 0, turn 4 phrase 3 and turn 5 phrase 0 again. Both lanes advance the same
  // count.
  std::size_t phrase = static_cast<std::size_t>((n - 1) % 4);
  std::string source = from->phrases[phrase], translation = to->phrases[phrase];
  std::string id = "t" + std::to_string(n), draft = id + "-draft", response = "r" + std::to_string(n);

  std::vector<std::string> frames;
  // The order matters: a draft with half the source, then the final source under a new id that
  // names the draft it replaces, then the full translation under that same id.
  frames.push_back(json::dump(
      Json{{"type", "caption"}, {"turn", draft}, {"source", Json{{"text", firstHalf(source)}, {"final", false}}}}));
  frames.push_back(json::dump(Json{{"type", "caption"},
                                   {"turn", id},
                                   {"replaces", draft},
                                   {"source", Json{{"text", source}, {"final", true}}},
                                   {"translation", Json{{"text", firstHalf(translation)}, {"final", false}}}}));
  frames.push_back(json::dump(Json{{"type", "caption"},
                                   {"turn", id},
                                   {"source", Json{{"text", source}, {"final", true}}},
                                   {"translation", Json{{"text", translation}, {"final", true}}}}));
  // The lane picks the voice, whatever the languages are; each packet carries the response id that
  // audio.end closes.
  for (const auto& packet : speech_[lane == "local" ? 0 : 1]) {
    frames.push_back(json::dump(Json{{"type", "audio.opus"},
                                     {"response", response},
                                     {"skip", 0},
                                     {"samples", kPacketSamples},
                                     {"audio", packet}}));
  }
  frames.push_back(json::dump(Json{{"type", "audio.end"}, {"response", response}}));
  return frames;
}

}  // namespace testing_support
