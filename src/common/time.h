#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::time {

// Now in UTC as "%Y-%m-%dT%H:%M:%SZ" (fraction dropped, never rounded).
std::string now_iso_utc();
// `epoch_secs` in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string format_iso_utc(int64_t epoch_secs);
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

// --- Reading calendar times.

// A date and time of day as written, in no particular zone.
struct DateTime {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

enum class DateTimeSeparator {
  T,         // only "T"
  TOrSpace,  // "T", "t" or a blank (RFC 3339 allows all three)
};

// Reads "YYYY-MM-DD", the separator, "HH:MM:SS" from `text` at `pos` and
// moves `pos` past it; nothing when the text does not match or names no real
// day. A leap second reads as the second before it.
[[nodiscard]]
std::optional<DateTime> read_date_time(std::string_view text, size_t& pos,
                                       DateTimeSeparator separator);
// The seconds since the epoch of `t` read as if it were UTC.
int64_t naive_seconds(const DateTime& t);
// An RFC 3339 date and time ("Z" or a numeric offset; an optional fraction,
// dropped) as whole seconds since the epoch; nothing for any other text.
[[nodiscard]]
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace common::time
