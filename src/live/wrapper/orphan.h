#pragma once

// The Self's end: a psyche whose Self has gone without a signoff ends too.
// Each pass of the wrapper loop first looks at the Self's perch. When the
// Self is gone, the summariser (`_echo-commune --force UUID SELF PSYCHE`, as
// common/child_argv builds it) runs on its last session and is waited for,
// so that what the Self did since its last commune still reaches the
// context; then a grace period (5 s, VELL_TEST_ORPHAN_GRACE_SECS) lets a Self
// that only blinked come back; a Self still gone after it gets the psyche's
// final session on a signoff envelope, and the loop ends.
//
// Liveness of the Self, as the listing has it (`vellary::liveness`): gone
// without its `ready` file or once its session has ended (no listener and
// no session left counts so too); a listener ended while the session lives,
// and a record that does not read, leave it alive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace live::wrapper {
class WrapperState;
}

namespace live::wrapper::orphan {

// The waited-for summariser run: counts only, never its output, so that no
// transcript text reaches the wrapper log.
struct Captured {
  int exit_code = -1;  // -1 when it ended without one
  size_t stdout_bytes = 0;
  size_t stderr_bytes = 0;
};
struct SpawnFailed {
  std::string error;
};
using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// Whether the Self of `self_id` is gone (see above).
bool self_is_gone(std::string_view self_id);

// The `session_id` of the Self perch's `info.json`; nothing when the file is
// missing or unreadable or the id is empty.
[[nodiscard]]
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// Runs `exe` with `args` (input on the null device, both outputs captured)
// and waits for it, however long it takes.
[[nodiscard]]
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args);

// True when the Self is confirmed gone (the final session has then run, when
// the psyche is still up) and the loop must end; false when the Self is alive
// or came back during the grace period, or the wrapper was asked to stop.
bool check_orphan(WrapperState& state);

}  // namespace live::wrapper::orphan
