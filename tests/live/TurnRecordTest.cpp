/*
 * Checks the two JSON forms of a live call record and its turns. The stored form must decode back
 * to the same data and is strict about missing or mistyped keys, while the page form always shows
 * optional fields, as an empty string or zero when they are unset. Two factories build a valid
 * turn and a valid record, and the tests alter the object or its encoded JSON before decoding it
 * again. The parameterised suites break one key at a time, so a failure names the key.
 */
#include <gtest/gtest.h>

#include "app/live/QuorvaneLiveRecord.h"
#include "platform/Json.h"

using platform::Json;

namespace {

// outputID and translationComplete are left alone, so the tests that expect an empty string and
// false for them check the defaults.
QuorvaneLiveTurn sampleTurn() {
  QuorvaneLiveTurn turn;
  turn.id = "0E7A6C3B-1F2D-4B7A-9C2E-5D4F3A2B1C0D";
  turn.lane = "peer";
  turn.sourceID = "1:t9";
  turn.sourceText = "hello/there";
  turn.translatedText = "你好";
  turn.sourceComplete = true;
  turn.sourceLanguage = "en";
  turn.targetLanguage = "zh";
  return turn;
}

// endedAt and stopReason stay unset, which makes this a call that is still running.
QuorvaneLiveRecord sampleRecord(std::string id = "live_ab", double startedAt = 1767225600000.5) {
  QuorvaneLiveRecord record;
  record.id = id;
  record.historyMode = "call";
  record.serverSessionId = id;
  record.startedAt = startedAt;
  record.localLanguage = "zh";
  record.peerLanguage = "en";
  record.turns = {sampleTurn()};
  return record;
}

TEST(Turn, PageFormHasEightKeysAndNoCaptionKeys) {
  auto page = sampleTurn().dictionary();
  // The whole object is compared, so an extra key fails as surely as a missing one. The stored
  // form's sourceID and outputID are the two keys left out here.
  EXPECT_EQ(page, (Json{{"id", "0E7A6C3B-1F2D-4B7A-9C2E-5D4F3A2B1C0D"}, {"lane", "peer"},
                        {"source_text", "hello/there"}, {"translated_text", "你好"}, {"source_complete", true},
                        {"translation_complete", false}, {"source_language", "en"}, {"target_language", "zh"}}));
}

TEST(Turn, StoredFormRoundTripsAllTenFields) {
  auto stored = sampleTurn().encode();
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored["outputID"], "");
  auto back = QuorvaneLiveTurn::decode(stored);
  EXPECT_EQ(back.encode(), stored);
}

class TurnMissingKey : public ::testing::TestWithParam<std::string> {};

// One bad turn makes the whole list throw; neither the turn nor its record is skipped.
TEST_P(TurnMissingKey, FailsTheWholeList) {
  auto list = QuorvaneLiveRecord::encodeList({sampleRecord()});
  list[0]["turns"][0].erase(GetParam());
  EXPECT_THROW(QuorvaneLiveRecord::decodeList(list), QuorvaneLiveDecodingError);
  list[0]["turns"][0][GetParam()] = 1;  // present, but a number where a string or Boolean belongs
  EXPECT_THROW(QuorvaneLiveRecord::decodeList(list), QuorvaneLiveDecodingError);
}

// The key doubles as the test's name suffix, which works because GoogleTest allows letters and
// digits there.
INSTANTIATE_TEST_SUITE_P(Keys, TurnMissingKey,
                         ::testing::Values("id", "lane", "sourceID", "outputID", "sourceText", "translatedText",
                                           "sourceComplete", "translationComplete", "sourceLanguage", "targetLanguage"),
                         [](const auto& info) { return info.param; });

class RecordMissingKey : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordMissingKey, FailsDecoding) {
  auto stored = sampleRecord().encode();
  stored.erase(GetParam());
  EXPECT_THROW(QuorvaneLiveRecord::decode(stored), QuorvaneLiveDecodingError);
}

// historyMode and endedAt are not listed because a record decodes without them.
INSTANTIATE_TEST_SUITE_P(Keys, RecordMissingKey,
                         ::testing::Values("id", "serverSessionId", "startedAt", "stopReason", "localLanguage",
                                           "peerLanguage", "turns"),
                         [](const auto& info) { return info.param; });

TEST(Record, RunningCallHasNoEndAndShowsZero) {
  auto record = sampleRecord();
  auto stored = record.encode();
  EXPECT_FALSE(stored.contains("endedAt"));
  EXPECT_EQ(stored["stopReason"], "");
  auto page = record.dictionary();
  EXPECT_EQ(page.size(), 9u);
  // The stored form omits endedAt for a running call, but the page form still carries it as 0.
  EXPECT_EQ(page["endedAt"], 0.0);
  EXPECT_EQ(page["turns"], Json::array({sampleTurn().dictionary()}));

  record.endedAt = 1767225700000.0;
  record.stopReason = "user_stop";
  EXPECT_EQ(QuorvaneLiveRecord::decode(record.encode()).endedAt, 1767225700000.0);
}

TEST(Record, OptionalKeysMayBeMissingOrNullAndExtraKeysAreDropped) {
  auto stored = sampleRecord().encode();
  stored.erase("historyMode");
  // One optional key is erased and the other set to null; both must decode to an empty optional.
  stored["endedAt"] = nullptr;
  stored["extra"] = "x";
  stored["turns"][0]["extra"] = true;
  auto record = QuorvaneLiveRecord::decode(stored);
  EXPECT_FALSE(record.historyMode);
  EXPECT_FALSE(record.endedAt);
  EXPECT_EQ(record.dictionary()["historyMode"], "");
  auto again = record.encode();
  EXPECT_FALSE(again.contains("historyMode"));
  EXPECT_FALSE(again.contains("endedAt"));
  EXPECT_FALSE(again.contains("extra"));
  EXPECT_FALSE(again["turns"][0].contains("extra"));

  // Optional covers absence only: a value of the wrong type still throws.
  stored["historyMode"] = 5;
  EXPECT_THROW(QuorvaneLiveRecord::decode(stored), QuorvaneLiveDecodingError);
  // historyMode has to be valid again first, or the next throw could come from it and prove
  // nothing about startedAt.
  stored["historyMode"] = "face";
  stored["startedAt"] = "1767225600000";
  EXPECT_THROW(QuorvaneLiveRecord::decode(stored), QuorvaneLiveDecodingError);
  stored["startedAt"] = 1767225600000;  // an integer is a number
  EXPECT_EQ(QuorvaneLiveRecord::decode(stored).startedAt, 1767225600000.0);
}

TEST(Record, SortIsNewestFirstAndStable) {
  // A and B share the start 9 and must keep their input order, so 5, 9, 9, 1 comes out as A, B,
  // five, one.
  std::vector<QuorvaneLiveRecord> records = {sampleRecord("five", 5), sampleRecord("A", 9), sampleRecord("B", 9),
                                             sampleRecord("one", 1)};
  QuorvaneLiveRecord::sortNewestFirst(records);
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "five", "one"}));

  std::vector<QuorvaneLiveRecord> none;
  QuorvaneLiveRecord::sortNewestFirst(none);
  EXPECT_TRUE(none.empty());
}

TEST(Record, ListMustBeAnArray) {
  // An empty object holds no records either, yet only an array counts as an empty list.
  EXPECT_THROW(QuorvaneLiveRecord::decodeList(Json::object()), QuorvaneLiveDecodingError);
  EXPECT_TRUE(QuorvaneLiveRecord::decodeList(Json::array()).empty());
}

}  // namespace
