/*
 * Turns epoch seconds into text and RFC 3339 text back into epoch seconds. The formatters go
 * through the C library's calendar calls; is_stampable and format_local_offset share one range
 * check, so they agree on which times show as a date. Parsing needs no time zone data:
 * read_date_time takes the fixed-width fields through small readers that advance a shared
 * position, naive_seconds counts the days and seconds, and parse_rfc3339 subtracts the written
 * offset.
 */
#include "common/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "common/fatal.h"
#include "common/text.h"

namespace common::time {

namespace {

// duration_cast cuts toward zero, so a clock less than one second before the epoch reads as 0 and
// passes the checked form too.
int64_t read_clock_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

int64_t now_epoch_secs() {
  int64_t s = read_clock_secs();
  return s < 0 ? 0 : s;
}

int64_t now_epoch_secs_checked() {
  int64_t s = read_clock_secs();
  if (s < 0) fatal("System clock before UNIX epoch", "the clock reads a time before 1970");
  return s;
}

std::string now_iso_utc() { return format_iso_utc(now_epoch_secs()); }

std::string format_iso_utc(int64_t epoch_secs) {
  std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string format_timestamp() {
  std::time_t t = static_cast<std::time_t>(now_epoch_secs());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const char* label = tm.tm_gmtoff == -28800 ? "PST" : tm.tm_gmtoff == -25200 ? "PDT" : "PT";
  return std::string(buf) + " " + label;
}

namespace {

// Local time when it falls in the years 0001 to 9999, the range a four-digit
// stamp can show.
std::optional<std::tm> local_in_range(int64_t epoch_secs) {
  std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and is an int; it is widened first so that adding 1900 cannot
  // overflow for far-off times.
  int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  return tm;
}

}  // namespace

bool is_stampable(int64_t epoch_secs) { return local_in_range(epoch_secs).has_value(); }

std::string format_local_offset(int64_t epoch_secs) {
  auto local = local_in_range(epoch_secs);
  if (!local) return "@" + std::to_string(epoch_secs);
  const std::tm& tm = *local;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, since / and % on a negative offset would give negative parts:
  // -12600 becomes '-', 3 and 30, so "-03:30".
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

std::string relative_time(int64_t then, int64_t now) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    // Only a difference beyond 64 bits gets here: a `then` far in the past counts as the greatest
    // age, one far in the future as 0.
    age = now > then ? std::numeric_limits<int64_t>::max() : 0;
  }
  if (age < 0) age = 0;
  struct Unit {
    int64_t below;
    int64_t length;
    const char* text;
  };
  static constexpr Unit units[] = {
      {60, 1, "s ago"},           {3600, 60, "m ago"},        {86400, 3600, "h ago"},
      {604800, 86400, "d ago"},   {2592000, 604800, "w ago"}, {31536000, 2592000, "mo ago"},
  };
  // The first row whose bound exceeds the age wins, and the division rounds down: 90 s is "1m
  // ago", 29 days "4w ago", 360 days "12mo ago".
  for (const auto& u : units) {
    if (age < u.below) return std::to_string(age / u.length) + u.text;
  }
  return std::to_string(age / 31536000) + "y ago";
}

}  // namespace common::time

namespace common::time {
namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // Too short a rest is refused rather than read as fewer digits. `pos` stays put on failure, and
  // the callers' widths of 2 and 4 keep the value within int.
  if (pos + n > s.size()) return std::nullopt;
  auto v = text::parse_u64(s.substr(pos, n));
  if (!v) return std::nullopt;
  pos += n;
  return static_cast<int>(*v);
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int days_in_month(int64_t y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

bool is_separator(char c, DateTimeSeparator separator) {
  if (c == 'T') return true;
  return separator == DateTimeSeparator::TOrSpace && (c == 't' || c == ' ');
}

int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<DateTime> read_date_time(std::string_view s, size_t& pos,
                                       DateTimeSeparator separator) {
  DateTime f;
  auto y = digits(s, pos, 4);
  if (!y || !literal(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !literal(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || pos >= s.size() || !is_separator(s[pos], separator)) return std::nullopt;
  ++pos;
  auto h = digits(s, pos, 2);
  if (!h || !literal(s, pos, ':')) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !literal(s, pos, ':')) return std::nullopt;
  auto se = digits(s, pos, 2);
  if (!se) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  f.hour = *h;
  f.minute = *mi;
  f.second = *se == 60 ? 59 : *se;
  // The month is checked before days_in_month uses it as an index. Seconds are tested as written,
  // because f.second already holds 59 for 60.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || *se > 60) {
    return std::nullopt;
  }
  return f;
}

int64_t naive_seconds(const DateTime& f) {
  return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  auto f = read_date_time(s, pos, DateTimeSeparator::TOrSpace);
  if (!f) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    auto oh = digits(s, pos, 2);
    if (!oh || !literal(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the zone is refused, blanks included.
  if (pos != s.size()) return std::nullopt;
  // "12:00:00+02:00" has offset 7200 and gives the second of 10:00:00 UTC.
  return naive_seconds(*f) - offset;
}

}  // namespace common::time
