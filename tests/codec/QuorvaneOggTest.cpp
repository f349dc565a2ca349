/*
 * Checks the Ogg Opus writer and the downlink decoder against libogg, libopus and opusfile, so the
 * expected values do not come from the code under test. One group encodes a second of tone and
 * inspects the resulting pages, from header bytes through checksums to the decoded level. Others
 * call the page writer directly with chosen packet sizes and probe the output capacity at its
 * exact limits. The writer is stateful: its first successful call also emits the two header pages,
 * so the order of calls matters. The last group feeds the decoder packets of various durations and
 * malformed arguments.
 */
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <opusfile.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "codec/quorvane_ogg.h"
#include "codec/quorvane_ogg_page.h"

namespace {

constexpr int32_t kSerial = -1234567;  // negative: the serial is written as its 32 bits
// A chunk is 640 samples at 16 kHz, or 40 ms, so 25 chunks make 16000 samples.
constexpr int kChunks = 25;            // one second of uplink speech

struct WriterDeleter {
  void operator()(quorvane_ogg_writer* w) const { quorvane_ogg_free(w); }
};
using Writer = std::unique_ptr<quorvane_ogg_writer, WriterDeleter>;

struct DownlinkDeleter {
  void operator()(quorvane_downlink* d) const { quorvane_downlink_free(d); }
};
using Downlink = std::unique_ptr<quorvane_downlink, DownlinkDeleter>;

// The amplitude must stay within the 16-bit range, as the rounded value is cast without clamping.
std::vector<int16_t> tone(int samples, int rate, double amplitude = 8000, double hz = 440) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    pcm[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
  return pcm;
}

// Sums in double, since the squares of a long signal would overflow an int. An empty range gives 0
// instead of dividing by zero.
double rms(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return count ? std::sqrt(sum / double(count)) : 0;
}

// What libopus reports for the writer's settings, asked independently of the writer.
int expectedLookahead() {
  // The result is in samples at the encoder's 16 kHz; callers multiply by 3 because Opus headers
  // count at 48 kHz.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(encoder);
  return lookahead;
}

struct Page {
  std::vector<uint8_t> bytes;
  // The returned page points into `bytes`, so it is valid only while this Page lives and its
  // vector is not resized. An Ogg header is 27 fixed bytes plus one lacing byte per segment, and
  // byte 26 holds the number of segments.
  ogg_page view() {
    ogg_page page{};
    page.header = bytes.data();
    page.header_len = 27 + bytes[26];
    page.body = bytes.data() + page.header_len;
    page.body_len = static_cast<long>(bytes.size()) - page.header_len;
    return page;
  }
};

// Splits a stream into pages with libogg, which skips any page whose checksum fails.
std::vector<Page> readPages(const std::vector<uint8_t>& stream, bool* clean) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
  std::memcpy(buffer, stream.data(), stream.size());
  ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
  std::vector<Page> pages;
  size_t consumed = 0;
  *clean = true;
  // A result of 0 means no further complete page, and a negative one means that bytes were skipped
  // to find the next page. The loop goes on after a skip so that later pages are still collected.
  for (;;) {
    ogg_page page;
    const int result = ogg_sync_pageout(&sync, &page);
    if (result == 0) break;
    if (result < 0) {
      *clean = false;
      continue;
    }
    Page copy;
    // Copies the page, because libogg's pointers refer to the sync buffer, which is reused and
    // finally freed.
    copy.bytes.assign(page.header, page.header + page.header_len);
    copy.bytes.insert(copy.bytes.end(), page.body, page.body + page.body_len);
    consumed += copy.bytes.size();
    pages.push_back(std::move(copy));
  }
  ogg_sync_clear(&sync);
  // A cut-off page at the end just gives 0 above, without an error; comparing byte counts catches
  // it.
  if (consumed != stream.size()) *clean = false;
  return pages;
}

// The bytes the first two pages must hold, built here by hand with libogg's checksum.
std::vector<uint8_t> expectedHeaderPage(uint8_t type, uint32_t sequence, const std::vector<uint8_t>& packet) {
  // Works for packets under 255 bytes, which need a single lacing byte. The zero fill already
  // provides the version, the granule position and an empty checksum field.
  std::vector<uint8_t> page(27, 0);
  std::memcpy(page.data(), "OggS", 4);
  page[5] = type;
  const auto serial = static_cast<uint32_t>(kSerial);
  // Ogg stores its numbers least significant byte first.
  for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<uint8_t>(serial >> (8 * i));
  for (int i = 0; i < 4; ++i) page[18 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  page[26] = 1;
  page.push_back(static_cast<uint8_t>(packet.size()));
  page.insert(page.end(), packet.begin(), packet.end());
  Page p{page};
  ogg_page view = p.view();
  // Writes the checksum through the view into p.bytes, so p.bytes, not `page`, is the finished
  // result.
  ogg_page_checksum_set(&view);
  return p.bytes;
}

class OggStream : public ::testing::Test {
 protected:
  // Encodes all chunks with one writer and records both the joined stream and the size of each
  // call's output. The 2800-byte area exceeds the 2688 bytes that the first call requires.
  void SetUp() override {
    writer.reset(quorvane_ogg_create(kSerial));
    ASSERT_TRUE(writer);
    input = tone(kChunks * 640, 16000);
    std::array<uint8_t, 2800> out{};
    for (int i = 0; i < kChunks; ++i) {
      const int32_t n = quorvane_ogg_encode(writer.get(), input.data() + i * 640, out.data(), out.size());
      ASSERT_GT(n, 0) << "chunk " << i;
      results.push_back(n);
      stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
  }

  Writer writer;
  std::vector<int16_t> input;
  std::vector<int32_t> results;
  std::vector<uint8_t> stream;
};

// Rebuilds the first two pages by hand. OpusHead is 19 bytes and OpusTags 24, so with 28 bytes of
// page header each the pages take 47 and 52 bytes, and audio begins at 99. The bytes 0x80, 0x3E
// are the input rate 16000, low byte first.
TEST_F(OggStream, HeaderPagesHoldTheFixedOpusHeadAndOpusTags) {
  const int preSkip = 3 * expectedLookahead();
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1,
                               static_cast<uint8_t>(preSkip), static_cast<uint8_t>(preSkip >> 8),
                               0x80, 0x3E, 0, 0, 0, 0, 0};
  std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 8, 0, 0, 0,
                               'Q', 'u', 'o', 'r', 'V', 'a', 'n', 'e', 0, 0, 0, 0};
  // Type 2 marks the beginning of the stream; the tags page has no mark.
  const auto headPage = expectedHeaderPage(2, 0, head);
  const auto tagsPage = expectedHeaderPage(0, 1, tags);
  ASSERT_EQ(headPage.size(), 47u);
  ASSERT_EQ(tagsPage.size(), 52u);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 47), headPage);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 47, stream.begin() + 99), tagsPage);
}

TEST_F(OggStream, EveryPagePassesLibogg) {
  bool clean = false;
  auto pages = readPages(stream, &clean);
  EXPECT_TRUE(clean) << "libogg skipped bytes: a checksum or framing fault";
  // One page per chunk plus the two headers.
  ASSERT_EQ(pages.size(), size_t(kChunks + 2));

  // The first call carries both header pages; every later call is one audio page.
  EXPECT_EQ(results[0], int32_t(47 + 52 + pages[2].bytes.size()));
  for (int i = 1; i < kChunks; ++i) EXPECT_EQ(results[i], int32_t(pages[i + 2].bytes.size())) << i;

  ogg_stream_state reader;
  ogg_stream_init(&reader, kSerial);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    ogg_page page = pages[i].view();
    EXPECT_EQ(ogg_page_serialno(&page), kSerial);
    EXPECT_EQ(ogg_page_pageno(&page), long(i));
    EXPECT_EQ(ogg_page_bos(&page) != 0, i == 0);
    EXPECT_FALSE(ogg_page_eos(&page));
    EXPECT_FALSE(ogg_page_continued(&page));
    // Granule positions count 48 kHz samples at the end of a page, and a 40 ms chunk has 1920.
    // Page 2, the first with audio, therefore says 1920, and the last one, page 26, says 48000.
    EXPECT_EQ(ogg_page_granulepos(&page), i < 2 ? 0 : ogg_int64_t(1920) * ogg_int64_t(i - 1));

    Page copy = pages[i];
    ogg_page recomputed = copy.view();
    // Recalculates the checksum on a copy; if the stored one was right, the bytes do not change.
    ogg_page_checksum_set(&recomputed);
    EXPECT_EQ(copy.bytes, pages[i].bytes);

    ASSERT_EQ(ogg_stream_pagein(&reader, &page), 0);
    int packets = 0;
    ogg_packet packet;
    while (ogg_stream_packetout(&reader, &packet) == 1) {
      ++packets;
      if (i >= 2) {
        // 960 samples at 48 kHz are 20 ms, so the two packets expected on an audio page cover its
        // 40 ms chunk.
        EXPECT_EQ(opus_packet_get_samples_per_frame(packet.packet, 48000), 960);
      }
    }
    EXPECT_EQ(packets, i < 2 ? 1 : 2);
  }
  ogg_stream_clear(&reader);
}

// Opusfile drops the pre-skip from the start, so 25 chunks of 1920 samples decode to 48000 minus
// the pre-skip.
TEST_F(OggStream, DecodesWithLibopusfileToTheInputsLengthAndLevel) {
  int error = 0;
  OggOpusFile* file = op_open_memory(stream.data(), stream.size(), &error);
  ASSERT_NE(file, nullptr) << "opusfile error " << error;
  const int preSkip = op_head(file, -1)->pre_skip;
  EXPECT_EQ(preSkip, 3 * expectedLookahead());
  EXPECT_EQ(op_pcm_total(file, -1), kChunks * 1920 - preSkip);

  std::vector<int16_t> decoded;
  // Room for 120 ms at 48 kHz, the longest Opus packet, in mono.
  std::array<opus_int16, 5760> buffer{};
  // Stops at the end of the stream or at an error; an early stop is caught by the size check
  // below.
  for (int n; (n = op_read(file, buffer.data(), buffer.size(), nullptr)) > 0;) {
    decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + n);
  }
  op_free(file);
  EXPECT_EQ(decoded.size(), size_t(kChunks * 1920 - preSkip));

  // Compare the settled middle of both signals: their levels must agree.
  const double in = rms(input.data() + 3200, 6400);
  // Both ranges cover 0.2 s to 0.6 s: 3200 to 9600 at 16 kHz, 9600 to 28800 at 48 kHz. Levels are
  // compared because a lossy codec does not return the same samples.
  const double out = rms(decoded.data() + 9600, 19200);
  EXPECT_NEAR(out / in, 1.0, 0.1);
}

struct LacingCase {
  const char* name;
  std::vector<int32_t> packets;
  std::vector<uint8_t> lacing;
};
void PrintTo(const LacingCase& c, std::ostream* os) { *os << c.name; }

class OggLacing : public ::testing::TestWithParam<LacingCase> {};

// Calls the page writer with invented payloads, as it does not matter here whether they are valid
// Opus. Checks the lacing bytes first and then lets libogg split the page again.
TEST_P(OggLacing, LacesEachPacketAndLiboggReadsItBack) {
  const auto& c = GetParam();
  Writer writer(quorvane_ogg_create(kSerial));
  ASSERT_TRUE(writer);
  std::vector<uint8_t> payload;
  // Fills packet i with the value i + 1, so a boundary in the wrong place shows in a packet's last
  // byte.
  for (size_t i = 0; i < c.packets.size(); ++i) payload.insert(payload.end(), size_t(c.packets[i]), uint8_t(i + 1));
  // 255 is the most lacing bytes one page can have.
  std::vector<uint8_t> page(27 + 255 + payload.size());
  const int32_t length = quorvane_ogg_write_page(writer.get(), page.data(), 0, payload.data(), c.packets.data(),
                                                 int32_t(c.packets.size()));
  ASSERT_EQ(length, int32_t(27 + c.lacing.size() + payload.size()));
  page.resize(size_t(length));
  EXPECT_EQ(page[26], c.lacing.size());
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 27, page.begin() + 27 + long(c.lacing.size())), c.lacing);

  bool clean = false;
  auto pages = readPages(page, &clean);
  ASSERT_TRUE(clean);
  ASSERT_EQ(pages.size(), 1u);
  ogg_stream_state reader;
  ogg_stream_init(&reader, kSerial);
  ogg_page view = pages[0].view();
  ASSERT_EQ(ogg_stream_pagein(&reader, &view), 0);
  for (size_t i = 0; i < c.packets.size(); ++i) {
    ogg_packet packet;
    ASSERT_EQ(ogg_stream_packetout(&reader, &packet), 1) << i;
    EXPECT_EQ(packet.bytes, c.packets[i]);
    // An empty packet has no last byte to look at.
    EXPECT_TRUE(packet.bytes == 0 || packet.packet[packet.bytes - 1] == uint8_t(i + 1));
  }
  ogg_packet extra;
  EXPECT_EQ(ogg_stream_packetout(&reader, &extra), 0);
  ogg_stream_clear(&reader);
}

// A lacing value below 255 ends a packet, so 300 is written as 255, 45, and a length that divides
// evenly by 255 needs a closing 0. The largest pair, 1275 bytes each, takes 12 lacing bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, OggLacing,
    ::testing::Values(LacingCase{"empty_packet", {0}, {0}}, LacingCase{"p254", {254}, {254}},
                      LacingCase{"p255_needs_a_closing_zero", {255}, {255, 0}},
                      LacingCase{"p300", {300}, {255, 45}}, LacingCase{"p510", {510}, {255, 255, 0}},
                      LacingCase{"largest_opus_pair",
                                 {1275, 1275},
                                 {255, 255, 255, 255, 255, 0, 255, 255, 255, 255, 255, 0}},
                      LacingCase{"p255_then_p1", {255, 1}, {255, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CapacityCase {
  const char* name;
  // Capacities around the worst case, not the actual output size. An audio page can take 27 + 12 +
  // 2 * 1275 = 2589 bytes, and the first call adds 99 bytes of headers, making 2688.
  int32_t firstCapacity;
  int32_t laterCapacity;
  bool firstWrites;
  bool laterWrites;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class OggCapacity : public ::testing::TestWithParam<CapacityCase> {};

// A refused call writes nothing and leaves the stream where it was: the next
// call with room still starts with the header pages.
TEST_P(OggCapacity, RefusesAnAreaSmallerThanTheCallMayWrite) {
  const auto& c = GetParam();
  Writer writer(quorvane_ogg_create(kSerial));
  ASSERT_TRUE(writer);
  const auto pcm = tone(640, 16000);
  // The 0xAB fill shows whether a refused call wrote anything.
  std::vector<uint8_t> out(4000, 0xAB);

  const int32_t first = quorvane_ogg_encode(writer.get(), pcm.data(), out.data(), c.firstCapacity);
  if (c.firstWrites) {
    EXPECT_GT(first, 99);
  } else {
    EXPECT_EQ(first, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4000, 0xAB));
    // Repeats the refused call with enough room, which also brings the writer to the same position
    // as in the other cases before the second chunk.
    ASSERT_GT(quorvane_ogg_encode(writer.get(), pcm.data(), out.data(), 2688), 99);
    EXPECT_EQ(std::memcmp(out.data(), "OggS", 4), 0);
    EXPECT_EQ(out[5], 2);
  }

  std::fill(out.begin(), out.end(), 0xAB);
  const int32_t later = quorvane_ogg_encode(writer.get(), pcm.data(), out.data(), c.laterCapacity);
  if (c.laterWrites) {
    ASSERT_GT(later, 27);
    // Byte 18 is the low byte of the page number: 0 and 1 are the headers, 2 the first audio page.
    EXPECT_EQ(out[18], 3) << "the second audio page follows the headers and the first";
    EXPECT_EQ(out[6], 0x00);
    EXPECT_EQ(out[7], 0x0F) << "granule 3840 = 0x0F00";
  } else {
    EXPECT_EQ(later, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4000, 0xAB));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OggCapacity,
                         ::testing::Values(CapacityCase{"exact_limits", 2688, 2589, true, true},
                                           CapacityCase{"first_one_short", 2687, 2589, false, true},
                                           CapacityCase{"later_one_short", 2688, 2588, true, false},
                                           CapacityCase{"negative", -1, -1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call leaves out one pointer. The two frees have no result to check and pass by returning.
TEST(OggWriter, NullArgumentsGiveZeroAndFreesAcceptNull) {
  Writer writer(quorvane_ogg_create(1));
  ASSERT_TRUE(writer);
  const auto pcm = tone(640, 16000);
  std::array<uint8_t, 2800> out{};
  EXPECT_EQ(quorvane_ogg_encode(nullptr, pcm.data(), out.data(), out.size()), 0);
  EXPECT_EQ(quorvane_ogg_encode(writer.get(), nullptr, out.data(), out.size()), 0);
  EXPECT_EQ(quorvane_ogg_encode(writer.get(), pcm.data(), nullptr, out.size()), 0);
  quorvane_ogg_free(nullptr);
  quorvane_downlink_free(nullptr);
}

// Opus packets of the given duration at 24 kHz, made with libopus directly.
std::vector<uint8_t> downlinkPacket(int frameMs) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_AUDIO, &error);
  // 24 samples per millisecond at 24 kHz, so 20 ms are 480 samples.
  const auto pcm = tone(24 * frameMs, 24000);
  std::vector<uint8_t> packet(1275);
  const int n = opus_encode(encoder, pcm.data(), 24 * frameMs, packet.data(), packet.size());
  opus_encoder_destroy(encoder);
  // opus_encode reports errors as negative numbers; those become an empty packet instead of a huge
  // size.
  packet.resize(size_t(std::max(n, 0)));
  return packet;
}

// A 1276-byte packet that libopus itself would decode into 20 ms: two CBR
// frames of 10 ms (code 3), 637 bytes each.
std::vector<uint8_t> oversizedTwentyMsPacket() {
  std::vector<uint8_t> packet(1276, 0x5A);
  // The top five bits hold the configuration and the low two the frame count code. The whole
  // packet is 2 + 2 * 637 = 1276 bytes, one more than the 1275 allowed for a single Opus frame.
  packet[0] = (18 << 3) | 3;  // CELT narrowband 10 ms, code 3
  packet[1] = 2;              // two frames, constant size, no padding
  return packet;
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> packet;
  // Separate from packet.size(), so that a case can claim zero bytes while passing a real packet.
  uint32_t length;
  bool nullPacket;
  int32_t expected;
  bool libopusAloneGives480;  // the glue's own checks are what refuse it
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

DecodeCase decodeCase(const char* name, std::vector<uint8_t> packet, int32_t expected, bool libopusAlone = false) {
  // Taken before the move, which leaves the vector without its contents.
  const auto length = uint32_t(packet.size());
  return {name, std::move(packet), length, false, expected, libopusAlone};
}

class DownlinkDecode : public ::testing::TestWithParam<DecodeCase> {};

// The output holds 480 samples, 20 ms at 24 kHz. Success returns 1, and the sound must not be
// silent; packets of 10 or 40 ms return 0 although they are valid Opus.
TEST_P(DownlinkDecode, AcceptsExactlyTwentyMilliseconds) {
  const auto& c = GetParam();
  Downlink decoder(quorvane_downlink_create());
  ASSERT_TRUE(decoder);
  std::array<int16_t, 480> out{};
  const uint8_t* packet = c.nullPacket ? nullptr : c.packet.data();
  EXPECT_EQ(quorvane_downlink_decode(decoder.get(), packet, c.length, out.data()), c.expected);
  if (c.expected == 1) {
    EXPECT_GT(rms(out.data(), out.size()), 0.0);
  }

  // Gives the same arguments to a plain libopus decoder, which accepts them and returns 480
  // samples. The refusal above therefore cannot come from libopus.
  if (c.libopusAloneGives480) {
    int error = 0;
    OpusDecoder* bare = opus_decoder_create(24000, 1, &error);
    EXPECT_EQ(opus_decode(bare, packet, opus_int32(c.length), out.data(), 480, 0), 480);
    opus_decoder_destroy(bare);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownlinkDecode,
    ::testing::Values(decodeCase("ms20", downlinkPacket(20), 1), decodeCase("ms10", downlinkPacket(10), 0),
                      decodeCase("ms40", downlinkPacket(40), 0),
                      // libopus would conceal a lost packet for these two
                      DecodeCase{"length0", downlinkPacket(20), 0, false, 0, true},
                      DecodeCase{"null_packet", downlinkPacket(20), 60, true, 0, true},
                      decodeCase("bytes1276", oversizedTwentyMsPacket(), 0, true)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Downlink, NullDecoderOrOutputGivesZero) {
  Downlink decoder(quorvane_downlink_create());
  ASSERT_TRUE(decoder);
  const auto packet = downlinkPacket(20);
  std::array<int16_t, 480> out{};
  EXPECT_EQ(quorvane_downlink_decode(nullptr, packet.data(), uint32_t(packet.size()), out.data()), 0);
  EXPECT_EQ(quorvane_downlink_decode(decoder.get(), packet.data(), uint32_t(packet.size()), nullptr), 0);
  // The same decoder still accepts a good packet after the refused call.
  EXPECT_EQ(quorvane_downlink_decode(decoder.get(), packet.data(), uint32_t(packet.size()), out.data()), 1);
}

}  // namespace
