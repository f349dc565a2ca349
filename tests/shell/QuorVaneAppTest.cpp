// The application's view models: the main window's size rule, the tray's
// label and menu, the main window's layers, the caption cards, the follow
// state of the caption list, the panel's first place and the command line.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/shell/CaptionTranscript.h"
#include "app/shell/QuorVaneApp.h"
#include "app/shell/QuorVaneOptions.h"
#include "platform/Json.h"

namespace {

using platform::Json;
using Action = QuorVaneApp::MenuAction;

// Checks the shell's view models as functions of plain values, so no window or panel is opened
// here. Most groups have the same three parts: a case struct with the inputs and the expected
// result, a parameterised test that makes the call, and a table of cases. The last argument of
// each table turns a case's name into the test's suffix, so names must be unique within a table
// and hold only letters, digits or underscores. The caption follow tests differ in that one object
// lives through a whole sequence of steps, since there the order of events is what matters.
struct SizeCase {
  const char* name;
  double width;
  double height;
  ContentSize expected;
};

class SizeRule : public ::testing::TestWithParam<SizeCase> {};

// The result is always a whole number of 3 by 4 units, so both sides are compared together as one
// ContentSize.
TEST_P(SizeRule, GivesThreeByFourUnits) {
  EXPECT_EQ(QuorVaneApp::contentSizeFor(GetParam().width, GetParam().height), GetParam().expected);
}

// The unit is the smaller of width / 3 and height / 4, rounded down and held between 1 and 256.
// For 1408 by 815 that is min(469.3, 203.75), so 203 and a size of 609 by 812. 2100 / 4 is 525,
// which the cap turns into 256 and 768 by 1024. Zero, negative and not-a-number inputs end at the
// smallest unit, 3 by 4, so a caller never gets an empty size.
INSTANTIATE_TEST_SUITE_P(
    ContentRectangles, SizeRule,
    ::testing::Values(SizeCase{"Laptop", 1408, 815, {609, 812}}, SizeCase{"LargeScreen", 3808, 2100, {768, 1024}},
                      SizeCase{"ExactlyTheLargestUnit", 768, 1024, {768, 1024}},
                      SizeCase{"OneShortOfTheLargestUnit", 768, 1023, {765, 1020}},
                      SizeCase{"WidthDecides", 600, 2000, {600, 800}},
                      SizeCase{"LessThanFourHigh", 1000, 3.9, {3, 4}}, SizeCase{"Empty", 0, 0, {3, 4}},
                      SizeCase{"Negative", -50, 400, {3, 4}},
                      SizeCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), 400, {3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainContentSize, TakesTheWorkareaLessTheInsetAndTheTitleBar) {
  // 1408 × 815 of content from a work area that holds it with the insets and the title bar.
  ScreenRect workarea{0, 27, 1408 + 32, 815 + 32 + QuorVaneApp::kTitleBarHeight};
  // The inset takes 32 from each direction and the title bar comes off the height only, which
  // leaves the Laptop case's 1408 by 815. The work area's own y of 27 plays no part in the size.
  EXPECT_EQ(QuorVaneApp::mainContentSize(workarea), (ContentSize{609, 812}));
  // 20 less 32 is negative, so the size rule falls back to its smallest unit.
  EXPECT_EQ(QuorVaneApp::mainContentSize(ScreenRect{0, 0, 20, 20}), (ContentSize{3, 4}));
  // With no work area known, the window gets the largest size and not the smallest.
  EXPECT_EQ(QuorVaneApp::mainContentSize(std::nullopt), (ContentSize{768, 1024}));
}

// One state of the tray label: the translating flag, the snapshot as JSON, and the icon with its
// optional title.
struct LabelCase {
  const char* name;
  bool translating;
  Json snapshot;
  QuorVaneApp::MenuBarLabel expected;
};

class MenuBarLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(MenuBarLabel, ShowsTheCallsClockOnly) {
  EXPECT_EQ(QuorVaneApp::menuBarLabel(GetParam().translating, GetParam().snapshot), GetParam().expected);
}

// Outside a call there is no title at all, which is not the same as an empty one.
const QuorVaneApp::MenuBarLabel kHeadphones{std::nullopt, QuorVaneApp::kHeadphonesIcon};
// The label expected during a call: the given time next to the waveform icon.
QuorVaneApp::MenuBarLabel clock(const char* title) { return {std::string(title), QuorVaneApp::kWaveformIcon}; }

// The clock needs both the translating flag and a purpose of exactly "call". Minutes run on past
// an hour: 3725 is 62 * 60 + 5, so "62:05", and 6000 gives "100:00". An elapsed value that is
// missing or no 64-bit signed integer counts as 0 and keeps the clock, while a wrong or missing
// purpose brings back the headphones.
INSTANTIATE_TEST_SUITE_P(
    States, MenuBarLabel,
    ::testing::Values(
        LabelCase{"MinutesAreNotWrapped", true, {{"purpose", "call"}, {"elapsedSeconds", 3725}}, clock("62:05")},
        LabelCase{"Start", true, {{"purpose", "call"}, {"elapsedSeconds", 0}}, clock("00:00")},
        LabelCase{"NoElapsedIsZero", true, {{"purpose", "call"}}, clock("00:00")},
        LabelCase{"AFractionIsNoInteger", true, {{"purpose", "call"}, {"elapsedSeconds", 61.5}}, clock("00:00")},
        LabelCase{"TextIsNoInteger", true, {{"purpose", "call"}, {"elapsedSeconds", "61"}}, clock("00:00")},
        LabelCase{"ABoolIsNoInteger", true, {{"purpose", "call"}, {"elapsedSeconds", true}}, clock("00:00")},
        LabelCase{"BeyondInt64IsNoInteger", true,
                  {{"purpose", "call"}, {"elapsedSeconds", std::numeric_limits<std::uint64_t>::max()}}, clock("00:00")},
        LabelCase{"HundredsOfMinutes", true, {{"purpose", "call"}, {"elapsedSeconds", 6000}}, clock("100:00")},
        LabelCase{"APreviewIsNoCall", true, {{"purpose", "preview"}, {"elapsedSeconds", 30}}, kHeadphones},
        LabelCase{"NoPurpose", true, {{"elapsedSeconds", 30}}, kHeadphones},
        LabelCase{"PurposeNotText", true, {{"purpose", 1}, {"elapsedSeconds", 30}}, kHeadphones},
        LabelCase{"NotTranslating", false, {{"purpose", "call"}, {"elapsedSeconds", 30}}, kHeadphones},
        LabelCase{"NoSnapshotYet", true, Json::object(), kHeadphones}),
    [](const auto& info) { return std::string(info.param.name); });

struct MenuCase {
  const char* name;
  bool translating;
  bool floating;
  // Compared as a vector, so the order of the items, their actions and their texts are all fixed.
  std::vector<QuorVaneApp::MenuItem> expected;
};

class MenuBarContent : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuBarContent, ListsTheItemsOfTheState) {
  EXPECT_EQ(QuorVaneApp::menuBarContent(GetParam().translating, GetParam().floating), GetParam().expected);
}

// The panel flag changes only the text of its item; the action stays toggleCaptionPanel either
// way. Translating adds two items: a status line whose action is none, and the stop command after
// the panel's item. The separator has an empty text and stands right before quit.
INSTANTIATE_TEST_SUITE_P(
    States, MenuBarContent,
    ::testing::Values(MenuCase{"Idle",
                               false,
                               false,
                               {{Action::showMainWindow, "打开 QuorVane"},
                                {Action::toggleCaptionPanel, "打开字幕浮窗"},
                                {Action::separator, ""},
                                {Action::quit, "退出 QuorVane"}}},
                      MenuCase{"IdleWithThePanel",
                               false,
                               true,
                               {{Action::showMainWindow, "打开 QuorVane"},
                                {Action::toggleCaptionPanel, "关闭字幕浮窗"},
                                {Action::separator, ""},
                                {Action::quit, "退出 QuorVane"}}},
                      MenuCase{"Translating",
                               true,
                               false,
                               {{Action::showMainWindow, "打开 QuorVane"},
                                {Action::none, "翻译中"},
                                {Action::toggleCaptionPanel, "打开字幕浮窗"},
                                {Action::stopTranslation, "停止翻译"},
                                {Action::separator, ""},
                                {Action::quit, "退出 QuorVane"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptionPanelCommand, OffersTheOppositeOfThePanelsState) {
  // The titles are C strings, so STREQ compares their text; EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(QuorVaneApp::captionPanelCommandTitle(false), "打开字幕浮窗");
  EXPECT_STREQ(QuorVaneApp::captionPanelCommandTitle(true), "关闭字幕浮窗");
}

struct LayerCase {
  const char* name;
  bool hasEmbedded;
  bool visible;
  // The text of the error to show; empty means there is none.
  const char* error;
  // First whether the embedded page shows, then whether the error does.
  DesktopViewLayers expected;
};

class MainWindowLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(MainWindowLayers, ShowWhatTheHostPublishes) {
  EXPECT_EQ(DesktopViewLayers::of(GetParam().hasEmbedded, GetParam().visible, GetParam().error), GetParam().expected);
}

// The embedded page shows only when it exists and is visible, so either flag alone gives false.
// The error layer depends on its text alone: it can lie over the embedded page or appear without
// one, and it does not hide the page below.
INSTANTIATE_TEST_SUITE_P(
    States, MainWindowLayers,
    ::testing::Values(LayerCase{"OnlyThePage", false, true, "", {false, false}},
                      LayerCase{"EmbeddedShown", true, true, "", {true, false}},
                      LayerCase{"EmbeddedHidden", true, false, "", {false, false}},
                      LayerCase{"ErrorOverTheEmbeddedPage", true, true, "无法连接", {true, true}},
                      LayerCase{"ErrorAlone", false, false, "无法连接", {false, true}},
                      LayerCase{"VisibleWithoutAnEmbeddedPage", false, true, "", {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the caption panel ----------------------------------------------------------------------

struct RowCase {
  const char* name;
  Json turn;
  // The side's label, whether it is the local side, then the source text and the translation, each
  // of which may be absent.
  CaptionRow expected;
};

class CaptionRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(CaptionRows, ReadTheTurn) { EXPECT_EQ(CaptionTranscript::row(GetParam().turn), GetParam().expected); }

// Only the exact text "local" makes a row ours; a missing, numeric or upper-case lane falls to the
// peer. An empty source becomes no source, and a number or null in a text field is dropped while
// the row itself stays.
INSTANTIATE_TEST_SUITE_P(
    Turns, CaptionRows,
    ::testing::Values(
        RowCase{"Local",
                {{"lane", "local"}, {"source_text", "你好"}, {"translated_text", "Hello"}},
                {"我方", true, "你好", "Hello"}},
        RowCase{"PeerWithoutSource",
                {{"lane", "peer"}, {"source_text", ""}, {"translated_text", "你好，我是对方"}},
                {"对方", false, std::nullopt, "你好，我是对方"}},
        RowCase{"NoLaneIsPeer", {{"source_text", "Hi"}}, {"对方", false, "Hi", std::nullopt}},
        RowCase{"LaneNotTextIsPeer", {{"lane", 1}, {"translated_text", "嗨"}}, {"对方", false, std::nullopt, "嗨"}},
        RowCase{"UpperCaseLocalIsPeer", {{"lane", "LOCAL"}}, {"对方", false, std::nullopt, std::nullopt}},
        RowCase{"TextsNotStrings",
                {{"lane", "local"}, {"source_text", 5}, {"translated_text", nullptr}},
                {"我方", true, std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptionRows, OneRowPerDictionaryInOrder) {
  Json turns = Json::array({{{"lane", "local"}, {"translated_text", "一"}}, {{"lane", "peer"}, {"translated_text", "二"}}});
  auto rows = CaptionTranscript::rows(turns);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].translation, "一");
  EXPECT_EQ(rows[1].side, "对方");
  // Anything but an array, here an object and a null, gives no rows and does not throw.
  EXPECT_TRUE(CaptionTranscript::rows(Json::object()).empty());
  EXPECT_TRUE(CaptionTranscript::rows(Json()).empty());
}

TEST(CaptionPlaceholder, WaitsForSpeechOnlyWhileTranslating) {
  EXPECT_STREQ(CaptionTranscript::placeholder(true), "等待通话语音");
  EXPECT_STREQ(CaptionTranscript::placeholder(false), "暂无字幕");
}

TEST(CaptionPanelPlace, FirstAppearsAtTheBottomRightOfTheWorkarea) {
  // 440 left of the right edge, its bottom 70 above the bottom (y grows downwards).
  auto [x, y] = CaptionTranscript::initialOrigin(ScreenRect{100, 30, 1920, 1050}, 320);
  // 1580. The work area's own left edge of 100 has to be added, or the place would be wrong
  // wherever the area does not start at 0.
  EXPECT_EQ(x, 100 + 1920 - 440);
  // 690, the panel's top edge. With its height of 320 the bottom lies at 1010, 70 above the area's
  // end at 1080.
  EXPECT_EQ(y, 30 + 1050 - 70 - 320);
}

// The follow state over sequences of what the user and the list do. Each step
// gives whether the list scrolls to the newest caption then.
enum class Step { wheel, drag10, drag9, diagonalDrag, heightChanged, appear, returnButton };

struct FollowCase {
  const char* name;
  std::vector<Step> steps;
  // Must be as long as steps, because the test records one value per step.
  std::vector<bool> scrolls;  // per step
  bool following;             // at the end
};

class CaptionFollowing : public ::testing::TestWithParam<FollowCase> {};

TEST_P(CaptionFollowing, ScrollsOnlyWhileFollowing) {
  // A new state already follows: the first case scrolls on its first height change with nothing
  // before it.
  CaptionFollow follow;
  std::vector<bool> scrolls;
  for (Step step : GetParam().steps) {
    // Wheel and drag steps report nothing, so they count as not scrolling.
    bool scrolled = false;
    switch (step) {
      case Step::wheel: follow.wheel(); break;
      // Upwards, while the short drag goes down: the distance decides, not the sign.
      case Step::drag10: follow.drag(0, -10); break;
      case Step::drag9: follow.drag(0, 9.9); break;
      // Neither 6 nor 8 reaches ten alone, so this stops following only if the length sqrt(36 +
      // 64) is measured.
      case Step::diagonalDrag: follow.drag(6, 8); break;  // 10 along the diagonal
      case Step::heightChanged: scrolled = follow.heightChangedStepRuns(); break;
      // Scrolls even while the user browses, but does not resume following; the next height change
      // stays still.
      case Step::appear: scrolled = follow.appear(); break;
      // Unlike appear, this scrolls and also turns following back on.
      case Step::returnButton: scrolled = follow.returnToLatest(); break;
    }
    scrolls.push_back(scrolled);
  }
  EXPECT_EQ(scrolls, GetParam().scrolls);
  // Checked apart from the scrolls, since a last step such as a wheel changes the state without
  // scrolling.
  EXPECT_EQ(follow.following(), GetParam().following);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Sequences, CaptionFollowing,
    ::testing::Values(
        FollowCase{"NewCaptionsScroll", {S::heightChanged, S::heightChanged}, {true, true}, true},
        FollowCase{"AWheelStopsIt", {S::wheel, S::heightChanged}, {false, false}, false},
        FollowCase{"ADragOfTenStopsIt", {S::drag10, S::heightChanged}, {false, false}, false},
        FollowCase{"ADiagonalDragOfTenStopsIt", {S::diagonalDrag, S::heightChanged}, {false, false}, false},
        FollowCase{"AShortDragDoesNot", {S::drag9, S::heightChanged}, {false, true}, true},
        FollowCase{"AppearingScrollsEvenWhileBrowsing", {S::wheel, S::appear, S::heightChanged}, {false, true, false}, false},
        FollowCase{"TheButtonResumes", {S::wheel, S::returnButton, S::heightChanged}, {false, true, true}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the command line -----------------------------------------------------------------------

struct OptionsCase {
  // The members have defaults so that a case names only what differs from an empty command line.
  // Designated initialisers must keep the order of declaration, so a new member's position matters
  // to the cases below.
  const char* name = "";
  std::vector<std::string> arguments = {};
  std::string error = {};  // a part of it; empty: accepted
  std::string production = kDesktopProductionCenter;
  std::string staging = kDesktopStagingCenter;
  std::optional<std::string> resources = std::nullopt;
  // What is handed on to the model, which is less than what was typed.
  std::vector<std::string> modelArguments = {};
};

class CommandLine : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(CommandLine, ReadsTheOptions) {
  const auto& c = GetParam();
  auto parsed = QuorVaneOptions::parse(c.arguments);
  // A case with an error checks only the failure; its other expected members are not read.
  if (!c.error.empty()) {
    EXPECT_FALSE(parsed.options);
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    return;
  }
  // Has to stop the test here, because the lines below dereference the options.
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->productionCenter, c.production);
  EXPECT_EQ(parsed.options->stagingCenter, c.staging);
  // The folder is compared as text, and an absent one stays distinct from an empty one.
  EXPECT_EQ(parsed.options->resources ? std::optional<std::string>(parsed.options->resources->string()) : std::nullopt,
            c.resources);
  // Also shows that options used up by the shell, such as the centres, are not passed on.
  EXPECT_EQ(parsed.options->arguments, c.modelArguments);
}

// A value may follow as the next argument or after "=". A centre must be a bare origin: a port is
// accepted, but http, a trailing slash, an upper-case host or a user name is refused. In the
// resources case "--staging" is taken as the folder, so the model's arguments stay empty.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        OptionsCase{.name = "Defaults"},
        OptionsCase{.name = "Staging", .arguments = {"--staging"}, .modelArguments = {"--staging"}},
        OptionsCase{.name = "StagingIsMatchedExactly", .arguments = {"--Staging"}, .error = "unknown argument"},
        OptionsCase{.name = "StagingWithAValueIsNotStaging", .arguments = {"--staging=yes"}, .error = "unknown argument"},
        OptionsCase{.name = "Centres",
                    .arguments = {"--production-center", "https://127.0.0.1:8443", "--staging-center=https://stage.example"},
                    .production = "https://127.0.0.1:8443",
                    .staging = "https://stage.example"},
        OptionsCase{.name = "CentreNotHttps",
                    .arguments = {"--production-center", "http://center.example"},
                    .error = "bare https origin"},
        OptionsCase{.name = "CentreWithAPath",
                    .arguments = {"--staging-center", "https://center.example/"},
                    .error = "bare https origin"},
        OptionsCase{.name = "CentreUpperCase",
                    .arguments = {"--staging-center", "https://Center.example"},
                    .error = "bare https origin"},
        OptionsCase{.name = "CentreWithCredentials",
                    .arguments = {"--production-center", "https://a@center.example"},
                    .error = "bare https origin"},
        OptionsCase{.name = "CentreWithoutValue", .arguments = {"--production-center"}, .error = "needs a value"},
        // An option's value is never read as "--staging".
        OptionsCase{.name = "ResourcesNamedLikeAnOption", .arguments = {"--resources", "--staging"}, .resources = "--staging"},
        OptionsCase{.name = "EmptyResources", .arguments = {"--resources="}, .error = "needs a folder"},
        OptionsCase{.name = "Unknown", .arguments = {"--verbose"}, .error = "unknown argument \"--verbose\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
