#pragma once

// Whether a perch is up: its `ready` marker and its owner's liveness, asked
// once each within a `ListingSnapshot` (`listing_snapshot.h`). Defined
// beside the listing, in `enumerate.cpp`, whose held records they read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/proc.h"
#include "common/types.h"

namespace common::vellary {

using std::filesystem::path;

// Whether a perch has its `ready` marker: an entry of that name in its
// folder, of any type. A symbolic link counts as itself and is never
// followed: setup writes the marker and a stop removes it, so where a link
// points must neither stop a perch that runs nor bring back one that ended.
bool is_ready(std::string_view id);
bool is_ready_at(const path& perch_folder);
// `is_ready_at`, asked once per folder while a `ListingSnapshot` is held.
bool has_ready_marker(const path& perch_folder);
// The Claude Code process this one runs under (`proc::get_parent_pid`);
// within a snapshot, looked up once.
[[nodiscard]]
std::optional<uint32_t> session_parent_pid();
// Whether a perch's owner is up: the one answer that the listing, the
// hooks, `send`, resume, the picker, the Spine and the wrapper all ask.
//
// The session that holds a perch is its record's `parent_pid` (its Claude
// Code process); a Spine's or Touch's perch is held by its own process,
// whoever started it. Each recorded id counts only while it names the
// process recorded (`proc::presence`); pid 1 without its start names no
// session. A live Self's listener ends with its session, so a Self whose
// session has ended is gone whatever its `pid` says; any other perch is up
// while its listener runs.
enum class Liveness {
  Online,        // its listener runs, or is presumed to ("BUSY") while its session lives
  ListenerGone,  // its listener has ended, but the session that holds it lives
  SessionEnded,  // the session that held it has ended, or no listener and no session are left
  NotReady,      // no `ready` marker
  Unreadable,    // `ready`, but no record that reads
};
Liveness liveness(const path& perch_folder);
// The same for a record already read (an enumeration entry).
Liveness liveness(const path& perch_folder, const types::InfoJson& record);
// `liveness`, with the listener's pid when the answer is Online because that
// process was found running (its start time checked): a caller about to
// connect to it need not look at the process again.
struct LivenessSeen {
  Liveness liveness;
  std::optional<uint32_t> running_listener;
};
LivenessSeen liveness_seen(const path& perch_folder);
// The record's part of the answer, `ready` aside: Online, ListenerGone or
// SessionEnded.
Liveness owner_liveness(const types::InfoJson& record);
// The session that holds the perch, as its record names it; nothing when
// it names none.
[[nodiscard]]
std::optional<proc::Presence> recorded_session(const types::InfoJson& record);
// Online: `liveness` answers Online.
bool is_perch_online(std::string_view id);
bool is_perch_online_at(const path& perch_folder);
bool is_perch_online_at(const path& perch_folder, const types::InfoJson& info);

}  // namespace common::vellary
