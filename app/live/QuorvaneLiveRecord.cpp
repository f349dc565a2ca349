/*
 * Converts call records to and from JSON. `encode` and `decode` are a pair for storage, while
 * `dictionary` is a one-way form for display that nothing here reads back. Turns are converted by
 * their own methods of the same names, and the list functions apply the record functions to each
 * element. Decoding is strict: the first required value that cannot be read throws, and the partly
 * filled result is discarded.
 */
#include "app/live/QuorvaneLiveRecord.h"

#include <algorithm>

#include "platform/Json.h"

using platform::Json;

namespace {

std::string requiredString(const Json& object, const char* key) {
  auto value = platform::json::string(object, key);
  if (!value) throw QuorvaneLiveDecodingError(std::string("stored record: ") + key);
  return *value;
}

// A key that may be missing or null; any other value must have the type.
const Json* optionalMember(const Json& object, const char* key) {
  const Json* value = platform::json::member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

// An absent mode or end time is filled in here, so a reader of this form cannot tell a running
// call from one whose `endedAt` is 0.
Json QuorvaneLiveRecord::dictionary() const {
  Json page = Json::object();
  page["id"] = id;
  page["historyMode"] = historyMode.value_or("");
  page["serverSessionId"] = serverSessionId;
  page["startedAt"] = startedAt;
  page["endedAt"] = endedAt.value_or(0.0);
  page["stopReason"] = stopReason;
  page["localLanguage"] = localLanguage;
  page["peerLanguage"] = peerLanguage;
  Json pageTurns = Json::array();
  for (const auto& turn : turns) pageTurns.push_back(turn.dictionary());
  page["turns"] = std::move(pageTurns);
  return page;
}

Json QuorvaneLiveRecord::encode() const {
  Json stored = Json::object();
  stored["id"] = id;
  // Leaving the key out keeps an absent mode distinct from an empty one: `decode` gives back no
  // value for the first and "" for the second.
  if (historyMode) stored["historyMode"] = *historyMode;
  stored["serverSessionId"] = serverSessionId;
  stored["startedAt"] = startedAt;
  if (endedAt) stored["endedAt"] = *endedAt;
  stored["stopReason"] = stopReason;
  stored["localLanguage"] = localLanguage;
  stored["peerLanguage"] = peerLanguage;
  Json storedTurns = Json::array();
  for (const auto& turn : turns) storedTurns.push_back(turn.encode());
  stored["turns"] = std::move(storedTurns);
  return stored;
}

QuorvaneLiveRecord QuorvaneLiveRecord::decode(const Json& value) {
  if (!value.is_object()) throw QuorvaneLiveDecodingError("stored record is not an object");
  QuorvaneLiveRecord record;
  record.id = requiredString(value, "id");
  // A missing key and an explicit null both leave the field absent; a value that cannot be read as
  // text throws instead of being taken as absent.
  if (const Json* mode = optionalMember(value, "historyMode")) {
    auto text = platform::json::string(*mode);
    if (!text) throw QuorvaneLiveDecodingError("stored record: historyMode");
    record.historyMode = *text;
  }
  record.serverSessionId = requiredString(value, "serverSessionId");
  auto startedAt = platform::json::number(value, "startedAt");
  if (!startedAt) throw QuorvaneLiveDecodingError("stored record: startedAt");
  record.startedAt = *startedAt;
  if (const Json* ended = optionalMember(value, "endedAt")) {
    auto ms = platform::json::number(*ended);
    if (!ms) throw QuorvaneLiveDecodingError("stored record: endedAt");
    record.endedAt = *ms;
  }
  record.stopReason = requiredString(value, "stopReason");
  record.localLanguage = requiredString(value, "localLanguage");
  record.peerLanguage = requiredString(value, "peerLanguage");
  const Json* turns = platform::json::array(value, "turns");
  if (!turns) throw QuorvaneLiveDecodingError("stored record: turns");
  record.turns.reserve(turns->size());
  // An exception from a single turn passes through, so a record is never returned with some of its
  // turns missing.
  for (const auto& turn : *turns) record.turns.push_back(QuorvaneLiveTurn::decode(turn));
  return record;
}

Json QuorvaneLiveRecord::encodeList(const std::vector<QuorvaneLiveRecord>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(record.encode());
  return list;
}

std::vector<QuorvaneLiveRecord> QuorvaneLiveRecord::decodeList(const Json& value) {
  // Only the wrong outer type is refused here; an empty array is valid and gives an empty history.
  if (!value.is_array()) throw QuorvaneLiveDecodingError("stored history is not a list");
  std::vector<QuorvaneLiveRecord> records;
  records.reserve(value.size());
  for (const auto& record : value) records.push_back(decode(record));
  return records;
}

void QuorvaneLiveRecord::sortNewestFirst(std::vector<QuorvaneLiveRecord>& records) {
  // The strict `>` makes equal start times count as equivalent, which the sort requires. Starts of
  // 100, 300 (a) and 300 (b) become 300 (a), 300 (b), 100.
  std::stable_sort(records.begin(), records.end(),
                   [](const QuorvaneLiveRecord& a, const QuorvaneLiveRecord& b) { return a.startedAt > b.startedAt; });
}
