#pragma once

// What the tests of the messaging core need around their child processes
// (which `Child`, support/child.h, starts): a start gate that releases
// forked children together, the processes of a store, a child that keeps
// the signals sent to it, and ids of processes and ports that are certainly
// dead.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/protocol.h"
#include "support/child.h"

namespace testing_support {

// Every running process whose environment names `home` as ZEK_HOME: what a
// test started and what those started in turn, however detached.
std::vector<pid_t> processes_of_home(const std::filesystem::path& home);

// The id of a process that has just ended and been reaped.
uint32_t dead_pid();

// True when this process has no child left, ended or not.
bool no_children_left();

// A child standing in for a process that must not be signalled: a `sleep`
// that blocks every signal it can, so that one sent to it stays pending
// where /proc shows it (SIGKILL and SIGSTOP, which it cannot block, end or
// stop it). Killed and reaped when it goes.
class SignalWitness {
 public:
  SignalWitness();  // returns once the child runs `sleep`
  pid_t pid() const { return sleep_.pid(); }
  // Whether a signal has reached it: one pending, or it stopped or ended.
  bool signalled() const;

 private:
  Child sleep_;
};

// A port on 127.0.0.1 on which nothing listens (it was bound and released).
uint16_t unused_port();

// A barrier for forked children: each child calls `wait()`, which returns
// once the parent has called `open()` and every child has reached the gate.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  void wait();  // in a child
  void open();  // in the parent, after forking every child

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Another process holding the lock of `lock_file` (as `FileLock` takes it)
// until it is ended; it holds it once this returns. No child when it could
// not take it.
Child hold_lock(const std::filesystem::path& lock_file);

// Both ends of one real TCP connection over 127.0.0.1.
struct LoopbackPair {
  common::protocol::Socket client;
  common::protocol::Socket server;
};
LoopbackPair loopback_pair();

}  // namespace testing_support
