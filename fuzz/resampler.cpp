// The 24-to-16 kHz resampler over any series of push lengths: odd, empty,
// oversized and after-the-flush pushes are refused without changing the
// stream; every accepted stream hands out exactly ceil(n * 2 / 3) samples for
// its n input samples, whatever the split, however the bytes are aligned.
//
// Input: a series of steps, each a step byte and its arguments (see below).
// The speech itself is a fixed ramp: lengths are what this target varies.

#include <cstdint>
#include <vector>

#include "codec/quorvane_resampler.h"
#include "fuzz/FuzzInput.h"

namespace {

constexpr std::size_t kMaxPush = QUORVANE_RESAMPLER_MAX_PUSH_BYTES;
// Speech converted per input at the most: lengths matter here, not volume,
// and a few largest pushes already take most of a run's time.
constexpr std::uint64_t kMaxStreamBytes = 3 * kMaxPush;

std::size_t pushLength(FuzzInput& in) {
  std::uint8_t kind = in.byte();
  if (kind < 224) return in.inRange(0, 4000);   // chunks as the cloud sends them, odd ones too
  if (kind < 248) return in.inRange(0, 65535);  // larger ones
  switch (kind % 4) {                            // the largest push, and just beyond it
    case 0: return kMaxPush;
    case 1: return kMaxPush + 2;
    case 2: return kMaxPush - 1;
    default: return in.inRange(0, 65535) * 16;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> kSpeech = [] {
    std::vector<std::uint8_t> bytes(kMaxPush + 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return bytes;
  }();

  quorvane_resampler* resampler = quorvane_resampler_create();
  FUZZ_CHECK(resampler != nullptr);
  std::uint64_t inputSamples = 0;
  std::uint64_t outputSamples = 0;
  bool flushed = false;

  FuzzInput in(data, size);
  while (!in.empty()) {
    int16_t* out = nullptr;
    std::size_t bytes = 1;
    if (in.byte() % 5 == 0) {
      FUZZ_CHECK(quorvane_resampler_flush(resampler, &out, &bytes) == 0);
      if (!flushed) {
        // Exactly what was owed over the whole stream, never more.
        outputSamples += bytes / 2;
        FUZZ_CHECK(outputSamples == (inputSamples * 2 + 2) / 3);
      } else {
        FUZZ_CHECK(bytes == 0);
      }
      flushed = true;
    } else {
      std::size_t length = pushLength(in);
      std::size_t offset = in.byte() % 2;  // the bytes need not be aligned
      if (inputSamples * 2 + length > kMaxStreamBytes) continue;
      int rc = quorvane_resampler_push(resampler, kSpeech.data() + offset, length, &out, &bytes);
      bool acceptable = length % 2 == 0 && length <= kMaxPush && !flushed;
      FUZZ_CHECK((rc == 0) == acceptable);
      if (rc == 0) {
        inputSamples += length / 2;
        outputSamples += bytes / 2;
        FUZZ_CHECK(bytes % 2 == 0);
        FUZZ_CHECK(outputSamples <= (inputSamples * 2 + 2) / 3);
      } else {
        FUZZ_CHECK(bytes == 0);
      }
    }
    FUZZ_CHECK((out == nullptr) == (bytes == 0));
    quorvane_resampler_release(out);
  }
  quorvane_resampler_destroy(resampler);
  return 0;
}
