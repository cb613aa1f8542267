#pragma once

// The names of the repository the working folder belongs to: what the tool
// means by the current project, and what a project history records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::vellary {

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
