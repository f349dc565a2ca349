#pragma once
// The real WebKitGTK views on the wrapper's display: the GTK main loop as
// the main executor, a loopback HTTPS server for pages of another site (its
// certificate trusted by the views), and waits that run the loop until
// something has happened, bounded so that a fault fails instead of hanging.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/Json.h"
#include "platform/Web.h"
#include "platform/linux/GLibExecutor.h"
#include "platform/linux/WebKitWebLayer.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TestCertificate.h"

namespace webview_testing {

inline bool displayAvailable() {
  const char* display = std::getenv("QUORVANE_DISPLAY");
  if (display && std::string(display) == "missing") return false;
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// Runs the default main context until `done` holds or `seconds` of real time pass.
template <class F>
bool runUntil(F done, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A delegate that lets a page do anything: the view of a page of another site.
struct OpenDelegate : platform::WebViewDelegate {};

struct Views : ::testing::Test {
  platform::GLibExecutor executor;
  platform::ScopedMainExecutor scope{executor};
  testing_support::LoopbackHttpsServer server{[](const testing_support::ReceivedRequest& r) { return answer(r); }};
  std::shared_ptr<platform::WebKitWebLayer> layer = std::make_shared<platform::WebKitWebLayer>(platform::WebKitWebLayer::Options{
      testing_support::TestCertificate::localhost().certificatePem, "127.0.0.1"});
  std::vector<GtkWidget*> windows;

  void SetUp() override {
    if (!displayAvailable()) GTEST_SKIP() << "no display could be started here";
  }

  ~Views() override {
    for (auto* window : windows) gtk_widget_destroy(window);
  }

  static testing_support::CannedResponse answer(const testing_support::ReceivedRequest& r) {
    if (r.path == "/frame.html") {
      return {200, {{"Content-Type", "text/html"}},
              "<!doctype html><script>window.webkit.messageHandlers.quorvane.postMessage({method:'headset.call',"
              "payload:{method:'fromFrame'}});parent.postMessage('frame ran','*');</script>"};
    }
    if (r.path == "/relay-frame.html") {
      // A frame of the page's own site that sends its top document what the page's shim would.
      return {200, {{"Content-Type", "text/html"}},
              "<!doctype html><script>parent.postMessage({topDocumentHandler:'business',body:'from a frame'},'*');"
              "</script>"};
    }
    if (r.path == "/api/auth/wechat/desktop-init") return {404, {{"Content-Type", "text/html"}}, "<p>not here</p>"};
    if (r.path == "/file.bin") {
      return {200, {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"a.bin\""}},
              "payload"};
    }
    return {200, {{"Content-Type", "text/html"}}, "<!doctype html><title>business</title><p>another site</p>"};
  }

  // Shows the view in a window of its own, as the application does.
  void show(platform::WebView& view) {
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), platform::WebKitWebLayer::widget(view));
    gtk_widget_show_all(window);
    windows.push_back(window);
  }

  // Runs `body` as an async function in the view's page and waits for its result.
  platform::ScriptOutcome script(platform::WebView& view, const std::string& body) {
    auto outcome = std::make_shared<std::optional<platform::ScriptOutcome>>();
    view.callFunction(body, {}, [outcome](platform::ScriptOutcome o) { *outcome = std::move(o); });
    EXPECT_TRUE(runUntil([&] { return outcome->has_value(); })) << body;
    return outcome->value_or(platform::ScriptOutcome{std::nullopt, "no answer"});
  }

  // The script's result as JSON; a failure of the script is a failure of the test.
  platform::Json value(platform::WebView& view, const std::string& body) {
    auto outcome = script(view, body);
    EXPECT_FALSE(outcome.error) << *outcome.error << " in " << body;
    return outcome.json ? platform::json::parse(*outcome.json).value_or(platform::Json("not JSON")) : platform::Json();
  }

  // Waits until the script's result is true.
  bool becomes(platform::WebView& view, const std::string& condition) {
    return runUntil([&] { return value(view, "return Boolean(" + condition + ");") == platform::Json(true); });
  }
};

}  // namespace webview_testing
