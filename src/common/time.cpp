#include "common/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "common/fatal.h"

namespace common::time {

namespace {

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

std::string now_iso_utc() {
  std::time_t t = static_cast<std::time_t>(now_epoch_secs());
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
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

std::string relative_time(int64_t then, int64_t now) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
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
  for (const auto& u : units) {
    if (age < u.below) return std::to_string(age / u.length) + u.text;
  }
  return std::to_string(age / 31536000) + "y ago";
}

}  // namespace common::time
