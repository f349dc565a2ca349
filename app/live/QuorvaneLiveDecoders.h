#pragma once
// A lane's downlink Opus decoders, one per cloud response that is still
// speaking. A decoder is made at the response's first "audio.opus" message and
// freed at its "audio.end", when the lane closes, or with the table. At most 64
// live at once, so that a cloud that never ends its responses cannot make the
// lane hold decoders without bound.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "codec/quorvane_ogg.h"

class QuorvaneLiveDecoders {
 public:
  static constexpr std::size_t kLimit = 64;

  // The response's decoder, made on first use; null when kLimit decoders are
  // live or the decoder cannot be made.
  quorvane_downlink* decoderFor(const std::string& response);
  void remove(const std::string& response) { decoders_.erase(response); }
  void clear() { decoders_.clear(); }
  std::size_t size() const { return decoders_.size(); }

 private:
  struct Free {
    void operator()(quorvane_downlink* decoder) const { quorvane_downlink_free(decoder); }
  };
  std::unordered_map<std::string, std::unique_ptr<quorvane_downlink, Free>> decoders_;
};
