#pragma once

#include <cstdint>
#include <string>

namespace common::time {

// Now in UTC as "%Y-%m-%dT%H:%M:%SZ" (fraction dropped, never rounded).
std::string now_iso_utc();
// Now in local time as "%Y-%m-%d %H:%M:%S" plus " PST" (offset -8h), " PDT"
// (-7h) or " PT" (any other offset).
std::string format_timestamp();
// `then` as local time with a numeric offset: "YYYY-MM-DDTHH:MM:SS+HH:MM",
// the year always four digits; a time outside the years 0001 to 9999 shows
// as "@" and the epoch seconds.
std::string format_local_offset(int64_t epoch_secs);
// Whether `format_local_offset` shows `epoch_secs` as a date.
bool is_stampable(int64_t epoch_secs);
// The age `now - then` as "5m ago" and the like; a future `then` is "0s ago".
std::string relative_time(int64_t then, int64_t now);
// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier. The
// one reading of the clock in seconds; the checked form is for times that
// are stored and compared (spool rows, alarms).
int64_t now_epoch_secs();
// The same, where a clock before 1970 is the fatal error "System clock
// before UNIX epoch" rather than 0.
int64_t now_epoch_secs_checked();

}  // namespace common::time
