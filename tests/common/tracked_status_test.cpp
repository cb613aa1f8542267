/*
 * Checks the report on the tracked worktrees: first the parsers that turn git's text listings into
 * records, then `doctor_status`, which is run against a real repository. The parser tests use
 * fixed text and no sandbox. The status test takes one agent through clean, dirty, committed and
 * deleted, so each step builds on the files the step before left.
 */
#include <gtest/gtest.h>

#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "support/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using testing_support::GitSandbox;
using testing_support::write_file;
using tracked::RawWorktreeEntry;
using tracked::WorktreeScope;
using tracked::WorktreeState;

TEST(TrackedStatusParse, WorktreeListing) {
  auto two = tracked::parse_worktree_porcelain(
      "worktree /t/seed\nbare\n\nworktree /t/agents/a1\nHEAD 0123\nbranch refs/heads/a-a1\n\n");
  // The fields are path, branch, bare and prunable; a bare entry has no branch line, hence the
  // `nullopt`.
  EXPECT_EQ(two, (std::vector<RawWorktreeEntry>{{"/t/seed", std::nullopt, true, false},
                                                {"/t/agents/a1", "refs/heads/a-a1", false, false}}));
  // CRLF pairs and no blank line at the end.
  auto crlf = tracked::parse_worktree_porcelain(
      "worktree /t/seed\r\nbare\r\n\r\nworktree /t/agents/a1\r\nbranch refs/heads/a-a1");
  EXPECT_EQ(crlf, two);
  auto prunable = tracked::parse_worktree_porcelain(
      "worktree /t/seed\nbare\n\nworktree /t/agents/gone\nbranch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n\nbranch refs/heads/x\n");
  ASSERT_EQ(prunable.size(), 2u);  // a record without a path is dropped
  EXPECT_FALSE(prunable[0].prunable);
  EXPECT_TRUE(prunable[1].prunable);
  EXPECT_EQ(tracked::debug(prunable[1]),
            "RawWorktreeEntry { path: \"/t/agents/gone\", branch: Some(\"refs/heads/a-gone\"), "
            "bare: false, prunable: true }");
}

TEST(TrackedStatusParse, BranchesAndPruneListing) {
  // A name maps only with the full `refs/heads/` prefix, a known letter and a non-empty id, so
  // `refs/heads/a-` and plain `a-a1` both fail.
  for (const char* none : {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "refs/heads/p-",
                           "a-a1", ""}) {
    EXPECT_FALSE(tracked::reverse_map_branch(none).has_value()) << none;
  }
  EXPECT_EQ(tracked::reverse_map_branch("refs/heads/a-a1"),
            std::pair(WorktreeScope::Agent, std::string("a1")));
  EXPECT_EQ(tracked::reverse_map_branch("refs/heads/p-shop"),
            std::pair(WorktreeScope::Project, std::string("shop")));

  EXPECT_TRUE(tracked::parse_prune_orphans("").empty());
  EXPECT_TRUE(tracked::parse_prune_orphans("\n").empty());
  // Leading blanks are allowed and a name ends at a colon or a blank, so `b 2` gives `b`. The line
  // without Removing and the one with an empty name are dropped.
  EXPECT_EQ(tracked::parse_prune_orphans(
                "Removing worktrees/a1: gitdir file points to non-existent location\n"
                "  Removing worktrees/b 2: x\nother worktrees/c\nRemoving worktrees/: x\n"),
            (std::vector<std::string>{"a1", "b"}));
}

TEST(TrackedStatus, RowsStatesAndOrphans) {
  GitSandbox box;
  auto none = tracked::doctor_status();
  EXPECT_FALSE(none.git_missing);
  EXPECT_FALSE(none.seed_initialized);
  EXPECT_TRUE(none.rows.empty());
  // Asking for the status must not create the seed.
  EXPECT_FALSE(fs::exists(common::vellary::seed_path()));

  auto wt = tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  auto status = tracked::doctor_status();
  EXPECT_TRUE(status.seed_initialized);
  ASSERT_EQ(status.rows.size(), 2u);
  EXPECT_EQ(status.rows[0].scope, WorktreeScope::Bare);
  EXPECT_EQ(status.rows[1], (tracked::WorktreeRow{WorktreeScope::Agent, "a1", "a-a1",
                                                  WorktreeState::clean()}));

  // The agent's record and session log, as every session leaves them: the
  // tool's own files, never counted.
  write_file(*wt / "info.json", "{}");
  write_file(*wt / "sessions.log", "{\"ts\":\"t\",\"session_uuid\":\"u\",\"trigger\":\"boot\"}\n");
  EXPECT_EQ(tracked::doctor_status().rows[1].state, WorktreeState::clean());
  write_file(*wt / "live_context.md", "x\n");
  write_file(*wt / "memformat.xml", "y\n");
  // Only the two new files count; `info.json` and `sessions.log` are also uncommitted but are left
  // out.
  EXPECT_EQ(tracked::doctor_status().rows[1].state, WorktreeState::dirty(2));
  ASSERT_TRUE(tracked::commit_agent_payload("a1", {"live_context.md", "memformat.xml"}, "c"));
  // The branch now has one commit beyond the seed's, while the two uncounted files stay
  // uncommitted.
  EXPECT_EQ(tracked::doctor_status().rows[1].state, WorktreeState::local_only(1));
  EXPECT_EQ(tracked::debug(tracked::doctor_status().rows[1]),
            "WorktreeRow { scope: Agent, name: \"a1\", branch: \"a-a1\", state: LocalOnly { "
            "commits: 1 } }");

  // Removing the folder behind git's back leaves its registration, so a1 turns up as an orphan and
  // loses its row, leaving just the bare one.
  fs::remove_all(*wt);
  status = tracked::doctor_status();
  EXPECT_EQ(status.orphans, std::vector<std::string>{"a1"});
  EXPECT_EQ(status.rows.size(), 1u);
}

}  // namespace
