/*
 * Pins down which strings pass as ids and which have the shape of a UUID, with samples on both
 * sides of each limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/id_validate.h"

namespace {

TEST(IdValidate, AcceptsAndRejects) {
  // The longest id accepted has 64 characters; 65 is refused below.
  for (const std::string& ok : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", std::string(64, 'x')}) {
    EXPECT_TRUE(common::id_validate::validate_id(ok)) << ok;
  }
  std::string bad[] = {"", std::string(65, 'x'), "a/b", "a\\b", "a b", "a;b", "a|b", "a&b",
                       "a$b", "a`b", "a\"b", "a'b", "a.b", "../x", "a\nb", std::string("a\0b", 3),
                       "caf\xC3\xA9"};
  for (const auto& id : bad) {
    auto r = common::id_validate::validate_id(id);
    // ASSERT leaves the test here, since an accepted id has no error to read on the next line.
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().id, id);
  }
}

TEST(IdValidate, UuidShape) {
  // The zero byte sample has 35 characters plus that byte, so its length of 36 is right and only
  // the check of the digits can refuse it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"12345678-1234-1234-1234-123456789012", true},
      {"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"12345678-1234-1234-1234-12345678901", false},
      {"12345678-1234-1234-1234-1234567890123", false},
      {"", false},
      {"12345678X1234-1234-1234-123456789012", false},
      {"123456781234-1234-1234-123456789012-", false},
      {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
      {"path/trav-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901G", false},
      {std::string("12345678-1234-1234-1234-12345678901\0", 36), false},
      {"12345678-1234-1234-1234-12345678901g", false},
      {"../../../../etc/passwd-1234-123456789", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::id_validate::is_uuid_shape(c.text), c.ok) << c.text;
}

}  // namespace
