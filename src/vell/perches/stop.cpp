#include <signal.h>

#include <cstdio>
#include <string>

#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary.h"
#include "vell/perches.h"

namespace vell::perches {
namespace {

// Whether the words are those of a `vell poll` of perch `id`: the record's
// pid may have been reused by an unrelated process since the poll ended, and
// that process must never be signalled.
bool is_poll_of(const std::vector<std::string>& words, const std::string& id) {
  if (words.size() < 3) return false;
  std::string exe = words[0].substr(words[0].rfind('/') + 1);
  return exe == "vell" && words[1] == "poll" && words[2] == id;
}

void stop_one(const common::vellary::PerchEntry& entry) {
  common::vellary::soft_stop_perch(entry.dir);
  if (auto pid = entry.info.pid.as_number()) {
    common::types::signal_if_ours(*pid, SIGTERM, [&](const std::vector<std::string>& words) {
      return is_poll_of(words, entry.id);
    });
  }
  std::printf("stopped %s\n", entry.id.c_str());
}

}  // namespace

int stop(const StopOptions& options) {
  if (options.id) {
    if (!common::id_validate::validate_id(*options.id)) {
      std::fprintf(stderr, "INVALID_ID: %s\n", options.id->c_str());
      return 1;
    }
  } else if (!options.all) {
    std::fprintf(stderr, "stop: give a perch id, or --all to stop every perch\n");
    return 1;
  }
  bool found = false;
  for (const auto& entry : common::vellary::enumerate_perches()) {
    bool chosen = options.all || entry.id == *options.id;
    if (!chosen) continue;
    found = true;
    stop_one(entry);
  }
  if (!found && options.id) {
    std::fprintf(stderr, "NO_PERCH: %s\n", options.id->c_str());
    return 1;
  }
  return 0;
}

}  // namespace vell::perches
