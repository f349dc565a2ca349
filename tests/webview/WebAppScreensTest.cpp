// Every screen of the web application under the display: screenshots kept in
// the build folder and compared with the checked-in references, and every
// screen usable at the main window's smallest size.
//
// QUORVANE_UPDATE_REFERENCES=1 writes the screenshots as the new references.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/webview/WebAppFixture.h"
// After the project's headers: the X11 headers it pulls in define plain words such as Status.
#include "tests/application/Screenshots.h"

using platform::Json;
using webapp_testing::App;

namespace {

namespace fs = std::filesystem;

struct Shot {
  cairo_surface_t* surface = nullptr;
  bool done = false;
};

// The view's visible area; null when the engine gave none.
GdkPixbuf* snapshot(platform::WebView& view) {
  auto shot = std::make_shared<Shot>();
  auto* keep = new std::shared_ptr<Shot>(shot);  // owned by the callback, which always comes
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(platform::WebKitWebLayer::widget(view)), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> owned(static_cast<std::shared_ptr<Shot>*>(data));
        (*owned)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*owned)->done = true;
      },
      keep);
  if (!webview_testing::runUntil([&] { return shot->done; }) || !shot->surface) return nullptr;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_surface(shot->surface, 0, 0, cairo_image_surface_get_width(shot->surface),
                                                  cairo_image_surface_get_height(shot->surface));
  cairo_surface_destroy(shot->surface);
  return pixels;
}

struct Screens : App {
  // Brings the page to `screen` in a settled state: no focus, top of the page, fonts in.
  void settle(const std::string& name) {
    value(page(), "document.activeElement?.blur(); window.scrollTo(0, 0); await document.fonts.ready; return true;");
    ASSERT_TRUE(becomes(page(), "document.body.dataset.screen === " + literal(name)));
    // Two frames, so that what changed last is painted.
    value(page(), "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  }

  // Keeps the screenshot in the build folder and compares it with its reference.
  void compare(const std::string& name) {
    GdkPixbuf* shot = snapshot(page());
    ASSERT_NE(shot, nullptr) << name;
    fs::create_directories(QUORVANE_SCREENSHOTS);
    gdk_pixbuf_save(shot, (fs::path(QUORVANE_SCREENSHOTS) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    auto comparison = application_testing::matchesReference(shot, name);
    g_object_unref(shot);
    EXPECT_TRUE(comparison.same) << name << ": " << comparison.detail;
  }

  // Every screen, signed in, with what a user would see in it.
  void visitEach(const std::function<void(const std::string&)>& at) {
    settle("signin");
    at("signin");
    signIn();

    model->answers["discoverHardwareAsync"] = [](const auto&) {
      return Json::array({{{"id", "P-1"}, {"name", "K7 翻译耳机"}, {"rssi", -48}, {"serial", "K7A1"}}});
    };
    model->answers["getUsbAttachmentAsync"] = [](const auto&) { return Json{{"attached", true}, {"serial", "K7A1"}}; };
    model->answers["getHeadsetReadinessAsync"] = [](const auto&) {
      return Json{{"bluetooth", "on"}, {"usbAdapter", "attached"}, {"microphone", "granted"}, {"speakerVolume", nullptr}};
    };
    model->publish({{"connected", true}, {"hardwareState", "ready"}, {"usbAttached", true}, {"usbDeviceSerial", "K7A1"},
                    {"hardwareMetrics", {{"rxPackets", 1200}, {"txPackets", 1180}, {"rssi", -50}}},
                    {"startBlockedReason", ""}});
    go("headset");
    click("#headset-discover");
    ASSERT_TRUE(shows("#headset-candidates", "K7 翻译耳机"));
    ASSERT_TRUE(shows("#headset-usb", "K7A1"));
    settle("headset");
    at("headset");

    model->publish({{"translating", true}, {"cloudState", "READY"}, {"remainingSeconds", 540}, {"elapsedSeconds", 60},
                    {"peerVoiceChoices", {"warm", "bright"}}, {"peerVoice", "warm"}, {"peerVoiceMode", "preset"},
                    {"turns", Json::array({{{"id", "T1"}, {"lane", "local"}, {"source_text", "你好，请问会议几点开始？"},
                                            {"translated_text", "Hello, what time does the meeting start?"},
                                            {"source_complete", true}, {"translation_complete", true}},
                                           {{"id", "T2"}, {"lane", "peer"}, {"source_text", "It starts at three."},
                                            {"translated_text", "三点开始。"}, {"source_complete", true},
                                            {"translation_complete", false}}})}});
    go("translate");
    ASSERT_TRUE(shows("#tr-captions", "三点开始"));
    ASSERT_TRUE(becomes(page(), "[...document.querySelectorAll('#tr-peer option')].some(o => o.value === 'ja')"));
    settle("translate");
    at("translate");
    model->publish({{"translating", false}, {"cloudState", "STOPPED"}, {"lastStopReason", "user_stop"}});

    model->answers["readHistoryAsync"] = [](const auto&) {
      return Json::array({{{"id", "live_a"}, {"historyMode", "call"}, {"startedAt", 1.7e12}, {"endedAt", 1.7e12 + 6e4},
                           {"localLanguage", "zh"}, {"peerLanguage", "en"},
                           {"turns", Json::array({{{"id", "A"}, {"lane", "local"}, {"source_text", "早上好"},
                                                   {"translated_text", "Good morning"}}})}},
                          {{"id", "live_b"}, {"historyMode", "face"}, {"startedAt", 1.6e12}, {"endedAt", 1.6e12 + 6e4},
                           {"localLanguage", "zh"}, {"peerLanguage", "ja"}, {"turns", Json::array()}}});
    };
    go("history");
    ASSERT_TRUE(becomes(page(), "document.querySelectorAll('#history-list [data-record-id]').length === 2"));
    click("[data-record-id='live_a'] [data-test='history-open']");
    ASSERT_TRUE(shows("#history-detail-turns", "Good morning"));
    // Dates are shown in local time: pin them so the picture does not follow the clock's zone.
    value(page(), "for (const m of document.querySelectorAll('#history-list .meta, #history-detail-title'))"
                  "  m.textContent = m.textContent.replace(/\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d/, '2024-01-01 08:00');"
                  "return true;");
    settle("history");
    at("history");

    model->answers["getVoiceSampleAsync"] = [](const auto&) {
      return Json(Json{{"state", "ready"}, {"message", ""}, {"origin", "recorded"}, {"elapsedMs", 15000}, {"targetMs", 15000},
                       {"quality", {{"durationMs", 15000}, {"rmsDbfs", -22.4}, {"peakDbfs", -3.1}, {"clippedFraction", 0.0},
                                    {"activeFraction", 0.71}, {"acceptable", true}, {"issues", Json::array()}}}}
                      .dump());
    };
    go("voice");
    ASSERT_TRUE(shows("#voice-verdict", "样本合格"));
    settle("voice");
    at("voice");

    model->answers["checkAudioPathAsync"] = [](const auto&) {
      return Json{{"input", "内置麦克风"}, {"output", "内置扬声器"}, {"inputVolume", 80}, {"outputVolume", 60}};
    };
    go("room");
    click("#path-read");
    ASSERT_TRUE(shows("#path-devices", "内置扬声器"));
    settle("room");
    at("room");

    go("settings");
    ASSERT_TRUE(shows("#settings-version", "协议 2"));
    settle("settings");
    at("settings");

    model->answers["getSnapshotAsync"] = [](const auto&) -> Json { throw DesktopFailure("应用正在退出"); };
    reload();
    ASSERT_TRUE(becomes(page(), "document.querySelector('#error-panel')?.hidden === false"));
    value(page(), "await document.fonts.ready; return true;");
    at("error");
  }
};

TEST_F(Screens, EachScreenLooksAsItsReference) {
  visitEach([&](const std::string& name) { compare(name); });
}

// A small screen's window: 480 × 640, the size rule's unit of 160.
struct SmallScreens : Screens {
  SmallScreens() {
    width = 480;
    height = 640;
  }
};

TEST_F(SmallScreens, EachScreenIsUsable) {
  ASSERT_EQ(value(page(), "return [window.innerWidth, window.innerHeight];"), Json::array({480, 640}));
  visitEach([&](const std::string& name) {
    // Nothing runs off the side, and every control that is shown can be reached.
    auto outside = value(page(),
                         "const width = document.documentElement.clientWidth; const out = [];"
                         "if (document.documentElement.scrollWidth > width) out.push('page ' + document.documentElement.scrollWidth);"
                         "for (const e of document.querySelectorAll('button, input, select, summary')) {"
                         "  const r = e.getBoundingClientRect(); if (!r.width && !r.height) continue;"
                         "  if (r.left < 0 || r.right > width + 0.5) out.push(e.id || e.textContent);"
                         "}"
                         "return out;");
    EXPECT_EQ(outside, Json::array()) << name;
  });
}

}  // namespace
