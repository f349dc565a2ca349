// quorvane-fake-bluez: the stand-in org.bluez with simulated K7 headsets, on
// the session bus (or the one given) until it is stopped or the bus goes.
//
//   quorvane-fake-bluez --headsets 2          a demo with two headsets
//   quorvane-fake-bluez --bus ADDRESS --record --headset ABCDEF123456

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/GLibExecutor.h"
#include "tests/support/bluez/FakeBluez.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-fake-bluez [--bus ADDRESS] [--headset SERIAL]... [--headsets N]\n"
    "                           [--no-acquire] [--powered-off] [--record]\n"
    "  --bus ADDRESS   the bus to serve on (default: the session bus)\n"
    "  --headset S     a simulated K7 headset with serial S (repeatable)\n"
    "  --headsets N    N headsets with the serials QVDEMO000001 and on\n"
    "  --no-acquire    offer no AcquireNotify and AcquireWrite\n"
    "  --powered-off   start with the adapter switched off\n"
    "  --record        keep what the headsets sent and received (tests)\n";

// Returning G_SOURCE_CONTINUE keeps the signal source attached after it has fired, so the
// g_source_remove calls after the loop still find the id they were given.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  fakebluez::Options options;
  options.serials.clear();
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = session ? session : "";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that takes a value matches only when another argument follows; a trailing "--bus"
    // falls through to the usage text and exit status 2.
    bool more = i + 1 < argc;
    if (arg == "--bus" && more) {
      address = argv[++i];
    } else if (arg == "--headset" && more) {
      options.serials.emplace_back(argv[++i]);
    } else if (arg == "--headsets" && more) {
      int count = std::atoi(argv[++i]);
      // The number is printed as six hexadecimal digits, so 1 gives QVDEMO000001 and 10 gives
      // QVDEMO00000A. The 0xFFFFFF cap keeps each serial at 12 characters, which fits the buffer.
      // A count that atoi reads as zero or less adds none.
      for (int n = 1; n <= count && n <= 0xFFFFFF; ++n) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "QVDEMO%06X", unsigned(n));
        options.serials.emplace_back(serial);
      }
    } else if (arg == "--no-acquire") {
      options.acquire = false;
    } else if (arg == "--powered-off") {
      options.powered = false;
    } else if (arg == "--record") {
      options.record = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (address.empty()) {
    std::fputs("quorvane-fake-bluez: no bus (set DBUS_SESSION_BUS_ADDRESS or give --bus)\n", stderr);
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    platform::GLibExecutor executor;
    platform::ScopedMainExecutor scope(executor);
    fakebluez::FakeBluez fake(executor, address, options);
    fake.onClosed([loop] { g_main_loop_quit(loop); });
    std::string error;
    if (fake.start(error)) {
      // SIGTERM and SIGINT end the loop instead of the process, so the destructors run and the
      // status stays 0, as it does when the bus closes.
      guint term = g_unix_signal_add(SIGTERM, quit, loop);
      guint interrupt = g_unix_signal_add(SIGINT, quit, loop);
      g_main_loop_run(loop);
      g_source_remove(term);
      g_source_remove(interrupt);
    } else {
      std::fprintf(stderr, "quorvane-fake-bluez: %s\n", error.c_str());
      status = 1;
    }
  }
  g_main_loop_unref(loop);
  return status;
}
