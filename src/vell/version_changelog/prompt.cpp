// The check at a Self's Stop, and the deprecated `version-remind`.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/control_text.h"
#include "common/delivery.h"
#include "common/text.h"
#include "vell/version_changelog.h"

namespace vell::version_changelog {
namespace {

struct Range {
  std::optional<std::string> old_date, new_date;
  uint64_t steps = 1;
  bool resolved = false;
};

Range range_from_changelog(std::string_view text, const Version& o, const Version& n) {
  Range r;
  r.resolved = true;
  auto entries = parse_changelog(text);
  r.steps = sections_between(entries, o, n).size();
  for (const auto& e : entries) {
    if (!r.old_date && e.version == o) r.old_date = e.date;
    if (!r.new_date && e.version == n) r.new_date = e.date;
  }
  return r;
}

// Without a changelog the distance is guessed from the minor numbers.
Range range_without_changelog(const Version& o, const Version& n) {
  Range r;
  auto [om, omi, op] = o;
  auto [nm, nmi, np] = n;
  if (n > o && nm == om && nmi >= omi) r.steps = nmi - omi;
  return r;
}

}  // namespace

bool version_prompt(std::string_view self_id) {
  std::string current = current_version();
  auto recorded = read_sentinel();
  if (!recorded) {
    (void)write_sentinel(current);
    return true;
  }
  if (*recorded == current) return true;
  using common::text::is_plain_version, common::text::parse_version;
  if (!is_plain_version(*recorded) || !is_plain_version(current)) return true;
  Version o = parse_version(*recorded).value_or(Version{});
  Version n = parse_version(current).value_or(Version{});
  auto changelog = read_changelog();
  Range r = changelog ? range_from_changelog(*changelog, o, n) : range_without_changelog(o, n);
  r.steps = std::max<uint64_t>(r.steps, 1);
  // Recorded first: a failed write must not turn into a reminder at every Stop.
  if (!write_sentinel(current)) return true;
  std::optional<std::string_view> od, nd;
  if (r.old_date) od = *r.old_date;
  if (r.new_date) nd = *r.new_date;
  std::string body = build_block_reason(*recorded, current, od, nd, r.steps, r.resolved);
  // The psyche wrapper takes a body of this shape as the Self's final
  // hand-over; a reminder must never look like one.
  if (common::control_text::is_init_signoff_envelope(body)) {
    std::fputs("version-change body must not match INIT_SIGNOFF envelope shape (regression 30c0144)\n",
               stderr);
    std::abort();
  }
  common::delivery::deliver_body(self_id, VERSION_CHANGE_SENDER, body);
  return false;
}

int run_version_remind(std::string_view old_version) {
  if (!common::text::is_plain_version(old_version)) {
    std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
    return 1;
  }
  if (auto r = write_sentinel(old_version); !r) {
    std::string line = "error: write sentinel: " + r.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vell::version_changelog
