#pragma once
// The call history of one signed-in account: its records, newest first.
//
// The session creates one per configured identity and saves the running call
// into it (`upsert`), removes or clears records for the page, and publishes
// `failed`.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveRecord.h"

class QuorvaneLiveHistory : public std::enable_shared_from_this<QuorvaneLiveHistory> {
 public:
  static constexpr std::size_t kMaxRecords = 30;
  static constexpr std::size_t kMaxTurns = 1000;

  explicit QuorvaneLiveHistory(std::string scope);

  // Inserts the record at the front, or replaces the one with its id in place;
  // then trims and persists.
  void upsert(const QuorvaneLiveRecord& record);
  // Removes every record with that id, then persists.
  void remove(const std::string& id);
  // Writes the current records.
  void persist();

  const std::string scope;
  std::vector<QuorvaneLiveRecord> records;
  bool failed = false;
  bool readable = true;
  std::function<void()> onFailure;

 private:
  void trim();
  void refuse();
};
