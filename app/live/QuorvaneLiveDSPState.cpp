#include "app/live/QuorvaneLiveDSPState.h"

namespace {

// The lane is the second part of a response key; "local" when there is none.
std::string laneOfKey(const std::string& key) {
  auto first = key.find(':');
  if (first == std::string::npos) return "local";
  auto second = key.find(':', first + 1);
  return key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

void QuorvaneLiveDSPState::reset() { speeds.clear(); }

void QuorvaneLiveDSPState::removeResponse(const std::string& key) { speeds.erase(key); }

void QuorvaneLiveDSPState::applySpeeds(double local, double peer) {
  for (auto& [key, state] : speeds) {
    float value = static_cast<float>(laneOfKey(key) == "peer" ? peer : local);
    state = QuorvaneLivePlaybackSpeed{value, value};
  }
}
