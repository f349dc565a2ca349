// The uplink's Ogg Opus writer over any serial, speech and output capacities:
// a short output area is refused before anything is written or coded; what
// the writer does write is an Ogg stream that libogg reads back page for
// page (checksums, serial, sequence, granules), OpusHead and OpusTags first,
// then two 20 ms Opus packets per 40 ms chunk.
//
// Input: four bytes of serial, then per chunk one capacity byte and up to
// 1280 bytes of speech (padded with zeros).

#include <ogg/ogg.h>
#include <opus.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/quorvane_ogg.h"
#include "fuzz/FuzzInput.h"

namespace {

struct Reader {
  explicit Reader(std::int32_t serial) : serial(serial) {
    ogg_sync_init(&sync);
    ogg_stream_init(&stream, serial);
  }
  ~Reader() {
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }

  // One encode call's bytes: `expected` whole pages, each read back.
  void read(const std::uint8_t* bytes, std::size_t size, int expected) {
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(size));
    std::memcpy(buffer, bytes, size);
    ogg_sync_wrote(&sync, static_cast<long>(size));
    ogg_page page;
    int pagesRead = 0;
    for (int rc; (rc = ogg_sync_pageout(&sync, &page)) != 0;) {
      FUZZ_CHECK(rc == 1);  // -1: bytes that are not a page (a bad checksum among them)
      FUZZ_CHECK(ogg_page_serialno(&page) == serial);
      FUZZ_CHECK(ogg_page_pageno(&page) == pages);
      FUZZ_CHECK((ogg_page_bos(&page) != 0) == (pages == 0));
      FUZZ_CHECK(!ogg_page_continued(&page));
      FUZZ_CHECK(ogg_stream_pagein(&stream, &page) == 0);
      readPackets(page);
      ++pages;
      ++pagesRead;
    }
    FUZZ_CHECK(pagesRead == expected);
    FUZZ_CHECK(sync.fill == sync.returned);  // nothing left over
  }

  void readPackets(const ogg_page& page) {
    ogg_packet packet;
    int count = 0;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      if (pages == 0) {
        FUZZ_CHECK(packet.bytes == 19 && std::memcmp(packet.packet, "OpusHead", 8) == 0);
      } else if (pages == 1) {
        FUZZ_CHECK(packet.bytes >= 16 && std::memcmp(packet.packet, "OpusTags", 8) == 0);
      } else {
        FUZZ_CHECK(opus_packet_get_nb_samples(packet.packet, static_cast<opus_int32>(packet.bytes), 48000) == 960);
      }
      ++count;
    }
    FUZZ_CHECK(count == (pages < 2 ? 1 : 2));
    std::int64_t chunks = pages < 2 ? 0 : pages - 1;
    FUZZ_CHECK(ogg_page_granulepos(&page) == chunks * 1920);
  }

  const std::int32_t serial;
  ogg_sync_state sync;
  ogg_stream_state stream;
  std::int64_t pages = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::uint32_t serialBits = 0;
  for (int i = 0; i < 4; ++i) serialBits |= static_cast<std::uint32_t>(in.byte()) << (8 * i);
  auto serial = static_cast<std::int32_t>(serialBits);
  quorvane_ogg_writer* writer = quorvane_ogg_create(serial);
  FUZZ_CHECK(writer != nullptr);
  Reader reader(serial);
  std::vector<std::uint8_t> out(QUORVANE_OGG_FIRST_MAX_BYTES + 16);

  while (!in.empty()) {
    std::uint8_t choice = in.byte();
    bool first = reader.pages == 0;
    std::int32_t needed = first ? QUORVANE_OGG_FIRST_MAX_BYTES : QUORVANE_OGG_PAGE_MAX_BYTES;
    // Mostly room enough; sometimes just too little.
    std::int32_t capacity = choice < 200 ? static_cast<std::int32_t>(out.size()) : needed - 1 - choice % 8;
    std::int16_t pcm[640] = {};
    auto speech = in.bytes(sizeof pcm);
    std::memcpy(pcm, speech.data(), speech.size());

    std::int32_t written = quorvane_ogg_encode(writer, pcm, out.data(), capacity);
    if (capacity < needed) {
      FUZZ_CHECK(written == 0);
      continue;
    }
    FUZZ_CHECK(written > 0 && written <= needed);
    reader.read(out.data(), static_cast<std::size_t>(written), first ? 3 : 1);
  }
  quorvane_ogg_free(writer);
  return 0;
}
