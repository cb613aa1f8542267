#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <expected>
#include <string_view>
#include <utility>

#include "common/process.h"

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using common::fd::Fd;

// This process's environment with `changes` applied, as NAME=VALUE texts.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Where `program` is found on the PATH of `env`, as execvp(3) looks; the
// name itself when it holds a slash or is found nowhere.
std::string resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return program;
    start = colon + 1;
  }
}

// Both ends of a close-on-exec pipe, or false.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The three streams of a child about to start: for each, the child's own
// end (a pipe end, a file opened here, or none: this process's own), and the
// other end of a pipe that the case keeps.
struct Child::Streams {
  struct Ends {
    Fd child;
    Fd ours;
    size_t filler = 0;  // bytes already in the pipe (Output::Full)
  };
  Ends in, out, err;

  static std::expected<Streams, std::string> of(const RunOptions& options) {
    auto in = input(options);
    if (!in) return std::unexpected(in.error());
    auto out = output(options.out, options.out_file);
    if (!out) return std::unexpected(out.error());
    auto err = output(options.err, options.err_file);
    if (!err) return std::unexpected(err.error());
    return Streams{std::move(*in), std::move(*out), std::move(*err)};
  }
  // The child has its ends once it runs; left here, they would hold its
  // pipes open.
  void started() {
    in.child.close();
    out.child.close();
    err.child.close();
  }

 private:
  static std::expected<Ends, std::string> output(Output kind,
                                                 const std::optional<std::filesystem::path>& file) {
    Ends ends;
    switch (kind) {
      case Output::Inherit:
        return ends;
      case Output::Null:
      case Output::File: {
        const char* path = kind == Output::File && file ? file->c_str() : "/dev/null";
        ends.child = Fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!ends.child) return std::unexpected(failed(std::string("cannot open ") + path));
        return ends;
      }
      default:
        break;
    }
    if (!make_pipe(ends.ours, ends.child)) return std::unexpected(failed("no pipe for its output"));
    if (kind == Output::Closed) ends.ours.close();  // the reader is gone before the child starts
    if (kind == Output::Full) {
      ::fcntl(ends.child.get(), F_SETFL, O_NONBLOCK);
      std::string brim(65536, '#');
      for (ssize_t n; (n = ::write(ends.child.get(), brim.data(), brim.size())) > 0;) {
        ends.filler += static_cast<size_t>(n);
      }
      ::fcntl(ends.child.get(), F_SETFL, 0);
    }
    return ends;
  }

  static std::expected<Ends, std::string> input(const RunOptions& options) {
    Ends ends;
    if (options.stdin_file) {
      ends.child = Fd(::open(options.stdin_file->c_str(), O_RDONLY | O_CLOEXEC));
      if (!ends.child) return std::unexpected(failed("cannot open " + *options.stdin_file));
      return ends;
    }
    if (options.in == Input::Inherit) return ends;
    if (!make_pipe(ends.child, ends.ours)) return std::unexpected(failed("no pipe for its input"));
    if (options.in == Input::Pipe && options.stdin_nonblocking) {
      ::fcntl(ends.child.get(), F_SETFL, ::fcntl(ends.child.get(), F_GETFL) | O_NONBLOCK);
    }
    return ends;
  }
};

namespace {

// A write to an input whose reader has gone fails with EPIPE instead of
// ending the suite; a child started from a program gets the default back.
void ignore_broken_pipes() {
  static const bool ignored = (common::process::ignore_broken_pipe(), true);
  (void)ignored;
}

// A posix_spawn setup that is undone when it goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Child Child::start(const std::vector<std::string>& argv, const RunOptions& options) {
  ignore_broken_pipes();
  Child child;
  if (argv.empty()) {
    child.error_ = "no program";
    return child;
  }
  auto streams = Streams::of(options);
  if (!streams) {
    child.error_ = streams.error();
    child.result_.status = 126;
    return child;
  }
  if (options.cwd && ::access(options.cwd->c_str(), X_OK) != 0) {
    child.error_ = failed("cannot enter " + *options.cwd);
    child.result_.status = 126;
    return child;
  }
  // Another user and a bound on the address space come from programs that
  // set them and then run the rest of their words in the same process.
  std::vector<std::string> words = argv;
  if (options.user) {
    words.insert(words.begin(), {"setpriv", "--reuid=" + std::to_string(options.user->uid),
                                 "--regid=" + std::to_string(options.user->gid),
                                 "--clear-groups", "--"});
  }
  if (options.address_space) {
    std::string bound = std::to_string(*options.address_space);
    words.insert(words.begin(), {"prlimit", "--as=" + bound + ":" + bound, "--"});
  }
  std::vector<std::string> env = environment_with(options.env);
  std::string program = resolve(words[0], env);
  if (options.arg0 && !options.user && !options.address_space) words[0] = *options.arg0;
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& w : words) argv_ptrs.push_back(w.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // As a shell starts a program: no signal ignored, none blocked (or every
  // one, for a witness), no descriptor of ours but its three streams.
  SpawnSetup s;
  auto stream = [&](const Fd& end, int target) {
    if (end) posix_spawn_file_actions_adddup2(&s.actions, end.get(), target);
  };
  stream(streams->in.child, 0);
  stream(streams->out.child, 1);
  stream(streams->err.child, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t defaults, mask;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  if (options.block_signals) {
    ::sigfillset(&mask);
  } else {
    ::sigemptyset(&mask);
  }
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);
  pid_t pid = -1;
  // Returns once the program runs, or with the reason it could not; the
  // child that failed is already reaped then.
  int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv_ptrs.data(),
                         env_ptrs.data());
  if (rc != 0) {
    child.error_ = "cannot run " + argv[0] + ": " + std::strerror(rc);
    child.result_.status = 127;
    return child;
  }
  child.adopt(pid, options, std::move(*streams));
  return child;
}

Child Child::fork(const std::function<int()>& body, const RunOptions& options) {
  ignore_broken_pipes();
  Child child;
  auto streams = Streams::of(options);
  if (!streams) {
    child.error_ = streams.error();
    return child;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    child.error_ = failed("fork");
    return child;
  }
  if (pid == 0) {
    if (options.own_group) ::setpgid(0, 0);
    // The copy keeps this process's descriptors, but not the case's ends of
    // its own pipes, which would hold them open.
    streams->in.ours.close();
    streams->out.ours.close();
    streams->err.ours.close();
    auto place = [](Fd& end, int target) {
      if (!end) return;
      if (end.get() == target) {
        end.release();
        ::fcntl(target, F_SETFD, 0);
      } else if (::dup2(end.get(), target) != target) {
        ::_exit(126);
      }
      end.close();
    };
    place(streams->in.child, 0);
    place(streams->out.child, 1);
    place(streams->err.child, 2);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    int status = 99;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  if (options.own_group) ::setpgid(pid, pid);  // whichever of the two comes first
  child.adopt(pid, options, std::move(*streams));
  return child;
}

void Child::adopt(pid_t pid, const RunOptions& options, Streams streams) {
  streams.started();
  Fd in = std::move(streams.in.ours);
  Fd out = std::move(streams.out.ours);
  Fd err = std::move(streams.err.ours);
  pid_ = pid;
  own_group_ = options.own_group;
  pidfd_ = common::proc::Pidfd::open(static_cast<uint32_t>(pid));
  if (options.in == Input::Pipe && !options.stdin_file) {
    case_in_ = std::move(in);
  } else if (in && !options.stdin_text.empty()) {
    // An empty text is an input closed at once: `in` closes as it goes.
    input_text_ = options.stdin_text;
    in_ = std::move(in);
    ::fcntl(in_.get(), F_SETFL, O_NONBLOCK);
  }
  if (options.out == Output::Capture) out_ = std::move(out);
  if (options.err == Output::Capture) err_ = std::move(err);
  if (options.out == Output::Follow) follower_ = std::make_unique<Follower>(std::move(out));
  if (options.out == Output::Held || options.out == Output::Full) {
    held_ = std::move(out);
    filler_ = streams.out.filler;
  }
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  end();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  own_group_ = other.own_group_;
  reaped_ = std::exchange(other.reaped_, false);
  error_ = std::move(other.error_);
  result_ = std::move(other.result_);
  input_text_ = std::move(other.input_text_);
  written_ = std::exchange(other.written_, 0);
  in_ = std::move(other.in_);
  case_in_ = std::move(other.case_in_);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  held_ = std::move(other.held_);
  filler_ = std::exchange(other.filler_, 0);
  follower_ = std::move(other.follower_);
  return *this;
}

Child::~Child() { end(); }

void Child::end() {
  if (pid_ > 0 && !reaped_) {
    kill();
    reap(true);
  }
  follower_.reset();
  in_.close();
  case_in_.close();
  out_.close();
  err_.close();
  held_.close();
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  // Unreaped, the child still pins its id and that of the group it leads.
  if (own_group_) return ::kill(-pid_, sig) == 0;
  return signal_alone(sig);
}

bool Child::signal_alone(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  if (pidfd_) return pidfd_.signal(sig);
  return ::kill(pid_, sig) == 0;
}

bool Child::reap(bool block) {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  reaped_ = true;
  if (r == pid_) {
    if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
      result_.status = 128 + result_.signal;
    }
  }
  // What it wrote to a followed or held output is all in the pipe now.
  if (!follower_ && held_) follower_ = std::make_unique<Follower>(std::move(held_), filler_);
  if (follower_) result_.out = follower_->finish();
  return true;
}

bool Child::ended() { return reap(false); }

void Child::follow() {
  if (held_ && !follower_) follower_ = std::make_unique<Follower>(std::move(held_), filler_);
}

bool Child::collect(Clock::time_point deadline, bool kill_at_deadline) {
  char buf[65536];
  for (;;) {
    // Input the child will never read is dropped with it.
    if (reaped_) in_.close();
    if (reaped_ && !out_ && !err_) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!kill_at_deadline) return reaped_;
      result_.timed_out = true;
      kill();
      reap(true);
      out_.close();
      err_.close();
      return true;
    }
    pollfd p[4];
    int n = 0;
    if (out_) p[n++] = {out_.get(), POLLIN, 0};
    if (err_) p[n++] = {err_.get(), POLLIN, 0};
    if (in_) p[n++] = {in_.get(), POLLOUT, 0};
    bool watching = !reaped_ && pidfd_;
    if (watching) p[n++] = {pidfd_.get(), POLLIN, 0};
    // Without a pidfd, the end is looked for every few milliseconds.
    long long wait_ms = std::min<long long>(left.count(), INT_MAX);
    if (!reaped_ && !watching) wait_ms = std::min<long long>(wait_ms, 5);
    if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      return reaped_;
    }
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (watching && p[k].fd == pidfd_.get()) {
        reap(false);
      } else if (in_ && p[k].fd == in_.get()) {
        ssize_t w = ::write(in_.get(), input_text_.data() + written_, input_text_.size() - written_);
        if (w > 0) written_ += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN) || written_ >= input_text_.size()) in_.close();
      } else {
        bool is_out = out_ && p[k].fd == out_.get();
        Fd& from = is_out ? out_ : err_;
        ssize_t r = ::read(from.get(), buf, sizeof buf);
        if (r > 0) {
          (is_out ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          from.close();
        }
      }
    }
    if (!watching) reap(false);
  }
}

std::optional<RunResult> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!collect(Clock::now() + limit, false)) return std::nullopt;
  return result_;
}

int Child::wait_status(std::chrono::milliseconds limit) {
  auto ended = wait(limit);
  return ended ? ended->status : -1;
}

RunResult Child::stop(int sig, std::chrono::milliseconds limit) {
  signal(sig);
  return run_to_end(limit);
}

RunResult Child::run_to_end(std::chrono::milliseconds limit) {
  if (pid_ > 0) collect(Clock::now() + limit, true);
  return result_;
}

}  // namespace testing_support
