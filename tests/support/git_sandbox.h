#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace testing_support {

// A temporary folder in which real git runs without the user's home or
// configuration: a fresh home whose store is the folder's `zek`, HOME and
// git's global and system configuration all point into the folder (or
// nowhere); `git` gives commits a fixed identity.
class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::filesystem::path& path() const { return home_.folder().path(); }
  std::filesystem::path operator/(const std::string& name) const { return home_.folder() / name; }
  std::filesystem::path zek_home() const { return home_.path(); }

  // Runs real git with `args` in `cwd`; the test fails when git does.
  std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args) const;
  // A fresh repository on branch "main" with one commit whose subject is
  // `subject`.
  void make_repo(const std::filesystem::path& repo, const std::string& subject = "first") const;

  // Puts `folder` (below tests/bin) first on PATH for the sandbox's life.
  void fake_first_on_path(const std::string& folder);

 private:
  FreshHome home_{"zek"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Forks `n` children at once; child `i` runs `body(i)` and exits with its
// result. Gives the children's exit statuses (-1 for a child that did not
// exit normally), in order.
std::vector<int> run_forked(int n, const std::function<int(int)>& body);

// The folder of the fake programs (tests/bin/NAME).
std::filesystem::path fake_bin(const std::string& name);

}  // namespace testing_support
