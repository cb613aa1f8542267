/*
 * Checks the escapes used in event text and the functions that undo them, mostly through tables
 * that pair an input with the exact output wanted. The attribute and body escapes run over the
 * same rows, so their one difference, the line feed, shows side by side. Later tests chain an
 * escape with its inverse to show what survives the round trip.
 */
#include <gtest/gtest.h>

#include "common/escape.h"

namespace escape_test {

using namespace common::escape;

TEST(Escape, XmlEscapeLeavesQuotesAndLineFeeds) {
  EXPECT_EQ(xml_escape("a&b<c>d"), "a&amp;b&lt;c&gt;d");
  // An "&" is escaped even where it already begins an entity, so a second escape changes the text
  // again.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape("\"q\"\n'"), "\"q\"\n'");
  EXPECT_EQ(event_attr_escape("a\"b"), "a&quot;b");
}

TEST(Escape, TablesInOrder) {
  struct Case {
    std::string in, attr, body;
  };
  // A typed "<br>" comes out as "&lt;br&gt;", so a raw "<br>" in an escaped body can only stand
  // for a line feed.
  const Case cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"\"q\"", "&quot;q&quot;", "&quot;q&quot;"},
      {"x\ny", "x\ny", "x<br>y"},
      {"cr\rtab\t'apos'", "cr\rtab\t'apos'", "cr\rtab\t'apos'"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_attr_escape(c.in), c.attr) << c.in;
    EXPECT_EQ(event_body_escape(c.in), c.body) << c.in;
  }
}

TEST(Escape, AllBreaksTurnEveryLineEndIntoBr) {
  // Only "\r\n" counts as a pair: "\r\r\n" is a lone "\r" and then a pair, two breaks, and "\n\r"
  // is two as well.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a<br>b"},       {"a\rb", "a<br>b"},     {"a\nb", "a<br>b"},
      {"a\r\r\nb", "a<br><br>b"}, {"\n\r", "<br><br>"}, {"x&\"<\r", "x&amp;&quot;&lt;<br>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(event_body_escape_all_breaks(in), out) << in;
}

// A text and what one rule makes of it.
struct Row {
  const char* in;
  const char* want;
};

TEST(Escape, LineBreaksOfEveryKindBecomeOneBr) {
  // Markup and quotes pass through here, unlike in the body escapes.
  const Row rows[] = {
      {"", ""},
      {"a", "a"},
      {"a\nb", "a<br>b"},
      {"a\r\nb", "a<br>b"},
      {"a\rb", "a<br>b"},
      {"a\n\rb", "a<br><br>b"},
      {"a\r\r\nb", "a<br><br>b"},
      {"\r\n\r\n", "<br><br>"},
      {"end\r", "end<br>"},
      {"<i>&\"", "<i>&\""},
  };
  for (const auto& row : rows) EXPECT_EQ(line_breaks_to_br(row.in), row.want) << row.in;
}

TEST(Escape, BrTurnsBackIntoLineFeeds) {
  const Row rows[] = {
      {"", ""},
      {"a<br>b", "a\nb"},
      {"<br><br>", "\n\n"},
      {"<br", "<br"},
      {"<BR>", "<BR>"},
      {"<br/>", "<br/>"},
      {"<<br>>", "<\n>"},
      {"&lt;br&gt;", "&lt;br&gt;"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& row : rows) EXPECT_EQ(br_to_line_feeds(row.in), row.want) << row.in;
  // What the escape of a body turns into "<br>" comes back as a line feed.
  EXPECT_EQ(br_to_line_feeds(line_breaks_to_br("a\r\nb\nc\rd")), "a\nb\nc\nd");
  // The typed "<br>" was escaped first, so it does not turn into a line feed.
  EXPECT_EQ(br_to_line_feeds(event_body_escape("x\ny&<br>")), "x\ny&amp;&lt;br&gt;");
}

// Long runs of one character to escape, at several sizes: the escape is the
// same whatever the length, with nothing dropped or doubled.
TEST(Escape, LongRunsOfOneCharacter) {
  const std::pair<char, std::string> units[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\n', "<br>"}};
  for (size_t n : {1u, 2u, 1000u, 1u << 20}) {
    for (const auto& [c, entity] : units) {
      std::string out = event_body_escape(std::string(n, c) + "x");
      // For 1000 "&" this is 1000 * 5 + 1 = 5001. It must hold before the next line, whose
      // subtraction would wrap on a shorter result.
      ASSERT_EQ(out.size(), n * entity.size() + 1) << c << " " << n;
      EXPECT_EQ(out.substr(out.size() - entity.size() - 1), entity + "x");
      EXPECT_EQ(out.compare(0, entity.size(), entity), 0);
    }
  }
}

TEST(Escape, UnescapeUndoesAmpersandLast) {
  EXPECT_EQ(event_attr_unescape("&lt;weird&gt;&amp;co"), "<weird>&co");
  // Undoing "&amp;" first would give "&lt;" and then "<", one level too many.
  EXPECT_EQ(event_attr_unescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(event_attr_unescape("&quot;x&quot;<br>"), "\"x\"<br>");
  for (std::string s : {"a&b<c>d\"e", "&amp;&lt;", "&&&;;", "plain"}) {
    EXPECT_EQ(event_attr_unescape(event_attr_escape(s)), s);
  }
}

TEST(Escape, ControlsBecomeNumericReferences) {
  EXPECT_EQ(event_attr_escape_controls("a\nb\tc\x7f\"<"), "a&#x0A;b&#x09;c&#x7F;&quot;&lt;");
  // Bytes from 0x80 up are negative where char is signed, yet must not be taken for controls.
  EXPECT_EQ(event_attr_escape_controls("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace escape_test
