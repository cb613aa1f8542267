#pragma once

// Hand-over from the running executable to another installed one: the
// environment names by which the processes of a hand-off know each other,
// where the installed plugin lies, and whether there is a successor.
//
// The installed plugin is read from Claude Code's manifest
// `<config>/plugins/installed_plugins.json` (`<config>` is
// `$CLAUDE_CONFIG_DIR`, else `~/.claude`):
//   {"version":2,"plugins":{"zek@tessary":[{"installPath":"/...","version":"1.8.5"},...]}}
// Only the first record of the `zek@tessary` member counts; its executable is
// `installPath/vell`.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "common/json.h"
#include "common/process.h"

namespace common::handoff {

// Present (any value) in a process that a poll hand-off started.
inline constexpr const char* HANDOFF_CHILD_ENV = "VELL_HANDOFF_CHILD";
// Set by a poll hand-off to the form its run printed: "monitor" (for Claude
// Code's Monitor) or "lines". Older versions set none: they printed for the
// Monitor when CLAUDECODE=1, and so do they as successors.
inline constexpr const char* HANDOFF_FORM_ENV = "VELL_HANDOFF_FORM";
// Set to "1" by the psyche wrapper in its inner poll's environment: a
// pending hand-off is then left to the wrapper.
inline constexpr const char* UNDER_WRAPPER_ENV = "VELL_UNDER_WRAPPER";
// Set to "1" for the new wrapper that a wrapper hand-off starts.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "ZEK_WRAPPER_HANDOFF";
// Present in a successor session in the middle of a version switch; nothing
// here sets it.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "ZEK_TRAMPOLINE_GUARD";

inline constexpr std::string_view PLUGIN_KEY = "zek@tessary";

// The first `zek@tessary` record's `installPath`, or nothing for any other
// shape. The view points into `manifest`.
[[nodiscard]]
std::optional<std::string_view> extract_install_path(const json::Json& manifest);

// Whether `a` and `b` name one file: equal as written (ignoring repeated
// separators and "." components, without touching the disk), else equal once
// both resolve to canonical paths. A path that does not resolve matches
// nothing but itself.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Environment names compare exactly on this system.
bool env_key_eq(std::string_view a, std::string_view b);

// `<config>/plugins/installed_plugins.json`.
std::filesystem::path manifest_path();

// The installed plugin's executable when it is a regular executable file at
// an absolute path that is not the running executable; else nothing. Reads
// the manifest afresh on every call and changes nothing, so loops may ask on
// every pass.
[[nodiscard]]
std::optional<std::filesystem::path> handoff_available();

using HandoffProbe = std::function<std::optional<std::filesystem::path>()>;
// Replaces the answer of `handoff_available` for this process (tests only);
// an empty probe restores the built-in answer.
void set_handoff_probe(HandoffProbe probe);

// How a successor's run ended: its status, and whether it was given up
// (it had not taken over within the bound and was ended).
struct SuccessorEnd {
  process::ExitStatus status;
  bool given_up = false;
};
// Starts the successor with our standard streams and environment plus
// `env` (each pair replacing its variable) and without the variables named
// in `remove`, and waits for it. Until `took_over` (asked every few
// milliseconds with the successor's pid) says it has, it is waited for
// `within` at most; then it is ended, SIGTERM first and SIGKILL after
// `grace`, and given up. The error is the one that kept it from starting,
// or the wait's.
[[nodiscard]]
std::expected<SuccessorEnd, std::error_code> run_successor(
    const std::string& program, const std::vector<std::string>& args,
    const process::EnvPairs& env, const std::vector<std::string>& remove,
    const std::function<bool(pid_t)>& took_over, std::chrono::milliseconds within,
    std::chrono::milliseconds grace);

}  // namespace common::handoff
