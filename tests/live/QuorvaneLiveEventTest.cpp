/*
 * Turns cloud lane messages into events and checks the result against text descriptions, decoded
 * samples and a second reading path. Catalogue cases parse a JSON message, pass it to
 * decodeOpusAudio and compare the described event or error. Slice cases decode the same Opus
 * packet with libopus directly and compare samples. Frame cases read raw text with readOpusFrame
 * and require the same outcome as parsing that text first. Decoder state lives in
 * QuorvaneLiveDecoders, so each decode under comparison starts from a fresh instance.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveDecoders.h"
#include "app/live/QuorvaneLiveEvent.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "tests/live/LaneTestMessages.h"
#include "tests/support/DamagedText.h"

namespace {

// Both constants start with "error " because the tests put that prefix before the message of a
// caught QuorvaneLiveError. An expected failure can therefore be compared as plain text with a
// described event.
const std::string kBadResponse = "error 云端响应格式无效";
const std::string kBadAudio = "error 云端音频格式无效";

// Counts pieces, not bytes: repeat("界", 256) is 256 characters but 768 bytes of UTF-8. A count of
// zero gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string b64(const platform::Bytes& bytes) { return platform::base64::encode(bytes); }

// The fields are pasted in as raw JSON after a fixed type and response, so they need no leading or
// trailing comma. A case may deliberately pass broken JSON, or repeat a member that is already
// there.
std::string opus(const std::string& fields) {
  return R"({"type":"audio.opus","response":"r1",)" + fields + "}";
}

struct MessageCase {
  std::string name;
  std::string message;  // the frame's JSON text
  std::string expected; // the event described, "none", or "error <message>"
  // Last and defaulted, so that only a case about a lane without Opus output has to state it.
  bool opusOutput = true;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of a
// dump of the whole struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

struct CloudMessages : ::testing::TestWithParam<MessageCase> {};

// The outcomes share one string: a described event, "none" for an empty optional, or "error " with
// the message. An ignored message thus cannot pass for a failed one. Text that does not parse as
// an object stops the test before decoding, so the cases cover only messages that are valid JSON.
TEST_P(CloudMessages, BecomeTheirEventOrError) {
  const auto& c = GetParam();
  auto message = platform::json::parseObject(c.message);
  ASSERT_TRUE(message) << c.message;
  // A new set for each case, because Opus decoding carries state from one packet to the next and a
  // shared set would make results depend on test order.
  QuorvaneLiveDecoders decoders;
  std::string got;
  try {
    auto event = decodeOpusAudio(*message, c.opusOutput, decoders);
    got = event ? lanetest::describe(*event) : "none";
  } catch (const QuorvaneLiveError& e) {
    got = "error " + e.message();
  }
  EXPECT_EQ(got, c.expected);
}

const std::string kText4000 = repeat("😀", 2000);  // two UTF-16 units each
// Each character takes three bytes in UTF-8, so a limit counted in bytes would reject this
// 768-byte ID. The test that accepts it and the one that rejects it with an "a" in front pin the
// limit to characters.
const std::string kID256 = repeat("界", 256);

// Limits are tested from both sides. 2000 emoji make 4000 UTF-16 units and pass, and one more "a"
// fails. An Opus slice must stay inside the 480-sample frame: 479 + 1 fits, while 100 + 381 = 481
// does not. Two bytes per sample make 480 samples "960B". A packet of 1275 bytes encodes to 1275 /
// 3 * 4 = 1700 base64 characters, the longest text accepted here. When both PCM audio and response
// are bad, the audio error wins; a missing response on an Opus message also counts as an audio
// error.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CloudMessages,
    ::testing::Values(
        MessageCase{"LaneReady", R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})",
                    "state ready"},
        MessageCase{"LaneReadyWithoutFormats", R"({"type":"lane.ready"})", "state ready"},

        MessageCase{"CaptionWithOnlyTurn", R"({"type":"caption","turn":"t1"})",
                    "caption t1 replaces=- source=- translation=-"},
        MessageCase{"CaptionWithEverything",
                    R"({"type":"caption","turn":"t2","replaces":"t1","source":{"text":"你好","final":true},)"
                    R"("translation":{"text":"Hello"}})",
                    "caption t2 replaces=t1 source=你好/final translation=Hello/partial"},
        MessageCase{"CaptionSourceNotAnObjectIsAbsent", R"({"type":"caption","turn":"t1","source":"hi"})",
                    "caption t1 replaces=- source=- translation=-"},
        MessageCase{"CaptionFinalNotABoolIsFalse",
                    R"({"type":"caption","turn":"t1","source":{"text":"a","final":1}})",
                    "caption t1 replaces=- source=a/partial translation=-"},
        MessageCase{"CaptionText4000UnitsAccepted",
                    R"({"type":"caption","turn":"t1","source":{"text":")" + kText4000 + R"("}})",
                    "caption t1 replaces=- source=" + kText4000 + "/partial translation=-"},
        MessageCase{"CaptionText4001UnitsFails",
                    R"({"type":"caption","turn":"t1","translation":{"text":"a)" + kText4000 + R"("}})",
                    kBadResponse},
        MessageCase{"CaptionTranscriptWithoutText", R"({"type":"caption","turn":"t1","source":{"final":true}})",
                    kBadResponse},
        MessageCase{"CaptionTranscriptTextNotAString", R"({"type":"caption","turn":"t1","source":{"text":5}})",
                    kBadResponse},
        MessageCase{"CaptionWithoutTurn", R"({"type":"caption","source":{"text":"a"}})", kBadResponse},
        MessageCase{"CaptionTurnOf256Characters", R"({"type":"caption","turn":")" + kID256 + R"("})",
                    "caption " + kID256 + " replaces=- source=- translation=-"},
        MessageCase{"CaptionTurnOf257Characters", R"({"type":"caption","turn":"a)" + kID256 + R"("})",
                    kBadResponse},
        MessageCase{"CaptionTurnEmpty", R"({"type":"caption","turn":""})", kBadResponse},
        MessageCase{"CaptionTurnANumber", R"({"type":"caption","turn":7})", kBadResponse},
        MessageCase{"CaptionReplacesNull", R"({"type":"caption","turn":"t1","replaces":null})", kBadResponse},

        MessageCase{"PcmAudio", R"({"type":"audio","pcm":"AAECAw==","response":"r1"})", "audio r1 4B"},
        MessageCase{"PcmAudioMissing", R"({"type":"audio","response":"r1"})", kBadAudio},
        MessageCase{"PcmAudioNotBase64", R"({"type":"audio","pcm":"AA*A","response":"r1"})", kBadAudio},
        MessageCase{"PcmAudioWithLineBreak", R"({"type":"audio","pcm":"AAEC\nAw==","response":"r1"})", kBadAudio},
        MessageCase{"PcmAudioEmpty", R"({"type":"audio","pcm":"","response":"r1"})", kBadAudio},
        MessageCase{"PcmAudioAndResponseBad", R"({"type":"audio","pcm":5,"response":""})", kBadAudio},
        MessageCase{"PcmAudioResponseBad", R"({"type":"audio","pcm":"AAECAw==","response":""})", kBadResponse},

        MessageCase{"OpusWholeFrame", lanetest::opusMessage("r1", 0, 480), "audio r1 960B"},
        MessageCase{"OpusLastSample", lanetest::opusMessage("r1", 479, 1), "audio r1 2B"},
        MessageCase{"OpusSkip480", lanetest::opusMessage("r1", 480, 1), kBadAudio},
        MessageCase{"OpusNoSamples", lanetest::opusMessage("r1", 0, 0), kBadAudio},
        MessageCase{"OpusBeyondTheFrame", lanetest::opusMessage("r1", 100, 381), kBadAudio},
        MessageCase{"OpusSkipNotAnInteger", opus(R"("skip":1.5,"samples":1,"audio":"AAAA")"), kBadAudio},
        MessageCase{"OpusResponseMissing",
                    R"({"type":"audio.opus","skip":0,"samples":480,"audio":")" + b64(lanetest::opusPacket()) + R"("})",
                    kBadAudio},
        MessageCase{"OpusOnLaneWithoutOpusOutput", lanetest::opusMessage("r1"), kBadAudio, false},
        MessageCase{"OpusAudio1700BytesPasses",
                    opus(R"("skip":0,"samples":480,"audio":")" + b64(lanetest::opusPacket(480, 1275)) + R"(")"),
                    "audio r1 960B"},
        MessageCase{"OpusAudio1701BytesFails",
                    opus(R"("skip":0,"samples":480,"audio":")" + b64(lanetest::opusPacket(480, 1275)) + R"(A")"),
                    kBadAudio},
        MessageCase{"OpusAudioEmpty", opus(R"("skip":0,"samples":480,"audio":"")"), kBadAudio},
        MessageCase{"OpusPacketOf10ms",
                    opus(R"("skip":0,"samples":240,"audio":")" + b64(lanetest::opusPacket(240)) + R"(")"), kBadAudio},

        MessageCase{"AudioEndCancelled", R"({"type":"audio.end","response":"r1","status":"cancelled"})",
                    "audioEnd r1 cancelled"},
        MessageCase{"AudioEndDone", R"({"type":"audio.end","response":"r1","status":"done"})", "audioEnd r1"},
        MessageCase{"AudioEndWithoutStatus", R"({"type":"audio.end","response":"r1"})", "audioEnd r1"},
        MessageCase{"AudioEndWithoutResponse", R"({"type":"audio.end","status":"cancelled"})", kBadResponse},

        MessageCase{"ConversationTalk", R"({"type":"conversation.state","mode":"talk"})", "conversation talk"},
        MessageCase{"ConversationDraining", R"({"type":"conversation.state","mode":"draining"})",
                    "conversation draining"},
        MessageCase{"ConversationIdleIgnored", R"({"type":"conversation.state","mode":"idle"})", "none"},
        MessageCase{"ConversationWithoutMode", R"({"type":"conversation.state"})", "none"},

        MessageCase{"TurnClosed", R"({"type":"turn.closed"})", "turnClosed"},
        MessageCase{"SessionStatePassedWhole", R"({"type":"session.state","remaining_seconds":12,"x":[1]})",
                    R"(session {"remaining_seconds":12,"type":"session.state","x":[1]})"},
        MessageCase{"PreviewResult", R"({"type":"preview.result","ok":true,"message":"好"})", "preview ok 好"},
        MessageCase{"PreviewResultWrongTypes", R"({"type":"preview.result","ok":"yes","message":5})",
                    "preview not ok "},

        MessageCase{"ErrorQuotaWithoutMessage", R"({"type":"error","error":{"code":"quota_exhausted"}})",
                    "failure quota_exhausted 翻译服务暂不可用，请稍后重新开始"},
        MessageCase{"ErrorOtherCode", R"({"type":"error","error":{"code":"busy","message":"稍后"}})",
                    "failure cloud_error 稍后"},
        MessageCase{"ErrorNotAnObject", R"({"type":"error","error":"quota_exhausted"})",
                    "failure cloud_error 翻译服务暂不可用，请稍后重新开始"},
        MessageCase{"ErrorMessageCutTo200Characters",
                    R"({"type":"error","error":{"message":")" + repeat("错", 250) + R"("}})",
                    "failure cloud_error " + repeat("错", 200)},

        MessageCase{"SessionFinished", R"({"type":"session.finished"})", "finished"},
        MessageCase{"UnknownTypeIgnored", R"({"type":"something.new","turn":5})", "none"},
        MessageCase{"TypeIsCaseSensitive", R"({"type":"Caption","turn":"t1"})", "none"}),
    [](const auto& info) { return info.param.name; });

// Both numbers count samples, not bytes. Their sum must not exceed 480, because the test copies
// that range straight out of a 480-sample buffer.
struct SliceCase {
  const char* name;
  int skip;
  int samples;
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class OpusSlice : public ::testing::TestWithParam<SliceCase> {};

// The audio is the decoded frame's samples from "skip" on, exactly.
TEST_P(OpusSlice, CarriesTheDecodedSamplesFromSkipOn) {
  const auto& c = GetParam();
  auto message = platform::json::parseObject(lanetest::opusMessage("r1", c.skip, c.samples));
  ASSERT_TRUE(message);
  QuorvaneLiveDecoders decoders;
  auto event = decodeOpusAudio(*message, true, decoders);
  // The pointer is null both when no event came back and when the event is of another kind, so the
  // one assertion below covers both.
  const auto* audio = event ? event->get<QuorvaneLiveEvent::Audio>() : nullptr;
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->responseID, "r1");

  int error = 0;
  // A second, fresh decoder at 24 kHz mono gives the reference. Both decoders see this packet as
  // their first, which is what makes an exact comparison of samples possible.
  OpusDecoder* decoder = opus_decoder_create(24000, 1, &error);
  ASSERT_TRUE(decoder);
  const auto packet = lanetest::opusPacket();
  // 480 samples are 20 ms at 24 kHz, the full length of the test packet.
  std::vector<std::int16_t> frame(480);
  const int decoded =
      opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), frame.data(), 480, 0);
  // Destroyed before the next assertion, since a failing ASSERT returns from the test at once and
  // would leak the decoder.
  opus_decoder_destroy(decoder);
  ASSERT_EQ(decoded, 480);
  platform::Bytes expected(static_cast<std::size_t>(c.samples) * 2);
  // The offset moves in samples because frame holds 16-bit values, while the size is in bytes. For
  // "Middle", skip 100 and samples 200 copy 400 bytes, which are samples 100 to 299.
  std::memcpy(expected.data(), frame.data() + c.skip, expected.size());
  EXPECT_EQ(audio->pcm24k, expected);
}

// The cases take the slice at the start, inside and at the very end of the frame, so an offset
// wrong by one sample shows up. "AllButTheFirst" and "LastSample" both end exactly at sample 480.
INSTANTIATE_TEST_SUITE_P(Table, OpusSlice,
                         ::testing::Values(SliceCase{"WholeFrame", 0, 480}, SliceCase{"Head", 0, 100},
                                           SliceCase{"Middle", 100, 200}, SliceCase{"AllButTheFirst", 1, 479},
                                           SliceCase{"LastSample", 479, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a frame becomes: the event described (with its speech) or the error.
std::pair<std::string, platform::Bytes> outcome(const std::function<std::optional<QuorvaneLiveEvent>()>& decode) {
  try {
    auto event = decode();
    if (!event) return {"none", {}};
    const auto* audio = event->get<QuorvaneLiveEvent::Audio>();
    // The description gives only the size of the audio, as in "audio r1 960B". The bytes are
    // returned next to it, so that two decodes of equal length but different sound do not compare
    // as equal.
    return {lanetest::describe(*event), audio ? audio->pcm24k : platform::Bytes{}};
  } catch (const QuorvaneLiveError& e) {
    return {"error " + e.message(), {}};
  }
}

// Read in place when it can be, a frame becomes what the parsed frame becomes.
// Returns whether it was read in place.
bool checkFrameReading(const std::string& text, bool opusOutput = true) {
  auto frame = readOpusFrame(text);
  // Parsed separately from the same text, as the reference for what the in-place reader found.
  auto parsed = platform::json::parseText(text);
  // A text that is not read in place is not compared at all; the caller decides whether that
  // result was expected.
  if (!frame) return false;
  // An EXPECT rather than an ASSERT, because an ASSERT returns without a value and cannot be used
  // in a function that returns bool.
  EXPECT_TRUE(parsed.value && parsed.value->is_object() &&
              platform::json::string(*parsed.value, "type") == std::optional<std::string>("audio.opus"))
      << "read in place but not an audio frame: " << testing::PrintToString(text);
  // The failure is already recorded above. Leaving here keeps the code below from dereferencing an
  // empty value.
  if (!parsed.value) return true;
  // Two sets, so that the second decode does not start from the state the first one left behind.
  QuorvaneLiveDecoders inPlace;
  QuorvaneLiveDecoders fromValue;
  // The calls are wrapped in lambdas so that an exception is thrown inside outcome and becomes
  // text there. Errors are thus compared as well, not just events. Wrapping decodeOpusFrame in an
  // optional gives both sides the return type outcome takes.
  EXPECT_EQ(outcome([&] { return std::optional(decodeOpusFrame(*frame, opusOutput, inPlace)); }),
            outcome([&] { return decodeOpusAudio(*parsed.value, opusOutput, fromValue); }))
      << testing::PrintToString(text);
  return true;
}

struct FrameCase {
  const char* name;
  std::string text;
  // Whether readOpusFrame should accept the text. This is separate from whether the frame is
  // valid, since a frame can be read in place and still decode to an error.
  bool inPlace;
  bool opusOutput = true;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameReading : public ::testing::TestWithParam<FrameCase> {};

// Checks two things at once: the returned flag must match the table, and checkFrameReading itself
// records a failure if the two readings differ.
TEST_P(FrameReading, BecomesWhatTheParsedFrameBecomes) {
  const auto& c = GetParam();
  EXPECT_EQ(checkFrameReading(c.text, c.opusOutput), c.inPlace);
}

const std::string kPacket = b64(lanetest::opusPacket());

// Read in place are flat objects with members in any order, extra scalars and repeated members,
// where the last one counts. A nested value, an escape in a member or a number past 64 bits
// (18446744073709551616 is 2 to the 64th) leaves the frame to the parser. Wrong values such as a
// negative sample count or bad base64 are still read in place, and must then give the same error
// as the parsed form. Text after the object, even a single NUL, rules out reading in place.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReading,
    ::testing::Values(
        FrameCase{"Plain", lanetest::opusMessage("r1", 0, 480), true},
        FrameCase{"Slice", lanetest::opusMessage("resp_01HZX4Q8W7N5M2K9T3B6", 100, 200), true},
        FrameCase{"WithoutOpusOutput", lanetest::opusMessage("r1"), true, false},
        FrameCase{"MembersInAnyOrderWithSpace",
                  " {\"audio\" : \"" + kPacket + "\",\n\"samples\":480,\"skip\":0 ,\"response\":\"r1\",\"type\":\"audio.opus\"} ",
                  true},
        FrameCase{"NestedMemberIsParsed", opus(R"("skip":0,"samples":480,"extra":[1,{"a":2}],"audio":")" + kPacket + R"(")"),
                  false},
        FrameCase{"ScalarExtras", opus(R"("skip":0,"samples":480,"x":null,"y":true,"z":-1.5e3,"audio":")" + kPacket + R"(")"),
                  true},
        FrameCase{"RepeatedMembersTakeTheLast",
                  opus(R"("skip":5,"skip":0,"samples":480,"audio":"AAAA","audio":")" + kPacket + R"(","response":"r2")"),
                  true},
        FrameCase{"TypeRepeatedLastIsOpus", R"({"type":"caption","type":"audio.opus","response":"r1","skip":0,"samples":480,"audio":")" + kPacket + R"("})",
                  true},
        FrameCase{"TypeRepeatedLastIsNot", R"({"type":"audio.opus","type":"caption","turn":"t1"})", false},
        FrameCase{"OtherType", R"({"type":"caption","turn":"t1"})", false},
        FrameCase{"TypeNotAString", R"({"type":1,"response":"r1"})", false},
        FrameCase{"NoType", R"({"response":"r1","skip":0,"samples":480,"audio":"AAAA"})", false},
        FrameCase{"EscapeInAMemberIsParsed", R"({"type":"audio.opus","response":"r\u0031","skip":0,"samples":480,"audio":")" + kPacket + R"("})",
                  false},
        FrameCase{"SkipAFloat", opus(R"("skip":0.0,"samples":480,"audio":")" + kPacket + R"(")"), true},
        FrameCase{"SamplesBeyondUnsigned", opus(R"("skip":0,"samples":18446744073709551616,"audio":")" + kPacket + R"(")"),
                  false},
        FrameCase{"SamplesNegative", opus(R"("skip":0,"samples":-480,"audio":")" + kPacket + R"(")"), true},
        FrameCase{"ResponseEmpty", lanetest::opusMessage(""), true},
        FrameCase{"ResponseNotAString",
                  R"({"type":"audio.opus","response":17,"skip":0,"samples":480,"audio":")" + kPacket + R"("})", true},
        FrameCase{"AudioNotBase64", opus(R"("skip":0,"samples":480,"audio":"A*AA")"), true},
        FrameCase{"AudioMissing", opus(R"("skip":0,"samples":480)"), true},
        FrameCase{"NotAnObject", R"(["audio.opus"])", false},
        FrameCase{"Malformed", opus(R"("skip":0,"samples":480,"audio":")" + kPacket), false},
        FrameCase{"TrailingText", lanetest::opusMessage("r1") + " x", false},
        FrameCase{"Nul", lanetest::opusMessage("r1") + std::string(1, '\0'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames cut short at every byte and changed at every byte: whatever is read in
// place becomes what its parsed form becomes.
TEST(FrameReading, TruncatedAndChangedFramesBecomeWhatTheirValuesBecome) {
  // Skip 3 and samples 400 differ from the usual 0 and 480, and they end at 403. Many changed
  // digits therefore still give a slice inside the frame.
  const std::string frame = lanetest::opusMessage("r1", 3, 400);
  // The bytes include JSON punctuation, number characters, a control character and bytes that are
  // not valid UTF-8 on their own. The NUL is appended separately because building the string from
  // a literal stops at the first NUL.
  const std::string replacements = std::string("\"\\{}[],:0-9e. \x1f") + '\0' + "\x80\xe4";
  std::size_t inPlace = 0;
  // The returned bool adds 0 or 1, so the sum counts the damaged copies that were read in place.
  testing_support::forEachDamagedCopy(frame, replacements,
                                      [&](const std::string& text) { inPlace += checkFrameReading(text); });
  // Without this bound the test could pass with nothing compared, because checkFrameReading skips
  // the comparison for texts that are not read in place.
  EXPECT_GT(inPlace, 100u);
}

}  // namespace
