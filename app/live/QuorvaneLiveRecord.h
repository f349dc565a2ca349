#pragma once
// One call as the call history keeps it: identity, times, stop reason,
// languages and all its turns. A plain value.
//
// `dictionary()` is the page's form (nine camelCase keys, absent values shown
// as "" and 0); `encode()`/`decode()` the stored form, in which an absent
// "historyMode" or "endedAt" leaves its key out. A list is kept newest first
// (`sortNewestFirst`, stable for equal start times).

#include <optional>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveTurn.h"
#include "platform/JsonFwd.h"

struct QuorvaneLiveRecord {
  std::string id;                          // the live session identifier
  std::optional<std::string> historyMode;  // "call" or "face"; old records may lack it
  std::string serverSessionId;             // equals `id` in every record written here
  double startedAt = 0;                    // milliseconds since 1970
  std::optional<double> endedAt;           // absent while the call runs
  std::string stopReason;                  // empty while the call runs
  std::string localLanguage;
  std::string peerLanguage;
  std::vector<QuorvaneLiveTurn> turns;     // oldest first

  platform::Json dictionary() const;
  platform::Json encode() const;
  // Throws QuorvaneLiveDecodingError.
  static QuorvaneLiveRecord decode(const platform::Json& value);

  // The stored list: a JSON array of records. One bad record fails the list.
  static platform::Json encodeList(const std::vector<QuorvaneLiveRecord>& records);
  static std::vector<QuorvaneLiveRecord> decodeList(const platform::Json& value);

  // Larger `startedAt` first; equal ones keep their relative order.
  static void sortNewestFirst(std::vector<QuorvaneLiveRecord>& records);
};
