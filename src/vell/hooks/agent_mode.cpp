/*
 * Decides from a hook's input whether its session is agent-mode: a non-null `agent_type` settles
 * it at once, and otherwise a text `cwd` is compared with the tracked store, first as written,
 * then with links resolved.
 */
#include <filesystem>
#include <optional>

#include "common/utf8.h"
#include "common/vellary/home.h"
#include "vell/hooks.h"

namespace vell::hooks {
namespace {

namespace fs = std::filesystem;

// Compares whole components, not characters, so `/a/tracked2` does not count as below
// `/a/tracked`; equal paths do match.
bool starts_with_components(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

bool is_in_tracked_store(std::string_view cwd) {
  if (cwd.empty()) return false;
  // Named, not made: a hook must not create the store it only asks about.
  auto root = common::vellary::named_tracked_root();
  if (!root) return false;
  fs::path p = fs::path(cwd).lexically_normal();
  fs::path r = root->lexically_normal();
  // A trailing slash leaves an empty last component that no folder below the root would match, so
  // `/a/b/` becomes `/a/b`.
  if (!r.has_filename()) r = r.parent_path();
  if (p.is_absolute() && starts_with_components(p, r)) return true;
  // A home reached through a symbolic link names the same folders twice.
  std::error_code ec1, ec2;
  // Resolves the part of the path that exists and keeps the rest, so a folder not yet made is no
  // error.
  fs::path pc = fs::weakly_canonical(p, ec1);
  fs::path rc = fs::weakly_canonical(r, ec2);
  if (!pc.has_filename()) pc = pc.parent_path();
  if (!rc.has_filename()) rc = rc.parent_path();
  return !ec1 && !ec2 && pc.is_absolute() && starts_with_components(pc, rc);
}

bool is_agent_mode(const common::json::Json& input) {
  if (!input.is_object()) return false;
  if (auto it = input.find("agent_type"); it != input.end() && !it->is_null()) return true;
  if (auto it = input.find("cwd"); it != input.end() && it->is_string()) {
    return is_in_tracked_store(it->get_ref<const std::string&>());
  }
  return false;
}

bool is_agent_mode_input(std::string_view input) {
  if (!common::utf8::is_valid(input)) return false;
  auto parsed = common::json::parse_strict(input);
  return parsed && is_agent_mode(*parsed);
}

}  // namespace vell::hooks
