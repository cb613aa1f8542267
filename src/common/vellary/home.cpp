#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.h"
#include "common/fatal.h"
#include "common/file.h"
#include "common/vellary.h"

namespace common::vellary {
namespace {

// The user's home folder: HOME when set and not empty, else the user
// database entry.
std::optional<path> user_home() {
  if (auto h = env::get_non_empty("HOME")) return path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                   pw->pw_dir[0] != '\0') {
    return path(pw->pw_dir);
  }
  return std::nullopt;
}

// Creates the folder when nothing exists at its path (a file of that name
// counts as present) and raises `fatal_text` when it cannot.
path ensure_folder(const path& p, const char* fatal_text) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) {
    if (auto err = file::create_private_dirs(p)) fatal(fatal_text, err.message());
  }
  return p;
}

path store_folder(std::initializer_list<const char*> components, const char* fatal_text) {
  path p = zek_home();
  for (const char* c : components) p /= c;
  return ensure_folder(p, fatal_text);
}

}  // namespace

path platform_default() {
  if (auto xdg = env::get_non_empty("XDG_DATA_HOME")) return path(*xdg) / "zek";
  if (auto home = user_home()) return *home / ".local" / "share" / "zek";
  fatal("ZEK_HOME, XDG_DATA_HOME or HOME must be set", "no home folder found");
}

path zek_home() {
  if (auto home = env::get_non_empty("ZEK_HOME")) {
    return ensure_folder(path(*home), "Failed to create ZEK_HOME directory");
  }
  return ensure_folder(platform_default(), "Failed to create zek home directory");
}

path vellary_dir() { return store_folder({"vellary"}, "Failed to create vellary directory"); }
path psyche_dir() {
  return store_folder({"psyches", "tracked"}, "Failed to create psyche directory");
}
path tracked_root() { return psyche_dir(); }
path status_dir() { return store_folder({"status"}, "Failed to create status directory"); }
path pulse_dir() { return store_folder({"pulses"}, "Failed to create pulse directory"); }
path bin_dir() { return store_folder({"bin"}, "Failed to create bin dir"); }

path claude_projects_root() {
  if (auto dir = env::get_non_empty("CLAUDE_CONFIG_DIR")) return path(*dir) / "projects";
  if (auto home = user_home()) return *home / ".claude" / "projects";
  fatal("CLAUDE_CONFIG_DIR or HOME must be set", "no home folder found");
}

}  // namespace common::vellary
