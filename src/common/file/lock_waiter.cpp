// One thread blocked in flock per taken lock file, shared by this process's
// waits for it.

#include "common/file/lock_waiter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/file.h"
#include "common/try.h"

namespace common::file::lock_waiter {
namespace {

using Clock = std::chrono::steady_clock;

// Every field is under `waiters_mutex`. The thread and each caller waiting
// on it hold the waiter; the last one to let go frees it.
struct Waiter {
  dev_t dev = 0;
  ino_t ino = 0;
  fd::Fd fd;  // the thread's own description of the file
  pthread_cond_t ready;
  Clock::time_point since;  // when the thread began to block
  bool done = false;        // flock returned: the lock, or `error`
  bool taken = false;       // a caller has the lock
  bool thread_gone = false;
  int error = 0;
  int callers = 0;
  Waiter* next = nullptr;  // the list of waiters still blocked
};

pthread_mutex_t waiters_mutex = PTHREAD_MUTEX_INITIALIZER;
Waiter* blocked = nullptr;

void unlink(Waiter* w) {
  for (Waiter** at = &blocked; *at != nullptr; at = &(*at)->next) {
    if (*at == w) {
      *at = w->next;
      return;
    }
  }
}

Waiter* find(const struct stat& id) {
  for (Waiter* w = blocked; w != nullptr; w = w->next) {
    if (w->dev == id.st_dev && w->ino == id.st_ino) return w;
  }
  return nullptr;
}

// Under the mutex. A lock got and never taken is let go as its descriptor
// closes.
void free_if_unused(Waiter* w) {
  if (!w->thread_gone || w->callers > 0) return;
  ::pthread_cond_destroy(&w->ready);
  delete w;
}

void* block_for_lock(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  int rc;
  while ((rc = ::flock(w->fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  int error = rc == 0 ? 0 : errno;
  ::pthread_mutex_lock(&waiters_mutex);
  unlink(w);
  w->done = true;
  w->error = error;
  w->thread_gone = true;
  ::pthread_cond_broadcast(&w->ready);
  free_if_unused(w);
  ::pthread_mutex_unlock(&waiters_mutex);
  return nullptr;
}

// A forked copy of this process has none of its threads: it forgets their
// waiters, whose descriptors it closes, or its copy would keep a lock
// they get later.
void before_fork() { ::pthread_mutex_lock(&waiters_mutex); }
void after_fork_in_parent() { ::pthread_mutex_unlock(&waiters_mutex); }
void after_fork_in_child() {
  for (Waiter* w = blocked; w != nullptr; w = w->next) ::close(w->fd.release());
  blocked = nullptr;
  ::pthread_mutex_unlock(&waiters_mutex);
}

pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;
void add_fork_handlers() {
  ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// Under the mutex: a new waiter for the file, blocking on `fd`.
std::expected<Waiter*, std::error_code> start(fd::Fd fd, const struct stat& id) {
  auto* w = new (std::nothrow) Waiter;
  if (w == nullptr) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
  ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  ::pthread_cond_init(&w->ready, &attr);
  ::pthread_condattr_destroy(&attr);
  w->dev = id.st_dev;
  w->ino = id.st_ino;
  w->fd = std::move(fd);
  w->since = Clock::now();
  // The thread takes no signal: those are for the caller's own handling.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  int started = ::pthread_create(&thread, nullptr, block_for_lock, w);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started != 0) {
    ::pthread_cond_destroy(&w->ready);
    delete w;
    return std::unexpected(std::error_code(started, std::generic_category()));
  }
  ::pthread_detach(thread);
  w->next = blocked;
  blocked = w;
  return w;
}

timespec monotonic(Clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC, the clock the condition waits on.
  auto since_epoch = at.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
}

std::chrono::milliseconds since(Clock::time_point begun) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
}

}  // namespace

std::expected<fd::Fd, std::error_code> wait_for(const std::filesystem::path& file, int flags,
                                                const struct stat& id,
                                                std::chrono::milliseconds wait) {
  ::pthread_once(&fork_handlers, add_fork_handlers);
  Clock::time_point begun = Clock::now();
  fd::Fd spare;  // a description for a waiter this call starts
  ::pthread_mutex_lock(&waiters_mutex);
  std::expected<fd::Fd, std::error_code> result;
  for (;;) {
    Waiter* w = find(id);
    if (w == nullptr) {
      if (!spare) {
        ::pthread_mutex_unlock(&waiters_mutex);
        auto opened = fd::Fd::open(file, flags, 0600);
        ::pthread_mutex_lock(&waiters_mutex);
        if (!opened) {
          result = std::unexpected(opened.error());
          break;
        }
        spare = std::move(*opened);
        continue;  // another wait may have started one meanwhile
      }
      auto started = start(std::move(spare), id);
      if (!started) {
        result = std::unexpected(started.error());
        break;
      }
      w = *started;
    }
    // Waiting counts from when this process began to wait for the lock: a
    // holder that kept it through a whole wait already most likely keeps it
    // through this one, and each later wait would cost the caller all of it
    // again.
    Clock::time_point first = std::min(begun, w->since);
    Clock::time_point until = std::min(begun + wait, std::max(begun, w->since + wait));
    timespec deadline = monotonic(until);
    ++w->callers;
    while (!w->done) {
      if (::pthread_cond_timedwait(&w->ready, &waiters_mutex, &deadline) == ETIMEDOUT) break;
    }
    --w->callers;
    bool done = w->done;
    int error = w->error;
    if (done && error == 0 && !w->taken) {
      w->taken = true;
      result = std::move(w->fd);
      free_if_unused(w);
      break;
    }
    // A waiter left without callers lets the lock go as soon as it gets it.
    free_if_unused(w);
    if (error != 0) {
      result = std::unexpected(std::error_code(error, std::generic_category()));
      break;
    }
    if (!done || Clock::now() >= until) {
      result = std::unexpected(lock_held(since(first)));
      break;
    }
    // Another wait of this process took the lock: this one waits on for the
    // next release, on a waiter of its own.
  }
  ::pthread_mutex_unlock(&waiters_mutex);
  return result;
}

}  // namespace common::file::lock_waiter
