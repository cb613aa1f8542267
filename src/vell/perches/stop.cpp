#include <signal.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/id_validate.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/perches.h"

namespace vell::perches {
namespace {

int stop_one(const std::string& id, const std::filesystem::path& folder,
             std::optional<uint32_t> record_pid, const PollMatcher& is_poll_of) {
  auto failed = common::vellary::soft_stop_perch(folder);
  terminate_polls_of(id, record_pid, is_poll_of);
  if (failed) {
    std::fprintf(stderr, "STOP_FAILED: %s: cannot remove its markers: %s\n", id.c_str(),
                 failed.message().c_str());
    return 1;
  }
  std::printf("stopped %s\n", id.c_str());
  return 0;
}

}  // namespace

void terminate_polls_of(std::string_view id, std::optional<uint32_t> record_pid,
                        const PollMatcher& is_poll_of) {
  if (!is_poll_of) return;
  std::set<uint32_t> pids;
  if (record_pid) pids.insert(*record_pid);
  if (auto row = common::registry::lookup_pid(id, common::vellary::vellary_dir())) pids.insert(*row);
  // A recorded pid may have been reused by an unrelated process since the
  // poll ended, or by the poll of the same id in another store, and that
  // process must never be signalled.
  for (uint32_t pid : pids) {
    common::proc::signal_if_ours(pid, SIGTERM, [&](const std::vector<std::string>& words) {
      return !words.empty() && is_poll_of(std::span<const std::string>(words).subspan(1), id);
    });
  }
}

int stop(const StopOptions& options, const PollMatcher& is_poll_of) {
  if (options.id) {
    if (!common::id_validate::validate_id(*options.id)) {
      std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(*options.id).c_str());
      return 1;
    }
  } else if (!options.all) {
    std::fprintf(stderr, "MISSING_ID: give a perch id to stop, or --all to stop every perch\n");
    return 1;
  }
  bool found = false;
  int status = 0;
  for (const auto& entry : common::vellary::enumerate_perches()) {
    if (!options.all && entry.id != *options.id) continue;
    found = true;
    if (stop_one(entry.id, entry.dir, entry.info.pid.as_number(), is_poll_of) != 0) {
      status = 1;
    }
  }
  if (!found && options.id) {
    // A record that does not read leaves the perch out of the listing; its
    // folder and its registry row still say where it is and who listens.
    auto folder = common::vellary::perch_dir(*options.id);
    std::error_code ec;
    bool has_folder = std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
    bool has_row = common::registry::lookup_pid(*options.id, common::vellary::vellary_dir()).has_value();
    if (!has_folder && !has_row) {
      std::fprintf(stderr, "NO_PERCH: %s\n", options.id->c_str());
      return 1;
    }
    return stop_one(*options.id, folder, common::types::get_pid_from_info(folder),
                    is_poll_of);
  }
  return status;
}

}  // namespace vell::perches
