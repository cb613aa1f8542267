#pragma once

// The supervisor pair that watches psyches from outside their wrappers.
//
// `live boot-spine ID` starts the Spine, `_spine-wrapper ID ID-touch`,
// detached (unless a Spine of ID runs). The Spine (perch ID, state spine)
// keeps its Touch, `_touch-wrapper ID ID-touch`, running and every 2 s drains
// its own spool for death notices. The Touch (perch ID-touch, state touch)
// scans the flat psyche perches every 30 s: one that is `ready` while no
// wrapper of its agent runs gets one notice, sent to the Spine; another only
// after the psyche was seen alive again.
//
// Death notice: "PSYCHE_DEAD: " and the psyche's perch id, as a message body
// or as a bare line. For `PSYCHE_DEAD: X-psyche` the Spine, while X is
// online, X-psyche is `ready` and still no wrapper of X runs, restarts X's
// wrapper with ZEK_WRAPPER_HANDOFF=1 and the status record's generation and
// session name (the psyche's session carries on from its hand-over record),
// at most once per 10 minutes per psyche; else it soft-stops X-psyche and
// tells X: PSYCHE_DEAD: X-psyche (run "$VELL" live revive -- "X").
//
// Each process ends when its own `ready` is gone or on SIGTERM; the Spine
// ends its Touch first. Logs: HOME/logs/spine-ID.log and touch-ID.log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::spine {

inline constexpr std::string_view DEATH_MARKER = "PSYCHE_DEAD: ";

// The psyche id of the first death notice in `text`: after the marker, cut
// at the first '<' or line feed, trimmed; nothing unless it is non-empty and
// all ASCII letters, digits, '-' and '_'. Later markers are never tried.
[[nodiscard]]
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

// The running Spine whose perch is `spine_id`: the pid of that perch's
// record while it is one of this store's processes (`proc::is_ours`) whose
// command line says `_spine-wrapper SPINE_ID`, so a reused pid is never
// taken for it; never our own. (A wrapper of an agent: live::start.)
[[nodiscard]]
std::optional<uint32_t> running_spine(std::string_view spine_id);

// --- The commands. Each returns the exit status.
int run_boot_spine(const std::string& id);
int run_spine_wrapper(const std::string& spine_id, const std::string& touch_id);
int run_touch_wrapper(const std::string& spine_id, const std::string& touch_id);

}  // namespace live::spine
