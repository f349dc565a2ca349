// URLs from outside text, and URLs built from pieces: a parsed URL's host and
// port name the same place when written back as an authority (the lane URL is
// built that way from the centre's), and built URLs keep every path segment
// and query value intact, whatever bytes it holds.
//
// Input: the URL text on the first line; each further line is a path segment
// for a built URL, the last one also a query value.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/Text.h"
#include "platform/Url.h"

using platform::Url;

namespace {

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isUnreservedOrEscape(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

void checkParsed(std::string_view text, const Url& url) {
  FUZZ_CHECK(!platform::text::hasControlCharacter(text));
  FUZZ_CHECK(!url.scheme.empty());
  for (char c : url.scheme) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(url.hasHost == !url.host.empty());
  if (!url.hasHost) return;
  // The authority written back names the same host and port.
  auto again = Url::parse(url.scheme + "://" + url.authority() + "/");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == url.host);
  FUZZ_CHECK(again->port == url.port);
  FUZZ_CHECK(!again->hasUserInfo());
}

void checkBuilt(const std::string& authority, const std::vector<std::string>& segments) {
  std::vector<std::pair<std::string, std::string>> query;
  if (!segments.empty()) query.emplace_back("protocol", segments.back());
  std::string built = platform::buildUrl("wss", authority, segments, query);
  auto url = Url::parse(built);
  FUZZ_CHECK(url.has_value());
  std::string expected;
  for (const auto& segment : segments) {
    std::string encoded = platform::percentEncodePathSegment(segment);
    for (char c : encoded) FUZZ_CHECK(isUnreservedOrEscape(c));
    FUZZ_CHECK(percentDecoded(encoded) == segment);
    expected += "/" + encoded;
  }
  FUZZ_CHECK(url->path == expected);
  if (!segments.empty()) {
    FUZZ_CHECK(url->query == "protocol=" + platform::percentEncodeQueryComponent(segments.back()));
  } else {
    FUZZ_CHECK(!url->query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::string_view text = in.line();
  auto url = Url::parse(text);
  if (url) checkParsed(text, *url);

  std::vector<std::string> segments;
  while (!in.empty()) segments.emplace_back(in.line());
  checkBuilt(url && url->hasHost ? url->authority() : "center.example", segments);
  return 0;
}
