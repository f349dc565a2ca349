/*
 * Ogg Opus uplink writer and Opus downlink decoder.
 *
 * The Ogg framing (pages, lacing, checksum, OpusHead and OpusTags) is written
 * here; libopus does only the coding. No memory is allocated per chunk.
 */
#include "codec/quorvane_ogg.h"
#include "codec/quorvane_ogg_page.h"

#include <opus.h>
#include <stdlib.h>
#include <string.h>

/* Carries one outgoing stream from call to call, while the decoder half shares nothing with it.
   The encode call runs the Opus encoder over both halves of a chunk first and only then builds
   pages. All pages, headers included, go through one page writer, which stamps them with the
   serial, page number and granule position held here and advances the page number. A page number
   of 0 therefore also marks a stream whose headers are still to be written. */
struct quorvane_ogg_writer {
  OpusEncoder *encoder;
  int32_t serial;
  int32_t page_sequence;
  int64_t granule_position;
  int32_t lookahead; /* 16 kHz samples, read once at creation */
};

enum {
  kSampleRate = 16000,
  kFrameSamples = 320,       /* 20 ms at 16 kHz */
  kChunkGranules = 1920,     /* 40 ms at 48 kHz, the Ogg Opus granule rate */
  kMaxPacketBytes = 1275,
  kPageHeaderBytes = 27,
  kOpusHeadBytes = 19,
  kOpusTagsBytes = 24,
  kBeginningOfStream = 2,
  kDownlinkRate = 24000,
  kDownlinkFrameSamples = 480 /* 20 ms at 24 kHz */
};

/* The shifts fix the byte order as little-endian whatever the host's own order, and the wider
   writers build on this one. */
static void put_le16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t *p, uint32_t v) {
  put_le16(p, (uint16_t)v);
  put_le16(p + 2, (uint16_t)(v >> 16));
}

static void put_le64(uint8_t *p, uint64_t v) {
  put_le32(p, (uint32_t)v);
  put_le32(p + 4, (uint32_t)(v >> 32));
}

/* Ogg's CRC-32: polynomial 0x04C11DB7, initial 0, unreflected, no final inversion. */
static uint32_t ogg_crc(const uint8_t *data, size_t size) {
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= (uint32_t)data[i] << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

int32_t quorvane_ogg_write_page(quorvane_ogg_writer *writer, uint8_t *out, uint8_t header_type,
                                const uint8_t *payload, const int32_t *packet_sizes, int32_t packet_count) {
  /* Zeroing also clears the checksum field at bytes 22 to 25, which must read as zero while the
     checksum is computed. */
  memset(out, 0, kPageHeaderBytes);
  memcpy(out, "OggS", 4);
  out[4] = 0;
  out[5] = header_type;
  put_le64(out + 6, (uint64_t)writer->granule_position);
  put_le32(out + 14, (uint32_t)writer->serial);
  put_le32(out + 18, (uint32_t)writer->page_sequence);
  writer->page_sequence += 1;

  uint8_t *lacing = out + kPageHeaderBytes;
  int32_t segments = 0;
  int32_t payload_bytes = 0;
  /* Each packet's run must end in a value below 255, since 255 means the packet continues. So 300
     bytes lace as 255, 45, and 1275 bytes as five 255s and a closing 0. */
  for (int32_t i = 0; i < packet_count; ++i) {
    int32_t size = packet_sizes[i];
    for (int32_t full = size / 255; full > 0; --full) lacing[segments++] = 255;
    lacing[segments++] = (uint8_t)(size % 255);
    payload_bytes += size;
  }
  /* The count has a single byte, so a caller must keep the page to 255 lacing values; an audio
     chunk needs at most 12. */
  out[26] = (uint8_t)segments;

  uint8_t *body = lacing + segments;
  if (payload_bytes > 0) memcpy(body, payload, (size_t)payload_bytes);

  int32_t length = kPageHeaderBytes + segments + payload_bytes;
  /* Comes last because the checksum covers the header, lacing and payload together. */
  put_le32(out + 22, ogg_crc(out, (size_t)length));
  return length;
}

void quorvane_ogg_free(quorvane_ogg_writer *writer) {
  if (!writer) return;
  if (writer->encoder) opus_encoder_destroy(writer->encoder);
  free(writer);
}

quorvane_ogg_writer *quorvane_ogg_create(int32_t serial) {
  /* Zeroed memory starts the page number and granule position at 0 and lets the free function
     handle a half-built writer. */
  quorvane_ogg_writer *writer = calloc(1, sizeof *writer);
  if (!writer) return NULL;
  int error = OPUS_OK;
  writer->encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
  writer->serial = serial;
  opus_int32 lookahead = 0;
  if (!writer->encoder || error != OPUS_OK ||
      opus_encoder_ctl(writer->encoder, OPUS_SET_BITRATE(24000)) != OPUS_OK ||
      opus_encoder_ctl(writer->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) != OPUS_OK ||
      opus_encoder_ctl(writer->encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
    quorvane_ogg_free(writer);
    return NULL;
  }
  writer->lookahead = lookahead;
  return writer;
}

static int32_t write_opus_head(quorvane_ogg_writer *writer, uint8_t *out) {
  uint8_t head[kOpusHeadBytes];
  memcpy(head, "OpusHead", 8);
  head[8] = 1; /* version */
  head[9] = 1; /* channels */
  /* The pre-skip is counted at 48 kHz; the lookahead is in 16 kHz samples. */
  put_le16(head + 10, (uint16_t)(writer->lookahead * 3));
  put_le32(head + 12, kSampleRate);
  put_le16(head + 16, 0); /* output gain */
  head[18] = 0;           /* channel mapping family */
  const int32_t size = kOpusHeadBytes;
  return quorvane_ogg_write_page(writer, out, kBeginningOfStream, head, &size, 1);
}

static int32_t write_opus_tags(quorvane_ogg_writer *writer, uint8_t *out) {
  uint8_t tags[kOpusTagsBytes];
  memcpy(tags, "OpusTags", 8);
  /* Length of the vendor string that follows; 8 + 4 + 8 + 4 bytes make up the 24 of this packet. */
  put_le32(tags + 8, 8);
  memcpy(tags + 12, "QuorVane", 8);
  put_le32(tags + 20, 0); /* no user comments */
  const int32_t size = kOpusTagsBytes;
  return quorvane_ogg_write_page(writer, out, 0, tags, &size, 1);
}

int32_t quorvane_ogg_encode(quorvane_ogg_writer *writer, const int16_t *pcm640, uint8_t *out, int32_t out_capacity) {
  if (!writer || !pcm640 || !out) return 0;
  /* The larger limit adds the two header pages, 47 and 52 bytes, to the audio page's 27 + 12 +
     2550 = 2589, giving 2688. */
  const int first = writer->page_sequence == 0;
  /* Refuse a short area before coding, so a refused call changes nothing. */
  if (out_capacity < (first ? QUORVANE_OGG_FIRST_MAX_BYTES : QUORVANE_OGG_PAGE_MAX_BYTES)) return 0;

  uint8_t packets[2 * kMaxPacketBytes];
  int32_t sizes[2];
  for (int half = 0; half < 2; ++half) {
    /* The second packet starts right where the first ended, because the page writer copies the
       payload as one contiguous run. */
    const opus_int32 produced = opus_encode(writer->encoder, pcm640 + half * kFrameSamples, kFrameSamples,
                                            packets + (half ? sizes[0] : 0), kMaxPacketBytes);
    /* No page has been written yet, so page number and granule position stay put and a failed
       first chunk leaves the headers to the next call. */
    if (produced <= 0) return 0;
    sizes[half] = produced;
  }

  int32_t written = 0;
  if (first) {
    written += write_opus_head(writer, out);
    written += write_opus_tags(writer, out + written);
  }
  /* Advanced after the header pages, which thus carry 0, and before the audio page, whose position
     counts the samples up to its end: 1920 for the first chunk, 3840 for the second. */
  writer->granule_position += kChunkGranules;
  written += quorvane_ogg_write_page(writer, out + written, 0, packets, sizes, 2);
  return written;
}

/* The downlink handle is the libopus decoder itself. */
quorvane_downlink *quorvane_downlink_create(void) {
  int error = OPUS_OK;
  return (quorvane_downlink *)opus_decoder_create(kDownlinkRate, 1, &error);
}

void quorvane_downlink_free(quorvane_downlink *decoder) {
  if (decoder) opus_decoder_destroy((OpusDecoder *)decoder);
}

int32_t quorvane_downlink_decode(quorvane_downlink *decoder, const uint8_t *packet, uint32_t length, int16_t *out480) {
  /* A null or empty packet would make libopus conceal a loss instead of decoding, so both are
     refused here. */
  if (!decoder || !packet || !out480 || length == 0 || length > kMaxPacketBytes) return 0;
  const int decoded = opus_decode((OpusDecoder *)decoder, packet, (opus_int32)length, out480, kDownlinkFrameSamples, 0);
  /* Errors come back negative and shorter packets give fewer samples; both count as failure, as
     does a packet longer than 20 ms, which does not fit the 480 samples offered. */
  return decoded == kDownlinkFrameSamples ? 1 : 0;
}
