// The parts a long output is printed in for the model: each within the
// size the Bash tool shows whole, never splitting a character, and never
// beginning with a line feed, which Claude Code drops from an output's start.

#include <gtest/gtest.h>

#include <string>

#include "common/slice.h"
#include "common/utf8.h"

namespace slice_test {

using common::slice::OUTPUT_SLICE_BYTES;
using common::slice::slice_at;

// The parts of `whole` joined give it back; each holds whole characters.
void expect_parts(const std::string& whole, const std::string& what, bool next_begins_a_line) {
  std::string joined;
  for (size_t from = 0;;) {
    auto s = slice_at(whole, from);
    EXPECT_EQ(s.from, from) << what;
    EXPECT_LE(s.text.size(), OUTPUT_SLICE_BYTES) << what;
    EXPECT_TRUE(common::utf8::is_valid(s.text)) << what << " at " << from;
    joined += s.text;
    if (!s.more()) break;
    ASSERT_GT(s.end, from) << what;
    EXPECT_NE(whole[s.end], '\n') << what << " at " << s.end;
    if (next_begins_a_line) {
      EXPECT_EQ(whole[s.end - 1], '\n') << what << " at " << s.end;
    }
    from = s.end;
  }
  EXPECT_EQ(joined, whole) << what;
}

TEST(OutputSlice, PartsBeginALineAndNeverSplitACharacter) {
  const std::string dash = "\xE2\x80\x94";
  std::string lines, blank_lines, one_line, feed_after_cut;
  for (int i = 0; lines.size() < 100000; ++i) {
    lines += "line " + std::to_string(i) + " " + dash + "\n";
    blank_lines += "para " + std::to_string(i) + "\n\n\n";
  }
  while (one_line.size() < 100000) one_line += "ab" + dash;
  // A line that ends exactly at the first cut.
  feed_after_cut = std::string(OUTPUT_SLICE_BYTES, 'x') + "\n\nrest";
  expect_parts(lines, "lines", true);
  expect_parts(blank_lines, "blank lines", true);
  expect_parts(one_line, "one line", false);
  expect_parts(feed_after_cut, "a line feed at the cut", false);
}

TEST(OutputSlice, StartsAtTheCharacterAFromFallsIn) {
  const std::string text = "a\xE2\x80\x94z";
  EXPECT_EQ(slice_at(text, 2).from, 1u);
  EXPECT_EQ(slice_at(text, 2).text, "\xE2\x80\x94z");
  EXPECT_EQ(slice_at(text, 9).text, "");
  EXPECT_FALSE(slice_at(text, 0).more());
  auto first = slice_at(std::string(OUTPUT_SLICE_BYTES + 5, 'q'), 0);
  EXPECT_EQ(common::slice::read_on_line(first, "next"),
            "[Bytes 0 to 24000 of 24005 shown. Read on: next]");
}

}  // namespace slice_test
