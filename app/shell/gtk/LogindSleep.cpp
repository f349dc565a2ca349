/*
 * Keeps a logind delay lock while the machine is awake and gives it up once the caller's sleep
 * work is done. The constructor opens a bus connection asynchronously; attach() then subscribes to
 * PrepareForSleep and asks for the lock, whose file descriptor arrives in inhibited(). The signal
 * drives the rest: going to sleep leads to release(), waking to a new inhibit(). Asynchronous
 * callbacks reach the shared State through weak pointers, so a pending call does not keep it
 * alive.
 */
#include "app/shell/gtk/LogindSleep.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
}  // namespace

struct LogindSleep::State : std::enable_shared_from_this<LogindSleep::State> {
  Sleep sleep;
  std::function<void()> wake;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  // The lock is this open descriptor, -1 when none is held; closing it is what gives the lock up.
  int inhibitor = -1;
  bool inhibiting = false;      // an Inhibit call is under way
  unsigned long sleeps = 0;     // which sleep a completion belongs to

  // Cancelling comes first so that a pending connection or Inhibit call ends; its callback still
  // runs later, finds the weak pointer expired and frees what it was handed.
  ~State() {
    g_cancellable_cancel(cancellable);
    if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    release();
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  void release() {
    if (inhibitor >= 0) close(inhibitor);
    inhibitor = -1;
  }

  // Callbacks of the bus hold the state weakly.
  using Weak = std::weak_ptr<State>;
  // A pointer from hold() is matched by one take() in the call's callback, which frees it even
  // when the state is gone.
  static gpointer hold(const std::shared_ptr<State>& self) { return new Weak(self); }
  static std::shared_ptr<State> take(gpointer data) {
    auto* weak = static_cast<Weak*>(data);
    auto self = weak->lock();
    delete weak;
    return self;
  }

  // A lock that is still held, or already asked for, is kept rather than doubled, so waking may
  // call this whatever happened before.
  void inhibit() {
    if (!bus || inhibitor >= 0 || inhibiting) return;
    inhibiting = true;
    g_dbus_connection_call_with_unix_fd_list(
        bus, kLogind, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "QuorVane", "Returning the headset to its own sound before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable, inhibited, hold(shared_from_this()));
  }

  static void inhibited(GObject* source, GAsyncResult* result, gpointer data) {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
    auto self = take(data);
    int fd = -1;
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The list returns a duplicate of its descriptor, so this one stays open after the list is
      // unreferenced and has to be stored or closed here.
      fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    if (error) g_error_free(error);
    if (!self) {
      if (fd >= 0) close(fd);
      return;
    }
    // Cleared after a failure too, or no later wake could ask again.
    self->inhibiting = false;
    if (fd >= 0 && self->inhibitor < 0) {
      self->inhibitor = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }

  static void connectedToSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    attach(take(data), bus, error);
  }

  static void connectedToAddress(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    attach(take(data), bus, error);
  }

  static void attach(const std::shared_ptr<State>& self, GDBusConnection* bus, GError* error) {
    if (error) g_error_free(error);
    if (!bus) return;
    if (!self) {
      g_object_unref(bus);
      return;
    }
    self->bus = bus;
    // The signal can arrive many times, so its weak pointer is freed with the subscription and not
    // by take().
    self->subscription = g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep,
                                                            new Weak(self), [](gpointer weak) { delete static_cast<Weak*>(weak); });
    self->inhibit();
  }

  static void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    if (start) {
      unsigned long sleep = ++self->sleeps;
      if (self->sleep) {
        // Example: the first sleep captures 1; if waking raises the count to 2 before the
        // completion runs, 1 no longer matches and the lock for the next sleep stays held.
        self->sleep([weak = Weak(self), sleep] {
          auto state = weak.lock();
          if (state && state->sleeps == sleep) state->release();
        });
      } else {
        self->release();
      }
    } else {
      ++self->sleeps;  // a completion of the last sleep arriving now changes nothing
      self->inhibit();
      if (self->wake) self->wake();
    }
  }
};

LogindSleep::LogindSleep(Sleep sleep, std::function<void()> wake, std::string busAddress)
    : state_(std::make_shared<State>()) {
  state_->sleep = std::move(sleep);
  state_->wake = std::move(wake);
  if (busAddress.empty()) {
    g_bus_get(G_BUS_TYPE_SYSTEM, state_->cancellable, State::connectedToSystemBus, State::hold(state_));
  } else {
    g_dbus_connection_new_for_address(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state_->cancellable, State::connectedToAddress, State::hold(state_));
  }
}

LogindSleep::~LogindSleep() = default;
