/*
 * Joins ids and fixed names onto the store's top folders to give the places of perches, agents,
 * projects and small state files. The variants that take an id find the perch folder first and
 * hand it to their `_at` counterparts, which only join names and never touch the disk. The
 * remaining functions turn paths into text, record a commune's epoch and make up a session id when
 * a caller has none.
 */
#include <unistd.h>

#include <chrono>

#include "common/fatal.h"
#include "common/file.h"
#include "common/time.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"

namespace common::vellary {

// The id must be validated beforehand: a join keeps ".." as it is, and an absolute right side
// replaces the left one entirely.
path perch_dir(std::string_view id) { return vellary_dir() / path(std::string(id)); }
path nested_perch_dir(std::string_view parent_id, std::string_view child_id) {
  return perch_dir(parent_id) / "nested" / path(std::string(child_id));
}
path info_file_at(const path& perch_folder) { return perch_folder / types::INFO_FILE; }
path ready_file_at(const path& perch_folder) { return perch_folder / "ready"; }
path inbox_dir_at(const path& perch_folder) { return perch_folder / "inbox"; }
path more_done_file_at(const path& perch_folder) { return perch_folder / ".more-done"; }
path info_file(std::string_view id) { return info_file_at(perch_dir(id)); }
path ready_file(std::string_view id) { return ready_file_at(perch_dir(id)); }
path inbox_dir(std::string_view id) { return inbox_dir_at(perch_dir(id)); }
path more_done_file(std::string_view psyche_id) { return more_done_file_at(perch_dir(psyche_id)); }
path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }
path seed_path() { return tracked_root() / "seed"; }
path agent_worktree_path(std::string_view agent_id) {
  return tracked_root() / "agents" / path(std::string(agent_id));
}
path tracked_agent_info_path(std::string_view agent_id) {
  return agent_worktree_path(agent_id) / "info.json";
}
path project_worktree_path(std::string_view project_name) {
  return tracked_root() / "projects" / path(std::string(project_name));
}
path echo_input_path(int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}
path last_seen_version_path() { return zek_home() / "last-seen-version.json"; }
// The prefixes keep an agent and a project of the same name on separate branches: "x" gives "a-x"
// here and "p-x" for a project.
std::string agent_branch_name(std::string_view agent_id) {
  return "a-" + std::string(agent_id);
}
std::string project_branch_name(std::string_view project_name) {
  return "p-" + std::string(project_name);
}

std::string encode_project_path(const path& p) {
  std::string text = utf8::lossy(p.native());
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Decoding by character gives one "-" for a letter of several bytes: "/home/zoë/my_app"
    // becomes "-home-zo--my-app". Different paths can therefore share a name, as "a_b" and "a.b"
    // do.
    auto [c, len] = utf8::decode(text, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

std::string to_forward_slash(const path& p) {
  std::string text = utf8::lossy(p.native());
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

void write_last_commune_epoch(std::string_view id, int64_t epoch) {
  path dir = perch_dir(id);
  std::error_code ec;
  // An epoch is recorded only for a perch whose folder exists; otherwise the call does nothing,
  // and a failed write is not reported either.
  if (!std::filesystem::is_directory(dir, ec)) return;
  (void)file::atomic_write_string(dir / ".last-commune-epoch", std::to_string(epoch));
}

void write_last_commune_epoch_now(std::string_view id) {
  write_last_commune_epoch(id, time::now_epoch_secs());
}

std::string fallback_session_id() {
  // The process id keeps apart two processes that read the same clock value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) fatal("System clock before UNIX epoch", "the clock reads before 1970");
  return std::to_string(ns) + "-" + std::to_string(::getpid());
}

}  // namespace common::vellary
