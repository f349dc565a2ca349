/*
 * A recursive-descent JSON reader that moves one cursor over the text and writes straight into the
 * library's value. Each parsing step returns false as soon as it meets something it does not take,
 * and that false travels up unchanged to readDirect() or readFlatObject(), with no error detail
 * and the cursor left where it was. A step that succeeds leaves the cursor just after what it
 * read, which the next step relies on. The flat form shares the scalar and character rules but
 * hands out views into the text instead of building an object.
 */
#include "platform/JsonReader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace platform::json {

namespace {

// Recursion stays shallow: deeper text goes to the library, which does not recurse.
constexpr std::size_t kMaxRecursion = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves in a string: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  // Bytes from 0x80 up stay false, so that multi-byte characters stop the scan and get checked by
  // character().
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The first byte from `p` on that is not plain, or `end`.
const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Loads 16 bytes only while that many remain; the loop at the end handles the tail, or the whole
  // text without SSE2.
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed, "below a space" also takes every byte from 0x80 up.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
    // first special byte: mask 0b1000 gives p + 3.
    if (const int found = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Takes a code point already cleared of surrogates by escape(). The lead byte carries the length
// and the top bits, and each further byte six bits: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t codepoint) {
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xC0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else if (codepoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codepoint >> 18));
    out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  }
}

// One pass over one text. The cursor only moves forward and is not restored on failure, so a
// Reader that has returned false cannot be used again. The text must outlive it.
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxDepth)
      : p_(text.data()), end_(text.data() + text.size()), maxDepth_(std::min(maxDepth, kMaxRecursion)) {}

  bool document(Json& out) {
    skipSpace();
    // The outermost value has nothing around it, hence depth 0. Anything but white space after it
    // makes the read fail.
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

  // A whole text that is one flat object, read as document() reads it.
  bool flatDocument(FlatVisitor visit, void* context) {
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    // Reused for each member, so after a scalar `text` still holds an earlier string's characters;
    // `isString` tells which field counts.
    FlatMember member;
    if (!take('}')) {
      for (;;) {
        if (!take('"') || !plainString(member.name)) return false;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
        // Nested values are turned away here, before value() could start to build them.
        if (p_ == end_ || *p_ == '{' || *p_ == '[') return false;
        member.isString = take('"');
        if (member.isString ? !plainString(member.text) : !value(member.scalar, 1)) return false;
        // The member is handed over before the rest of the text is checked, so a later false
        // cancels what the visitor has already seen. `name` and `text` point into the caller's
        // text.
        visit(context, member);
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return false;
        skipSpace();
      }
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // `depth` counts the arrays and objects around the value.
  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        ++p_;
        // Makes `out` an empty string first, so that string() can append directly into the value's
        // own storage.
        out = Json::value_t::string;
        return string(*out.get_ptr<Json::string_t*>());
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at: for "truex" the x is left over, and the caller
    // refuses it because it is no comma, bracket or end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    // Checked before the bracket is consumed and before recursing, so `maxDepth_` also bounds the
    // stack used.
    if (depth > maxDepth_) return false;
    ++p_;
    out = Json::value_t::object;
    auto& members = *out.get_ptr<Json::object_t*>();
    skipSpace();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      if (!take('"')) return false;
      // The key may have been moved from, or left intact when the name was a repeat; clearing
      // makes it usable in both cases.
      key.clear();
      if (!string(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      // A repeated key takes the later value, as the library's builder has it.
      if (!value(members.try_emplace(std::move(key)).first->second, depth)) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      // Back at the top a quote is required, so a comma before the closing brace is refused.
      skipSpace();
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > maxDepth_) return false;
    ++p_;
    out = Json::value_t::array;
    auto& items = *out.get_ptr<Json::array_t*>();
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      // The reference from emplace_back() stays good while the element is read, because this array
      // grows again only after value() returns. After a trailing comma, value() meets the closing
      // bracket and fails in number().
      if (!value(items.emplace_back(), depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // From after the opening quote to after the closing one. Text without
  // escapes is taken over as it stands, once it is known to be valid.
  bool string(std::string& out) {
    // `run` marks the start of bytes checked but not yet copied. They are appended in one piece at
    // an escape or at the closing quote, so ab\ncd is copied as ab, a newline, then cd.
    const char* run = p_;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20 || !character()) {
        // A quote and a backslash are handled above and other ASCII from 0x20 up is plain, so
        // character() sees only bytes from 0x80 up.
        return false;
      }
    }
  }

  // As string(), for a string without escapes, whose characters are taken in place.
  bool plainString(std::string_view& out) {
    const char* start = p_;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x80 || !character()) return false;  // a backslash, a control character or a broken character
    }
  }

  // One multi-byte UTF-8 character, by the ranges the library accepts
  // (no overlong forms, no surrogates, nothing beyond U+10FFFF).
  bool character() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto lead = s[0];
    std::size_t length = 0;
    // The second byte's range depends on the lead: E0 needs A0 or more to rule out overlong forms,
    // ED at most 9F to rule out surrogates, F0 at least 90, and F4 at most 8F to stay within
    // U+10FFFF. Later bytes take the full 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so that no byte past the end is read.
    if (static_cast<std::size_t>(end_ - p_) < length || s[1] < low || s[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return false;
    p_ += length;
    return true;
  }

  bool escape(std::string& out) {
    // A backslash as the last byte has nothing to escape.
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int codepoint = hex4();
    if (codepoint < 0) return false;
    if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
      // A high surrogate stands only before an escaped low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      // Also catches the -1 that hex4() returns for bad digits.
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      codepoint = 0x10000 + ((codepoint - 0xD800) << 10) + (low - 0xDC00);
    } else if (codepoint >= 0xDC00 && codepoint <= 0xDFFF) {
      return false;
    }
    appendUtf8(out, static_cast<std::uint32_t>(codepoint));
    return true;
  }

  // Reads exactly four hex digits, or returns -1 without moving the cursor.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return true;
  }

  // Walks the JSON grammar first and converts afterwards, since from_chars alone would also take
  // forms such as "1." or "inf".
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = take('-');
    const char* integer = p_;
    // A leading zero stands alone: in "01" the 1 is left over and the caller refuses it.
    if (!take('0')) {
      if (p_ == end_ || *p_ < '1' || *p_ > '9') return false;
      digits();
    }
    const char* integerEnd = p_;
    bool integral = true;
    if (take('.')) {
      if (!digits()) return false;
      integral = false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
      integral = false;
    }
    if (integral) {
      // As the library: unsigned unless negative; beyond 64 bits it becomes a double.
      std::uint64_t magnitude = 0;
      for (const char* d = integer; d != integerEnd; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 so far, a
        // next digit of 5 still fits in 64 bits and a 6 does not.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
      if (!negative) {
        out = static_cast<Json::number_unsigned_t>(magnitude);
        return true;
      }
      // 2^63, the magnitude of the lowest int64. It has no positive int64 counterpart to negate,
      // so that one value is assigned directly.
      constexpr auto kLowest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude > kLowest) return false;
      out = magnitude == kLowest ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<Json::number_integer_t>(magnitude);
      return true;
    }
    // Correctly rounded, as the library's strtod; underflow, overflow and
    // anything else unusual are left to the library's verdict.
    double value = 0;
    // Starts at the minus sign, which from_chars accepts, and must end exactly where the grammar
    // walk did.
    const auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
    out = value;
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t maxDepth_;
};

}  // namespace

bool readDirect(std::string_view text, std::size_t maxDepth, Json& out) {
  // A limit above kMaxRecursion is cut down in the constructor, so text nested deeper than that is
  // declined here even if `maxDepth` allows it.
  return Reader(text, maxDepth).document(out);
}

bool readFlatObject(std::string_view text, FlatVisitor visit, void* context) {
  return Reader(text, 1).flatDocument(visit, context);
}

}  // namespace platform::json
