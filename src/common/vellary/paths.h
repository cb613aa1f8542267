#pragma once

// Paths in the store (laid out in `home.h`) and the small files written at
// them. The builders create the store folders they pass through, never the
// perch folder or the file they name. Ids must already be valid.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::vellary {

using std::filesystem::path;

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

// The folder name Claude Code gives a project: every character that is not
// an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const path& p);
// The path as text with "\\" turned into "/" (on Windows; kept on Linux, where
// it is a legal file-name character) and a leading "//?/" removed.
std::string to_forward_slash(const path& p);

void write_last_commune_epoch(std::string_view id, int64_t epoch);
void write_last_commune_epoch_now(std::string_view id);
std::string fallback_session_id();

}  // namespace common::vellary
