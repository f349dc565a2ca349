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
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string percentEncodePathSegment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

std::string percentEncodeQueryComponent(std::string_view component) {
  return boost::urls::encode(component, boost::urls::unreserved_chars);
}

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
