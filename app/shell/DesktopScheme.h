#pragma once
// The system's own URL scheme: what the main web view receives for an
// address of its origin ("quorvane-ui://app/..."). The web application comes
// from the resources folder "SharedMobile", with "index.html" for every
// route of the single-page application; "/__files/..." comes from the
// per-launch file cache. Each request is answered at once and whole: one
// response, one body, or a failure; a page never sees an error status.
//
//   DesktopScheme scheme{"quorvane-ui://app/", webRoot, center, storageDomain, fileFor};
//   auto result = scheme.serve(request);
//
// Cache files are read by copying: the page may truncate one while WebKit
// still reads the body, which a mapped file would not survive. The read-only
// web application is mapped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Web.h"

struct DesktopScheme {
  std::string origin;                              // "quorvane-ui://app/" or "quorvane-ui://staging/"
  std::optional<std::filesystem::path> webRoot;    // none: the application has no resources folder
  std::string center;                              // the web centre, for the page policy
  std::string storageDomain;                       // the object storage's domain, for the page policy
  // Maps a decoded "/__files/" path into the cache; throws URLError badURL.
  std::function<std::filesystem::path(std::string_view)> fileFor;

  platform::SchemeResult serve(const platform::SchemeRequest& request) const;

  // The content security policy of the web application's HTML documents.
  static std::string pagePolicy(const std::string& center, const std::string& storageDomain);
  // The MIME type of a file extension; letter case counts, as it does for the policy.
  static std::string mimeType(std::string_view extension);

  struct Range {
    int status = 200;      // 206 for a part
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive; only for 206
  };
  // The one byte range honoured of a "Range" field, for a file of `total` bytes.
  static Range byteRange(const std::optional<std::string>& field, std::uint64_t total);
};
