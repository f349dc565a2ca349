// Saving calls to the account's history, and the page's history commands.

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/runtime/Clock.h"

namespace {
constexpr double kSaveDelaySeconds = 0.35;
}

void QuorvaneLiveSession::scheduleHistorySave(bool immediate) {
  if (!retainText || purpose != "call" || activeID.empty()) return;
  if (!immediate) {
    // A pending save writes the state as it stands then; the delay is not restarted.
    if (saveTask) return;
    saveTask = platform::spawn(delayedHistorySave(weak_from_this(), generation));
    return;
  }
  saveTask.cancel();
  saveTask = {};
  if (!history) return;
  QuorvaneLiveRecord record;
  record.id = activeID;
  record.historyMode = historyMode;
  record.serverSessionId = activeID;
  record.startedAt = recordStartedAt;
  if (!lastStopReason.empty()) record.endedAt = static_cast<double>(platform::Clock::wallMilliseconds());
  record.stopReason = lastStopReason;
  record.localLanguage = localLanguage;
  record.peerLanguage = peerLanguage;
  record.turns = turns;
  history->upsert(record);
}

platform::Task<> QuorvaneLiveSession::delayedHistorySave(std::weak_ptr<QuorvaneLiveSession> weak,
                                                         std::int64_t saveGeneration) {
  platform::TaskHandle me = platform::currentTask();
  bool cancelled = false;
  try {
    co_await platform::sleepFor(kSaveDelaySeconds);
  } catch (const platform::CancellationError&) {
    cancelled = true;
  }
  auto self = weak.lock();
  if (!self) co_return;
  // Cleared on every way out, so that a stale save never blocks later ones.
  if (self->saveTask == me) self->saveTask = {};
  if (cancelled || self->generation != saveGeneration) co_return;
  self->scheduleHistorySave(true);
}

platform::Json QuorvaneLiveSession::historyRecords() const {
  platform::Json list = platform::Json::array();
  if (history)
    for (const auto& record : history->records) list.push_back(record.dictionary());
  return list;
}

void QuorvaneLiveSession::clearHistory() {
  clearTurns();
  if (history) {
    // The one way back from an unreadable store: an empty list replaces the file.
    history->readable = true;
    history->failed = false;
    history->records.clear();
    history->discardIdentityFile();
    history->persist();
  }
  publish();
}

void QuorvaneLiveSession::removeHistory(const std::string& id) {
  if (id == activeID) clearTurns();
  if (history) history->remove(id);
  publish();
}

bool QuorvaneLiveSession::finishHistoryWrites(std::chrono::steady_clock::time_point deadline) {
  bool finished = true;
  for (const auto& weak : historyWriters_)
    if (auto writer = weak.lock()) finished = writer->flush(deadline) && finished;
  return finished;
}
