/*
 * The K7 headset's packet codec, callable from C.
 *
 * The headset and the computer exchange speech over Bluetooth LE in fixed
 * packets of LC3 frames (7.5 ms at 16 kHz, 120 samples a frame, one LC3
 * encoder and decoder per lane). Lane 0 is the headset's microphone (the
 * local lane), lane 1 its speaker side (the peer lane).
 *
 * Up packets (headset to computer), five blocks of a 23-byte lane-0 frame and
 * a 22-byte lane-1 frame at 45 x k:
 *   classic, 226 bytes: the trailer flags in byte 225;
 *   modern, 227 bytes: every frame carries the per-frame byte transform, byte
 *   225 is unused and byte 226 holds the trailer flags.
 * Trailer bit 0x10 doubles each lane's 600 decoded samples to 1200; bit 0x20
 * asks for halved down packets while both lanes are sent.
 *
 * Down packets (computer to headset) take their layout from the routing flags
 * (0x1 mic original, 0x2 mic translated, 0x4 speaker original, 0x8 speaker
 * translated; 5 is the headset's own sound):
 *   both lanes (0x2 and 0x8 both set or both clear), 227 bytes, as an up packet;
 *   local only (0x2), 232 bytes: ten 23-byte lane-0 frames;
 *   peer only (0x8), 222 bytes: ten 22-byte lane-1 frames;
 * each followed by the trailer 0x00, flags | 0x20. While the last decoded up
 * packet was modern, every down frame carries the byte transform too.
 *
 * The encoder buffers its input until a packet is full, so a packet comes out
 * on every call for both lanes and on every second call for a single lane or
 * while halving. Nothing is allocated after create; a state is not
 * thread-safe. Results are 0 or a negative code (K7CodecErrorString); every
 * function accepts a null state.
 *
 *   K7CodecState *codec = K7CodecCreate();
 *   K7CodecUseModernWire(codec);
 *   int16_t mic[1200], spk[1200];
 *   uint64_t samples;
 *   int rc = K7CodecDecode(codec, up, up_length, mic, spk, 1200, &samples);
 *   ...
 *   uint8_t down[K7_CODEC_MAX_DOWN_PACKET_BYTES];
 *   uint64_t length;
 *   rc = K7CodecEncode(codec, interleaved600, 600, flags, down, sizeof down, &length);
 *   K7CodecDestroy(codec);
 */
#ifndef K7_CODEC_H
#define K7_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K7CodecState K7CodecState;

#define K7_CODEC_OK 0
#define K7_CODEC_CONCEALED 1
#define K7_CODEC_INVALID_ARGUMENT (-1)
#define K7_CODEC_OUTPUT_TOO_SMALL (-2)
#define K7_CODEC_NO_UP_PACKET (-3)
#define K7_CODEC_FAILED (-4)

#define K7_CODEC_CLASSIC_UP_PACKET_BYTES 226
#define K7_CODEC_MODERN_UP_PACKET_BYTES 227
#define K7_CODEC_MAX_DOWN_PACKET_BYTES 232
/* Samples per lane of one up packet, and of one with trailer bit 0x10. */
#define K7_CODEC_UP_SAMPLES 600
#define K7_CODEC_EXPANDED_UP_SAMPLES 1200
/* Interleaved input frames of one encode call. */
#define K7_CODEC_ENCODE_FRAMES 600

/* The two variants of the per-frame byte transform. */
#define K7_CODEC_TRANSFORM_CLASSIC 0
#define K7_CODEC_TRANSFORM_MODERN 1

/* A new state with routing flags 5; null when memory or LC3 set-up fails. */
K7CodecState *K7CodecCreate(void);
void K7CodecDestroy(K7CodecState *state);
/* Back to the state after create, keeping the two mode settings. */
void K7CodecReset(K7CodecState *state);
/* Mode settings: lane-0 down frames use the modern transform variant. */
void K7CodecUseSDK102MicReturn(K7CodecState *state);
/* Both directions use the modern transform variant, and expansion interleaves
 * midpoints instead of filtering. */
void K7CodecUseModernWire(K7CodecState *state);

/* One up packet (226 or 227 bytes) into `capacity`-sample lane buffers.
 * 0, or 1 when LC3 concealed a frame (the samples are valid); -1, -2, -4. */
int K7CodecDecode(K7CodecState *state, const uint8_t *packet, uint64_t length, int16_t *lane0, int16_t *lane1,
                  uint64_t capacity, uint64_t *out_samples);
/* 600 interleaved frames (local, peer) with routing flags 0...15. A length of
 * 0 means the packet is not full yet. 0, -1, -2, -3 (no up packet decoded yet), -4. */
int K7CodecEncode(K7CodecState *state, const int16_t *interleaved, uint64_t frames, uint8_t flags, uint8_t *out,
                  uint64_t capacity, uint64_t *out_length);
/* Pads what is pending with silence into one last packet; a length of 0 means
 * nothing was pending. 0, -1, -2, -4. */
int K7CodecFlush(K7CodecState *state, uint8_t *out, uint64_t capacity, uint64_t *out_length);
/* Input frames behind the pending encoder input, and behind the last packet. */
uint64_t K7CodecPendingInputSamples(const K7CodecState *state);
uint64_t K7CodecLastPacketInputSamples(const K7CodecState *state);
const char *K7CodecErrorString(int code);

/* The per-frame byte transform, in place on one LC3 frame: the headset side
 * applies it to its up frames and undoes it on down frames, this codec does
 * the opposite. Undo inverts apply for either variant. */
void K7CodecApplyFrameTransform(uint8_t *frame, uint64_t length, int variant);
void K7CodecUndoFrameTransform(uint8_t *frame, uint64_t length, int variant);

#ifdef __cplusplus
}
#endif

#endif
