// quorvane-demo-world: a loopback web centre with its cloud lanes and
// simulated K7 headsets behind the stand-in org.bluez, until it is stopped or
// its bus goes. The application reaches it with `--demo FILE`, FILE being the
// description written here (scripts/run --demo does both).
//
//   dbus-run-session -- quorvane-demo-world --describe world.json
//   quorvane-demo-world --bus ADDRESS --headset QVDEMO000001 --describe world.json

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/Json.h"
#include "platform/linux/GLibExecutor.h"
#include "tests/support/world/LoopbackWorld.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-demo-world [--bus ADDRESS] [--headset SERIAL]... [--describe FILE] [--record]\n"
    "  --bus ADDRESS    the bus that carries the stand-in org.bluez (default: the session bus)\n"
    "  --headset S      a simulated K7 headset with serial S (repeatable; default QVDEMO000001)\n"
    "  --describe FILE  write there, readable only by this user, what the application's --demo reads\n"
    "  --record         keep what the centre and the headsets received (tests)\n";

// Keeps the signal source installed after it fires, because main removes both sources by id once
// the loop ends and an id that is already gone would draw a GLib warning.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// Written whole or not at all: a reader never sees half a description.
bool writeDescription(const std::string& path, const std::string& text) {
  // Beside the target and so on the same filesystem, which lets rename replace the old description
  // in one step.
  std::string temporary = path + ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure. The fsync comes before the rename, so the final name is not
  // given to data that has yet to reach the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands on the left of the && so that the descriptor is released even when the write has
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::LoopbackWorld::Options options;
  // Emptied so that --headset values stand alone, and an empty list after parsing means that none
  // was given.
  options.headsets.clear();
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  options.busAddress = session ? session : "";
  std::string describe;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch, so it ends in the usage text
    // and status 2.
    bool more = i + 1 < argc;
    if (arg == "--bus" && more) {
      options.busAddress = argv[++i];
    } else if (arg == "--headset" && more) {
      options.headsets.emplace_back(argv[++i]);
    } else if (arg == "--describe" && more) {
      describe = argv[++i];
    } else if (arg == "--record") {
      options.record = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.headsets.empty()) options.headsets = {"QVDEMO000001"};
  if (options.busAddress.empty()) {
    std::fputs("quorvane-demo-world: no bus (set DBUS_SESSION_BUS_ADDRESS or give --bus)\n", stderr);
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  try {
    // Locals of the try block go in reverse order: the world first, then the scope, then the
    // executor, all before the loop is released below.
    platform::GLibExecutor executor;
    platform::ScopedMainExecutor scope(executor);
    testing_support::LoopbackWorld world(executor, options);
    world.onBusClosed([loop] { g_main_loop_quit(loop); });
    std::string text = platform::json::dump(world.description());
    if (!describe.empty() && !writeDescription(describe, text)) {
      std::fprintf(stderr, "quorvane-demo-world: cannot write %s\n", describe.c_str());
      status = 1;
    } else {
      std::printf("quorvane-demo-world: web centre %s, headsets", world.center().c_str());
      for (const auto& serial : world.headsetSerials()) std::printf(" %s", serial.c_str());
      std::printf("\n");
      // The loop blocks from here on, so without a flush a reader on a pipe would not see this
      // line until exit.
      std::fflush(stdout);
      guint term = g_unix_signal_add(SIGTERM, quit, loop);
      guint interrupt = g_unix_signal_add(SIGINT, quit, loop);
      g_main_loop_run(loop);
      g_source_remove(term);
      g_source_remove(interrupt);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-demo-world: %s\n", e.what());
    status = 1;
  }
  // Runs after failures too, so no description is left naming a world that has ended.
  if (!describe.empty()) ::unlink(describe.c_str());
  g_main_loop_unref(loop);
  return status;
}
