// The main window and the caption panel drawn on the test display: the
// window shows the page at the size rule's size; the panel shows Chinese
// captions as cards updated in place, follows the newest one until the user
// scrolls, and only hides on close. Screenshots of both are compared with the
// checked-in references.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/DesktopModel.h"
#include "app/shell/DesktopWeb.h"
#include "app/shell/gtk/CaptionWindow.h"
#include "app/shell/gtk/MainWindow.h"
#include "platform/ApplicationActivity.h"
#include "platform/Json.h"
#include "platform/linux/GLibExecutor.h"
#include "platform/linux/WebKitWebLayer.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryUsbRegistry.h"
#include "platform/testing/SimulatedBluetooth.h"
#include "tests/application/Screenshots.h"
#include "tests/webview/WebViewFixture.h"

namespace {

using platform::Json;
using namespace application_testing;
using webview_testing::displayAvailable;
using webview_testing::runUntil;

// Lets everything pending run, drawing included.
void settle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  runUntil([&] { return std::chrono::steady_clock::now() >= until; });
}

Json turn(const char* lane, const char* source, const char* translation) {
  return {{"lane", lane}, {"source_text", source}, {"translated_text", translation}};
}

Json chineseCall() {
  return Json::array({turn("local", "Good morning, can you hear me?", "早上好，你能听到我说话吗？"),
                      turn("peer", "可以，声音很清楚。", "Yes, the sound is very clear."),
                      turn("local", "我们下午三点开会。", "We meet at three this afternoon.")});
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!displayAvailable()) GTEST_SKIP() << "no display could be started here";
    application = testApplication();
    ASSERT_NE(application, nullptr);
    auto services = DesktopModel::Services::standard({}, {});
    services.productionCenter = "https://center.example";
    services.makeCaptions = [this](DesktopModel::Weak weak) {
      auto panel = CaptionWindow::make(std::move(weak), defaults);
      captions = panel;
      return panel;
    };
    model = DesktopModel::make(std::move(services));
  }

  void TearDown() override {
    window.reset();
    web.reset();
    model.reset();
  }

  // One registered application for the whole program: the main window belongs to one.
  static GtkApplication* testApplication() {
    static GtkApplication* application = [] {
      GtkApplication* app = gtk_application_new("com.quorvane.mobile.tests", G_APPLICATION_NON_UNIQUE);
      return g_application_register(G_APPLICATION(app), nullptr, nullptr) ? app : nullptr;
    }();
    return application;
  }

  void publish(const Json& turns, bool translating = true) {
    model->handleSessionState({{"translating", translating}, {"purpose", "call"}, {"turns", turns}});
  }

  CaptionWindow& panel() { return *captions.lock(); }

  bool panelShown() {
    return captions.lock() && panel().window() && gtk_widget_get_mapped(panel().window());
  }

  GtkAdjustment* scroll() { return panel().adjustment(); }
  bool atTheEnd() {
    GtkAdjustment* a = scroll();
    return gtk_adjustment_get_value(a) >= gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a) - 1;
  }

  GtkWidget* firstCard() {
    auto cards = panel().cards();
    return cards.empty() ? nullptr : cards.front();
  }

  // One notch of the wheel over the list, as the display delivers it.
  void wheelOverThePanel() {
    GtkWidget* transcript = panel().transcript();
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(transcript)));
    event->scroll.direction = GDK_SCROLL_UP;
    event->scroll.x = 100;
    event->scroll.y = 100;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(transcript, event);
    gdk_event_free(event);
  }

  platform::GLibExecutor executor;
  platform::ScopedMainExecutor scope{executor};
  platform::SettableApplicationActivity activity{true};
  platform::ScopedApplicationActivity installedActivity{activity};
  platform::FakeAudioSystem audio{executor, true};
  platform::ScopedAudioSystem installedAudio{audio};
  platform::MemoryUsbRegistry usb{executor};
  platform::ScopedUsbRegistry installedUsb{usb};
  platform::SimulatedBluetooth bluetooth{executor};
  platform::ScopedBluetoothLayer installedBluetooth{bluetooth};
  std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
  GtkApplication* application = nullptr;
  std::shared_ptr<DesktopModel> model;
  std::weak_ptr<CaptionWindow> captions;
  std::shared_ptr<DesktopWeb> web;
  std::unique_ptr<MainWindow> window;
};

TEST_F(Windows, TheMainWindowShowsThePageAtTheRulesSize) {
  DesktopWeb::Environment environment;
  environment.web = std::make_shared<platform::WebKitWebLayer>();
  environment.resources = QUORVANE_TEST_RESOURCES;
  web = DesktopWeb::make(model, std::move(environment));
  window = std::make_unique<MainWindow>(application, web, [this](bool active) { activity.setActive(active); });
  window->present();
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window->window()); }));
  // The test display is 1280 × 1024 with no panels: (1024 − 32 − 37) / 4 = 238.
  EXPECT_EQ(window->contentSize(), (ContentSize{714, 952}));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window->window())));

  GdkPixbuf* pixels = nullptr;
  bool answered = runUntil([&] {
    if (pixels) g_object_unref(pixels);
    pixels = shootWindow(gtk_widget_get_window(window->window()));
    return showsAnsweredPage(pixels);
  });
  EXPECT_TRUE(answered) << "the page never showed its answered bar";
  auto shot = matchesReference(pixels, "main-window");
  g_object_unref(pixels);
  EXPECT_TRUE(shot.same) << shot.detail;

  // Closing hides it; the page and its view stay.
  platform::WebView* page = &web->view();
  gtk_window_close(GTK_WINDOW(window->window()));
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(window->window()));
  window->present();
  EXPECT_TRUE(gtk_widget_get_visible(window->window()));
  EXPECT_EQ(&web->view(), page);
}

TEST_F(Windows, ThePanelShowsChineseCaptionsAndOnlyHidesOnClose) {
  publish(chineseCall());
  model->toggleOverlay();
  ASSERT_TRUE(model->floating());
  ASSERT_TRUE(runUntil([&] { return panelShown(); }));
  GtkWindow* shown = GTK_WINDOW(panel().window());
  EXPECT_STREQ(gtk_window_get_title(shown), "实时字幕");
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(shown));
  EXPECT_FALSE(gtk_window_get_focus_on_map(shown));
  int width = 0, height = 0;
  gtk_window_get_size(shown, &width, &height);
  EXPECT_EQ(width, 410);
  EXPECT_EQ(height, 320);
  // First place: 440 left of the right edge and 70 above the bottom of 1280 × 1024.
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(panel().window()), &x, &y);
  EXPECT_EQ(x, 1280 - 440);
  EXPECT_EQ(y, 1024 - 70 - 320);

  // The cards are drawn once the local card's colour shows.
  GdkPixbuf* pixels = nullptr;
  bool drawn = runUntil([&] {
    if (pixels) g_object_unref(pixels);
    pixels = shootWindow(gtk_widget_get_window(panel().window()));
    return showsColour(pixels, 233, 238, 246);
  });
  ASSERT_TRUE(drawn) << "no card of the local side was drawn";
  settle();
  g_object_unref(pixels);
  // As GTK draws it: without a compositor, the test display's copy of a
  // window's edges is not reliably repainted after its first resize.
  pixels = drawWidget(panel().window());
  auto shot = matchesReference(pixels, "caption-panel");
  g_object_unref(pixels);
  EXPECT_TRUE(shot.same) << shot.detail;

  // The close button hides through the model, which the menus then follow.
  gtk_window_close(shown);
  settle();
  EXPECT_FALSE(model->floating());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  ASSERT_EQ(defaults->get("QuorvaneCaptionPanel").value_or(Json()),
            (Json{{"x", 840}, {"y", 634}, {"width", 410}, {"height", 320}}));
  model->toggleOverlay();
  ASSERT_TRUE(runUntil([&] { return panelShown(); }));
  EXPECT_EQ(GTK_WINDOW(panel().window()), shown);  // the same panel, not a new one
}

TEST_F(Windows, CardsAreUpdatedInPlaceAndTheEmptyListSaysWhy) {
  model->toggleOverlay();
  ASSERT_TRUE(runUntil([&] { return panelShown(); }));
  EXPECT_EQ(firstCard(), nullptr);
  publish(chineseCall());
  settle();
  GtkWidget* first = firstCard();
  ASSERT_NE(first, nullptr);
  // Every publish of the session reaches the panel; the cards stay the same widgets.
  Json longer = chineseCall();
  longer[2]["translated_text"] = "We meet at three this afternoon, in the small room.";
  longer.push_back(turn("peer", "好的。", "OK."));
  publish(longer);
  settle();
  EXPECT_EQ(firstCard(), first);
  publish(Json::array(), false);
  settle();
  EXPECT_EQ(firstCard(), nullptr);
}

TEST_F(Windows, TheListFollowsTheNewestCaptionUntilTheUserScrolls) {
  Json turns = Json::array();
  for (int i = 0; i < 80; ++i) turns.push_back(turn(i % 2 ? "peer" : "local", "原文", "第一句译文，足够长以便换行。"));
  publish(turns);
  model->toggleOverlay();
  ASSERT_TRUE(runUntil([&] { return panelShown(); }));
  ASSERT_TRUE(runUntil([&] { return gtk_adjustment_get_upper(scroll()) > 1000 && atTheEnd(); }));

  turns.push_back(turn("peer", "新的一句", "A new line"));
  publish(turns);
  EXPECT_TRUE(runUntil([&] { return atTheEnd(); }));

  wheelOverThePanel();
  settle();
  EXPECT_FALSE(panel().follow().following());
  gtk_adjustment_set_value(scroll(), 0);
  turns.push_back(turn("local", "再来一句", "One more"));
  publish(turns);
  settle();
  EXPECT_EQ(gtk_adjustment_get_value(scroll()), 0);  // browsing: a new caption does not scroll

  // Hiding and showing keeps browsing, though showing scrolls once.
  model->toggleOverlay();
  model->toggleOverlay();
  ASSERT_TRUE(runUntil([&] { return panelShown(); }));
  EXPECT_FALSE(panel().follow().following());
}

}  // namespace
