#include "platform/linux/FdWatch.h"

#include <glib-unix.h>

namespace platform {

FdWatch::FdWatch(int fd, GIOCondition conditions, std::function<bool(GIOCondition)> fn)
    : fn_(std::move(fn)), source_(g_unix_fd_source_new(fd, conditions)) {
  g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&FdWatch::dispatch)), this,
                        nullptr);
  g_source_attach(source_, g_main_context_get_thread_default());
}

FdWatch::~FdWatch() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

gboolean FdWatch::dispatch(gint, GIOCondition condition, gpointer data) {
  // A copy: the watch may be gone when `fn` returns (GLib holds the source meanwhile).
  auto fn = static_cast<FdWatch*>(data)->fn_;
  return fn(condition) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace platform
