// Throughput of the messaging core in a throw-away store: frames over
// loopback to one listener, spool inserts with 1 and 8 writer processes, and
// drains. Usage: messaging_bench [MESSAGES]   (default 2000)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/delivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/home.h"

namespace {

using namespace common;
using Clock = std::chrono::steady_clock;

void report(const char* what, int count, Clock::time_point start) {
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-58s %6d in %7.3f s = %9.0f/s\n", what, count, secs, count / secs);
}

// The result of `body` becomes the child's exit status. _exit skips the flush of stdio buffers
// copied by the fork, which would otherwise print the parent's pending text a second time.
pid_t fork_run(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// False as well when a signal ended the child, since only a normal exit with status 0 counts.
bool wait_ok(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child listening as `id` that takes `count` frames and exits; returns once
// it is registered.
pid_t start_listener(const std::string& id, int count) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  pid_t pid = fork_run([&] {
    auto l = listener::bind_perch_listener(id, std::chrono::milliseconds(500));
    // The byte goes out only after the bind succeeded, so the parent's read returns once frames
    // can be addressed to this listener.
    if (!l || ::write(ready[1], "r", 1) != 1) return 1;
    // Bounds the whole loop, not each accept, so that a lost frame cannot keep the child, and the
    // parent waiting for it, here for good.
    auto end = Clock::now() + std::chrono::minutes(5);
    for (int got = 0; got < count && Clock::now() < end;) {
      if (listener::accept_blocking_until(*l, end)) ++got;
    }
    return 0;
  });
  char c;
  if (::read(ready[0], &c, 1) != 1) std::exit(1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

void bench_frames(int n) {
  pid_t child = start_listener("bench-live", n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) common::delivery::deliver_body("bench-live", "bench", "frame body");
  // The clock stops when the listener has exited, so the figure covers taking the frames and not
  // just sending them.
  wait_ok(child);
  report("frames via deliver_body (lookup, connect, write)", n, start);

  child = start_listener("bench-raw", n);
  // The address is looked up once, before the clock starts, which leaves only connecting and
  // writing inside the timed loop.
  auto address = protocol::SocketAddress::parse(
      registry::lookup_address("bench-raw", vellary::vellary_dir()).value_or(""));
  start = Clock::now();
  for (int i = 0; i < n && address; ++i) {
    auto conn = protocol::connect_with_timeout(*address, std::chrono::seconds(2));
    if (conn) (void)protocol::write_message(*conn, "bench", "frame body");
  }
  wait_ok(child);
  report("frames via connect + write_message (no registry)", n, start);
}

void bench_inserts(int n, int writers, const char* what) {
  auto dir = vellary::vellary_dir();
  // The writer count is part of the id, so the runs with 1 and 8 writers fill separate spools.
  std::string id = "bench-spool-" + std::to_string(writers);
  (void)spool::open_spool(id, dir);
  auto start = Clock::now();
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    children.push_back(fork_run([&] {
      // Integer division gives every writer the same share: with n = 2001 and 8 writers each
      // inserts 250, and the report below counts 250 * 8 = 2000, not 2001.
      for (int i = 0; i < n / writers; ++i) {
        if (!spool::spool_message(id, "bench", "spooled body", dir)) return 1;
      }
      return 0;
    }));
  }
  for (pid_t c : children) wait_ok(c);
  report(what, n / writers * writers, start);
}

void bench_drains(int n) {
  auto dir = vellary::vellary_dir();
  // The spool is filled before the clock starts, so the insert cost stays out of the drain figure.
  for (int i = 0; i < n; ++i) (void)spool::spool_message("bench-drain", "bench", "body", dir);
  auto start = Clock::now();
  int taken = 0;
  while (true) {
    auto one = spool::drain_one("bench-drain", dir);
    // Ends the loop on a failed call as well as on an empty spool; `taken` holds the rows drained
    // until then.
    if (!one || !*one) break;
    ++taken;
  }
  report("drain_one until empty (one row per drain)", taken, start);

  // The loop above took the rows, so the second measurement needs a new fill.
  for (int i = 0; i < n; ++i) (void)spool::spool_message("bench-drain", "bench", "body", dir);
  start = Clock::now();
  // The callback accepts every batch it is handed, so no row is held back by a refusal.
  auto all = spool::pass_leading("bench-drain", dir, true, nullptr,
                                 [](std::span<const spool::SpoolRow>) { return true; });
  report("pass_leading of a full spool (rows per second)", all ? int(all->rows) : 0, start);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, so such an argument falls back to 2000, as zero
  // and negative counts do.
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0) n = 2000;
  std::string home = (std::filesystem::temp_directory_path() / "vell-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on `home` names the directory that was made.
  // ZEK_HOME has to be set before the first benchmark, and the forked children inherit it.
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("ZEK_HOME", home.c_str(), 1);
  std::printf("messaging bench, %d messages per figure, store %s\n", n, home.c_str());
  bench_frames(n);
  bench_inserts(n, 1, "spool inserts, 1 writer process");
  bench_inserts(n, 8, "spool inserts, 8 writer processes");
  bench_drains(n);
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed cleanup leaves the
  // exit status at 0.
  std::filesystem::remove_all(home, ec);
  return 0;
}
