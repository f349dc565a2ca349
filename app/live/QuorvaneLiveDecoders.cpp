/*
 * The limit is checked after the lookup, so with 64 decoders live their responses still decode,
 * and only new ones get null.
 */
#include "app/live/QuorvaneLiveDecoders.h"

quorvane_downlink* QuorvaneLiveDecoders::decoderFor(const std::string& response) {
  if (auto it = decoders_.find(response); it != decoders_.end()) return it->second.get();
  if (decoders_.size() >= kLimit) return nullptr;
  quorvane_downlink* decoder = quorvane_downlink_create();
  if (decoder) decoders_.emplace(response, decoder);
  return decoder;
}
