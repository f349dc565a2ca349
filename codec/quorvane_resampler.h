/*
 * 24 kHz to 16 kHz mono conversion of translated speech, callable from C.
 *
 * A stream of pushes ends with one flush; over the whole stream the output
 * holds exactly ceil(n * 2 / 3) samples for n input samples, the first output
 * sample aligned with the first input sample (the filter's delay is skipped
 * at the start and drained by the flush).
 *
 *   quorvane_resampler *r = quorvane_resampler_create();
 *   int16_t *out; size_t bytes;
 *   if (quorvane_resampler_push(r, chunk, chunk_bytes, &out, &bytes) == 0) {
 *     ... use bytes / 2 samples of out ...
 *     quorvane_resampler_release(out);
 *   }
 *   ... more pushes, then quorvane_resampler_flush(r, &out, &bytes) ...
 *   quorvane_resampler_destroy(r);
 *
 * Functions returning int32_t give 0 on success and -1 on failure; a failure
 * leaves the totals unchanged. Output buffers belong to the caller, who frees
 * each with quorvane_resampler_release. Not safe for concurrent use.
 */
#ifndef QUORVANE_RESAMPLER_H
#define QUORVANE_RESAMPLER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvane_resampler quorvane_resampler;

/* Largest input of one push, in bytes (native-endian 16-bit samples). */
#define QUORVANE_RESAMPLER_MAX_PUSH_BYTES 1048576

/* A new stream; null when allocation or the speexdsp resampler fails. */
quorvane_resampler *quorvane_resampler_create(void);
void quorvane_resampler_destroy(quorvane_resampler *state);

/* Converts one chunk of 24 kHz samples (`input_bytes` even, at most
 * QUORVANE_RESAMPLER_MAX_PUSH_BYTES; `input` need not be aligned). On success
 * `*out_samples` is a new buffer of `*out_bytes` bytes, or null with 0 bytes
 * when nothing came out. Refused after the flush. */
int32_t quorvane_resampler_push(quorvane_resampler *state, const uint8_t *input, size_t input_bytes,
                                int16_t **out_samples, size_t *out_bytes);

/* Ends the stream: hands out exactly the samples still owed. A second flush,
 * or one without any push, succeeds with no output. A failed flush leaves the
 * stream unflushed. */
int32_t quorvane_resampler_flush(quorvane_resampler *state, int16_t **out_samples, size_t *out_bytes);

/* Frees a buffer returned by push or flush; null is allowed. */
void quorvane_resampler_release(int16_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
