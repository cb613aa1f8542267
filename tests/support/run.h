#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/machine_scale.h"

namespace testing_support {

// Runs `argv` (argv[0] is the program path) as a real child process to its
// end or `timeout`, feeding `stdin_text` and capturing both output streams
// (unless `options` says otherwise). The child starts with the default
// signal handling a shell gives it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built `vell` binary with `args`.
RunResult run_vell(const std::vector<std::string>& args, const RunOptions& options = {});
// The same, measured: the run's peak resident memory comes in `peak_kib`
// (-1 when it could not be read). A child starts with its parent's peak, so
// `vell` runs as the child of a small helper process, not of this binary.
RunResult run_vell_measured(const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built `vell` binary.
std::string vell_binary();
// The built `vell` with `args`, as an argument vector.
std::vector<std::string> vell_argv(const std::vector<std::string>& args);

// `options` for a process that a test watches while it runs in the
// background (a wrapper, a stream poll): its input and output the null
// device, a process group of its own.
RunOptions background(RunOptions options);
// Starts the built `vell` with `args` so.
Child start_vell(const std::vector<std::string>& args, const RunOptions& options = {});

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
