/*
 * 24 kHz to 16 kHz mono conversion over the speexdsp resampler, with an
 * output total that is exact over a whole stream.
 */
#include "codec/quorvane_resampler.h"

#include <speex/speex_resampler.h>
#include <stdlib.h>
#include <string.h>

struct quorvane_resampler {
  SpeexResamplerState *resampler;
  uint64_t input_total;  /* samples accepted by push */
  uint64_t output_total; /* samples handed out by push and flush */
  int32_t flushed;
};

enum {
  kInputRate = 24000,
  kOutputRate = 16000,
  kQuality = 3,
  /* The reduced ratio 24000:16000. */
  kRatioNum = 3,
  kRatioDen = 2,
  kSpareSamples = 64,
  /* Zeros beyond the filter's delay that push the last owed samples out. */
  kFlushPaddingSamples = 12,
  /* Chunks up to this size are aligned on the stack instead of the heap. */
  kStackSamples = 4096
};

static const uint32_t kMaxExpectedSamples = 4194240u;
static const uint32_t kMaxCapacitySamples = 4194304u;
/* The largest input total for which total * 16000 + 23999 fits in 64 bits. */
static const uint64_t kMaxInputTotal = 1152921504606845ull;

static uint64_t owed_output(uint64_t input_samples) {
  return (input_samples * kOutputRate + (kInputRate - 1)) / kInputRate;
}

quorvane_resampler *quorvane_resampler_create(void) {
  quorvane_resampler *state = calloc(1, sizeof *state);
  if (!state) return NULL;
  int error = RESAMPLER_ERR_SUCCESS;
  state->resampler = speex_resampler_init(1, kInputRate, kOutputRate, kQuality, &error);
  if (!state->resampler || error != RESAMPLER_ERR_SUCCESS) {
    quorvane_resampler_destroy(state);
    return NULL;
  }
  /* Start the output at the first input sample instead of the filter's delay. */
  speex_resampler_skip_zeros(state->resampler);
  return state;
}

void quorvane_resampler_destroy(quorvane_resampler *state) {
  if (!state) return;
  if (state->resampler) speex_resampler_destroy(state->resampler);
  free(state);
}

void quorvane_resampler_release(int16_t *buffer) { free(buffer); }

/* Runs the resampler over a whole block. The buffer is sized for the expected
 * output plus the filter's delay, so one call normally does it; doubling is the
 * fallback. An empty result is returned as null. */
static int32_t quorvane_resampler_convert(quorvane_resampler *state, const int16_t *samples, uint32_t count,
                                          int16_t **out, uint32_t *out_count) {
  *out = NULL;
  *out_count = 0;
  const uint64_t latency = (uint64_t)speex_resampler_get_input_latency(state->resampler);
  const uint64_t expected = owed_output(count) + (latency * kRatioDen + kRatioNum / 2) / kRatioNum;
  if (expected > kMaxExpectedSamples) return -1;

  uint32_t capacity = (uint32_t)expected + kSpareSamples;
  int16_t *buffer = malloc(capacity * sizeof *buffer);
  if (!buffer) return -1;
  uint32_t consumed = 0;
  uint32_t produced = 0;
  while (consumed < count) {
    if (produced == capacity) {
      if (capacity >= kMaxCapacitySamples) goto fail;
      const uint32_t grown = capacity * 2 > kMaxCapacitySamples ? kMaxCapacitySamples : capacity * 2;
      int16_t *bigger = realloc(buffer, grown * sizeof *buffer);
      if (!bigger) goto fail;
      buffer = bigger;
      capacity = grown;
    }
    spx_uint32_t in_len = count - consumed;
    spx_uint32_t out_len = capacity - produced;
    const int error =
        speex_resampler_process_int(state->resampler, 0, samples + consumed, &in_len, buffer + produced, &out_len);
    if (error != RESAMPLER_ERR_SUCCESS || (in_len == 0 && out_len == 0)) goto fail;
    consumed += in_len;
    produced += out_len;
  }
  if (produced == 0) {
    free(buffer);
    buffer = NULL;
  }
  *out = buffer;
  *out_count = produced;
  return 0;

fail:
  free(buffer);
  return -1;
}

int32_t quorvane_resampler_push(quorvane_resampler *state, const uint8_t *input, size_t input_bytes,
                                int16_t **out_samples, size_t *out_bytes) {
  if (!out_samples || !out_bytes) return -1;
  *out_samples = NULL;
  *out_bytes = 0;
  if (!state || input_bytes % 2 != 0 || input_bytes > QUORVANE_RESAMPLER_MAX_PUSH_BYTES || state->flushed) return -1;
  if (input_bytes == 0) return 0;
  if (!input) return -1;
  const uint32_t count = (uint32_t)(input_bytes / 2);
  if (state->input_total + count > kMaxInputTotal) return -1;

  /* The bytes may sit at any address: unless they are aligned already, copy
   * them into aligned samples. */
  int16_t local[kStackSamples];
  const int16_t *samples = (const int16_t *)(const void *)input;
  int16_t *copy = NULL;
  if ((uintptr_t)input % _Alignof(int16_t) != 0) {
    copy = count <= kStackSamples ? local : malloc(input_bytes);
    if (!copy) return -1;
    memcpy(copy, input, input_bytes);
    samples = copy;
  }
  int16_t *converted = NULL;
  uint32_t produced = 0;
  const int32_t result = quorvane_resampler_convert(state, samples, count, &converted, &produced);
  if (copy && copy != local) free(copy);
  if (result != 0) return -1;

  state->input_total += count;
  state->output_total += produced;
  *out_samples = converted;
  *out_bytes = (size_t)produced * 2;
  return 0;
}

int32_t quorvane_resampler_flush(quorvane_resampler *state, int16_t **out_samples, size_t *out_bytes) {
  if (!state || !out_samples || !out_bytes) return -1;
  *out_samples = NULL;
  *out_bytes = 0;
  if (state->flushed || state->input_total == 0) {
    state->flushed = 1;
    return 0;
  }
  const uint64_t target = owed_output(state->input_total);
  const uint64_t owed = target > state->output_total ? target - state->output_total : 0;

  const uint32_t padding = (uint32_t)speex_resampler_get_input_latency(state->resampler) + kFlushPaddingSamples;
  int16_t *zeros = calloc(padding, sizeof *zeros);
  if (!zeros) return -1;
  int16_t *converted = NULL;
  uint32_t produced = 0;
  const int32_t result = quorvane_resampler_convert(state, zeros, padding, &converted, &produced);
  free(zeros);
  if (result != 0) return -1;
  if (produced < owed) {
    free(converted);
    return -1;
  }

  state->flushed = 1;
  state->output_total += owed;
  /* Exactly the owed samples: what the padding made beyond them is not speech. */
  if (owed == 0) {
    free(converted);
    converted = NULL;
  }
  *out_samples = converted;
  *out_bytes = (size_t)owed * 2;
  return 0;
}
