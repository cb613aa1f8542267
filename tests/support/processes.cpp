#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/file.h"

namespace testing_support {

std::vector<pid_t> processes_of_home(const std::filesystem::path& home) {
  std::string needle = "ZEK_HOME=" + home.string();
  needle.push_back('\0');
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A zombie has no environment left to read; one that does is running.
    if (env.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

uint32_t dead_pid() {
  Child child = Child::fork([] { return 0; });
  (void)child.wait();
  return static_cast<uint32_t>(child.pid());
}

uint16_t unused_port() {
  auto sock = common::protocol::listen_loopback(1);
  if (!sock) std::abort();
  auto addr = common::protocol::local_address(*sock);
  if (!addr) std::abort();
  return addr->port;
}

StartGate::StartGate() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StartGate::~StartGate() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void StartGate::wait() {
  ::close(write_fd_);
  write_fd_ = -1;
  char c;
  while (::read(read_fd_, &c, 1) < 0 && errno == EINTR) {
  }
}

void StartGate::open() {
  ::close(write_fd_);
  write_fd_ = -1;
}

LoopbackPair loopback_pair() {
  using namespace common::protocol;
  auto listener = listen_loopback(1);
  if (!listener) std::abort();
  auto addr = local_address(*listener);
  if (!addr) std::abort();
  auto client = connect_with_timeout(*addr, std::chrono::seconds(2));
  if (!client) std::abort();
  for (int i = 0; i < 400; ++i) {
    if (auto server = accept_connection(*listener)) return {std::move(*client), std::move(*server)};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::abort();
}

SignalWitness::SignalWitness()
    : sleep_(Child::start({"sleep", "300"}, {.out = Output::Inherit,
                                               .err = Output::Inherit,
                                               .in = Input::Inherit,
                                               .block_signals = true})) {}

bool SignalWitness::signalled() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  bool running = false;
  bool pending = false;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) {
      size_t at = line.find_first_not_of(" \t", 6);
      running = at != std::string::npos && std::string_view("RSD").contains(line[at]);
    } else if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      pending |= line.find_first_not_of("0 \t", 7) != std::string::npos;
    }
  }
  return !running || pending;
}

bool no_children_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

Child hold_lock(const std::filesystem::path& lock_file) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  auto holder = Child::fork([&] {
    auto lock = common::file::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
    if (!lock || ::write(ready[1], "x", 1) != 1) return 1;
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char byte = 0;
  bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!held) return {};
  return holder;
}

}  // namespace testing_support
