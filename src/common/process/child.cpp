// Owning a started child: waiting, reaping and killing it by a handle that
// still names it.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/fd.h"
#include "common/process.h"
#include "common/wait.h"

namespace common::process {
namespace {

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {.code = info.si_status, .signal = 0};
  return {.code = -1, .signal = info.si_status};
}

void send_kill(pid_t pid, bool group, const proc::Pidfd& pidfd) {
  if (group) ::kill(-pid, SIGKILL);
  if (pidfd.valid() && pidfd.signal(SIGKILL)) return;
  ::kill(pid, SIGKILL);
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "spawn failed: " + code.message();
    case Kind::Io:
      return code.message();
  }
  return code.message();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      end_group_on_exit_(other.end_group_on_exit_),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      input_(std::move(other.input_)),
      capture_limit_(other.capture_limit_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

void Child::kill() {
  // Until we reap it, the child's id (and the group id it leads) cannot be
  // given to another process, so the id is still ours to signal.
  if (pid_ <= 0 || reaped_) return;
  send_kill(pid_, own_group_, pidfd_);
}

void Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (own_group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::reap(bool block) {
  if (reaped_) return status_;
  int hang = block ? 0 : WNOHANG;
  bool end_group = end_group_on_exit_ && own_group_;
  siginfo_t info{};
  // Asked first without reaping: until the reap the child's id names its
  // group and nobody else's.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                  WEXITED | hang | (end_group ? WNOWAIT : 0)) != 0) {
    if (errno != EINTR) return std::unexpected(fd::last_error());
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  if (end_group) {
    ::kill(-pid_, SIGKILL);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0) {
      if (errno != EINTR) return std::unexpected(fd::last_error());
    }
  }
  reaped_ = true;
  status_ = status_from(info);
  return status_;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  return **status;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() { return reap(false); }

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // Without a pidfd the end is looked for every few milliseconds.
  constexpr std::chrono::milliseconds TICK{10};
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended || Clock::now() >= deadline) return ended;
    pollfd fds[] = {{pidfd_.get(), POLLIN, 0}};
    size_t n = pidfd_.valid() ? 1 : 0;
    auto until = n == 1 ? deadline : std::min(deadline, Clock::now() + TICK);
    if (auto woke = wait::until(std::span(fds, n), until); !woke) {
      return std::unexpected(woke.error());
    }
  }
}

bool reap_if_exited(pid_t pid) {
  if (pid <= 0) return true;
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // ECHILD: not ours (any more)
  }
}

namespace {

// Whether `pid` may be signalled as a child of ours: never 0, 1, ourselves or
// an id beyond INT_MAX, and only while nobody has reaped it.
std::optional<pid_t> unreaped_child(uint64_t pid) {
  if (pid == 0 || pid == 1 || pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return std::nullopt;
  // WNOWAIT leaves the child waitable: this only asks whether `pid` is a
  // child of ours that nobody has reaped, which pins the id to it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

bool signal_child_group(uint64_t pid, int sig) {
  auto p = unreaped_child(pid);
  if (!p) return false;
  ::kill(::getpgid(*p) == *p ? -*p : *p, sig);
  return true;
}

void signal_on_parent_death(int signal) {
  (void)::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal));
}

}  // namespace common::process
