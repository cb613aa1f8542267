#pragma once

// The store's home and the folders at its top. These create what they name
// when it is missing and raise `FatalError` when they cannot.
//
// Layout (HOME is `zek_home()`, TRACKED is HOME/psyches/tracked):
//   HOME/vellary/ID/{info.json,ready,inbox/,spool.db,.has-messages,...}
//   HOME/vellary/PARENT/nested/CHILD/...      psyche and worker perches
//   HOME/vellary/.registry, .session-cache, .perch-stamp
//   TRACKED/seed, TRACKED/agents/ID, TRACKED/projects/NAME
//   HOME/status, HOME/pulses, HOME/bin
// Folders the tool creates are private to the user (0700), record files 0600.
// Nothing is cached: every call reads the environment afresh.

#include <expected>
#include <filesystem>
#include <optional>

#include "common/fatal.h"

namespace common::vellary {

using std::filesystem::path;

path zek_home();
path platform_default();
path vellary_dir();
// `vellary_dir` with the failure returned rather than raised, for a road
// that must not end its caller (a delivery).
[[nodiscard]]
std::expected<path, FatalError> vellary_dir_or_failure();
path psyche_dir();
path tracked_root();
path status_dir();
path pulse_dir();
path bin_dir();
// The tracked root as `tracked_root` names it, creating nothing; nothing
// where no home can be found (where `tracked_root` raises).
[[nodiscard]]
std::optional<path> named_tracked_root();

// Claude Code's per-project transcript root; creates nothing.
path claude_projects_root();

}  // namespace common::vellary
