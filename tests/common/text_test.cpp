// The plain text pieces every reader shares: ASCII lower-casing, unsigned
// decimals and X.Y.Z versions.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"

namespace {

using common::text::ascii_lower;
using common::text::DecimalError;
using common::text::is_plain_version;
using common::text::parse_u64;
using common::text::parse_version;
using common::text::Version;

// Two failures are told apart: NotDigits for empty text or text with any other character, TooLarge
// for pure digits above 18446744073709551615. Leading zeros do not count towards the size, so the
// long padded row still parses; a check of the length alone would refuse it.
TEST(Text, ParseU64TakesDigitsOnlyUpToTheLargestValue) {
  struct Case {
    // A std::string and not a const char*, because one row holds a zero byte: as a C string it
    // would end after "1" and parse.
    std::string text;
    std::optional<uint64_t> value;
    // Rows that give no value and no error expect NotDigits through this default. Rows with a
    // value never look at it.
    DecimalError error = DecimalError::NotDigits;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"0042", 42},
      {"4294967296", 4294967296u},
      {"18446744073709551615", 18446744073709551615u},
      {"000000000000000000000018446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt, DecimalError::TooLarge},
      {"99999999999999999999999", std::nullopt, DecimalError::TooLarge},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      // Not digits wins: the caller's message names what is wrong first.
      {"99999999999999999999999x", std::nullopt, DecimalError::NotDigits},
  };
  for (const auto& c : cases) {
    auto got = parse_u64(c.text);
    if (c.value) {
      // The assertion has to come before the dereference below, as an error result holds no value
      // to read.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// A version is exactly three runs of digits with single dots between them. The first number shows
// the 32-bit limit: 4294967295 is taken and 4294967296 is refused, not wrapped to 0.
TEST(Text, ParseVersion) {
  struct Case {
    const char* text;
    std::optional<Version> v;
  } cases[] = {
      {"1.11.0", Version{1, 11, 0}},
      {"0.0.0", Version{0, 0, 0}},
      {"4294967295.0.1", Version{4294967295u, 0, 1}},
      {"4294967296.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.v) << c.text;
  // The parts compare as numbers, so 9 comes before 10. As text, "1.9.3" would sort after
  // "1.10.0".
  EXPECT_LT(*parse_version("1.9.3"), *parse_version("1.10.0"));
}

// A build number may follow the version after "+" or "-". Once the separator is there, digits must
// follow, and they must fit 64 bits, which twenty nines do not.
TEST(Text, ParseBuildVersion) {
  using common::text::BuildVersion, common::text::parse_build_version;
  struct Case {
    const char* text;
    // The inner braces are the X.Y.Z part and the last figure is the build, which is 0 when the
    // text has none.
    std::optional<BuildVersion> v;
  } cases[] = {
      {"1.11.0", BuildVersion{{1, 11, 0}, 0}},
      {"1.11.0+20261218010203", BuildVersion{{1, 11, 0}, 20261218010203u}},
      {"1.11.0-20261218010203", BuildVersion{{1, 11, 0}, 20261218010203u}},
      {"1.11.0+", std::nullopt},
      {"1.11.0-beta", std::nullopt},
      {"1.11.0+1+2", std::nullopt},
      {"1.11+5", std::nullopt},
      {"1.11.0+99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_version(c.text), c.v) << c.text;
  // A stamped build comes after its plain release and before the next one.
  EXPECT_LT(*parse_build_version("1.11.0"), *parse_build_version("1.11.0-1"));
  // The separator takes no part in the order: "-" with ...203 comes before "+" with ...204 by the
  // number alone.
  EXPECT_LT(*parse_build_version("1.11.0-20261218010203"),
            *parse_build_version("1.11.0+20261218010204"));
  // The version is compared before the build, so even a huge build of 1.11.0 stays below 1.11.1.
  EXPECT_LT(*parse_build_version("1.11.0-99999999999999"), *parse_build_version("1.11.1"));
}

// is_plain_version judges the shape alone, while parse_version also needs the numbers to fit. A
// true answer from the first is therefore no promise of a value from the second, and a caller must
// still check before it dereferences.
TEST(Text, PlainVersionsAndTheirNumbers) {
  for (const char* plain : {"1.10.10", "0.0.0", "999.999.999", "01.2.3"}) {
    EXPECT_TRUE(is_plain_version(plain)) << plain;
  }
  for (const char* not_plain : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi",
                                " 1.10.10", "1.10.10 ", "1..10", "+1.2.3", "1.2.3."}) {
    EXPECT_FALSE(is_plain_version(not_plain)) << not_plain;
  }
  EXPECT_EQ(parse_version("1.10.10"), (Version{1, 10, 10}));
  EXPECT_EQ(parse_version("4294967295.0.0"), (Version{4294967295u, 0, 0}));
  EXPECT_EQ(parse_version("4294967296.0.0"), std::nullopt);
  EXPECT_EQ(parse_version("1.10"), std::nullopt);
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10.0"));
  // A number too large for 32 bits is a plain version all the same.
  EXPECT_TRUE(is_plain_version("4294967296.0.0"));
  EXPECT_TRUE(is_plain_version("99999999999999999999999.0.0"));
}

// The characters @, [, ` and { sit directly beside the letter ranges in ASCII, so a range check
// that is off by one would change them. Output has one byte for each input byte, which lets an
// offset found in the lowered text be used in the original.
TEST(Text, AsciiLowerFoldsOnlyAsciiLettersAndKeepsPositions) {
  struct Case {
    std::string text, lower;
  } cases[] = {
      {"", ""},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"<EVENT Type=\"init_signoff\"", "<event type=\"init_signoff\""},
      // Bytes above 0x7f (here "Ä" and a lone 0xC4) are no ASCII letters.
      {"\xC3\x84X\xC4", "\xC3\x84x\xC4"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  // The comparison covers the whole length, so the row with a zero byte in the middle also checks
  // the letter after it.
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
}

}  // namespace
