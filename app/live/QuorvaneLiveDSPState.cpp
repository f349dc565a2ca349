/*
 * Keeps two maps under the same response keys, one of processors and one of playback speeds, so
 * removals clear both and a speed change is pushed to both.
 */
#include "app/live/QuorvaneLiveDSPState.h"

namespace {

// The lane is the second part of a response key; "local" when there is none.
std::string laneOfKey(const std::string& key) {
  // For "a:peer:7" the colons are at 1 and 6, so substr(2, 4) gives "peer"; without a second colon
  // the rest of the key is the lane.
  auto first = key.find(':');
  if (first == std::string::npos) return "local";
  auto second = key.find(':', first + 1);
  return key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

template <class Map>
void eraseWithPrefix(Map& map, const std::string& prefix) {
  // Sorted keys put all matches side by side from lower_bound on; an empty prefix erases the whole
  // map.
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = map.erase(it);
}

}  // namespace

void QuorvaneLiveDSPState::reset() {
  processors.clear();
  speeds.clear();
}

void QuorvaneLiveDSPState::removeLane(const std::string& prefix) {
  eraseWithPrefix(processors, prefix);
  eraseWithPrefix(speeds, prefix);
}

void QuorvaneLiveDSPState::removeResponse(const std::string& key) {
  processors.erase(key);
  speeds.erase(key);
}

void QuorvaneLiveDSPState::applySpeeds(double local, double peer) {
  auto speedOf = [&](const std::string& key) { return laneOfKey(key) == "peer" ? peer : local; };
  // Covers keys that have a speed but no processor; any lane other than "peer" takes the local
  // speed.
  for (auto& [key, state] : speeds) {
    auto value = static_cast<float>(speedOf(key));
    state = QuorvaneLivePlaybackSpeed{value, value};
  }
  for (auto& [key, processor] : processors) {
    double value = speedOf(key);
    // A finished processor is left untouched, yet its speed entry is still written below, and
    // created if absent.
    if (!processor->isFinished()) processor->setSpeed(value);
    speeds.insert_or_assign(key, QuorvaneLivePlaybackSpeed{static_cast<float>(value), static_cast<float>(value)});
  }
}
