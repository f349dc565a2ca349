// The page's argument forms: every argument travels as text, and each method
// reads it as text, a decimal number, an integer with a substitute, or a
// Boolean. Decimals are read in the C locale whatever the user's locale is.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <locale.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/shell/DesktopModel.h"
#include "platform/Errors.h"
#include "tests/support/TempFolder.h"

namespace {

using Args = DesktopModel::Args;

// Whether the call fails with the URL error bad URL.
template <class F>
bool isBadURL(F&& read) {
  try {
    read();
  } catch (const platform::URLError& error) {
    // A URL error with another code gives false, as does a call that throws nothing. An exception
    // of another type passes through and fails the test.
    return error.code() == platform::URLError::Code::badURL;
  }
  return false;
}

struct DecimalCase {
  std::string name;
  std::string text;
  std::optional<double> value;  // none: refused with bad URL
  // Found through the argument's type, so that a failure names the case instead of printing its
  // bytes.
  friend void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }
};

class DecimalArgumentTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalArgumentTest, ReadsTheWholeTextAsAFiniteNumber) {
  const auto& c = GetParam();
  // The text under test stands at index 1 behind one that is no number, so reading the wrong
  // position would show.
  Args args{"ignored", c.text};
  if (c.value) {
    // Compared exactly, which works because the expected values, such as 0.25 and 1.5, have no
    // rounding in binary.
    EXPECT_EQ(DesktopModel::parseFiniteDouble(1, args), *c.value);
  } else {
    EXPECT_TRUE(isBadURL([&] { DesktopModel::parseFiniteDouble(1, args); }));
  }
}

// The hexadecimal form 0x1p-2 is 1 times 2 to the power -2, so 0.25. 1e400 is beyond the largest
// double of about 1.8e308 and is refused instead of becoming infinity. Leading space is refused
// although strtod would skip it. The texts with a null carry their length, because a C string
// would end at the null and "1", null, "5" would read as 1; their literals are split so that the
// digit does not join the escape.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecimalArgumentTest,
    ::testing::ValuesIn(std::vector<DecimalCase>{
        {"Fraction", "0.25", 0.25},
        {"Whole", "2", 2.0},
        {"WholeWithPoint", "2.0", 2.0},
        {"Signs", "-1.5", -1.5},
        {"PlusSign", "+1.5", 1.5},
        {"Exponent", "25e-2", 0.25},
        {"Hexadecimal", "0x1p-2", 0.25},
        {"NotANumber", "nan", std::nullopt},
        {"Infinity", "inf", std::nullopt},
        {"InfinityWord", "-infinity", std::nullopt},
        {"Overflow", "1e400", std::nullopt},
        {"LeadingSpace", " 1", std::nullopt},
        {"LeadingTab", "\t1", std::nullopt},
        {"TrailingSpace", "1 ", std::nullopt},
        {"Empty", "", std::nullopt},
        {"LeadingNul", std::string("\0" "1", 2), std::nullopt},
        {"EmbeddedNul", std::string("1\0" "5", 3), std::nullopt},
        {"DecimalComma", "0,5", std::nullopt},
        {"Letters", "abc", std::nullopt},
        {"TwoPoints", "1.2.3", std::nullopt},
        {"HexadecimalPrefixOnly", "0x", std::nullopt},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DecimalArgument, MissingIsBadURL) {
  // Missing covers both an empty list and an index beyond the end of a filled one.
  EXPECT_TRUE(isBadURL([] { DesktopModel::parseFiniteDouble(0, {}); }));
  EXPECT_TRUE(isBadURL([] { DesktopModel::parseFiniteDouble(2, {"1", "2"}); }));
}

// A locale whose decimal separator is a comma, made for the test when the
// system has none installed; none when neither works.
locale_t commaLocale(const std::filesystem::path& folder) {
  // A null base makes a new locale object, which the caller owns and must release with freelocale.
  if (locale_t found = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr))) return found;
  std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // A system without localedef or without the source of the locale ends here, and the test is then
  // skipped, not failed.
  if (std::system(command.c_str()) != 0) return static_cast<locale_t>(nullptr);
  ::setenv("LOCPATH", folder.c_str(), 1);
  // The compiled locale lies in the test's own folder, where the C library looks only while
  // LOCPATH names it, so this call has to stand between setting and clearing the variable.
  locale_t made = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  ::unsetenv("LOCPATH");
  return made;
}

TEST(DecimalArgument, TheUsersLocaleDoesNotChangeTheReading) {
  testing_support::TempFolder folder;
  locale_t comma = commaLocale(folder.path);
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma can be made here";
  // Changes the locale of this thread only and gives back the former one, which is needed for the
  // return below.
  locale_t previous = uselocale(comma);
  // Proves that the locale would really mislead a plain strtod: it stops at the point and reads 0.
  // Without this, the checks below could pass in a locale that uses a point.
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the locale reads a point as the end of the number";

  EXPECT_EQ(DesktopModel::parseFiniteDouble(0, {"0.5"}), 0.5);
  EXPECT_EQ(DesktopModel::parseFiniteDouble(0, {"1.25e1"}), 12.5);
  // The comma stays refused even where the user's own locale writes it.
  EXPECT_TRUE(isBadURL([] { DesktopModel::parseFiniteDouble(0, {"0,5"}); }));

  // The thread must leave the locale before it is freed, since freeing one that is in use is
  // undefined.
  uselocale(previous);
  freelocale(comma);
}

struct IntegerCase {
  std::string name;
  std::string text;
  std::int64_t value;  // what the method receives, the substitute -1 when malformed
  friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }
};

class IntegerArgumentTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerArgumentTest, ReadsASignedDecimalOrGivesTheSubstitute) {
  // No well-formed case in the table has the value -1, so a result of -1 can only be the
  // substitute.
  EXPECT_EQ(DesktopModel::parseInteger(0, {GetParam().text}, -1), GetParam().value);
}

// The range is that of a signed 64-bit integer, both ends included. One above the largest gives
// the substitute and is not clamped. The smallest is accepted although its magnitude alone would
// not fit, so the sign has to be known while the digits are read. A full-width 5 is a digit in
// Unicode but not one of the ASCII digits that count here.
INSTANTIATE_TEST_SUITE_P(
    Forms, IntegerArgumentTest,
    ::testing::ValuesIn(std::vector<IntegerCase>{
        {"Digits", "15", 15},
        {"PlusSign", "+5", 5},
        {"MinusSign", "-5", -5},
        {"LeadingZeros", "007", 7},
        {"Largest", "9223372036854775807", INT64_MAX},
        {"Smallest", "-9223372036854775808", INT64_MIN},
        {"Overflow", "9223372036854775808", -1},
        {"TrailingSpace", "5 ", -1},
        {"LeadingSpace", " 5", -1},
        {"Empty", "", -1},
        {"SignOnly", "+", -1},
        {"TwoSigns", "+-5", -1},
        {"Fraction", "1.0", -1},
        {"Exponent", "1e3", -1},
        {"Hexadecimal", "0x10", -1},
        {"Letter", "x", -1},
        {"FullWidthDigit", "\xEF\xBC\x95", -1},
    }),
    [](const auto& info) { return info.param.name; });

TEST(IntegerArgument, MissingIsBadURLNotTheSubstitute) {
  // The substitute covers a malformed text, not an absent one: a call with too few arguments
  // fails.
  EXPECT_TRUE(isBadURL([] { DesktopModel::parseInteger(1, {"5"}, 0); }));
}

TEST(BooleanArgument, OnlyLowerCaseTrueIsTrue) {
  // Every other text is simply false, without trimming, folding of case or an error; only a
  // missing argument throws.
  for (const char* text : {"True", "TRUE", "1", "yes", "", " true", "true "})
    EXPECT_FALSE(DesktopModel::parseBoolean(0, {text})) << text;
  EXPECT_TRUE(DesktopModel::parseBoolean(0, {"true"}));
  EXPECT_TRUE(isBadURL([] { DesktopModel::parseBoolean(0, {}); }));
}

TEST(TextArgument, IsTakenUnchangedAndMissingIsBadURL) {
  // The leading spaces and the line break must survive, as text is neither trimmed nor checked.
  EXPECT_EQ(DesktopModel::argument(1, {"a", "  b\n"}), "  b\n");
  EXPECT_TRUE(isBadURL([] { DesktopModel::argument(2, {"a", "b"}); }));
}

}  // namespace
