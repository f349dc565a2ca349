/*
 * Checks the value helpers the rest of the platform code builds on: text, Base64, JSON, URLs,
 * shared bytes, errors and small-map lookups. Most checks are about strictness, meaning which
 * malformed input is refused and that refusal arrives as an absent value. Larger sets of cases are
 * tables: a struct holds the input and the expected result, PrintTo names it in failure output,
 * and a single parameterized test runs over the rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/MapValue.h"
#include "platform/Text.h"
#include "platform/Url.h"

using namespace platform;

namespace {

// One UTF-8 text with its expected number of grapheme clusters and of UTF-16 code units. A code
// point above U+FFFF takes two units.
struct CountCase {
  const char* name;
  std::string text;
  std::size_t characters;
  std::size_t utf16;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CharacterCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(CharacterCounts, CountsUserPerceivedCharactersAndUtf16Units) {
  const auto& c = GetParam();
  EXPECT_EQ(text::characterCount(c.text), c.characters);
  EXPECT_EQ(text::utf16Length(c.text), c.utf16);
}

// The family is three emoji of 2 units each joined by two zero-width joiners of 1 unit, so 3 * 2 +
// 2 = 8 units in one character. The flag is two regional indicators, 2 + 2 = 4. In cr_cr_lf the
// first CR stands alone and the second pairs with the LF, giving 2 characters.
INSTANTIATE_TEST_SUITE_P(Table, CharacterCounts,
                         ::testing::Values(CountCase{"ascii", "hello", 5, 5}, CountCase{"empty", "", 0, 0},
                                           CountCase{"combining_mark", "e\xCC\x81", 1, 2},
                                           CountCase{"cjk", "你好世界", 4, 4},
                                           CountCase{"emoji_outside_bmp", "\xF0\x9F\x98\x80", 1, 2},
                                           CountCase{"family_zwj_sequence",
                                                     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0"
                                                     "\x9F\x91\xA7",
                                                     1, 8},
                                           CountCase{"flag", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1, 4},
                                           CountCase{"crlf_is_one", "a\r\nb", 3, 4},
                                           CountCase{"crlf_twice", "\r\n\r\n", 2, 4},
                                           CountCase{"lf_cr_is_two", "\n\r", 2, 2},
                                           CountCase{"cr_cr_lf", "\r\r\n", 2, 3},
                                           CountCase{"ascii_then_mark", "ab\xCC\x81", 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The length counts characters as a reader sees them, not bytes: a prefix of 1 keeps the accent
// with its e, and keeps all 8 bytes of a flag. Asking for 5 characters of a 2-character text
// returns the whole text.
TEST(Text, PrefixKeepsWholeCharacters) {
  EXPECT_EQ(text::characterPrefix("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(text::characterPrefix("你好世界", 2), "你好");
  EXPECT_EQ(text::characterPrefix("ab", 5), "ab");
  EXPECT_EQ(text::characterPrefix("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3z", 1), "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3");
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
  // Only the ends are trimmed; the space between the words stays.
  EXPECT_EQ(text::trimmed(" \t\n hi there \r\n"), "hi there");
  EXPECT_EQ(text::trimmed("\xE3\x80\x80全角\xE3\x80\x80"), "全角");   // ideographic space
  EXPECT_EQ(text::trimmed("\xC2\x85x\xE2\x80\xA8"), "x");               // NEL, line separator
  // The literal is in two pieces because a hex escape takes in each hex digit that follows, and
  // the letter a is one.
  EXPECT_EQ(text::trimmed("\xC2\xA0" "a"), "a");                        // no-break space is Zs
  EXPECT_EQ(text::trimmed("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");     // zero-width space is not
  EXPECT_EQ(text::trimmed("   "), "");
}

TEST(Text, UppercasesFullUnicode) {
  // One letter may become two, so the result can have more characters than the input.
  EXPECT_EQ(text::uppercased("straße"), "STRASSE");
  EXPECT_EQ(text::uppercased("abc-xyz"), "ABC-XYZ");
  // A single code point that stands for two letters. It must become the full capital, not the
  // title-case form with a small second letter.
  EXPECT_EQ(text::uppercased("ǆ"), "Ǆ");
}

TEST(Text, ValidatesUtf8Strictly) {
  EXPECT_TRUE(text::isValidUTF8("plain 你好 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(text::isValidUTF8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(text::isValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(text::isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(text::isValidUTF8("\xE4\xBD"));          // truncated
}

TEST(Text, WholeStringPatternsRefuseATrailingLineBreak) {
  EXPECT_TRUE(text::matchesWhole("en", "[A-Za-z-]{2,12}"));
  EXPECT_TRUE(text::matchesWhole("zh-Hans", "[A-Za-z-]{2,12}"));
  // In many regex engines an end anchor also matches just before a final line break, so this fails
  // unless the match has to cover the last character too.
  EXPECT_FALSE(text::matchesWhole("en\n", "[A-Za-z-]{2,12}"));
  EXPECT_FALSE(text::matchesWhole("xen", "en"));
  EXPECT_FALSE(text::matchesWhole("e", "[A-Za-z-]{2,12}"));
}

TEST(Text, ControlCharacters) {
  EXPECT_FALSE(text::hasControlCharacter("Bearer abc.def"));
  EXPECT_TRUE(text::hasControlCharacter("a\r\nX-Injected: 1"));
  // The explicit length keeps the NUL and the b in the string; built from the literal alone it
  // would end after the a.
  EXPECT_TRUE(text::hasControlCharacter(std::string("a\0b", 3)));
  EXPECT_TRUE(text::hasControlCharacter("\x7F"));
  // These bytes are all above 0x7F and negative where char is signed, so a plain comparison with
  // 0x20 would wrongly flag them.
  EXPECT_FALSE(text::hasControlCharacter("你好"));
}

struct Base64Case {
  const char* name;
  std::string text;
  // When this is false, decoded is not looked at.
  bool ok;
  std::string decoded;
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, AcceptsOnlyStrictStandardBase64) {
  const auto& c = GetParam();
  auto out = base64::decode(c.text);
  // ASSERT ends the test on a mismatch, so the dereference below does not meet an empty result.
  ASSERT_EQ(out.has_value(), c.ok);
  if (c.ok) {
    EXPECT_EQ(std::string(out->begin(), out->end()), c.decoded);
  }
}

// Four characters carry three bytes, so QUJD is ABC, QUI= is AB and QQ== is A. Padding is required
// and may stand only at the very end; line breaks, spaces and the URL alphabet's - and _ are
// refused, not skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(Base64Case{"empty", "", true, ""}, Base64Case{"no_padding", "QUJD", true, "ABC"},
                      Base64Case{"one_pad", "QUI=", true, "AB"}, Base64Case{"two_pads", "QQ==", true, "A"},
                      Base64Case{"missing_padding", "QQ", false, ""}, Base64Case{"pad_in_middle", "QQ==QUJD", false, ""},
                      Base64Case{"three_pads", "Q===", false, ""}, Base64Case{"line_break", "QUJD\nQUJD", false, ""},
                      Base64Case{"trailing_newline", "QUJD\n", false, ""}, Base64Case{"space", "QU JD", false, ""},
                      Base64Case{"url_alphabet", "-_-_", false, ""}, Base64Case{"only_padding", "====", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, RoundTripsEveryLength) {
  // Lengths 0 to 69 cover each remainder modulo 3, and so zero, one and two pads. The longest
  // gives 92 characters, beyond the 64 or 76 where some encoders break lines, which the strict
  // decoder would refuse.
  for (std::size_t n = 0; n < 70; ++n) {
    auto data = randomBytes(n);
    auto back = base64::decode(base64::encode(data));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
  }
}

TEST(Bytes, UuidIsCanonicalUpperCaseVersion4) {
  auto a = uuidString();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The groups are 8-4-4-4-12 digits long, which puts the hyphens at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  // The first digit of the third group holds the version.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, uuidString());
}

TEST(Json, TypesAreStrict) {
  auto v = *json::parse(R"({"t":true,"one":1,"five":5.0,"neg":-3,"big":18446744073709551615,"s":"x","n":null})");
  EXPECT_EQ(json::boolean(v, "t"), true);
  EXPECT_EQ(json::integer(v, "t"), std::nullopt);   // true is not 1
  EXPECT_EQ(json::number(v, "t"), std::nullopt);
  EXPECT_EQ(json::boolean(v, "one"), std::nullopt);  // 1 is not true
  EXPECT_EQ(json::integer(v, "one"), 1);
  EXPECT_EQ(json::integer(v, "five"), std::nullopt);  // 5.0 is not an integer
  EXPECT_EQ(json::number(v, "five"), 5.0);
  EXPECT_EQ(json::integer(v, "neg"), -3);
  EXPECT_EQ(json::integer(v, "big"), std::nullopt);  // beyond 64-bit signed
  EXPECT_EQ(json::string(v, "one"), std::nullopt);
  EXPECT_EQ(json::string(v, "s"), "x");
  // A null member is present but is not a string, so it reads the same as a missing one.
  EXPECT_EQ(json::string(v, "n"), std::nullopt);
  EXPECT_EQ(json::member(v, "missing"), nullptr);
  // Looking for a member in something that is not an object gives an absent value, not an
  // exception.
  EXPECT_EQ(json::integer(Json::array(), "one"), std::nullopt);
}

TEST(Json, RefusesInvalidTextAndNonObjects) {
  EXPECT_FALSE(json::parse("{"));
  // 0xC3 opens a two-byte sequence, and 0x28 cannot continue it.
  EXPECT_FALSE(json::parse("{\"a\":\"\xC3\x28\"}"));  // invalid UTF-8
  // Valid JSON, but refused because the top level is an array.
  EXPECT_FALSE(json::parseObject("[1]"));
  EXPECT_TRUE(json::parseObject("{}"));
}

// Builds the text with loops, not recursion, so a million levels are no problem here. nested(2) is
// [[]], and one level with the object pieces around 1 is {"a":1}.
std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// Adding the NUL as a char makes it part of the string, where a literal containing it would be cut
// off at that point.
std::string withNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

struct RefusedTextCase {
  const char* name;
  std::string text;
  // Set just for the rows where nesting is the reason for the refusal, so that depth can be told
  // from bad syntax.
  bool tooDeep = false;
};
void PrintTo(const RefusedTextCase& c, std::ostream* os) { *os << c.name; }

class JsonRefusal : public ::testing::TestWithParam<RefusedTextCase> {};

// Every refusal is absent from parse and the reader's error from read.
TEST_P(JsonRefusal, IsAbsentAndTheReadersError) {
  const auto& c = GetParam();
  auto result = json::parseText(c.text);
  EXPECT_FALSE(result.value);
  EXPECT_EQ(result.tooDeep, c.tooDeep);
  EXPECT_FALSE(json::parse(c.text));
  EXPECT_FALSE(json::parseObject(c.text));
  EXPECT_THROW(json::read(c.text), Json::parse_error);
}

// In the first two rows a complete object stands before the NUL, so a reader that took NUL for the
// end of the text would accept them. 1e400 is beyond the largest double, about 1.8e308. The
// million-level row would exhaust the stack of a reader that called itself for each level.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRefusal,
    ::testing::Values(
        RefusedTextCase{"NulAfterAnObject", withNul("{\"a\":1}", "\xff\xfe not JSON")},
        RefusedTextCase{"NulAtTheEnd", withNul("{\"a\":1}", "")},
        RefusedTextCase{"NulInsideAString", withNul("{\"a\":\"x", "y\"}")},
        RefusedTextCase{"NulBeforeTheValue", withNul("", "{}")},
        RefusedTextCase{"NumberBeyondADouble", R"({"approved_seconds":1e400})"},
        RefusedTextCase{"NegativeNumberBeyondADouble", "-1e400"},
        RefusedTextCase{"Syntax", "{\"id\":"},
        RefusedTextCase{"Empty", ""},
        RefusedTextCase{"ArraysOneLevelTooDeep", nested(json::kMaxDepth + 1), true},
        RefusedTextCase{"ObjectsOneLevelTooDeep", nested(json::kMaxDepth + 1, "{\"a\":", "}", "1"), true},
        RefusedTextCase{"AMillionLevels", nested(1'000'000), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, TakesNestingUpToTheLimit) {
  auto deepest = json::parse(nested(json::kMaxDepth));
  ASSERT_TRUE(deepest);
  // Writing the value back has to cope with the same depth as reading it.
  EXPECT_EQ(json::dump(*deepest), nested(json::kMaxDepth));
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, "{\"a\":", "}", "1")));
  // The second argument replaces the default limit, so the depth refused in the table above is
  // accepted here.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth + 1), json::kMaxDepth + 1));
  EXPECT_EQ(json::read(R"({"a":[1,"b",null]})"), (Json{{"a", {1, "b", nullptr}}}));
}

TEST(Json, DumpNeverThrowsAndNeverWritesNonFiniteNumbers) {
  Json v = Json::object();
  v["text"] = std::string("bad \xC3\x28 byte");
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["inf"] = std::numeric_limits<double>::infinity();
  v["ok"] = 0.5;
  std::string out;
  ASSERT_NO_THROW(out = json::dump(v));
  // The keys come out sorted, not in the order they were added. The stray 0xC3 becomes U+FFFD, the
  // bytes EF BF BD, while the parenthesis after it is kept.
  EXPECT_EQ(out, "{\"inf\":null,\"nan\":null,\"ok\":0.5,\"text\":\"bad \xEF\xBF\xBD( byte\"}");
  EXPECT_TRUE(json::parse(out));
}

TEST(Json, EscapesSlashesLikeThePlatformWriter) {
  Json v = {{"url", "https://a/b"}};
  // JSON allows a slash to be written with a backslash before it, so readers get the same string
  // either way.
  EXPECT_EQ(json::dumpEscapingSlashes(v), R"({"url":"https:\/\/a\/b"})");
}

struct UrlCase {
  const char* name;
  std::string text;
  bool ok;
  std::string scheme, host;
  std::optional<int> port;
  bool userInfo;
  std::string path;
  // Only their presence is compared, not their text.
  bool query, fragment;
};

// The parts are left blank because the test returns before comparing them when ok is false.
UrlCase refused(const char* name, std::string text) { return UrlCase{name, std::move(text), false, "", "", {}, false, "", false, false}; }

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, SplitsIntoParts) {
  const auto& c = GetParam();
  auto u = Url::parse(c.text);
  ASSERT_EQ(u.has_value(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port.has_value(), c.port.has_value());
  if (c.port) {
    EXPECT_EQ(*u->port, *c.port);
  }
  EXPECT_EQ(u->hasUserInfo(), c.userInfo);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->query.has_value(), c.query);
  EXPECT_EQ(u->fragment.has_value(), c.fragment);
}

// The scheme is lowercased and IPv6 brackets are removed, but otherwise the host stays as written:
// 0:0::1 is not shortened and %2F is not decoded, so it cannot end the host early. A bare ? counts
// as a query that is present but empty. The no_host row parses, so success does not promise a
// host. 70000 is above 65535, the highest port.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        UrlCase{"plain", "https://center.example", true, "https", "center.example", {}, false, "", false, false},
        UrlCase{"slash", "https://center.example/", true, "https", "center.example", {}, false, "/", false, false},
        UrlCase{"port", "https://c.example:8443/x", true, "https", "c.example", 8443, false, "/x", false, false},
        UrlCase{"upper_scheme", "HTTPS://c.example", true, "https", "c.example", {}, false, "", false, false},
        UrlCase{"user", "https://u@c.example", true, "https", "c.example", {}, true, "", false, false},
        UrlCase{"password", "https://u:p@c.example", true, "https", "c.example", {}, true, "", false, false},
        UrlCase{"empty_query", "https://c.example/?", true, "https", "c.example", {}, false, "/", true, false},
        UrlCase{"fragment", "https://c.example#f", true, "https", "c.example", {}, false, "", false, true},
        UrlCase{"ipv6", "https://[::1]:9/", true, "https", "::1", 9, false, "/", false, false},
        UrlCase{"ipv6_as_written", "https://[0:0::1]", true, "https", "0:0::1", {}, false, "", false, false},
        UrlCase{"percent_escape_in_host_kept", "https://evil.example%2F.good.example", true, "https",
                "evil.example%2F.good.example", {}, false, "", false, false},
        UrlCase{"no_host", "https:///path", true, "https", "", {}, false, "/path", false, false},
        refused("relative", "/just/a/path"), refused("space", "https://a b.example"),
        refused("newline", "https://c.example\n"), refused("port_too_big", "https://c.example:70000"),
        refused("empty", "")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Url, BuildsFromEncodedPieces) {
  EXPECT_EQ(buildUrl("wss", "c.example:8443", {"ws", "live-translation", "live_ab", "local"}, {{"protocol", "2"}}),
            "wss://c.example:8443/ws/live-translation/live_ab/local?protocol=2");
  // Each piece is encoded by itself before joining, so a slash or ? inside one cannot start a new
  // segment or the query. In the query, & in the key becomes %26, and = and the space in the value
  // become %3D and %20.
  EXPECT_EQ(buildUrl("https", "c.example", {"a/b?c"}, {{"k&", "v=1 2"}}), "https://c.example/a%2Fb%3Fc?k%26=v%3D1%202");
}

TEST(Url, DecodesEscapesStrictly) {
  EXPECT_EQ(percentDecode("a%2Fb%2fc%41%e4%b8%80"), "a/b/cA\xe4\xb8\x80");
  // In the last one the first % is followed by %4, which is not a pair of hex digits, so the valid
  // %41 behind it does not help.
  for (const char* bad : {"%", "%4", "a%zz", "%%41"}) EXPECT_FALSE(percentDecode(bad)) << bad;
  EXPECT_EQ(decodedPath("/a%20b/%C3%A9"), "/a b/\xC3\xA9");
  // Besides broken escapes, a path is refused when it decodes to a NUL or to bytes that are not
  // UTF-8, such as the cut-off %C3 or the surrogate %ED%A0%80.
  for (const char* bad : {"/a%00b", "/%FF", "/%C3", "/%ED%A0%80", "/%2"}) EXPECT_FALSE(decodedPath(bad)) << bad;
}

// A .. removes the segment before it and stops at the root, so /a/b/../../.. is just /. The empty
// segment in /a//../b counts as one, so it is what the .. removes and a stays. A final dot leaves
// a trailing slash, and ..x is an ordinary name.
TEST(Url, ResolvesDotSegments) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/user", "/api/user"},   {"/api/../admin", "/admin"}, {"/api/./a/.", "/api/a/"},
      {"/a/b/../../..", "/"},       {"/../x", "/x"},              {"/api/a/../../api/b", "/api/b"},
      {"/a//../b", "/a/b"},         {"", ""},                     {"/api/..x/y", "/api/..x/y"},
  };
  for (const auto& [path, resolved] : cases) EXPECT_EQ(removeDotSegments(path), resolved) << path;
}

TEST(Text, RepairsEachIllFormedSequence) {
  EXPECT_EQ(text::repairedUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::repairedUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::repairedUTF8("\xE4\xB8"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  // NUL is well-formed UTF-8, so it passes through unchanged and does not end the text.
  EXPECT_EQ(text::repairedUTF8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Bytes, SharedSlicesKeepTheirOwnerAndClamp) {
  SharedBytes whole(Bytes{1, 2, 3, 4});
  SharedBytes part = whole.slice(1, 2);
  // Drops the first reference, so from here part alone must keep the four bytes alive.
  whole = SharedBytes();
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part.data()[0], 2);
  EXPECT_EQ(part.data()[1], 3);
  // part holds 2 and 3, so from offset 1 a single byte is left and the 100 is cut to 1. An offset
  // past the end gives an empty slice.
  EXPECT_EQ(part.slice(1, 100).size(), 1u);
  EXPECT_TRUE(part.slice(5, 1).empty());
}

TEST(Errors, MessagesAreTheirText) {
  EXPECT_STREQ(QuorvaneLiveError("无法连接").what(), "无法连接");
  EXPECT_EQ(DesktopFailure("x").message(), "x");
  EXPECT_EQ(K7MacSDK::K7HardwareError("y").message(), "y");
  URLError bad(URLError::Code::badURL);
  EXPECT_EQ(bad.code(), URLError::Code::badURL);
  // Different codes must give different messages. The strings copy the text before the temporary
  // error is destroyed.
  EXPECT_NE(std::string(bad.what()), std::string(URLError(URLError::Code::badServerResponse).what()));
}

// The lookups for small maps find what the map's own do, below and above the
// size where they stop searching by equality.
TEST(MapValue, LookupsFindWhatTheMapFinds) {
  // Includes the empty key and keys that are prefixes of others, such as loca and local, which a
  // comparison that ignored length would mix up.
  const std::vector<std::string> keys = {"peer", "local", "", "spkTranslated", "micTranslated", "loca", "peers"};
  for (std::size_t size = 0; size <= keys.size(); ++size) {
    std::map<std::string, int> map;
    // Values start at 1, so none can be mistaken for the fallback -1 or for the 0 of a newly
    // inserted entry.
    for (std::size_t i = 0; i < size; ++i) map[keys[i]] = static_cast<int>(i) + 1;
    for (const std::string probe : {"peer", "local", "", "spkTranslated", "loca", "peers", "absent"}) {
      SCOPED_TRACE(std::to_string(size) + " entries, probing \"" + probe + "\"");
      EXPECT_EQ(platform::findKey(map, probe), map.find(probe));
      EXPECT_EQ(platform::findKey(std::as_const(map), probe), std::as_const(map).find(probe));
      EXPECT_EQ(platform::valueOr(map, probe, -1), map.count(probe) ? map.at(probe) : -1);
      // entryOf may insert, so it works on a copy and leaves map as the reference for the
      // remaining probes.
      auto copy = map;
      int& entry = platform::entryOf(copy, probe);
      // Equal addresses show that entryOf returned the entry inside the map and not a copy of its
      // value. The size below grows by one just when the key was absent.
      EXPECT_EQ(&entry, &copy[probe]);
      EXPECT_EQ(copy.size(), map.size() + (map.count(probe) ? 0 : 1));
    }
  }
}

}  // namespace
