#include <cstdio>

#include "common/spool.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/vellary/home.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace {

std::string listing(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(entries[i].epoch) + ", \"" + entries[i].message + "\")";
  }
  return out + "]";
}

void trace_line(const std::string& line) {
  if (common::trace::enabled()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::optional<int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  int64_t now = common::time::now_epoch_secs_checked();
  std::optional<int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

std::string timed_pulse_text(int64_t target_epoch, int64_t fired_epoch, std::string_view message) {
  return "TIMED PULSE (target=" + common::time::format_local_offset(target_epoch) +
         "; fired=" + common::time::format_local_offset(fired_epoch) + "): " +
         std::string(message);
}

bool fire_alarm(const AlarmEntry& entry, std::string_view perch_id,
                std::optional<std::chrono::milliseconds> lock_wait) {
  std::string id(perch_id);
  int64_t fired = common::time::now_epoch_secs_checked();
  trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) +
             " target=" + common::time::format_local_offset(entry.epoch) +
             " message=" + entry.message);
  std::string text = timed_pulse_text(entry.epoch, fired, entry.message);
  try {
    auto dir = common::vellary::vellary_dir();
    auto spooled = lock_wait ? common::spool::spool_message(id, id, text, dir, *lock_wait)
                             : common::spool::spool_message(id, id, text, dir);
    if (spooled) {
      trace_line("[FIRE] spooled to " + id);
      return true;
    }
    std::fprintf(stderr, "[FIRE-ERROR] spool write failed for %s: %s\n", id.c_str(),
                 spooled.error().text().c_str());
  } catch (...) {
    std::fprintf(stderr, "[FIRE-PANIC] %s: the spool write was aborted\n", id.c_str());
  }
  return false;
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view perch_id,
                               std::optional<std::chrono::milliseconds> lock_wait) {
  int64_t now = common::time::now_epoch_secs_checked();
  FireResult result;
  bool failed = false;
  for (const auto& e : entries) {
    if (e.epoch <= now && !failed && fire_alarm(e, perch_id, lock_wait)) {
      ++result.fired;
    } else {
      failed = failed || e.epoch <= now;
      // Not due yet, or its pulse did not reach the spool: a later pass retries.
      result.remaining.push_back(e);
    }
  }
  return result;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view perch_id,
                          const std::filesystem::path& store,
                          std::optional<std::chrono::milliseconds> lock_wait) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  int64_t now = common::time::now_epoch_secs_checked();
  bool any_due = false;
  for (const auto& e : cache) any_due = any_due || e.epoch <= now;
  if (!any_due) return;  // nothing to fire: the store is neither read nor written
  // Fire from the store as it is now, under its lock, so that an alarm that
  // `new-alarm` added since the cache was loaded is written back too.
  auto lock = lock_store(store);
  if (!lock) return;  // busy: the next pass fires them
  cache = load_with_mtime(store).entries;
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + listing(cache));
  auto result = fire_expired_inline(cache, perch_id, lock_wait);
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired) +
             ", remaining=" + std::to_string(result.remaining.size()));
  if (result.fired == 0) return;
  cache = std::move(result.remaining);
  // A poll has no one to report to: a store that cannot be replaced keeps
  // its old list.
  (void)write_back(store, cache);
}

}  // namespace vell::new_alarm
