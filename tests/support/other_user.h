#pragma once

// A second local user for a case that acts as someone else, and the built
// programs that user runs, copied where it can reach them: the checkout may
// lie in a folder only its owner enters (a root user's home, mode 0700).
// Only root can make a user; elsewhere `create` says why not, for the skip.
//
//   auto user = testing_support::OtherUser::create(case_folder / "u");
//   if (!user) GTEST_SKIP() << user.error();
//   auto bin = testing_support::copy_binaries(case_folder / "bin");
//   ASSERT_TRUE(bin) << bin.error();
//   user->run({bin->vell.string(), "setup", "x"}, options);

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

class OtherUser {
 public:
  // A new user whose home is `home` (created and given to it), named after
  // this process. Every folder above `home` up to the case's temporary
  // folder is opened to others (mode 0755) so that the user can reach it.
  static std::expected<OtherUser, std::string> create(const std::filesystem::path& home);
  // Ends every process of the user, then removes the user.
  ~OtherUser();
  OtherUser(OtherUser&& other) noexcept;
  OtherUser& operator=(OtherUser&&) = delete;
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }
  // Who a child runs as to be the user, with none of our groups
  // (`RunOptions::user`).
  UserIds ids() const { return {uid_, gid_}; }
  // `argv` run as the user.
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  // Kills every process the user runs.
  void end_processes() const;

 private:
  OtherUser() = default;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_;
};

// The programs a case runs as another user, copied into one folder.
struct ReachableBinaries {
  std::filesystem::path vell;        // the built `vell`
  std::filesystem::path helper;      // `vell_test_helper`
  std::filesystem::path claude_dir;  // holds the stand-in as `claude`
  // PATH with `claude_dir` first.
  std::string path_with_claude() const;
};
// Copies into `dir` (made; mode 0755, the copies 0755). Fails when some
// folder above `dir` is closed to others.
std::expected<ReachableBinaries, std::string> copy_binaries(const std::filesystem::path& dir);

}  // namespace testing_support
