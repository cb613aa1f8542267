// Side-file locks around the read-modify-write of one record.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "common/fd.h"
#include "common/file.h"
#include "common/try.h"

namespace common::file {

std::expected<FileLock, std::error_code> FileLock::acquire(const path& lock_file,
                                                           std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto fd, fd::Fd::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_folder(const path& dir,
                                                                  std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto fd, fd::Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return lock(std::move(fd), wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_blocking(const path& lock_file) {
  TRY_ASSIGN(auto fd, fd::Fd::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fd::last_error());
  }
  return FileLock(std::move(fd));
}

namespace {

// One bounded wait for a lock, shared by the caller and the thread that
// blocks in flock for it. The caller gives up at its deadline; the thread
// may still get the lock later, and then lets it go at once.
struct Waiter {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ready;
  fd::Fd fd;
  bool done = false;
  bool abandoned = false;
  int error = 0;
  int references = 2;  // the caller and the thread; the last one frees it
};

void drop(Waiter* w) {
  ::pthread_mutex_lock(&w->mutex);
  bool last = --w->references == 0;
  ::pthread_mutex_unlock(&w->mutex);
  if (last) {
    ::pthread_cond_destroy(&w->ready);
    delete w;
  }
}

void* block_for_lock(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  int rc;
  while ((rc = ::flock(w->fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  int error = rc == 0 ? 0 : errno;
  ::pthread_mutex_lock(&w->mutex);
  w->done = true;
  w->error = error;
  if (w->abandoned) w->fd = fd::Fd();  // closing it lets the lock go
  ::pthread_cond_signal(&w->ready);
  ::pthread_mutex_unlock(&w->mutex);
  drop(w);
  return nullptr;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::lock(fd::Fd fd,
                                                        std::chrono::milliseconds wait) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fd::last_error());
  // A caller that only asks whether the lock is free leaves no waiter behind.
  if (wait <= std::chrono::milliseconds(0)) {
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  // Taken: wait in a blocking flock, which the kernel wakes at the release,
  // on a thread of its own so that the wait stays bounded (a holder that
  // hangs cannot hang every later writer with it). Polling instead would be
  // unfair: a waiter that sleeps between looks loses each release to the
  // newcomers that ask at once, and runs out of time under a steady stream.
  auto* w = new (std::nothrow) Waiter;
  if (w == nullptr) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
  ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  ::pthread_cond_init(&w->ready, &attr);
  ::pthread_condattr_destroy(&attr);
  w->fd = std::move(fd);
  // The thread takes no signal: those are for the caller's own handling.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  int started = ::pthread_create(&thread, nullptr, block_for_lock, w);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started != 0) {
    w->references = 1;
    drop(w);
    return std::unexpected(std::error_code(started, std::generic_category()));
  }
  ::pthread_detach(thread);

  // steady_clock is CLOCK_MONOTONIC, the clock the condition waits on.
  auto at = std::chrono::steady_clock::now().time_since_epoch() + wait;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
  timespec deadline{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(at - seconds).count())};
  ::pthread_mutex_lock(&w->mutex);
  while (!w->done) {
    if (::pthread_cond_timedwait(&w->ready, &w->mutex, &deadline) == ETIMEDOUT) break;
  }
  std::expected<FileLock, std::error_code> result =
      std::unexpected(std::make_error_code(std::errc::timed_out));
  if (!w->done) {
    w->abandoned = true;
  } else if (w->error != 0) {
    result = std::unexpected(std::error_code(w->error, std::generic_category()));
  } else {
    result = FileLock(std::move(w->fd));
  }
  ::pthread_mutex_unlock(&w->mutex);
  drop(w);
  return result;
}

path record_lock_path(const path& record) {
  path lock = record;
  lock += ".lock";
  return lock;
}

}  // namespace common::file
