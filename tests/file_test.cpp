/*
 * Exercises atomic_write_string in a temporary folder made for each test. One test writes twice in
 * sequence and checks content, mode and a missing parent folder; the other lets forked writers
 * race on one path while the parent reads it. Both list the folder afterwards to catch leftovers
 * beside the target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

class File : public ::testing::Test {
 protected:
  TempDir t;
  // Must stay below t, because members initialise in declaration order.
  std::filesystem::path h = t.path();
};

TEST_F(File, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  auto target = h / "cursor";
  ASSERT_TRUE(common::file::atomic_write_string(target, "one"));
  ASSERT_TRUE(common::file::atomic_write_string(target, "two"));
  EXPECT_EQ(testing_support::read_file(target), "two");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(h)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = h / "no-such-folder" / "cursor";
  EXPECT_FALSE(common::file::atomic_write_string(missing, "x"));
  EXPECT_FALSE(std::filesystem::exists(h / "no-such-folder"));
}

TEST_F(File, ConcurrentAtomicWritersNeverTearAFile) {
  auto target = h / "record.json";
  // Length and letter both differ, so a mix of two writes equals neither string.
  const std::string a(200000, 'a'), b(100000, 'b');
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) {
        // _exit skips the exit handlers and stdio buffers the child copied from the parent.
        if (!common::file::atomic_write_string(target, (k % 2) ? a : b)) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < 400; ++i) {
    std::string got = testing_support::read_file(target);
    // The first reads can come before a child has written anything.
    if (!got.empty()) {
      ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size();
    }
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The children have been waited for, so no write is still in progress.
  for (auto& e : std::filesystem::directory_iterator(h)) {
    EXPECT_EQ(e.path().filename(), "record.json") << "left behind: " << e.path();
  }
}

}  // namespace
