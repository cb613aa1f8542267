#include <cerrno>
#include <cstdio>

#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vellary.h"

namespace common::hook_output {

// Only the messages the block shows whole are taken from the spool; the rest
// stay pending for the next hook or poll, so the block's notice is true.
//
// The `.has-messages` marker keeps a hook with nothing to do from opening
// SQLite at all. It is removed before the select, so a row spooled from then
// on sets it again; whoever removes it drains, and a concurrent hook that
// finds it gone leaves the spool to that drainer.
std::optional<std::string> drain_hook_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id)) return std::nullopt;
  auto dir = vellary::vellary_dir();
  auto marker = dir / std::string(perch_id) / spool::HAS_MESSAGES_FILE;
  if (::remove(marker.c_str()) != 0) return std::nullopt;
  std::optional<std::string> text;
  bool rows_stay = false;
  auto taken = spool::drain_leading(
      perch_id, dir, [&](const std::vector<spool::SpoolRow>& rows) -> size_t {
        if (rows.empty()) return 0;
        std::vector<Message> messages;
        for (const auto& row : rows) messages.push_back({row.from_id, row.body});
        auto block = build_vell_messages(messages);
        text = std::move(block.text);
        rows_stay = block.whole_messages < rows.size();
        return block.whole_messages;
      });
  if (!taken || rows_stay) spool::touch_has_messages(perch_id, dir);
  if (!taken) return std::nullopt;
  return text;
}

}  // namespace common::hook_output
