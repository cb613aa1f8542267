// The hook message block: NUL-separated (sender, body) pairs in; the block
// keeps to its cap, stays valid UTF-8 when the input is, and shows only
// messages that appear in it whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/escape.h"
#include "fuzz_support.h"
#include "vell/hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ho = vell::hooks;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t cut = input.find('\0', start);
    fields.push_back(input.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::vector<ho::Message> messages;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    messages.push_back({std::string(fields[i]), std::string(fields[i + 1])});
  }
  auto block = ho::build_vell_messages(messages);
  fuzz::require(block.text == ho::format_vell_messages(messages), "the two builders disagree");
  fuzz::require(block.text.size() <= ho::MESSAGE_BLOCK_CAP + ho::TRUNCATION_NOTICE.size(),
                "the block is over its cap");
  fuzz::require(block.whole_messages <= messages.size(), "more whole messages than given");
  if (fuzz::valid_utf8(input)) fuzz::require(fuzz::valid_utf8(block.text), "the block is not UTF-8");
  // An uncut block ends with its closing tag or a banner, never with the notice.
  bool cut = block.text.ends_with(ho::TRUNCATION_NOTICE);
  if (!cut) fuzz::require(block.whole_messages == messages.size(), "an uncut block lost messages");
  // Bodies and senders are escaped, so each message line's opening is one shown.
  size_t lines = 0;
  for (size_t at = 0; (at = block.text.find("<vell_message from=", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  fuzz::require(lines == block.whole_messages, "a message is shown that is not whole");
  size_t at = 0;
  for (size_t i = 0; i < block.whole_messages; ++i) {
    std::string line = "<vell_message from=\"" + common::escape::event_attr_escape(messages[i].sender) +
                       "\" priority=\"" + std::string(ho::classify_priority(messages[i].sender, messages[i].body)) +
                       "\">" + common::escape::xml_escape(messages[i].body) + "</vell_message>\n";
    at = block.text.find(line, at);
    fuzz::require(at != std::string::npos, "a message counted whole is not in the block whole");
    at += line.size();
  }
  return 0;
}
