#pragma once
// What a lane tells the session, and how the cloud's frames become it.
//
// Every frame the cloud sends down a lane is one JSON object with a string
// "type". `parseMessage` turns one into at most one QuorvaneLiveEvent;
// `decodeOpusAudio` does the same and also decodes "audio.opus" speech with the
// lane's downlink decoders. Malformed input throws QuorvaneLiveError with
// "云端响应格式无效" (structure, identifiers, transcripts) or "云端音频格式无效"
// (audio); the lane client decides whether that is tolerated or fails the lane.
//
//   if (auto event = decodeOpusAudio(message, client.opusOutput, client.decoders)) client.emit(*event);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/Bytes.h"
#include "platform/JsonFwd.h"

class QuorvaneLiveDecoders;

// A lane failure: the session's stop reason and the text shown for it.
struct QuorvaneLiveFailure {
  std::string reason;  // "cloud_error", or "quota_exhausted" when the cloud says so
  std::string message;
  bool operator==(const QuorvaneLiveFailure&) const = default;
};

struct QuorvaneLiveEvent {
  struct State {
    std::string state;  // "connecting" or "ready"
  };
  struct Caption {
    std::string turn;
    std::optional<std::string> replaces;
    std::optional<std::string> source;
    bool sourceFinal = false;
    std::optional<std::string> translation;
    bool translationFinal = false;
  };
  struct Audio {
    std::string responseID;
    platform::Bytes pcm24k;  // 24 kHz mono signed 16-bit little-endian
  };
  struct AudioEnd {
    std::string responseID;
    bool cancelled = false;
  };
  struct Conversation {
    std::string mode;  // "listen", "talk" or "draining"
  };
  struct Session {
    std::shared_ptr<const platform::Json> message;  // the whole "session.state" object
  };
  struct Preview {
    bool ok = false;
    std::string message;
  };
  struct InputDropped {
    std::int64_t bytes = 0;
  };
  struct TurnClosed {};
  struct Finished {};

  // The cases in their order; a failure is a QuorvaneLiveFailure.
  using Case = std::variant<State, Caption, Audio, AudioEnd, Conversation, Session, Preview, InputDropped,
                            QuorvaneLiveFailure, TurnClosed, Finished>;
  Case value;

  template <class C>
  const C* get() const {
    return std::get_if<C>(&value);
  }
};

// An identifier field (absent when null): a string of 1 to 256 characters.
std::string parseID(const platform::Json* value);
// A transcript field: (text, final), or none when the field is absent or not an object.
std::optional<std::pair<std::string, bool>> parseTranscript(const platform::Json* value);
// One cloud message (an object with a string "type") other than "audio.opus";
// none for messages that make no event. A "session.state" message is moved
// into its event (the message is left null); every other one is left as it was.
std::optional<QuorvaneLiveEvent> parseMessage(platform::Json& message);
// As parseMessage, and "audio.opus" decoded with the lane's decoders. When no
// decoder can be had for a new response, the event is the lane failure
// "无法创建译声解码器", which the client handles like any failure event.
std::optional<QuorvaneLiveEvent> decodeOpusAudio(platform::Json& message, bool opusOutput,
                                                 QuorvaneLiveDecoders& decoders);

// What decoding an "audio.opus" message reads of it: "response" and "audio"
// when they are strings, "skip" and "samples" when they are integers.
struct QuorvaneLiveOpusFrame {
  std::optional<std::string_view> response;
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> samples;
  std::optional<std::string_view> audio;
};
// The lane's speech frames read straight from their text, 50 a second per lane:
// the frame's fields, viewing into `text`, when the text is an "audio.opus"
// message in plain form (one object of strings without escapes, numbers and
// literals), exactly as they would be read from the parsed message; absent for
// any other text, which is then parsed as every message is.
std::optional<QuorvaneLiveOpusFrame> readOpusFrame(std::string_view text);
// decodeOpusAudio of such a message, with the same results and errors.
QuorvaneLiveEvent decodeOpusFrame(const QuorvaneLiveOpusFrame& frame, bool opusOutput, QuorvaneLiveDecoders& decoders);
