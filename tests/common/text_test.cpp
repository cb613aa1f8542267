// The plain text pieces every reader shares: unsigned decimals.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"

namespace {

using common::text::DecimalError;
using common::text::parse_u64;

TEST(Text, ParseU64TakesDigitsOnlyUpToTheLargestValue) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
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
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

}  // namespace
