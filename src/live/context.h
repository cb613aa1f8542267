#pragma once

// A live agent's stored context and how it comes back into a session.
//
// Files, all UTF-8 (a file that is missing, unreadable or not UTF-8 counts as
// absent), below the tracked store:
//   agents/ID/live_context.md     optional head block, then the body
//   agents/ID/memformat.xml       opaque, wrapped whole in the payload
//   projects/REPO/ID.md           the agent's context for one repository
// Head block: the file's first four bytes are "---\n"; it closes at the
// first "\n---\n" and holds at most 10 lines of `key: value` (keys of a-z
// and "_"; values untrimmed, a double-quoted value unquoted), naming the
// repository stamp of the agent's last commune or signoff.
// Dated sections appended at the end: "## Pending Commune (written T)",
// "## Pending Signoff (written T)", "## Post-Signoff Amendment (T)"; from a
// line starting "## Pulse Log (gen" to the end lies the pulse log.
//
// Drift suppression markers: HOME/suppressions/SELF__PROJECT.marker, empty.
//
// The tool's own writers of `live_context.md` hold `lock_context` around
// their read-modify-write; the psyche's edits take no lock.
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
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/git.h"

namespace live::context {

// --- Context files.

std::filesystem::path live_context_path(std::string_view agent_id);
std::filesystem::path memformat_path(std::string_view agent_id);
std::filesystem::path project_context_path(std::string_view repo, std::string_view agent_id);

// The whole file when it reads as UTF-8 text; nothing otherwise.
[[nodiscard]]
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// The per-agent lock of `live_context.md` (TRACKED/.locks/context-ID.lock).
[[nodiscard]]
std::expected<common::file::FileLock, std::error_code> lock_context(std::string_view agent_id);

// Replaces the context file `file` with `contents` through a temporary and a
// rename, keeping its permission bits (0600 for a new file); the caller holds
// `lock_context` of its agent.
[[nodiscard]]
std::expected<void, std::error_code> replace_context_file(const std::filesystem::path& file,
                                                          std::string_view contents);

// Records an event `trigger` of `agent_id` in its tracked agent record, with
// the repository names and the branch of the current directory. True when
// the record was written.
bool bump_tracked_here(std::string_view agent_id, std::string_view trigger);

// --- Head block and text operations.

// The stamp in the head block of the file at `file`; nothing when the file
// does not read or any part of the block is malformed (never a partial stamp).
[[nodiscard]]
std::optional<common::git::Stamp> parse_yaml_frontmatter(const std::filesystem::path& file);
// The same for a text already read.
[[nodiscard]]
std::optional<common::git::Stamp> parse_frontmatter_text(std::string_view text);
// The text after the head block (not examined line by line), or all of it.
std::string_view strip_frontmatter(std::string_view text);
// A value between double quotes loses them: "\\\\" becomes "\\" and "\\\""
// becomes "\""; no other escape is read. Anything else is given back as is.
std::string unquote_yaml_value(std::string_view value);
// The text before its first pulse-log heading, trailing white space replaced
// by one line feed; the text unchanged when there is no such heading.
std::string strip_pulse_log(std::string_view text);

// --- Drift suppression.

// HOME/suppressions, created when missing (a failure shows later).
std::filesystem::path suppressions_dir();
// Nothing when either part holds a character other than ASCII letters,
// digits, "_" and "-" (empty parts pass).
[[nodiscard]]
std::optional<std::filesystem::path> suppression_marker_path(std::string_view self_id,
                                                             std::string_view project);
// Never fails; an id or project outside the allowed set is never suppressed
// and touches nothing on disk.
bool is_suppressed(std::string_view self_id, std::string_view project);
// Writes the empty marker; the error text on failure ("INVALID_ID:" + the
// part, or the failed step and the system's error).
[[nodiscard]]
std::expected<void, std::string> suppress_drift_result(std::string_view self_id,
                                                       std::string_view project);
// `live suppress-drift`: "Suppressed drift for SELF in PROJECT", or the error
// on standard error and status 1.
int run_suppress_drift(std::string_view self_id, std::string_view project);

// --- Pending drop sections.

// Folds `.claude/SELF-commune.md` and `.claude/SELF-signoff.md` under `dir`
// into the agent's `live_context.md` as dated sections (appended under the
// context lock, the file replaced whole), adds each stored section to `payload` and deletes its drop
// file. A section that cannot be stored keeps its drop file and prints one
// warning. True when at least one section was added.
bool append_pending_sections(std::string& payload, const std::filesystem::path& dir,
                             std::string_view self_id);

// --- Download.

inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

// The twelve lines the Self reads when the project has moved on.
extern const std::string_view DRIFT_DIRECTIVE;

// The stored context with the stored and current stamps, the drift directive
// and any pending sections; nothing when nothing is stored (or the id is
// invalid, in which case nothing is read or written).
[[nodiscard]]
std::optional<std::string> download_payload(std::string_view self_id);
// The same without its pulse-log section, for a resumed session.
[[nodiscard]]
std::optional<std::string> download_payload_for_injection(std::string_view self_id);
// `live psyche-download`: the payload unchanged on standard output, or the
// no-context line on standard error; status 0 either way (the skill reads
// the line as an answer). An omitted id is the calling session's perch;
// without one, "NO_PERCH:" and status 1.
//
// With `from` (`--from BYTE`, for the model, which sees no long output
// whole), the payload in slices (common/slice.h): `--from 0` builds it,
// keeps a payload longer than one slice with `keep_download` and prints its
// first slice and the line that names the command for the next, which names
// the kept payload (`payload_name`, `--payload NAME`); each later part is
// given from that payload, which the drop files already folded in would
// otherwise change under the reader, and which another download or session
// start leaves alone. A part of a payload no longer kept, or changed, or a
// later part that names none, is refused with "NO_DOWNLOAD:" and the command
// that starts again from 0 (status 1).
int run_download(const std::optional<std::string>& self_id, std::optional<uint64_t> from,
                 const std::optional<std::string>& payload_name = std::nullopt);

// The command that prints an agent's context kept under `payload` from byte
// `from` on, in parts the Bash tool shows whole; without `payload`, from 0,
// its stored context afresh.
std::string download_from_command(std::string_view agent_id, size_t from,
                                  std::string_view payload = {});

// HOME/status/SELF_ID.NAME.download: the payload kept under NAME.
std::filesystem::path download_snapshot_path(std::string_view self_id, std::string_view name);
// Keeps `text` for a later `--from` (a session start keeps the context it
// could show only the head of) under a name made from its bytes, the
// agent's newest few payloads with it; the name, or the reason it cannot.
[[nodiscard]]
std::expected<std::string, std::string> keep_download(std::string_view self_id,
                                                      std::string_view text);

struct PsycheStatus {
  uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

// status_dir()/SELF_ID.json (creates the status folder).
std::filesystem::path psyche_status_path(std::string_view self_id);
[[nodiscard]]
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
std::string render_psyche_status(const PsycheStatus& status);
[[nodiscard]]
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// Failures are ignored: the caller is not told.
void write_psyche_status(std::string_view self_id, const PsycheStatus& status);

}  // namespace live::context
