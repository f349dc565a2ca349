/*
 * Hands a URL to GIO and reports whether a handler was launched; one opener, created on first use,
 * serves the process.
 */
#include "platform/linux/GioLinkOpener.h"

#include <gio/gio.h>

namespace platform {

bool GioLinkOpener::open(const std::string& url) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

std::shared_ptr<LinkOpener> systemLinkOpener() {
  static const auto instance = std::make_shared<GioLinkOpener>();
  return instance;
}

}  // namespace platform
