#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.h"
#include "common/fatal.h"
#include "common/file.h"
#include "common/try.h"
#include "common/vellary/home.h"

namespace common::vellary {
namespace {

// The user's home folder: HOME when set and not empty, else the user
// database entry.
std::optional<path> user_home() { return env::user_home_in(env::own(), ::getuid()); }

template <typename T = void>
using Made = std::expected<T, FatalError>;

// Creates the folder when nothing exists at its path (a file of that name
// counts as present); the failure `fatal_text` names when it cannot.
Made<> ensure_folder(const std::string& p, const char* fatal_text) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (auto err = file::create_private_dirs(p)) {
      return std::unexpected(FatalError(fatal_text, err.message()));
    }
  }
  return {};
}

Made<path> found_platform_default() {
  if (auto home = env::default_home_in(env::own(), ::getuid())) return std::move(*home);
  return std::unexpected(
      FatalError("ZEK_HOME, XDG_DATA_HOME or HOME must be set", "no home folder found"));
}

// The home's name (`env::zek_home_in` of our own environment), made when
// missing. Kept as text until the last step: a path takes its text apart
// into components on every join and copy.
Made<std::string> home_name() {
  if (auto home = env::get_non_empty("ZEK_HOME")) {
    TRY(ensure_folder(*home, "Failed to create ZEK_HOME directory"));
    return std::move(*home);
  }
  TRY_ASSIGN(path fallback, found_platform_default());
  std::string home = fallback.native();
  TRY(ensure_folder(home, "Failed to create zek home directory"));
  return home;
}

// The tracked store's place in the home.
constexpr std::initializer_list<const char*> TRACKED = {"psyches", "tracked"};

std::string joined(std::string p, std::initializer_list<const char*> components) {
  for (const char* c : components) {
    // As a path's join spells it: one separator between the parts.
    if (!p.ends_with('/')) p += '/';
    p += c;
  }
  return p;
}

Made<path> store_folder(std::initializer_list<const char*> components, const char* fatal_text) {
  TRY_ASSIGN(std::string home, home_name());
  std::string p = joined(std::move(home), components);
  TRY(ensure_folder(p, fatal_text));
  return path(std::move(p));
}

}  // namespace

path platform_default() { return value_or_raise(found_platform_default()); }

path zek_home() { return path(value_or_raise(home_name())); }

std::expected<path, FatalError> vellary_dir_or_failure() {
  return store_folder({"vellary"}, "Failed to create vellary directory");
}
path vellary_dir() { return value_or_raise(vellary_dir_or_failure()); }
path psyche_dir() {
  return value_or_raise(store_folder(TRACKED, "Failed to create psyche directory"));
}
path tracked_root() { return psyche_dir(); }
std::optional<path> named_tracked_root() {
  auto home = env::zek_home_in(env::own(), ::getuid());
  if (!home) return std::nullopt;
  return path(joined(home->native(), TRACKED));
}
path status_dir() {
  return value_or_raise(store_folder({"status"}, "Failed to create status directory"));
}
path pulse_dir() {
  return value_or_raise(store_folder({"pulses"}, "Failed to create pulse directory"));
}
path bin_dir() { return value_or_raise(store_folder({"bin"}, "Failed to create bin dir")); }

path claude_projects_root() {
  if (auto dir = env::get_path("CLAUDE_CONFIG_DIR")) return *dir / "projects";
  if (auto home = user_home()) return *home / ".claude" / "projects";
  fatal("CLAUDE_CONFIG_DIR or HOME must be set", "no home folder found");
}

}  // namespace common::vellary
