/*
 * Turns the text of an alarm time into epoch seconds, or an error that quotes the input. A leading
 * '+' selects an offset from the current time; other text is read as RFC 3339 first, then as a
 * date and time on the machine's local clock. Local times are converted by trying nearby UTC
 * offsets and are accepted only when exactly one instant fits. Arithmetic on the offsets is
 * overflow-checked, so huge values come back as errors.
 */
#include <chrono>
#include <ctime>
#include <set>

#include "common/time.h"
#include "vell/new_alarm.h"

namespace vell::new_alarm {
namespace {

using Secs = std::expected<int64_t, std::string>;

// A signed decimal: an optional sign, then one or more ASCII digits, in range.
std::optional<int64_t> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Digits are subtracted for a negative number instead of negating at the end, so the lowest
    // int64_t, whose positive twin does not exist, still parses.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::string out_of_range(std::string_view rest) {
  return "time offset out of range in '" + std::string(rest) + "'";
}

Secs scaled(int64_t n, int64_t unit, std::string_view rest) {
  int64_t out = 0;
  if (__builtin_mul_overflow(n, unit, &out)) return std::unexpected(out_of_range(rest));
  return out;
}

std::optional<long> utc_offset_at(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // A null result means the year does not fit in `tm`; callers then drop that probe or candidate.
  if (!::localtime_r(&tt, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

// Every instant whose local time reads `naive`: none in a gap, two in an overlap.
std::set<int64_t> local_instants(int64_t naive) {
  ::tzset();
  // Two days either side reaches past a clock change near `naive`, although `naive` is local time
  // passed as if it were UTC.
  std::set<long> offsets;
  for (int64_t probe : {naive - 2 * 86400, naive, naive + 2 * 86400}) {
    if (auto o = utc_offset_at(probe)) offsets.insert(*o);
  }
  std::set<int64_t> instants;
  for (long o : offsets) {
    int64_t t = naive - o;
    // A candidate counts only if its own offset is the one used to compute it. When clocks go back
    // from 7200 to 3600, a repeated reading passes with both; when they go forward, a skipped
    // reading passes with neither.
    if (utc_offset_at(t) == o) instants.insert(t);
  }
  return instants;
}

}  // namespace

Secs parse_time_spec(std::string_view spec) {
  int64_t now = common::time::now_epoch_secs_checked();
  if (!spec.starts_with('+')) return parse_absolute_time(spec);
  std::string_view rest = spec.substr(1);
  auto offset = parse_relative_offset(rest);
  if (!offset) return offset;
  int64_t due = 0;
  if (__builtin_add_overflow(now, *offset, &due)) return std::unexpected(out_of_range(rest));
  return due;
}

Secs parse_relative_offset(std::string_view rest) {
  std::string quoted = "'" + std::string(rest) + "'";
  auto invalid_minutes = [&] { return std::unexpected("invalid minutes in " + quoted); };
  // "1h30m" splits at the 'h' into 3600 + 1800 = 5400. Minutes may exceed 59, and each part may
  // carry its own sign: "1h-30m" gives 1800.
  if (size_t h = rest.find('h'); h != std::string_view::npos) {
    auto hours = parse_number(rest.substr(0, h));
    if (!hours) return std::unexpected("invalid hours in " + quoted);
    auto hour_secs = scaled(*hours, 3600, rest);
    if (!hour_secs) return hour_secs;
    std::string_view tail = rest.substr(h + 1);
    if (tail.empty()) return hour_secs;
    if (!tail.ends_with('m')) {
      return std::unexpected("unrecognized time spec " + quoted +
                             ": expected +Nm, +Nh, or +NhMm");
    }
    auto minutes = parse_number(tail.substr(0, tail.size() - 1));
    if (!minutes) return invalid_minutes();
    auto minute_secs = scaled(*minutes, 60, rest);
    if (!minute_secs) return minute_secs;
    int64_t sum = 0;
    if (__builtin_add_overflow(*hour_secs, *minute_secs, &sum)) {
      return std::unexpected(out_of_range(rest));
    }
    return sum;
  }
  if (rest.ends_with('m')) {
    auto minutes = parse_number(rest.substr(0, rest.size() - 1));
    if (!minutes) return invalid_minutes();
    return scaled(*minutes, 60, rest);
  }
  return std::unexpected("unrecognized time spec '+" + std::string(rest) +
                         "': expected +Nm, +Nh, or +NhMm");
}

Secs parse_absolute_time(std::string_view spec) {
  if (auto instant = common::time::parse_rfc3339(spec)) return *instant;
  size_t pos = 0;
  auto f = common::time::read_date_time(spec, pos, common::time::DateTimeSeparator::T);
  // `pos` must reach the end, so trailing text after a valid date is rejected.
  if (!f || pos != spec.size()) {
    return std::unexpected("unrecognized time spec '" + std::string(spec) +
                           "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
                           "+2h, +1h30m)");
  }
  auto instants = local_instants(common::time::naive_seconds(*f));
  // Zero instants (a skipped reading) and two (a repeated one) both end here.
  if (instants.size() != 1) {
    return std::unexpected("ambiguous local datetime '" + std::string(spec) + "'");
  }
  return *instants.begin();
}

}  // namespace vell::new_alarm
