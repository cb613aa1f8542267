#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "common/types.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using namespace common::types;

ProcessTable chain(std::initializer_list<std::tuple<uint32_t, uint32_t, const char*>> rows) {
  ProcessTable t;
  for (auto [pid, parent, name] : rows) t[pid] = ProcessRow{parent, {name}};
  return t;
}

TEST(ParentPid, WalkRules) {
  // Ancestor named claude (any case, as a substring) is answered.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "self"}, {9, 8, "bash"}, {8, 1, "Claude.exe"}}), 10),
            8u);
  // A node process with a claude argv[0] base name.
  ProcessTable node = chain({{10, 9, "self"}, {9, 1, "node"}});
  node[9].names.push_back("claude");
  EXPECT_EQ(find_claude_ancestor(node, 10), 9u);
  // The own name is never tested; without a match the immediate parent wins.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "claude"}, {9, 1, "bash"}, {1, 0, "init"}}), 10), 9u);
  // Parent 0 ends the walk; absent when the process is not in the table.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 0, "self"}}), 10), std::nullopt);
  EXPECT_EQ(find_claude_ancestor(chain({}), 10), std::nullopt);
  // A cycle ends the walk without repeating a process.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "a"}, {9, 10, "b"}}), 10), 9u);
  // An exited immediate parent is still the fallback.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "self"}}), 10), 9u);
}

TEST(ParentPid, TestsAtMostTenAncestors) {
  ProcessTable t;
  for (uint32_t p = 100; p > 80; --p) t[p] = ProcessRow{p - 1, {"sh"}};
  t[90].names = {"claude"};  // the tenth ancestor of 100
  EXPECT_EQ(find_claude_ancestor(t, 100), 90u);
  t[90].names = {"sh"};
  t[89].names = {"claude"};  // the eleventh
  EXPECT_EQ(find_claude_ancestor(t, 100), 99u);
}

TEST(ParentPid, RealTreeFindsClaude) {
  testing_support::TempDir t;
  auto claude = t / "claude";
  std::filesystem::copy_file("/bin/sh", claude);
  auto report = t / "report";
  std::string script = std::string("echo $$; sh -c '\"") + VELL_TEST_HELPER +
                       "\" parent-pid \"" + report.string() + "\"; true'; true";
  auto r = testing_support::run({claude.string(), "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::read_file(report) + "\n", r.out);
}

TEST(Liveness, EdgePids) {
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(static_cast<uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(is_process_alive(4294967295u));
  EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getpid())));
}

TEST(Liveness, ZombieAndReapedChildAreDead) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Unreaped, the child is a zombie.
  EXPECT_TRUE(testing_support::eventually([&] { return !is_process_alive(static_cast<uint32_t>(pid)); }));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(is_process_alive(static_cast<uint32_t>(pid)));
}

}  // namespace
