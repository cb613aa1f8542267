// `live clear-psyche` and `live pulse-wait`.

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/control_text.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "live/subcommands.h"
#include "live/wrapper/wrapper_process.h"
#include "live/wrapper_state.h"

namespace live::subcommands {
namespace fs = std::filesystem;

// Refuses before it removes: the id, the perch directory and the absence of a wrapper are all
// checked before the first file goes.
int run_clear_psyche(const std::optional<std::string>& given) {
  auto id = vell::perches::resolve_self_id(given);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  std::string psyche_id = common::vellary::psyche_id_of(*id);
  // A valid Self id can still give a psyche id over the length limit. The error line names the
  // Self's id.
  if (!common::id_validate::validate_id(psyche_id)) {
    std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(*id).c_str());
    return 1;
  }
  fs::path dir = common::vellary::perch_dir(psyche_id);
  std::error_code ec;
  // `symlink_status` does not follow links, so a link in the perch's place counts as no perch, and
  // so does a failed lookup.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    std::fprintf(stderr, "NO_PERCH: %s\n", psyche_id.c_str());
    return 1;
  }
  // A running wrapper holds its session in memory and would publish it
  // again: clearing under it would only look done.
  if (auto pid = live::wrapper::running_wrapper(*id)) {
    std::fprintf(stderr, "PSYCHE_RUNNING: %s (wrapper pid %d; stop or revive it first)\n",
                 psyche_id.c_str(), static_cast<int>(*pid));
    return 1;
  }
  for (const fs::path& file : {live::wrapper_state::wrapper_state_path(psyche_id),
                               common::vellary::more_done_file_at(dir)}) {
    // A file already absent sets no error, so clearing twice succeeds. If the second removal
    // fails, the first file stays removed and the command can be repeated.
    if (fs::remove(file, ec); ec) {
      std::fprintf(stderr, "CLEAR_FAILED: %s: %s\n", file.c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::printf("Cleared psyche state of %s\n", psyche_id.c_str());
  return 0;
}

// Zero seconds skips the loop and prints the trigger at once.
int run_pulse_wait(uint64_t seconds) {
  // In steps, so that no count of seconds overflows the clock's type.
  constexpr uint64_t STEP = 86400;
  while (seconds > 0) {
    // 200000 seconds are slept as 86400, 86400 and 27200.
    uint64_t now = std::min(seconds, STEP);
    std::this_thread::sleep_for(std::chrono::seconds(now));
    seconds -= now;
  }
  std::printf("%s\n", common::control_text::pulse_trigger_line(common::time::now_iso_utc()).c_str());
  return 0;
}

}  // namespace live::subcommands
