#pragma once

// A live agent's stored context and the records kept beside it.
//
// Psyche status: HOME/status/SELF_ID.json (the Self's id, not the psyche's),
// the generation, session name and last start of the agent's psyche:
//   {
//     "generation": 2,
//     "session_name": "a-psyche-g2",
//     "last_started": "2026-05-20T08:00:00-07:00"
//   }
// Pretty (two blanks), no final line feed, replaced atomically so that a
// reader never meets half a file. Extra keys are ignored; a missing or
// repeated key, a wrong type, a generation outside 32 bits or trailing text
// make the file unreadable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live::context {

struct PsycheStatus {
  uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

// status_dir()/SELF_ID.json (creates the status folder).
std::filesystem::path psyche_status_path(std::string_view self_id);
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
std::string render_psyche_status(const PsycheStatus& status);
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// Failures are ignored: the caller is not told.
void write_psyche_status(std::string_view self_id, const PsycheStatus& status);

}  // namespace live::context
