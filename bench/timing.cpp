/*
 * Runs child processes and turns their wall times into figures. time_once joins start and
 * wait_status and drops failed runs; callers collect its durations, pass them to summarize and
 * print the result through format.
 */
#include "timing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bench {

pid_t start(const Child& child) {
  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from holding the write end of its own input, which would stop it
  // from ever seeing end of file. The dup2 copy on descriptor 0 does not carry the flag.
  if (!child.stdin_text.empty() && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in[0] >= 0 ? in[0] : null_fd, 0);
    ::dup2(child.stdout_fd >= 0 ? child.stdout_fd : null_fd, 1);
    ::dup2(null_fd, 2);
    // A failure after the fork shows up as exit status 127 in wait_status, not as -1 from here.
    if (!child.cwd.empty() && ::chdir(child.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : child.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "bench: fork failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (in[0] >= 0) {
    ::close(in[0]);
    // A child that exits without reading its input must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    const char* p = child.stdin_text.data();
    size_t left = child.stdin_text.size();
    // The whole text is written before returning, so input larger than the pipe holds blocks until
    // the child reads. A write error just ends the feeding, and the exit status decides.
    while (left > 0) {
      ssize_t w = ::write(in[1], p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::close(in[1]);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

std::optional<Clock::duration> time_once(const Child& child) {
  // The time includes the fork and feeding the input, not just the child's own run.
  auto t0 = Clock::now();
  pid_t pid = start(child);
  if (pid < 0) return std::nullopt;
  int status = wait_status(pid);
  auto elapsed = Clock::now() - t0;
  if (status != 0) {
    std::fprintf(stderr, "bench: %s exited with status %d\n", child.argv[0].c_str(), status);
    return std::nullopt;
  }
  return elapsed;
}

Summary summarize(std::vector<Clock::duration> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  size_t n = samples.size();
  // With n = 4 this averages samples[1] and samples[2].
  s.median_us = n % 2 ? us(samples[n / 2]) : (us(samples[n / 2 - 1]) + us(samples[n / 2])) / 2;
  // For n = 200 the rank is 198, so index 197 is taken; for n = 10 it is 10, the slowest sample.
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99_us = us(samples[std::max<size_t>(rank, 1) - 1]);
  double total = 0;
  for (auto d : samples) total += us(d);
  s.mean_us = total / static_cast<double>(n);
  return s;
}

std::string format(const Summary& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "median_us=%.1f p99_us=%.1f mean_us=%.1f n=%zu", s.median_us,
                s.p99_us, s.mean_us, s.count);
  return buf;
}

}  // namespace bench
