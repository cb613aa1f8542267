#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/machine_scale.h"

namespace testing_support {

struct RunResult {
  int status = -1;      // exit status; 128 + signal when killed by a signal
  std::string out;      // standard output
  std::string err;      // standard error
  bool timed_out = false;
  long peak_kib = -1;   // peak resident memory in KiB, from `run_vell_measured`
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
  // A bound on a hang; grows on a slow machine.
  std::chrono::milliseconds timeout = machine_scale::hang_bound(std::chrono::seconds(60));
  // Standard output is a pipe whose reader has already gone (`| head -n0`).
  bool stdout_closed = false;
};

// Runs `argv` (argv[0] is the program path) as a real child process, feeding
// `stdin_text` and capturing both output streams. The child starts with the
// default signal handling a shell gives it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built `vell` binary with `args`.
RunResult run_vell(const std::vector<std::string>& args, const RunOptions& options = {});
// The same, measured: the run's peak resident memory comes in `peak_kib`
// (-1 when it could not be read). A child starts with its parent's peak, so
// `vell` runs as the child of a small helper process, not of this binary.
RunResult run_vell_measured(const std::vector<std::string>& args, const RunOptions& options = {});

// The built `vell` with `args` as a command in the environment and folder
// of `options`, both outputs on the null device.
common::process::Command vell_command(const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// Starts the built `vell` with `args` in the background (the environment and
// folder of `options`; its output discarded), for a process that a test
// watches while it runs: a wrapper, a stream poll.
std::expected<common::process::Child, common::process::Error> start_vell(
    const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built `vell` binary.
std::string vell_binary();

// A long output read in parts as the model reads it: `args` run, then the
// command that each part's last line names ("[Bytes A to B of N shown. Read
// on: "$VELL" WORDS]", a word in single quotes or bare), until a part has no
// such line, a run fails or `most` parts have come. `joined`: the parts
// without those lines and the line feed before each, run together.
struct PartsRead {
  std::vector<RunResult> parts;
  std::string joined;
  bool complete = false;  // the last part named no command and its run succeeded
};
PartsRead read_in_parts(std::vector<std::string> args, const RunOptions& options = {},
                        size_t most = 100);

// Asks `condition` every 25 ms until it holds or `limit` has passed; its
// last answer. The default is a bound on a hang, grown on a slow machine.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = machine_scale::hang_bound(std::chrono::seconds(30)));

}  // namespace testing_support
