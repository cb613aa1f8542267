#pragma once

// `cleanup-session`: ends what a Claude Code session left in the perch
// store. Every perch whose record holds `"session_id":"ID"` (compact, as the
// tool writes it) has its process ended and is then
//   - left alone when it is a psyche (by its state, or by its nested
//     `-psyche` folder when the record cannot be read);
//   - removed with its folder when it is a worker (a nested `-wN` folder, or
//     a record of state working);
//   - soft-stopped otherwise (markers and inbox files gone, record, spool
//     and `nested` kept), also when its record does not parse: a flat folder
//     holds queued messages and the agent's psyche.
// One status line on standard error per perch handled:
//   ESC[36m✖ CLEANED:NAME (session cleanup)ESC[0m

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell::cleanup {

// `session_id`, else VELL_SESSION_ID when set, else a fresh id that no perch
// holds. An empty id does nothing at all.
void cleanup(const std::optional<std::string>& session_id);

// SIGTERM to `pid` when it is a live `vell` process naming `perch_id` among
// its arguments (so that a poll unregisters and spools its backlog); never to
// 0, 1, ourselves, an id above INT_MAX or a process that recycled the id.
void terminate_pid(uint32_t pid, std::string_view perch_id);

}  // namespace vell::cleanup
