#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common::env {

// The variables of one environment, by name: the raw value when it is set.
// This process's own (`own`), or the ones another process was started with.
using Lookup = std::function<std::optional<std::string_view>(const char* name)>;
const Lookup& own();

// The value of environment variable `name`, or nothing when it is unset or
// its value is not valid UTF-8 (such a value counts as unset everywhere).
[[nodiscard]]
std::optional<std::string> get(const char* name);
[[nodiscard]]
std::optional<std::string> get_in(const Lookup& vars, const char* name);

// The value when it is set, valid UTF-8 and not empty.
[[nodiscard]]
std::optional<std::string> get_non_empty(const char* name);
[[nodiscard]]
std::optional<std::string> get_non_empty_in(const Lookup& vars, const char* name);

// A folder's name from variable `name` as it stands, any bytes: a path is
// bytes, so a HOME that is not UTF-8 is still the user's home. Nothing when
// unset or empty.
[[nodiscard]]
std::optional<std::filesystem::path> get_path(const char* name);
[[nodiscard]]
std::optional<std::filesystem::path> get_path_in(const Lookup& vars, const char* name);

// --- Where an environment puts the store. The same rules serve our own
// store and the store of another process (of user `uid`, its variables
// `vars`), so that the two can be compared.

// The user's home folder: HOME, else the user database's entry for `uid`.
[[nodiscard]]
std::optional<std::filesystem::path> user_home_in(const Lookup& vars, uid_t uid);
// The default store: XDG_DATA_HOME/zek, else the user's home's
// .local/share/zek; nothing without either.
[[nodiscard]]
std::optional<std::filesystem::path> default_home_in(const Lookup& vars, uid_t uid);
// The store: ZEK_HOME as it stands (a relative one counts from the working
// folder), else the default.
[[nodiscard]]
std::optional<std::filesystem::path> zek_home_in(const Lookup& vars, uid_t uid);

}  // namespace common::env
