/*
 * These tests feed literal text to the readers of a context file's head block and to the function
 * that cuts its pulse log. Parsing turns the lines between two fences into a Stamp or refuses the
 * whole block, while stripping drops the block without asking what its keys mean. The round trip
 * ties both to the stamp writer, so a change to quoting on one side shows up here.
 */
#include <gtest/gtest.h>

#include "common/git.h"
#include "live/context.h"

namespace {

using common::git::Stamp;
using live::context::parse_frontmatter_text;
using live::context::strip_frontmatter;
using live::context::strip_pulse_log;
using live::context::unquote_yaml_value;
using std::nullopt;

Stamp mp(std::string m = "m", std::string p = "p") { return Stamp{m, p, nullopt, nullopt, nullopt}; }

TEST(HeadBlock, StampTable) {
  Stamp all{"hostA", "proj.x", "main", "abcdef1234", "a subject"};
  Stamp quoted = mp();
  quoted.head_subject = "feat: refactor";
  // Eight lines. With machine and project they make the ten that still pass, and the added "i: 9"
  // makes eleven.
  const std::string nine_others = "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\nh: 8\n";
  struct Row {
    std::string text;
    std::optional<Stamp> want;
  };
  // One bad line refuses the whole block: a key with a dash, capital, digit or no letters, or a
  // line of spaces, though an empty line is fine. Unknown keys are ignored and the last of two
  // equal keys wins. Just one space after the colon is dropped, so "machine:   m" gives "  m", and
  // a carriage return stays in the value.
  const Row rows[] = {
      {"---\nmachine: m\nproject: p\n---\nbody\n", mp()},
      {"---\nmachine: hostA\nproject: proj.x\nbranch: main\nhead_sha: abcdef1234\n"
       "head_subject: a subject\n---\n",
       all},
      {"---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n", quoted},
      // 10 lines pass, 11 do not
      {"---\nmachine: m\nproject: p\n" + nine_others + "---\n", mp()},
      {"---\nmachine: m\nproject: p\n" + nine_others + "i: 9\n---\n", nullopt},
      {"---\nmachine: m\n\nproject: p\n---\n", mp()},
      {"---\nmachine: m\nrandom prose text\nproject: p\n---\n", nullopt},
      {"# Heading\n", nullopt},
      {"---\nmachine: m\nproject: p\nno-closing-fence\n", nullopt},
      {"---\nmachine: m\nproject: p\n---", nullopt},
      {"---\r\nmachine: m\nproject: p\n---\n", nullopt},
      {"\xef\xbb\xbf---\nmachine: m\nproject: p\n---\n", nullopt},
      {"---\n\n---\nbody", nullopt},
      {"---\nmachine: m\nproject: p\nhead-sha: x\n---\n", nullopt},
      {"---\nmachine: m\nproject: p\nHead: x\n---\n", nullopt},
      {"---\nmachine: m\nproject: p\nsha1: x\n---\n", nullopt},
      {"---\nmachine: m\nproject: p\n: x\n---\n", nullopt},
      {"---\nmachine: m\nproject: p\n   \n---\n", nullopt},
      {"---\nmachine: m\n---\n", nullopt},
      {"---\nmachine: m\nproject: p\nagent: whoever\n---\n", mp()},
      {"---\nmachine: a\nproject: p\nmachine: m\n---\n", mp()},
      {"---\nmachine:   m\nproject: p\n---\n", mp("  m")},
      {"---\nmachine: m\r\nproject: p\n---\n", mp("m\r")},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_frontmatter_text(row.text), row.want) << row.text;
}

TEST(HeadBlock, StripTable) {
  // Stripping is looser than parsing: a block without machine or project goes too, even one that
  // holds a single empty line. Two fences with nothing between them are left as they are.
  const std::pair<std::string, std::string> rows[] = {
      {"---\nmachine: m\nproject: p\n---\nbody\n", "body\n"},
      {"---\nm: a\nb: c\n---\nbody\n", "body\n"},
      {"---\n\n---\nbody", "body"},
      {"# heading\nbody", "# heading\nbody"},
      {"---\nm: a\nno fence", "---\nm: a\nno fence"},
      {"---\n---\nbody", "---\n---\nbody"},
      {"---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nbody", "---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nbody"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(strip_frontmatter(text), want) << text;
}

TEST(HeadBlock, UnquoteTable) {
  const std::pair<std::string, std::string> rows[] = {
      {"\"", "\""},
      {"\"\"", ""},
      {"\"open", "\"open"},
      {"'single'", "'single'"},
      {"\"a\\\\b\"", "a\\b"},
      {"\"a\\\"b\"", "a\"b"},
      {"\"\\\\\\\"\"", "\\\""},
      {"\"\\n\"", "\\n"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(unquote_yaml_value(in), want) << in;
}

TEST(HeadBlock, FrontmatterRoundTrip) {
  // What the stamp writer renders, the reader gives back; values that need
  // quoting included.
  const Stamp stamps[] = {
      {"m", "p", "main", "abc1234", "feat: x"},
      {"host#1", " lead", "br\"anch", nullopt, "back\\slash: \"q\""},
      {"m", "p", nullopt, nullopt, nullopt},
  };
  for (const auto& s : stamps) {
    auto text = common::git::yaml_frontmatter(s) + "body\n";
    EXPECT_EQ(parse_frontmatter_text(text), s) << text;
    EXPECT_EQ(strip_frontmatter(text), "body\n");
  }
}

TEST(PulseLog, StripTable) {
  // The cut runs from the first heading at the start of a line to the end of the text, later
  // sections included. What is left loses its trailing white space, ideographic space included,
  // and gets one line feed, so a text that is all log becomes "\n". Without a heading the text
  // comes back untouched, even with no final line feed.
  const std::pair<std::string, std::string> rows[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"## Pulse Log (gen2)\nx\n", "\n"},
      {"a\n## Pending Commune (written t)\nkept\n## Pulse Log (gen 5)\np\n## Pending Signoff (written t)\nlost\n",
       "a\n## Pending Commune (written t)\nkept\n"},
      {"a\n ## Pulse Log (gen1)\n", "a\n ## Pulse Log (gen1)\n"},
      {"no final line feed", "no final line feed"},
      {"x \t\xe3\x80\x80\n\r\n## Pulse Log (gen1)", "x\n"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(strip_pulse_log(in), want) << in;
}

}  // namespace
