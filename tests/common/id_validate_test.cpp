#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/id_validate.h"

namespace {

TEST(IdValidate, AcceptsAndRejects) {
  for (const std::string& ok : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", std::string(64, 'x')}) {
    EXPECT_TRUE(common::id_validate::validate_id(ok)) << ok;
  }
  std::string bad[] = {"", std::string(65, 'x'), "a/b", "a\\b", "a b", "a;b", "a|b", "a&b",
                       "a$b", "a`b", "a\"b", "a'b", "a.b", "../x", "a\nb", std::string("a\0b", 3),
                       "caf\xC3\xA9"};
  for (const auto& id : bad) {
    auto r = common::id_validate::validate_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().id, id);
  }
}

}  // namespace
