// The session log: one row per (psyche session, trigger), sealed into a
// commit and emptied when a new generation boots.

#include "common/file.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/try.h"
#include "common/utf8.h"

namespace common::tracked {
namespace {

using std::filesystem::path;
namespace fs = std::filesystem;

// Keeps an agent's session log as one JSON object per line in its worktree. Appending reads the
// whole file, updates or adds one row and replaces the file; sealing commits the file and then
// empties it. Both check the id first, then get the worktree and the agent's session lock through
// one helper, and hold that lock until they return, so an append cannot land between a seal's
// commit and its emptying.
constexpr std::string_view LOG_NAME = "sessions.log";
// A seal holds the lock across a commit whose two git calls may take 500 ms
// each, plus the worktree request; waiting writers get more than that.
constexpr std::chrono::milliseconds SESSIONS_LOCK_WAIT{10000};

// The agent's log, in a worktree that exists, with the agent's lock held.
struct LockedLog {
  path file;
  file::FileLock lock;
};

// The worktree is requested before the lock is taken, so a failure there returns without waiting
// for other writers.
std::expected<LockedLog, TrackedError> lock_log(std::string_view agent_id) {
  TRY_ASSIGN(auto wt, ensure_agent_worktree(agent_id));
  auto lock = file::FileLock::acquire(sessions_lock_path(agent_id), SESSIONS_LOCK_WAIT);
  if (!lock) return std::unexpected(TrackedError::io_error(lock.error()));
  // The lock moves into the result, so it lasts as long as the caller keeps the returned value.
  return LockedLog{wt / LOG_NAME, std::move(*lock)};
}

}  // namespace

path sessions_lock_path(std::string_view agent_id) {
  return tracked_locks_dir() / ("sessions-" + std::string(agent_id) + ".lock");
}

// Narrower than the triggers a record bump acts on: "migrate" is refused here.
bool validate_trigger(std::string_view trigger) {
  return trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff";
}

// JSON escapes line breaks inside strings, so a row stays on one line and the parser can split on
// newlines.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  json::Json row = json::Json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  return json::dump_compact(row) + "\n";
}

// Lenient by line: blank lines, bad JSON, non-objects and rows lacking a required string are
// skipped. An append writes back only what this returns, so skipped lines vanish from the file
// then.
std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? text.size() - at : nl - at);
    // Without a further newline, at moves past the size to end the loop. For "{}\n", of size 3,
    // the first pass sets at to 3, the second sees an empty piece and sets it to 4.
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (piece.empty()) continue;
    auto value = json::parse_strict(piece);
    if (!value || !value->is_object()) continue;
    auto ts = json::required_string(*value, "ts");
    auto uuid = json::required_string(*value, "session_uuid");
    auto trigger = json::required_string(*value, "trigger");
    if (!ts || !uuid || !trigger) continue;
    rows.push_back({std::move(*ts), std::move(*uuid), std::move(*trigger)});
  }
  return rows;
}

std::expected<void, TrackedError> append_session_entry(std::string_view agent_id,
                                                       std::string_view session_uuid,
                                                       std::string_view trigger) {
  if (!validate_id_chars(agent_id)) {
    return std::unexpected(TrackedError::invalid_id(std::string(agent_id)));
  }
  if (!validate_trigger(trigger)) {
    return std::unexpected(TrackedError::invalid_trigger(std::string(trigger)));
  }
  // Held from the read to the write; otherwise two appends could start from the same rows and one
  // would be lost.
  TRY_ASSIGN(auto locked, lock_log(agent_id));
  const path& log = locked.file;
  std::string text;
  std::error_code ec;
  if (fs::exists(log, ec)) {
    auto read = file::read_to_string(log);
    if (!read) return std::unexpected(TrackedError::io_error(read.error()));
    // Stops before the rewrite, so a log with invalid bytes stays as it is instead of losing
    // lines.
    if (!utf8::is_valid(*read)) {
      return std::unexpected(TrackedError::io_error(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    text = std::move(*read);
  }
  auto rows = parse_session_lines(text);
  std::string now = time::now_iso_utc();
  bool found = false;
  for (auto& row : rows) {
    // A repeated pair gets a new time in its old position, so rows follow first appearance, not
    // time. The same session under another trigger has its own row.
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});

  std::string out;
  for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
  if (auto w = file::atomic_write_string(log, out); !w) {
    return std::unexpected(TrackedError::io_error(w.error()));
  }
  return {};
}

// A missing or blank log is a success with no commit.
std::expected<void, TrackedError> seal_and_rotate(std::string_view agent_id, uint32_t generation) {
  if (!validate_id_chars(agent_id)) {
    return std::unexpected(TrackedError::invalid_id(std::string(agent_id)));
  }
  TRY_ASSIGN(auto locked, lock_log(agent_id));
  const path& log = locked.file;
  std::error_code ec;
  if (!fs::exists(log, ec)) return {};
  auto text = file::read_to_string(log);
  if (!text || text::trim_ascii_white_space(*text).empty()) return {};

  std::string subject = "sessions: " + std::string(agent_id) + " seal gen " + std::to_string(generation);
  // The commit must come before the emptying: if it fails, the rows are still in the file for a
  // later seal.
  if (auto committed = commit_agent_payload(agent_id, {std::string(LOG_NAME)}, subject);
      !committed) {
    return committed;
  }
  // If this write fails, the rows are already committed. A later seal of the unchanged file still
  // gets here, because commit_files treats having nothing new to commit as success.
  if (auto w = file::atomic_write_string(log, ""); !w) {
    return std::unexpected(TrackedError::io_error(w.error()));
  }
  return {};
}

}  // namespace common::tracked
