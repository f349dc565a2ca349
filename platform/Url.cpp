/*
 * Takes absolute URLs apart with Boost.URL and builds new ones from pieces that are
 * percent-encoded one by one. Parsed host, path, query and fragment stay encoded; a path is
 * decoded in a separate step that can refuse it. Dot segments are resolved on the text as given,
 * so "%2e%2e" is an ordinary segment there until it has been decoded.
 */
#include "platform/Url.h"

#include <boost/url.hpp>

#include "platform/Text.h"

namespace platform {

std::optional<Url> Url::parse(std::string_view text) {
  if (text::hasControlCharacter(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Url out;
  out.scheme = u.scheme();
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.has_authority()) {
    if (u.host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
    // As written, escapes and all: the decoded text may name another host
    // ("evil.example%2F.good.example" decodes to "evil.example/.good.example").
    out.host = u.encoded_host_address();
    out.hasHost = !out.host.empty();
    if (u.has_port()) {
      auto port = u.port();
      if (port.empty()) return std::nullopt;  // "host:" with no number
      // Five digits keep std::stoul far from overflow; 65536 passes here and fails the range check
      // below. Leading zeros count too, so "000080" is refused.
      if (port.size() > 5) return std::nullopt;
      unsigned long value = std::stoul(std::string(port));
      if (value > 65535) return std::nullopt;
      out.port = static_cast<std::uint16_t>(value);
    }
    out.hasUser = u.has_userinfo();
    out.hasPassword = u.has_password();
  }
  out.path = u.encoded_path();
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

std::string Url::authority() const {
  // Parsing stores IPv6 hosts without brackets, and a colon marks them: "::1" with port 8080 gives
  // "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string percentEncodePathSegment(std::string_view segment) {
  // Everything but letters, digits, "-", ".", "_" and "~" is escaped, so "a/b" becomes "a%2Fb" and
  // stays one segment.
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

std::string percentEncodeQueryComponent(std::string_view component) {
  return boost::urls::encode(component, boost::urls::unreserved_chars);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must exist: "%4" stops here, while "%41" goes on to 4 * 16 + 1 = 65, "A".
    if (i + 2 >= encoded.size()) return std::nullopt;
    int high = hexValue(encoded[i + 1]);
    int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::string> decodedPath(std::string_view encodedPath) {
  auto decoded = percentDecode(encodedPath);
  // Checked after decoding, because "%00" or a broken UTF-8 sequence shows only then.
  if (!decoded || decoded->find('\0') != std::string::npos || !text::isValidUTF8(*decoded)) return std::nullopt;
  return decoded;
}

std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto dropLastSegment = [&out] {
    // "/a/b" becomes "/a". An empty output stays empty, so ".." cannot climb above the root:
    // "/../x" gives "/x".
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      // Leaves the second slash in place to start the next segment; the "/../" case below does the
      // same.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search skips a leading slash, so each segment moves together with the slash before it.
      // "/a/b/../c" builds "/a", then "/a/b", drops back to "/a" and ends as "/a/c".
      auto next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Scheme and authority are copied unescaped, so the caller must pass them well formed. Without
// path segments no slash follows the authority.
std::string buildUrl(std::string_view scheme, std::string_view authority, const std::vector<std::string>& pathSegments,
                     const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out(scheme);
  out += "://";
  out += authority;
  for (const auto& segment : pathSegments) {
    out += '/';
    out += percentEncodePathSegment(segment);
  }
  if (!query.empty()) {
    char sep = '?';
    for (const auto& [key, value] : query) {
      out += sep;
      out += percentEncodeQueryComponent(key);
      out += '=';
      out += percentEncodeQueryComponent(value);
      sep = '&';
    }
  }
  return out;
}

}  // namespace platform
