#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

std::string vell_binary() { return VELL_BINARY; }

common::process::Command vell_command(const std::vector<std::string>& args,
                                      const RunOptions& options) {
  auto cmd = common::process::command(vell_binary(), args);
  for (const auto& [name, value] : options.env) {
    if (value) {
      cmd.env.emplace_back(name, *value);
    } else {
      cmd.env_remove.push_back(name);
    }
  }
  if (options.cwd) cmd.cwd = *options.cwd;
  cmd.out = common::process::Stream::Null;
  cmd.err = common::process::Stream::Null;
  return cmd;
}

std::expected<common::process::Child, common::process::Error> start_vell(
    const std::vector<std::string>& args, const RunOptions& options) {
  return common::process::Child::start(vell_command(args, options));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (options.stdout_closed) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    if (options.stdin_file) {
      int in = ::open(options.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    }
    if (options.address_space) {
      rlimit limit{*options.address_space, *options.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    }
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    if (::poll(p, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (p[k].fd == in_fd) {
        ssize_t w = ::write(in_fd, options.stdin_text.data() + written,
                            options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = options.stdin_text.size();
        if (written >= options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[k].fd != fds[i]) continue;
        char buf[65536];
        ssize_t r = ::read(fds[i], buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  for (int fd : fds) if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

RunResult run_vell(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{vell_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

PartsRead read_in_parts(std::vector<std::string> args, const RunOptions& options, size_t most) {
  static const std::regex read_on(
      R"(\n\[Bytes [0-9]+ to [0-9]+ of [0-9]+ shown\. Read on: "\$VELL" ([^\]\n]*)\]\n$)");
  PartsRead read;
  while (read.parts.size() < most) {
    read.parts.push_back(run_vell(args, options));
    const RunResult& part = read.parts.back();
    if (part.status != 0) return read;
    std::smatch m;
    if (!std::regex_search(part.out, m, read_on)) {
      read.joined += part.out;
      read.complete = true;
      return read;
    }
    read.joined += part.out.substr(0, static_cast<size_t>(m.position(0)));
    args.clear();
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) {
      if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
        word = word.substr(1, word.size() - 2);
      }
      args.push_back(word);
    }
  }
  return read;
}

RunResult run_vell_measured(const std::vector<std::string>& args, const RunOptions& options) {
  char file[] = "/tmp/vell-peak-XXXXXX";
  int fd = ::mkstemp(file);
  if (fd < 0) return {};
  ::close(fd);
  std::vector<std::string> argv{VELL_TEST_HELPER, "peak", file, vell_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run(argv, options);
  std::ifstream in(file);
  if (!(in >> result.peak_kib)) result.peak_kib = -1;
  ::unlink(file);
  return result;
}

}  // namespace testing_support
