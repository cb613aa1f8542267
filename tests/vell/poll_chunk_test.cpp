/*
 * Checks how an event line that is longer than a byte limit is cut into numbered parts, and that
 * the parts join back to the same body. The tests build a line, split it, and read the parts back
 * with a small parser of their own, so a change to the part format must be made here too. The
 * sizes expected below follow from one sum: a part's piece may take the limit less 55 bytes, and
 * the first part gives up one more byte plus the length of the attributes. A line is left whole
 * when either budget falls below 32.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "vell/poll/chunk.h"
#include "vell/poll/delivery_line.h"

namespace poll_chunk_test {

using namespace vell::poll;

// One parsed part: `i` of `n` from its `seq`, the id shared by the parts of one event, the event's
// attributes and the slice of body.
struct Part {
  int i = 0, n = 0;
  std::string id, attrs, piece;
};

// The attributes are group 5, because group 4 also holds the blank before them; both are empty
// when a part has none. The head is anchored at the start, so its match length is also the offset
// of the piece.
Part parse_part(const std::string& line) {
  static const std::regex head(R"re(^<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"( ([^>]*))?>)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, head)) << line;
  EXPECT_TRUE(line.ends_with("</EVENT-PART>")) << line;
  Part p{std::stoi(m[1]), std::stoi(m[2]), m[3], m[5], ""};
  size_t start = static_cast<size_t>(m.length(0));
  // 13 is the length of `</EVENT-PART>`.
  p.piece = line.substr(start, line.size() - start - 13);
  return p;
}

std::string event(const std::string& attrs, const std::string& body) {
  return "<EVENT " + attrs + ">" + body + "</EVENT>";
}

// Checks the parts of `line` and returns the joined pieces.
std::string joined(const std::vector<std::string>& parts, const std::string& attrs, size_t limit) {
  std::string body, id;
  for (size_t k = 0; k < parts.size(); ++k) {
    // Sizes are in bytes and include the tags.
    EXPECT_LE(parts[k].size(), limit) << parts[k];
    auto p = parse_part(parts[k]);
    EXPECT_EQ(p.i, static_cast<int>(k + 1));
    EXPECT_EQ(p.n, static_cast<int>(parts.size()));
    // The first part sets the id that the others must repeat, which is how a reader tells which
    // parts belong together.
    if (k == 0) id = p.id;
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.attrs, k == 0 ? attrs : "");
    body += p.piece;
  }
  return body;
}

// The limit is inclusive. The tags and attributes take 35 bytes, so a body of 365 gives a line of
// exactly 400 that stays whole, and one more byte forces a split.
TEST(EventChunk, BoundaryAt400) {
  const std::string attrs = "type=\"msg\" from=\"x\"";
  const size_t fixed = event(attrs, "").size();
  auto exact = event(attrs, std::string(400 - fixed, 'a'));
  ASSERT_EQ(exact.size(), 400u);
  EXPECT_EQ(chunk_if_oversized(exact, 400), std::vector<std::string>{exact});
  auto over = event(attrs, std::string(401 - fixed, 'a'));
  ASSERT_EQ(over.size(), 401u);
  auto parts = chunk_if_oversized(over, 400);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(joined(parts, attrs, 400), std::string(401 - fixed, 'a'));
}

TEST(EventChunk, WorkedExample) {
  const std::string attrs = "type=\"msg\" from=\"x\"";
  ASSERT_EQ(attrs.size(), 19u);
  std::string body(800, 'b');
  auto parts = chunk_if_oversized(event(attrs, body), 400);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<size_t> pieces, lines;
  for (const auto& l : parts) {
    pieces.push_back(parse_part(l).piece.size());
    lines.push_back(l.size());
  }
  // The first piece gets 400 - 55 - 1 - 19 = 325 bytes, the next 400 - 55 = 345, and the last the
  // remaining 130.
  EXPECT_EQ(pieces, (std::vector<size_t>{325, 345, 130}));
  // With one-digit numbers the tags take 49 of the 55 bytes set aside, so full lines end at 394:
  // 325 + 20 + 49 and 345 + 49. The last is 130 + 49 = 179.
  EXPECT_EQ(lines, (std::vector<size_t>{394, 394, 179}));
  EXPECT_EQ(joined(parts, attrs, 400), body);
}

// The attributes are never cut, so long ones eat the first part's budget. 312 bytes leave 400 - 55
// - 1 - 312 = 32, just enough, and 313 leave 31.
TEST(EventChunk, NeverSplitWhenBudgetsTooSmall) {
  // First budget below 32: attribute list of 313 bytes or more.
  std::string attrs312 = "type=\"msg\" from=\"" + std::string(312 - 18, 'f') + "\"";
  ASSERT_EQ(attrs312.size(), 312u);
  std::string attrs313 = "type=\"msg\" from=\"" + std::string(313 - 18, 'f') + "\"";
  std::string body(600, 'z');
  EXPECT_GT(chunk_if_oversized(event(attrs312, body), 400).size(), 1u);
  auto whole = event(attrs313, body);
  EXPECT_EQ(chunk_if_oversized(whole, 400), std::vector<std::string>{whole});
  // Later budget below 32, or first: any limit below 87.
  auto small_attrs = event("a=\"b\"", std::string(300, 'z'));
  // Here the later budget is 86 - 55 = 31, too small already, whatever the attributes are.
  EXPECT_EQ(chunk_if_oversized(small_attrs, 86).size(), 1u);
  EXPECT_EQ(chunk_if_oversized(small_attrs, 92).size(), 1u);  // first budget 31
  EXPECT_GT(chunk_if_oversized(small_attrs, 93).size(), 1u);
  // The byte for the blank is counted even without attributes, so 87 leaves 31 for the first part
  // and 88 leaves 32.
  auto no_attrs = "<EVENT>" + std::string(300, 'z') + "</EVENT>";
  EXPECT_EQ(chunk_if_oversized(no_attrs, 87).size(), 1u);
  EXPECT_GT(chunk_if_oversized(no_attrs, 88).size(), 1u);
}

TEST(EventChunk, NeverCutsACharacter) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xF0\x9F\x98\x80";  // a four-byte character
  const std::string attrs = "type=\"msg\" from=\"x\"";
  auto parts = chunk_if_oversized(event(attrs, body), 400);
  ASSERT_GT(parts.size(), 1u);
  // Joining the pieces would hide a cut inside a character, so the length of each piece is
  // checked. The budgets of 325 and 345 are not multiples of four, which forces the cut to move
  // back.
  for (const auto& l : parts) EXPECT_EQ(parse_part(l).piece.size() % 4, 0u) << l;
  EXPECT_EQ(joined(parts, attrs, 400), body);
  // Mixed widths at the smallest budgets.
  std::string mixed;
  // Characters of two, three and one bytes in turn, 600 bytes in all. Limits from 93 to 96 move
  // the cut byte by byte, with first budgets of 32 to 35.
  for (int i = 0; i < 300; ++i) mixed += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE2\x80\x94" : "a";
  for (size_t limit : {93u, 94u, 95u, 96u, 150u, 400u}) {
    auto p = chunk_if_oversized(event("k=\"v\"", mixed), limit);
    EXPECT_EQ(joined(p, "k=\"v\"", limit), mixed) << limit;
  }
}

// The body holds `>` in its `<br>` tags, so the head must end at the first `>` and the body at the
// closing tag.
TEST(EventChunk, TypedEnvelopeAttrsOnFirstPartOnly) {
  const std::string attrs = "type=\"echo_commune\" ts=\"2026-05-13T07:42:25Z\" machine=\"m\"";
  std::string body;
  for (int i = 0; i < 120; ++i) body += "line " + std::to_string(i) + " &amp; more<br>";
  auto parts = chunk_if_oversized(event(attrs, body), EVENT_LINE_THRESHOLD);
  ASSERT_GT(parts.size(), 2u);
  EXPECT_EQ(joined(parts, attrs, EVENT_LINE_THRESHOLD), body);
  for (size_t k = 1; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k].find("type="), std::string::npos);
  }
}

// Lines over the limit pass unchanged unless they are events. A part also begins with `<EVENT`, so
// the test for an event has to tell the two apart, or parts would be split again.
TEST(EventChunk, OnlyEventLinesAreSplit) {
  std::string pulse = "PULSE_TRIGGER " + std::string(500, 'p');
  EXPECT_EQ(chunk_if_oversized(pulse, 400), std::vector<std::string>{pulse});
  std::string part = "<EVENT-PART seq=\"1/1\" id=\"00000000\">" + std::string(500, 'q') + "</EVENT-PART>";
  EXPECT_EQ(chunk_if_oversized(part, 400), std::vector<std::string>{part});
}

TEST(EventChunk, ChunkIdIsEightHexDigits) {
  static const std::regex hex("^[0-9a-f]{8}$");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::regex_match(chunk_id(), hex));
}

// The flag decides whether a long line is split at all: with true it goes out as one line, with
// false as two parts, each ended by a newline.
TEST(EventEmit, PsycheModeWritesWhole) {
  auto line = assemble_event_line("agent7", "peer2", std::string(500, 'x'));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("<EVENT "));
  EXPECT_NE(line->find(std::string(500, 'x')), std::string::npos);
  testing::internal::CaptureStdout();
  emit_event_line(*line, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), *line + "\n");
  testing::internal::CaptureStdout();
  emit_event_line(*line, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_TRUE(out.starts_with("<EVENT-PART seq=\"1/2\""));
}

}  // namespace poll_chunk_test
