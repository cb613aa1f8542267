#pragma once

// The store: every location under the home directory, the atomic record
// write, and the questions asked of the perch store as a whole.
//
// Layout (HOME is `zek_home()`, TRACKED is HOME/psyches/tracked):
//   HOME/vellary/ID/{info.json,ready,inbox/,spool.db,.has-messages,...}
//   HOME/vellary/PARENT/nested/CHILD/...      psyche and worker perches
//   HOME/vellary/.registry, .session-cache
//   TRACKED/seed, TRACKED/agents/ID, TRACKED/projects/NAME
//   HOME/status, HOME/pulses, HOME/bin
// Folders the tool creates are private to the user (0700), record files 0600.
// Nothing is cached: every call reads the environment afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/types.h"

namespace common::vellary {

using std::filesystem::path;

// --- Home and store folders. These create what they name when it is missing
// and raise `FatalError` when they cannot.
path zek_home();
path platform_default();
path vellary_dir();
path psyche_dir();
path tracked_root();
path status_dir();
path pulse_dir();
path bin_dir();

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
path last_commune_epoch_path(std::string_view id);
path seed_path();
path agent_worktree_path(std::string_view agent_id);
path tracked_agent_info_path(std::string_view agent_id);
path project_worktree_path(std::string_view project_name);
path echo_input_path(int64_t epoch);
path last_seen_version_path();
std::string agent_branch_name(std::string_view agent_id);
std::string project_branch_name(std::string_view project_name);

// Claude Code's per-project transcript root; creates nothing.
path claude_projects_root();
// The folder name Claude Code gives a project: every character that is not
// an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const path& p);
// The path as text with "\\" turned into "/" (on Windows; kept on Linux, where
// it is a legal file-name character) and a leading "//?/" removed.
std::string to_forward_slash(const path& p);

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
std::vector<PerchEntry> dedupe_nested_wins(std::vector<PerchEntry> entries);
bool is_perch_online(std::string_view id);
bool is_perch_online_at(const path& perch_folder);
// The same test for a record already read (an enumeration entry).
bool is_perch_online_at(const path& perch_folder, const types::InfoJson& info);
bool is_worker_perch(std::string_view id);
bool is_worker_perch_path(const path& perch_folder);
bool is_psyche_perch_path(const path& perch_folder);
bool safe_to_remove(const path& perch_folder);
uint64_t remove_grace_secs();
void set_remove_grace_override(std::optional<uint64_t> secs);
size_t sweep_own_orphaned_workers(std::string_view agent_id);
// Removes the perch's markers (`ready` among them) and the `*.msg` files of
// its inbox, keeping its record and spool; a symlinked inbox is not entered.
// The first failure to remove one, else no error.
std::error_code soft_stop_perch(const path& perch_folder);

}  // namespace common::vellary
