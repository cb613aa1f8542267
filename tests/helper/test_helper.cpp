// Cases that need a fresh process of their own (a warning printed once per
// process, a real process tree), run by the tests that check them:
//   vell_test_helper two-stamps DIR    stamps DIR twice; warnings on stderr
//   vell_test_helper parent-pid FILE   writes what get_parent_pid answers
//   vell_test_helper two-ensures       ensure_seed, then an agent worktree;
//                                      status 0 when both say git is missing
//   vell_test_helper peak FILE PROG ARGS...
//                                      runs PROG as its child, writes the
//                                      child's peak resident KiB into FILE and
//                                      ends with its status: a child starts
//                                      with its parent's peak, and this small
//                                      process's is not the test binary's
//   vell_test_helper push PORT TEXT    sends TEXT as one raw frame to
//                                      127.0.0.1:PORT and waits for the
//                                      listener's close; prints "taken" (a
//                                      receipt), "refused" or "unconfirmed"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <string_view>

#include "common/git.h"
#include "common/proc.h"
#include "common/protocol.h"
#include "common/text.h"
#include "common/tracked.h"

namespace {

int two_ensures() {
  using Kind = common::tracked::TrackedError::Kind;
  auto first = common::tracked::ensure_seed();
  auto second = common::tracked::ensure_agent_worktree("a1");
  bool ok = !first && first.error().kind == Kind::GitUnavailable && !second &&
            second.error().kind == Kind::GitUnavailable;
  return ok ? 0 : 1;
}

int peak(const char* file, char** argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  if (pid < 0) return 126;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  std::ofstream(file) << usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A raw frame, as any local program can send one: the payload as given
// plus the frame's line feed, no sender line added.
int push(const char* port_text, const char* text) {
  using namespace common::protocol;
  auto port = common::text::parse_u64(port_text);
  if (!port || *port > 65535) return 2;
  auto conn = connect_with_timeout(SocketAddress::loopback(static_cast<uint16_t>(*port)),
                                   std::chrono::seconds(5));
  // A listener may reset the connection as soon as it is made, before the
  // connect has looked at it: a refusal, as against no listener at all.
  if (!conn) {
    std::cout << (conn.error().code == ECONNRESET ? "refused\n" : "unconnected\n");
    return 1;
  }
  // A reset before the frame is written is a refusal too.
  if (!write_message(*conn, "", text)) {
    std::cout << "refused\n";
    return 1;
  }
  WaitBudget budget(std::chrono::seconds(20));
  Receipt r = await_receipt(*conn, budget);
  std::cout << (r == Receipt::Taken ? "taken" : r == Receipt::Refused ? "refused" : "unconfirmed")
            << "\n";
  return r == Receipt::Taken ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "two-stamps" && argc == 3) {
    common::git::stamp_in(argv[2]);
    common::git::stamp_in(argv[2]);
    return 0;
  }
  if (what == "parent-pid" && argc == 3) {
    std::ofstream(argv[2]) << common::proc::get_parent_pid().value_or(0);
    return 0;
  }
  if (what == "two-ensures" && argc == 2) return two_ensures();
  if (what == "peak" && argc > 3) return peak(argv[2], argv + 3);
  if (what == "push" && argc == 4) return push(argv[2], argv[3]);
  std::cerr << "usage: vell_test_helper two-stamps DIR | parent-pid FILE | two-ensures | "
               "peak FILE PROG ARGS... | push PORT TEXT\n";
  return 2;
}
