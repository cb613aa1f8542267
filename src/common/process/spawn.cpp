// Starting a child: posix_spawn with an argument vector, its own process
// group, default signal dispositions and only the three standard
// descriptors, so that none of our sockets or files leak into it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "common/fd.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/try.h"

extern char** environ;

namespace common::process {

using fd::Fd;
namespace {

// A posix_spawn setup call's result: 0 or an errno value.
std::error_code spawn_error(int rc) { return std::error_code(rc, std::generic_category()); }

// The file actions and attributes of one spawn. Every call that fills them
// is checked: a child started without its folder or its descriptors set up
// as asked (git run in the wrong folder) is worse than no child.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  std::error_code init_error;
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
      init_error = spawn_error(rc);
      return;
    }
    actions_ready = true;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      init_error = spawn_error(rc);
      return;
    }
    attr_ready = true;
  }
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  bool actions_ready = false;
  bool attr_ready = false;
};

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fd::last_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Wires one standard descriptor of the child. `ours` receives the parent's
// end of a pipe, `theirs` the end that the child gets (closed after spawn).
std::error_code plan_stream(SpawnSetup& s, int target, Stream mode, Fd& ours, Fd& theirs) {
  switch (mode) {
    case Stream::Inherit:
      return {};
    case Stream::Null:
      return spawn_error(posix_spawn_file_actions_addopen(
          &s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
    case Stream::Capture: {
      auto p = make_pipe();
      if (!p) return p.error();
      if (target == 0) {
        ours = std::move(p->second);
        theirs = std::move(p->first);
      } else {
        ours = std::move(p->first);
        theirs = std::move(p->second);
      }
      return spawn_error(posix_spawn_file_actions_adddup2(&s.actions, theirs.get(), target));
    }
  }
  return {};
}

// The child's folder, its descriptors beyond the three standard ones
// closed, default signal handling, an empty signal mask, its own group when
// asked, and `extra` flags.
std::error_code plan_process(SpawnSetup& s, const Command& cmd, short extra = 0) {
  if (cmd.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.cwd->c_str())) {
      return spawn_error(rc);
    }
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return spawn_error(rc);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) return spawn_error(rc);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &empty)) return spawn_error(rc);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra;
  if (cmd.own_group) {
    if (int rc = posix_spawnattr_setpgroup(&s.attr, 0)) return spawn_error(rc);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return spawn_error(posix_spawnattr_setflags(&s.attr, flags));
}

}  // namespace

std::vector<std::string> merged_environment(const EnvPairs& pairs,
                                            const std::vector<std::string>& unset_prefixes,
                                            const std::vector<std::string>& remove) {
  std::map<std::string, size_t> replaced;
  for (size_t i = 0; i < pairs.size(); ++i) replaced[pairs[i].first] = i;
  std::set<std::string, std::less<>> dropped(remove.begin(), remove.end());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (replaced.contains(name) || dropped.contains(name)) continue;
    if (std::ranges::any_of(unset_prefixes, [&](const std::string& p) { return name.starts_with(p); })) {
      continue;
    }
    out.emplace_back(entry);
  }
  // The last pair of a name wins, as if they were applied in order.
  for (const auto& [name, index] : replaced) {
    out.push_back(name + "=" + pairs[index].second);
  }
  return out;
}

namespace {

std::unexpected<Error> spawn_failure(Error::Kind kind, std::error_code ec) {
  return std::unexpected(Error{kind, ec});
}

// Spawns the planned child with our environment (as `cmd` changes it).
std::expected<pid_t, Error> spawn_planned(SpawnSetup& s, const Command& cmd) {
  std::vector<std::string> env_text =
      merged_environment(cmd.env, cmd.unset_prefixes, cmd.env_remove);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{cmd.program};
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &s.actions, &s.attr, argv.data(),
                          envp.data());
  if (rc != 0) return spawn_failure(Error::Kind::SpawnFailed, spawn_error(rc));
  return pid;
}

}  // namespace

std::expected<Child, Error> Child::start(const Command& cmd) {
  if (cmd.program.empty()) return spawn_failure(Error::Kind::SpawnFailed, spawn_error(ENOENT));

  SpawnSetup s;
  if (s.init_error) return spawn_failure(Error::Kind::SpawnFailed, s.init_error);
  Child child;
  Fd in_theirs, out_theirs, err_theirs;
  Stream in_mode = cmd.input ? Stream::Capture
                             : (cmd.stdin_mode == Stream::Inherit ? Stream::Inherit : Stream::Null);
  for (auto [target, mode, ours, theirs] :
       {std::tuple{0, in_mode, &child.in_, &in_theirs},
        std::tuple{1, cmd.out, &child.out_, &out_theirs},
        std::tuple{2, cmd.err, &child.err_, &err_theirs}}) {
    if (auto ec = plan_stream(s, target, mode, *ours, *theirs)) {
      return spawn_failure(Error::Kind::Io, ec);
    }
  }
  if (auto ec = plan_process(s, cmd)) return spawn_failure(Error::Kind::SpawnFailed, ec);
  TRY_ASSIGN(auto pid, spawn_planned(s, cmd));

  child.pid_ = pid;
  child.own_group_ = cmd.own_group;
  child.end_group_on_exit_ = cmd.end_group_on_exit;
  child.pidfd_ = proc::Pidfd::open(static_cast<uint32_t>(pid));
  if (cmd.input) child.input_ = *cmd.input;
  child.capture_limit_ = cmd.capture_limit;
  return child;
}

std::expected<pid_t, Error> spawn_detached(const Command& cmd) {
  if (cmd.program.empty()) return spawn_failure(Error::Kind::SpawnFailed, spawn_error(ENOENT));
  SpawnSetup s;
  if (s.init_error) return spawn_failure(Error::Kind::SpawnFailed, s.init_error);
  Fd unused_ours, unused_theirs;  // the null device needs no pipe
  for (int target : {0, 1, 2}) {
    if (auto ec = plan_stream(s, target, Stream::Null, unused_ours, unused_theirs)) {
      return spawn_failure(Error::Kind::Io, ec);
    }
  }
  // A session of its own is a group of its own too.
  Command planned = cmd;
  planned.own_group = false;
  if (auto ec = plan_process(s, planned, POSIX_SPAWN_SETSID)) {
    return spawn_failure(Error::Kind::SpawnFailed, ec);
  }
  return spawn_planned(s, cmd);
}

std::expected<Child, std::error_code> start_inherit_stdio(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const EnvPairs& env,
                                                         const std::vector<std::string>& remove) {
  Command cmd = command(program, args);
  cmd.env = env;
  cmd.env_remove = remove;
  cmd.stdin_mode = Stream::Inherit;
  cmd.out = Stream::Inherit;
  cmd.err = Stream::Inherit;
  cmd.own_group = false;
  auto child = Child::start(cmd);
  if (!child) return std::unexpected(child.error().code);
  return std::move(*child);
}

std::expected<ExitStatus, std::error_code> spawn_and_wait_inherit_stdio(
    const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::vector<std::string>& remove) {
  auto child = start_inherit_stdio(program, args, env, remove);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace common::process
