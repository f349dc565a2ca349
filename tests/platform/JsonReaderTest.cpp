// The direct JSON reader against the library it stands in for: whatever it
// reads, the library reads the same way (same types, same number bits), and
// whatever the library refuses it declines. Tricky texts first, then every
// truncation and many one-byte changes of a few typical frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/JsonReader.h"
#include "tests/support/DamagedText.h"

using platform::Json;

namespace {

std::size_t depthOf(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
  return value.is_structured() ? deepest + 1 : 0;
}

// The library's own reading of the whole text, with parseText's limits: a NUL
// anywhere and nesting beyond the limit are refused.
std::optional<Json> libraryReading(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || depthOf(value) > platform::json::kMaxDepth) return std::nullopt;
  return value;
}

// Equal as values and as types: 1, 1u and 1.0 differ, and so do 0.0 and -0.0.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same(*x, *y)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// What must hold for any text: the reader reads nothing the library would not
// read the same way. Returns whether the reader read it.
bool checkAgainstLibrary(const std::string& text) {
  Json direct;
  const bool read = platform::json::readDirect(text, platform::json::kMaxDepth, direct);
  const auto library = libraryReading(text);
  if (read) {
    EXPECT_TRUE(library) << "read what the library refuses: " << testing::PrintToString(text);
    if (library) {
      EXPECT_TRUE(same(direct, *library)) << testing::PrintToString(text) << " read as " << direct.dump();
    }
  }
  // parseText itself always agrees with the library, whichever reader took the text.
  auto parsed = platform::json::parseText(text);
  EXPECT_EQ(parsed.value.has_value(), library.has_value()) << testing::PrintToString(text);
  if (parsed.value && library) {
    EXPECT_TRUE(same(*parsed.value, *library)) << testing::PrintToString(text);
  }
  return read;
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct TextCase {
  const char* name;
  std::string text;
  bool direct;  // read without the library: the forms outside peers send
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DirectReading : public ::testing::TestWithParam<TextCase> {};

TEST_P(DirectReading, AgreesWithTheLibrary) {
  const auto& c = GetParam();
  EXPECT_EQ(checkAgainstLibrary(c.text), c.direct);
}

const std::string kSixteen = "0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Table, DirectReading,
    ::testing::Values(
        TextCase{"AudioFrame", R"({"type":"audio.opus","response":"r1","skip":0,"samples":480,"audio":"AAAA"})", true},
        TextCase{"EmptyContainers", R"({"a":{},"b":[],"c":[{}]})", true},
        TextCase{"Scalars", R"([true,false,null,"",0,1,-1])", true},
        TextCase{"Whitespace", " \t\r\n{ \"a\" :\n[ 1 , 2 ]\t} \r\n", true},
        TextCase{"TopLevelString", R"("x")", true},
        TextCase{"RepeatedKeyTakesTheLast", R"({"a":1,"b":2,"a":{"c":3}})", true},
        TextCase{"RepeatedKeyContainerReplaced", R"({"a":{"x":1,"y":2},"a":{"z":3}})", true},
        TextCase{"KeysSorted", R"({"z":1,"a":2,"m":3})", true},
        TextCase{"ZeroIsUnsigned", "0", true},
        TextCase{"MinusZeroIsAnInteger", "-0", true},
        TextCase{"MinusZeroFloat", "-0.0", true},
        TextCase{"LargestUnsigned", "18446744073709551615", true},
        TextCase{"LowestInteger", "-9223372036854775808", true},
        TextCase{"BeyondUnsignedIsLeftToTheLibrary", "18446744073709551616", false},
        TextCase{"BelowTheLowestIsLeftToTheLibrary", "-9223372036854775809", false},
        TextCase{"Fractions", "[0.5,1.25e3,1E-3,-2.5E+2,1e0,0.1,3.141592653589793]", true},
        TextCase{"HalfwayRounding", "[9007199254740993,2.2250738585072011e-308,1.7976931348623157e308]", true},
        TextCase{"SmallestDenormal", "4.9e-324", true},
        TextCase{"UnderflowIsLeftToTheLibrary", "1e-400", false},
        TextCase{"BeyondADouble", "1e400", false},
        TextCase{"NegativeBeyondADouble", "-1e400", false},
        TextCase{"Escapes", R"("\"\\\/\b\f\n\r\t")", true},
        TextCase{"UnicodeEscapes", R"(["\u0041\u00e9\u4E2D","\u0000","\ud83d\ude00"])", true},
        TextCase{"LoneHighSurrogate", R"("\ud83d")", false},
        TextCase{"LoneLowSurrogate", R"("\ude00")", false},
        TextCase{"HighSurrogateThenNoLow", R"("\ud83d\u0041")", false},
        TextCase{"ShortUnicodeEscape", R"("\u00e")", false},
        TextCase{"BadHexDigit", R"("\u00g0")", false},
        TextCase{"UnknownEscape", R"("\x41")", false},
        TextCase{"Utf8", "\"中文 😀 é\"", true},
        TextCase{"OverlongSlash", "\"\xc0\xaf\"", false},
        TextCase{"OverlongThreeBytes", "\"\xe0\x80\xaf\"", false},
        TextCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", false},
        TextCase{"BeyondU10FFFF", "\"\xf4\x90\x80\x80\"", false},
        TextCase{"NoSuchLeadByte", "\"\xf5\x80\x80\x80\"", false},
        TextCase{"TruncatedCharacter", "\"\xe4\xb8\"", false},
        TextCase{"ContinuationAlone", "\"\x80\"", false},
        TextCase{"ControlCharacter", "\"a\x01\"", false},
        TextCase{"RawLineBreakInString", "\"a\nb\"", false},
        TextCase{"Delete", "\"\x7f\"", true},
        TextCase{"QuoteAtEachPlaceOfABlock", "[\"" + kSixteen.substr(0, 14) + "\",\"" + kSixteen.substr(0, 15) +
                                                 "\",\"" + kSixteen + "\",\"" + kSixteen + "x\"]",
                 true},
        TextCase{"EscapeAfterABlock", "\"" + kSixteen + kSixteen + "\\n" + kSixteen + "\"", true},
        TextCase{"CharacterAcrossABlock", "\"" + kSixteen.substr(0, 15) + "中" + kSixteen + "\"", true},
        TextCase{"ControlAfterABlock", "\"" + kSixteen + kSixteen + "\x1f\"", false},
        TextCase{"UnterminatedAfterABlock", "\"" + kSixteen + kSixteen, false},
        TextCase{"NestingToTheLimit", nested(platform::json::kMaxDepth), true},
        TextCase{"NestingBeyondTheLimit", nested(platform::json::kMaxDepth + 1), false},
        TextCase{"ByteOrderMarkIsLeftToTheLibrary", "\xEF\xBB\xBF{}", false},
        TextCase{"BrokenByteOrderMark", "\xEF\xBB{}", false},
        TextCase{"NulAfterTheValue", std::string("{}\0", 3), false},
        TextCase{"NulInAString", std::string("\"a\0b\"", 5), false},
        TextCase{"Empty", "", false},
        TextCase{"OnlySpace", " \n", false},
        TextCase{"TwoValues", "{} {}", false},
        TextCase{"TrailingComma", "[1,]", false},
        TextCase{"TrailingCommaInObject", R"({"a":1,})", false},
        TextCase{"KeyWithoutValue", R"({"a"})", false},
        TextCase{"ValueMissing", R"({"a":})", false},
        TextCase{"NumberKey", "{1:2}", false},
        TextCase{"MissingComma", "[1 2]", false},
        TextCase{"LeadingZero", "[01]", false},
        TextCase{"DotWithoutDigits", "1.", false},
        TextCase{"LeadingDot", ".5", false},
        TextCase{"MinusAlone", "-", false},
        TextCase{"PlusSign", "+1", false},
        TextCase{"ExponentWithoutDigits", "1e+", false},
        TextCase{"LiteralCut", "tru", false},
        TextCase{"LiteralTooLong", "nulls", false},
        TextCase{"Comment", "/* c */ {}", false},
        TextCase{"Unclosed", R"({"a":[1,2)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames as peers send them, each cut short at every byte and changed at many.
TEST(DirectReading, TruncatedAndChangedFramesAgreeWithTheLibrary) {
  const std::vector<std::string> frames = {
      R"({"type":"audio.opus","response":"resp_01HZX4Q8W7N5M2K9","skip":0,"samples":480,"audio":"T2dnUwACAAAA+/9z"})",
      R"({"type":"caption","turn":"t2","source":{"text":"你好，世界","final":true},"translation":{"text":"Hi \"you\"\n"}})",
      R"({"type":"session.state","remaining":[1.5,-2e-3,18446744073709551615,-9223372036854775808],"x":{"y":[null,true]}})",
      R"(["\ud83d\ude00\u00e9","0123456789abcdef0123",0.1,-0])",
  };
  const std::string replacements = std::string("\"\\{}[],:0-9e.+ tfnu\x1f\x7f") + '\0' + "\x80\xc3\xe4\xed\xf0\xff";
  std::size_t read = 0;
  for (const auto& frame : frames) {
    ASSERT_TRUE(checkAgainstLibrary(frame)) << frame;
    testing_support::forEachDamagedCopy(frame, replacements,
                                        [&](const std::string& text) { read += checkAgainstLibrary(text); });
  }
  EXPECT_GT(read, 1000u);  // the changes that keep a frame valid are read directly too
}

}  // namespace
