#pragma once
// A coarse record of what the speakers will play, for telling echo from speech.
//
// Every speaker buffer is recorded at the time it will start to play, as one
// value per 0.5 ms (the truncated mean of 8 Speech PCM samples: a 2 kHz
// box-filtered copy). A microphone chunk "matches" when its values correlate
// with recorded audio that began between 400 ms before and 80 ms after the
// chunk's own start (|normalised correlation| > 0.9, either polarity) and the
// chunk is loud enough to matter. Positions count half milliseconds of system
// uptime; a fixed ring holds the newest 65536 of them (32.768 s).
//
// Everything is integer arithmetic apart from the final threshold, so results
// are the same on every machine. Main thread only; no allocation after
// construction.
//
//   ConversationTurns::SpeakerReference reference;
//   reference.record(speakerPCM, startMs);       // when the buffer starts to play
//   if (reference.matches(micChunk, nowMs)) ...  // the chunk ends now

#include <cstdint>
#include <vector>

#include "platform/Bytes.h"

namespace ConversationTurns {

class SpeakerReference {
 public:
  static constexpr std::int64_t kRingSize = 65536;
  // A recording that begins this many positions (40.5 ms) or more away from
  // the end of the previous one starts a new run.
  static constexpr std::int64_t kRestartDistance = 81;

  SpeakerReference();

  // Appends `pcm`, which will play from `ms` (whole milliseconds of uptime).
  // Buffers that follow one another within 40 ms continue one run, whatever
  // the gap or overlap between them.
  void record(const platform::Bytes& pcm, std::int64_t ms);
  // Whether the chunk ending at `ms` is an echo of recorded audio. Chunks under
  // 512 bytes and quiet chunks never match.
  bool matches(const platform::Bytes& pcm, std::int64_t ms) const;

  // Forgets audio recorded to play at or after `ms`.
  void cutBack(std::int64_t ms);
  // Forgets everything; the ring's slots are left as they are, never read again.
  void clear();

  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }

 private:
  std::vector<std::int64_t> samples_;
  std::int64_t start_ = 0;  // oldest readable position
  std::int64_t end_ = 0;    // just after the newest value
};

}  // namespace ConversationTurns
