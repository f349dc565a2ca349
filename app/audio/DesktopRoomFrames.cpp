/*
 * Collects PCM under a lock, sends it on in fixed frames and carries the remainder over to the
 * next append.
 */
#include "app/audio/DesktopRoomFrames.h"

#include <utility>

DesktopRoomFrames::DesktopRoomFrames(std::function<void(platform::Bytes frame)> send) : send_(std::move(send)) {}

void DesktopRoomFrames::append(const platform::Bytes& pcm) {
  std::lock_guard lock(lock_);
  if (closed_) return;
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  std::size_t used = 0;
  // With 1000 bytes pending and 682 new ones, one frame of 1280 goes out and 402 bytes stay; a
  // flushing close would pad those with 878 zeros.
  for (; pending_.size() - used >= kFrameBytes; used += kFrameBytes) {
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(used);
    if (send_) send_(platform::Bytes(from, from + static_cast<std::ptrdiff_t>(kFrameBytes)));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void DesktopRoomFrames::close(bool flush) {
  std::lock_guard lock(lock_);
  if (closed_) return;
  closed_ = true;
  if (flush && !pending_.empty()) {
    pending_.resize(kFrameBytes, 0);
    if (send_) send_(std::move(pending_));
  }
  pending_.clear();
}
