// The text helpers on any bytes: UTF-8 validity as the standard defines it,
// character prefixes that are prefixes and count as asked, UTF-16 lengths,
// trimming, upper case, and the whole-text patterns the code checks outside
// values with.
//
// Input: one byte for the prefix length, then the text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "platform/Text.h"

namespace text = platform::text;

namespace {

// Code points of strict UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF), or none when the bytes are not that.
struct Decoded {
  std::size_t codePoints = 0;
  std::size_t supplementary = 0;  // above U+FFFF: two UTF-16 units each
};
std::optional<Decoded> decodeUTF8(std::string_view s) {
  Decoded out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return std::nullopt;
    std::uint32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.codePoints += 1;
    out.supplementary += cp > 0xFFFF ? 1 : 0;
    i += length;
  }
  return out;
}

bool isAsciiLetterOrHyphen(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

template <class Allowed>
bool allOf(std::string_view s, Allowed allowed) {
  for (char c : s)
    if (!allowed(c)) return false;
  return true;
}

void checkPatterns(std::string_view s) {
  FUZZ_CHECK(text::matchesWhole(s, "[A-Za-z-]{2,12}") ==
             (s.size() >= 2 && s.size() <= 12 && allOf(s, isAsciiLetterOrHyphen)));
  bool liveID = s.size() >= 6 && s.size() <= 85 && s.starts_with("live_") && allOf(s.substr(5), isLowerHex);
  FUZZ_CHECK(text::matchesWhole(s, "live_[a-f0-9]{1,80}") == liveID);
  FUZZ_CHECK(text::matchesWhole(s, "[0-9a-f]{64}") == (s.size() == 64 && allOf(s, isLowerHex)));
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::size_t n = in.byte();
  std::string_view s = in.rest();

  checkPatterns(s);
  bool control = false;
  for (char c : s) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  FUZZ_CHECK(text::hasControlCharacter(s) == control);

  auto decoded = decodeUTF8(s);
  FUZZ_CHECK(text::isValidUTF8(s) == decoded.has_value());
  // Everything below is for the text as the system holds it: valid UTF-8.
  if (!decoded) {
    text::characterCount(s);
    text::characterPrefix(s, n);
    text::trimmed(s);
    text::uppercased(s);
    return 0;
  }

  FUZZ_CHECK(text::utf16Length(s) == decoded->codePoints + decoded->supplementary);
  std::size_t count = text::characterCount(s);
  FUZZ_CHECK(count <= decoded->codePoints);
  FUZZ_CHECK(count > 0 || s.empty());

  std::string prefix = text::characterPrefix(s, n);
  FUZZ_CHECK(s.starts_with(prefix));
  FUZZ_CHECK(text::characterCount(prefix) == std::min(n, count));
  FUZZ_CHECK(text::characterPrefix(s, count) == s);

  std::string trimmed = text::trimmed(s);
  FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(text::trimmed(trimmed) == trimmed);
  std::string upper = text::uppercased(s);
  FUZZ_CHECK(text::isValidUTF8(upper));

  if (decoded->codePoints == s.size()) {  // ASCII: the answers are known
    std::size_t start = 0, end = s.size();
    while (start < end && isAsciiSpace(s[start])) ++start;
    while (end > start && isAsciiSpace(s[end - 1])) --end;
    FUZZ_CHECK(trimmed == s.substr(start, end - start));
    std::string expected(s);
    for (auto& c : expected)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    FUZZ_CHECK(upper == expected);
  }
  return 0;
}
