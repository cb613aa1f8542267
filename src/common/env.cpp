/*
 * Answers questions about variables through a Lookup, so that the same rules serve this process
 * and another one's variables, and derives the store's folder from them. A value read as text must
 * be UTF-8, while one read with get_path_in keeps its raw bytes. The store is the first that
 * yields a value of ZEK_HOME, XDG_DATA_HOME, HOME and the user database.
 */
#include "common/env.h"

#include <pwd.h>

#include <cstdlib>

#include "common/utf8.h"

namespace common::env {

const Lookup& own() {
  static const Lookup ours = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // The view points into the environment, which a later setenv may change; get_in and
    // get_path_in copy it before they return.
    return std::string_view(v);
  };
  return ours;
}

std::optional<std::string> get_in(const Lookup& vars, const char* name) {
  auto v = vars(name);
  if (!v) return std::nullopt;
  std::string value(*v);
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::optional<std::string> get(const char* name) { return get_in(own(), name); }

std::optional<std::string> get_non_empty_in(const Lookup& vars, const char* name) {
  auto v = get_in(vars, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> get_non_empty(const char* name) { return get_non_empty_in(own(), name); }

std::optional<std::filesystem::path> get_path_in(const Lookup& vars, const char* name) {
  auto v = vars(name);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> get_path(const char* name) { return get_path_in(own(), name); }

std::optional<std::filesystem::path> user_home_in(const Lookup& vars, uid_t uid) {
  if (auto h = get_path_in(vars, "HOME")) return *h;
  // getpwuid answers from storage that its next call may overwrite, so the folder is copied into a
  // path at once.
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr &&
                                          pw->pw_dir[0] != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> default_home_in(const Lookup& vars, uid_t uid) {
  if (auto xdg = get_non_empty_in(vars, "XDG_DATA_HOME")) {
    return std::filesystem::path(*xdg) / "zek";
  }
  if (auto home = user_home_in(vars, uid)) return *home / ".local" / "share" / "zek";
  return std::nullopt;
}

std::optional<std::filesystem::path> zek_home_in(const Lookup& vars, uid_t uid) {
  if (auto home = get_non_empty_in(vars, "ZEK_HOME")) return std::filesystem::path(*home);
  return default_home_in(vars, uid);
}

}  // namespace common::env
