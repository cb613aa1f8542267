/*
 * Turns one EVENT line into the text a poll prints, and writes it out. emit_event_line has
 * event_line_text build the full text first, which goes through chunk_if_oversized unless psyche
 * mode is on, then flushes stdio and writes. Splitting works on the escaped body by byte budget,
 * so a piece may end inside an escape sequence and a reader must join the pieces before
 * unescaping. cut_for_monitor is a separate path that keeps only the head of a line and returns
 * its text without writing it.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/cut.h"
#include "common/event_line.h"
#include "common/file.h"
#include "common/utf8.h"
#include "vell/poll/chunk.h"

namespace vell::poll {
namespace {

// The end of the piece that starts at `start` with `budget` bytes: never
// inside a character, and past `start` even when one character is longer
// than the budget.
size_t piece_end(std::string_view body, size_t start, size_t budget) {
  size_t end = start + budget;
  if (end >= body.size()) return body.size();
  if (common::utf8::is_boundary(body, end)) return end;
  // Steps back to the nearest character start: in "abcédef" with start 0 and budget 4, end 4 falls
  // inside the two-byte é, so the piece ends at 3. If nothing after start qualifies, the end moves
  // forward instead, so that the caller's loop always advances.
  for (size_t back = end; back > start + 1;) {
    --back;
    if (common::utf8::is_boundary(body, back)) return back;
  }
  while (!common::utf8::is_boundary(body, end)) ++end;
  return end;
}

}  // namespace

std::string chunk_id() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  uint64_t x = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  uint64_t h = x * 0x9E3779B97F4A7C15ULL;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h & 0xFFFFFFFFu));
  return buf;
}

std::vector<std::string> chunk_if_oversized(std::string_view line, size_t limit) {
  std::vector<std::string> whole{std::string(line)};
  if (line.size() <= limit) return whole;
  auto parts = common::event_line::split_event_line(line);
  if (!parts) return whole;
  std::string id = chunk_id();
  auto floor_sub = [](size_t a, size_t b) { return a > b ? a - b : 0; };
  // A later part has 47 bytes of fixed markup and id, which leaves 8 of the 55 for the digits of
  // the two seq numbers. With limit 400 its piece gets 345 bytes. The first part also carries the
  // attributes and the space before them, hence 56.
  size_t later_budget = floor_sub(limit, 55);
  size_t first_budget = floor_sub(limit, parts->attrs.size() + 56);
  // Long attributes leave too little room for the body: at limit 400, more than 312 bytes of them
  // send the line out whole, over the limit.
  if (later_budget < 32 || first_budget < 32) return whole;

  std::vector<std::string_view> pieces;
  for (size_t start = 0; start < parts->body.size();) {
    size_t end = piece_end(parts->body, start, pieces.empty() ? first_budget : later_budget);
    pieces.push_back(parts->body.substr(start, end - start));
    start = end;
  }
  if (pieces.empty()) return whole;

  std::vector<std::string> out;
  // Each part names the total, so all pieces are cut before the first part is built.
  std::string n = std::to_string(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string part = "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + n + "\" id=\"" + id;
    if (i == 0 && !parts->attrs.empty()) {
      part += "\" ";
      part += parts->attrs;
      part += ">";
    } else {
      part += "\">";
    }
    part += pieces[i];
    part += "</EVENT-PART>";
    out.push_back(std::move(part));
  }
  return out;
}

std::string cut_for_monitor(std::string_view line, std::string_view perch_id, int64_t row_id) {
  std::string read_whole = common::cut::read_whole_line("Monitor's", perch_id, row_id) + "\n";
  auto parts = common::event_line::split_event_line(line);
  if (!parts) return read_whole;
  std::string open = "<" + std::string(parts->name);
  if (!parts->attrs.empty()) open += " " + std::string(parts->attrs);
  open += ">";
  std::string close = "</" + std::string(parts->name) + ">";
  size_t fixed = open.size() + close.size();
  size_t room = fixed < EVENT_LINE_THRESHOLD ? EVENT_LINE_THRESHOLD - fixed : 0;
  return open + std::string(common::cut::escaped_head(parts->body, room)) + close + "\n" + read_whole;
}

// Whole in psyche mode, else in parts.
std::string event_line_text(std::string_view line, bool psyche_mode) {
  if (psyche_mode) return std::string(line) + "\n";
  std::string out;
  for (const auto& piece : chunk_if_oversized(line, EVENT_LINE_THRESHOLD)) out += piece + "\n";
  return out;
}

int emit_event_line(std::string_view line, bool psyche_mode) {
  std::string out = event_line_text(line, psyche_mode);
  if (std::fflush(stdout) != 0) return errno;  // keep anything buffered by stdio ahead of this line
  return common::file::write_all(STDOUT_FILENO, out).value();
}

int emit_event_line(std::string_view line, bool psyche_mode, LineOutput& out) {
  std::string text = event_line_text(line, psyche_mode);
  // A failed flush returns before out is given anything of this line.
  if (std::fflush(stdout) != 0) return errno;
  return out.write(text);
}

}  // namespace vell::poll
