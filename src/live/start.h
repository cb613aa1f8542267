#pragma once

// Starting a live agent: the Self's perch marked live, the psyche's perch
// up, and one psyche wrapper (`_psyche-wrapper SELF PERIOD GEN NAME`) started
// detached (live/wrapper/wrapper_process.h finds, starts and ends it).
//
// Calling sequence of a start (what `live start` and a fork do):
//   auto lines = start_live_agent(id, period);  // prints nothing itself
//   for (auto& l : *lines) puts(l);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::start {

enum class StartKind { Start, Revive };

// Makes `id` a live agent (see the file's top). Revive first soft-stops the
// psyche and ends its wrapper. The printed lines on success, else the one
// error line ("INVALID_ID: ...", "START_FAILED: ...").
[[nodiscard]]
std::expected<std::vector<std::string>, std::string> start_live_agent(
    std::string_view id, std::optional<uint64_t> period, StartKind kind = StartKind::Start);

// `live start` and `live revive`: the lines of `start_live_agent` on
// standard output, or its error on standard error and status 1.
int run_start(const std::string& id, std::optional<uint64_t> period);
int run_revive(const std::string& id, std::optional<uint64_t> period);
// `reboot [ID]`: the revive of a live agent (an omitted id: the calling
// session's perch); "NOT_LIVE:" for any other perch.
int run_reboot(const std::optional<std::string>& id);

// --- Pieces of the start.

// Seals the agent's `sessions.log` under the stored generation, then waits
// (8 reads, 250 ms apart) for the psyche's hand-over record to name the new
// session and appends its boot row. Only warnings, on standard error.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id);
// Copies `source` (a regular file) to `dest_dir`/`name`, private to the
// user, then empties the source. Reports nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view name);

}  // namespace live::start
