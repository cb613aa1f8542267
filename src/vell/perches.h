#pragma once

// The perch-management commands: `list`, `list-working` and `stop`. Each
// returns the process exit status and prints its own output. And the lookups
// that find the perch of the calling session, by its session id or its parent
// process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/types.h"

namespace vell::perches {

struct ListOptions {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  // Only live agents, psyches and workers (the listing of `live list`).
  bool live_only = false;
  bool operator==(const ListOptions&) const = default;
};

// One terse "TAG:id" line per perch (psyches and workers indented under their
// agent), or with `verbose` the record and pending count of each.
int list(const ListOptions& options);

struct ListWorkingOptions {
  std::optional<std::string> self_id;
  bool operator==(const ListWorkingOptions&) const = default;
};

// The online working perches, of `self_id` when given.
int list_working(const ListWorkingOptions& options);

// --- The calling session's perch.

// Perches with a `ready` entry whose state is not psyche, spine or touch, as
// (record `vell_id`, record), in enumeration order.
std::vector<std::pair<std::string, common::types::InfoJson>> list_self_perches();
// A perch a session is told is still active when it starts: its folder's
// name, and whether it is a live agent's.
struct ActivePerch {
  std::string id;
  bool live = false;
};
// The calling session's perches, from one listing of the store. A session
// holds a perch when the record's `parent_pid` names its Claude Code process
// while that process runs. Its own perch is the first Self perch (neither
// psyche, spine nor touch) with a `ready` marker that it holds. The perches
// it is told of at its start are, in listing order, the Self perches that
// are no workers (by folder or by id), are online (`common::vellary::
// liveness`, its `ready` marker included), and that it holds or no session
// holds (no `parent_pid`); all of them when its process is not known.
// A run that asks at several steps (a session start) looks once and hands the
// answer to each.
struct SessionPerch {
  std::optional<uint32_t> parent;  // the session's Claude Code process, when known
  std::optional<std::string> id;   // its perch, when it holds one
  std::filesystem::path dir;       // that perch's folder
  std::vector<ActivePerch> active;
};
[[nodiscard]]
SessionPerch find_session_perch();
// `find_session_perch`'s perch alone; nothing is listed when the session's
// process is not known.
[[nodiscard]]
std::optional<std::string> find_perch_by_parent_pid();
// The Self perch whose record holds `session_id`: from the session cache when
// its entry still holds, else from the records, else through the parent
// process, in which case that perch's record is given the session id.
[[nodiscard]]
std::optional<std::string> find_perch_by_session(std::string_view session_id);
// The same for a run that has looked for its session's perch already
// (`own`): its answer stands for the parent process's, with the same writes.
[[nodiscard]]
std::optional<std::string> find_perch_by_session(std::string_view session_id,
                                                 const SessionPerch& own);
// The same lookup without the parent process: the Self perch (never a
// worker) whose record holds `session_id`, or nothing; writes nothing.
[[nodiscard]]
std::optional<std::string> find_perch_holding_session(std::string_view session_id);
// Replaces `session_id` in the perch's flat `info.json`, keeping every other
// key of the stored document, known or not; serialised with the other
// writers of the record.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

std::filesystem::path session_cache_path();
void clear_session_cache();
// The perch id the cache holds for `session_id` (a valid id), or nothing.
[[nodiscard]]
std::optional<std::string> read_session_cache(std::string_view session_id);
void write_session_cache(std::string_view session_id, std::string_view perch_id);
// Sets the cache's entry for `session_id` to `value` (a perch id, or the
// record of a session without a perch below).
void write_session_cache_entry(std::string_view session_id, common::json::Json value);

// Sessions known to have no perch: the cache entry holds the store's perch
// stamp (`common::vellary::settled_perch_stamp`), which every change of a
// perch record renews, and the parent process the search looked for. The
// answer stands while the stamp and the parent are the same, so a perch
// brought up later, or a record changed, is found by the next hook. Nothing
// is kept when the store has no stamp.
struct PerchStoreStamp {
  std::string hash;
  bool settled = false;
};
PerchStoreStamp perch_store_stamp();
bool known_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                         const PerchStoreStamp& stamp);
void remember_without_perch(std::string_view session_id, std::optional<uint32_t> parent,
                            const PerchStoreStamp& stamp);

// What a command prints when no active perch belongs to its session.
inline constexpr std::string_view NO_PERCH_LINE = "NO_PERCH: no active perch belongs to this session";

// How the exported VELL_SESSION_ID may be used: `Claim` takes the lookup by
// session (the parent process's perch is given that session id when no
// record holds it); `HeldOnly` counts only a record that already holds it and
// writes nothing, for an id that may be an enclosing session's.
enum class SessionUse { Claim, HeldOnly };

// Prints the id of the active perch that belongs to the calling session.
int whoami();
// That id: by VELL_SESSION_ID when exported, else (and for `HeldOnly` when no
// record holds it) through the Claude Code process this shell runs under;
// nothing when no active perch matches.
[[nodiscard]]
std::optional<std::string> current_perch_id(SessionUse use = SessionUse::Claim);
// The id given, else the calling session's perch; validated. The error is
// the one line to print ("INVALID_ID: ...", `NO_PERCH_LINE`).
[[nodiscard]]
std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given);

// Whether a command line (the words after the executable's name, whatever
// that name) runs `poll` of perch `id`, read with the tool's own grammar.
using PollMatcher = std::function<bool(std::span<const std::string> words, std::string_view id)>;

// SIGTERM to the poll that listens for perch `id`: the process `record_pid`
// names and the one its registry row names, each only while it is alive and
// its command line is that poll's (`is_poll_of`), never 0, 1, ourselves or
// an id above INT_MAX. The poll then drops its listener cleanly.
void terminate_polls_of(std::string_view id, std::optional<uint32_t> record_pid,
                        const PollMatcher& is_poll_of);

struct StopOptions {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const StopOptions&) const = default;
};

// Takes a perch offline (its markers removed, its record and spool kept) and
// ends the poll that listens for it: the process named by its record or its
// registry row, signalled only while its command line is that poll's. A
// perch whose record is damaged is stopped too.
int stop(const StopOptions& options, const PollMatcher& is_poll_of);

}  // namespace vell::perches
