// Lane events: the caption turn list.

#include "app/live/QuorvaneLiveSession.h"

std::size_t QuorvaneLiveSession::appendTurn(const std::string& lane, const std::string& sourceID) {
  QuorvaneLiveTurn turn;
  turn.id = platform::uuidString();
  turn.lane = lane;
  turn.sourceID = sourceID;
  bool local = lane == "local";
  turn.sourceLanguage = local ? localLanguage : peerLanguage;
  turn.targetLanguage = local ? peerLanguage : localLanguage;
  turns.push_back(std::move(turn));
  return turns.size() - 1;
}

void QuorvaneLiveSession::clearTurns() {
  // Late captions of these turns must not bring them back.
  for (const auto& turn : turns) deletedTurns.insert(turn.lane + ":" + turn.sourceID);
  turns.clear();
}
