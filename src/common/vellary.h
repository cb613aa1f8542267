#pragma once

// The store: every location under the home directory, the atomic record
// write, and the questions asked of the perch store as a whole.
//
// Layout (HOME is `zek_home()`, TRACKED is HOME/psyches/tracked):
//   HOME/vellary/ID/{info.json,ready,inbox/,spool.db,.has-messages,...}
//   HOME/vellary/PARENT/nested/CHILD/...      psyche and worker perches
//   HOME/vellary/.registry, .session-cache, .perch-stamp
//   TRACKED/seed, TRACKED/agents/ID, TRACKED/projects/NAME
//   HOME/status, HOME/pulses, HOME/bin
// Folders the tool creates are private to the user (0700), record files 0600.
// Nothing is cached: every call reads the environment afresh.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fatal.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/proc.h"
#include "common/types.h"

namespace common::vellary {

using std::filesystem::path;

// --- Home and store folders. These create what they name when it is missing
// and raise `FatalError` when they cannot.
path zek_home();
path platform_default();
path vellary_dir();
// `vellary_dir` with the failure returned rather than raised, for a road
// that must not end its caller (a delivery).
[[nodiscard]]
std::expected<path, FatalError> vellary_dir_or_failure();
path psyche_dir();
path tracked_root();
path status_dir();
path pulse_dir();
path bin_dir();
// The tracked root as `tracked_root` names it, creating nothing; nothing
// where no home can be found (where `tracked_root` raises).
[[nodiscard]]
std::optional<path> named_tracked_root();

// --- Builders. They create the store folders they pass through, never the
// perch folder or the file they name. Ids must already be valid.
path perch_dir(std::string_view id);
path nested_perch_dir(std::string_view parent_id, std::string_view child_id);
path info_file(std::string_view id);
path ready_file(std::string_view id);
path inbox_dir(std::string_view id);
path info_file_at(const path& perch_folder);
path ready_file_at(const path& perch_folder);
path inbox_dir_at(const path& perch_folder);
// The echo-commune gate of a psyche: empty, left by its Self's idle hook.
path more_done_file(std::string_view psyche_id);
path more_done_file_at(const path& perch_folder);
path last_commune_epoch_path(std::string_view id);
path seed_path();
path agent_worktree_path(std::string_view agent_id);
path tracked_agent_info_path(std::string_view agent_id);
path project_worktree_path(std::string_view project_name);
path echo_input_path(int64_t epoch);
path last_seen_version_path();
std::string agent_branch_name(std::string_view agent_id);
std::string project_branch_name(std::string_view project_name);

// --- Names in the store.
// A psyche's perch is its Self's id followed by "-psyche": a 64-byte Self id
// gives a 71-byte psyche id, which is no valid perch id, so where the psyche
// id must be one the caller validates it.
std::string psyche_id_of(std::string_view self_id);
// Whether `id` ends in "-psyche" (the bare suffix too, which names no Self).
bool is_psyche_id(std::string_view id);
// The Self's id of a psyche id: the part before "-psyche", when there is one.
[[nodiscard]]
std::optional<std::string> self_id_of(std::string_view psyche_id);
// The markers of a perch, empty files in its folder that a stop removes
// (`ready` first); its record, spool, inbox and `.more-done` are no markers.
std::span<const std::string_view> perch_marker_files();

// Claude Code's per-project transcript root; creates nothing.
path claude_projects_root();
// The folder name Claude Code gives a project: every character that is not
// an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const path& p);
// The path as text with "\\" turned into "/" (on Windows; kept on Linux, where
// it is a legal file-name character) and a leading "//?/" removed.
std::string to_forward_slash(const path& p);

// --- A perch's life: brought up, stopped, its record changed, only through
// these (and the record edits and history appends below), each change that
// can change which perch a session's hooks find followed by a fresh perch
// stamp (HOME/vellary/.perch-stamp), so that an answer drawn from the records
// can be known to stand by reading one small file.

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

void write_last_commune_epoch(std::string_view id, int64_t epoch);
void write_last_commune_epoch_now(std::string_view id);
std::string fallback_session_id();

// --- Perch enumeration, liveness and worker sweep.
struct PerchEntry {
  std::string id;  // the folder's name
  types::InfoJson info;
  path dir;
};

// Every flat perch with a readable record, each followed by the perches in
// its `nested` folder, in listing order; a perch both flat and nested is
// listed once, as the nested one.
std::vector<PerchEntry> enumerate_perches();
// The same entries, shared rather than copied (within a snapshot, the ones
// it holds, which a later write through the store does not change).
std::shared_ptr<const std::vector<PerchEntry>> list_perches();
// A folder of its own, not a link to one: the only kind the store enters,
// creates in or deletes from, so that nothing it touches lies outside it.
bool is_real_folder(const path& p);
std::vector<PerchEntry> dedupe_nested_wins(std::vector<PerchEntry> entries);
// Within a snapshot, on its thread, the store is listed once: every
// enumeration gives the first one's entries (with the records this thread
// rewrites through `edit_record`), and each folder's `ready` marker, each
// owner's liveness and the session's Claude Code process are looked at once.
// A perch brought up (`set_up_perch`, `record_perch`, `set_up_perch_at`)
// starts it afresh.
// For one short run that asks the same of the store many times (a session
// start), never for a process that waits on the store.
class ListingSnapshot {
 public:
  ListingSnapshot();
  ~ListingSnapshot();
  ListingSnapshot(const ListingSnapshot&) = delete;
  ListingSnapshot& operator=(const ListingSnapshot&) = delete;

 private:
  bool owner_ = false;
};
// Whether a perch has its `ready` marker: an entry of that name in its
// folder, of any type. A symbolic link counts as itself and is never
// followed: setup writes the marker and a stop removes it, so where a link
// points must neither stop a perch that runs nor bring back one that ended.
bool is_ready(std::string_view id);
bool is_ready_at(const path& perch_folder);
// `is_ready_at`, asked once per folder while a `ListingSnapshot` is held.
bool has_ready_marker(const path& perch_folder);
// The Claude Code process this one runs under (`proc::get_parent_pid`);
// within a snapshot, looked up once.
[[nodiscard]]
std::optional<uint32_t> session_parent_pid();
// Whether a perch's owner is up: the one answer that the listing, the
// hooks, `send`, resume, the picker, the Spine and the wrapper all ask.
//
// The session that holds a perch is its record's `parent_pid` (its Claude
// Code process); a Spine's or Touch's perch is held by its own process,
// whoever started it. Each recorded id counts only while it names the
// process recorded (`proc::presence`); pid 1 without its start names no
// session. A live Self's listener ends with its session, so a Self whose
// session has ended is gone whatever its `pid` says; any other perch is up
// while its listener runs.
enum class Liveness {
  Online,        // its listener runs, or is presumed to ("BUSY") while its session lives
  ListenerGone,  // its listener has ended, but the session that holds it lives
  SessionEnded,  // the session that held it has ended, or no listener and no session are left
  NotReady,      // no `ready` marker
  Unreadable,    // `ready`, but no record that reads
};
Liveness liveness(const path& perch_folder);
// The same for a record already read (an enumeration entry).
Liveness liveness(const path& perch_folder, const types::InfoJson& record);
// `liveness`, with the listener's pid when the answer is Online because that
// process was found running (its start time checked): a caller about to
// connect to it need not look at the process again.
struct LivenessSeen {
  Liveness liveness;
  std::optional<uint32_t> running_listener;
};
LivenessSeen liveness_seen(const path& perch_folder);
// The record's part of the answer, `ready` aside: Online, ListenerGone or
// SessionEnded.
Liveness owner_liveness(const types::InfoJson& record);
// The session that holds the perch, as its record names it; nothing when
// it names none.
[[nodiscard]]
std::optional<proc::Presence> recorded_session(const types::InfoJson& record);
// Online: `liveness` answers Online.
bool is_perch_online(std::string_view id);
bool is_perch_online_at(const path& perch_folder);
bool is_perch_online_at(const path& perch_folder, const types::InfoJson& info);
bool is_worker_perch(std::string_view id);
bool is_worker_perch_path(const path& perch_folder);
bool is_psyche_perch_path(const path& perch_folder);
bool safe_to_remove(const path& perch_folder);
uint64_t remove_grace_secs();
void set_remove_grace_override(std::optional<uint64_t> secs);
size_t sweep_own_orphaned_workers(std::string_view agent_id);
// --- Histories of the perch records.
//
// A history list is a JSON array of entries {name, [branch], first_seen,
// last_seen} in the order their names were first seen; legacy records hold
// bare name strings, which are converted before an upsert. Records are edited
// as ordered JSON documents: keys this module does not touch keep their
// values and places, a new key goes last, and a record is rewritten only
// when a value changed.
//
// Every read-modify-write of a record holds an exclusive lock on a side file
// (`file::FileLock`), so that concurrent updates from several processes are
// all kept rather than the last rename winning.

// --- Perch record edits.

// Edits a perch record in place of its stored document: under the record's
// lock, `edit` is handed the parsed JSON object of a file that reads as a
// perch record and answers whether it changed it; only then is the document
// written back (atomically), every key it did not touch, known or not,
// keeping its value and place. A missing or invalid record is left alone.
void edit_record(const std::filesystem::path& info_path,
                 const std::function<bool(json::Json& document)>& edit);

// --- Records as JSON documents.

enum class DocumentState {
  Ok,          // `value` holds the parsed document
  Missing,     // no such file (or folder)
  Unreadable,  // it exists but could not be read
  Invalid,     // not UTF-8 text holding one JSON value
};
struct Document {
  DocumentState state = DocumentState::Missing;
  json::Json value;
};

// Reads `file` as one JSON document, keeping the order of object keys.
Document read_document(const std::filesystem::path& file);

// Sets `key` of `object` to `value` unless it holds an equal value already
// (in place when present, else last). True when it changed.
bool set_if_changed(json::Json& object, const char* key, json::Json value);

// --- History lists.

// Refreshes the first object entry named `name` (last_seen, and branch when
// one is given) or appends a new entry. Strings and objects without a string
// name are never matched. Always true.
bool append_history_entry(json::Json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now);

// Replaces each legacy string entry by an object {name, branch "", first_seen,
// last_seen = `now`}, or drops it when an object (or an earlier string) of the
// same name is in the list.
void normalize_legacy_strings_to_objects(json::Json& list, std::string_view now);

// Adds `names` to the `project_history` of perch `perch_id` (its flat
// `info.json`) with `branch`. True when the record changed and was written.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch);
// The same with the time stamp given.
bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now);

// Whether the perch's `project_history` holds `name`, as a legacy string or
// as the name of an object entry.
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

// --- Repository names.

// The name of the repository root above the working folder, then the
// basename of its origin remote when that differs; outside any repository
// the working folder's own name; empty when nothing applies.
std::vector<std::string> derive_current_repo_names();
// The name of the nearest folder from `dir` upward that holds ".git".
[[nodiscard]]
std::optional<std::string> repo_root_dir_name(const std::filesystem::path& dir);
// The repository name in `git -C dir remote get-url origin` (untimed).
[[nodiscard]]
std::optional<std::string> origin_remote_basename(const std::filesystem::path& dir);
// "git@host:org/repo.git" -> "repo"; nothing for "" or an address ending in
// "/" or in exactly ".git".
[[nodiscard]]
std::optional<std::string> parse_remote_basename(std::string_view remote);

}  // namespace common::vellary
