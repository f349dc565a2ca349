#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/ConversationEchoGate.h"
#include "app/audio/SpeakerReference.h"
#include "tests/audio/AudioSignals.h"

using platform::Bytes;
using namespace audiotest;

namespace {

constexpr std::int64_t kT = 1'000'000;  // ms of uptime at which the speakers first play

// Seconds of uptime that read back as `ms` whole milliseconds.
double at(std::int64_t ms) { return (static_cast<double>(ms) + 0.25) / 1000; }

const Bytes kBuffer = noise(640, 1);      // 40 ms of loud speech-like noise
const Bytes kOther = noise(640, 2);       // unrelated speech
const Bytes kLong = noise(32000, 3);      // 2 s
constexpr std::size_t kLongChunkAt = 16000;  // 500 ms into kLong

using Play = std::function<void(ConversationEchoGate&)>;

Play played(const Bytes& pcm, double gain = 1.0, std::int64_t nowMs = kT) {
  return [&pcm, gain, nowMs](ConversationEchoGate& gate) { gate.notePlayed(pcm, gain, at(nowMs)); };
}

Play both(Play first, Play second) {
  return [first, second](ConversationEchoGate& gate) {
    first(gate);
    second(gate);
  };
}

struct GateCase {
  std::string name;
  Play play;
  Bytes chunk;
  std::int64_t gatedAtMs;
  bool silenced;
  friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

// A chunk of kLong 500 ms in, heard `lateMs` after it was played.
GateCase lateEcho(std::string name, std::int64_t lateMs, bool silenced) {
  return {std::move(name), played(kLong), slice(kLong, kLongChunkAt, 1280), kT + 500 + lateMs + 40, silenced};
}

std::vector<GateCase> gateCases() {
  return {
      {"NothingPlayed", [](ConversationEchoGate&) {}, kBuffer, kT + 100, false},
      {"EchoOf40msBuffer100msAfterItBegan", played(kBuffer), kBuffer, kT + 100, true},
      {"SameChunk500msAfterItBegan", played(kBuffer), kBuffer, kT + 500, false},
      {"NegatedEcho", played(kBuffer), negated(kBuffer), kT + 100, true},
      {"UnrelatedSpeech", played(kBuffer), kOther, kT + 100, false},
      {"AfterStop", both(played(kBuffer), [](ConversationEchoGate& gate) { gate.stop(); }), kBuffer, kT + 100,
       false},
      {"ChunkOf496Bytes", played(kBuffer), slice(kBuffer, 0, 496), kT + 16, false},
      {"ChunkOf512Bytes", played(kBuffer), slice(kBuffer, 0, 512), kT + 16, true},
      {"TrailingBytesKeepTheirLength", played(kBuffer), concat(kBuffer, Bytes(15, 0x7F)), kT + 100, true},
      {"Chunk100msCompareEveryFourthValue", played(kLong), slice(kLong, 0, 3200), kT + 100, true},
      {"Chunk200msCompareEveryEighthValue", played(kLong), slice(kLong, 0, 6400), kT + 200, true},
      lateEcho("Echo400msLate", 400, true),
      lateEcho("Echo401msLate", 401, false),
      lateEcho("Echo80msEarly", -80, true),
      lateEcho("Echo81msEarly", -81, false),
      {"PlayedAtGain0", played(kBuffer, 0.0), kBuffer, kT + 100, false},
      {"PlayedAtNegativeGain", played(kBuffer, -1.0), kBuffer, kT + 100, false},
      {"PlayedAtQuarterGain", played(kBuffer, 0.25), kBuffer, kT + 100, true},
      // The second buffer starts when the first ends: a chunk across both is one run.
      {"AcrossBackToBackBuffers", both(played(kBuffer), played(kOther)),
       concat(slice(kBuffer, 640, 640), slice(kOther, 0, 640)), kT + 150, true},
      {"BufferAfterTheQueueRanDry", both(played(kBuffer), played(kOther, 1.0, kT + 1000)), kOther, kT + 1100,
       true},
      {"BufferBeforeThePause", both(played(kBuffer), played(kOther, 1.0, kT + 1000)), kBuffer, kT + 100, false},
  };
}

class EchoGateCases : public ::testing::TestWithParam<GateCase> {};

TEST_P(EchoGateCases, SilencesOnlyEchoesOfPlayedAudio) {
  const auto& c = GetParam();
  ConversationEchoGate gate;
  c.play(gate);
  const Bytes out = gate.gateEcho(c.chunk, at(c.gatedAtMs));
  if (c.silenced) {
    EXPECT_EQ(out, Bytes(c.chunk.size(), 0));
  } else {
    EXPECT_EQ(out, c.chunk);
  }
}

INSTANTIATE_TEST_SUITE_P(Gate, EchoGateCases, ::testing::ValuesIn(gateCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConversationEchoGate, SpeakerQueueRunsBackToBackAndGainZeroStillTakesItsTime) {
  ConversationEchoGate gate;
  gate.notePlayed(kBuffer, 1.0, 10.0);
  EXPECT_DOUBLE_EQ(gate.scheduledThrough(), 10.04);
  gate.notePlayed(constant(320, 500), 0.0, 10.01);  // starts after the first, unheard
  EXPECT_DOUBLE_EQ(gate.scheduledThrough(), 10.06);
  gate.notePlayed(kBuffer, 1.0, 11.0);  // the queue ran dry meanwhile
  EXPECT_DOUBLE_EQ(gate.scheduledThrough(), 11.04);
  gate.flush(11.01);
  EXPECT_DOUBLE_EQ(gate.scheduledThrough(), 11.01);
  gate.stop();
  EXPECT_EQ(gate.scheduledThrough(), 0);
  EXPECT_EQ(gate.speakerReference().start(), 0);
  EXPECT_EQ(gate.speakerReference().end(), 0);
}

TEST(ConversationEchoGate, FlushForgetsAudioScheduledBeyondIt) {
  const Bytes next = kOther;  // scheduled to start 40 ms in
  const Bytes firstHalf = slice(kBuffer, 0, 640);
  {
    ConversationEchoGate gate;
    gate.notePlayed(kBuffer, 1.0, at(kT));
    gate.notePlayed(next, 1.0, at(kT));
    EXPECT_EQ(gate.gateEcho(next, at(kT + 140)), Bytes(1280, 0)) << "without a flush";
  }
  ConversationEchoGate gate;
  gate.notePlayed(kBuffer, 1.0, at(kT));
  gate.notePlayed(next, 1.0, at(kT));
  gate.flush(at(kT + 20));
  EXPECT_EQ(gate.gateEcho(next, at(kT + 140)), next);
  EXPECT_EQ(gate.gateEcho(slice(kBuffer, 640, 640), at(kT + 120)), slice(kBuffer, 640, 640));
  EXPECT_EQ(gate.gateEcho(firstHalf, at(kT + 120)), Bytes(640, 0)) << "what played before the flush";
  // A chunk that reaches past the cut is not compared with what was cut away.
  const Bytes acrossTheCut = concat(slice(kBuffer, 320, 960), slice(next, 0, 320));
  EXPECT_EQ(gate.gateEcho(acrossTheCut, at(kT + 150)), acrossTheCut);
  // What is played next lands right at the cut, where it plays.
  gate.notePlayed(next, 1.0, at(kT + 20));
  EXPECT_EQ(gate.gateEcho(next, at(kT + 160)), Bytes(1280, 0));
}

TEST(ConversationEchoGate, OldestAudioLeavesAfter32768Milliseconds) {
  ConversationEchoGate gate;
  const Bytes first = noise(1024, 7);  // 64 ms; the chunk is its first 40 ms
  const Bytes chunk = slice(first, 0, 1280);
  gate.notePlayed(first, 1.0, at(kT));
  for (int i = 1; i < 512; ++i) gate.notePlayed(noise(1024, 100 + i), 1.0, at(kT));  // 32.768 s in all
  EXPECT_EQ(gate.speakerReference().end() - gate.speakerReference().start(), 65536);
  EXPECT_EQ(gate.gateEcho(chunk, at(kT + 100)), Bytes(1280, 0));
  gate.notePlayed(noise(8, 99), 1.0, at(kT));  // half a millisecond more
  EXPECT_EQ(gate.speakerReference().end() - gate.speakerReference().start(), 65536);
  EXPECT_EQ(gate.gateEcho(chunk, at(kT + 100)), chunk);
}

// Consecutive recordings continue one run when the next begins within 40 ms of
// where the last ended; further away, in either direction, the ring restarts.
struct RestartCase {
  std::string name;
  std::int64_t secondMs;
  Bytes second;
  bool restarts;
  friend void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
};

// The first recording: 81 values (40.5 ms) from position 2000, ending at 2081.
const Bytes kFirst = noise(648, 11);

class SpeakerReferenceRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(SpeakerReferenceRestart, ContinuesWithin40MsAndRestartsBeyond) {
  const auto& c = GetParam();
  ConversationTurns::SpeakerReference reference;
  reference.record(kFirst, 1000);
  reference.record(c.second, c.secondMs);
  const std::int64_t values = static_cast<std::int64_t>(c.second.size() / 16);
  EXPECT_EQ(reference.start(), c.restarts ? 2 * c.secondMs : 2000);
  EXPECT_EQ(reference.end(), (c.restarts ? 2 * c.secondMs : 2081) + values);
  EXPECT_EQ(reference.matches(slice(kFirst, 0, 1280), 1040), !c.restarts);
  if (!c.second.empty()) {
    EXPECT_EQ(reference.matches(concat(slice(kFirst, 656, 640), slice(c.second, 0, 640)), 1061), !c.restarts);
    EXPECT_TRUE(reference.matches(c.second, c.secondMs + 40));
  }
}

INSTANTIATE_TEST_SUITE_P(Record, SpeakerReferenceRestart,
                         ::testing::Values(RestartCase{"GapOf79Positions", 1080, kOther, false},
                                           RestartCase{"GapOf81Positions", 1081, kOther, true},
                                           RestartCase{"OverlapOf79Positions", 1001, kOther, false},
                                           RestartCase{"OverlapOf81Positions", 1000, kOther, true},
                                           RestartCase{"EmptyBufferFarAway", 1081, Bytes{}, true}),
                         [](const auto& info) { return info.param.name; });

TEST(SpeakerReference, CutBeforeTheRecordingBeganLeavesItEmpty) {
  ConversationTurns::SpeakerReference reference;
  reference.record(kBuffer, 1000);
  reference.cutBack(900);
  EXPECT_EQ(reference.start(), 1800);
  EXPECT_EQ(reference.end(), 1800);
  EXPECT_FALSE(reference.matches(kBuffer, 1040));
  // Audio recorded next follows on from the cut and is readable from its first value.
  reference.record(kOther, 901);
  EXPECT_TRUE(reference.matches(kOther, 940));
}

// Exact-integer cases: each chunk is gated where it lines up with the one
// recording, so a single candidate is compared.
struct ExactCase {
  std::string name;
  Bytes recorded;
  Bytes chunk;
  bool matches;
  friend void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }
};

// `count` groups of 8 samples, group g made by `group(g)`.
Bytes groups(std::size_t count, const std::function<std::vector<std::int16_t>(std::size_t)>& group) {
  std::vector<std::int16_t> out;
  for (std::size_t g = 0; g < count; ++g) {
    auto s = group(g);
    out.insert(out.end(), s.begin(), s.end());
  }
  return pcmOf(out);
}

std::vector<std::int16_t> flat(std::int16_t v) { return std::vector<std::int16_t>(8, v); }

std::vector<ExactCase> exactCases() {
  // Means of groups summing to -7 truncate to 0 (not -1): the recording then
  // reads 0,1,0,1,… and correlates fully with a chunk of 0,91,0,91,… .
  const Bytes truncating = groups(32, [](std::size_t g) {
    return g % 2 ? flat(1) : std::vector<std::int16_t>{-1, -1, -1, -1, -1, -1, -1, 0};
  });
  const Bytes pattern = groups(32, [](std::size_t g) { return flat(g % 2 ? 91 : 0); });
  // Full scale: the correlation sum reaches 2^36, its square far beyond 64 bits.
  const Bytes fullScale = groups(95, [](std::size_t g) { return flat(g % 2 ? -32768 : 32767); });
  // Chunks of 1536 bytes compare every second value: the recording differs
  // wildly from the chunk in between, and still matches.
  const Bytes everySecond = groups(96, [](std::size_t g) { return flat(g % 2 ? 0 : static_cast<std::int16_t>(3000 + 50 * g)); });
  const Bytes everySecondRecorded = groups(96, [](std::size_t g) {
    return flat(g % 2 ? static_cast<std::int16_t>(g % 4 == 1 ? 30000 : -30000) : static_cast<std::int16_t>(3000 + 50 * g));
  });
  return {
      {"GroupMeansTruncateTowardZero", truncating, pattern, true},
      {"FullScaleEcho", fullScale, fullScale, true},
      {"SamplesAreLittleEndian", constant(256, 256), constant(256, 256), true},
      {"MeanSquareOf4096IsLoudEnough", constant(256, 64), constant(256, 64), true},
      {"MeanSquareOf3969IsTooQuiet", constant(256, 63), constant(256, 63), false},
      {"LongChunksCompareEveryStepthValue", everySecondRecorded, everySecond, true},
      {"SilentRecordingNeverMatches", constant(256, 0), constant(256, 3000), false},
  };
}

class SpeakerReferenceExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(SpeakerReferenceExact, DecidesInExactIntegers) {
  const auto& c = GetParam();
  ASSERT_EQ(c.recorded.size(), c.chunk.size());
  ConversationTurns::SpeakerReference reference;
  reference.record(c.recorded, 1000);
  EXPECT_EQ(reference.matches(c.chunk, 1000 + static_cast<std::int64_t>(c.chunk.size() / 32)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Matches, SpeakerReferenceExact, ::testing::ValuesIn(exactCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
