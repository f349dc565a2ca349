// The web application's screens driven through their DOM, as a user would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "tests/webview/WebAppFixture.h"

using platform::Json;
using webapp_testing::App;

namespace {

using Args = std::vector<std::string>;

// Covers three stages in order: a refused token, an accepted one, then a reload with the model
// still signed in. The last stage needs the account from the second, so the order of the steps
// matters.
TEST_F(App, SignInConfiguresTheModelForThisCentreAndSurvivesAReload) {
  EXPECT_EQ(screen(), "signin");
  EXPECT_EQ(text("#signin-center"), centre.origin());
  EXPECT_TRUE(hidden("#nav"));

  // A refused account stays on the sign-in screen with the model's message.
  enter("#signin-user", "li.lei");
  enter("#signin-org", "org-7");
  // This attempt also reaches the model, which refuses it, so the accepted sign-in further down is
  // configureAsync call number 2.
  enter("#signin-token", "bad");
  click("#signin-submit");
  ASSERT_TRUE(shows("#notice-text", "请登录并使用有效的 HTTPS Center"));
  EXPECT_EQ(screen(), "signin");

  // The spaces around the token are deliberate. The page has to trim them, because "tok-secret" is
  // expected both in the model's arguments and in the Authorization header.
  enter("#signin-token", "  tok-secret ");
  click("#signin-submit");
  ASSERT_TRUE(becomes(page(), "document.body.dataset.screen === 'translate'"));
  EXPECT_EQ(waitFor("configureAsync", 2), (Args{"li.lei", "org-7", centre.origin(), "tok-secret"}));
  EXPECT_FALSE(hidden("#nav"));

  // The page reloads while the model is still signed in: it carries on, and its
  // centre requests still carry the account.
  reload();
  // The `?.` covers the moment during a reload when the document has no body yet. Without it the
  // expression would throw instead of being false.
  ASSERT_TRUE(becomes(page(), "document.body?.dataset.ready === 'true' && document.body.dataset.screen === 'translate'"));
  // Waits until a languages request is on record, so that the header loop below cannot pass simply
  // because the list is empty.
  ASSERT_TRUE(webview_testing::runUntil([&] {
    for (const auto& r : centre.requests())
      if (r.path == "/api/live-translation/languages") return true;
    return false;
  }));
  // Goes through all recorded requests, not just the languages one, so a request sent without the
  // account fails here and names its path.
  for (const auto& r : centre.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret") << r.path;
    EXPECT_EQ(r.header("X-Org-ID"), "org-7") << r.path;
  }
}

// The organisation is the one field left blank, which shows that a single missing value out of
// three is enough to stop the sign-in.
TEST_F(App, AnEmptyFieldIsRefusedBeforeAnythingIsSent) {
  enter("#signin-user", "li.lei");
  enter("#signin-token", "tok");
  click("#signin-submit");
  ASSERT_TRUE(shows("#notice-text", "请填写用户、企业和访问令牌"));
  // Checked after the notice has appeared. By then the submit has been handled, so an empty list
  // means that configureAsync was not called.
  EXPECT_TRUE(model->argsOf("configureAsync").empty());
}

TEST_F(App, AWechatSignInThatTheCentreDoesNotOfferSaysSo) {
  click("#signin-wechat");
  // The expected text comes from the constant itself, so rewording the message does not break this
  // test.
  ASSERT_TRUE(shows("#notice-text", DesktopWeb::kWechatUnavailable));
  EXPECT_EQ(screen(), "signin");
  EXPECT_EQ(web->embedded(), nullptr);
}

TEST_F(App, TheHeadsetIsFoundConnectedAndShownWithItsMetrics) {
  signIn();
  // The answer is put in place before the click, because the scan's reply is what fills the
  // candidate list.
  model->answers["discoverHardwareAsync"] = [](const auto&) {
    return Json::array({{{"id", "P-1"}, {"name", "K7 翻译耳机"}, {"rssi", -48}, {"serial", "K7A1"}, {"likelyK7", true}}});
  };
  go("headset");
  click("#headset-discover");
  ASSERT_TRUE(shows("#headset-candidates", "K7 翻译耳机"));
  EXPECT_TRUE(shows("#headset-candidates", "-48 dBm"));

  click("#headset-connect");
  waitFor("connectAsync");
  // The click just sends the command. The test then plays the hardware's part by publishing the
  // connected state, and the texts checked below come from that state.
  model->publish({{"connected", true}, {"hardwareState", "ready"}, {"hardwareMetrics", {{"rxPackets", 1200}, {"rssi", -50}}}});
  ASSERT_TRUE(shows("#headset-state", "已就绪"));
  EXPECT_TRUE(shows("#headset-metrics", "rxPackets"));
  EXPECT_TRUE(shows("#headset-metrics", "1200"));
  // Once the headset is connected, the connect button must be disabled so that a second connect
  // cannot be sent.
  EXPECT_EQ(on("#headset-connect", "return e.disabled;"), Json(true));

  // The adapter is plugged in: the page asks which one.
  model->answers["getUsbAttachmentAsync"] = [](const auto&) { return Json{{"attached", true}, {"serial", "K7A1"}}; };
  // The event says that something is attached but carries no serial. "K7A1" can therefore only
  // come from getUsbAttachmentAsync, whose answer has to be set before the event.
  model->emit("headset.usb", {{"attached", true}});
  ASSERT_TRUE(shows("#headset-usb", "已插入（K7A1）"));
  model->emit("headset.usb", {{"attached", false}});
  model->answers["getUsbAttachmentAsync"] = [](const auto&) { return Json{{"attached", false}, {"serial", ""}}; };
  ASSERT_TRUE(shows("#headset-usb", "未插入"));

  model->publish({{"connected", false}, {"hardwareState", "error"}, {"hardwareDetail", "耳机音频中断"}});
  ASSERT_TRUE(shows("#headset-state", "连接出错"));
  EXPECT_TRUE(shows("#headset-detail", "耳机音频中断"));
  // The published state already says the headset is not connected, yet the button must still send
  // the disconnect command after an error.
  click("#headset-disconnect");
  waitFor("disconnectAsync");
}

TEST_F(App, AFailedScanShowsTheLinksMessage) {
  signIn();
  // The lambda needs its explicit Json return type: its body only throws, so the type would
  // otherwise be deduced as void.
  model->answers["discoverHardwareAsync"] = [](const auto&) -> Json { throw K7MacSDK::K7HardwareError("正在搜索耳机，请稍候"); };
  go("headset");
  click("#headset-discover");
  ASSERT_TRUE(shows("#notice-text", "正在搜索耳机，请稍候"));
  // A failed scan must release its button, otherwise the user could not try again without
  // reloading the page.
  EXPECT_EQ(on("#headset-discover", "return e.disabled;"), Json(false));
}

// The state of a call that runs, with captions.
Json running(Json turns) {
  return Json{{"translating", true}, {"cloudState", "READY"}, {"remainingSeconds", 599}, {"elapsedSeconds", 61},
              {"startBlockedReason", ""}, {"turns", std::move(turns)}};
}

// `complete` sets both flags together. A turn whose source is finished while its translation still
// runs cannot be built with this helper.
Json turn(const std::string& id, const std::string& lane, const std::string& source, const std::string& translated,
          bool complete) {
  return Json{{"id", id}, {"lane", lane}, {"source_text", source}, {"translated_text", translated},
              {"source_complete", complete}, {"translation_complete", complete}};
}

TEST_F(App, ACallStartsFromTheCentresSessionShowsGrowingCaptionsAndStops) {
  signIn();
  // The peer language is switched to "ja" later in this test, so that option has to be in the list
  // first.
  ASSERT_TRUE(becomes(page(), "[...document.querySelectorAll('#tr-peer option')].some(o => o.value === 'ja')"));
  // Changes the model's state in place and returns that same state, so the reply and a later read
  // of the state agree.
  model->answers["startAsync"] = [this](const auto&) {
    model->state.merge_patch({{"translating", true}, {"cloudState", "CONNECTING"}});
    return model->state;
  };
  click("#tr-start");
  auto started = waitFor("startAsync");
  ASSERT_EQ(started.size(), 1u);
  // Both sides are compared as parsed JSON, so key order and spacing in the text sent to the model
  // do not matter.
  EXPECT_EQ(Json::parse(started[0]), webapp_testing::centreSession());  // a call: nothing added
  // Collects the session requests to prove that one click creates exactly one session. A page that
  // sent two would fail the size check.
  std::vector<testing_support::ReceivedRequest> creations;
  for (const auto& r : centre.requests())
    if (r.path == "/api/live-translation/sessions") creations.push_back(r);
  ASSERT_EQ(creations.size(), 1u);
  auto asked = Json::parse(creations[0].body);
  EXPECT_EQ(asked["mode"], 2);
  EXPECT_EQ(asked["local_language"], "zh");
  EXPECT_EQ(asked["peer_language"], "en");
  // An ordinary call leaves this key out altogether. The face-to-face test below expects
  // "conversation" under the same key in what startAsync receives.
  EXPECT_FALSE(asked.contains("interaction_mode"));
  EXPECT_EQ(creations[0].header("Authorization"), "Bearer tok-secret");
  ASSERT_TRUE(shows("#tr-status", "正在连接翻译"));

  model->publish(running(Json::array({turn("T1", "local", "你好", "", false)})));
  ASSERT_TRUE(shows("#tr-captions", "你好"));
  EXPECT_TRUE(shows("#tr-status", "翻译中"));
  EXPECT_TRUE(shows("#tr-remaining", "剩余 9:59"));
  EXPECT_TRUE(shows("#tr-elapsed", "已用 1:01"));
  // Keeps a reference to the turn's element in the page. The identity check below works as long as
  // the page is not reloaded in between.
  value(page(), "window.firstTurn = document.querySelector('[data-turn-id=\"T1\"]'); return true;");

  // The turn grows and is replaced in place; the other side's turn follows it.
  model->publish({{"turns", Json::array({turn("T1", "local", "你好，世界", "Hello, world", true),
                                          turn("T2", "peer", "Nice to meet you", "很高兴认识你", false)})}});
  // T2's translation is new in this state, so seeing it shows that the update has been drawn
  // before the turns are examined.
  ASSERT_TRUE(shows("#tr-captions", "很高兴认识你"));
  // `===` compares elements, not text: it is true only if T1's element was updated rather than
  // rebuilt. Everything is read in one script, so the values belong to the same moment.
  EXPECT_EQ(value(page(), "const turns = [...document.querySelectorAll('#tr-captions .turn')];"
                          "return {same: turns[0] === window.firstTurn, ids: turns.map(t => t.dataset.turnId),"
                          "lanes: turns.map(t => t.className),"
                          "first: [turns[0].querySelector('.source').textContent, turns[0].querySelector('.translated').textContent]};"),
            (Json{{"same", true}, {"ids", {"T1", "T2"}}, {"lanes", {"turn local", "turn peer"}},
                  {"first", {"你好，世界", "Hello, world"}}}));

  // Mid-call the peer language changes through the running session.
  model->answers["setLanguagesAsync"] = [this](const std::vector<std::string>& args) {
    model->state.merge_patch({{"localLanguage", args.at(0)}, {"peerLanguage", args.at(1)}});
    return model->state;
  };
  enter("#tr-peer", "ja");
  EXPECT_EQ(waitFor("setLanguagesAsync"), (Args{"zh", "ja"}));
  // Outside a call the language controls go through setDraftSettingsAsync, as the DraftLanguage
  // case below shows. During a call that path must stay unused.
  EXPECT_TRUE(model->argsOf("setDraftSettingsAsync").empty());

  model->answers["stopAsync"] = [this](const auto&) {
    model->state.merge_patch({{"translating", false}, {"cloudState", "STOPPED"}, {"lastStopReason", "user_stop"}});
    return model->state;
  };
  click("#tr-stop");
  EXPECT_EQ(waitFor("stopAsync"), (Args{"user_stop"}));
  ASSERT_TRUE(shows("#tr-status", "已结束翻译"));
  EXPECT_EQ(on("#tr-start", "return e.disabled;"), Json(false));
  EXPECT_TRUE(shows("#tr-captions", "很高兴认识你"));  // the last call's captions stay readable
}

TEST_F(App, ACentreThatRefusesTheSessionStartsNothing) {
  signIn();
  // Replaces the centre's answers after the sign-in. Just the sessions path is refused; other
  // requests still get the standard answers, so the rest of the page keeps working.
  setCentre([](const testing_support::ReceivedRequest& r) -> testing_support::CannedResponse {
    if (r.path == "/api/live-translation/sessions") return {429, {}, R"({"message":"本月翻译时长已用完"})"};
    return App::standardCentre(r);
  });
  click("#tr-start");
  ASSERT_TRUE(shows("#notice-text", "本月翻译时长已用完"));
  // The model is started with the session the centre returns, so without a session there is
  // nothing to start it with.
  EXPECT_TRUE(model->argsOf("startAsync").empty());
  EXPECT_EQ(on("#tr-start", "return e.disabled;"), Json(false));
}

TEST_F(App, AFaceToFaceConversationTalksAndListens) {
  signIn();
  model->answers["startAsync"] = [this](const auto&) {
    model->state.merge_patch({{"translating", true}, {"cloudState", "READY"}, {"conversationMode", "listen"}});
    return model->state;
  };
  // The mode is set before the kind, because choosing "conversation" disables the mode control.
  // The value 0 is deliberately not the one the session must be created with.
  enter("#tr-mode", "0");
  enter("#tr-kind", "conversation");
  ASSERT_TRUE(becomes(page(), "document.querySelector('#tr-mode').disabled"));
  click("#tr-start");
  auto started = waitFor("startAsync");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Json::parse(started[0])["interaction_mode"], "conversation");
  // Holds the mode of the last session request as JSON text. It stays empty if no request was
  // sent, which fails the comparison. A mode sent as a string would fail too, since its dump
  // includes quotes.
  std::string modeAsked;
  for (const auto& r : centre.requests())
    if (r.path == "/api/live-translation/sessions") modeAsked = Json::parse(r.body)["mode"].dump();
  EXPECT_EQ(modeAsked, "2");  // face to face needs both lanes

  ASSERT_TRUE(becomes(page(), "!document.querySelector('#tr-conversation').hidden"));
  EXPECT_TRUE(shows("#tr-conversation-mode", "收听对方中"));
  click("#tr-talk");
  EXPECT_EQ(waitFor("setConversationModeAsync"), (Args{"talk"}));
  // The label is expected to follow the published mode, so the test publishes what the model would
  // report once the command has taken effect.
  model->publish({{"conversationMode", "talk"}});
  ASSERT_TRUE(shows("#tr-conversation-mode", "请说话"));
  click("#tr-listen");
  // The second call is awaited because "talk" was the first. Waiting for one call would be
  // satisfied by the earlier command.
  EXPECT_EQ(waitFor("setConversationModeAsync", 2), (Args{"listen"}));
  model->publish({{"conversationMode", "draining-talk"}});
  ASSERT_TRUE(shows("#tr-conversation-mode", "正在翻译你的话"));
}

// One row of the table: `value` is entered into the control at `selector`, then `method` must
// receive exactly `args`. `name` becomes part of the test's name, so it must be unique and use
// only characters GoogleTest accepts there.
struct ControlCase {
  const char* name;
  const char* selector;
  const char* value;
  const char* method;
  std::vector<std::string> args;
};

// App already is a test fixture, so the parameter is added through WithParamInterface.
// TestWithParam would bring in a second ::testing::Test base.
class Controls : public App, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Controls, AControlSendsItsCommand) {
  signIn();
  // The voice options must be in place before a case selects one of them, such as "preset:bright".
  ASSERT_TRUE(becomes(page(), "document.querySelectorAll('#tr-voice option').length === 3"));
  // Opens the collapsible panel, as a user would have to before reaching the controls inside it.
  click("#tr-voice-panel summary");
  enter(GetParam().selector, GetParam().value);
  EXPECT_EQ(waitFor(GetParam().method), GetParam().args);
}

// Speeds and gains go out as a local and peer pair, so the untouched side appears as "1". Gains
// are entered in percent and sent as factors: 25 for the peer becomes {"1", "0.25"}. A voice is
// split at the colon and sent in reverse order: "preset:bright" becomes {"bright", "preset"}.
// Draft settings are mode, local language, peer language.
INSTANTIATE_TEST_SUITE_P(
    Translation, Controls,
    ::testing::Values(ControlCase{"LocalSpeed", "#tr-speed-local", "1.2", "setPlaybackSpeedsAsync", {"1.2", "1"}},
                      ControlCase{"PeerSpeed", "#tr-speed-peer", "0.85", "setPlaybackSpeedsAsync", {"1", "0.85"}},
                      ControlCase{"LocalGain", "#tr-gain-local", "150", "setGainAsync", {"1.5", "1"}},
                      ControlCase{"PeerGain", "#tr-gain-peer", "25", "setGainAsync", {"1", "0.25"}},
                      ControlCase{"SpeakerGain", "#tr-speaker-gain", "50", "setSpeakerGainAsync", {"0.5"}},
                      ControlCase{"PresetVoice", "#tr-voice", "preset:bright", "setPeerVoiceAsync", {"bright", "preset"}},
                      ControlCase{"RealtimeVoice", "#tr-voice", "realtime:default", "setPeerVoiceAsync", {"default", "realtime"}},
                      ControlCase{"DraftLanguage", "#tr-local", "ja", "setDraftSettingsAsync", {"2", "ja", "en"}},
                      ControlCase{"DraftMode", "#tr-mode", "1", "setDraftSettingsAsync", {"1", "zh", "en"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(App, ARefusedSettingGoesBackToWhatTheSessionHolds) {
  signIn();
  // The value entered below, 180, lies within the range this message names. The refusal therefore
  // comes from the model's answer and not from a range check in the page.
  model->answers["setGainAsync"] = [](const auto&) -> Json { throw QuorvaneLiveError("译声音量须为 25%–200%"); };
  click("#tr-voice-panel summary");
  enter("#tr-gain-peer", "180");
  ASSERT_TRUE(shows("#notice-text", "译声音量须为 25%–200%"));
  // The session's gain is still 1, so the control must return from 180 to 100. Otherwise it would
  // show a volume that is not in use.
  ASSERT_TRUE(becomes(page(), "document.querySelector('#tr-gain-peer').value === '100'"));
  EXPECT_TRUE(shows("#tr-gain-peer-value", "100%"));
}

TEST_F(App, TheCaptionPanelIsShownAndHidden) {
  signIn();
  // Both answers change the state without publishing it and return null, so the reply itself does
  // not tell the page the new visibility.
  model->answers["showOverlayAsync"] = [this](const auto&) { model->state["overlayVisible"] = true; return Json(nullptr); };
  model->answers["hideOverlayAsync"] = [this](const auto&) { model->state["overlayVisible"] = false; return Json(nullptr); };
  click("#tr-overlay");
  ASSERT_TRUE(shows("#tr-overlay", "隐藏字幕窗"));
  click("#tr-overlay");
  ASSERT_TRUE(shows("#tr-overlay", "显示字幕窗"));
  // One button serves both commands. The counts show that the two clicks sent one command each,
  // and that neither sent both.
  EXPECT_EQ(model->argsOf("showOverlayAsync").size(), 1u);
  EXPECT_EQ(model->argsOf("hideOverlayAsync").size(), 1u);
}

// Times are in milliseconds, so each record lasts one minute. The id doubles as the server session
// id.
Json record(const std::string& id, double startedAt, Json turns) {
  return Json{{"id", id}, {"historyMode", "call"}, {"serverSessionId", id}, {"startedAt", startedAt},
              {"endedAt", startedAt + 60000}, {"stopReason", "user_stop"}, {"localLanguage", "zh"},
              {"peerLanguage", "en"}, {"turns", std::move(turns)}};
}

TEST_F(App, HistoryListsOpensDeletesAndClears) {
  signIn();
  // The older record is placed first on purpose. The list must show live_new (1.8e12) ahead of
  // live_old (1.7e12), so the order checked below cannot just be the order of the answer.
  Json records = Json::array({record("live_old", 1.7e12, Json::array({turn("A", "local", "早上好", "Good morning", true)})),
                              record("live_new", 1.8e12, Json::array({turn("B", "peer", "Thanks", "谢谢", true)}))});
  // Captures `records` by reference, so later deletions and additions in this test show up at the
  // next read.
  model->answers["readHistoryAsync"] = [&](const auto&) { return records; };
  // Really removes the record from the list. If it did not, a page that reads the history again
  // after deleting would still get two entries.
  model->answers["removeHistoryAsync"] = [&](const std::vector<std::string>& args) {
    Json kept = Json::array();
    for (const auto& r : records)
      if (r["id"] != args.at(0)) kept.push_back(r);
    records = kept;
    return Json(nullptr);
  };
  go("history");
  ASSERT_TRUE(becomes(page(), "document.querySelectorAll('#history-list [data-record-id]').length === 2"));
  EXPECT_EQ(value(page(), "return [...document.querySelectorAll('#history-list [data-record-id]')].map(e => e.dataset.recordId);"),
            Json::array({"live_new", "live_old"}));  // newest first

  click("[data-record-id='live_old'] [data-test='history-open']");
  ASSERT_TRUE(shows("#history-detail-turns", "Good morning"));
  click("[data-record-id='live_old'] [data-test='history-delete']");
  EXPECT_EQ(waitFor("removeHistoryAsync"), (Args{"live_old"}));
  ASSERT_TRUE(becomes(page(), "document.querySelectorAll('#history-list [data-record-id]').length === 1"));
  EXPECT_TRUE(hidden("#history-detail"));  // the open call is gone

  // A call saved meanwhile shows up when the count moves.
  records.push_back(record("live_next", 1.9e12, Json::array()));
  // Matches `records` at this point: live_new, which survived the deletion, and live_next, which
  // was just added.
  model->publish({{"historyCount", 2}});
  ASSERT_TRUE(becomes(page(), "document.querySelectorAll('#history-list [data-record-id]').length === 2"));

  click("#history-clear");
  EXPECT_TRUE(model->argsOf("clearHistoryAsync").empty());  // asks first
  // Nothing here empties `records` when clearHistoryAsync is called, so the empty history has to
  // be in place before the confirmation.
  model->answers["readHistoryAsync"] = [](const auto&) { return Json::array(); };
  click("#history-clear-confirm");
  waitFor("clearHistoryAsync");
  ASSERT_TRUE(shows("#history-list", "还没有通话记录"));
}

// Returns text because the voice sample travels as a JSON string, even inside the event's "json"
// field. `extra` is merged over the defaults: it can replace a key such as "message" or add one
// such as "quality".
std::string sampleText(const std::string& state, Json extra = Json::object()) {
  Json s{{"state", state}, {"message", ""}, {"origin", "recorded"}, {"elapsedMs", 0}, {"targetMs", 0}};
  s.merge_patch(extra);
  return s.dump();
}

TEST_F(App, AVoiceSampleIsRecordedGradedPlayedAndUploaded) {
  signIn();
  go("voice");
  // Opening the screen makes the page ask for the current sample. That request is awaited before
  // the test emits newer states.
  waitFor("getVoiceSampleAsync");
  enter("#voice-seconds", "20");
  click("#voice-record");
  EXPECT_EQ(waitFor("recordVoiceSampleAsync"), (Args{"20"}));
  model->emit("headset.voiceSample", {{"json", sampleText("recording", {{"elapsedMs", 5000}, {"targetMs", 20000}})}});
  ASSERT_TRUE(shows("#voice-state", "录制中"));
  // Progress is elapsed over target: 5000 of 20000 ms gives 0.25.
  EXPECT_EQ(on("#voice-progress", "return e.value;"), Json(0.25));
  EXPECT_EQ(on("#voice-play", "return e.disabled;"), Json(true));

  // The single issue, "too_quiet", is what the page must turn into the reason shown after the
  // verdict.
  Json quality{{"durationMs", 19800}, {"rmsDbfs", -44.5}, {"peakDbfs", -12.0}, {"clippedFraction", 0.0},
               {"activeFraction", 0.6}, {"acceptable", false}, {"issues", {"too_quiet"}}};
  model->emit("headset.voiceSample", {{"json", sampleText("ready", {{"elapsedMs", 20000}, {"targetMs", 20000}, {"quality", quality}})}});
  ASSERT_TRUE(shows("#voice-verdict", "样本不合格：声音太小"));
  EXPECT_TRUE(shows("#voice-quality", "-44.5 dBFS"));
  // A sample that failed the grading can still be played, so the user can hear what was wrong with
  // it.
  click("#voice-play");
  waitFor("playVoiceSampleAsync");

  // Without consent the model refuses; with it the receipt is shown.
  model->answers["uploadVoiceSampleAsync"] = [](const std::vector<std::string>& args) -> Json {
    if (args.at(1) != "true") throw QuorvaneLiveError("请先确认声音授权，再明确上传");
    return Json("voice_91");
  };
  enter("#voice-name", " 我的声音 ");
  click("#voice-upload");
  ASSERT_TRUE(shows("#notice-text", "请先确认声音授权，再明确上传"));
  check("#voice-consent", true);
  click("#voice-upload");
  EXPECT_EQ(waitFor("uploadVoiceSampleAsync", 2), (Args{"我的声音", "true"}));
  ASSERT_TRUE(shows("#voice-receipt", "voice_91"));

  // The model's own message of a failed recording is shown.
  model->emit("headset.voiceSample", {{"json", sampleText("empty", {{"message", "录音设备已变化，样本已丢弃"}})}});
  // The "empty" state covers a discarded recording too: the state text reads as not recorded, and
  // the message explains why.
  ASSERT_TRUE(shows("#voice-message", "录音设备已变化，样本已丢弃"));
  EXPECT_TRUE(shows("#voice-state", "未录制"));
  click("#voice-clear");
  waitFor("clearVoiceSampleAsync");
}

TEST_F(App, RoomAudioHoldsTheComputersAudioWhileItCaptures) {
  signIn();
  model->answers["beginExternalAudioAsync"] = [](const auto&) { return Json("0F8C2B6E-0000-4000-8000-00000000A1B2"); };
  // Room commands have their own table, whose functions take a Json object instead of a list of
  // strings. They are awaited with waitForRoom rather than waitFor.
  model->roomAnswers["path"] = [](const Json&) { return Json{{"input", "会议麦克风"}}; };
  go("room");
  click("#room-start");
  auto start = waitForRoom("start");
  // The turn id comes from the page's start command, and the events below must carry it. The
  // fallback "" makes a missing id fail the next check instead of throwing.
  const std::string turnId = start.value("turn", "");
  EXPECT_FALSE(turnId.empty());
  EXPECT_EQ(model->argsOf("beginExternalAudioAsync").size(), 1u);
  ASSERT_TRUE(shows("#room-capture", "开麦中"));

  // A frame of a half-scale sample: 1280 bytes of 16-bit PCM.
  std::string frame(1280, '\0');
  // Sets the high byte of the first little-endian sample: 0x4000 is 16384, and 16384 / 32768 is
  // 0.5. The other 639 samples are zero, so the expected level is the peak; an average would be
  // close to 0.
  frame[1] = 0x40;
  model->emit("room.audio", {{"audio", platform::base64::encode(platform::Bytes(frame.begin(), frame.end()))}, {"turn", turnId}});
  // A frame of another turn must be ignored. If it were counted, the page would show 2 frames
  // instead of 1.
  model->emit("room.audio", {{"audio", "AAAA"}, {"turn", "an older turn"}});
  ASSERT_TRUE(shows("#room-frames", "1 帧"));
  EXPECT_EQ(on("#room-level", "return e.value;"), Json(0.5));
  click("#room-path-check");
  ASSERT_TRUE(shows("#room-path", "会议麦克风"));
  model->emit("room.route", {{"headset", true}});
  ASSERT_TRUE(shows("#room-route", "私密耳机"));

  // The error names the current turn, so the page has to leave the capturing state by itself,
  // without a click.
  model->emit("room.error", {{"kind", "capture"}, {"turn", turnId}, {"message", "会议麦克风已断开，请检查设备后重新开麦"}});
  ASSERT_TRUE(shows("#room-error", "会议麦克风已断开，请检查设备后重新开麦"));
  EXPECT_TRUE(shows("#room-capture", "未开麦"));
  click("#room-release");
  waitForRoom("release");
  // The token returned by beginExternalAudioAsync must come back unchanged when the room is
  // released, so that the claim taken at the start is ended.
  EXPECT_EQ(waitFor("endExternalAudioAsync"), (Args{"0F8C2B6E-0000-4000-8000-00000000A1B2"}));
}

TEST_F(App, ARefusedRoomCaptureGivesTheClaimBack) {
  signIn();
  // The claim is taken before the capture is started. When the start then fails, the page must
  // return this token, or the computer's audio would stay held with nothing capturing.
  model->answers["beginExternalAudioAsync"] = [](const auto&) { return Json("TOKEN-1"); };
  model->roomAnswers["start"] = [](const Json&) -> Json { throw DesktopFailure("请检查麦克风权限并结束当前通话"); };
  go("room");
  click("#room-start");
  ASSERT_TRUE(shows("#notice-text", "请检查麦克风权限并结束当前通话"));
  EXPECT_EQ(waitFor("endExternalAudioAsync"), (Args{"TOKEN-1"}));
  EXPECT_TRUE(shows("#room-capture", "未开麦"));
}

TEST_F(App, TheAudioPathTestShowsTheDevicesAndTheLevel) {
  signIn();
  int levels = 0;
  // One method serves all path commands, told apart by the first argument. Level reads count up:
  // the first two report a running test at 0.25 and 0.5, the third a finished one at 0.75. Braced
  // lists are evaluated left to right, so `levels` is raised before the level is computed.
  model->answers["checkAudioPathAsync"] = [&](const std::vector<std::string>& args) -> Json {
    if (args.at(0) == "level") return Json{{"testing", ++levels < 3}, {"level", 0.25 * levels}};
    if (args.at(0) == "output") throw DesktopFailure("请先结束当前音频");
    // Gives a volume for the input and a mute flag for the output, so both ways of describing a
    // device appear in the one line checked below.
    return Json{{"input", "内置麦克风"}, {"output", "内置扬声器"}, {"inputVolume", 80}, {"outputMuted", true}};
  };
  go("room");
  click("#path-input");
  ASSERT_TRUE(shows("#path-devices", "麦克风：内置麦克风（音量 80%）；扬声器：内置扬声器（已静音）"));
  ASSERT_TRUE(shows("#path-state", "测试已结束"));  // polled until the test ended by itself
  // Exactly three reads: the page must stop polling once a reply says the test is over.
  EXPECT_EQ(levels, 3);
  EXPECT_EQ(on("#path-level", "return e.value;"), Json(0.75));
  click("#path-output");
  ASSERT_TRUE(shows("#notice-text", "请先结束当前音频"));
  click("#path-cancel");
  ASSERT_TRUE(shows("#path-state", "测试已停止"));
  // Looks at the last call, so a level read sent after the cancel would fail here.
  EXPECT_EQ(model->argsOf("checkAudioPathAsync").back(), (Args{"cancel"}));
}

TEST_F(App, SettingsRouteThePlaybackSaveTheOptionsAndSignOut) {
  signIn();
  go("settings");
  EXPECT_TRUE(shows("#settings-account", "li.lei · org-7"));
  EXPECT_TRUE(shows("#settings-version", "功能 3 · 协议 2"));
  check("#settings-mic-original", true);
  // Ticking one box sends four values together, not just the one that changed.
  EXPECT_EQ(waitFor("setPlaybackAsync"), (Args{"true", "true", "false", "true"}));

  check("#settings-retain-text", false);
  enter("#settings-requested-minutes", "30");
  click("#settings-save-options");
  auto saved = waitFor("setStartOptionsAsync");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], "li.lei");
  EXPECT_EQ(saved[1], "org-7");
  // The minutes entered are sent as seconds: 30 × 60 = 1800.
  EXPECT_EQ(Json::parse(saved[2]), (Json{{"retain_text", false}, {"requested_seconds", 1800}}));

  // Zero lies just below the allowed 1 to 240. The page refuses it by itself, so the call count
  // stays at the one earlier save.
  enter("#settings-requested-minutes", "0");
  click("#settings-save-options");
  ASSERT_TRUE(shows("#notice-text", "申请时长须为 1 至 240 分钟"));
  EXPECT_EQ(model->argsOf("setStartOptionsAsync").size(), 1u);

  // Clears "ready" in the state as part of the shutdown, so a page that reads the state afterwards
  // finds the model signed out.
  model->answers["shutdownAsync"] = [this](const auto&) { model->state["ready"] = false; return Json(nullptr); };
  click("#settings-signout");
  waitFor("shutdownAsync");
  ASSERT_TRUE(becomes(page(), "document.body.dataset.screen === 'signin'"));
  // The token must not remain in the form after signing out, where the next user of the computer
  // could submit it.
  EXPECT_EQ(on("#signin-token", "return e.value;"), Json(""));
  EXPECT_TRUE(hidden("#nav"));
}

TEST_F(App, ExitAsksTheApplicationToQuit) {
  signIn();
  go("settings");
  click("#settings-exit");
  // Waits for the count to reach one instead of reading it straight after the click, as the
  // request may take a moment to arrive.
  EXPECT_TRUE(webview_testing::runUntil([&] { return terminations == 1; }));
}

TEST_F(App, AStateThatCannotBeReadShowsTheErrorPanelAndAReloadRecovers) {
  // The page has already loaded once with a readable state, so the failure takes effect at the
  // reload that follows.
  model->answers["getSnapshotAsync"] = [](const auto&) -> Json { throw DesktopFailure("应用正在退出"); };
  reload();
  // While the panel does not exist the expression yields undefined, which is not equal to false,
  // so the wait goes on until the panel is there and visible.
  ASSERT_TRUE(becomes(page(), "document.querySelector('#error-panel')?.hidden === false"));
  EXPECT_TRUE(shows("#error-text", "应用正在退出"));
  // The working answer must be back before the reload button is clicked, or the page would run
  // into the same failure again.
  model->answers["getSnapshotAsync"] = [this](const auto&) { return model->state; };
  click("#error-reload");
  ASSERT_TRUE(becomes(page(), "document.body?.dataset.ready === 'true'"));
  EXPECT_TRUE(hidden("#error-panel"));
  // No account was signed in during this test, so recovery leads to the sign-in screen.
  EXPECT_EQ(screen(), "signin");
}

}  // namespace
