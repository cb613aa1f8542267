#pragma once

// Child processes for the stress and fault tests, safe to start from many
// threads at once: posix_spawn with a prepared environment (nothing runs
// between fork and exec), standard input from a file, output to a
// descriptor. The tests kill these children at will, so each is waited for
// by pid.

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace stress {

namespace fs = std::filesystem;

// This process's environment with ZEK_HOME replaced by `home`.
inline std::vector<std::string> environment_for(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZEK_HOME=", 9) != 0) env.emplace_back(*e);
  }
  env.push_back("ZEK_HOME=" + home.string());
  return env;
}

// A fresh home for a case that runs the binary: ZEK_HOME points at it, in
// this process and in `env` for the children, and no wrapper is pretended;
// `t` is a folder outside it.
struct BinaryHome {
  testing_support::TempDir t;
  testing_support::FreshHome fresh;
  fs::path home = fresh.path();
  testing_support::ScopedEnv env_wrapper{"VELL_UNDER_WRAPPER", nullptr};
  std::vector<std::string> env = environment_for(home);
  fs::path dir = home / "vellary";
};

struct Spawn {
  std::vector<std::string> args;  // after the binary's name
  fs::path stdin_file;            // empty: /dev/null
  int stdout_fd = -1;             // -1: /dev/null
  int stderr_fd = -1;             // -1: /dev/null
};

// Starts the built `vell`; the pid, or -1.
inline pid_t spawn_vell(const Spawn& s, const std::vector<std::string>& env) {
  std::string binary = testing_support::vell_binary();
  std::vector<char*> argv{binary.data()};
  std::vector<std::string> args = s.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string in = s.stdin_file.empty() ? "/dev/null" : s.stdin_file.string();
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (s.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, s.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (s.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, s.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status, or 128 + the signal that ended the child.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child whose standard output is collected by a thread until it closes.
class Followed {
 public:
  Followed(std::vector<std::string> args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawn_vell({std::move(args), {}, fds[1]}, env);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(mutex_);
        out_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Followed() { stop(SIGKILL); }
  Followed(const Followed&) = delete;
  Followed& operator=(const Followed&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig`, waits for the child and its output; what it printed.
  const std::string& stop(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      status_ = wait_exit(pid_);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return out_;  // the reader has ended: no lock needed
  }
  int status() const { return status_; }
  // Bytes printed so far, while the child runs.
  size_t printed_bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_.size();
  }
  // What it printed so far, while it runs.
  std::string printed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
  }
  // Waits (up to `limit`) until the output has stopped growing for `quiet`.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    size_t last = printed_bytes();
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size_t now = printed_bytes();
      if (now != last) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
        return;
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

// Adds how often each numbered message "m-S-J." occurs in `text` to `seen`.
inline void count_messages(const std::string& text, std::map<std::string, int>& seen) {
  static const std::regex numbered("m-[0-9]+-[0-9]+\\.");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), numbered);
       it != std::sregex_iterator(); ++it) {
    ++seen[it->str()];
  }
}

// Waits, up to `limit`, until each of `expected` is in `seen` (counted from
// earlier output) or in what `poll` has printed: a row is marked taken
// before its line is out, so an empty spool alone does not say so.
inline void wait_printed(Followed& poll, const std::map<std::string, int>& seen,
                         const std::vector<std::string>& expected, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::map<std::string, int> now = seen;
    count_messages(poll.printed(), now);
    bool all = true;
    for (const auto& m : expected) all = all && now.contains(m);
    if (all || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Bodies of the rows of `id` still waiting in its spool, those a killed
// poll left in hand (`delivered` 2) included.
inline std::vector<std::string> pending_bodies(const fs::path& home, const std::string& id) {
  std::vector<std::string> out;
  auto db_path = home / "vellary" / id / "spool.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered IN (0, 2)", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace stress
