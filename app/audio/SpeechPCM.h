#pragma once
// Speech PCM (little-endian signed 16-bit samples) as the float samples that
// the output streams play.

#include <vector>

#include "platform/Bytes.h"

// Each whole sample s becomes s × 2^-15 × gain in 32-bit floats, clamped to
// [-1, 1]; a trailing odd byte is ignored.
std::vector<float> speechPCMToFloats(const platform::Bytes& pcm, float gain = 1.0f);
