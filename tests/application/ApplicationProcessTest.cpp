// The quorvane program itself on the test display, from a clean home: it
// shows its window with the page, a second launch only brings that window
// back, and SIGTERM ends it in its orderly way within 5 s, leaving no cache
// folder behind.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/application/Screenshots.h"
#include "tests/webview/WebViewFixture.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace application_testing;
using webview_testing::displayAvailable;
using webview_testing::runUntil;
using Clock = std::chrono::steady_clock;

// A launched program, reaped through the main context.
struct Launched {
  // Zero means nothing was started; TearDown relies on this to leave the entry alone.
  GPid pid = 0;
  // The raw wait status, empty while the program runs. Decode it with WIFEXITED and WEXITSTATUS
  // before comparing exit codes.
  std::optional<int> status;
  std::optional<Clock::time_point> exited;
};

// The child watch keeps the address of `program`, so that object must stay in place until the exit
// is recorded. A failed ASSERT here returns from this function only; the calling test goes on.
void launch(Launched& program, const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  // C-style views into the strings of both vectors, each closed by the null pointer that marks its
  // end.
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status for the watch below to collect. `envp` replaces the
  // inherited environment entirely, and PATH is not searched for the program.
  ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &program.pid, &error))
      << (error ? error->message : "");
  // The watch fires only while the main context is being run, so a test sees an exit during
  // runUntil and not between such calls.
  g_child_watch_add(program.pid, [](GPid pid, gint status, gpointer data) {
    auto* p = static_cast<Launched*>(data);
    p->exited = Clock::now();
    p->status = status;
    g_spawn_close_pid(pid);
  }, &program);
}

// The mapped top-level window of class "quorvane" titled `title`, larger than an icon.
std::optional<Window> findWindow(Display* display, Window parent, const std::string& title) {
  // The search goes down the tree because a window manager may wrap a top-level window in a frame
  // of its own, so it need not be a direct child of the root.
  Window root, up, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    // Skipping an unmapped window skips its whole subtree too, which loses nothing: a window is
    // viewable only if all its ancestors are mapped.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    char* name = nullptr;
    if (XGetClassHint(display, children[i], &hint)) {
      bool ours = hint.res_name && std::string(hint.res_name) == "quorvane";
      if (ours && XFetchName(display, children[i], &name) && name && title == name && attributes.width > 100) {
        found = children[i];
      }
      if (name) XFree(name);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    // A window that matches wins over its own descendants; the subtree is searched only when it
    // does not match.
    if (!found) found = findWindow(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!displayAvailable()) GTEST_SKIP() << "no display could be started here";
    for (const char* folder : {"config", "data", "cache", "tmp"}) std::filesystem::create_directories(home.path / folder);
    std::filesystem::create_directories(home.path / "run");
    std::filesystem::permissions(home.path / "run", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    for (Launched* p : {&first, &second}) {
      // A pid of 0 would make kill() signal the test's own process group, and a pid already reaped
      // may belong to another process by now.
      if (p->pid && !p->status) {
        kill(p->pid, SIGKILL);
        // Waits for the watch to fire, because it writes into a member that is destroyed with the
        // fixture.
        runUntil([&] { return p->status.has_value(); }, 10);
      }
    }
  }

  // A clean home for the program; the display and the session bus are the wrapper's.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + home.path.string(),
                                    "XDG_CONFIG_HOME=" + (home.path / "config").string(),
                                    "XDG_DATA_HOME=" + (home.path / "data").string(),
                                    "XDG_CACHE_HOME=" + (home.path / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (home.path / "run").string(),
                                    "TMPDIR=" + (home.path / "tmp").string(),
                                    "NO_AT_BRIDGE=1"};
    // A variable that is unset here stays unset for the program instead of becoming empty.
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    return env;
  }

  std::vector<std::string> command() const { return {QUORVANE_PROGRAM, "--resources", QUORVANE_TEST_RESOURCES}; }

  Display* x11() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

  // Windows of the program may go while the tree is read: their errors are expected, not fatal.
  std::optional<Window> mainWindow() {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    auto found = findWindow(x11(), DefaultRootWindow(x11()), "QuorVane");
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
  }

  // Declared before the launched programs, so it is destroyed after them.
  testing_support::TempFolder home;
  Launched first;
  Launched second;
};

TEST_F(Program, ShowsThePageComesBackOnASecondLaunchAndQuitsOnSigterm) {
  launch(first, command(), environment());
  std::optional<Window> window;
  // An early exit of the program also ends the wait, so the next check reports its status without
  // spending the full 60 s.
  ASSERT_TRUE(runUntil([&] { return (window = mainWindow()).has_value() || first.status; }, 60))
      << "no window titled QuorVane appeared";
  ASSERT_FALSE(first.status) << "the program ended with status " << *first.status;

  // The page has loaded and reached native code once its bar is green.
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), *window);
  GdkPixbuf* pixels = nullptr;
  bool answered = runUntil([&] {
    // Each round frees the previous shot; the last one is kept for the comparison with the
    // reference.
    if (pixels) g_object_unref(pixels);
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    pixels = shootWindow(foreign);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return pixels && showsAnsweredPage(pixels);
  }, 60);
  g_object_unref(foreign);
  EXPECT_TRUE(answered) << "the page never showed its answered bar";
  auto shot = matchesReference(pixels, "program-window");
  g_object_unref(pixels);
  EXPECT_TRUE(shot.same) << shot.detail;

  // The window closed, a second launch brings it back and ends at once.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XUnmapWindow(x11(), *window);
  XSync(x11(), False);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  // The window must be seen to go first, or its later appearance would prove nothing about the
  // second launch.
  ASSERT_TRUE(runUntil([&] { return !mainWindow(); }, 10));
  launch(second, command(), environment());
  ASSERT_TRUE(runUntil([&] { return second.status.has_value(); }, 30));
  EXPECT_TRUE(WIFEXITED(*second.status) && WEXITSTATUS(*second.status) == 0) << *second.status;
  EXPECT_TRUE(runUntil([&] { return mainWindow().has_value(); }, 10));
  EXPECT_FALSE(first.status);

  // The page made its cache folder (the green bar); the orderly quit removes it.
  ASSERT_FALSE(std::filesystem::is_empty(home.path / "tmp"));
  auto signalled = Clock::now();
  kill(first.pid, SIGTERM);
  // Waits longer than the 5 s allowed, so a quit that takes 7 s fails below with its measured time
  // and not as a bare timeout.
  ASSERT_TRUE(runUntil([&] { return first.status.has_value(); }, 15));
  double seconds = std::chrono::duration<double>(*first.exited - signalled).count();
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 0) << "status " << *first.status;
  EXPECT_TRUE(std::filesystem::is_empty(home.path / "tmp"));
}

TEST_F(Program, RefusesAWrongCentreWithAClearMessage) {
  auto arguments = command();
  arguments.push_back("--production-center");
  arguments.push_back("http://center.example");
  launch(first, arguments, environment());
  ASSERT_TRUE(runUntil([&] { return first.status.has_value(); }, 30));
  // Exit code 2 arrives as raw status 512 on Linux; a raw 2 would mean death by SIGINT.
  EXPECT_TRUE(WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 2);
}

}  // namespace
