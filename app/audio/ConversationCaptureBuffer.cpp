/*
 * Collects frames under a mutex and gives them up as one batch, using pending_ to let a single
 * append ask for a drain until drain or reset clears it. One bad frame spoils the whole batch, so
 * the receiver never gets a batch with a hole in it.
 */
#include "app/audio/ConversationCaptureBuffer.h"

#include "platform/runtime/Clock.h"

void ConversationCaptureBuffer::reset(bool enabled) {
  std::lock_guard lock(lock_);
  enabled_ = enabled;
  frames_.clear();
  bytes_ = 0;
  pending_ = false;
  failed_ = false;
}

bool ConversationCaptureBuffer::append(const std::optional<platform::Bytes>& frame, double at) {
  std::lock_guard lock(lock_);
  // Noted before the enabled test, because start-up waits for this flag and listening may still be
  // off then.
  if (frame && !frame->empty()) receivedPCM_ = true;
  if (!enabled_) return false;
  if (!frame) {
    // A failure asks for a drain like a good frame does, since draining is what clears the mark.
    failed_ = true;
  } else if (bytes_ + static_cast<std::int64_t>(frame->size()) > kCapBytes) {
    failed_ = true;
  } else {
    if (frames_.empty()) firstAt_ = at;
    frames_.push_back(*frame);
    bytes_ += static_cast<std::int64_t>(frame->size());
  }
  if (pending_) return false;
  pending_ = true;
  return true;
}

std::optional<std::vector<platform::Bytes>> ConversationCaptureBuffer::drain() {
  std::lock_guard lock(lock_);
  pending_ = false;
  std::optional<std::vector<platform::Bytes>> batch;
  if (!enabled_) {
    batch.emplace();
  } else if (!failed_ && (frames_.empty() || platform::Clock::uptime() - firstAt_ <= kStaleSeconds)) {
    batch = std::move(frames_);
  }
  // A moved-from vector has no guaranteed content, so it is cleared in every case.
  frames_.clear();
  bytes_ = 0;
  failed_ = false;
  return batch;
}

bool ConversationCaptureBuffer::receivedPCM() const {
  std::lock_guard lock(lock_);
  return receivedPCM_;
}
