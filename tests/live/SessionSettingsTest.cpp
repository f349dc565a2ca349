/*
 * Checks how a session loads, validates, changes and stores its settings and start options. Tests
 * put values into `defaults`, call `configure()`, which reads them under keys scoped to the
 * account, and then compare the session's fields, the stored JSON and the fixture's `log` of
 * callbacks. Loading is lenient and falls back to defaults, while a refused setter call must leave
 * everything as it was. Stored values have to be in place before `configure()`; where the log is
 * checked, `clearLog()` follows it, so that just the effects of the call under test remain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/live/QuorvaneLiveDSPState.h"
#include "platform/Files.h"
#include "platform/linux/FileDefaults.h"
#include "tests/live/SessionFixture.h"

using platform::Json;

namespace {

// The scope of the fixture's account, as its first configuration stores it.
const std::string kScope = QuorvaneLiveHistory::hash({"https://center.example", "u-1", "org-1"});
// The scope is part of each key, so accounts sharing one store keep separate entries. The tests
// build the keys themselves, and a changed key format fails here.
const std::string kSettingsKey = "quorvane.live.settings.ios." + kScope;
const std::string kStartKey = "quorvane.live.start.ios." + kScope;

// Returns the text of the session error that `action` throws, or an empty string when it throws
// nothing, so a missing refusal shows up as a mismatch with the expected text. Other exception
// types pass through and fail the calling test.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const QuorvaneLiveError& e) {
    return e.message();
  }
  return "";
}

class SessionSettings : public SessionFixture {};

TEST_F(SessionSettings, LoadsDefaultsWithoutStoredSettings) {
  configure();
  EXPECT_EQ(session->mode, 2);
  EXPECT_EQ(session->localLanguage, "zh");
  EXPECT_EQ(session->peerLanguage, "en");
  EXPECT_EQ(session->localGain, 1.0);
  EXPECT_EQ(session->speed, 1.0);
  EXPECT_FALSE(defaults->get(kSettingsKey));  // nothing to migrate, nothing written
}

// One stored settings object and the session fields expected after loading it. The initialisers
// repeat the session's own defaults, so a case names what should differ, and a case that names
// nothing expects its stored items to be ignored.
struct LoadCase {
  std::string name;
  Json stored;
  std::int64_t mode = 2;
  std::string local = "zh";
  std::string peer = "en";
  QuorvaneLiveSession::PlaybackMap playback = {
      {"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", false}, {"spkTranslated", true}};
  double localGain = 1.0;
  double peerGain = 1.0;
  double speed = 1.0;
  double peerSpeed = 1.0;
  bool rewritten = false;
};
QUORVANE_PRINT_BY_NAME(LoadCase)

class LoadSettings : public SessionFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettings, TakesEachValidItemAndKeepsTheDefaultOtherwise) {
  const auto& c = GetParam();
  defaults->set(kSettingsKey, c.stored);
  configure();
  EXPECT_EQ(session->mode, c.mode);
  EXPECT_EQ(session->localLanguage, c.local);
  EXPECT_EQ(session->peerLanguage, c.peer);
  EXPECT_EQ(session->playback, c.playback);
  EXPECT_EQ(session->localGain, c.localGain);
  EXPECT_EQ(session->peerGain, c.peerGain);
  EXPECT_EQ(session->speed, c.speed);
  EXPECT_EQ(session->peerSpeed, c.peerSpeed);
  auto after = defaults->get(kSettingsKey);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after != c.stored, c.rewritten);
  if (c.rewritten) {
    EXPECT_EQ((*after)["normalSpeedDefaultV2"], true);
    EXPECT_EQ((*after)["playbackSpeed"], (Json{{"local", c.speed}, {"peer", c.peerSpeed}}));
    // The rewrite stores the complete settings, not just the migrated item: a case that stored one
    // key ends up with seven.
    EXPECT_EQ(after->size(), 7u);
  }
}

// Adds the marker of a finished migration. With it a stored local speed of 1.2 is kept; without it
// the same 1.2 loads as 1.0.
Json marked(Json settings) {
  settings["normalSpeedDefaultV2"] = true;
  return settings;
}

// `zh-Hans-abcd` has 2 + 1 + 4 + 1 + 4 = 12 characters and loads; one more letter fails, and the
// valid `fr` beside it is dropped too, because the languages count as a pair. Gains are judged one
// by one: `true` is refused for local while the peer's 0.5 is taken. The migration needs
// `playbackSpeed` to be an object. It resets the local 1.2 to 1.0 and keeps the peer's 1.3, and it
// rewrites the object even when both numbers are out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettings,
    ::testing::Values(
        LoadCase{.name = "mode_0_routing", .stored = {{"mode", 0}}, .mode = 0,
                 .playback = {{"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", true}, {"spkTranslated", false}}},
        LoadCase{.name = "mode_1_with_stored_flag",
                 .stored = {{"mode", 1}, {"playback", {{"micTranslated", true}, {"other", true}, {"spkOriginal", 1}}}},
                 .mode = 1,
                 .playback = {{"micOriginal", true}, {"micTranslated", true}, {"spkOriginal", false}, {"spkTranslated", true}}},
        LoadCase{.name = "mode_3_ignored", .stored = {{"mode", 3}}},
        LoadCase{.name = "mode_as_text_ignored", .stored = {{"mode", "1"}}},
        LoadCase{.name = "mode_as_float_ignored", .stored = {{"mode", 1.0}}},
        LoadCase{.name = "languages_12", .stored = {{"localLanguage", "zh-Hans-abcd"}, {"peerLanguage", "en-US"}},
                 .local = "zh-Hans-abcd", .peer = "en-US"},
        LoadCase{.name = "language_13_drops_both",
                 .stored = {{"localLanguage", "zh-Hans-abcde"}, {"peerLanguage", "fr"}}},
        LoadCase{.name = "language_line_break", .stored = {{"localLanguage", "ja\n"}, {"peerLanguage", "fr"}}},
        LoadCase{.name = "languages_equal", .stored = {{"localLanguage", "fr"}, {"peerLanguage", "fr"}}},
        LoadCase{.name = "language_alone", .stored = {{"localLanguage", "fr"}}},
        LoadCase{.name = "gains_in_bounds", .stored = {{"gain", {{"local", 0.25}, {"peer", 2}}}},
                 .localGain = 0.25, .peerGain = 2.0},
        LoadCase{.name = "gains_out_of_bounds", .stored = {{"gain", {{"local", 0.24}, {"peer", 2.01}}}}},
        LoadCase{.name = "gain_boolean_is_no_number", .stored = {{"gain", {{"local", true}, {"peer", 0.5}}}},
                 .peerGain = 0.5},
        LoadCase{.name = "speed_migrated_and_saved",
                 .stored = {{"playbackSpeed", {{"local", 1.2}, {"peer", 1.3}}}}, .speed = 1.0, .peerSpeed = 1.3,
                 .rewritten = true},
        LoadCase{.name = "speed_marked_stays", .stored = marked({{"playbackSpeed", {{"local", 1.2}, {"peer", 1.2}}}}),
                 .speed = 1.2, .peerSpeed = 1.2},
        LoadCase{.name = "speeds_out_of_bounds_still_migrate",
                 .stored = {{"playbackSpeed", {{"local", 0.79}, {"peer", 1.41}}}}, .rewritten = true},
        LoadCase{.name = "speed_not_a_dictionary_no_migration", .stored = {{"playbackSpeed", 1.2}}}),
    [](const auto& info) { return info.param.name; });

// New options are merged into the ones already held: `interaction_mode` is filtered out, and a
// top-level null removes its key. An accepted speed also goes into the stored settings, so one
// call can change two entries in `defaults`.
TEST_F(SessionSettings, StartOptionsMergeAllowedKeysAndSpeeds) {
  configure();
  clearLog();
  session->setStartOptions("u-1", "org-1", R"({"playback_speed": 1.1, "interaction_mode": "hands_free", "retain_text": false})");
  EXPECT_EQ(session->speed, 1.1);
  EXPECT_EQ(session->peerSpeed, 1.0);
  EXPECT_EQ(session->startOptions, (Json{{"playback_speed", 1.1}, {"retain_text", false}}));
  EXPECT_EQ(*defaults->get(kStartKey), session->startOptions);
  EXPECT_EQ((*defaults->get(kSettingsKey))["playbackSpeed"]["local"], 1.1);
  EXPECT_EQ(log, std::vector<std::string>{"state"});

  // The null deletes `retain_text` from the first call, but the null inside the `voice` array is a
  // value and stays.
  session->setStartOptions("u-1", "org-1", R"({"local_playback_speed": 1.5, "retain_text": null, "voice": ["a", null]})");
  EXPECT_EQ(session->speed, 1.1);  // out of range: both speeds stay, the options are still kept
  EXPECT_EQ(session->startOptions,
            (Json{{"playback_speed", 1.1}, {"local_playback_speed", 1.5}, {"voice", {"a", nullptr}}}));
  EXPECT_EQ(*defaults->get(kStartKey), session->startOptions);
  EXPECT_EQ(states.back()["startOptions"], session->startOptions);

  session->setStartOptions("u-1", "org-1", R"({"local_playback_speed": "fast", "peer_playback_speed": 0.8})");
  EXPECT_EQ(session->speed, 1.1);  // a text is no number: "playback_speed" stands in
  EXPECT_EQ(session->peerSpeed, 0.8);

  // The next configuration of the same account reads them back.
  session->reset("signed_out");
  configure();
  EXPECT_EQ(session->startOptions, *defaults->get(kStartKey));
  EXPECT_EQ(session->peerSpeed, 0.8);
}

struct RefusalCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> action;
  std::string message;
};
QUORVANE_PRINT_BY_NAME(RefusalCase)

class SettingsRefusal : public SessionFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Looks for side effects of a refused call in three places: the session's snapshot, the stored
// values and the callback log. Validation therefore has to finish before the first assignment,
// store or publish.
TEST_P(SettingsRefusal, ThrowsItsMessageAndChangesNothing) {
  configure();
  auto before = session->snapshot();
  auto storedBefore = defaults->values;
  clearLog();
  EXPECT_EQ(messageOf([&] { GetParam().action(*session); }), GetParam().message);
  EXPECT_EQ(session->snapshot(), before);
  EXPECT_EQ(defaults->values, storedBefore);
  EXPECT_TRUE(log.empty());
}

// Ordered comparisons with NaN are false, so a range check written as `x < 0.8 || x > 1.4` would
// let it through. The refusal needs a check that NaN cannot pass.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const char* const kDraft = "请结束翻译后设置有效的语言";
const char* const kSpeeds = "译声速度须在 0.8 倍至 1.4 倍之间";
const char* const kGains = "译声音量须为 25%–200%";

// The speed and gain cases lie 0.01 outside their ranges. The text in `options_too_long` is valid
// JSON of 11 + 65530 + 2 = 65543 bytes, so its length alone is the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefusal,
    ::testing::Values(
        RefusalCase{"draft_same_codes", [](auto& s) { s.setDraftSettings(2, "en", "en"); }, kDraft},
        RefusalCase{"draft_one_letter", [](auto& s) { s.setDraftSettings(2, "e", "fr"); }, kDraft},
        RefusalCase{"draft_underscore", [](auto& s) { s.setDraftSettings(2, "zh_CN", "fr"); }, kDraft},
        RefusalCase{"draft_digit", [](auto& s) { s.setDraftSettings(2, "zh", "fr1"); }, kDraft},
        RefusalCase{"draft_line_break", [](auto& s) { s.setDraftSettings(2, "en\n", "fr"); }, kDraft},
        RefusalCase{"draft_13_letters", [](auto& s) { s.setDraftSettings(2, "abcdefghijklm", "fr"); }, kDraft},
        RefusalCase{"draft_mode_3", [](auto& s) { s.setDraftSettings(3, "zh", "fr"); }, kDraft},
        RefusalCase{"draft_mode_unparsed", [](auto& s) { s.setDraftSettings(-1, "zh", "fr"); }, kDraft},
        RefusalCase{"draft_while_translating",
                    [](auto& s) {
                      // The flag is set for this call alone and put back before the exception
                      // leaves; otherwise the later snapshot could differ by the case's own change
                      // and not by what `setDraftSettings` did.
                      s.translating = true;
                      try {
                        s.setDraftSettings(2, "zh", "fr");
                      } catch (...) {
                        s.translating = false;
                        throw;
                      }
                    },
                    kDraft},
        RefusalCase{"speed_above", [](auto& s) { s.setPlaybackSpeeds(1.41, 1.0); }, kSpeeds},
        RefusalCase{"speed_below", [](auto& s) { s.setPlaybackSpeeds(1.0, 0.79); }, kSpeeds},
        RefusalCase{"speed_nan", [](auto& s) { s.setPlaybackSpeeds(kNaN, 1.0); }, kSpeeds},
        RefusalCase{"gain_above", [](auto& s) { s.setGain(1.0, 2.01); }, kGains},
        RefusalCase{"gain_below", [](auto& s) { s.setGain(0.24, 1.0); }, kGains},
        RefusalCase{"gain_infinite", [](auto& s) { s.setGain(kInf, 1.0); }, kGains},
        RefusalCase{"options_other_org", [](auto& s) { s.setStartOptions("u-1", "org-2", "{}"); },
                    "当前企业已变化，请重新准备"},
        RefusalCase{"options_other_user", [](auto& s) { s.setStartOptions("u-2", "org-1", "{}"); },
                    "当前企业已变化，请重新准备"},
        RefusalCase{"options_array", [](auto& s) { s.setStartOptions("u-1", "org-1", "[1]"); }, "翻译会话数据无效"},
        RefusalCase{"options_too_long",
                    [](auto& s) { s.setStartOptions("u-1", "org-1", "{\"voice\": \"" + std::string(65530, 'a') + "\"}"); },
                    "翻译会话数据无效"}),
    [](const auto& info) { return info.param.name; });

struct MalformedOptionsCase {
  std::string name;
  std::string text;
};
QUORVANE_PRINT_BY_NAME(MalformedOptionsCase)

class MalformedStartOptions : public SessionFixture, public ::testing::WithParamInterface<MalformedOptionsCase> {};

// Malformed text surfaces as the parser's own exception, not as a session error with a message, so
// a caller meets two exception types. The options set first must survive, in the session and in
// the store.
TEST_P(MalformedStartOptions, ThrowTheParsersErrorAndChangeNothing) {
  configure();
  session->setStartOptions("u-1", "org-1", R"({"voice":"Cherry","playback_speed":1.2})");
  auto before = session->startOptions;
  auto stored = defaults->get(kStartKey);
  clearLog();
  EXPECT_THROW(session->setStartOptions("u-1", "org-1", GetParam().text), Json::parse_error);
  EXPECT_EQ(session->startOptions, before);
  EXPECT_EQ(defaults->get(kStartKey), stored);
  EXPECT_EQ(session->speed, 1.2);
  EXPECT_TRUE(log.empty());
}

// `1e400` is above the largest double, about 1.8e308. In the third case the NUL is appended as a
// character, so the string goes on past it with a byte that is invalid UTF-8; a parser that
// stopped at the NUL would accept the object before it. The last case must be refused without
// exhausting the stack.
INSTANTIATE_TEST_SUITE_P(
    Options, MalformedStartOptions,
    ::testing::Values(MalformedOptionsCase{"SyntaxError", "{\"voice\": "},
                      MalformedOptionsCase{"SpeedBeyondADouble", R"({"playback_speed":1e400})"},
                      MalformedOptionsCase{"NulAfterTheObject", std::string(R"({"voice":"Ethan"})") + '\0' + "\xff"},
                      MalformedOptionsCase{"NestedThirtyThousandLevels",
                                           "{\"voice\":" + std::string(30000, '[') + std::string(30000, ']') + "}"}),
    [](const auto& info) { return info.param.name; });

// Stored options come back from the defaults file at every configuration: a
// file nested too deep to copy counts as empty instead of crashing the copy.
TEST_F(SessionSettings, StoredStartOptionsNestedTooDeepAreRefused) {
  auto file = (folder.path / "defaults.json").string();
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  platform::files::writeAtomically(file, "{\"" + kStartKey + "\":{\"voice\":" + deep + "}}");
  auto services = this->services(dspQueue, http);
  services.defaults = std::make_shared<platform::FileDefaults>(file);
  auto fromFile = std::make_shared<QuorvaneLiveSession>(std::move(services));
  fromFile->configure("u-1", "org-1", "https://center.example", "token-1");
  EXPECT_EQ(fromFile->startOptions, Json::object());

  // The deepest options the page may set still come back.
  auto deepest = std::string(platform::json::kMaxDepth - 1, '[') + std::string(platform::json::kMaxDepth - 1, ']');
  // The enclosing object is a level of its own, so `kMaxDepth - 1` nested arrays make `kMaxDepth`
  // levels in all.
  fromFile->setStartOptions("u-1", "org-1", "{\"voice\":" + deepest + "}");
  auto again = this->services(dspQueue, http);
  again.defaults = std::make_shared<platform::FileDefaults>(file);
  auto reopened = std::make_shared<QuorvaneLiveSession>(std::move(again));
  reopened->configure("u-1", "org-1", "https://center.example", "token-1");
  EXPECT_EQ(reopened->startOptions, fromFile->startOptions);
  EXPECT_EQ(platform::json::dump(reopened->startOptions), "{\"voice\":" + deepest + "}");
}

// Before `configure()` the empty ids given here must not pass as a match with an account that is
// not set.
TEST_F(SessionSettings, StartOptionsNeedAConfiguredAccount) {
  EXPECT_EQ(messageOf([&] { session->setStartOptions("", "", "{}"); }), "当前企业已变化，请重新准备");
}

TEST_F(SessionSettings, GainsAtTheirBoundsAreStoredAndAnnounced) {
  configure();
  clearLog();
  session->setGain(0.25, 2.0);
  EXPECT_EQ(log, (std::vector<std::string>{"gain 0.250000 2.000000", "state"}));
  EXPECT_EQ((*defaults->get(kSettingsKey))["gain"], (Json{{"local", 0.25}, {"peer", 2.0}}));
}

TEST_F(SessionSettings, SpeedsReachTheResponsesQueueAfterThePublish) {
  configure();
  // The key is made of generation, lane, lane connection and response id; the pair is the base
  // speed and the current, adapted speed.
  session->dsp->speeds["1:peer:1:r"] = {1.0f, 1.1f};
  clearLog();
  session->setPlaybackSpeeds(0.8, 1.4);
  EXPECT_EQ(log, std::vector<std::string>{"state"});
  EXPECT_EQ((*defaults->get(kSettingsKey))["playbackSpeed"], (Json{{"local", 0.8}, {"peer", 1.4}}));
  // The setter does not touch this map itself but leaves the change to `dspQueue`, so the old 1.1
  // is still there until `runAll()` brings the peer's 1.4.
  EXPECT_FLOAT_EQ(session->dsp->speeds["1:peer:1:r"].speed, 1.1f);
  dspQueue->runAll();
  EXPECT_FLOAT_EQ(session->dsp->speeds["1:peer:1:r"].speed, 1.4f);
}

// A changed mode replaces the whole routing map with that mode's preset, so flags set before are
// lost; with the same mode they stay.
TEST_F(SessionSettings, DraftSettingsResetRoutingOnlyWhenTheModeChanges) {
  configure();
  session->playback["micOriginal"] = true;
  session->setDraftSettings(2, "ja", "EN");  // case-sensitive: "ja" and "EN" differ, as would "en" and "EN"
  EXPECT_TRUE(session->playback["micOriginal"]);
  session->setDraftSettings(0, "ja", "en");
  EXPECT_EQ(session->playback, (QuorvaneLiveSession::PlaybackMap{
                                   {"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", true}, {"spkTranslated", false}}));
  auto stored = *defaults->get(kSettingsKey);
  EXPECT_EQ(stored["mode"], 0);
  EXPECT_EQ(stored["localLanguage"], "ja");
  EXPECT_EQ(stored["playback"]["spkOriginal"], true);
}

TEST_F(SessionSettings, NothingIsStoredDuringAVoicePreviewOrWithoutAnAccount) {
  session->setGain(0.5, 0.5);
  EXPECT_TRUE(defaults->values.empty());
  configure();
  // A value here marks a running voice preview. The gain of 0.6 takes effect, but as a temporary
  // setting it must not reach the store.
  session->previewSettingsReturn = QuorvaneLiveSession::PreviewSettings{};
  session->setGain(0.6, 0.6);
  EXPECT_EQ(session->localGain, 0.6);
  EXPECT_FALSE(defaults->get(kSettingsKey));
}

TEST_F(SessionSettings, FaceToFaceCallsStoreTheUsersOwnMap) {
  configure();
  auto own = session->playback;
  // While this holds a map, `playback` is the temporary routing of the face-to-face call. Storing
  // has to take the held map, or the temporary `micTranslated` = false would become the user's
  // setting at the next load.
  session->conversationPlaybackReturn = own;
  session->playback = {{"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", false}, {"spkTranslated", true}};
  session->setGain(1.5, 1.5);
  EXPECT_EQ((*defaults->get(kSettingsKey))["playback"]["micTranslated"], true);
}

}  // namespace
