/*
 * Answers questions about UTF-8 text, mostly by converting it to ICU's UTF-16 string, working
 * there in UTF-16 offsets and converting the result back. Counting and prefixing have a shortcut
 * for ASCII and otherwise walk one character iterator per thread. Validation and the control
 * character test read the bytes directly. Pattern matching shares its compiled expressions between
 * threads behind a mutex.
 */
#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace platform::text {

namespace {

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Making a character break iterator costs more than most texts take to walk:
// one per thread, set to each text in turn.
icu::BreakIterator* characters(const icu::UnicodeString& u) {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  // The iterator refers to `u` rather than owning it, so the caller must keep `u` alive and
  // unchanged while it walks. The next call on this thread sets it to another text.
  if (iterator) iterator->setText(u);
  return iterator.get();
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// In ASCII text every byte is a character of its own, except that CR LF is one.
std::size_t asciiCharacterCount(std::string_view s) {
  // "a\r\nb" has 4 bytes and one CR LF pair, so it counts 3.
  std::size_t count = s.size();
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == '\n' && s[i - 1] == '\r') --count;
  return count;
}

bool isTrimmedSpace(UChar32 c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c == 0x85) return true;
  auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto n = static_cast<int32_t>(s.size());
  // ICU's offsets are 32-bit: a size that does not survive the narrowing is refused before the
  // walk.
  if (static_cast<std::size_t>(n) != s.size()) return false;
  while (i < n) {
    UChar32 c;
    // Moves `i` past one whole sequence and sets `c` negative when that sequence is ill-formed.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairedUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  return toUTF8(toUnicode(bytes));
}

std::size_t characterCount(std::string_view s) {
  if (isASCII(s)) return asciiCharacterCount(s);
  auto u = toUnicode(s);
  auto* it = characters(u);
  // Without an iterator this counts code points, so a letter followed by a combining accent counts
  // 2 instead of 1.
  if (!it) return static_cast<std::size_t>(u.countChar32());
  std::size_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string characterPrefix(std::string_view s, std::size_t n) {
  // A character takes at least one byte, so ASCII text of at most `n` bytes is returned whole.
  if (s.size() <= n && isASCII(s)) return std::string(s);
  auto u = toUnicode(s);
  auto* it = characters(u);
  if (!it) return toUTF8(u.tempSubString(0, u.moveIndex32(0, static_cast<int32_t>(n))));
  // `end` holds the last boundary reached: 0 for `n` = 0, and the end of the text when it has
  // fewer than `n` characters.
  int32_t end = it->first();
  for (std::size_t i = 0; i < n; ++i) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return toUTF8(u.tempSubString(0, end));
}

std::size_t utf16Length(std::string_view s) { return static_cast<std::size_t>(toUnicode(s).length()); }

std::string trimmed(std::string_view s) {
  auto u = toUnicode(s);
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && isTrimmedSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    // Steps by code point, so a surrogate pair is never split.
    int32_t prev = u.moveIndex32(end, -1);
    if (!isTrimmedSpace(u.char32At(prev))) break;
    end = prev;
  }
  return toUTF8(u.tempSubString(start, end - start));
}

std::string uppercased(std::string_view s) {
  auto u = toUnicode(s);
  u.toUpper(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string lowercased(std::string_view s) {
  auto u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

bool matchesWhole(std::string_view s, const char* pattern) {
  // Patterns are the code's own constants: compile each once.
  static std::mutex mutex;
  static std::map<std::string, std::regex> compiled;
  const std::regex* re;
  {
    std::lock_guard lock(mutex);
    auto it = compiled.find(pattern);
    if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
    // Map entries stay in place when others are added and none is erased, so the pointer outlives
    // the lock and matching runs outside it.
    re = &it->second;
  }
  return std::regex_match(s.begin(), s.end(), *re);
}

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes of multi-byte characters are 0x80 or above and never match here.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace platform::text
