// Saving calls to the account's history, and the page's history commands.

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"

void QuorvaneLiveSession::scheduleHistorySave(bool) {}

platform::Json QuorvaneLiveSession::historyRecords() const {
  platform::Json list = platform::Json::array();
  if (history)
    for (const auto& record : history->records) list.push_back(record.dictionary());
  return list;
}

void QuorvaneLiveSession::clearHistory() {}

void QuorvaneLiveSession::removeHistory(const std::string&) {}
