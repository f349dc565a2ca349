#pragma once
// The headset audio engine's back-pressure error: its down packets are piling
// up unsent. It carries the engine revision it belongs to, so that the link
// can ignore a failure of audio it has already replaced.

#include <cstdint>
#include <exception>

namespace K7MacSDK {

class K7HardwarePlayoutFailure : public std::exception {
 public:
  explicit K7HardwarePlayoutFailure(std::int64_t audioRevision) : audioRevision(audioRevision) {}
  const char* what() const noexcept override { return "耳机译声回传积压，请检查连接后重试"; }

  std::int64_t audioRevision;
};

}  // namespace K7MacSDK
