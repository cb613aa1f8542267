/*
 * Finds a perch's drop files, picks out those not yet reported, and bounds how long a loop may
 * wait. The caller keeps `seen` between calls and passes `dedupe_drops` a whole scan, since a path
 * missing from it is forgotten.
 */
#include <algorithm>
#include <filesystem>

#include "common/env.h"
#include "common/time.h"
#include "common/vellary.h"
#include "vell/poll.h"

namespace vell::poll {
namespace fs = std::filesystem;

std::vector<Drop> scan_drop_files(const fs::path& base_dir, std::string_view perch_id) {
  std::vector<Drop> drops;
  fs::path folder = base_dir / ".claude";
  for (const char* kind : {"commune", "signoff"}) {
    fs::path candidate = folder / (std::string(perch_id) + "-" + kind + ".md");
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (ec) continue;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) canonical = candidate;
    drops.push_back(Drop{kind, common::vellary::to_forward_slash(canonical)});
  }
  return drops;
}

std::vector<Drop> dedupe_drops(std::set<std::string>& seen, const std::vector<Drop>& drops) {
  // Forgetting vanished paths lets a file that was gone in one scan be reported again when it
  // returns; one that stays is reported once, even if rewritten.
  std::erase_if(seen, [&](const std::string& p) {
    return std::none_of(drops.begin(), drops.end(), [&](const Drop& d) { return d.path == p; });
  });
  std::vector<Drop> fresh;
  for (const auto& d : drops) {
    if (seen.insert(d.path).second) fresh.push_back(d);
  }
  return fresh;
}

bool is_handoff_child() { return common::env::get(HANDOFF_CHILD_ENV).has_value(); }

std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t base_wait_ms,
                                                            std::optional<int64_t> next_epoch) {
  auto now = std::chrono::steady_clock::now();
  // Clamped so that a huge wait cannot overflow the clock's representation.
  constexpr uint64_t MAX_WAIT_MS = uint64_t{1} << 40;
  auto base = now + std::chrono::milliseconds(std::min(base_wait_ms, MAX_WAIT_MS));
  if (!next_epoch) return base;
  int64_t wait_s = 0;
  if (__builtin_sub_overflow(*next_epoch, common::time::now_epoch_secs(), &wait_s)) {
    wait_s = *next_epoch > 0 ? INT64_MAX : 0;
  }
  // An epoch already past gives 0, so the deadline is now; one 30 s ahead with a `base_wait_ms` of
  // 60000 gives now + 30 s.
  wait_s = std::clamp<int64_t>(wait_s, 0, static_cast<int64_t>(MAX_WAIT_MS / 1000));
  return std::min(base, now + std::chrono::seconds(wait_s));
}

}  // namespace vell::poll
