#pragma once
// Cuts the room capture's Speech PCM into frames of exactly 1280 bytes (40 ms)
// for the page. Each capture gets a new one; once closed it stays closed.
//
// `append` runs on the capture's audio thread and calls `send` with the lock
// held, so `send` must only hand the frame on (post it) and return.
//
//   auto frames = std::make_shared<DesktopRoomFrames>([](platform::Bytes frame) { post(...); });
//   room->startCapture([frames](const platform::Bytes& pcm) { frames->append(pcm); }, onLost);
//   ...
//   frames->close(true);   // the last, zero-padded frame

#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/Bytes.h"

class DesktopRoomFrames {
 public:
  static constexpr std::size_t kFrameBytes = 1280;

  explicit DesktopRoomFrames(std::function<void(platform::Bytes frame)> send);
  DesktopRoomFrames(const DesktopRoomFrames&) = delete;
  DesktopRoomFrames& operator=(const DesktopRoomFrames&) = delete;

  // Any thread. Sends every whole frame that the captured bytes complete.
  void append(const platform::Bytes& pcm);
  // Ends the frames; with `flush`, what is pending goes out first as one
  // frame padded with zero bytes.
  void close(bool flush);

 private:
  std::mutex lock_;
  platform::Bytes pending_;  // fewer than kFrameBytes after every append
  bool closed_ = false;
  std::function<void(platform::Bytes)> send_;
};
