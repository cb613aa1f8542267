#pragma once

// The suite's one way to start a child process and follow it. A child is
// described by `RunOptions` (the environment changed on top of ours, its
// folder, its standard input, what becomes of its output, and the few
// special needs below), then started from an argument vector
// (`Child::start`) or as a forked copy of this test binary that runs one
// function (`Child::fork`). Until it is reaped it is signalled only through
// a handle that still names it (a pidfd); a `Child` destroyed while its
// process runs kills it (its process group, when it has one of its own) and
// reaps it, so no case leaves a child behind.
//
// Calling sequence:
//   auto poll = Child::start({vell_binary(), "poll", "bob"}, {.out = Output::Follow});
//   poll.follower().wait_for([](const std::string& text) { return ...; });
//   poll.signal(SIGTERM);
//   auto ended = poll.wait();         // bounded; nullopt while it still runs
//   EXPECT_EQ(ended->status, 0);
// A run to its end with its output captured is `run` (support/run.h).
//
// An argument-vector child starts as a shell would start it: default signal
// handling, no signal blocked, no descriptor of ours beyond its three
// standard streams. Everything it needs is made ready before the fork, so
// that many threads may start children at once.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/proc.h"
#include "support/follower.h"
#include "support/machine_scale.h"

namespace testing_support {

// What one output stream of the child is.
enum class Output {
  Capture,  // a pipe read while the case waits for the child: `RunResult::out`, `err`
  Follow,   // standard output only: a pipe read as it comes by the child's `Follower`
  Held,     // standard output only: a pipe that nobody reads until `Child::follow()`
  Full,     // as Held, already full as the child starts, so that its first write blocks
  Closed,   // standard output only: a pipe whose reader has already gone (`| head -n0`)
  File,     // `out_file` or `err_file`, created or emptied
  Null,     // the null device
  Inherit,  // this process's own
};

// What the child's standard input is, unless `stdin_file` names a file.
enum class Input {
  Text,     // a pipe that `stdin_text` is written to, then closed (at once when empty)
  Pipe,     // a pipe that the case writes itself (`Child::input()`)
  Inherit,  // this process's own
};

// The user a child runs as (real and effective ids, no supplementary
// groups), through setpriv(1): `OtherUser::ids()`.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment,
  // on top of this process's own.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  // Standard input opened from this file instead (a device such as
  // /dev/zero, whose input never ends).
  std::optional<std::string> stdin_file;
  // The child's address space (RLIMIT_AS), so that a reader without a bound
  // fails at once rather than fill the machine; never under the sanitizers,
  // whose shadow memory takes terabytes of it.
  std::optional<size_t> address_space;
  std::optional<std::string> cwd;
  // A bound on a hang of `run`; grows on a slow machine.
  std::chrono::milliseconds timeout = machine_scale::hang_bound(std::chrono::seconds(60));
  Output out = Output::Capture;
  Output err = Output::Capture;
  std::optional<std::filesystem::path> out_file;
  std::optional<std::filesystem::path> err_file;
  Input in = Input::Text;
  // With Input::Pipe: the child's end reads without blocking (O_NONBLOCK).
  bool stdin_nonblocking = false;
  // The argv[0] the program gets, when not its path.
  std::optional<std::string> arg0;
  // A process group of its own, so that a signal reaches what it started too.
  bool own_group = false;
  // Every signal that can be blocked is blocked in the child, so that one
  // sent to it stays pending where /proc shows it (`SignalWitness`).
  bool block_signals = false;
  std::optional<UserIds> user;
};

struct RunResult {
  int status = -1;      // exit status; 128 + signal when killed by a signal
  int signal = 0;       // the signal that ended it, else 0
  std::string out;      // standard output (captured, followed or held)
  std::string err;      // standard error (captured)
  bool timed_out = false;
  long peak_kib = -1;   // peak resident memory in KiB, from `run_vell_measured`
};

class Child {
 public:
  // No child.
  Child() = default;
  // Starts `argv` (argv[0] a path, or a name looked up on the PATH the child
  // gets) as `options` describes it. Returns once the program runs; when it
  // could not be run there is no child, `error()` says why, and `run_to_end`
  // gives status 127 (126 when its folder or streams could not be set up),
  // as a shell would.
  static Child start(const std::vector<std::string>& argv, const RunOptions& options = {});
  // Runs `body` in a forked copy of this process, with the standard streams,
  // environment and folder of `options`; its return value is the child's exit
  // status (99 when it throws). The child never returns into the test.
  static Child fork(const std::function<int()>& body,
                    const RunOptions& options = {.out = Output::Inherit,
                                                 .err = Output::Inherit,
                                                 .in = Input::Inherit});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Whether a child was started: it runs (or ran) its program or body.
  explicit operator bool() const { return pid_ > 0; }
  // Why it did not start; empty when it did.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // A pidfd of the child (-1 without one), readable once it has ended.
  int pidfd() const { return pidfd_.get(); }

  // Sends `sig` to the child (to its group with `own_group`) while it is not
  // reaped; true when sent.
  bool signal(int sig);
  // The same to the child alone, never its group.
  bool signal_alone(int sig);
  void kill() { signal(SIGKILL); }

  // Whether it has ended: reaped now or before.
  bool ended();
  bool running() { return !ended(); }

  // Waits up to `limit` for the child to end, writing its input text and
  // reading its captured output meanwhile, and reaps it; how it ended. Nothing
  // while it still runs at `limit`: it runs on (until the case ends it or the
  // `Child` goes). Asked again after the end, the same answer.
  std::optional<RunResult> wait(
      std::chrono::milliseconds limit = machine_scale::hang_bound(std::chrono::seconds(60)));
  // The status of `wait`, or -1 while it still runs at `limit`.
  int wait_status(
      std::chrono::milliseconds limit = machine_scale::hang_bound(std::chrono::seconds(60)));
  // Waits as `wait` does, but kills it (its group with `own_group`) at
  // `limit` and reaps it, with `timed_out` set: the end of `run`.
  RunResult run_to_end(std::chrono::milliseconds limit);
  // Sends `sig`, then as `run_to_end`: how it ended, what it printed in `out`.
  RunResult stop(int sig,
                 std::chrono::milliseconds limit = machine_scale::hang_bound(std::chrono::seconds(60)));

  // The reader of a followed standard output (Follow, or Held and Full once
  // `follow()` has been asked, or once the child has ended).
  Follower& follower() { return *follower_; }
  bool following() const { return follower_ != nullptr; }
  // Starts reading a Held or Full standard output as it comes.
  void follow();
  // The read end of a Held or Full standard output, while nobody follows it.
  int held_output() const { return held_.get(); }
  // The write end of an Input::Pipe standard input, and its close.
  int input() const { return case_in_.get(); }
  void close_input() { case_in_.close(); }

 private:
  struct Streams;

  // Waits until `deadline` for the child's end and its captured output's;
  // at the deadline kills it when `kill_at_deadline`, else gives up.
  bool collect(std::chrono::steady_clock::time_point deadline, bool kill_at_deadline);
  // Takes the child just started, with the case's ends of its pipes.
  void adopt(pid_t pid, const RunOptions& options, Streams streams);
  // Reaps the child once it has ended (or when it ends, with `block`).
  bool reap(bool block);
  // Kills and reaps a child still running; closes what is left.
  void end();

  pid_t pid_ = -1;
  common::proc::Pidfd pidfd_;
  bool own_group_ = false;
  bool reaped_ = false;
  std::string error_;
  RunResult result_;
  std::string input_text_;
  size_t written_ = 0;
  common::fd::Fd in_;       // the input text's pipe, until all of it is written
  common::fd::Fd case_in_;  // Input::Pipe
  common::fd::Fd out_, err_;  // captured
  common::fd::Fd held_;     // Output::Held and Full, until followed
  size_t filler_ = 0;
  std::unique_ptr<Follower> follower_;
};

}  // namespace testing_support
