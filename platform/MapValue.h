#pragma once
// The value of a key in a map, or a fallback when the key is absent: the
// "a missing lane counts as 0" reading that per-lane counters use.

#include <string>

namespace platform {

template <class Map>
typename Map::mapped_type valueOr(const Map& map, const typename Map::key_type& key,
                                  typename Map::mapped_type fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace platform
