#pragma once

// Hand-over from the running executable to another installed one. Until the
// plugin-manifest hand-off exists nothing is ever offered, so
// `handoff_available` answers none; tests install a probe to make it answer.

#include <filesystem>
#include <functional>
#include <optional>

namespace common::handoff {

// Set to "1" by the psyche wrapper in its inner poll's environment: a
// pending hand-off is then left to the wrapper.
inline constexpr const char* UNDER_WRAPPER_ENV = "VELL_UNDER_WRAPPER";

// The executable that is to take over from this one, or none. No side
// effects, so loops may ask on every pass.
std::optional<std::filesystem::path> handoff_available();

using HandoffProbe = std::function<std::optional<std::filesystem::path>()>;
// Replaces the answer of `handoff_available` for this process (tests only);
// an empty probe restores the built-in answer.
void set_handoff_probe(HandoffProbe probe);

// The successor is started with `process::spawn_and_wait_inherit_stdio`.

}  // namespace common::handoff
