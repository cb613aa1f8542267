#include <chrono>
#include <ctime>
#include <set>

#include "common/fatal.h"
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

// --- Calendar fields.

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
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

// "YYYY-MM-DD", a separator accepted by `is_separator`, "HH:MM:SS".
template <typename Sep>
std::optional<Fields> read_date_time(std::string_view s, size_t& pos, Sep&& is_separator) {
  Fields f;
  auto y = digits(s, pos, 4);
  if (!y || !literal(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !literal(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || pos >= s.size() || !is_separator(s[pos])) return std::nullopt;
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
  // A leap second counts as the second before it.
  f.second = *se == 60 ? 59 : *se;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || *se > 60) {
    return std::nullopt;
  }
  return f;
}

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields read as if they were UTC.
int64_t naive_seconds(const Fields& f) {
  return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

std::optional<int64_t> rfc3339(std::string_view s) {
  size_t pos = 0;
  auto f = read_date_time(s, pos, [](char c) { return c == 'T' || c == 't' || c == ' '; });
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
  if (pos != s.size()) return std::nullopt;
  return naive_seconds(*f) - offset;
}

std::optional<long> utc_offset_at(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

// Every instant whose local time reads `naive`: none in a gap, two in an overlap.
std::set<int64_t> local_instants(int64_t naive) {
  ::tzset();
  std::set<long> offsets;
  for (int64_t probe : {naive - 2 * 86400, naive, naive + 2 * 86400}) {
    if (auto o = utc_offset_at(probe)) offsets.insert(*o);
  }
  std::set<int64_t> instants;
  for (long o : offsets) {
    int64_t t = naive - o;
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
  if (auto instant = rfc3339(spec)) return *instant;
  size_t pos = 0;
  auto f = read_date_time(spec, pos, [](char c) { return c == 'T'; });
  if (!f || pos != spec.size()) {
    return std::unexpected("unrecognized time spec '" + std::string(spec) +
                           "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
                           "+2h, +1h30m)");
  }
  auto instants = local_instants(naive_seconds(*f));
  if (instants.size() != 1) {
    return std::unexpected("ambiguous local datetime '" + std::string(spec) + "'");
  }
  return *instants.begin();
}

}  // namespace vell::new_alarm
