#include "app/shell/DesktopUrl.h"

#include <algorithm>

std::optional<DesktopUrl> DesktopUrl::parse(std::string_view text) {
  auto parts = platform::Url::parse(text);
  if (!parts) return std::nullopt;
  // A parsed absolute URL begins with its scheme and ":".
  return DesktopUrl{std::string(text.substr(0, text.find(':'))), std::move(*parts)};
}

bool isCanonicalOrigin(std::string_view text) {
  auto url = DesktopUrl::parse(text);
  if (!url || url->scheme != "https" || !url->parts.hasHost || url->hasCredentials()) return false;
  if (url->parts.port == 443) return false;
  // A DNS name or an address: nothing that could end a quoted string or a source list.
  const auto& host = url->parts.host;
  bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
  });
  if (!plain) return false;
  return text == "https://" + url->parts.authority();
}
