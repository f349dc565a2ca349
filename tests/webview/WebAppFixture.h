/*
 * Connects scripted parties to one page: `PageModel` answers its desktop commands, `centreAnswer`
 * answers the requests that reach the loopback server, and the helpers of `App` read and work its
 * DOM. SetUp fills the answer tables before it makes the host, because the page sends commands as
 * it starts. The test has to keep the main loop turning, as `becomes` and `runUntil` do, for
 * commands to arrive; the centre's answers run on the server's thread and so need `centreLock`.
 * State goes to the page either as the answer to a command or through `publish`.
 */
#pragma once
// The web application in the real WebKitGTK view, served by the real web
// host from the project's resources, against a scripted desktop model and a
// loopback web centre. Tests act as the user does: through the page's DOM.

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/DesktopWeb.h"
#include "app/shell/DesktopWebModel.h"
#include "platform/Errors.h"
#include "platform/linux/SoupHttpTransport.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewFixture.h"

namespace webapp_testing {

using platform::Json;

// Answers the page's commands from a table the test fills, records every
// command, and raises events when the test says so.
class PageModel final : public DesktopWebModel {
 public:
  using Answer = std::function<Json(const std::vector<std::string>& args)>;
  struct Call {
    std::string method;
    std::vector<std::string> args;
  };

  explicit PageModel(std::string center) : center_(std::move(center)) {}

  std::string center() const override { return center_; }
  void setEmit(EmitClosure emit) override { emitClosure_ = std::move(emit); }

  platform::Task<Json> call(std::string method, std::vector<std::string> args) override {
    // Recorded before the lookup, so a command without an answer is on record too; it resolves to
    // null. An answer that throws, as `configureAsync` does for "bad", fails the command instead.
    calls.push_back({method, args});
    auto answer = answers.find(method);
    if (answer == answers.end()) co_return Json(nullptr);
    co_return answer->second(args);
  }

  platform::Task<Json> roomCall(Json payload) override {
    roomCalls.push_back(payload);
    const std::string method = payload.value("method", "");
    auto answer = roomAnswers.find(method);
    if (answer == roomAnswers.end()) co_return Json(nullptr);
    co_return answer->second(payload);
  }

  void emit(const std::string& type, const Json& payload) {
    if (emitClosure_) emitClosure_(type, payload.dump());
  }

  // Merges `patch` into the state and sends it to the page.
  void publish(const Json& patch) {
    // A JSON merge patch: objects merge key by key, arrays are replaced whole, and null removes a
    // key. Publishing {"gain": {"local": 0.5}} leaves the peer gain at 1.0, and the page is then
    // sent the full state, not the patch.
    state.merge_patch(patch);
    emit("headset.state", state);
  }

  // The commands of one method, in order.
  std::vector<std::vector<std::string>> argsOf(const std::string& method) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& c : calls)
      if (c.method == method) found.push_back(c.args);
    return found;
  }

  std::map<std::string, Answer> answers;
  std::map<std::string, std::function<Json(const Json& payload)>> roomAnswers;
  std::vector<Call> calls;
  std::vector<Json> roomCalls;
  // Null until SetUp puts `freshState` in; commands answered with it return a copy of its value at
  // that moment.
  Json state;

 private:
  std::string center_;
  EmitClosure emitClosure_;
};

// A fresh model's state as the page reads it.
inline Json freshState() {
  return Json{{"ready", false},
              {"connected", false},
              {"translating", false},
              {"starting", false},
              {"cloudState", "STOPPED"},
              {"cloudDetail", ""},
              {"lastStopReason", ""},
              {"remainingSeconds", -1},
              {"elapsedSeconds", 0},
              {"startBlockedReason", "请先登录并准备企业"},
              {"mode", 2},
              {"localLanguage", "zh"},
              {"peerLanguage", "en"},
              {"conversationMode", "none"},
              {"peerVoice", ""},
              {"peerVoiceMode", "realtime"},
              {"peerVoiceChoices", Json::array()},
              {"turns", Json::array()},
              {"historyCount", 0},
              {"startOptions", Json::object()},
              {"playback", {{"micOriginal", false}, {"micTranslated", true}, {"spkOriginal", false}, {"spkTranslated", true}}},
              {"gain", {{"local", 1.0}, {"peer", 1.0}}},
              {"localPlaybackSpeed", 1.0},
              {"peerPlaybackSpeed", 1.0},
              {"hardwareState", "disconnected"},
              {"hardwareDetail", ""},
              {"hardwareMetrics", Json::object()},
              {"usbAttached", false},
              {"usbDeviceSerial", ""},
              {"externalAudioBusy", false},
              {"overlayVisible", false}};
}

// The session object the loopback centre hands out.
inline Json centreSession() {
  // In these braces a list made only of pairs led by a string becomes an object and any other list
  // an array: `lane_tickets` is an object, `voice_presets` the array ["warm", "bright"].
  return Json{{"id", "live_ab12"},
              {"selection", {{"mode", 2}, {"local_language", "zh"}, {"peer_language", "en"}, {"voice", "default"}}},
              {"approved_seconds", 600},
              {"model", "qwen3.5-livetranslate-demo"},
              {"lane_tickets", {{"local", "t-local"}, {"peer", "t-peer"}}},
              {"voice_presets", {"warm", "bright"}}};
}

struct App : webview_testing::Views {
  // The centre's answers; the server calls it on its own thread.
  using CentreAnswer = std::function<testing_support::CannedResponse(const testing_support::ReceivedRequest&)>;

  testing_support::TempFolder temp;
  // The lock and the answer are declared before the server, whose thread uses both: they exist
  // before it starts and outlive it.
  std::mutex centreLock;
  CentreAnswer centreAnswer = standardCentre;
  testing_support::LoopbackHttpsServer centre{[this](const testing_support::ReceivedRequest& r) {
    // Held while the answer runs, so requests are answered one at a time, and an answer must not
    // call `setCentre`, which takes the same non-recursive lock.
    std::lock_guard lock(centreLock);
    return centreAnswer(r);
  }};
  std::shared_ptr<PageModel> model = std::make_shared<PageModel>(centre.origin());
  int terminations = 0;
  std::shared_ptr<DesktopWeb> web;
  GtkWidget* window = nullptr;
  // The main window's content: 3:4, as the window size rule makes it.
  int width = 600;
  int height = 800;

  static testing_support::CannedResponse standardCentre(const testing_support::ReceivedRequest& r) {
    const platform::HttpHeaders json = {{"Content-Type", "application/json"}};
    if (r.path == "/api/live-translation/languages") {
      return {200, json, Json{{"languages", {{{"code", "zh"}, {"name", "中文"}}, {{"code", "en"}, {"name", "英语"}},
                                              {{"code", "ja"}, {"name", "日语"}}}}}.dump()};
    }
    if (r.path == "/api/live-translation/voices") {
      return {200, json, Json{{"voices", {{{"id", "warm"}, {"name", "温暖"}}, {{"id", "bright"}, {"name", "明亮"}}}}}.dump()};
    }
    if (r.path == "/api/live-translation/sessions" && r.method == "POST") return {200, json, centreSession().dump()};
    return {404, json, R"({"message":"没有这个接口"})"};
  }

  void setCentre(CentreAnswer answer) {
    std::lock_guard lock(centreLock);
    centreAnswer = std::move(answer);
  }

  void SetUp() override {
    Views::SetUp();
    if (IsSkipped()) return;
    model->state = freshState();
    model->answers["getSnapshotAsync"] = [this](const auto&) { return model->state; };
    // Takes at least four arguments, and a fourth one of "bad" makes the sign-in fail; the size is
    // tested first so that `args[3]` exists. On success the state changes without an event, and
    // the page learns of it from the returned value.
    model->answers["configureAsync"] = [this](const std::vector<std::string>& args) {
      if (args.size() < 4 || args[3] == "bad") throw QuorvaneLiveError("请登录并使用有效的 HTTPS Center");
      model->state.merge_patch({{"ready", true}, {"startBlockedReason", "请连接耳机并等待音频就绪"}});
      return model->state;
    };
    model->answers["getCapabilitiesAsync"] = [](const auto&) {
      return Json{{"supported", true}, {"featureVersion", 3}, {"protocolVersion", 2}};
    };
    model->answers["getUsbAttachmentAsync"] = [](const auto&) { return Json{{"attached", false}, {"serial", ""}}; };
    model->answers["getHeadsetReadinessAsync"] = [](const auto&) {
      return Json{{"bluetooth", "on"}, {"usbAdapter", "missing"}, {"microphone", "granted"}, {"speakerVolume", nullptr}};
    };
    model->answers["readHistoryAsync"] = [](const auto&) { return Json::array(); };
    model->answers["getVoiceSampleAsync"] = [](const auto&) {
      return Json(R"({"state":"empty","message":"","origin":"recorded","elapsedMs":0,"targetMs":0})");
    };
    model->roomAnswers["headset"] = [](const Json&) { return Json(false); };

    DesktopWeb::Environment environment;
    environment.web = layer;
    environment.resources = QUORVANE_APP_RESOURCES;
    environment.system.keychain = std::make_shared<platform::MemoryKeychain>();
    // A real transport, given the loopback server's certificate so that the host's HTTPS requests
    // to the centre are accepted.
    environment.system.http = std::make_shared<platform::SoupHttpTransport>(
        platform::HttpConfiguration{10, 0}, testing_support::TestCertificate::localhost().certificatePem);
    environment.system.links = std::make_shared<platform::RecordingLinkOpener>();
    environment.system.temporaryFolder = temp.path.string();
    environment.terminate = [this] { ++terminations; };
    web = DesktopWeb::make(model, environment);
    window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), platform::WebKitWebLayer::widget(web->view()));
    gtk_widget_show_all(window);
    windows.push_back(window);
    ASSERT_TRUE(loaded());
  }

  platform::WebView& page() { return web->view(); }

  // Loaded: the page has started, or it shows why it could not.
  bool loaded() {
    // The error panel counts as loaded too, so a test of a failed start gets past SetUp. The `?.`
    // keeps the condition false while the body or the panel does not exist yet.
    return becomes(page(), "document.body?.dataset.ready === 'true' || document.querySelector('#error-panel')?.hidden === false");
  }

  // A JSON string is also a script string literal, so quotes and backslashes in selectors or typed
  // text are escaped: a"b becomes "a\"b".
  static std::string literal(const std::string& text) { return Json(text).dump(); }

  // Runs `body` in the page with the element `selector` bound to `e`.
  Json on(const std::string& selector, const std::string& body) {
    return value(page(), "const e = document.querySelector(" + literal(selector) + ");"
                         "if (!e) throw new Error('no element ' + " + literal(selector) + ");" + body);
  }

  void click(const std::string& selector) {
    // Clicking a disabled control does nothing in a browser, so that case is reported and fails
    // the test instead of passing unnoticed.
    EXPECT_EQ(on(selector, "if (e.disabled) return 'disabled'; e.click(); return 'clicked';"), Json("clicked")) << selector;
  }

  // Types into a field or picks an option, as the user's input would.
  void enter(const std::string& selector, const std::string& text) {
    // Setting `value` from script fires no events, so the two that a user's input would cause are
    // sent by hand; they bubble, so that handlers on a parent see them too.
    on(selector, "e.focus(); e.value = " + literal(text) +
                     "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                     "e.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  }

  void check(const std::string& selector, bool checked) {
    // Clicks instead of setting `checked`, so that the page's handlers run, and does nothing when
    // the box is already as wanted.
    on(selector, std::string("if (e.checked !== ") + (checked ? "true" : "false") + ") e.click(); return true;");
  }

  std::string text(const std::string& selector) {
    auto v = on(selector, "return e.textContent;");
    return v.is_string() ? v.get<std::string>() : "";
  }

  bool shows(const std::string& selector, const std::string& expected) {
    // Polls, and takes an element that does not exist yet as not showing the text.
    return becomes(page(), "document.querySelector(" + literal(selector) + ")?.textContent.includes(" +
                               literal(expected) + ")");
  }

  // Reads the `hidden` attribute only; an element hidden by style or by its parent still gives
  // false.
  bool hidden(const std::string& selector) { return on(selector, "return e.hidden;") == Json(true); }

  std::string screen() { return value(page(), "return document.body.dataset.screen ?? '';").get<std::string>(); }

  // Waits for the `count`-th command of `method` and returns its arguments.
  std::vector<std::string> waitFor(const std::string& method, std::size_t count = 1) {
    // `count` starts at 1: for 2 the result is `found[1]`, the second call's arguments. If time
    // runs out the test is marked failed but goes on with an empty list, so a caller has to check
    // the size before indexing.
    EXPECT_TRUE(webview_testing::runUntil([&] { return model->argsOf(method).size() >= count; })) << method;
    auto found = model->argsOf(method);
    return found.size() >= count ? found[count - 1] : std::vector<std::string>{};
  }

  Json waitForRoom(const std::string& method) {
    EXPECT_TRUE(webview_testing::runUntil([&] {
      for (const auto& c : model->roomCalls)
        if (c.value("method", "") == method) return true;
      return false;
    })) << method;
    // Returns the first call of that method, even when later ones exist, and null if none came.
    for (const auto& c : model->roomCalls)
      if (c.value("method", "") == method) return c;
    return Json();
  }

  // Signs in as the user would and waits for the translation screen.
  void signIn() {
    enter("#signin-user", "li.lei");
    enter("#signin-org", "org-7");
    enter("#signin-token", "tok-secret");
    click("#signin-submit");
    // A fatal assertion only leaves this function; the calling test goes on.
    ASSERT_TRUE(becomes(page(), "document.body.dataset.screen === 'translate'"));
  }

  // Reloads the page and waits until the new document has started.
  void reload() {
    const std::string before = std::to_string(++loads);
    // The mark is lost with the old window, so the wait ends only in the new document. The reload
    // is put off by a timer to let this script return its result first.
    value(page(), "window.loadMark = " + before + "; setTimeout(() => location.reload(), 0); return true;");
    ASSERT_TRUE(becomes(page(), "window.loadMark !== " + before + " && document.readyState === 'complete'"));
  }
  int loads = 0;

  void go(const std::string& name) {
    click("#nav-" + name);
    ASSERT_TRUE(becomes(page(), "document.body.dataset.screen === " + literal(name)));
  }
};

}  // namespace webapp_testing
