// Sleep and wake from a stand-in logind on the wrapper's session bus: the
// application holds a delay inhibitor, is told before the system sleeps,
// lets it go only once its disconnect is done, and takes a new one on wake.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/gtk/LogindSleep.h"
#include "tests/webview/WebViewFixture.h"

namespace {

using webview_testing::runUntil;

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)xml";

// Whether the far end of an inhibitor's pipe is closed: the application let it go.
bool released(int end) {
  pollfd p{end, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte;
  return read(end, &byte, 1) == 0;
}

// logind's Manager as the application uses it: Inhibit hands out one end of a pipe.
class FakeLogind {
 public:
  struct Request {
    std::vector<std::string> arguments;
    int end;  // our end; EOF once the application closed its own
  };

  explicit FakeLogind(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{handle, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeLogind*>(self)->owned = true; },
                                          nullptr, this, nullptr);
  }

  ~FakeLogind() {
    for (auto& r : requests) close(r.end);
    if (owner_) g_bus_unown_name(owner_);
    if (bus_) g_object_unref(bus_);
  }

  void prepareForSleep(bool start) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", start), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  bool ready() const { return bus_ && owned; }

  bool owned = false;
  std::vector<Request> requests;

 private:
  static void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (g_strcmp0(method, "Inhibit") != 0) return;
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0);
    GUnixFDList* fds = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(fds, pipe_[1], nullptr);
    close(pipe_[1]);
    self->requests.push_back({{what, who, why, mode}, pipe_[0]});
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
};

class Sleep : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) GTEST_SKIP() << "no session bus";
    logind = std::make_unique<FakeLogind>(address);
    ASSERT_TRUE(runUntil([&] { return logind->ready(); }, 10));
    power = std::make_unique<LogindSleep>([this](std::function<void()> done) { sleeps.push_back(std::move(done)); },
                                          [this] { ++wakes; }, address);
    ASSERT_TRUE(runUntil([&] { return logind->requests.size() == 1; }, 10));
  }

  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<LogindSleep> power;
  std::vector<std::function<void()>> sleeps;  // the completions the application was given
  int wakes = 0;
};

TEST_F(Sleep, HoldsTheSleepBackUntilTheDisconnectIsDone) {
  EXPECT_EQ(logind->requests[0].arguments[0], "sleep");
  EXPECT_EQ(logind->requests[0].arguments[1], "QuorVane");
  EXPECT_EQ(logind->requests[0].arguments[3], "delay");
  int inhibitor = logind->requests[0].end;

  logind->prepareForSleep(true);
  ASSERT_TRUE(runUntil([&] { return sleeps.size() == 1; }, 10));
  EXPECT_FALSE(released(inhibitor));  // the disconnect still runs
  sleeps[0]();
  EXPECT_TRUE(released(inhibitor));

  logind->prepareForSleep(false);
  ASSERT_TRUE(runUntil([&] { return wakes == 1 && logind->requests.size() == 2; }, 10));
  EXPECT_FALSE(released(logind->requests[1].end));
}

TEST_F(Sleep, ADisconnectEndingAfterTheWakeKeepsTheInhibitorForTheNextSleep) {
  int inhibitor = logind->requests[0].end;
  logind->prepareForSleep(true);
  ASSERT_TRUE(runUntil([&] { return sleeps.size() == 1; }, 10));
  logind->prepareForSleep(false);
  ASSERT_TRUE(runUntil([&] { return wakes == 1; }, 10));
  sleeps[0]();  // the slow disconnect of the sleep that is over
  EXPECT_FALSE(released(inhibitor));
  EXPECT_EQ(logind->requests.size(), 1u);  // still held: nothing new to ask for
}

TEST_F(Sleep, QuittingDuringTheDisconnectReleasesTheInhibitor) {
  int inhibitor = logind->requests[0].end;
  logind->prepareForSleep(true);
  ASSERT_TRUE(runUntil([&] { return sleeps.size() == 1; }, 10));
  power.reset();
  EXPECT_TRUE(released(inhibitor));
  sleeps[0]();  // the disconnect ends after the application has gone: nothing happens
}

}  // namespace
