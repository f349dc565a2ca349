/*
 * Turns the JSON messages of a lane into session events. Opus speech can enter by two ways, fields
 * viewed straight in the text by readOpusFrame or picked from a parsed message by decodeOpusAudio,
 * and both lead to decodeOpusFrame, which does the checking, so the two cannot differ in what they
 * accept. Other messages go to parseMessage, which chooses by "type", throws on malformed fields
 * and returns none for what it does not know. Between messages the only state that changes is the
 * caller's decoder table, which decodeOpusFrame fills on first use.
 */
#include "app/live/QuorvaneLiveEvent.h"

#include <array>
#include <bit>
#include <cstring>

#include "app/live/QuorvaneLiveDecoders.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/JsonReader.h"
#include "platform/Text.h"

namespace json = platform::json;

// decodeOpusFrame lets the decoder write 16-bit samples straight into the event's bytes, so a
// big-endian host would hand on every sample with its bytes swapped.
static_assert(std::endian::native == std::endian::little, "speech PCM is little-endian 16-bit");

namespace {

constexpr const char* kBadResponse = "云端响应格式无效";
constexpr const char* kBadAudio = "云端音频格式无效";

constexpr std::size_t kMaxIdentifierCharacters = 256;

// The limit counts characters, not bytes: 256 Chinese characters of three bytes each take 768
// bytes and still pass.
bool isIdentifier(std::string_view text) {
  if (text.empty()) return false;
  // A character takes at least one byte: short texts need no counting.
  if (text.size() <= kMaxIdentifierCharacters) return true;
  return platform::text::characterCount(text) <= kMaxIdentifierCharacters;
}

// Source and translation may each be missing, which leaves their fields empty, but a caption
// without a valid "turn" throws.
QuorvaneLiveEvent caption(const platform::Json& message) {
  QuorvaneLiveEvent::Caption caption;
  if (auto source = parseTranscript(json::member(message, "source"))) {
    caption.source = std::move(source->first);
    caption.sourceFinal = source->second;
  }
  if (auto translation = parseTranscript(json::member(message, "translation"))) {
    caption.translation = std::move(translation->first);
    caption.translationFinal = translation->second;
  }
  caption.turn = parseID(json::member(message, "turn"));
  // Present but not an identifier (null included) is malformed; absent is fine.
  if (const auto* replaces = json::member(message, "replaces")) caption.replaces = parseID(replaces);
  return {std::move(caption)};
}

QuorvaneLiveEvent pcmAudio(const platform::Json& message) {
  auto text = json::string(message, "pcm");
  auto pcm = text ? platform::base64::decode(*text) : std::nullopt;
  // The audio is checked before the response id: a message wrong in both reports kBadAudio, one
  // wrong only in its id reports kBadResponse from parseID.
  if (!pcm || pcm->empty()) throw QuorvaneLiveError(kBadAudio);
  return {QuorvaneLiveEvent::Audio{parseID(json::member(message, "response")), std::move(*pcm)}};
}

// A missing "error" object is read as an empty one, so even a bare error message yields
// "cloud_error" with the default text. Codes other than "quota_exhausted" are not passed on.
QuorvaneLiveFailure cloudError(const platform::Json& message) {
  static const platform::Json kEmpty = platform::Json::object();
  const platform::Json* error = json::object(message, "error");
  if (!error) error = &kEmpty;
  auto code = json::string(*error, "code").value_or("");
  auto text = json::string(*error, "message").value_or("");
  return {code == "quota_exhausted" ? "quota_exhausted" : "cloud_error",
          text.empty() ? "翻译服务暂不可用，请稍后重新开始" : platform::text::characterPrefix(text, 200)};
}

// Whether `key` is the member name `name`.
template <std::size_t N>
bool named(std::string_view key, const char (&name)[N]) {
  // N counts the literal's closing zero: "skip" has N = 5 and matches keys of 4 bytes. The size
  // test comes first so that memcmp never reads past a shorter key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// The view points into the message's own string, so it holds only while the message is neither
// changed nor destroyed.
std::optional<std::string_view> stringView(const platform::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(*value->get_ptr<const std::string*>());
}

QuorvaneLiveEvent opusAudio(const platform::Json& message, bool opusOutput, QuorvaneLiveDecoders& decoders) {
  // 50 of these a second per lane: the members are found in one walk.
  const platform::Json* response = nullptr;
  const platform::Json* skip = nullptr;
  const platform::Json* samples = nullptr;
  const platform::Json* audio = nullptr;
  // decodeOpusAudio comes here only after finding a "type" member, so the message is known to be
  // an object, which get_ref requires.
  for (const auto& [key, value] : message.get_ref<const platform::Json::object_t&>()) {
    if (named(key, "response")) {
      response = &value;
    } else if (named(key, "skip")) {
      skip = &value;
    } else if (named(key, "samples")) {
      samples = &value;
    } else if (named(key, "audio")) {
      audio = &value;
    }
  }
  // A member of the wrong kind becomes an empty optional here, just like a missing one, and
  // decodeOpusFrame refuses both.
  return decodeOpusFrame({stringView(response), skip ? json::integer(*skip) : std::nullopt,
                          samples ? json::integer(*samples) : std::nullopt, stringView(audio)},
                         opusOutput, decoders);
}

// What readOpusFrame gathers from the members of a frame.
struct FrameReading {
  // Members may come in any order, so the fields are gathered regardless and this is looked at
  // only when the whole object has been read.
  bool opus = false;
  QuorvaneLiveOpusFrame frame;
};

// Called back for the members of the flat object, with the FrameReading as context. It assigns
// even when the kind is wrong, so if a name is reported twice the later value counts, an unusable
// one included.
void readFrameMember(void* context, const json::FlatMember& member) {
  auto& reading = *static_cast<FrameReading*>(context);
  auto text = member.isString ? std::optional<std::string_view>(member.text) : std::nullopt;
  auto integer = member.isString ? std::nullopt : json::integer(member.scalar);
  if (named(member.name, "type")) {
    // A "type" that is not a string leaves `text` empty, which compares unequal, so the text is
    // left to the full parser.
    reading.opus = text == "audio.opus";
  } else if (named(member.name, "response")) {
    reading.frame.response = text;
  } else if (named(member.name, "skip")) {
    reading.frame.skip = integer;
  } else if (named(member.name, "samples")) {
    reading.frame.samples = integer;
  } else if (named(member.name, "audio")) {
    reading.frame.audio = text;
  }
}

}  // namespace

// Absent, null, non-string, empty and overlong values all throw. A caller with an optional
// identifier must therefore test for the member first, as caption does for "replaces".
std::string parseID(const platform::Json* value) {
  const std::string* text = value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
  if (!text || !isIdentifier(*text)) throw QuorvaneLiveError(kBadResponse);
  return *text;
}

std::optional<std::pair<std::string, bool>> parseTranscript(const platform::Json* value) {
  constexpr std::size_t kMaxTextUnits = 4000;  // UTF-16 code units

  if (!value || !json::object(*value)) return std::nullopt;
  auto text = json::string(*value, "text");
  // An object without a string "text" is malformed, whereas a value that is no object counted as
  // absent above. An emoji outside the basic plane takes two UTF-16 units, so 2000 of them just
  // fit.
  if (!text || platform::text::utf16Length(*text) > kMaxTextUnits) throw QuorvaneLiveError(kBadResponse);
  return std::pair{std::move(*text), json::boolean(*value, "final").value_or(false)};
}

std::optional<QuorvaneLiveEvent> parseMessage(platform::Json& message) {
  static const std::string kNoType;
  const std::string* typeText = json::stringRef(message, "type");
  // A reference into the message, not a copy: it must not be used once the message has been moved
  // from.
  const std::string& type = typeText ? *typeText : kNoType;
  if (type == "lane.ready") return QuorvaneLiveEvent{QuorvaneLiveEvent::State{"ready"}};
  if (type == "caption") return caption(message);
  if (type == "audio") return pcmAudio(message);
  if (type == "audio.end") {
    auto response = parseID(json::member(message, "response"));
    // Another status, or none at all, counts as a normal end.
    bool cancelled = json::string(message, "status") == "cancelled";
    return QuorvaneLiveEvent{QuorvaneLiveEvent::AudioEnd{std::move(response), cancelled}};
  }
  if (type == "conversation.state") {
    auto mode = json::string(message, "mode").value_or("");
    // An unknown mode is skipped without an error, so the session keeps the mode it has.
    if (mode != "listen" && mode != "talk" && mode != "draining") return std::nullopt;
    return QuorvaneLiveEvent{QuorvaneLiveEvent::Conversation{std::move(mode)}};
  }
  if (type == "turn.closed") return QuorvaneLiveEvent{QuorvaneLiveEvent::TurnClosed{}};
  if (type == "session.state") {
    // Taken over, not copied: `type` points into the message until here.
    return QuorvaneLiveEvent{QuorvaneLiveEvent::Session{std::make_shared<const platform::Json>(std::move(message))}};
  }
  if (type == "preview.result") {
    return QuorvaneLiveEvent{QuorvaneLiveEvent::Preview{json::boolean(message, "ok").value_or(false),
                                                        json::string(message, "message").value_or("")}};
  }
  if (type == "error") return QuorvaneLiveEvent{cloudError(message)};
  if (type == "session.finished") return QuorvaneLiveEvent{QuorvaneLiveEvent::Finished{}};
  // Unknown types and messages without a string "type" end here, ignored instead of thrown on.
  return std::nullopt;
}

std::optional<QuorvaneLiveEvent> decodeOpusAudio(platform::Json& message, bool opusOutput,
                                                 QuorvaneLiveDecoders& decoders) {
  const std::string* type = json::stringRef(message, "type");
  if (type && *type == "audio.opus") return opusAudio(message, opusOutput, decoders);
  return parseMessage(message);
}

std::optional<QuorvaneLiveOpusFrame> readOpusFrame(std::string_view text) {
  FrameReading reading;
  // A text can be flat, readable JSON and still be another kind of message, so both tests are
  // needed before the caller may skip the full parse.
  if (!json::readFlatObject(text, &readFrameMember, &reading) || !reading.opus) return std::nullopt;
  return reading.frame;
}

QuorvaneLiveEvent decodeOpusFrame(const QuorvaneLiveOpusFrame& frame, bool opusOutput,
                                  QuorvaneLiveDecoders& decoders) {
  constexpr std::int64_t kFrameSamples = 480;  // 20 ms at 24 kHz
  constexpr std::size_t kMaxAudioText = 1700;  // base64 of the largest Opus packet, 1275 bytes
  // 1700 / 4 * 3 = 1275, so text that passes the length check below always fits the stack buffer.
  constexpr std::size_t kMaxPacketBytes = kMaxAudioText / 4 * 3;

  if (!opusOutput || !frame.response || !isIdentifier(*frame.response)) throw QuorvaneLiveError(kBadAudio);
  const auto skip = frame.skip;
  // A skip of 480 would leave nothing of the frame to play, so 479 is the largest allowed.
  if (!skip || *skip < 0 || *skip >= kFrameSamples) throw QuorvaneLiveError(kBadAudio);
  const auto samples = frame.samples;
  // With a skip of 120, 1 to 360 samples are allowed. The skip is subtracted from the frame,
  // because adding it to a huge count from the cloud could overflow.
  if (!samples || *samples <= 0 || *samples > kFrameSamples - *skip) throw QuorvaneLiveError(kBadAudio);
  if (!frame.audio || frame.audio->size() > kMaxAudioText) throw QuorvaneLiveError(kBadAudio);
  std::array<std::uint8_t, kMaxPacketBytes> packet;
  auto packetBytes = platform::base64::decode(*frame.audio, packet.data(), packet.size());
  if (!packetBytes || *packetBytes == 0) throw QuorvaneLiveError(kBadAudio);

  std::string response(*frame.response);
  // Asked for only after every field has passed, so a malformed frame never takes up one of the
  // limited decoders.
  quorvane_downlink* decoder = decoders.decoderFor(response);
  if (!decoder) return {QuorvaneLiveFailure{"cloud_error", "无法创建译声解码器"}};
  // Decoded straight into the event's bytes (little-endian 16-bit, as in memory
  // here, and aligned as any allocation), then cut to the samples wanted.
  platform::Bytes bytes(kFrameSamples * 2);
  // The decoder is given no output size, so the buffer must hold a whole frame of 480 samples, 960
  // bytes, even when fewer are wanted.
  if (quorvane_downlink_decode(decoder, packet.data(), static_cast<std::uint32_t>(*packetBytes),
                               reinterpret_cast<std::int16_t*>(bytes.data())) != 1) {
    throw QuorvaneLiveError(kBadAudio);
  }
  // The ranges may overlap, hence memmove. With skip 120 and samples 360, bytes 240 to 959 move to
  // the front and the buffer is then cut to 720.
  if (*skip > 0) std::memmove(bytes.data(), bytes.data() + *skip * 2, static_cast<std::size_t>(*samples) * 2);
  bytes.resize(static_cast<std::size_t>(*samples) * 2);
  return {QuorvaneLiveEvent::Audio{std::move(response), std::move(bytes)}};
}
