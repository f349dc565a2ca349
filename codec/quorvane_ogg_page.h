/*
 * The Ogg page writer inside quorvane_ogg.c, declared apart from the public
 * interface so that tests can lace packets of any size; callers of the glue
 * use quorvane_ogg.h only.
 */
#ifndef QUORVANE_OGG_PAGE_H
#define QUORVANE_OGG_PAGE_H

#include "codec/quorvane_ogg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one page at `out` with the writer's granule position, serial and next
 * page sequence (which it then advances): header, one lacing run per packet,
 * the packets back to back (`payload`), the checksum. `out` must hold
 * 27 + the lacing values + the payload. Returns the page's length. */
int32_t quorvane_ogg_write_page(quorvane_ogg_writer *writer, uint8_t *out, uint8_t header_type,
                                const uint8_t *payload, const int32_t *packet_sizes, int32_t packet_count);

#ifdef __cplusplus
}
#endif

#endif
