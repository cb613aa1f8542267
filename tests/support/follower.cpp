#include "support/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/file.h"

namespace testing_support {

Follower::Follower(common::fd::Fd from, size_t skip) : skip_(skip) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) == 0) {
    stop_read_ = common::fd::Fd(stop[0]);
    stop_write_ = common::fd::Fd(stop[1]);
  }
  reader_ = std::thread([this, fd = std::move(from)]() mutable { read_on(std::move(fd)); });
}

Follower::~Follower() { finish(); }

void Follower::read_on(common::fd::Fd from) {
  char buf[65536];
  // Keeps what a read brought; false at the end of the pipe or an error.
  auto take = [&]() {
    ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = n == 0;
      grew_.notify_all();
      return false;
    }
    std::string_view got(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> hold(mutex_);
    size_t skipped = std::min(skip_, got.size());
    skip_ -= skipped;
    text_.append(got.substr(skipped));
    grew_.notify_all();
    return true;
  };
  for (;;) {
    pollfd p[2] = {{from.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, stop_read_ ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0 && !take()) return;
    if (p[1].revents != 0) {
      // Asked to stop: what is in the pipe now, then no more.
      ::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) | O_NONBLOCK);
      while (take()) {
      }
      return;
    }
  }
}

std::string Follower::text() {
  std::lock_guard<std::mutex> hold(mutex_);
  return text_;
}

size_t Follower::size() {
  std::lock_guard<std::mutex> hold(mutex_);
  return text_.size();
}

bool Follower::wait_for(const std::function<bool(const std::string& text)>& holds,
                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + limit;
  std::string seen;
  bool closed = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    seen = text_;
    closed = closed_;
  }
  for (;;) {
    // Asked outside the lock, so that the reader never waits for the answer.
    if (holds(seen)) return true;
    if (closed || Clock::now() >= until) return false;
    // A child that writes many short lines is looked at again once more has
    // come, but not sooner than a moment after the last look.
    auto not_before = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> hold(mutex_);
    grew_.wait_until(hold, until, [&] { return text_.size() != seen.size() || closed_; });
    grew_.wait_until(hold, not_before, [&] { return closed_; });
    seen = text_;
    closed = closed_;
  }
}

void Follower::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> hold(mutex_);
  while (std::chrono::steady_clock::now() < until) {
    size_t seen = text_.size();
    auto quiet_until = std::min(until, std::chrono::steady_clock::now() + quiet);
    if (!grew_.wait_until(hold, quiet_until, [&] { return text_.size() != seen; })) return;
  }
}

const std::string& Follower::finish() {
  if (reader_.joinable()) {
    if (stop_write_) {
      (void)common::file::write_all(stop_write_.get(), std::string_view("\0", 1));
    }
    reader_.join();
  }
  return text_;  // the reader has ended: no lock needed
}

}  // namespace testing_support
