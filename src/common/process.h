#pragma once

// Child processes. A child is described by a `Command` (argument vector,
// never a shell; environment pairs on top of ours; what its standard streams
// are) and then run. A child gets its own process group unless it shares our
// terminal, so that a kill also reaches what it started itself. It is killed
// only through a handle that still names it: a pidfd where the kernel has
// them, else a pid that we have not reaped yet (an unreaped child keeps its
// pid from being reused).
//
// Calling sequence for the common case:
//   auto cmd = common::process::command("git", {...});
//   cmd.input = "...";  cmd.time_limit = 2000ms;
//   auto out = common::process::run(cmd);
// For a child that must be watched or killed while it runs:
//   auto child = Child::start(cmd);  ...  child->communicate(deadline)
//   or child->kill(); child->wait();

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include "common/fd.h"
#include "common/proc.h"

namespace common::process {

// A pair replaces the variable of the same name in the child's environment;
// every other variable of ours is passed on unchanged (unless a command's
// `unset_prefixes` drops it).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What becomes of one standard stream of the child.
enum class Stream {
  Capture,  // a pipe that the caller drains
  Null,     // the null device
  Inherit,  // the caller's own stream
};

struct Command {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  EnvPairs env;
  // Variables of ours whose names begin with one of these are not passed on
  // (the pairs of `env` still are).
  std::vector<std::string> unset_prefixes;
  // Variables of ours that the child does not get (applied before `env`).
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;  // none: the caller's
  // Written to a pipe on the child's standard input, which is then closed
  // (the empty text gives an empty input). None: `stdin_mode` decides.
  std::optional<std::string> input;
  Stream stdin_mode = Stream::Null;  // Capture is treated as Null
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  // Bounds the whole run, from the start of the child to the collection of
  // its output. When it passes, the child's process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
  // A process group of its own (so that a kill reaches its descendants).
  // A child that shares our terminal should stay in ours instead.
  bool own_group = true;
  // With `own_group`: once the child has ended, what is left of its process
  // group is killed before the child is reaped (its unreaped id still pins
  // the group), so that nothing it left running in the background outlives
  // it.
  bool end_group_on_exit = false;
  // At most this many bytes of each captured output are kept; the rest is
  // read and dropped (`Output::out_cut`, `err_cut`), so that a child that
  // floods its output neither fills our memory nor blocks on a full pipe.
  size_t capture_limit = SIZE_MAX;
};

// A command with every other field at its default (null input, both
// outputs captured, no time limit).
inline Command command(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

struct ExitStatus {
  int code = -1;   // the exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Something that a wait on a child watches besides the child: each time
// `fd` (a pidfd of another process, say; -1 for none) turns readable, and
// at least every `every`, `ended` is asked whether the child must end. Once
// it answers true the child's process group gets SIGTERM, so that it ends
// through its own path, and the wait goes on for at most `grace` before the
// group is killed.
struct Watch {
  int fd = -1;
  std::chrono::milliseconds every{1000};
  std::function<bool()> ended;
  std::chrono::milliseconds grace{5000};
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // the time limit passed and the child was killed
  bool stopped = false;    // a stop signal came and the child was killed
  bool watch_ended = false;  // the watch asked the child to end
  std::string out;         // raw bytes of standard output (when captured)
  std::string err;         // raw bytes of standard error (when captured)
  bool out_cut = false;    // more came than `capture_limit` kept
  bool err_cut = false;
  // Set when `input` was not written whole: the child stopped reading (EPIPE)
  // or ended first, or the write failed.
  std::error_code input_error;
};

struct Error {
  enum class Kind {
    SpawnFailed,  // the program could not be started
    Io,           // waiting for the child or reading its output failed
  };
  Kind kind;
  std::error_code code;
  std::string message() const;
};

// A started child. Destroying a child that has not been waited for kills
// its process group and reaps it, so no zombie is left behind.
class Child {
 public:
  [[nodiscard]]
  static std::expected<Child, Error> start(const Command& cmd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Writes `input` (when the command asked for an input pipe) while draining
  // both captured outputs, until the child has been reaped or `deadline`
  // passes; at the deadline the process group is killed and the child
  // reaped. Output that the child left in the pipes is collected; a
  // grandchild that keeps the pipes open does not hold this call up.
  // With `stop_mask` (from `catch_stop_signals`) the waits take stop
  // signals, and one that came kills the process group as the deadline does.
  // With `watch`, the wait also ends the child when the watch says so.
  [[nodiscard]]
  std::expected<Output, Error> communicate(
      std::optional<std::chrono::steady_clock::time_point> deadline,
      const sigset_t* stop_mask = nullptr, const Watch* watch = nullptr);

  // Sends SIGKILL to the child's process group while the child is not yet
  // reaped; does nothing afterwards.
  void kill();
  // The same with `sig`.
  void signal(int sig);
  // Blocks until the child has ended and reaps it.
  [[nodiscard]]
  std::expected<ExitStatus, std::error_code> wait();
  // Reaps the child when it has ended; nothing while it runs.
  [[nodiscard]]
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits for the child's end until `deadline` and reaps it; nothing when it
  // still runs then. Signals that come meanwhile do not end the wait.
  [[nodiscard]]
  std::expected<std::optional<ExitStatus>, std::error_code> wait_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  Child() = default;

  // Reaps the child, which has ended (or ends, when `block`), killing its
  // group first when the command asked for it; nothing while it runs.
  [[nodiscard]]
  std::expected<std::optional<ExitStatus>, std::error_code> reap(bool block);

  pid_t pid_ = -1;
  bool own_group_ = true;
  bool end_group_on_exit_ = false;
  proc::Pidfd pidfd_;
  bool reaped_ = false;
  ExitStatus status_;
  std::string input_;
  size_t capture_limit_ = SIZE_MAX;
  fd::Fd in_, out_, err_;
};

// Runs `cmd` to its end (or its time limit, or a stop signal when
// `stop_mask` is given; see `communicate`) and collects its output.
[[nodiscard]]
std::expected<Output, Error> run(const Command& cmd, const sigset_t* stop_mask = nullptr);

// Starts `program` with `args`, our environment plus `env` (without the
// variables named in `remove`) and our own standard input, output and
// error, in our process group; the error is the one that kept it from
// starting.
[[nodiscard]]
std::expected<Child, std::error_code> start_inherit_stdio(
    const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::vector<std::string>& remove = {});
// The same, then waits for it and returns how it ended.
[[nodiscard]]
std::expected<ExitStatus, std::error_code> spawn_and_wait_inherit_stdio(
    const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::vector<std::string>& remove = {});

// Sends `sig` to the process group led by `pid` (or to `pid` alone when it
// leads none), but only when `pid` is a child of this process that has not
// been reaped, so that a recycled id is never hit. Refuses 0, 1, our own id
// and ids above INT_MAX. True when the signal was sent. Only sound while no
// other thread may reap that child meanwhile; safe in a signal handler.
bool signal_child_group(uint64_t pid, int sig);

// Writes to a reader that went away fail with EPIPE instead of ending the
// process by SIGPIPE, so a command always finishes what it began in the
// store. Children we start get the default back (the spawn resets it).
void ignore_broken_pipe();

// Stop signals set one flag (`stop_requested`) instead of ending the
// process, so that a run ends through its normal path (cleaning up what it
// holds). A process takes them in one of two ways, once, at its start; both
// ignore SIGPIPE (`ignore_broken_pipe`).
//
// SIGTERM, SIGINT and SIGHUP, held back: they are blocked, and the caller
// waits with the mask returned here (ppoll, or a listener's `wait_mask`), so
// a stop signal is taken only inside a wait, which it ends at once, and can
// never slip in between a look at the flag and the wait.
sigset_t catch_stop_signals();
// SIGTERM and SIGINT, taken at any time (a system call they interrupt goes
// on), for a process whose stop must reach the child it waits for at once
// (the psyche wrapper): each passes SIGTERM on to the group of the child
// named by a `PassStopTo`. Its waits go through `wait_unless_stopped`.
void catch_stop_signals_passing_on();
// Whether a stop signal came since the process began to catch them.
bool stop_requested();
// Takes a stop signal held back since `catch_stop_signals` (`wait_mask` is
// what it returned), for a run about to start something long; then as
// `stop_requested`.
bool take_stop_signals(const sigset_t& wait_mask);

// While it lives, a stop signal is passed on to `child`, a child of ours
// just started; a stop that came already is passed on at once. Sent as by
// `signal_child_group`, so once the child is reaped nobody is hit. One at a
// time.
class PassStopTo {
 public:
  explicit PassStopTo(pid_t child);
  ~PassStopTo();
  PassStopTo(const PassStopTo&) = delete;
  PassStopTo& operator=(const PassStopTo&) = delete;
};

// For a process that took `catch_stop_signals_passing_on`: waits until one
// of `fds` has an event (their `revents` say which) or `deadline` passes,
// unless a stop came; one that comes meanwhile ends the wait at once, and
// none can slip in between the look at the flag and the wait. Whether no
// stop came.
bool wait_unless_stopped(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline);

// Asks the system to send `signal` to this process when its parent ends.
void signal_on_parent_death(int signal);

// Our environment without the variables named by `unset_prefixes` and
// those named exactly in `remove`, with `pairs` applied, as NAME=VALUE texts.
std::vector<std::string> merged_environment(const EnvPairs& pairs,
                                            const std::vector<std::string>& unset_prefixes = {},
                                            const std::vector<std::string>& remove = {});

// Starts `cmd` detached: in a session of its own (so that neither our
// terminal nor a kill of our process group reaches it), standard input,
// output and error on the null device, no descriptor of ours beyond them;
// `input`, the stream modes, `own_group` and `time_limit` are not used. Gives
// its pid at once; the caller reaps it with `reap_if_exited`.
[[nodiscard]]
std::expected<pid_t, Error> spawn_detached(const Command& cmd);

// Reaps `pid`, a child of ours, when it has ended. True when it is gone
// (reaped now, or not our child any more); false while it runs.
bool reap_if_exited(pid_t pid);

}  // namespace common::process
