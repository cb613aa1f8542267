#pragma once

// One-shot timed alarms. Each perch's pending alarms live in HOME/pulses/ID.json,
// a pretty-printed JSON array (two-blank indent, no final line feed, "[]"
// when empty) of {"epoch": <signed Unix seconds>, "message": <text>} objects
// in the order written. Writers (`new-alarm` and the perch's poll) replace it
// through ID.json.tmp and a rename, holding the lock on ID.json.lock around
// each read-modify-write so that neither loses the other's entries. A due
// alarm fires into the perch's own spool, sender the perch itself, as
//   TIMED PULSE (target=<local time>; fired=<local time>): <message>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file.h"

namespace vell::new_alarm {

struct AlarmEntry {
  int64_t epoch = 0;
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

using TextResult = std::expected<std::string, std::string>;

[[nodiscard]]
std::expected<int64_t, std::string> parse_time_spec(std::string_view spec);
[[nodiscard]]
std::expected<int64_t, std::string> parse_relative_offset(std::string_view rest);
[[nodiscard]]
std::expected<int64_t, std::string> parse_absolute_time(std::string_view spec);

[[nodiscard]]
TextResult resolve_body(const std::vector<std::string>& words,
                        const std::optional<std::filesystem::path>& message_file);
bool is_msys_mangled(std::string_view text);

// --- Store.
std::filesystem::path store_path(std::string_view perch_id);

struct Loaded {
  std::vector<AlarmEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
};
Loaded load_with_mtime(const std::filesystem::path& store);
// Replaces the store with `entries`; the error when it could not be written.
[[nodiscard]]
std::expected<void, std::error_code> write_back(const std::filesystem::path& store,
                                                const std::vector<AlarmEntry>& entries);
// The store file's text for `entries`.
std::string render_store(const std::vector<AlarmEntry>& entries);
// The lock every read-modify-write of the store holds (ID.json.lock).
[[nodiscard]]
std::expected<common::file::FileLock, std::error_code> lock_store(
    const std::filesystem::path& store);
// Adds one entry under the store lock; the lock's error when it stays taken.
[[nodiscard]]
std::expected<void, std::error_code> add_alarm(const std::filesystem::path& store,
                                               AlarmEntry entry);

// --- Firing.
[[nodiscard]]
std::optional<int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

struct FireResult {
  // Entries not yet due, and due ones whose spool insert failed (kept so a
  // later pass retries them), in their order.
  std::vector<AlarmEntry> remaining;
  size_t fired = 0;
};
// Once one pulse has not reached the spool, the later ones are kept without
// a try: they would meet the same spool. `lock_wait`: how long each insert
// waits for the spool's write lock, once (else as long as a send waits,
// `delivery::SPOOL_LOCK_WAIT`).
[[nodiscard]]
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view perch_id,
                               std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// Fires the due alarms of the store, re-read under its lock so that an alarm
// added since `cache` was loaded is neither lost nor missed; `cache` ends up
// as the store's pending entries.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view perch_id,
                          const std::filesystem::path& store,
                          std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// True when the pulse reached the perch's spool.
bool fire_alarm(const AlarmEntry& entry, std::string_view perch_id,
                std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
std::string timed_pulse_text(int64_t target_epoch, int64_t fired_epoch, std::string_view message);

// --- Command.
struct NewAlarmOptions {
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  bool operator==(const NewAlarmOptions&) const = default;
};
int run_new_alarm(const NewAlarmOptions& options);

}  // namespace vell::new_alarm
