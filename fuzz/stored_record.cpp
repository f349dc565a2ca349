// Stored turns and records: any JSON text either fails to decode with the
// decoding error, or decodes into records whose stored form holds exactly
// the stored values of their coding keys, survives the history's JSON writer
// unchanged, and sorts newest first without losing or reordering equals.
//
// Input: JSON text; a list is read as the history's record list, anything
// else as one record and as one turn.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/live/QuorvaneLiveRecord.h"
#include "fuzz/FuzzInput.h"
#include "platform/Json.h"

using platform::Json;

namespace {

// What was stored under each key of the stored form is what the form holds.
void checkStoredForm(const Json& stored, const Json& input) {
  FUZZ_CHECK(stored.is_object());
  for (const auto& [key, value] : stored.items()) {
    const Json* given = platform::json::member(input, key);
    FUZZ_CHECK(given != nullptr);
    if (key != "turns") {
      FUZZ_CHECK(*given == value);
      continue;
    }
    FUZZ_CHECK(given->size() == value.size());
    for (std::size_t i = 0; i < value.size(); ++i) checkStoredForm(value[i], (*given)[i]);
  }
}

void checkRecords(const std::vector<QuorvaneLiveRecord>& records, const Json& input) {
  Json stored = QuorvaneLiveRecord::encodeList(records);
  FUZZ_CHECK(stored.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    checkStoredForm(stored[i], input[i]);
    Json page = records[i].dictionary();
    FUZZ_CHECK(page.size() == 9);
    FUZZ_CHECK(page["turns"].size() == records[i].turns.size());
    for (const auto& turn : page["turns"]) FUZZ_CHECK(turn.size() == 8);
  }
  // Through the writer the history uses, and back.
  auto again = platform::json::parse(platform::json::dumpEscapingSlashes(stored));
  FUZZ_CHECK(again && QuorvaneLiveRecord::encodeList(QuorvaneLiveRecord::decodeList(*again)) == stored);

  // Each record tagged with its place, to see where sorting moves it.
  auto sorted = records;
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i].id = std::to_string(i);
  QuorvaneLiveRecord::sortNewestFirst(sorted);
  std::vector<bool> seen(records.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    std::size_t place = std::stoul(sorted[i].id);
    FUZZ_CHECK(!seen[place]);
    seen[place] = true;
    FUZZ_CHECK(sorted[i].startedAt == records[place].startedAt);
    if (i == 0) continue;
    FUZZ_CHECK(sorted[i - 1].startedAt >= sorted[i].startedAt);
    if (sorted[i - 1].startedAt == sorted[i].startedAt) FUZZ_CHECK(std::stoul(sorted[i - 1].id) < place);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (value->is_array()) {
    try {
      auto records = QuorvaneLiveRecord::decodeList(*value);
      checkRecords(records, *value);
    } catch (const QuorvaneLiveDecodingError&) {
    }
    return 0;
  }
  try {
    auto record = QuorvaneLiveRecord::decode(*value);
    checkRecords({record}, Json::array({*value}));
  } catch (const QuorvaneLiveDecodingError&) {
  }
  try {
    auto turn = QuorvaneLiveTurn::decode(*value);
    checkStoredForm(turn.encode(), *value);
    FUZZ_CHECK(turn.encode().size() == 10);
  } catch (const QuorvaneLiveDecodingError&) {
  }
  return 0;
}
