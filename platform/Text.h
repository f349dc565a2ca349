#pragma once
// Unicode text as the system counts it. Strings are UTF-8; "characters" are
// user-perceived characters (extended grapheme clusters).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s);
// Bytes read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes);
// Number of user-perceived characters. Invalid UTF-8 counts each bad byte as one.
std::size_t characterCount(std::string_view s);
// The first `n` user-perceived characters.
std::string characterPrefix(std::string_view s, std::size_t n);
// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view s);
// Without leading and trailing white space and line breaks (Unicode Z*
// categories, U+0009 to U+000D and U+0085).
std::string trimmed(std::string_view s);
// Full Unicode upper case, locale independent ("ß" becomes "SS").
std::string uppercased(std::string_view s);
// Full Unicode lower case, locale independent ("K7" with a Kelvin sign becomes "k7").
std::string lowercased(std::string_view s);
// Whether the whole of `s` matches the ECMAScript pattern (written without ^
// and $). A trailing line break is part of the text and never matches.
//   matchesWhole(code, "[A-Za-z-]{2,12}")
bool matchesWhole(std::string_view s, const char* pattern);

// Whether `s` holds a control character (below U+0020, or U+007F): such text
// never goes into an HTTP header.
bool hasControlCharacter(std::string_view s);

}  // namespace platform::text
