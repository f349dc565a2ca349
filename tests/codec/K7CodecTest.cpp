/*
 * Checks the codec in both directions against results the tests work out for themselves. Packets
 * from a simulated headset are decoded into two lanes of samples, and interleaved samples are
 * encoded into down packets that are compared with packets assembled from separately encoded LC3
 * frames. Both directions share one codec state: encoding is refused until an up packet has been
 * decoded, and that packet's form and last byte decide how later down packets are built. Wire
 * modes are set right after creation, before the first packet. Lengths, limits and routings come
 * from parameter tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/K7Codec.h"
#include "tests/support/K7HeadsetSide.h"

using k7test::K7HeadsetSide;
using k7test::Packet;
using k7test::Samples;
using k7test::UpForm;

namespace {

using CodecPtr = std::unique_ptr<K7CodecState, decltype(&K7CodecDestroy)>;

// The deleter travels with the pointer, so a test that stops at a failed ASSERT still destroys its
// codec.
CodecPtr makeCodec() { return CodecPtr(K7CodecCreate(), &K7CodecDestroy); }

// The two frame transforms. Modern-form frames are expected to carry the modern one on a codec
// switched to the modern wire and the classic one otherwise. The tables below use -1 for frames
// with no transform.
constexpr int kClassic = K7_CODEC_TRANSFORM_CLASSIC;
constexpr int kModern = K7_CODEC_TRANSFORM_MODERN;

// Holds up to 1200 samples per lane, the size of an expanded packet (600 doubled).
struct Decoded {
  int rc = 0;
  std::uint64_t samples = 0;
  // The 0x5555 fill is there to be overwritten: if the codec reported more samples than it wrote,
  // the leftovers would show up in the lane comparisons.
  Samples mic = Samples(1200, 0x5555);
  Samples spk = Samples(1200, 0x5555);
};

// Cuts both lanes to the sample count the codec reported, so comparing a lane also compares its
// length. A refusal reports zero samples and leaves both lanes empty.
Decoded decode(K7CodecState* codec, const Packet& packet, std::uint64_t capacity = 1200) {
  Decoded out;
  out.rc = K7CodecDecode(codec, packet.data(), packet.size(), out.mic.data(), out.spk.data(), capacity, &out.samples);
  out.mic.resize(out.samples);
  out.spk.resize(out.samples);
  return out;
}

// An empty packet together with K7_CODEC_OK means the input was taken but held back until there is
// enough for a whole packet.
struct Encoded {
  int rc = 0;
  Packet packet;
};

// The codec counts input in frames of one sample per lane, hence size() / 2. The buffer holds 232
// bytes, the longest down packet in these tests, whatever capacity the codec is told. The length
// starts at 99 so that a codec that never sets it is noticed.
Encoded encode(K7CodecState* codec, const Samples& interleaved, std::uint8_t flags, std::uint64_t capacity = 232) {
  Encoded out;
  out.packet.resize(232);
  std::uint64_t length = 99;
  out.rc = K7CodecEncode(codec, interleaved.data(), interleaved.size() / 2, flags, out.packet.data(), capacity,
                         &length);
  out.packet.resize(length);
  return out;
}

// Lane tones that tell the two lanes apart.
Samples micTone(std::size_t count, std::size_t offset = 0) { return k7test::tone(440, 9000, count, offset); }
Samples spkTone(std::size_t count, std::size_t offset = 0) { return k7test::tone(1250, 7000, count, offset); }
Samples silence(std::size_t count) { return Samples(count, 0); }

// Copies the range from `from` up to but not including `from + count`, which must lie inside s.
Samples slice(const Samples& s, std::size_t from, std::size_t count) {
  return Samples(s.begin() + from, s.begin() + from + count);
}

// ---------------------------------------------------------------------------
// Up packets

struct DecodeCase {
  std::string name;
  // The form belongs to the packet and the wire mode to the codec. They vary independently, so the
  // table can cover all four pairings.
  UpForm form;
  bool modernWire;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

struct UpPacketDecoding : ::testing::TestWithParam<DecodeCase> {};

// Runs six consecutive packets through one headset and one codec, because both ends carry LC3
// state from packet to packet, then compares the joined lanes with the tones that went in. The two
// tones differ in pitch, so swapped lanes would fail.
TEST_P(UpPacketDecoding, ToneComesOutOnItsOwnLaneAfterTheCodecDelay) {
  const auto& c = GetParam();
  auto codec = makeCodec();
  if (c.modernWire) K7CodecUseModernWire(codec.get());
  K7HeadsetSide headset;
  constexpr std::size_t kPackets = 6;
  Samples mic = micTone(600 * kPackets), spk = spkTone(600 * kPackets), gotMic, gotSpk;
  for (std::size_t p = 0; p < kPackets; ++p) {
    auto up = headset.up(slice(mic, 600 * p, 600), slice(spk, 600 * p, 600), 0x00, c.form);
    auto out = decode(codec.get(), up);
    ASSERT_EQ(out.rc, K7_CODEC_OK);
    ASSERT_EQ(out.samples, 600u);
    gotMic.insert(gotMic.end(), out.mic.begin(), out.mic.end());
    gotSpk.insert(gotSpk.end(), out.spk.begin(), out.spk.end());
  }
  // Past the encoder's start-up, each lane is its own tone, 64 samples late.
  const std::size_t from = 600, count = 600 * (kPackets - 2);
  // The comparison covers 2400 input samples from 600 on. In the output that is 664 to 3064, since
  // the delay is 64, which stays inside the 3600 decoded samples.
  EXPECT_GT(k7test::snr(mic, from, gotMic, from + k7test::kCodecDelay, count), 15.0);
  EXPECT_GT(k7test::snr(spk, from, gotSpk, from + k7test::kCodecDelay, count), 15.0);
}

// The second row shows that a codec on the modern wire still accepts classic packets. The last row
// pairs the modern form with the classic transform, which is what a codec left on the classic wire
// expects.
INSTANTIATE_TEST_SUITE_P(Forms, UpPacketDecoding,
                         ::testing::Values(DecodeCase{"Classic", UpForm::classic(), false},
                                           DecodeCase{"ClassicOnModernWire", UpForm::classic(), true},
                                           DecodeCase{"ModernOnModernWire", UpForm::modernWith(kModern), true},
                                           DecodeCase{"ModernOnClassicWire", UpForm::modernWith(kClassic), false}),
                         [](const auto& info) { return info.param.name; });

struct DecodeErrorCase {
  std::string name;
  // Whole packet length including the trailer byte: 226 in the classic form, 227 in the modern
  // one.
  std::size_t length;
  // Last byte of the packet. Bit 0x10 asks for expansion from 600 to 1200 samples per lane.
  std::uint8_t trailer;
  // Room in samples per lane, not for both lanes together.
  std::uint64_t capacity;
  int missing;  // 0 none, 1 state, 2 packet, 3 lane 0, 4 lane 1, 5 out samples
  int rc;
};
void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

struct UpPacketRefusal : ::testing::TestWithParam<DecodeErrorCase> {};

// Passes one bad argument at a time. The sample count must be reset to zero even on refusal, while
// the lane buffer must keep its fill of 7. The last check asks for a down packet, which needs an
// accepted up packet first.
TEST_P(UpPacketRefusal, AnswersWithItsCodeAndNoSamples) {
  const auto& c = GetParam();
  auto codec = makeCodec();
  Packet packet(c.length, 0);
  // Must follow the zero fill: the trailer is the last byte at any length.
  packet.back() = c.trailer;
  Samples mic(1200, 7), spk(1200, 7);
  std::uint64_t samples = 99;
  int rc = K7CodecDecode(c.missing == 1 ? nullptr : codec.get(), c.missing == 2 ? nullptr : packet.data(),
                         packet.size(), c.missing == 3 ? nullptr : mic.data(), c.missing == 4 ? nullptr : spk.data(),
                         c.capacity, c.missing == 5 ? nullptr : &samples);
  EXPECT_EQ(rc, c.rc);
  if (c.missing != 5) {
    EXPECT_EQ(samples, 0u);
  }
  EXPECT_EQ(mic, Samples(1200, 7));  // nothing written
  // A refused packet is not a received one.
  EXPECT_EQ(encode(codec.get(), silence(1200), 0xA).rc, K7_CODEC_NO_UP_PACKET);
}

// The rows sit right next to the accepted limits: 225 and 228 around the lengths 226 and 227, 599
// just below a plain packet's 600 samples, and 1199 just below an expanded packet's 1200. Bad
// arguments and lengths give -1, too little room gives -2.
INSTANTIATE_TEST_SUITE_P(Cases, UpPacketRefusal,
                         ::testing::Values(DecodeErrorCase{"Length225", 225, 0x00, 1200, 0, -1},
                                           DecodeErrorCase{"Length228", 228, 0x00, 1200, 0, -1},
                                           DecodeErrorCase{"NoState", 226, 0x00, 1200, 1, -1},
                                           DecodeErrorCase{"NoPacket", 226, 0x00, 1200, 2, -1},
                                           DecodeErrorCase{"NoLane0", 226, 0x00, 1200, 3, -1},
                                           DecodeErrorCase{"NoLane1", 226, 0x00, 1200, 4, -1},
                                           DecodeErrorCase{"NoOutSamples", 226, 0x00, 1200, 5, -1},
                                           DecodeErrorCase{"Capacity599", 226, 0x00, 599, 0, -2},
                                           DecodeErrorCase{"ExpandedIntoCapacity600", 226, 0x10, 600, 0, -2},
                                           DecodeErrorCase{"ModernExpandedIntoCapacity1199", 227, 0x10, 1199, 0, -2}),
                         [](const auto& info) { return info.param.name; });

// Unreadable frames are not a refusal. The decoder fills in for them, returns a positive code,
// still delivers 600 samples, and the packet counts as received, so the encoder works afterwards.
TEST(K7CodecDecode, GarbageFrameIsConcealedAndStillCounts) {
  auto codec = makeCodec();
  Packet garbage(226, 0xFF);
  // A zero trailer keeps the expansion bit clear; with 0xFF left in place the sample count could
  // not be expected to be 600.
  garbage.back() = 0x00;
  auto out = decode(codec.get(), garbage);
  EXPECT_EQ(out.rc, K7_CODEC_CONCEALED);
  EXPECT_EQ(out.samples, 600u);
  EXPECT_STREQ(K7CodecErrorString(out.rc), "LC3 packet loss concealed");
  EXPECT_EQ(encode(codec.get(), silence(1200), 0xA).packet.size(), 227u);
}

// The halving and expansion filter, written out from its coefficients.
struct Filter {
  // The last 15 inputs, oldest first. Starting from zeros matches a codec that has filtered
  // nothing yet.
  std::int16_t history[15] = {};
  // The taps add up to 1032, so a steady input gains slightly: 1000 settles at 1032000 / 1024 =
  // 1007. A steady 32767 would reach 33022, which is why the result is clamped. The division
  // truncates toward zero, where a right shift would round negative sums down and break the exact
  // comparison.
  std::int16_t push(std::int16_t s) {
    static constexpr int kTaps[15] = {-3, 0, 15, 0, -48, 0, 296, 512, 296, 0, -48, 0, 15, 0, -3};
    // Source and destination overlap, so memcpy would not do here.
    std::memmove(history, history + 1, 14 * sizeof(std::int16_t));
    history[14] = s;
    int sum = 0;
    for (int i = 0; i < 15; ++i) sum += kTaps[i] * history[i];
    return static_cast<std::int16_t>(std::clamp(sum / 1024, -32768, 32767));
  }
};

// Expansion from the plain decode of the same frames.
Samples expanded(const Samples& plain, std::int16_t& h, bool modernWire, Filter& filter) {
  // Each sample g becomes two: the midpoint between the previous sample and g, then g itself. From
  // h = 0, the samples 100 and 200 give 50, 100, 150, 200. The caller keeps h and the filter
  // between packets, so the first midpoint of a packet reaches back to the last sample of the
  // previous expanded one.
  Samples out;
  for (auto g : plain) {
    auto m = static_cast<std::int16_t>(h + (g - h) / 2);
    // The midpoint has to enter the filter before g, because the filter's result depends on the
    // order of its history. On the modern wire the filter is not used at all.
    out.push_back(modernWire ? m : filter.push(m));
    out.push_back(modernWire ? g : filter.push(g));
    h = g;
  }
  return out;
}

struct ExpandCase {
  std::string name;
  bool modernWire;
  bool expandSecond;  // the history moves only in expanded packets
};
void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

struct UpPacketExpansion : ::testing::TestWithParam<ExpandCase> {};

// Feeds the same frames to two codecs, one with the expansion bit and one without, and expands the
// plain result by hand. The comparison is exact, so rounding, filter state and history all have to
// agree.
TEST_P(UpPacketExpansion, DoublesEachLaneWithHistoryAcrossPackets) {
  const auto& c = GetParam();
  auto codec = makeCodec(), plain = makeCodec();
  // Both codecs need the same wire mode, or they would undo different transforms and the plain one
  // would be no reference.
  if (c.modernWire) K7CodecUseModernWire(codec.get()), K7CodecUseModernWire(plain.get());
  K7HeadsetSide headset;
  const UpForm form = c.modernWire ? UpForm::modernWith(kModern) : UpForm::classic();
  std::int16_t h[2] = {0, 0};
  Filter filters[2];
  // The middle packet may go unexpanded, to see what the third one continues from.
  const bool expand[3] = {true, c.expandSecond, true};
  for (int p = 0; p < 3; ++p) {
    auto up = headset.up(micTone(600, 600 * p), spkTone(600, 600 * p), expand[p] ? 0x10 : 0x00, form);
    auto out = decode(codec.get(), up);
    // Clears the trailer only after the first decode, so the two codecs see identical frames and
    // differ in expansion alone.
    up.back() = 0x00;
    // Decoded even when this packet is not expanded, because the plain codec's LC3 state must keep
    // pace with the other one.
    auto reference = decode(plain.get(), up);
    ASSERT_EQ(out.rc, K7_CODEC_OK);
    if (!expand[p]) {
      EXPECT_EQ(out.samples, 600u);
      // Leaves h and the filters as they were: the third packet is then expected to continue from
      // the end of the first, not from the plain packet in between.
      continue;
    }
    ASSERT_EQ(out.samples, 1200u);
    EXPECT_EQ(out.mic, expanded(reference.mic, h[0], c.modernWire, filters[0])) << "packet " << p;
    EXPECT_EQ(out.spk, expanded(reference.spk, h[1], c.modernWire, filters[1])) << "packet " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpPacketExpansion,
                         ::testing::Values(ExpandCase{"ModernWireMidpoints", true, true},
                                           ExpandCase{"ModernWireSkipsAPlainPacket", true, false},
                                           ExpandCase{"FilteredOnClassicWire", false, true},
                                           ExpandCase{"FilteredSkipsAPlainPacket", false, false}),
                         [](const auto& info) { return info.param.name; });

// Pins the first and last values by index. If the plain decode began 100, 200, the output would
// begin 50, 100, 150.
TEST(K7CodecDecode, ModernExpansionStartsWithTheMidpointFromZero) {
  auto codec = makeCodec(), plain = makeCodec();
  K7CodecUseModernWire(codec.get());
  K7CodecUseModernWire(plain.get());
  K7HeadsetSide headset;
  auto up = headset.up(micTone(600), spkTone(600), 0x10, UpForm::modernWith(kModern));
  auto out = decode(codec.get(), up);
  up.back() = 0x00;
  auto reference = decode(plain.get(), up);
  ASSERT_EQ(out.samples, 1200u);
  EXPECT_EQ(out.mic[0], reference.mic[0] / 2);
  EXPECT_EQ(out.mic[1], reference.mic[0]);
  EXPECT_EQ(out.mic[2], reference.mic[0] + (reference.mic[1] - reference.mic[0]) / 2);
  // Input sample i lands at output 2 * i + 1, so the last one, 599, is at 1199.
  EXPECT_EQ(out.mic[1199], reference.mic[599]);
}

// ---------------------------------------------------------------------------
// Down packets

// A codec that has seen one up packet of the given form and trailer.
struct Encoder {
  // The default initializer runs before the constructor body, so the codec exists when the modes
  // are set.
  CodecPtr codec = makeCodec();
  // The modes come before the decode, since undoing the modern form depends on the wire. The
  // silent packet serves to unlock encoding and to set the form and trailer that later down
  // packets follow; a trailer of 0x20 makes the two-lane layout halve its input.
  explicit Encoder(std::uint8_t trailer = 0x00, bool modernForm = false, bool modernWire = false, bool sdk102 = false) {
    if (modernWire) K7CodecUseModernWire(codec.get());
    if (sdk102) K7CodecUseSDK102MicReturn(codec.get());
    K7HeadsetSide headset;
    auto up = headset.up(silence(600), silence(600), trailer,
                         modernForm ? UpForm::modernWith(modernWire ? kModern : kClassic) : UpForm::classic());
    // Accepts a concealed packet too, as that also counts as received. ASSERT cannot be used in a
    // constructor.
    EXPECT_GE(decode(codec.get(), up).rc, 0);
  }
};

struct SequenceCase {
  std::string name;
  std::uint8_t upTrailer;
  // Bit 0x2 selects lane 0 and bit 0x8 lane 1. Exactly one of them gives a single-lane packet;
  // both or neither gives the two-lane layout. Bits 0x1 and 0x4 do not change the layout.
  std::uint8_t flags;
  // Zero stands for a call that returns no packet and keeps its input.
  std::vector<std::size_t> lengths;  // per call
  // Input samples per lane that went into one packet: 600, or 1200 where two calls are needed.
  std::uint64_t lastPacketInput;
  std::uint64_t pendingAfterFirst;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

struct DownPacketSequence : ::testing::TestWithParam<SequenceCase> {};

// Feeds 600 samples per lane per call. Lane 0 frames take 23 bytes and lane 1 frames 22, each for
// 120 samples, and two bytes close the packet. Both lanes give 5 * 23 + 5 * 22 + 2 = 227 from one
// call; a single lane gives 10 * 23 + 2 = 232 or 10 * 22 + 2 = 222 from two.
TEST_P(DownPacketSequence, PacketsComeOutAtTheLayoutsPace) {
  const auto& c = GetParam();
  Encoder e(c.upTrailer);
  for (std::size_t call = 0; call < c.lengths.size(); ++call) {
    auto out = encode(e.codec.get(), k7test::interleave(micTone(600, 600 * call), spkTone(600, 600 * call)), c.flags);
    ASSERT_EQ(out.rc, K7_CODEC_OK);
    ASSERT_EQ(out.packet.size(), c.lengths[call]) << "call " << call;
    if (call == 0) {
      EXPECT_EQ(K7CodecPendingInputSamples(e.codec.get()), c.pendingAfterFirst);
    }
    if (out.packet.empty()) continue;
    EXPECT_EQ(out.packet[out.packet.size() - 2], 0x00);
    // The routing flags come back in the last byte with 0x20 added, so 0xA becomes 0x2A. The bit
    // is set whether or not the input was halved.
    EXPECT_EQ(out.packet.back(), c.flags | 0x20);
    EXPECT_EQ(K7CodecLastPacketInputSamples(e.codec.get()), c.lastPacketInput);
    EXPECT_EQ(K7CodecPendingInputSamples(e.codec.get()), 0u);
  }
}

// Halving makes the two-lane layout wait for a second call while its packet stays at 227 bytes. A
// single-lane layout already takes 1200 samples, and the last row shows that the halving request
// changes nothing there.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DownPacketSequence,
    ::testing::Values(SequenceCase{"BothLanes", 0x00, 0xA, {227, 227, 227}, 600, 0},
                      SequenceCase{"NoTranslatedLane", 0x00, 0x0, {227, 227}, 600, 0},
                      SequenceCase{"AllBits", 0x00, 0xF, {227, 227}, 600, 0},
                      SequenceCase{"LocalOnly", 0x00, 0x2, {0, 232, 0, 232}, 1200, 600},
                      SequenceCase{"PeerOnly", 0x00, 0x8, {0, 222, 0, 222}, 1200, 600},
                      SequenceCase{"PeerOnlyWithOriginals", 0x00, 0xD, {0, 222}, 1200, 600},
                      SequenceCase{"BothLanesHalved", 0x20, 0xA, {0, 227, 0, 227}, 1200, 600},
                      SequenceCase{"SingleLaneIgnoresHalving", 0x20, 0x2, {0, 232}, 1200, 600}),
    [](const auto& info) { return info.param.name; });

// The down packet built by hand from liblc3 frames of the same input.
struct Reference {
  // Keeps encoder state across calls, so one Reference must be given the same audio in the same
  // order as the codec it is compared with.
  K7HeadsetSide lc3;
  // Expects interleaved input in whole blocks of 120 samples per lane. Frames alternate lane 0,
  // lane 1 for each block, followed by the two closing bytes.
  Packet packet(const Samples& interleaved, std::uint8_t flags, const int (&variants)[2]) {
    const bool local = flags & 0x2, peer = flags & 0x8;
    Packet out;
    for (std::size_t frame = 0; frame < interleaved.size() / 2; frame += 120) {
      for (int lane = 0; lane < 2; ++lane) {
        // Starts at the lane's first sample and steps by two through the interleaved input. The
        // lane is encoded even if it is left out below, because the codec's encoders advance on
        // both lanes and later frames depend on that.
        auto bytes = lc3.encodeFrame(lane, interleaved.data() + 2 * frame + lane, 2);
        if (variants[lane] >= 0) K7CodecApplyFrameTransform(bytes.data(), bytes.size(), variants[lane]);
        // With local alone, lane 1 is skipped; with peer alone, lane 0 is. When both or neither
        // are set, local equals peer and nothing is skipped.
        if (local != peer && (lane == 0) != local) continue;  // a single-lane layout leaves this lane out
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
    }
    out.push_back(0x00);
    out.push_back(flags | 0x20);
    return out;
  }
};

struct LayoutCase {
  std::string name;
  std::uint8_t flags;
  bool halved;
  // Form of the up packet seen beforehand. It decides whether down frames are transformed at all;
  // the two modes after it decide which transform is used.
  bool modernForm;
  bool modernWire;
  bool sdk102;
  int variants[2];  // expected per lane; -1 for no transform
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

struct DownPacketBytes : ::testing::TestWithParam<LayoutCase> {};

// Compares a complete packet byte for byte with the hand-built one, which covers frame order,
// transform and closing bytes together.
TEST_P(DownPacketBytes, FramesSitWhereTheLayoutPutsThem) {
  const auto& c = GetParam();
  Encoder e(c.halved ? 0x20 : 0x00, c.modernForm, c.modernWire, c.sdk102);
  Reference reference;
  const bool single = ((c.flags & 0x2) != 0) != ((c.flags & 0x8) != 0);
  // The input needed for exactly one packet: two calls' worth for a single lane or a halved
  // layout, one call's worth otherwise.
  const std::size_t frames = single || c.halved ? 1200 : 600;
  Samples input = k7test::interleave(micTone(frames), spkTone(frames));
  Encoded out;
  // Steps by 1200 interleaved values, that is 600 per lane. Where two calls are needed the first
  // returns an empty packet, and `out` ends up with the last result.
  for (std::size_t at = 0; at < input.size(); at += 1200) {
    out = encode(e.codec.get(), Samples(input.begin() + at, input.begin() + at + 1200), c.flags);
    ASSERT_EQ(out.rc, K7_CODEC_OK);
  }
  Samples packed = input;
  if (c.halved) {
    // Every second filtered frame of each lane.
    Filter filters[2];
    packed.clear();
    // In the interleaved input, i % 2 is the lane and i / 2 the position in it. Each sample passes
    // through the filter, including those then dropped, since the history needs them; positions 0,
    // 2, 4 and so on are kept, turning 1200 per lane into 600.
    for (std::size_t i = 0; i < input.size(); ++i) {
      auto value = filters[i % 2].push(input[i]);
      if ((i / 2) % 2 == 0) packed.push_back(value);
    }
  }
  EXPECT_EQ(out.packet, reference.packet(packed, c.flags, c.variants));
}

// After a classic up packet the frames stay untransformed even on the modern wire. With the mic
// return mode, lane 0 gets the modern transform while lane 1 keeps the classic one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DownPacketBytes,
    ::testing::Values(LayoutCase{"BothLanesClassicForm", 0xA, false, false, true, false, {-1, -1}},
                      LayoutCase{"LocalOnlyClassicForm", 0x2, false, false, true, false, {-1, -1}},
                      LayoutCase{"PeerOnlyClassicForm", 0x8, false, false, true, false, {-1, -1}},
                      LayoutCase{"BothLanesModernWire", 0xA, false, true, true, false, {kModern, kModern}},
                      LayoutCase{"LocalOnlyModernWire", 0x2, false, true, true, false, {kModern, kModern}},
                      LayoutCase{"PeerOnlyModernWire", 0x8, false, true, true, false, {kModern, kModern}},
                      LayoutCase{"BothLanesClassicWire", 0xA, false, true, false, false, {kClassic, kClassic}},
                      LayoutCase{"BothLanesMicReturn", 0xA, false, true, false, true, {kModern, kClassic}},
                      LayoutCase{"LocalOnlyMicReturn", 0x2, false, true, false, true, {kModern, kClassic}},
                      LayoutCase{"BothLanesHalved", 0xA, true, false, false, false, {-1, -1}},
                      LayoutCase{"BothLanesHalvedModernWire", 0xA, true, true, true, false, {kModern, kModern}}),
    [](const auto& info) { return info.param.name; });

// Switches from a modern up packet to a classic one between two down packets. The same Reference
// builds both, because the LC3 encoders run on across the switch and only the transform changes.
TEST(K7CodecEncode, FollowsTheFormOfTheLatestUpPacket) {
  Encoder e(0x00, true, true);
  Reference reference;
  K7HeadsetSide headset;
  Samples first = k7test::interleave(micTone(600), spkTone(600));
  Samples second = k7test::interleave(micTone(600, 600), spkTone(600, 600));
  EXPECT_EQ(encode(e.codec.get(), first, 0xA).packet, reference.packet(first, 0xA, {kModern, kModern}));
  ASSERT_EQ(decode(e.codec.get(), headset.up(silence(600), silence(600), 0x00)).rc, 0);  // classic form
  EXPECT_EQ(encode(e.codec.get(), second, 0xA).packet, reference.packet(second, 0xA, {-1, -1}));
}

struct EncodeErrorCase {
  std::string name;
  // Whether the codec has already received an up packet.
  bool decoded;
  std::uint8_t flags;
  std::size_t frames;
  std::uint64_t capacity;
  int missing;  // 0 none, 1 state, 2 input, 3 output, 4 out length
  int rc;
};
void PrintTo(const EncodeErrorCase& c, std::ostream* os) { *os << c.name; }

struct DownPacketRefusal : ::testing::TestWithParam<EncodeErrorCase> {};

// On refusal the length must be zero, the output untouched and no input kept, so a caller can
// simply repeat the call with correct arguments. The codec is checked for pending input even when
// the call itself was given null.
TEST_P(DownPacketRefusal, AnswersWithItsCodeAndKeepsNothing) {
  const auto& c = GetParam();
  Encoder decoded;
  auto fresh = makeCodec();
  K7CodecState* codec = c.decoded ? decoded.codec.get() : fresh.get();
  Samples input = k7test::interleave(micTone(c.frames), spkTone(c.frames));
  Packet out(232, 0xEE);
  std::uint64_t length = 99;
  int rc = K7CodecEncode(c.missing == 1 ? nullptr : codec, c.missing == 2 ? nullptr : input.data(), c.frames, c.flags,
                         c.missing == 3 ? nullptr : out.data(), c.capacity, c.missing == 4 ? nullptr : &length);
  EXPECT_EQ(rc, c.rc);
  if (c.missing != 4) {
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(out, Packet(232, 0xEE));
  EXPECT_EQ(K7CodecPendingInputSamples(codec), 0u);
}

// The 599 row without an up packet shows that arguments are checked first: it gives -1, not -3.
// The single-lane rows are refused on their first call, which would return no packet anyway, so
// room for the full packet is required before input is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownPacketRefusal,
    ::testing::Values(EncodeErrorCase{"BeforeAnyUpPacket", false, 0xA, 600, 232, 0, -3},
                      EncodeErrorCase{"Flags16", true, 16, 600, 232, 0, -1},
                      EncodeErrorCase{"Frames599", true, 0xA, 599, 232, 0, -1},
                      EncodeErrorCase{"Frames599BeforeAnyUpPacket", false, 0xA, 599, 232, 0, -1},
                      EncodeErrorCase{"NoState", true, 0xA, 600, 232, 1, -1},
                      EncodeErrorCase{"NoInput", true, 0xA, 600, 232, 2, -1},
                      EncodeErrorCase{"NoOutput", true, 0xA, 600, 232, 3, -1},
                      EncodeErrorCase{"NoOutLength", true, 0xA, 600, 232, 4, -1},
                      EncodeErrorCase{"BothLanesInto226", true, 0xA, 600, 226, 0, -2},
                      EncodeErrorCase{"LocalOnlyInto231", true, 0x2, 600, 231, 0, -2},
                      EncodeErrorCase{"PeerOnlyInto221", true, 0x8, 600, 221, 0, -2}),
    [](const auto& info) { return info.param.name; });

// The first call holds its input and the second returns the packet: 10 frames of 22 bytes plus 2.
TEST(K7CodecEncode, PeerOnlyFitsInExactly222Bytes) {
  Encoder e;
  auto input = k7test::interleave(micTone(600), spkTone(600));
  EXPECT_EQ(encode(e.codec.get(), input, 0x8, 222).rc, K7_CODEC_OK);
  EXPECT_EQ(encode(e.codec.get(), input, 0x8, 222).packet.size(), 222u);
}

// Changes from one lane to two while 600 samples are waiting. The waiting input must not appear in
// the new packet, yet it does leave its mark on the encoder state.
TEST(K7CodecEncode, RoutingChangeDropsThePendingInput) {
  Encoder e;
  Reference reference;
  Samples old = k7test::interleave(micTone(600), spkTone(600));
  // The tones trade lanes here, so old input slipping into the new packet would change its bytes.
  Samples fresh = k7test::interleave(spkTone(600), micTone(600));
  ASSERT_TRUE(encode(e.codec.get(), old, 0x2).packet.empty());
  auto out = encode(e.codec.get(), fresh, 0xA);
  ASSERT_EQ(out.rc, K7_CODEC_OK);
  // The old input went through the encoders padded with silence, unsent.
  Samples padded = old;
  padded.resize(2400, 0);
  // Called for its effect on the encoders; the result is dropped. The padding to 2400 values makes
  // 1200 samples per lane, the amount of one single-lane packet.
  reference.packet(padded, 0x2, {-1, -1});
  EXPECT_EQ(out.packet, reference.packet(fresh, 0xA, {-1, -1}));
  EXPECT_EQ(K7CodecLastPacketInputSamples(e.codec.get()), 600u);
  EXPECT_EQ(K7CodecPendingInputSamples(e.codec.get()), 0u);
}

struct FlushCase {
  std::string name;
  std::uint8_t upTrailer;
  std::uint8_t flags;
  // Calls of 600 samples per lane made before the flush. Three calls on a single lane produce one
  // packet and leave half of the next.
  int calls;
  std::size_t length;
  std::uint64_t lastPacketInput;
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

struct Flushing : ::testing::TestWithParam<FlushCase> {};

// Flushes twice: the first call sends what is waiting, filled up with silence, and the second must
// return no bytes and still succeed.
TEST_P(Flushing, PadsWhatIsPendingAndLeavesNothing) {
  const auto& c = GetParam();
  Encoder e(c.upTrailer);
  for (int i = 0; i < c.calls; ++i) encode(e.codec.get(), k7test::interleave(micTone(600), spkTone(600)), c.flags);
  Packet out(232);
  std::uint64_t length = 99;
  EXPECT_EQ(K7CodecFlush(e.codec.get(), out.data(), out.size(), &length), K7_CODEC_OK);
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(K7CodecPendingInputSamples(e.codec.get()), 0u);
  if (c.length) {
    EXPECT_EQ(out[c.length - 1], c.flags | 0x20);
    // Padding counts as input here: 600 real samples and 600 of silence are reported as 1200.
    EXPECT_EQ(K7CodecLastPacketInputSamples(e.codec.get()), c.lastPacketInput);
  }
  // Nothing is left to flush.
  EXPECT_EQ(K7CodecFlush(e.codec.get(), out.data(), out.size(), &length), K7_CODEC_OK);
  EXPECT_EQ(length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Flushing,
                         ::testing::Values(FlushCase{"NothingPending", 0x00, 0xA, 1, 0, 0},
                                           FlushCase{"LocalOnlyHalf", 0x00, 0x2, 1, 232, 1200},
                                           FlushCase{"PeerOnlyHalf", 0x00, 0x8, 3, 222, 1200},
                                           FlushCase{"HalvedHalf", 0x20, 0xA, 1, 227, 1200}),
                         [](const auto& info) { return info.param.name; });

// Leaves half a lane 0 packet waiting, then makes each call fail in a different way. One byte less
// than the 232 needed gives -2.
TEST(K7CodecFlush, RefusesMissingArgumentsAndSmallOutput) {
  Encoder e;
  encode(e.codec.get(), k7test::interleave(micTone(600), spkTone(600)), 0x2);
  Packet out(232);
  std::uint64_t length = 99;
  EXPECT_EQ(K7CodecFlush(e.codec.get(), out.data(), out.size(), nullptr), -1);
  EXPECT_EQ(K7CodecFlush(nullptr, out.data(), out.size(), &length), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(K7CodecFlush(e.codec.get(), nullptr, out.size(), &length), -1);
  EXPECT_EQ(K7CodecFlush(e.codec.get(), out.data(), 231, &length), -2);
  EXPECT_EQ(K7CodecPendingInputSamples(e.codec.get()), 600u);  // kept for a proper flush
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(K7CodecLifecycle, ResetForgetsTheUpPacketAndKeepsTheModes) {
  auto codec = makeCodec();
  K7CodecUseModernWire(codec.get());
  K7HeadsetSide headset;
  auto up = headset.up(micTone(600), spkTone(600), 0x00, UpForm::modernWith(kModern));
  ASSERT_EQ(decode(codec.get(), up).rc, 0);
  // Leaves 600 samples waiting so that the reset has something to drop.
  encode(codec.get(), k7test::interleave(micTone(600), spkTone(600)), 0x2);
  K7CodecReset(codec.get());
  EXPECT_EQ(K7CodecPendingInputSamples(codec.get()), 0u);
  EXPECT_EQ(encode(codec.get(), silence(1200), 0xA).rc, K7_CODEC_NO_UP_PACKET);
  // Still on the modern wire: the headset's next modern packet decodes cleanly.
  K7HeadsetSide next;
  auto again = decode(codec.get(), next.up(micTone(600), spkTone(600), 0x00, UpForm::modernWith(kModern)));
  // Exactly 0, because a concealed packet would return 1.
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.samples, 600u);
}

// The calls without a result pass simply by returning; the two counters must answer 0.
TEST(K7CodecLifecycle, EveryFunctionAcceptsNull) {
  K7CodecDestroy(nullptr);
  K7CodecReset(nullptr);
  K7CodecUseModernWire(nullptr);
  K7CodecUseSDK102MicReturn(nullptr);
  K7CodecApplyFrameTransform(nullptr, 23, kModern);
  K7CodecUndoFrameTransform(nullptr, 23, kModern);
  EXPECT_EQ(K7CodecPendingInputSamples(nullptr), 0u);
  EXPECT_EQ(K7CodecLastPacketInputSamples(nullptr), 0u);
}

// Codes without a text of their own, such as -5 and 7, get the same general message as -4.
TEST(K7CodecLifecycle, ErrorTexts) {
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "ok"},
      {1, "LC3 packet loss concealed"},
      {-1, "invalid K7 codec argument or packet length"},
      {-2, "K7 codec output buffer is too small"},
      {-3, "K7 codec requires a received audio packet"},
      {-4, "K7 codec processing failed"},
      {-5, "K7 codec processing failed"},
      {7, "K7 codec processing failed"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(K7CodecErrorString(code), text) << code;
}

TEST(K7CodecTransform, EachVariantIsAnInvertibleByteTransformOfItsOwn) {
  // The frame sizes of lane 1 and lane 0.
  for (std::size_t size : {22u, 23u}) {
    Packet plain(size);
    // Since 37 is odd, the bytes modulo 256 are all different (11, 48, 85 and so on), so a byte
    // that merely moved would be noticed as well.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Packet classic = plain, modern = plain;
    K7CodecApplyFrameTransform(classic.data(), size, kClassic);
    K7CodecApplyFrameTransform(modern.data(), size, kModern);
    EXPECT_NE(classic, plain);
    EXPECT_NE(modern, plain);
    EXPECT_NE(classic, modern);
    Packet twice = classic;
    K7CodecApplyFrameTransform(twice.data(), size, kClassic);
    EXPECT_NE(twice, plain);  // not its own inverse: the direction matters
    // Starts from the frame transformed once; the double application above worked on a copy.
    K7CodecUndoFrameTransform(classic.data(), size, kClassic);
    K7CodecUndoFrameTransform(modern.data(), size, kModern);
    EXPECT_EQ(classic, plain);
    EXPECT_EQ(modern, plain);
  }
}

}  // namespace
