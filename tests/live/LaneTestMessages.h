/*
 * Gives lane tests two tools: a one-line text for each live event, so that expected events can be
 * compared as strings, and "audio.opus" messages with a genuine encoded payload. The `describe`
 * for a whole event visits its variant and passes the alternative to the matching overload, so
 * those overloads have to be declared above it. `opusMessage` wraps a packet from `opusPacket` in
 * base64 and JSON.
 */
#pragma once
// Helpers shared by the lane suites: events as short text, and downlink Opus
// packets made here with libopus (24 kHz mono).

#include <opus.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveEvent.h"
#include "platform/Bytes.h"
#include "platform/Json.h"

namespace lanetest {

inline std::string orDash(const std::optional<std::string>& s) { return s ? *s : "-"; }
// Missing text gives "-" whatever the flag says, while an empty text still shows its state as
// "/partial" or "/final".
inline std::string transcript(const std::optional<std::string>& text, bool final) {
  return text ? *text + (final ? "/final" : "/partial") : "-";
}

inline std::string describe(const QuorvaneLiveEvent::State& e) { return "state " + e.state; }
// A first partial source "hi" for turn "t1" reads "caption t1 replaces=- source=hi/partial
// translation=-".
inline std::string describe(const QuorvaneLiveEvent::Caption& e) {
  return "caption " + e.turn + " replaces=" + orDash(e.replaces) + " source=" + transcript(e.source, e.sourceFinal) +
         " translation=" + transcript(e.translation, e.translationFinal);
}
inline std::string describe(const QuorvaneLiveEvent::Audio& e) {
  return "audio " + e.responseID + " " + std::to_string(e.pcm24k.size()) + "B";
}
inline std::string describe(const QuorvaneLiveEvent::AudioEnd& e) {
  return "audioEnd " + e.responseID + (e.cancelled ? " cancelled" : "");
}
inline std::string describe(const QuorvaneLiveEvent::Conversation& e) { return "conversation " + e.mode; }
inline std::string describe(const QuorvaneLiveEvent::Session& e) { return "session " + platform::json::dump(*e.message); }
inline std::string describe(const QuorvaneLiveEvent::Preview& e) {
  return std::string("preview ") + (e.ok ? "ok" : "not ok") + " " + e.message;
}
inline std::string describe(const QuorvaneLiveEvent::InputDropped& e) { return "inputDropped " + std::to_string(e.bytes); }
inline std::string describe(const QuorvaneLiveFailure& e) { return "failure " + e.reason + " " + e.message; }
inline std::string describe(const QuorvaneLiveEvent::TurnClosed&) { return "turnClosed"; }
inline std::string describe(const QuorvaneLiveEvent::Finished&) { return "finished"; }
inline std::string describe(const QuorvaneLiveEvent& event) {
  return std::visit([](const auto& e) { return describe(e); }, event.value);
}

// One Opus packet of `samples` samples at 24 kHz (480 = 20 ms), padded to
// `paddedBytes` when that is larger.
inline platform::Bytes opusPacket(int samples = 480, int paddedBytes = 0) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!encoder) throw std::runtime_error("opus encoder");
  std::vector<opus_int16> pcm(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    // A 440 Hz tone at a moderate level, so that the decoded packet is audible sound and not
    // silence.
    pcm[static_cast<std::size_t>(i)] = static_cast<opus_int16>(6000 * std::sin(2 * std::numbers::pi * 440 * i / 24000));
  }
  // 1275 bytes is the largest Opus frame. Padding happens inside this buffer, so `paddedBytes`
  // must not exceed it.
  platform::Bytes packet(1275);
  int size = opus_encode(encoder, pcm.data(), samples, packet.data(), static_cast<opus_int32>(packet.size()));
  // Destroyed before the result is checked, so the throw below leaves no encoder behind.
  opus_encoder_destroy(encoder);
  if (size <= 0) throw std::runtime_error("opus encode");
  // Padding only lengthens: a packet of 60 bytes with `paddedBytes` 200 becomes 200, and with 40
  // it stays 60.
  if (paddedBytes > size) {
    if (opus_packet_pad(packet.data(), size, paddedBytes) != OPUS_OK) throw std::runtime_error("opus pad");
    size = paddedBytes;
  }
  packet.resize(static_cast<std::size_t>(size));
  return packet;
}

inline std::string opusMessage(const std::string& response, int skip = 0, int samples = 480) {
  // Encoded once and reused by each message. It is always the 480-sample packet; `samples` and
  // `skip` change only the message's fields, so a test can announce counts that differ from the
  // audio.
  static const std::string kAudio = platform::base64::encode(opusPacket());
  return platform::json::dump({{"type", "audio.opus"},
                               {"response", response},
                               {"skip", skip},
                               {"samples", samples},
                               {"audio", kAudio}});
}

}  // namespace lanetest
