/*
 * Answers the page's requests for its own origin from files on disk. `serve` checks the URL,
 * splits its path and picks either a cached file under `/__files/` or a file of the web root, with
 * `index.html` standing in for page routes. The file's extension then decides the MIME type and,
 * together with its source, the content policy, and `byteRange` decides whether the whole content
 * or one slice goes out. Failures are returned as a SchemeFailure with a message. The object's
 * settings are only read while serving, and `webRoot` must be set or every request is refused.
 */
#include "app/shell/DesktopScheme.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <system_error>
#include <vector>

#include "app/shell/DesktopSystem.h"
#include "app/shell/DesktopUrl.h"
#include "platform/Errors.h"
#include "platform/Files.h"

using platform::URLError;

namespace {

constexpr const char* kFilesPrefix = "/__files/";
// Goes with every cached file whatever its type, so that one opened as a document runs no scripts
// and loads nothing.
constexpr const char* kFilesPolicy = "sandbox; default-src 'none'";

platform::SchemeFailure refusal(URLError::Code code) { return {URLError::description(code)}; }

// Whether `url` is of the origin: its scheme and host, no credentials, no port.
bool isOf(const DesktopUrl& origin, const DesktopUrl& url) {
  return url.scheme == origin.scheme && url.sameHost(origin) && !url.hasCredentials() && !url.parts.port;
}

// The extension of a file name: what follows its last dot, when the dot is not its first character.
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  // For example "app.min.js" gives "js", while ".env" and "README" give an empty string, and so
  // does a name that ends in its dot.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// A decimal bound of a byte range: an optional "+" and digits only (pieces
// are split at "-", so they hold no minus); none when it does not parse whole
// or does not fit.
std::optional<std::int64_t> bound(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // `from_chars` takes no plus sign, which is why one is removed above; a second one fails here,
  // as does an empty piece.
  if (piece.empty() || !std::isdigit(static_cast<unsigned char>(piece.front()))) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

// `center` goes into the policy as given, while the WebSocket source is built from its host alone.
// Inline code is allowed for styles but not for scripts.
std::string DesktopScheme::pagePolicy(const std::string& center, const std::string& storageDomain) {
  auto url = DesktopUrl::parse(center);
  std::string host = url ? url->parts.host : std::string();
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' https: blob: data:; media-src 'self' https: blob: data:; font-src 'self' data:; "
         "connect-src 'self' " +
         center + " wss://" + host + " https://*." + storageDomain +
         " blob: data:; object-src 'none'; frame-src 'none'; base-uri 'self'";
}

// The lookup is case-sensitive: "HTML" is not "html" and becomes a plain byte stream. `serve`
// compares with the same lower-case "html" when it adds the page policy, so the two must stay in
// step.
std::string DesktopScheme::mimeType(std::string_view extension) {
  // Only "html" is an HTML document: every HTML document the scheme serves carries a policy.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"html", "text/html"},        {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},  {"map", "application/json"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},         {"xml", "application/xml"},
      {"pdf", "application/pdf"},   {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"mp3", "audio/mpeg"},         {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},         {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"opus", "audio/opus"},       {"mp4", "video/mp4"},          {"webm", "video/webm"},
  };
  auto it = kTypes.find(extension);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Turns a Range header into inclusive first and last positions with status 206, or returns the
// default Range when the header is missing or cannot be met. With 1000 bytes, "bytes=200-499"
// gives 200 to 499, "bytes=200-" gives 200 to 999, and "bytes=-300" gives the last 300, 700 to
// 999.
DesktopScheme::Range DesktopScheme::byteRange(const std::optional<std::string>& field, std::uint64_t total) {
  Range whole;
  // Empty content has no last byte to point at, so it is never served as a range.
  if (!field || !field->starts_with("bytes=") || total == 0) return whole;
  std::string_view rest = std::string_view(*field).substr(6);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto dash = rest.find('-', start);
    pieces.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto start = bound(pieces[0]);
  auto end = pieces.size() >= 2 ? bound(pieces[1]) : std::nullopt;
  // Signed arithmetic: a bound may be negative or huge.
  const auto size = static_cast<std::int64_t>(total);
  std::int64_t first;
  std::int64_t last;
  if (!start) {
    std::int64_t suffix = end.value_or(size);
    // A suffix longer than the content means all of it: "bytes=-5000" of 1000 bytes starts at 0.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    first = *start;
    // An end past the content is clipped: "bytes=900-2000" of 1000 bytes ends at 999.
    last = std::min(size - 1, end.value_or(size - 1));
  }
  // A start past the end lands here: "bytes=1000-" of 1000 bytes has first 1000 and last 999. So
  // does "bytes=-0".
  if (last < first || first < 0) return whole;
  return {206, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last)};
}

platform::SchemeResult DesktopScheme::serve(const platform::SchemeRequest& request) const {
  auto url = DesktopUrl::parse(request.url);
  auto home = DesktopUrl::parse(origin);
  if (!url || !home || !isOf(*home, *url)) return refusal(URLError::Code::badURL);
  if (!webRoot) return refusal(URLError::Code::badURL);
  auto path = url->decodedPath();
  if (!path) return refusal(URLError::Code::badURL);

  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= path->size();) {
    auto slash = path->find('/', start);
    if (slash == std::string::npos) slash = path->size();
    // Empty pieces are dropped, so "/assets//a.js" gives "assets" and "a.js", and "/" gives none.
    if (slash > start) pieces.push_back(path->substr(start, slash - start));
    start = slash + 1;
  }
  // Only a whole piece ".." is refused, as it would lead out of the folder; a name such as "a..b"
  // passes.
  if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return refusal(URLError::Code::badURL);

  const bool cached = path->starts_with(kFilesPrefix);
  std::filesystem::path file;
  platform::SharedBytes content;
  if (cached) {
    try {
      file = fileFor(*path);
    } catch (const URLError& error) {
      return refusal(error.code());
    }
    auto read = platform::files::read(file.string(), static_cast<std::size_t>(DesktopSystem::kLimit));
    if (read.status != platform::files::ReadStatus::ok)
      return platform::SchemeFailure{std::system_error(read.error, std::generic_category(), "open").what()};
    content = platform::SharedBytes(std::move(read.data));
  } else {
    file = *webRoot;
    // No piece holds a slash, so each is appended as a relative name; an absolute one would
    // replace the root in `operator/=`.
    for (const auto& piece : pieces) file /= piece;
    bool asset = path->starts_with("/assets/") || path->starts_with("/_expo/");
    // A path without an extension is taken for a route of the page: "/settings/audio" gets
    // `index.html`. Under the two asset folders it is not, so a missing asset there fails instead
    // of returning HTML.
    if (pieces.empty() || (extensionOf(pieces.back()).empty() && !asset)) file = *webRoot / "index.html";
    try {
      content = platform::files::map(file.string());
    } catch (const std::system_error& error) {
      return platform::SchemeFailure{error.what()};
    }
  }

  // Taken from the file chosen, not from the URL, so a route answered with `index.html` gets the
  // HTML type and the page policy.
  const std::string extension = extensionOf(file.filename().string());
  platform::SchemeResponse response;
  response.mimeType = mimeType(extension);
  response.headers = {{"Content-Type", response.mimeType}, {"X-Content-Type-Options", "nosniff"}};
  if (cached) {
    response.headers.emplace_back("Content-Security-Policy", kFilesPolicy);
  } else if (extension == "html") {
    response.headers.emplace_back("Content-Security-Policy", pagePolicy(center, storageDomain));
  }
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // Kept before the slice below, because Content-Range needs the full size.
  const std::uint64_t total = content.size();
  Range range = byteRange(platform::findHeader(request.headers, "Range"), total);
  response.status = range.status;
  if (range.status == 206) {
    // Both ends are inclusive, hence the 1: 200 to 499 is 300 bytes, announced as "bytes
    // 200-499/1000".
    content = content.slice(range.first, range.last - range.first + 1);
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(total));
  }
  // Read after the slice, so it is the length of the part sent, and before the content is moved
  // into the body.
  response.headers.emplace_back("Content-Length", std::to_string(content.size()));
  response.body = std::move(content);
  return response;
}
