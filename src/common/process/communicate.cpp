// Feeding a child and draining its output in one poll loop, bounded by a
// deadline. The child's exit is watched through its pidfd (or, on kernels
// without pidfds, by asking every few milliseconds), so the loop ends when
// the child is reaped even while a grandchild still holds the pipes open.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/fd.h"
#include "common/process.h"
#include "common/try.h"
#include "common/wait.h"

namespace common::process {

using fd::Fd;
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t CHUNK = 65536;
// A reaped child's output is all in the pipe buffer; more than this after
// the child is gone can only come from a grandchild that keeps writing.
constexpr size_t MAX_DRAIN_AFTER_EXIT = 16 * CHUNK;
constexpr int FALLBACK_TICK_MS = 10;

// Writing into a pipe whose reader is gone raises SIGPIPE. Blocking it on
// this thread turns that into EPIPE, and a SIGPIPE left pending by us is
// consumed before the mask is restored, so the rest of the process never
// sees it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

void set_nonblocking(const Fd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Where a captured output goes: at most `keep` bytes of it.
struct Sink {
  std::string& text;
  bool& cut;
  size_t keep;
  void take(const char* data, size_t n) {
    size_t room = keep - std::min(keep, text.size());
    if (n > room) cut = true;
    text.append(data, std::min(n, room));
  }
};

// Reads what is available now, at most `limit` bytes. False once the stream
// is finished (end of file or an error), true while it may still deliver.
bool read_available(Fd& fd, Sink sink, size_t limit = SIZE_MAX) {
  char buf[CHUNK];
  size_t taken = 0;
  while (taken < limit) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      sink.take(buf, static_cast<size_t>(r));
      taken += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return true;
    fd.close();
    return false;
  }
  return true;
}

// One wait for `fds`, `timeout_ms` at most (none when negative); with
// `stop_mask`, stop signals are taken only here.
std::expected<wait::Woke, std::error_code> wait_for(std::span<pollfd> fds, int timeout_ms,
                                                    const sigset_t* stop_mask) {
  std::optional<Clock::time_point> until;
  if (timeout_ms >= 0) until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return wait::until(fds, until, stop_mask);
}

int poll_timeout(std::optional<Clock::time_point> deadline, bool tick) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
  }
  if (tick && (ms < 0 || ms > FALLBACK_TICK_MS)) ms = FALLBACK_TICK_MS;
  return ms;
}

}  // namespace

std::expected<Output, Error> Child::communicate(std::optional<Clock::time_point> deadline,
                                               const sigset_t* stop_mask, const Watch* watch) {
  SigpipeGuard sigpipe_guard;
  Output result;
  Sink out_sink{result.out, result.out_cut, capture_limit_};
  Sink err_sink{result.err, result.err_cut, capture_limit_};
  size_t written = 0;
  if (in_.valid() && input_.empty()) in_.close();
  set_nonblocking(in_);
  set_nonblocking(out_);
  set_nonblocking(err_);

  auto io_error = [](int err) {
    return std::unexpected(Error{Error::Kind::Io, std::error_code(err, std::generic_category())});
  };

  auto next_look = Clock::now();
  bool watch_fd_seen = false;
  while (!reaped_) {
    if (watch && !result.watch_ended && Clock::now() >= next_look) {
      next_look = Clock::now() + watch->every;
      if (watch->ended && watch->ended()) {
        result.watch_ended = true;
        signal(SIGTERM);
        auto end_by = Clock::now() + watch->grace;
        if (!deadline || *deadline > end_by) deadline = end_by;
      }
    }
    bool stopped = stop_mask && stop_requested();
    if (stopped || (deadline && Clock::now() >= *deadline)) {
      (stopped ? result.stopped : result.timed_out) = true;
      in_.close();
      kill();
      auto st = wait();
      if (!st) return io_error(st.error().value());
      break;
    }
    pollfd fds[5];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1, pid_at = -1, watch_at = -1;
    if (in_.valid()) { in_at = n; fds[n++] = {in_.get(), POLLOUT, 0}; }
    if (out_.valid()) { out_at = n; fds[n++] = {out_.get(), POLLIN, 0}; }
    if (err_.valid()) { err_at = n; fds[n++] = {err_.get(), POLLIN, 0}; }
    if (pidfd_.valid()) { pid_at = n; fds[n++] = {pidfd_.get(), POLLIN, 0}; }
    int timeout = poll_timeout(deadline, !pidfd_.valid());
    if (watch && !result.watch_ended) {
      // A pidfd stays readable once its process has ended: after one look
      // on its word, the ticks alone go on.
      if (watch->fd >= 0 && !watch_fd_seen) { watch_at = n; fds[n++] = {watch->fd, POLLIN, 0}; }
      auto until = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now()).count();
      int look = until < 0 ? 0 : static_cast<int>(std::min<long long>(until, INT32_MAX));
      if (timeout < 0 || timeout > look) timeout = look;
    }
    auto woke = wait_for(std::span(fds, static_cast<size_t>(n)), timeout, stop_mask);
    if (!woke) return io_error(woke.error().value());
    if (*woke == wait::Woke::Signal) continue;
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::write(in_.get(), input_.data() + written, input_.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that went away (EPIPE) just ends the input.
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        result.input_error = fd::last_error();
        in_.close();
      } else if (written >= input_.size()) {
        in_.close();
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) read_available(out_, out_sink);
    if (err_at >= 0 && fds[err_at].revents != 0) read_available(err_, err_sink);
    if (watch_at >= 0 && fds[watch_at].revents != 0) {
      watch_fd_seen = true;
      next_look = Clock::now();
    }
    if (pid_at < 0 || fds[pid_at].revents != 0) {
      auto st = try_wait();
      if (!st) return io_error(st.error().value());
    }
  }
  // The child is gone: take what it left in the pipes, then stop listening.
  if (in_.valid() && written < input_.size() && !result.input_error) {
    result.input_error = std::make_error_code(std::errc::broken_pipe);
  }
  if (out_.valid()) read_available(out_, out_sink, MAX_DRAIN_AFTER_EXIT);
  if (err_.valid()) read_available(err_, err_sink, MAX_DRAIN_AFTER_EXIT);
  in_.close();
  out_.close();
  err_.close();
  result.status = status_;
  return result;
}

std::expected<Output, Error> run(const Command& cmd, const sigset_t* stop_mask) {
  // The deadline is fixed before the child starts, so that writing its
  // input and reading its output both count against the limit.
  std::optional<Clock::time_point> deadline;
  if (cmd.time_limit) deadline = Clock::now() + *cmd.time_limit;
  TRY_ASSIGN(auto child, Child::start(cmd));
  return child.communicate(deadline, stop_mask);
}

}  // namespace common::process
