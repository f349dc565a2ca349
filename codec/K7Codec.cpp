/*
 * Converts between K7 audio packets and 16 kHz PCM for two lanes, local and peer, in LC3 frames of
 * 7.5 ms. Decoding an up packet also records its form and its trailer's halving request, which the
 * encoder then follows, so no down packet is produced until an up packet has been decoded. Encoder
 * input gathers in a pending buffer until it fills a packet; a flush pads it with silence. All of
 * this lives in one K7CodecState, changed without locking, so calls on the same state must not
 * overlap.
 */
#include "codec/K7Codec.h"

#include <lc3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFrameMicroseconds = 7500;
constexpr int kSampleRate = 16000;
constexpr int kFrameSamples = 120;
constexpr int kBlocks = 5;  // lane pairs of frames in an up packet or a both-lanes down packet
constexpr int kLane0FrameBytes = 23;
constexpr int kLane1FrameBytes = 22;
constexpr int kBlockBytes = kLane0FrameBytes + kLane1FrameBytes;
// Exactly one single-lane packet: 10 LC3 frames of 120 samples. A both-lanes packet needs half of
// it.
constexpr uint64_t kPendingCapacity = 1200;  // frames of encoder input
constexpr int kHistory = 15;
constexpr uint8_t kOwnSound = 0x05;
constexpr uint8_t kLocalTranslated = 0x02;
constexpr uint8_t kPeerTranslated = 0x08;
constexpr uint8_t kTrailerExpand = 0x10;
constexpr uint8_t kTrailerHalve = 0x20;
constexpr uint8_t kDownTrailerMark = 0x20;

}  // namespace

struct K7CodecState {
  void *encoderMemory[2];
  void *decoderMemory[2];
  lc3_encoder_t encoders[2];
  lc3_decoder_t decoders[2];
  int16_t pendingSamples[kPendingCapacity * 2];  // interleaved local, peer
  uint8_t pendingWeights[kPendingCapacity];      // input frames behind each pending frame
  uint64_t pendingFrames;
  uint64_t pendingInputSamples;
  uint64_t lastPacketInputSamples;
  int16_t encoderHistory[2][kHistory];  // halving
  int16_t decoderHistory[2][kHistory];  // expansion while the modern wire is off
  int16_t expansionHistory[2];
  uint8_t lastFlags;
  bool upPacketDecoded;
  // Follows the length of the latest decoded packet, so it goes back to false when a classic
  // packet arrives.
  bool modernFormSeen;
  bool halveRequested;
  bool sdk102MicReturn;
  bool modernWire;
};

namespace {

// The maker's transform is its own; this one is a fixed bijection per byte
// position: add a position key, then rotate.
struct Transform {
  uint8_t keyStart;
  uint8_t keyStep;
  unsigned rotation;
};
constexpr Transform kClassicTransform{0x5A, 0x1D, 3};
constexpr Transform kModernTransform{0xC3, 0x35, 5};

const Transform &transformOf(int variant) {
  return variant == K7_CODEC_TRANSFORM_MODERN ? kModernTransform : kClassicTransform;
}

uint8_t rotateLeft(uint8_t value, unsigned bits) {
  return static_cast<uint8_t>((value << bits) | (value >> (8 - bits)));
}

uint8_t keyAt(const Transform &t, uint64_t position) {
  return static_cast<uint8_t>(t.keyStart + t.keyStep * position);
}

// The taps add up to 1032, so dividing by 1024 leaves a constant signal about 0.8% louder: 1000
// becomes 1007, and 32767 reaches the clamp.
constexpr int kFilter[kHistory] = {-3, 0, 15, 0, -48, 0, 296, 512, 296, 0, -48, 0, 15, 0, -3};

// Pushes one sample into a lane's history and returns the filter's output.
int16_t filterPush(int16_t (&history)[kHistory], int16_t sample) {
  std::memmove(history, history + 1, (kHistory - 1) * sizeof(int16_t));
  history[kHistory - 1] = sample;
  int32_t sum = 0;
  for (int i = 0; i < kHistory; ++i) sum += kFilter[i] * history[i];
  return static_cast<int16_t>(std::clamp(sum / 1024, -32768, 32767));
}

// True when exactly one translated bit is set; neither (own sound, 0x05) and both (0x0A) go out as
// both-lanes packets.
bool isSingleLane(uint8_t flags) { return ((flags & kLocalTranslated) != 0) != ((flags & kPeerTranslated) != 0); }

// Frames plus two trailer bytes: 5 * 45 + 2 = 227 for both lanes, 10 * 23 + 2 = 232 for local
// alone, 10 * 22 + 2 = 222 for peer alone.
uint64_t requiredDownBytes(uint8_t flags) {
  if (!isSingleLane(flags)) return 227;
  return (flags & kLocalTranslated) ? 232 : 222;
}

// Doubles the sample count by putting the midpoint with the previous sample before each sample:
// after 100, an input of 200 gives 150, 200 (before filtering). The last sample is kept in the
// state so that the next packet's first midpoint joins on to this one.
void expandLane(K7CodecState *state, int lane, const int16_t *in, int16_t *out) {
  int32_t h = state->expansionHistory[lane];
  for (int i = 0; i < K7_CODEC_UP_SAMPLES; ++i) {
    int32_t g = in[i];
    auto m = static_cast<int16_t>(h + (g - h) / 2);
    if (state->modernWire) {
      out[2 * i] = m;
      out[2 * i + 1] = static_cast<int16_t>(g);
    } else {
      out[2 * i] = filterPush(state->decoderHistory[lane], m);
      out[2 * i + 1] = filterPush(state->decoderHistory[lane], static_cast<int16_t>(g));
    }
    h = g;
  }
  state->expansionHistory[lane] = static_cast<int16_t>(h);
}

}  // namespace

static int k7_codec_setup_lanes(K7CodecState *state) {
  for (int lane = 0; lane < 2; ++lane) {
    // The handles live inside the memory given, so setting up again restarts the coders without
    // allocating, and freeing that memory is all the release they need.
    state->encoders[lane] = lc3_setup_encoder(kFrameMicroseconds, kSampleRate, 0, state->encoderMemory[lane]);
    state->decoders[lane] = lc3_setup_decoder(kFrameMicroseconds, kSampleRate, 0, state->decoderMemory[lane]);
    if (!state->encoders[lane] || !state->decoders[lane]) return K7_CODEC_FAILED;
  }
  return K7_CODEC_OK;
}

// The encoder core shared by encode and flush: appends 600 input frames and
// emits a packet once enough frames are pending.
static int k7_codec_encode_packet(K7CodecState *state, const int16_t *input, uint8_t flags, uint8_t *out,
                                  uint64_t capacity, uint64_t *out_length) {
  const bool single = isSingleLane(flags);
  if (capacity < requiredDownBytes(flags)) return K7_CODEC_OUTPUT_TOO_SMALL;
  const uint64_t framesPerPacket = single ? 1200 : 600;
  // Halving applies to both-lanes packets only; 600 input frames then add 300, and a packet needs
  // two calls.
  const bool halve = !single && state->halveRequested;
  const uint64_t appended = halve ? K7_CODEC_ENCODE_FRAMES / 2 : K7_CODEC_ENCODE_FRAMES;
  // The buffer never takes more than 1200 frames: a single-lane call adds 600, so it may start
  // with at most 600 pending.
  if (single ? state->pendingFrames > K7_CODEC_ENCODE_FRAMES : state->pendingFrames + appended > kPendingCapacity)
    return K7_CODEC_FAILED;

  int16_t *pending = state->pendingSamples + state->pendingFrames * 2;
  if (halve) {
    for (int i = 0; i < K7_CODEC_ENCODE_FRAMES; ++i) {
      for (int lane = 0; lane < 2; ++lane) {
        // Every sample passes through the filter, though only the even ones are stored, because
        // the history must hold the full-rate signal.
        int16_t value = filterPush(state->encoderHistory[lane], input[2 * i + lane]);
        if (i % 2 == 0) pending[(i / 2) * 2 + lane] = value;
      }
    }
    std::memset(state->pendingWeights + state->pendingFrames, 2, appended);
  } else {
    std::memcpy(pending, input, appended * 2 * sizeof(int16_t));
    std::memset(state->pendingWeights + state->pendingFrames, 1, appended);
  }
  state->pendingFrames += appended;
  state->pendingInputSamples += K7_CODEC_ENCODE_FRAMES;
  state->lastFlags = flags;
  if (state->pendingFrames < framesPerPacket) return K7_CODEC_OK;

  const bool localOnly = single && (flags & kLocalTranslated);
  const bool peerOnly = single && (flags & kPeerTranslated);
  // sdk102MicReturn moves lane 0 alone to the modern transform; lane 1 needs modernWire.
  const int lane0Variant =
      (state->modernWire || state->sdk102MicReturn) ? K7_CODEC_TRANSFORM_MODERN : K7_CODEC_TRANSFORM_CLASSIC;
  const int lane1Variant = state->modernWire ? K7_CODEC_TRANSFORM_MODERN : K7_CODEC_TRANSFORM_CLASSIC;
  uint64_t written = 0;
  for (uint64_t frame = 0; frame < framesPerPacket; frame += kFrameSamples) {
    uint8_t lane0[kLane0FrameBytes];
    uint8_t lane1[kLane1FrameBytes];
    const int16_t *block = state->pendingSamples + frame * 2;
    // Both encoders run on every block so that each keeps its signal history.
    if (lc3_encode(state->encoders[0], LC3_PCM_FORMAT_S16, block, 2, kLane0FrameBytes, lane0) < 0 ||
        lc3_encode(state->encoders[1], LC3_PCM_FORMAT_S16, block + 1, 2, kLane1FrameBytes, lane1) < 0)
      return K7_CODEC_FAILED;
    // Frames are transformed only if the latest up packet had the modern length; otherwise they
    // leave as plain LC3.
    if (state->modernFormSeen) {
      K7CodecApplyFrameTransform(lane0, kLane0FrameBytes, lane0Variant);
      K7CodecApplyFrameTransform(lane1, kLane1FrameBytes, lane1Variant);
    }
    if (!peerOnly) {
      std::memcpy(out + written, lane0, kLane0FrameBytes);
      written += kLane0FrameBytes;
    }
    if (!localOnly) {
      std::memcpy(out + written, lane1, kLane1FrameBytes);
      written += kLane1FrameBytes;
    }
  }
  out[written++] = 0x00;
  // Flags are at most 15, so the mark's bit is free: own sound 0x05 goes out as 0x25.
  out[written++] = static_cast<uint8_t>(flags | kDownTrailerMark);

  uint64_t consumed = 0;
  // With 300 halved frames pending and 600 unhalved ones added, the packet takes 300 * 2 + 300 * 1
  // = 900 input samples, and 300 stay pending.
  for (uint64_t i = 0; i < framesPerPacket; ++i) consumed += state->pendingWeights[i];
  state->lastPacketInputSamples = consumed;
  state->pendingInputSamples -= consumed;
  state->pendingFrames -= framesPerPacket;
  std::memmove(state->pendingSamples, state->pendingSamples + framesPerPacket * 2,
               state->pendingFrames * 2 * sizeof(int16_t));
  std::memmove(state->pendingWeights, state->pendingWeights + framesPerPacket, state->pendingFrames);
  *out_length = written;
  return K7_CODEC_OK;
}

extern "C" {

// Returns null on failure, else a state the caller must pass to K7CodecDestroy. The zeroed
// allocation matters: after a partial failure, K7CodecDestroy frees null pointers for whatever was
// not reached.
K7CodecState *K7CodecCreate(void) {
  auto *state = static_cast<K7CodecState *>(std::calloc(1, sizeof(K7CodecState)));
  if (!state) return nullptr;
  const unsigned encoderSize = lc3_encoder_size(kFrameMicroseconds, kSampleRate);
  const unsigned decoderSize = lc3_decoder_size(kFrameMicroseconds, kSampleRate);
  bool ok = encoderSize > 0 && decoderSize > 0;
  for (int lane = 0; ok && lane < 2; ++lane) {
    state->encoderMemory[lane] = std::calloc(1, encoderSize);
    state->decoderMemory[lane] = std::calloc(1, decoderSize);
    ok = state->encoderMemory[lane] && state->decoderMemory[lane];
  }
  state->lastFlags = kOwnSound;
  if (!ok || k7_codec_setup_lanes(state) != K7_CODEC_OK) {
    K7CodecDestroy(state);
    return nullptr;
  }
  return state;
}

void K7CodecDestroy(K7CodecState *state) {
  if (!state) return;
  for (int lane = 0; lane < 2; ++lane) {
    std::free(state->encoderMemory[lane]);
    std::free(state->decoderMemory[lane]);
  }
  std::memset(state, 0, sizeof *state);
  std::free(state);
}

// Keeps the coder memory and the wire options and clears the rest, pending input included, so
// encoding is refused again until a new up packet is decoded.
void K7CodecReset(K7CodecState *state) {
  if (!state) return;
  void *encoderMemory[2] = {state->encoderMemory[0], state->encoderMemory[1]};
  void *decoderMemory[2] = {state->decoderMemory[0], state->decoderMemory[1]};
  const bool sdk102MicReturn = state->sdk102MicReturn, modernWire = state->modernWire;
  std::memset(state, 0, sizeof *state);
  for (int lane = 0; lane < 2; ++lane) {
    state->encoderMemory[lane] = encoderMemory[lane];
    state->decoderMemory[lane] = decoderMemory[lane];
  }
  state->sdk102MicReturn = sdk102MicReturn;
  state->modernWire = modernWire;
  state->lastFlags = kOwnSound;
  k7_codec_setup_lanes(state);
}

void K7CodecUseSDK102MicReturn(K7CodecState *state) {
  if (state) state->sdk102MicReturn = true;
}

void K7CodecUseModernWire(K7CodecState *state) {
  if (state) state->modernWire = true;
}

// Writes both lanes, with capacity counted per lane. Arguments and room are checked before any
// decoder runs, so a call refused for them leaves the signal history as it was. A concealed frame
// still yields output, reported as K7_CODEC_CONCEALED.
int K7CodecDecode(K7CodecState *state, const uint8_t *packet, uint64_t length, int16_t *lane0, int16_t *lane1,
                  uint64_t capacity, uint64_t *out_samples) {
  if (out_samples) *out_samples = 0;
  if (!state || !packet || !lane0 || !lane1 || !out_samples) return K7_CODEC_INVALID_ARGUMENT;
  if (length != K7_CODEC_CLASSIC_UP_PACKET_BYTES && length != K7_CODEC_MODERN_UP_PACKET_BYTES)
    return K7_CODEC_INVALID_ARGUMENT;
  const uint8_t trailer = packet[length - 1];
  const bool expand = trailer & kTrailerExpand;
  const uint64_t samples = expand ? K7_CODEC_EXPANDED_UP_SAMPLES : K7_CODEC_UP_SAMPLES;
  if (capacity < samples) return K7_CODEC_OUTPUT_TOO_SMALL;

  const bool modern = length == K7_CODEC_MODERN_UP_PACKET_BYTES;
  const int variant = state->modernWire ? K7_CODEC_TRANSFORM_MODERN : K7_CODEC_TRANSFORM_CLASSIC;
  int16_t decoded[2][K7_CODEC_UP_SAMPLES];
  int result = K7_CODEC_OK;
  for (int k = 0; k < kBlocks; ++k) {
    for (int lane = 0; lane < 2; ++lane) {
      const int size = lane == 0 ? kLane0FrameBytes : kLane1FrameBytes;
      uint8_t frame[kLane0FrameBytes];
      // Frames lie in lane pairs of 45 bytes: the lane 1 frame of block 2 starts at 45 * 2 + 23 =
      // 113.
      std::memcpy(frame, packet + kBlockBytes * k + (lane == 0 ? 0 : kLane0FrameBytes), size);
      if (modern) K7CodecUndoFrameTransform(frame, size, variant);
      const int rc = lc3_decode(state->decoders[lane], frame, size, LC3_PCM_FORMAT_S16,
                                decoded[lane] + kFrameSamples * k, 1);
      if (rc < 0) return K7_CODEC_FAILED;
      if (rc > 0) result = K7_CODEC_CONCEALED;
    }
  }

  // Recorded only once all ten frames have decoded, so a failed packet does not change how the
  // next down packet is built.
  state->modernFormSeen = modern;
  state->halveRequested = trailer & kTrailerHalve;
  state->upPacketDecoded = true;
  int16_t *outputs[2] = {lane0, lane1};
  for (int lane = 0; lane < 2; ++lane) {
    if (expand) {
      expandLane(state, lane, decoded[lane], outputs[lane]);
    } else {
      std::memcpy(outputs[lane], decoded[lane], sizeof decoded[lane]);
    }
  }
  *out_samples = samples;
  return result;
}

// K7_CODEC_OK with *out_length 0 means the input was kept for a later packet: steady single-lane
// routing emits on every second call.
int K7CodecEncode(K7CodecState *state, const int16_t *interleaved, uint64_t frames, uint8_t flags, uint8_t *out,
                  uint64_t capacity, uint64_t *out_length) {
  if (out_length) *out_length = 0;
  if (!out_length || !state || !interleaved || !out || flags > 15 || frames != K7_CODEC_ENCODE_FRAMES)
    return K7_CODEC_INVALID_ARGUMENT;
  if (!state->upPacketDecoded) return K7_CODEC_NO_UP_PACKET;
  // Checked before the flush below, so a buffer that is too small does not cost the pending input.
  if (capacity < requiredDownBytes(flags)) return K7_CODEC_OUTPUT_TOO_SMALL;
  if (state->pendingFrames > 0 && flags != state->lastFlags) {
    // Input pending under other routing goes out padded, and is not sent.
    uint8_t scratch[K7_CODEC_MAX_DOWN_PACKET_BYTES];
    uint64_t scratchLength = 0;
    const int rc = K7CodecFlush(state, scratch, sizeof scratch, &scratchLength);
    if (rc != K7_CODEC_OK) return rc;
    if (state->pendingFrames > 0) return K7_CODEC_FAILED;
  }
  return k7_codec_encode_packet(state, interleaved, flags, out, capacity, out_length);
}

// Pads with one call's worth of silence under the last flags. With nothing pending it returns OK
// and length 0.
int K7CodecFlush(K7CodecState *state, uint8_t *out, uint64_t capacity, uint64_t *out_length) {
  if (!out_length) return K7_CODEC_INVALID_ARGUMENT;
  *out_length = 0;
  if (!state || !out) return K7_CODEC_INVALID_ARGUMENT;
  if (state->pendingFrames == 0) return K7_CODEC_OK;
  static const int16_t kSilence[K7_CODEC_ENCODE_FRAMES * 2] = {};
  const int rc = k7_codec_encode_packet(state, kSilence, state->lastFlags, out, capacity, out_length);
  if (*out_length > 0) {
    // Silence left over past the packet is dropped.
    state->pendingFrames = 0;
    state->pendingInputSamples = 0;
  }
  return rc;
}

uint64_t K7CodecPendingInputSamples(const K7CodecState *state) { return state ? state->pendingInputSamples : 0; }

// Counts padding too: 600 single-lane samples flushed with 600 of silence report 1200. The value
// stays until the next packet or a reset.
uint64_t K7CodecLastPacketInputSamples(const K7CodecState *state) {
  return state ? state->lastPacketInputSamples : 0;
}

// Returns string literals, which the caller must not free; K7_CODEC_FAILED and unknown codes share
// the default text.
const char *K7CodecErrorString(int code) {
  switch (code) {
    case K7_CODEC_OK:
      return "ok";
    case K7_CODEC_CONCEALED:
      return "LC3 packet loss concealed";
    case K7_CODEC_INVALID_ARGUMENT:
      return "invalid K7 codec argument or packet length";
    case K7_CODEC_OUTPUT_TOO_SMALL:
      return "K7 codec output buffer is too small";
    case K7_CODEC_NO_UP_PACKET:
      return "K7 codec requires a received audio packet";
    default:
      return "K7 codec processing failed";
  }
}

// Works in place, with positions counted from 0 in each frame. In the classic variant 0x00 at
// position 0 becomes 0x5A, then 0xD2 after rotating left by 3.
void K7CodecApplyFrameTransform(uint8_t *frame, uint64_t length, int variant) {
  if (!frame) return;
  const Transform &t = transformOf(variant);
  for (uint64_t i = 0; i < length; ++i) frame[i] = rotateLeft(static_cast<uint8_t>(frame[i] + keyAt(t, i)), t.rotation);
}

// Runs the steps backwards: rotating left by 8 - rotation completes the turn, then the key is
// subtracted, taking 0xD2 to 0x5A to 0x00.
void K7CodecUndoFrameTransform(uint8_t *frame, uint64_t length, int variant) {
  if (!frame) return;
  const Transform &t = transformOf(variant);
  for (uint64_t i = 0; i < length; ++i)
    frame[i] = static_cast<uint8_t>(rotateLeft(frame[i], 8 - t.rotation) - keyAt(t, i));
}

}  // extern "C"
