#pragma once
// The real application in this process, in demo mode against a demo world
// that the suite owns, on the wrappers' display, sound server and keyring:
// the test acts as its user, through the page's own DOM in the real WebKitGTK
// view (clicks, typing, choices), the application's menu actions and what
// its windows show, and reads what the world's centre was asked and what its
// simulated headsets were sent.
//
//   endtoend::World world({"QVTEST000001"});
//   endtoend::runApplication(world, [&](endtoend::Application& app) {
//     app.page.type("#signin-user", "demo");
//     app.page.click("#signin-submit");
//     ASSERT_TRUE(app.page.waitFor("!document.querySelector('#nav').hidden"));
//   });
//
// The scenario runs inside the application's main loop; its waits run that
// loop until what they wait for has happened, bounded so that a fault fails
// instead of hanging. They wait for the real network and audio servers; no
// timing is measured by them.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/DesktopDemoWorld.h"
#include "app/shell/gtk/QuorvaneApplication.h"
#include "platform/Json.h"
#include "platform/linux/GLibExecutor.h"
#include "tests/support/TempFolder.h"
#include "tests/support/world/LoopbackWorld.h"

namespace endtoend {

// What the wrappers could start here; a suite skips what it lacks.
inline bool running(const char* variable) {
  const char* value = std::getenv(variable);
  return !(value && std::string(value) == "missing");
}
inline bool displayAvailable() { return running("QUORVANE_DISPLAY") && std::getenv("DISPLAY"); }
inline bool soundServerRunning() {
  const char* value = std::getenv("QUORVANE_PULSEAUDIO");
  return value && std::string(value) == "running";
}
inline bool keyringRunning() {
  const char* value = std::getenv("QUORVANE_SECRET_SERVICE");
  return value && std::string(value) == "running";
}

// Runs the default main context until `done` holds or `seconds` of real time pass.
inline bool runUntil(const std::function<bool()>& done, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs the loop for `seconds` of real time: only to let a world that runs on
// its own clock (the lanes' turns) move on.
inline void runFor(double seconds) {
  runUntil([] { return false; }, seconds);
}

// The demo world of a suite, on the session bus of its wrapper, recording.
class World {
 public:
  explicit World(std::vector<std::string> headsets, int turnChunks = 75)
      : world_(executor_, {.headsets = std::move(headsets),
                           .busAddress = sessionBus(),
                           .record = true,
                           .centre = {.approvedSeconds = 1800, .turnChunks = turnChunks}}) {
    std::ofstream(description_) << platform::json::dump(world_.description());
  }

  testing_support::LoopbackWorld& operator*() { return world_; }
  testing_support::LoopbackWorld* operator->() { return &world_; }
  const std::filesystem::path& description() const { return description_; }

  // The web-centre requests to `path` so far.
  std::vector<testing_support::ReceivedRequest> requestsTo(const std::string& method, const std::string& path) const {
    std::vector<testing_support::ReceivedRequest> found;
    for (auto& request : world_.cloud().webCentreRequests())
      if (request.method == method && request.path == path) found.push_back(request);
    return found;
  }

 private:
  static std::string sessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address ? address : "";
  }

  platform::GLibExecutor executor_;
  platform::ScopedMainExecutor scope_{executor_};
  testing_support::TempFolder folder_;
  std::filesystem::path description_ = folder_.path / "world.json";
  testing_support::LoopbackWorld world_;
};

// The page of the main web view, driven through its DOM.
class Page {
 public:
  explicit Page(WebKitWebView* view) : view_(view) {}
  WebKitWebView* view() const { return view_; }

  // Runs `body` as an async function in the page; its result as JSON, or the
  // script's error text in `error`.
  platform::Json eval(const std::string& body, std::string* error = nullptr) {
    struct Outcome {
      bool done = false;
      std::string json;
      std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* held = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
          GError* failure = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &failure);
          if (failure) {
            (*out)->error = failure->message;
            g_error_free(failure);
          } else if (value) {
            keepContext(jsc_value_get_context(value));
            char* text = jsc_value_to_json(value, 0);
            (*out)->json = text ? text : "null";
            g_free(text);
            g_object_unref(value);
          }
          (*out)->done = true;
        },
        held);
    if (!runUntil([&] { return outcome->done; }, 30)) outcome->error = "the page did not answer";
    if (error) *error = outcome->error;
    if (!outcome->error.empty()) return platform::Json();
    return platform::json::parse(outcome->json.empty() ? "null" : outcome->json).value_or(platform::Json());
  }

  // Waits until the expression is true in the page.
  bool waitFor(const std::string& condition, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::string error;
      if (eval("return Boolean(" + condition + ");", &error) == platform::Json(true)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      runFor(0.1);
    }
  }

  // The user's own actions: each fails the test when its element is not there.
  void click(const std::string& selector) { act(selector, "e.scrollIntoView({block:'center'}); e.click();"); }
  void type(const std::string& selector, const std::string& text) {
    act(selector,
        "e.focus(); const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set;"
        "setter.call(e, " + quoted(text) + ");"
        "e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true}));");
  }
  void choose(const std::string& selector, const std::string& value) {
    act(selector, "e.value = " + quoted(value) +
                      "; if (e.value !== " + quoted(value) + ") throw new Error('no such choice');"
                      "e.dispatchEvent(new Event('input', {bubbles: true}));"
                      "e.dispatchEvent(new Event('change', {bubbles: true}));");
  }
  void check(const std::string& selector, bool checked) {
    act(selector, std::string("if (e.checked !== ") + (checked ? "true" : "false") + ") e.click();");
  }
  // The element's visible text ("" when it is not there).
  std::string text(const std::string& selector) {
    return platform::json::string(eval("const e = document.querySelector(" + quoted(selector) +
                                       "); return e ? e.innerText : '';"))
        .value_or("");
  }
  // Waits until the element's text holds `text`.
  bool shows(const std::string& selector, const std::string& text, double seconds = 30) {
    return waitFor("(document.querySelector(" + quoted(selector) + ")?.innerText ?? '').includes(" + quoted(text) + ")",
                   seconds);
  }

  // The visible page as a PNG file; whether it was written.
  bool snapshot(const std::filesystem::path& png) {
    struct Outcome {
      bool done = false;
      bool written = false;
    } outcome;
    std::string path = png.string();
    std::filesystem::create_directories(png.parent_path());
    struct Request {
      Outcome* outcome;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (surface) {
            request->outcome->written = cairo_surface_write_to_png(surface, request->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          request->outcome->done = true;
        },
        new Request{&outcome, path});
    runUntil([&] { return outcome.done; }, 30);
    return outcome.written;
  }

  static std::string quoted(const std::string& text) { return platform::json::dump(platform::Json(text)); }

 private:
  // The script results' contexts stay for the life of the process, and with
  // them their virtual machine: JavaScriptCore, built without run-time type
  // information, tears a machine down through the test program's own
  // instrumented copy of shared_ptr's release, which the vptr check rejects.
  static void keepContext(JSCContext* context) {
    static std::vector<JSCContext*> kept;
    if (context && std::find(kept.begin(), kept.end(), context) == kept.end()) kept.push_back(JSC_CONTEXT(g_object_ref(context)));
  }

  void act(const std::string& selector, const std::string& action) {
    std::string error;
    eval("const e = document.querySelector(" + quoted(selector) +
             "); if (!e) throw new Error('not on the page'); if (e.disabled) throw new Error('disabled');" + action,
         &error);
    EXPECT_EQ(error, "") << selector;
  }

  WebKitWebView* view_;
};

// The running application as its user sees it.
class Application {
 public:
  Application(GtkWidget* window, WebKitWebView* view) : page(view), window_(window) {}

  Page page;
  GtkWidget* mainWindow() const { return window_; }

  // Activates one of the application's actions, as its menus do ("toggle-captions", "quit").
  static void activate(const char* action) {
    g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), action, nullptr);
  }

  // The texts of the labels in the visible windows other than the main one:
  // the caption panel's cards, once it is shown.
  std::vector<std::string> panelTexts() const {
    std::vector<std::string> texts;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      auto* window = GTK_WIDGET(w->data);
      if (window != window_ && gtk_widget_get_visible(window)) labels(window, texts);
    }
    g_list_free(windows);
    return texts;
  }
  bool panelShows(const std::string& text, double seconds = 30) const {
    return runUntil(
        [&] {
          for (const auto& shown : panelTexts())
            if (shown.find(text) != std::string::npos) return true;
          return false;
        },
        seconds);
  }

 private:
  static void labels(GtkWidget* widget, std::vector<std::string>& texts) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { labels(child, *static_cast<std::vector<std::string>*>(data)); },
          &texts);
    }
  }

  GtkWidget* window_;
};

namespace detail {

inline WebKitWebView* findView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  WebKitWebView* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    struct Search {
      WebKitWebView** found;
    } search{&found};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* s = static_cast<Search*>(data);
          if (!*s->found) *s->found = findView(child);
        },
        &search);
  }
  return found;
}

// The shown window that holds the main web view, and the view.
inline std::pair<GtkWidget*, WebKitWebView*> mainView() {
  std::pair<GtkWidget*, WebKitWebView*> found{nullptr, nullptr};
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found.second; w = w->next) {
    auto* window = GTK_WIDGET(w->data);
    if (!gtk_widget_get_visible(window)) continue;
    if (auto* view = findView(window)) found = {window, view};
  }
  g_list_free(windows);
  return found;
}

}  // namespace detail

// Runs the application in demo mode against `world`, with the project's own
// resources, and `scenario` once its main window shows the page; then quits
// it as its menu does and returns when it has ended.
inline void runApplication(World& world, const std::function<void(Application&)>& scenario) {
  if (!std::filesystem::exists(std::filesystem::path(QUORVANE_RESOURCES) / "SharedMobile" / "index.html"))
    GTEST_SKIP() << "the web application is not in the resources yet";
  auto parsed = QuorVaneOptions::parse({"--demo", world.description().string(), "--resources", QUORVANE_RESOURCES});
  ASSERT_TRUE(parsed.options) << parsed.error;
  QuorvaneApplication application(*parsed.options, DesktopDemoWorld::read(world.description()));
  struct Run {
    const std::function<void(Application&)>* scenario;
    bool ran = false;
  } run{&scenario};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        std::pair<GtkWidget*, WebKitWebView*> shown;
        bool found = runUntil([&] { return (shown = detail::mainView()).second != nullptr; }, 30);
        EXPECT_TRUE(found) << "the main window with the page did not show";
        if (found) {
          Application app(shown.first, shown.second);
          EXPECT_TRUE(app.page.waitFor("document.readyState === 'complete'")) << "the page did not load";
          (*r->scenario)(app);
        }
        r->ran = true;
        Application::activate("quit");
        return G_SOURCE_REMOVE;
      },
      &run);
  EXPECT_EQ(application.run("quorvane"), 0);
  EXPECT_TRUE(run.ran);
}

}  // namespace endtoend
