// EVENT line assembly and splitting. The first input byte picks the split
// limit, the rest up to the first NUL is the sender and what follows the
// body. Every part line must keep within the limit, stay valid UTF-8 when the
// input is, and the parts must rejoin to the escaped body byte for byte.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_line.h"
#include "fuzz_support.h"
#include "vell/poll/chunk.h"
#include "vell/poll/delivery_line.h"

namespace {

constexpr std::string_view PART_OPEN = "<EVENT-PART seq=\"";
constexpr std::string_view PART_CLOSE = "</EVENT-PART>";

void check_split(std::string_view line, size_t limit, bool utf8) {
  auto parts = vell::poll::chunk_if_oversized(line, limit);
  fuzz::require(!parts.empty(), "no lines for a line");
  if (parts.size() == 1 && parts[0] == line) return;  // printed whole
  auto whole = common::event_line::split_event_line(line);
  fuzz::require(whole.has_value(), "a line that is not an EVENT line was split");
  fuzz::require(line.size() > limit, "a line within the limit was split");

  std::string joined, id;
  const std::string n = std::to_string(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // Invalid UTF-8 (a long run of continuation bytes) has no boundary to cut
    // at; bodies are valid UTF-8 by the time they reach a line.
    if (utf8) {
      fuzz::require(p.size() <= limit, "a part line is longer than the limit");
      fuzz::require(fuzz::valid_utf8(p), "a part line is not valid UTF-8");
    }
    fuzz::require(p.starts_with(PART_OPEN) && p.ends_with(PART_CLOSE), "a part line is malformed");
    std::string seq = std::to_string(i + 1) + "/" + n + "\" id=\"";
    fuzz::require(p.compare(PART_OPEN.size(), seq.size(), seq) == 0, "a part is misnumbered");
    std::string this_id = p.substr(PART_OPEN.size() + seq.size(), 8);
    if (i == 0) id = this_id;
    fuzz::require(this_id == id, "the parts of one line carry different ids");
    size_t open_end = p.find('>');
    fuzz::require(open_end != std::string::npos, "a part line has no opening tag");
    joined += p.substr(open_end + 1, p.size() - open_end - 1 - PART_CLOSE.size());
  }
  fuzz::require(joined == whole->body, "the parts do not rejoin to the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t limit = data[0] < 128 ? vell::poll::EVENT_LINE_THRESHOLD : size_t{data[0]} * 4;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = input.find('\0');
  // A sender comes from a reply-to line or a spool row written by a sender
  // with a valid id: it never holds a line feed.
  std::string sender(cut == std::string_view::npos ? "peer" : input.substr(0, cut));
  std::replace(sender.begin(), sender.end(), '\n', ' ');
  std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);
  bool utf8 = fuzz::valid_utf8(input);

  // Arbitrary text as a line: splitting must hold up too.
  check_split(input, limit, utf8);

  auto line = vell::poll::assemble_event_line("own", sender, body);
  if (!line) return 0;
  fuzz::require(line->find('\n') == std::string::npos, "an assembled line holds a line feed");
  if (utf8) fuzz::require(fuzz::valid_utf8(*line), "an assembled line is not valid UTF-8");
  check_split(*line, limit, utf8);

  if (!common::event_line::body_is_typed_event_envelope(body)) {
    auto from = common::event_line::parse_event_from_attr(*line);
    if (!sender.empty() && line->starts_with("<EVENT type=\"msg\"")) {
      fuzz::require(from.has_value() && *from == sender, "the sender does not read back");
    }
  }
  return 0;
}
