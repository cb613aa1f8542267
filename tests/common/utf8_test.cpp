// The one UTF-8 decoder and the white-space trims built on it, and the one
// random source.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/random.h"
#include "common/utf8.h"

namespace {

struct DecodeCase {
  std::string text;
  uint32_t value;
  size_t length;
};

TEST(Utf8, DecodesWellFormedSequencesAndStepsOverAnythingElse) {
  const DecodeCase cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xA0", 0xFFFD, 1},          // an overlong space
      {"\xED\xA0\x80", 0xFFFD, 1},      // a surrogate
      {"\xE2\x82", 0xFFFD, 1},          // cut short
      {"\x85", 0xFFFD, 1},              // a lone continuation byte
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto got = common::utf8::decode(c.text, 0);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNoMalformedByte) {
  const std::pair<std::string, std::string> both[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0 x y\xE3\x80\x80\xC2\x85", "x y"},
      {"\xE2\x80\xA9x\xE2\x80\xA8", "x"},
      {"x \x85", "x \x85"},   // a lone 0x85 byte is not NEL
      {"\xC0\xA0x", "\xC0\xA0x"},  // nor an overlong space a space
  };
  for (const auto& [in, out] : both) {
    EXPECT_EQ(common::utf8::trim_unicode_white_space(in), out) << testing::PrintToString(in);
  }
  EXPECT_EQ(common::utf8::trim_unicode_white_space_end("  x \xE2\x80\x83"), "  x");
}

TEST(Random, HexTokensHaveTheirLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string token = common::random::hex_token(8);
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(common::random::hex_token(0), "");
}

}  // namespace
