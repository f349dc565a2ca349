#include "app/live/QuorvaneLiveHistory.h"

#include <algorithm>

QuorvaneLiveHistory::QuorvaneLiveHistory(std::string scope) : scope(std::move(scope)) {}

void QuorvaneLiveHistory::upsert(const QuorvaneLiveRecord& record) {
  if (!readable) {
    refuse();
    return;
  }
  auto same = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == record.id; });
  if (same != records.end()) {
    *same = record;
  } else {
    records.insert(records.begin(), record);
  }
  trim();
  persist();
}

void QuorvaneLiveHistory::remove(const std::string& id) {
  std::erase_if(records, [&](const auto& r) { return r.id == id; });
  persist();
}

void QuorvaneLiveHistory::persist() {
  if (!readable) refuse();
}

void QuorvaneLiveHistory::trim() {
  if (records.size() > kMaxRecords) records.erase(records.begin() + kMaxRecords, records.end());
  std::size_t turns = 0;
  for (const auto& r : records) turns += r.turns.size();
  // A single remaining record is kept whatever its size.
  while (records.size() > 1 && turns > kMaxTurns) {
    turns -= records.back().turns.size();
    records.pop_back();
  }
}

void QuorvaneLiveHistory::refuse() {
  failed = true;
  if (onFailure) onFailure();
}
