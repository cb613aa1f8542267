#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vellary.h"

namespace common::hook_output {

// Only the messages the block shows whole are taken from the spool; the rest
// stay pending for the next hook or poll, so the block's notice is true.
std::optional<std::string> drain_hook_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id)) return std::nullopt;
  std::optional<std::string> text;
  auto taken = spool::drain_leading(
      perch_id, vellary::vellary_dir(), [&](const std::vector<spool::SpoolRow>& rows) -> size_t {
        if (rows.empty()) return 0;
        std::vector<Message> messages;
        for (const auto& row : rows) messages.push_back({row.from_id, row.body});
        auto block = build_vell_messages(messages);
        text = std::move(block.text);
        return block.whole_messages;
      });
  if (!taken) return std::nullopt;
  return text;
}

}  // namespace common::hook_output
