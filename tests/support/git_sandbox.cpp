#include "support/git_sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testing_support {

std::filesystem::path fake_bin(const std::string& name) {
  return std::filesystem::path(VELL_TEST_DATA) / "bin" / name;
}

std::vector<int> run_forked(int n, const std::function<int(int)>& body) {
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) children.push_back(Child::fork([&, i] { return body(i); }));
  std::vector<int> statuses;
  for (auto& child : children) {
    auto ended = child.wait();
    statuses.push_back(ended && ended->signal == 0 ? ended->status : -1);
  }
  return statuses;
}

GitSandbox::GitSandbox() {
  std::filesystem::create_directories(*this / "home");
  auto set = [&](const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  };
  set("HOME", (*this / "home").string());
  set("GIT_CONFIG_GLOBAL", "/dev/null");
  set("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME",
                           "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  // Keeps git from walking up out of the sandbox into a repository that
  // happens to hold the temporary folder.
  set("GIT_CEILING_DIRECTORIES", path().parent_path().string());
}

namespace {

// The list of the fake git's escaped grandchildren, in the sandbox.
std::filesystem::path escaped_list(const GitSandbox& box) { return box / "fake-git-escaped"; }

}  // namespace

GitSandbox::~GitSandbox() {
  // A case leaves nothing running: the fake git's grandchildren that left
  // its session end with the sandbox, each once it is known to be one of
  // them (its environment names this sandbox's list).
  std::ifstream in(escaped_list(*this));
  std::string mark = "VELL_FAKE_GIT_ESCAPED=" + escaped_list(*this).string() + '\0';
  for (pid_t pid; in >> pid;) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (read_file("/proc/" + std::to_string(pid) + "/environ").find(mark) != std::string::npos) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
  }
  while (!env_.empty()) env_.pop_back();  // restore in reverse order
}

std::string GitSandbox::git(const std::filesystem::path& cwd,
                            const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git", "-C", cwd.string(), "-c", "user.name=Test Author",
                                "-c", "user.email=author@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
  return r.out;
}

void GitSandbox::make_repo(const std::filesystem::path& repo, const std::string& subject) const {
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "README", "hello\n");
  git(repo, {"add", "README"});
  git(repo, {"commit", "-q", "-m", subject});
}

void GitSandbox::fake_first_on_path(const std::string& folder) {
  std::string path = fake_bin(folder).string();
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("VELL_FAKE_GIT_ESCAPED", escaped_list(*this).c_str()));
}

}  // namespace testing_support
