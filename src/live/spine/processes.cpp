// Which running processes are the Spines and polls of this store. A recorded pid is only a hint: the command line of the process it
// names now, its user and its store decide.

#include <signal.h>

#include "common/proc.h"
#include "common/types.h"
#include "common/vellary/paths.h"
#include "live/spine.h"
#include "live/spine/runner.h"

namespace live::spine {

namespace {

// argv[1] is `command` and the next word `id`, whatever the executable; the
// argv builders put a `--` before an id that begins with a dash.
bool runs(const std::vector<std::string>& argv, std::string_view command, std::string_view id) {
  if (argv.size() < 3 || argv[1] != command) return false;
  size_t at = argv[2] == "--" ? 3 : 2;
  return at < argv.size() && argv[at] == id;
}

}  // namespace

std::optional<uint32_t> running_spine(std::string_view spine_id) {
  auto pid = common::types::get_pid_from_info(common::vellary::perch_dir(spine_id));
  if (!pid) return std::nullopt;
  bool spine = common::proc::is_ours(*pid, [&](const std::vector<std::string>& argv) {
    return runs(argv, "_spine-wrapper", spine_id);
  });
  if (!spine) return std::nullopt;
  return pid;
}

bool end_poll_of(std::string_view perch_id) {
  auto pid = common::types::get_pid_from_info(common::vellary::perch_dir(perch_id));
  if (!pid) return false;
  return common::proc::signal_if_ours(*pid, SIGTERM, [&](const std::vector<std::string>& argv) {
    return runs(argv, "poll", perch_id);
  });
}

}  // namespace live::spine
