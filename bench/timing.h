#pragma once

// Shared by the benchmark drivers: start a child the way a hook or a shell
// would (fork and exec, no shell), time it on the monotonic clock, and sum
// up many timings. The drivers print figures; they never judge them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Child {
  std::vector<std::string> argv;  // argv[0] is a path or a name on PATH
  std::string stdin_text;         // fed through a pipe; /dev/null when empty
  int stdout_fd = -1;             // where stdout goes; /dev/null when -1
  std::string cwd;                // where it runs; ours when empty
};

// Starts `child` without waiting; the pid, or -1 with a message on stderr.
pid_t start(const Child& child);

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid);

// Runs `child` to its end; the wall time, or nothing (with a message on
// stderr naming the command) when it did not exit with status 0.
std::optional<Clock::duration> time_once(const Child& child);

struct Summary {
  double median_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  size_t count = 0;
};

// Median, 99th percentile (nearest rank) and mean of `samples`.
Summary summarize(std::vector<Clock::duration> samples);

// "median_us=… p99_us=… mean_us=… n=…": the line the bench script parses.
std::string format(const Summary& s);

}  // namespace bench
