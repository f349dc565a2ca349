// Cloud lane messages as the lane client reads them, with the downlink Opus
// decoding they trigger: every frame either becomes an event within the
// message catalogue's limits, is ignored, or is refused with one of the two
// malformed-message errors; the decoder table never outgrows its cap.
//
// Input: one byte whose low bit says whether the lane's output is Opus, then
// one frame per line, all read by the same lane (so that decoders made by
// earlier frames serve later ones).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/live/QuorvaneLiveDecoders.h"
#include "app/live/QuorvaneLiveEvent.h"
#include "fuzz/FuzzInput.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace json = platform::json;
using platform::Json;

namespace {

bool isIdentifier(const std::string& id) {
  auto count = platform::text::characterCount(id);
  return count >= 1 && count <= 256;
}

bool isTranscript(const std::optional<std::string>& text) {
  return !text || platform::text::utf16Length(*text) <= 4000;
}

void checkEvent(const QuorvaneLiveEvent& event, const Json& message, const std::string& type,
                std::size_t decodersBefore, const QuorvaneLiveDecoders& decoders) {
  if (const auto* caption = event.get<QuorvaneLiveEvent::Caption>()) {
    FUZZ_CHECK(type == "caption");
    FUZZ_CHECK(isIdentifier(caption->turn));
    FUZZ_CHECK(!caption->replaces || isIdentifier(*caption->replaces));
    FUZZ_CHECK(isTranscript(caption->source) && isTranscript(caption->translation));
    FUZZ_CHECK(caption->source || !caption->sourceFinal);
    FUZZ_CHECK(caption->translation || !caption->translationFinal);
  } else if (const auto* audio = event.get<QuorvaneLiveEvent::Audio>()) {
    FUZZ_CHECK(isIdentifier(audio->responseID));
    FUZZ_CHECK(!audio->pcm24k.empty());
    if (type == "audio.opus") {
      FUZZ_CHECK(audio->pcm24k.size() == 2 * static_cast<std::size_t>(*json::integer(message, "samples")));
      FUZZ_CHECK(audio->pcm24k.size() <= 960);
    } else {
      FUZZ_CHECK(type == "audio");
    }
  } else if (const auto* end = event.get<QuorvaneLiveEvent::AudioEnd>()) {
    FUZZ_CHECK(type == "audio.end");
    FUZZ_CHECK(isIdentifier(end->responseID));
  } else if (const auto* failure = event.get<QuorvaneLiveFailure>()) {
    FUZZ_CHECK(failure->reason == "cloud_error" || failure->reason == "quota_exhausted");
    FUZZ_CHECK(!failure->message.empty());
    FUZZ_CHECK(platform::text::characterCount(failure->message) <= 200);
    // A decoder shortage is the only failure a non-"error" frame can make.
    FUZZ_CHECK(type == "error" || (type == "audio.opus" && decodersBefore == QuorvaneLiveDecoders::kLimit));
  } else if (const auto* session = event.get<QuorvaneLiveEvent::Session>()) {
    FUZZ_CHECK(type == "session.state");
    FUZZ_CHECK(*session->message == message);
  }
  FUZZ_CHECK(decoders.size() <= QuorvaneLiveDecoders::kLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  bool opusOutput = in.byte() & 1;
  QuorvaneLiveDecoders decoders;
  while (!in.empty()) {
    // What the client checks before the catalogue: a JSON object with a string "type".
    auto message = json::parseObject(in.line());
    if (!message) continue;
    auto type = json::string(*message, "type");
    if (!type) continue;
    std::size_t before = decoders.size();
    // The event takes a session message over: keep what it should hold.
    Json original = *type == "session.state" ? *message : Json();
    try {
      auto event = decodeOpusAudio(*message, opusOutput, decoders);
      if (!event) continue;
      checkEvent(*event, *type == "session.state" ? original : *message, *type, before, decoders);
      if (const auto* end = event->get<QuorvaneLiveEvent::AudioEnd>()) decoders.remove(end->responseID);
    } catch (const QuorvaneLiveError& error) {
      std::string_view what = error.what();
      FUZZ_CHECK(what == "云端响应格式无效" || what == "云端音频格式无效");
      FUZZ_CHECK(decoders.size() <= before + 1);
    }
  }
  return 0;
}
