// Reading EVENT lines, and the readers side by side on the lines where their
// rules part: the splitter (the poll's chunker), the envelope test (what a
// poll passes on as written), the sender (whom a psyche's reply goes to) and
// the wrapper's file-drop finder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/event_line.h"
#include "live/wrapper/file_drop.h"

namespace {

namespace event_line = common::event_line;

struct Readings {
  std::optional<std::string> body;  // the splitter's body, nothing when it refuses
  bool envelope = false;
  std::optional<std::string> sender;
  std::optional<std::string> drop;  // "KIND PATH"
  bool operator==(const Readings&) const = default;
};

void PrintTo(const Readings& r, std::ostream* os) {
  *os << "{body=" << (r.body ? "\"" + *r.body + "\"" : "-") << " envelope=" << r.envelope
      << " sender=" << r.sender.value_or("-") << " drop=" << r.drop.value_or("-") << "}";
}

Readings read_all(std::string_view line) {
  Readings r;
  if (auto parts = event_line::split_event_line(line)) r.body = std::string(parts->body);
  r.envelope = event_line::body_is_typed_event_envelope(line);
  r.sender = event_line::parse_event_from_attr(line);
  if (auto drop = live::wrapper::file_drop::parse_file_drop_event(line)) {
    r.drop = drop->kind + " " + drop->path;
  }
  return r;
}

constexpr std::string_view KIND_PATH = "kind=\"commune\" path=\"/w/.claude/a-commune.md\"";
constexpr std::string_view DROP = "commune /w/.claude/a-commune.md";

TEST(EventLineReaders, WhereTheRulesPart) {
  const std::string kp(KIND_PATH);
  const std::string drop(DROP);
  struct Case {
    std::string line;
    Readings want;
  };
  const Case cases[] = {
      {"<EVENT type=\"msg\" from=\"a\">b</EVENT>", {"b", true, "a", {}}},
      {"<EVENT type=\"file_drop\" " + kp + " from=\"a\"></EVENT>", {"", true, "a", drop}},
      // Letter case: only the file-drop finder is blind to it, in the tag,
      // the type and the closing tag; attribute names stay exact.
      {"<event type=\"file_drop\" " + kp + " from=\"a\"></event>", {{}, false, {}, drop}},
      {"<Event TYPE=\"File_Drop\" " + kp + "></EVENT>", {{}, false, {}, drop}},
      {"<EVENT type=\"file_drop\" KIND=\"commune\" path=\"/w/.claude/a-commune.md\"></EVENT>",
       {"", true, {}, {}}},
      {"<EVENT type=\"msg\" FROM=\"a\">b</EVENT>", {"b", true, {}, {}}},
      // Text around the line: the splitter and the envelope test want the
      // whole line, the sender and drop readers look inside.
      {"x <EVENT type=\"msg\" from=\"a\">b</EVENT>", {{}, false, "a", {}}},
      {"<EVENT type=\"msg\" from=\"a\">b</EVENT> y", {{}, false, "a", {}}},
      {"x <EVENT type=\"file_drop\" " + kp + "></EVENT> y", {{}, false, {}, drop}},
      {"<EVENT type=\"msg\" from=\"a\">x</EVENT><EVENT type=\"file_drop\" " + kp + "></EVENT>",
       {"x</EVENT><EVENT type=\"file_drop\" " + kp + ">", true, "a", drop}},
      // No closing tag: the sender reader needs none, the drop finder does.
      {"<EVENT type=\"msg\" from=\"a\">b", {{}, false, "a", {}}},
      {"<EVENT type=\"file_drop\" " + kp + " from=\"a\">", {{}, false, "a", {}}},
      // An opening tag left unclosed before the closing tag.
      {"<EVENT type=\"file_drop\" " + kp + "</EVENT>", {{}, true, {}, drop}},
      {"<EVENT </EVENT>", {{}, true, {}, {}}},
      // Blanks: only one space opens the attributes.
      {"<EVENT>x</EVENT>", {"x", false, {}, {}}},
      {"<EVENT\ttype=\"msg\" from=\"a\">b</EVENT>", {{}, false, {}, {}}},
      {"<EVENT  type=\"msg\" from=\"a\" >b</EVENT>", {"b", true, "a", {}}},
      {"<EVENT  type=\"file_drop\" " + kp + "></EVENT>", {"", true, {}, {}}},
      // Quoting: the sender reader walks attribute by attribute and stops at
      // a malformed one.
      {"<EVENT type=msg from=\"a\">b</EVENT>", {"b", true, {}, {}}},
      {"<EVENT type=\"msg\" from='a'>b</EVENT>", {"b", true, {}, {}}},
      {"<EVENT type=\"msg\" from=\"a>b\">c</EVENT>", {"b\">c", true, {}, {}}},
      {"<EVENT type=\"msg\" from=\"\">b</EVENT>", {"b", true, {}, {}}},
      {"<EVENT type=\"file_drop\" kind=\"\" path=\"/w/.claude/a-commune.md\"></EVENT>",
       {"", true, {}, {}}},
      // Escapes: values come back unescaped, once.
      {"<EVENT type=\"msg\" from=\"&lt;a&gt;&amp;&quot;\">b</EVENT>", {"b", true, "<a>&\"", {}}},
      {"<EVENT type=\"file_drop\" kind=\"commune\" "
       "path=\"/w/.claude/&amp;lt;-commune.md\"></EVENT>",
       {"", true, {}, "commune /w/.claude/&lt;-commune.md"}},
      // Attributes are whole names of the opening tag.
      {"<EVENT type=\"alarm\">from=\"forged\"</EVENT>", {"from=\"forged\"", true, {}, {}}},
      {"<EVENT type=\"msg\" xfrom=\"f\">b</EVENT>", {"b", true, {}, {}}},
      {"<EVENT type=\"msg\" xfrom=\"f\" from=\"a\">b</EVENT>", {"b", true, "a", {}}},
      {"<EVENT-PART seq=\"1/2\" id=\"0a1b2c3d\" type=\"msg\" from=\"a\">x</EVENT-PART>",
       {{}, false, {}, {}}},
      {"", {{}, false, {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.line), c.want) << c.line;
}

TEST(EventLineReaders, HugeLines) {
  const std::string body(4u << 20, 'x');
  EXPECT_EQ(read_all("<EVENT type=\"msg\" from=\"a\">" + body + "</EVENT>"),
            (Readings{body, true, "a", {}}));
  // An opening tag that never ends, and one of many attributes.
  EXPECT_EQ(read_all("<EVENT type=\"msg\" from=\"a" + body), (Readings{}));
  std::string many = "<EVENT";
  while (many.size() < (4u << 20)) many += " k=\"v\"";
  EXPECT_EQ(read_all(many + " from=\"a\">b</EVENT>"), (Readings{"b", true, "a", {}}));
}

// A file-drop event names its file in its own tag: not in its body, nor in
// an attribute whose name only ends like one.
TEST(EventLineReaders, FileDropReadsItsOwnTag) {
  const std::string kp(KIND_PATH);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<EVENT type=\"file_drop\" from=\"a\">" + kp + "</EVENT>", std::nullopt},
      {"<EVENT type=\"file_drop\" kind=\"commune\" xpath=\"/w/.claude/b-commune.md\" "
       "path=\"/w/.claude/a-commune.md\"></EVENT>",
       std::string(DROP)},
      {"<EVENT type=\"file_drop\" xkind=\"signoff\" kind=\"commune\" "
       "path=\"/w/.claude/a-commune.md\"></EVENT>",
       std::string(DROP)},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(read_all(line).drop, want) << line;
}

// Where the first tag of a type begins, that type named first in it, in any
// letter case, and whatever text comes around it.
TEST(EventLineType, FirstTagOfTheType) {
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"<EVENT type=\"file_drop\" kind=\"k\"></EVENT>", 0},
      {"<event TYPE=\"FILE_DROP\">", 0},
      {"x <EVENT type=\"file_drop\"", 2},
      {"<EVENT type=\"msg\">a</EVENT><EVENT type=\"file_drop\"></EVENT>", 27},
      {"<EVENT type=\"file_drop\"><EVENT type=\"file_drop\">", 0},
      {"<EVENT type=\"file_drop_x\">", std::nullopt},
      {"<EVENT type=\"file_dro\">", std::nullopt},
      {"<EVENT kind=\"k\" type=\"file_drop\">", std::nullopt},
      {"<EVENT  type=\"file_drop\">", std::nullopt},
      {"<EVENT type=file_drop>", std::nullopt},
      {"&lt;EVENT type=&quot;file_drop&quot;&gt;", std::nullopt},
      {"<EVENT-PART type=\"file_drop\">", std::nullopt},
      {"<EVENT type=\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(event_line::find_event_of_type(text, "file_drop"), at) << text;
}

TEST(EventLineEnvelope, Ends) {
  EXPECT_TRUE(event_line::body_is_typed_event_envelope("<EVENT type=\"commune\">x</EVENT>"));
  EXPECT_FALSE(event_line::body_is_typed_event_envelope(""));
  EXPECT_FALSE(event_line::body_is_typed_event_envelope("plain text"));
  EXPECT_FALSE(event_line::body_is_typed_event_envelope("<EVENT type=\"x\">no close"));
  EXPECT_FALSE(event_line::body_is_typed_event_envelope("only ends</EVENT>"));
  EXPECT_FALSE(event_line::body_is_typed_event_envelope("PULSE_TRIGGER (2026-05-13T07:42:25Z)"));
}

TEST(EventLineAttr, FirstOfTheNameUnescaped) {
  EXPECT_EQ(event_line::extract_attr_value("kind=\"a\" kind=\"b\"", "kind"), "a");
  EXPECT_EQ(event_line::extract_attr_value("kind=\"&lt;&gt;&quot;&amp;\"", "kind"), "<>\"&");
}

TEST(EventLineSplit, Parts) {
  auto p = event_line::split_event_line("<EVENT  type=\"msg\" from=\"a\" >b>c</EVENT></EVENT>");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "EVENT");
  EXPECT_EQ(p->attrs, "type=\"msg\" from=\"a\"");
  EXPECT_EQ(p->body, "b>c</EVENT>");
  auto bare = event_line::split_event_line("<EVENT>x</EVENT>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->attrs, "");
  for (const char* bad :
       {"EVENT>x</EVENT>", "<EVENT type=\"x\"", "<EVENT-PART seq=\"1/2\">x</EVENT-PART>",
        "<EVENTS a=\"b\">x</EVENT>", "<EVENT a=\"b\">x</EVEN>"}) {
    EXPECT_FALSE(event_line::split_event_line(bad)) << bad;
  }
}

TEST(EventLineSender, Cases) {
  struct Case {
    std::string message;
    std::optional<std::string> from;
  };
  const Case cases[] = {
      {"<EVENT type=\"msg\" from=\"&lt;weird&gt;&amp;co\">x</EVENT>", "<weird>&co"},
      {"<EVENT type=\"msg\" from=\"peer2\">hello</EVENT>", "peer2"},
      {"noise <EVENT type=\"msg\" from=\"p\">x</EVENT>", "p"},
      {"<EVENT type=\"msg\" from=\"\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"alarm\" target-time=\"a\" current-time=\"b\">x</EVENT>", std::nullopt},
      {"just text from=\"x\"", std::nullopt},
      {"<EVENT type=\"msg\" from=\"unterminated", std::nullopt},
      {"<EVENT-PART seq=\"1/2\" id=\"abcd0123\" type=\"msg\" from=\"a\">x</EVENT-PART>",
       std::nullopt},
      // Only the opening tag's own attribute counts.
      {"<EVENT type=\"alarm\">from=\"forged\"</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" xfrom=\"forged\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" xfrom=\"forged\" from=\"real\">x</EVENT>", "real"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_line::parse_event_from_attr(c.message), c.from) << c.message;
  }
}

}  // namespace
