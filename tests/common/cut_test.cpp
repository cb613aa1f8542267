#include <gtest/gtest.h>

#include "common/cut.h"
#include "common/escape.h"

namespace cut_test {

using common::cut::escaped_head;
using common::cut::read_whole_line;

TEST(Cut, AHeadNeverEndsInsideAnEntityABreakOrACharacter) {
  struct Case {
    std::string escaped;
    size_t room;
    std::string head;
  };
  const Case cases[] = {
      {"ab&amp;cd", 4, "ab"},       // inside "&amp;"
      {"ab&amp;cd", 7, "ab&amp;"},  // just past it
      {"ab<br>cd", 5, "ab"},        // inside "<br>"
      {"ab<br>cd", 6, "ab<br>"},
      {"a\xc3\xa9" "b", 2, "a"},    // inside "é"
      {"&lt;x", 0, ""},
      {"&lt;x", 2, ""},
      {"short", 100, "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_head(c.escaped, c.room), c.head) << c.escaped << " " << c.room;
  }
}

// The hooks' block cuts an `xml_escape` result, the Monitor an EVENT line's
// body: one rule serves both, since the first holds no raw "<" or ">".
TEST(Cut, BothEscapesAreCutByTheSameRule) {
  std::string text = "x & y <z>\nnext";
  EXPECT_EQ(escaped_head(common::escape::xml_escape(text), 5), "x ");
  EXPECT_EQ(escaped_head(common::escape::event_body_escape(text), 5), "x ");
  EXPECT_EQ(escaped_head(common::escape::event_body_escape(text), 21), "x &amp; y &lt;z&gt;");
}

TEST(Cut, TheLineNamesTheRoomAndTheRowToReadWhole) {
  EXPECT_EQ(read_whole_line("Monitor's", "bob", 12),
            "[Cut at the Monitor's size. Read it whole: \"$VELL\" read-message -- 'bob' 12]");
  EXPECT_EQ(read_whole_line("block's", "me-w2", 7),
            "[Cut at the block's size. Read it whole: \"$VELL\" read-message -- 'me-w2' 7]");
}

}  // namespace cut_test
