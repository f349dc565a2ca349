#pragma once
// URLs: parsing outside text into its parts, and building URLs from checked
// pieces (never by pasting raw text).
//
//   auto url = platform::Url::parse(center);
//   if (!url || url->scheme != "https" || url->host.empty() || url->hasUserInfo) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct Url {
  std::string scheme;     // lower case
  std::string host;       // as written (percent escapes kept), IPv6 without brackets; empty when none
  bool hasHost = false;   // an authority with a host was given
  std::optional<std::uint16_t> port;
  bool hasUser = false;
  bool hasPassword = false;
  std::string path;       // percent-encoded, as written
  std::optional<std::string> query;     // percent-encoded, without "?"; present when "?" was written
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  // An absolute URL (RFC 3986) with a scheme; absent for anything else,
  // including text with spaces, control characters or a port above 65535.
  static std::optional<Url> parse(std::string_view text);
  bool hasUserInfo() const { return hasUser || hasPassword; }
  // "host" or "host:port", IPv6 hosts in brackets.
  std::string authority() const;
};

// Builds "scheme://authority/seg1/seg2?k=v&...", percent-encoding each path
// segment and each query key and value.
std::string buildUrl(std::string_view scheme, std::string_view authority, const std::vector<std::string>& pathSegments,
                     const std::vector<std::pair<std::string, std::string>>& query = {});

std::string percentEncodePathSegment(std::string_view segment);
std::string percentEncodeQueryComponent(std::string_view component);

// Decodes every "%XX" escape; absent when an escape is malformed ("%4", "%zz").
std::optional<std::string> percentDecode(std::string_view encoded);
// A URL path decoded for use as a file path: absent when an escape is
// malformed or the result holds NUL or is not valid UTF-8.
std::optional<std::string> decodedPath(std::string_view encodedPath);
// The path with "." and ".." segments resolved (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view path);

}  // namespace platform
