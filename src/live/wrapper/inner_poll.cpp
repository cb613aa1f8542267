// The inner poll: one `vell poll SELF-psyche listen --psyche ... --once` per
// pass, run under the Self's watch; what its failure says of the store, and
// the wait before the next try on a store that takes no writes.

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/child_argv.h"
#include "common/handoff.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/vellary.h"
#include "live/wrapper.h"
#include "live/wrapper/orphan.h"
#include "vell/poll.h"

namespace live::wrapper {

using common::text::trim_ascii_white_space;

namespace {

// Whether an inner poll that failed with `poll_stderr` failed on a store
// that takes no writes for now (see `failed_on_the_store`).
bool store_takes_no_writes(std::string_view poll_stderr) {
  // SQLite says "database or disk is full", the file calls ENOSPC's text; a
  // store remounted read-only (as after an I/O error) gives EROFS's text or
  // SQLite's "readonly database", a failing disk EIO's or "disk I/O error".
  // A full disk may show as another failure (an I/O error of the spool's
  // log), so the store's file system is asked as well.
  for (std::string_view said : {"disk is full", "readonly database", "disk I/O error"}) {
    if (poll_stderr.find(said) != std::string_view::npos) return true;
  }
  for (int code : {ENOSPC, EROFS, EIO}) {
    if (poll_stderr.find(std::strerror(code)) != std::string_view::npos) return true;
  }
  struct statvfs st {};
  if (::statvfs(common::vellary::vellary_dir().c_str(), &st) != 0) return false;
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return free_bytes < LOW_SPACE_BYTES || (st.f_files != 0 && st.f_favail == 0) ||
         (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace

uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override_) return *std::exchange(next_pulse_override_, std::nullopt);
  return period_;
}

std::optional<PollOutput> WrapperState::poll_psyche(bool no_defer) {
  uint64_t interval = select_pulse_period();
  auto cmd = common::process::command(exe_.string(),
                                      common::child_argv::psyche_poll_argv(psyche_id_, interval));
  cmd.env = {{common::handoff::UNDER_WRAPPER_ENV, "1"},
             {vell::poll::WRAPPER_PID_ENV, std::to_string(::getpid())}};
  // A poll that deferred to a hand-off we cannot make would return at once,
  // empty, on every pass, and end the wrapper after three.
  if (no_defer) cmd.env.emplace_back(common::handoff::HANDOFF_CHILD_ENV, "1");
  // The poll may wait a whole pulse period, or for ever with period 0: the
  // end of the Self's session (its process, or its `ready`) ends it cleanly,
  // so that the orphan check of the next pass comes at once.
  SelfWatch watch(self_id_);
  auto out = run_child(cmd, watch.get());
  if (!out) {
    log_.line("poll spawn FAILED: " + out.error().message());
    return std::nullopt;
  }
  if (out->watch_ended) log_.line("Self gone while the inner poll waited, poll ended");
  log_.line("poll exited code=" + std::to_string(out->status.code) +
            (out->status.signal ? " signal=" + std::to_string(out->status.signal) : std::string()) +
            " stderr=" + std::string(trim_ascii_white_space(common::utf8::lossy(out->err))));
  return PollOutput{out->status.code, common::utf8::lossy(out->out), common::utf8::lossy(out->err),
                    out->watch_ended};
}

bool failed_on_the_store(const PollOutput& polled) {
  return polled.exit_code != 0 && polled.exit_code != vell::poll::HANDOFF_DEFER_EXIT_CODE &&
         trim_ascii_white_space(polled.out).empty() && store_takes_no_writes(polled.err);
}

void back_off_for_the_store(const WrapperState& state, uint32_t tries) {
  auto wait = FULL_DISK_FIRST_WAIT;
  for (uint32_t i = 1; i < tries && wait < FULL_DISK_LONGEST_WAIT; ++i) wait *= 2;
  wait = std::min(wait, FULL_DISK_LONGEST_WAIT);
  state.log().line("poll failed on a store that takes no writes (full, read-only or failing; try " +
                   std::to_string(tries) + "): not counted as empty; next poll in " +
                   std::to_string(wait.count()) + " s");
  using std::chrono::steady_clock;
  auto until = steady_clock::now() + wait;
  auto next_look = steady_clock::now();
  while (steady_clock::now() < until && !stop_requested()) {
    if (steady_clock::now() >= next_look) {
      if (orphan::self_is_gone(state.self_id())) return;
      next_look += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace live::wrapper
