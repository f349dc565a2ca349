// The "headset.state" text must be exactly what the JSON library writes for
// the merged dictionary, however the turns changed since the kept state. And
// in a running call every state event the model sends is the dump of the
// headset state at that moment.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "app/shell/DesktopStateText.h"
#include "platform/Json.h"
#include "tests/shell/ModelFixture.h"

using platform::Json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both texts derive from `text`, so a turn that grows changes two fields at once while its id and
// lane stay the same.
Json turn(const std::string& id, const std::string& text, const std::string& lane = "local") {
  return {{"id", id},
          {"lane", lane},
          {"source_text", text},
          {"translated_text", text + " (translated)"},
          {"source_complete", false},
          {"translation_complete", false},
          {"source_language", "zh"},
          {"target_language", "en"}};
}

// Keys in `extra` are applied last, so they add to the fixed fields or replace them. A case can
// thus put {"rate", NaN} beside the turns without spelling out a whole state.
Json state(Json turns, Json extra = Json::object()) {
  Json s = {{"connected", false}, {"translating", true}, {"queueMs", 12}, {"turns", std::move(turns)},
            {"ready", true},      {"localPlaybackSpeed", 1.0}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = *it;
  return s;
}

// The reference for every text comparison: overlay values win over state values with the same key.
// `s` is taken by value, so the caller's state stays as it was and can be merged again.
Json merged(Json s, const Json& overlay) {
  for (auto it = overlay.begin(); it != overlay.end(); ++it) s[it.key()] = *it;
  return s;
}

// "connected" is also in state() with the opposite value, so the overlay has to replace it, not
// stand beside it. "aaa" and "zzz" sort before and after the keys state() sets itself, and the NaN
// sits one level down to reach nested values as well.
const Json kOverlay = {{"connected", true},       {"usbAttached", true},         {"usbDeviceSerial", "ABCDEF123456"},
                       {"externalAudioBusy", false}, {"overlayVisible", false}, {"hardwareState", "ready"},
                       {"aaa", 1},               {"zzz", {{"nested", kNaN}}}};

struct TextCase {
  std::string name;
  std::vector<Json> kept;  // published one after another
  Json written;            // then written without being kept
  // Cases with only three initialisers get the common overlay. Those that need a special one name
  // it as the fourth.
  Json overlay = kOverlay;
  // GoogleTest finds this friend by argument-dependent lookup and so prints a failing case by its
  // name.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class StateTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StateTextTest, WritesWhatTheLibraryWritesForTheMergedState) {
  const auto& c = GetParam();
  // One object serves the whole case, so each keep() meets whatever the earlier publishes left
  // behind.
  DesktopStateText text;
  for (const auto& s : c.kept) {
    text.keep(s);
    // Dumps are compared instead of values because NaN is unequal even to itself, which would fail
    // the non-finite cases.
    EXPECT_EQ(platform::json::dump(text.kept()), platform::json::dump(s));
    EXPECT_EQ(*text.writeKept(c.overlay), platform::json::dump(merged(s, c.overlay)));
    EXPECT_EQ(*text.writeKept(c.overlay), platform::json::dump(merged(s, c.overlay))) << "written again";
  }
  // `written` may share all, some or none of its turns with the last kept state, yet the text must
  // match a full dump of the merged state.
  EXPECT_EQ(text.write(c.written, c.overlay), platform::json::dump(merged(c.written, c.overlay)));
  // Writing the same state again with an empty overlay shows that nothing of the previous overlay
  // lingers in the text.
  EXPECT_EQ(text.write(c.written, Json::object()), platform::json::dump(c.written));
}

const Json kA = turn("A", "你好");
const Json kB = turn("B", "how are you", "peer");
const Json kC = turn("C", "再见");

// Each case names the kept states, then the state written, and sometimes an overlay. In
// SameIdTwice both kept turns have id "A" and the second written one has the text "other", so an
// id alone must not decide which text is reused. In the last case "turn" and "turns0" sort closely
// around "turns", while the empty key and "~" fall at the two ends.
INSTANTIATE_TEST_SUITE_P(
    States, StateTextTest,
    ::testing::ValuesIn(std::vector<TextCase>{
        {"NothingKept", {}, state({kA, kB})},
        {"Unchanged", {state({kA, kB})}, state({kA, kB})},
        {"NewestTurnGrows", {state({kA, kB})}, state({kA, turn("B", "how are you doing", "peer")})},
        {"TurnAppended", {state({kA, kB})}, state({kA, kB, kC})},
        {"OldestTurnDropped", {state({kA, kB, kC})}, state({kB, kC})},
        {"TurnsReordered", {state({kA, kB, kC})}, state({kC, kA, kB})},
        {"SameIdTwice", {state({kA, kA})}, state({kA, turn("A", "other")})},
        {"TurnWithoutId", {state({kA, {{"lane", "local"}}})}, state({kA, {{"lane", "peer"}}})},
        {"ElementsThatAreNoObjects", {state({kA, 3, "x", nullptr})}, state({kA, 3, "y", nullptr})},
        {"TurnsThatAreNoArray", {state({kA}), state(Json{{"id", "A"}})}, state("none")},
        {"NoTurns", {Json{{"translating", false}}}, Json{{"translating", false}}},
        {"EmptyTurns", {state(Json::array())}, state(Json::array())},
        {"SeveralPublishes", {state({kA}), state({kA, kB}), state({kA, turn("B", "x", "peer")}), state({kB})},
         state({kB, kC})},
        {"NonFiniteNumbers",
         {state({kA, turn("N", "n")}, {{"rate", kNaN}, {"gain", {{"peer", INFINITY}}}})},
         state({kA}, {{"rate", -INFINITY}})},
        {"NonFiniteInATurn", {state({Json{{"id", "N"}, {"level", kNaN}}})}, state({Json{{"id", "N"}, {"level", kNaN}}})},
        {"InvalidUTF8InATurn", {state({turn("U", "ok \xff\xfe end")})}, state({turn("U", "ok \xff\xfe end"), kA})},
        {"KeysThatNeedEscapes",
         {state({kA}, {{"quote\"key", 1}, {"ctl\x01", 2}, {"é", 3}, {"turnsX", 4}, {"turn", 5}})},
         state({kA}, {{"\\", "back\\slash"}})},
        {"OverlayTakesTheTurns", {state({kA})}, state({kA}), Json{{"turns", "overlaid"}, {"connected", true}}},
        {"EmptyOverlay", {state({kA, kB})}, state({kB}), Json::object()},
        {"OverlayBeforeAndAfterEveryKey", {state({kA})}, state({kA}),
         Json{{"", 0}, {"a", 1}, {"turns0", 2}, {"turn", 3}, {"~", 4}, {"translating", false}}},
    }),
    [](const auto& info) { return info.param.name; });

// The first and last checks compare the returned handles, not the characters: the same state kept
// again would give equal text, yet the handle must differ. Only the check with the changed overlay
// dereferences them to compare content.
TEST(StateText, AnUnchangedOverlayGivesTheSameTextAgain) {
  const Json overlay = {{"connected", true}, {"overlayVisible", false}};
  DesktopStateText text;
  text.keep(state({kA}));
  auto first = text.writeKept(overlay);
  EXPECT_EQ(text.writeKept(overlay), first);
  Json other = overlay;
  other["connected"] = false;
  EXPECT_NE(*text.writeKept(other), *first);
  text.keep(state({kA}));
  EXPECT_NE(text.writeKept(overlay), first) << "a new publish writes anew";
}

TEST(StateText, KeptTurnsAreTheArrayOfDictionariesOrNone) {
  DesktopStateText text;
  EXPECT_EQ(text.keptTurns(), Json::array());
  text.keep(state({kA, kB}));
  EXPECT_EQ(text.keptTurns(), (Json{kA, kB}));
  // One element that is no object empties the whole result: [A, 3] gives [], not [A].
  text.keep(state({kA, 3}));
  EXPECT_EQ(text.keptTurns(), Json::array());
  text.keep(Json{{"turns", "none"}});
  EXPECT_EQ(text.keptTurns(), Json::array());
}

// --- the model's events ----------------------------------------------------------------------------

using namespace model_testing;

TEST_F(ModelFixture, EveryStateEventIsTheStateAtItsMomentAsTheLibraryWritesIt) {
  std::size_t compared = 0;
  // The comparison runs inside the callback, so headsetState() is read before the model can move
  // on. Checking the recorded events afterwards would compare old texts with the final state.
  model->setEmit([&](const std::string& type, const std::string& data) {
    events.push_back({type, data});
    if (type != "headset.state") return;
    ++compared;
    EXPECT_EQ(data, platform::json::dump(model->headsetState()));
  });
  signIn();
  connectHeadset();
  startCall();
  // Lanes alternate while i / 2 gives the turn ids t0, t0, t1, t1, t2, t2. Each id therefore
  // occurs once per lane, which makes the six separate turns expected below.
  for (int i = 0; i < 6; ++i) {
    std::string text = "第" + std::to_string(i) + "句";
    deliver(i % 2 ? "peer" : "local",
            platform::json::dump({{"type", "caption"},
                                  {"turn", "t" + std::to_string(i / 2)},
                                  {"source", {{"text", text}, {"final", i % 3 == 0}}},
                                  {"translation", {{"text", "sentence " + std::to_string(i)}}}}));
    deliver("peer", speechMessage("r" + std::to_string(i)));
    world.runFor(0.3);
  }
  model->toggleOverlay();
  finish("stopAsync", {"user_stop"});
  // The counter guards against an empty pass: without it the test would succeed even if no state
  // event had ever been sent.
  EXPECT_GT(compared, 50u);
  EXPECT_EQ(model->turns().size(), 6u);
  EXPECT_EQ(model->turns(), model->session->snapshot()["turns"]);
}

// JSON has no notation for NaN or infinity, so both must arrive as null. The second half sends an
// infinity under another event name, to show that the rule isn't tied to the headset state.
TEST_F(ModelFixture, ANonFiniteMetricIsSentAsNull) {
  model->headset->rmsMic = std::numeric_limits<double>::quiet_NaN();
  model->emitHeadsetState();
  ASSERT_EQ(countOf("headset.state"), 1u);
  EXPECT_TRUE(lastState()["hardwareMetrics"]["rmsMic"].is_null());
  model->emit("room.route", {{"headset", INFINITY}});
  EXPECT_EQ(events.back().data, R"({"headset":null})");
}

// Events raised without a receiver aren't queued: setting one later delivers nothing old, and the
// next change yields exactly one event.
TEST_F(ModelFixture, EventsBeforeTheHostIsReadyAreDropped) {
  model->setEmit(nullptr);
  model->toggleOverlay();
  model->refreshUSB();
  model->setEmit([this](const std::string& type, const std::string& data) { events.push_back({type, data}); });
  EXPECT_TRUE(events.empty());
  model->hideOverlay();
  EXPECT_EQ(countOf("headset.state"), 1u);
}

}  // namespace
