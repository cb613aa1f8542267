#pragma once

// Real child processes for the tests of the messaging core: forked copies of
// the test binary that run one function and exit, a start gate that releases
// them together, and ids of processes and ports that are certainly dead.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/protocol.h"

namespace testing_support {

// Runs `body` in a forked child whose exit status is its return value (99
// when it throws). The child never returns into the test.
pid_t fork_child(const std::function<int()>& body);

// Waits for a forked child: its exit status, or 128 + signal. A child still
// running after `limit` is killed and counts as status 124.
int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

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
  ~SignalWitness();
  SignalWitness(const SignalWitness&) = delete;
  SignalWitness& operator=(const SignalWitness&) = delete;
  pid_t pid() const { return pid_; }
  // Whether a signal has reached it: one pending, or it stopped or ended.
  bool signalled() const;

 private:
  pid_t pid_ = -1;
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

// Both ends of one real TCP connection over 127.0.0.1.
struct LoopbackPair {
  common::protocol::Socket client;
  common::protocol::Socket server;
};
LoopbackPair loopback_pair();

}  // namespace testing_support
