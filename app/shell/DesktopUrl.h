#pragma once
// Addresses as the shell compares them: parsed into parts, with the scheme
// kept as it was written, because the page's addresses are compared with the
// system's own exactly, letter case included.
//
//   auto url = DesktopUrl::parse(text);
//   if (!url || url->scheme != "quorvane-ui") throw platform::URLError(platform::URLError::Code::badURL);

#include <optional>
#include <string>
#include <string_view>

#include "platform/Url.h"

struct DesktopUrl {
  std::string scheme;  // as written
  platform::Url parts;

  static std::optional<DesktopUrl> parse(std::string_view text);

  // The path with its escapes decoded; absent when it holds malformed
  // escapes, NUL or invalid UTF-8.
  std::optional<std::string> decodedPath() const { return platform::decodedPath(parts.path); }
  bool hasCredentials() const { return parts.hasUserInfo(); }
  // Same host, both absent counting as the same.
  bool sameHost(const DesktopUrl& other) const {
    return parts.hasHost == other.parts.hasHost && parts.host == other.parts.host;
  }
};

// Whether `text` is a bare https origin written the one canonical way:
// "https://" + host of lower-case letters, digits, dots and hyphens (or an
// IP address) [+ ":" + port other than 443], nothing after.
bool isCanonicalOrigin(std::string_view text);
