// The stop signals and the one flag they set, in either way of taking them:
// held back but inside the waits, or at any time to be passed on to the
// child being waited for.

#include <signal.h>

#include "common/process.h"
#include "common/wait.h"

namespace common::process {
namespace {

// The signals of a run whose stop is passed on; a held run also takes SIGHUP.
constexpr int PASSED_ON_STOPS[] = {SIGTERM, SIGINT};

volatile sig_atomic_t stop_signalled = 0;
// The child a stop is passed on to, 0 when none.
volatile sig_atomic_t passed_to = 0;

void pass_stop_on() {
  pid_t pid = passed_to;
  // Only a child of ours that nobody has reaped yet: its id (and its group's)
  // cannot have passed to another process.
  if (pid > 0) signal_child_group(static_cast<uint64_t>(pid), SIGTERM);
}

void note_stop(int) {
  stop_signalled = 1;
  pass_stop_on();
}

void catch_stops(std::span<const int> signals, int flags) {
  struct sigaction sa {};
  sa.sa_handler = note_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  for (int sig : signals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

sigset_t catch_stop_signals() {
  constexpr int STOPS[] = {SIGTERM, SIGINT, SIGHUP};
  catch_stops(STOPS, 0);  // no SA_RESTART: the wait wakes up at once
  sigset_t stops, waiting;
  sigemptyset(&stops);
  for (int sig : STOPS) sigaddset(&stops, sig);
  ::sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (int sig : STOPS) sigdelset(&waiting, sig);
  ignore_broken_pipe();
  return waiting;
}

void catch_stop_signals_passing_on() {
  catch_stops(PASSED_ON_STOPS, SA_RESTART);
  ignore_broken_pipe();
}

bool stop_requested() { return stop_signalled != 0; }

bool take_stop_signals(const sigset_t& wait_mask) {
  (void)wait::until({}, wait::Clock::now(), &wait_mask);
  return stop_requested();
}

PassStopTo::PassStopTo(pid_t child) {
  passed_to = child;
  // A stop that came between the caller's last look and the child's start.
  if (stop_signalled) pass_stop_on();
}

PassStopTo::~PassStopTo() { passed_to = 0; }

bool wait_unless_stopped(std::span<pollfd> fds, wait::Clock::time_point deadline) {
  // Held back from the look at the flag to the wait, which alone lets them
  // in: a stop in between is taken by the wait and ends it at once. Outside,
  // the handler runs at any time, to pass a stop on to the child.
  wait::SignalsHeld held(PASSED_ON_STOPS);
  if (stop_signalled) return false;
  (void)wait::until(fds, deadline, &held.wait_mask());
  return !stop_signalled;
}

}  // namespace common::process
