#pragma once
// A file descriptor watched on the calling thread's GLib main context for as
// long as the watch lives: a socket's readiness as main-thread callbacks.
//
//   auto watch = std::make_unique<platform::FdWatch>(fd, G_IO_IN, [this](GIOCondition c) {
//     return readSome();  // false: stop watching
//   });

#include <glib.h>

#include <functional>

namespace platform {

class FdWatch {
 public:
  // `fn` returns whether to keep watching. It may destroy the watch itself.
  FdWatch(int fd, GIOCondition conditions, std::function<bool(GIOCondition)> fn);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

 private:
  static gboolean dispatch(gint fd, GIOCondition condition, gpointer data);

  std::function<bool(GIOCondition)> fn_;
  GSource* source_;
};

}  // namespace platform
