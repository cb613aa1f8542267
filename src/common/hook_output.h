#pragma once

// The pending-message block that hooks print into a session's context, and
// the lookups a hook uses to find the perch of the session it runs in.
//
// Block layout (every length counts UTF-8 bytes):
//   <vell_messages>\n
//   <vell_message from="SENDER" priority="high|normal|info">BODY</vell_message>\n   (per message)
//   </vell_messages>\n\n
//   BANNER                                                       (optional)
// capped at 9500 bytes, a longer text being cut on a character boundary and
// followed by "\n[Messages truncated. Run $VELL poll to see remaining.]".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/types.h"

namespace common::hook_output {

inline constexpr size_t MESSAGE_BLOCK_CAP = 9500;
inline constexpr std::string_view WORKING_PERCH_NOTICE = "[WORKING_PERCH_NOTICE]";
inline constexpr std::string_view HIGH_PRIORITY_BANNER =
    "[VELL SYSTEM - HIGHEST PRIORITY] You have received high-priority vell messages above. "
    "STOP your current task and acknowledge each high-priority message BEFORE continuing with "
    "any tool use. If you are about to spawn subagent(s), run them in the background so you "
    "remain available for incoming messages.";
inline constexpr std::string_view INFO_BANNER =
    "[VELL SYSTEM] Informational vell messages above \xE2\x80\x94 no acknowledgment needed. "
    "Continue your current task.";
inline constexpr std::string_view TRUNCATION_NOTICE =
    "\n[Messages truncated. Run $VELL poll to see remaining.]";

struct Message {
  std::string sender;  // empty for an anonymous sender
  std::string body;
};

bool is_informational(std::string_view body);
// "info" for a notice, else "normal" for a sender ending in "-psyche", else "high".
std::string_view classify_priority(std::string_view sender, std::string_view body);

struct MessageBlock {
  std::string text;
  // How many leading messages made it into `text` whole; the rest were cut
  // (or dropped) by the size cap and must stay pending.
  size_t whole_messages = 0;
};

MessageBlock build_vell_messages(const std::vector<Message>& messages);
std::string format_vell_messages(const std::vector<Message>& messages);

// The block of the perch's pending spool rows (deferred ones included), or
// nothing when none are pending or the spool cannot be read. Only the rows
// printed whole are marked delivered, and only as many of the oldest rows are
// read as the cap could show.
struct HookBlock {
  std::string text;
  std::vector<int64_t> row_ids;  // the rows marked delivered
};
[[nodiscard]]
std::optional<HookBlock> drain_hook_block(std::string_view perch_id);
// Marks the block's rows pending again, for a hook that could not print it.
void put_back_hook_block(std::string_view perch_id, const HookBlock& block);

// --- The calling session's perch.

// Perches with a `ready` entry whose state is not psyche, spine or touch, as
// (record `vell_id`, record), in enumeration order.
std::vector<std::pair<std::string, types::InfoJson>> list_self_perches();
[[nodiscard]]
std::optional<std::string> find_perch_by_parent_pid();
// The Self perch whose record holds `session_id`: from the session cache when
// its entry still holds, else from the records, else through the parent
// process, in which case that perch's record is given the session id.
[[nodiscard]]
std::optional<std::string> find_perch_by_session(std::string_view session_id);
// The same lookup without the parent process: the Self perch (never a
// worker) whose record holds `session_id`, or nothing; writes nothing.
[[nodiscard]]
std::optional<std::string> find_perch_holding_session(std::string_view session_id);
// Replaces `session_id` in the perch's flat `info.json`, keeping every other
// key of the stored document, known or not; serialised with the other
// writers of the record.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

std::filesystem::path session_cache_path();
void clear_session_cache();
// The perch id the cache holds for `session_id` (a valid id), or nothing.
[[nodiscard]]
std::optional<std::string> read_session_cache(std::string_view session_id);
void write_session_cache(std::string_view session_id, std::string_view perch_id);
// Sets the cache's entry for `session_id` to `value` (a perch id, or the
// record of a session without a perch below).
void write_session_cache_entry(std::string_view session_id, json::Json value);

// Sessions known to have no perch: the cache entry holds the store's perch
// stamp (`vellary::read_perch_stamp`), which every write of a record or a
// `ready` marker changes, and the parent process the search looked for. The
// answer stands while the stamp and the parent are the same, so a perch
// brought up later, or a record changed, is found by the next hook. Nothing
// is kept when the store has no stamp.
struct PerchStoreStamp {
  std::string hash;
  bool settled = false;
};
PerchStoreStamp perch_store_stamp();
bool known_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                         const PerchStoreStamp& stamp);
void remember_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                            const PerchStoreStamp& stamp);

}  // namespace common::hook_output
