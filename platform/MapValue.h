#pragma once
// Per-lane and per-response maps: the value of a key or a fallback ("a missing
// lane counts as 0"), and lookups that suit maps of a few entries.
//
// Such maps (one entry per lane, per playback flag, per open response) are
// looked up for every chunk of speech. Searched by equality, keys of another
// length are passed without comparing their text, where the tree's ordering
// compares text at every step; larger maps are searched as usual.

#include <cstddef>
#include <string>

namespace platform {

// map.find(key).
template <class Map>
auto findKey(Map& map, const typename Map::key_type& key) {
  constexpr std::size_t kFew = 4;
  if (map.size() > kFew) return map.find(key);
  auto it = map.begin();
  while (it != map.end() && !(it->first == key)) ++it;
  return it;
}

// map[key].
template <class Map>
typename Map::mapped_type& entryOf(Map& map, const typename Map::key_type& key) {
  auto it = findKey(map, key);
  return it != map.end() ? it->second : map[key];
}

template <class Map>
typename Map::mapped_type valueOr(const Map& map, const typename Map::key_type& key,
                                  typename Map::mapped_type fallback) {
  auto it = findKey(map, key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace platform
