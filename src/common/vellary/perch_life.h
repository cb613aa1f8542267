#pragma once

// A perch's life: brought up, stopped, its record changed, only through
// these (and the history appends of `history.h`), each change that can
// change which perch a session's hooks find followed by a fresh perch stamp
// (HOME/vellary/.perch-stamp), so that an answer drawn from the records can
// be known to stand by reading one small file.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.h"
#include "common/types.h"

namespace common::vellary {

using std::filesystem::path;

// Brings a perch up: its folder and `inbox`, then `info.json` naming `pid`,
// the Claude Code process found by `get_parent_pid`, `mode`, `state` and the
// session (`session_id`, else VELL_SESSION_ID, else the record's, else a
// fresh one), keeping the agent fields of an earlier record; then `ready`.
// Within a `ListingSnapshot`, the store is listed afresh after it.
[[nodiscard]]
std::expected<void, std::string> set_up_perch(std::string_view id, std::string_view mode,
                                              types::PidValue pid, types::PerchState state,
                                              const std::optional<std::string>& session_id);
// The same without `ready`, for a run that must not bring back a perch that
// was stopped.
[[nodiscard]]
std::expected<void, std::string> record_perch(std::string_view id, std::string_view mode,
                                              types::PidValue pid, types::PerchState state,
                                              const std::optional<std::string>& session_id);
// Brings a perch up in a folder the caller has made (a worker's, claimed by
// its number): its `inbox`, `record` written whole, then `ready`. False when
// the inbox or the record could not be made.
[[nodiscard]]
bool set_up_perch_at(const path& perch_folder, const types::InfoJson& record);
// Removes the perch's markers (`ready` among them) and the `*.msg` files of
// its inbox, keeping its record and spool; a symlinked inbox is not entered.
// The first failure to remove one, else no error.
[[nodiscard]]
std::error_code soft_stop_perch(const path& perch_folder);

path perch_stamp_path();
// The token, or nothing when there is none (or it is not one).
[[nodiscard]]
std::optional<std::string> read_perch_stamp();
// The token, a store that has none stamped first (so that the next change
// gives another); nothing when no token can be written.
[[nodiscard]]
std::optional<std::string> settled_perch_stamp();

// Edits a perch record in place of its stored document: under the record's
// lock, `edit` is handed the parsed JSON object of a file that reads as a
// perch record and answers whether it changed it; only then is the document
// written back (atomically), every key it did not touch, known or not,
// keeping its value and place. A missing or invalid record is left alone.
void edit_record(const std::filesystem::path& info_path,
                 const std::function<bool(json::Json& document)>& edit);

}  // namespace common::vellary
