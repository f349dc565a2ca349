#pragma once
// Carries converted microphone frames of the conversation audio from the
// capture tap's audio thread to the main thread.
//
// The tap appends each converted frame; the first append into an idle buffer
// asks the caller to request one main-thread drain, so at most one drain is
// outstanding however fast the taps come. A drain hands over the whole batch,
// or nothing when the batch is spoilt: a conversion failed, a frame did not
// fit under the 6400-byte cap (200 ms), or the oldest frame is more than
// 0.2 s old. The microphone lane never carries stale speech; it loses the
// batch instead. Frames are queued only while enabled (the owner listens).
//
// Every operation takes the one lock for a handful of field updates and calls
// nothing under it. Any thread.
//
//   if (buffer->append(frame, platform::Clock::uptime())) post(drainTask);   // tap thread
//   if (auto frames = buffer->drain()) for (auto& f : *frames) deliver(f);  // main thread

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Bytes.h"

class ConversationCaptureBuffer {
 public:
  static constexpr std::int64_t kCapBytes = 6400;
  static constexpr double kStaleSeconds = 0.2;

  // Enables or disables queuing and forgets the batch and any spoilt mark.
  void reset(bool enabled);
  // Queues one converted frame taken at `at` (seconds of uptime); no frame is
  // a failed conversion. True when the caller must request a drain.
  bool append(const std::optional<platform::Bytes>& frame, double at);
  // The batch: none when it is spoilt or stale, empty while disabled.
  std::optional<std::vector<platform::Bytes>> drain();
  // A non-empty frame has been converted since creation, listening or not.
  bool receivedPCM() const;

 private:
  mutable std::mutex lock_;
  bool enabled_ = false;
  bool pending_ = false;  // a drain has been requested and has not run yet
  bool failed_ = false;
  std::vector<platform::Bytes> frames_;
  std::int64_t bytes_ = 0;
  double firstAt_ = 0;  // tap time of the oldest queued frame
  bool receivedPCM_ = false;
};
