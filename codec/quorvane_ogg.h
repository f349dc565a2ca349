/*
 * The cloud lanes' audio formats, callable from C.
 *
 * Uplink: an Ogg Opus writer turns each 40 ms chunk of 16 kHz mono speech
 * (640 samples) into Ogg pages: the OpusHead and OpusTags pages with the first
 * chunk, then one audio page holding the chunk's two 20 ms Opus packets.
 * Downlink: a decoder turns one 20 ms Opus packet into 480 samples of 24 kHz
 * mono speech.
 *
 * Handles are opaque; every free function accepts null. Results are plain
 * integers: a byte count or 0 for the writer, 1 or 0 for the decoder.
 */
#ifndef QUORVANE_OGG_H
#define QUORVANE_OGG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvane_ogg_writer quorvane_ogg_writer;
typedef struct quorvane_downlink quorvane_downlink;

/* Largest output of one encode call: the first call of a stream also writes the header pages. */
#define QUORVANE_OGG_FIRST_MAX_BYTES 2688
#define QUORVANE_OGG_PAGE_MAX_BYTES 2589

/* A writer for one Ogg stream with the given bitstream serial; null on any failure. */
quorvane_ogg_writer *quorvane_ogg_create(int32_t serial);
void quorvane_ogg_free(quorvane_ogg_writer *writer);
/* Encodes 640 samples into `out`; returns the bytes written, or 0 on failure or
 * when `out_capacity` is below what the call may write (2688 bytes on the first
 * call, 2589 after). */
int32_t quorvane_ogg_encode(quorvane_ogg_writer *writer, const int16_t *pcm640, uint8_t *out, int32_t out_capacity);

/* A 24 kHz mono Opus decoder; null on failure. */
quorvane_downlink *quorvane_downlink_create(void);
void quorvane_downlink_free(quorvane_downlink *decoder);
/* Decodes one packet into `out480`; 1 when exactly 480 samples came out, else 0. */
int32_t quorvane_downlink_decode(quorvane_downlink *decoder, const uint8_t *packet, uint32_t length, int16_t *out480);

#ifdef __cplusplus
}
#endif

#endif
