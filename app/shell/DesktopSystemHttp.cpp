// The HTTP proxy of the page: its API calls to the web centre, and its
// transfers between the cache and the cloud object storage.

#include <strings.h>

#include <array>
#include <system_error>

#include "app/shell/DesktopSystem.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Text.h"

using platform::Json;
using platform::URLError;

namespace {

// pageHeaders drops these names in any letter case, so the page cannot choose the host, body
// length, connection handling or cookies of a proxied request.
constexpr std::array<const char*, 4> kRefusedHeaders = {"host", "content-length", "connection", "cookie"};

bool isRefusedHeader(std::string_view name) {
  for (const char* refused : kRefusedHeaders) {
    // The sizes are compared first because strncasecmp looks at no more than name.size()
    // characters: without that test "hos" would match "host".
    if (name.size() == std::string_view(refused).size() && ::strncasecmp(name.data(), refused, name.size()) == 0)
      return true;
  }
  return false;
}

// The encoded path as the server will read it, or none when it hides a
// separator ("%2F", a backslash) that a server might split at.
std::optional<std::string> normalisedPath(std::string_view encoded) {
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '\\') return std::nullopt;
    if (c == '%' && i + 2 < encoded.size()) {
      char high = encoded[i + 1];
      // Setting bit 0x20 turns 'E' and 'F' into lower case, so "%2E" and "%2e" are read alike.
      char low = static_cast<char>(encoded[i + 2] | 0x20);
      if (high == '2' && low == 'e') {
        path += '.';
        i += 2;
        continue;
      }
      if ((high == '2' && low == 'f') || (high == '5' && low == 'c')) return std::nullopt;
    }
    path += c;
  }
  // Dots are decoded before this call so that hidden ones count too: "/api/%2e%2e/x" becomes
  // "/api/../x" and then "/x", which proxyTarget refuses as an API path. Other escapes stay
  // encoded.
  return platform::removeDotSegments(path);
}

// Headers whose names differ only in case become one entry under the first spelling: "Vary: A" and
// "vary: B" give {"Vary": "A, B"}. One name or value that is not UTF-8 empties the whole object,
// while the reply keeps its status.
Json replyHeaders(const platform::HttpHeaders& headers) {
  platform::HttpHeaders merged;
  for (const auto& [name, value] : headers) {
    if (!platform::text::isValidUTF8(name) || !platform::text::isValidUTF8(value)) return Json::object();
    bool joined = false;
    for (auto& [known, values] : merged) {
      if (known.size() == name.size() && ::strncasecmp(known.data(), name.data(), name.size()) == 0) {
        values += ", " + value;
        joined = true;
        break;
      }
    }
    if (!joined) merged.emplace_back(name, value);
  }
  Json out = Json::object();
  for (const auto& [name, value] : merged) out[name] = value;
  return out;
}

}  // namespace

std::string DesktopSystem::proxyTarget(const Json& payload, bool transfer) const {
  auto text = platform::json::string(payload, "url").value_or("");
  auto url = DesktopUrl::parse(text);
  if (!url) throw URLError(URLError::Code::badURL);
  if (isCenter(*url)) {
    auto path = normalisedPath(url->parts.path);
    if (path && path->starts_with("/api/")) {
      // The target is rebuilt from center_, the normalised path and the query as written; a
      // fragment is left out.
      std::string target = center_ + *path;
      if (url->parts.query) target += "?" + *url->parts.query;
      return target;
    }
  }
  // The dot before the domain keeps out names that merely end alike: with the domain
  // "store.example", "a.store.example" passes, but "badstore.example" and "store.example" itself
  // do not.
  if (transfer && url->scheme == "https" && url->parts.host.ends_with("." + environment_.storageDomain) &&
      !url->parts.port && !url->hasCredentials()) {
    return text;  // sent as given: storage addresses are often signed as written
  }
  throw URLError(URLError::Code::badURL);
}

platform::HttpHeaders DesktopSystem::pageHeaders(const Json& payload) {
  const Json* headers = platform::json::object(payload, "headers");
  if (!headers) return {};
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return {};  // one value that is not text voids them all
  }
  platform::HttpRequest request;
  for (const auto& [name, value] : headers->items()) {
    const auto& text = value.get_ref<const std::string&>();
    if (isRefusedHeader(name) || !platform::isHttpToken(name)) continue;
    // The length 3 is needed, or the NUL would end the literal and go unchecked. A line break
    // inside a value could begin a header of its own.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    request.setHeader(name, text);
  }
  return request.headers;
}

platform::HttpRequest DesktopSystem::proxyRequest(const std::string& method, const Json& payload,
                                                  const CacheFile* upload) const {
  platform::HttpRequest request;
  // `method` is the bridge method; the HTTP verb comes from the payload. Only "http.request" is
  // confined to the centre's API, and a refused address throws before an upload is read.
  request.url = proxyTarget(payload, method != "http.request");
  request.method = platform::json::string(payload, "method").value_or("GET");
  if (!platform::isHttpToken(request.method)) throw URLError(URLError::Code::badURL);
  request.headers = pageHeaders(payload);
  request.timeout = 60;
  if (upload) {
    // Copied, never mapped: the page may rewrite the file while it is sent.
    auto file = platform::files::read(upload->path, static_cast<std::size_t>(kLimit));
    if (file.status == platform::files::ReadStatus::tooLarge) throw URLError(URLError::Code::dataLengthExceedsMaximum);
    if (file.status != platform::files::ReadStatus::ok)
      throw std::system_error(file.error, std::generic_category(), "open");
    request.body = std::move(file.data);
  } else if (auto body = platform::json::string(payload, "body"); body && !body->empty()) {
    request.body = platform::Bytes(body->begin(), body->end());
  }
  return request;
}

// The service is locked before and after the wait, never during it. If it has gone by then, the
// call ends as cancelled and no file is written. `download` must hold a value for
// "files.download", because it is dereferenced without a test.
platform::Task<Json> DesktopSystem::exchange(std::weak_ptr<DesktopSystem> weak, std::string method,
                                             platform::HttpRequest request, std::optional<CacheFile> download) {
  platform::HttpTransport* transport = nullptr;
  {
    auto self = weak.lock();
    if (!self) throw URLError(URLError::Code::cancelled);
    // Not held across the wait: the service's end cancels the request.
    transport = self->http_.get();
  }
  platform::HttpResponse response = co_await platform::perform(*transport, std::move(request), kLimit);
  auto self = weak.lock();
  if (!self) throw URLError(URLError::Code::cancelled);

  Json reply = {{"status", response.status}, {"headers", replyHeaders(response.headers)}, {"body", ""}};
  if (method == "files.download") {
    // Another status is no failure here: a 404 leaves the cache untouched and reaches the page
    // with its status and an empty body.
    if (response.status >= 200 && response.status <= 299) {
      if (response.bodyExceededLimit) throw URLError(URLError::Code::dataLengthExceedsMaximum);
      self->makeParents(*download);
      platform::files::writeAtomically(download->path.string(), response.body, 0600);
    }
  } else {
    // The whole answer is kept in memory: one beyond the cache's limit is refused.
    if (response.bodyExceededLimit) throw URLError(URLError::Code::dataLengthExceedsMaximum);
    reply["body"] = platform::text::repairedUTF8(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  }
  co_return reply;
}
