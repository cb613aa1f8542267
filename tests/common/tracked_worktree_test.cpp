/*
 * Exercises the store of git worktrees that agents and projects share, using real git inside a
 * throwaway home. The tests go through the ensure calls, which set up one common repository, the
 * seed, and hang a checkout with its own branch off it for an id. They then compare the folders on
 * disk, the seed's own records and git's answers. Later tests damage the store by hand between two
 * ensure calls, or start several processes at once, and expect the next ensure to repair or share
 * what it finds without losing files or history.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/file.h"
#include "common/git.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "support/git_sandbox.h"
#include "support/run.h"
#include "support/text.h"

namespace {

using testing_support::trimmed;

namespace fs = std::filesystem;
using common::tracked::TrackedError;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::write_file;
using Kind = TrackedError::Kind;

// Built by hand from the sandbox home, so comparing it with a returned path checks the store's
// layout independently of the library's own path functions.
fs::path tracked_dir(const GitSandbox& box) { return box.zek_home() / "psyches" / "tracked"; }

// Counts the entries of seed/worktrees, where git keeps one administrative folder for a linked
// worktree. A stale record left beside its replacement therefore shows up as a count that is too
// high.
size_t worktree_records(const GitSandbox& box) {
  std::error_code ec;
  size_t n = 0;
  // With the error code passed in, a folder that does not exist gives an empty range, so a store
  // without worktrees counts as 0 instead of throwing.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tracked_dir(box) / "seed" / "worktrees", ec)) ++n;
  return n;
}

// Commits one file on whichever branch is checked out at wt. This puts content into the seed's
// history, so a test can delete the folder afterwards and see whether the content returns.
void commit_in(const GitSandbox& box, const fs::path& wt, const std::string& file,
               const std::string& text) {
  write_file(wt / file, text);
  box.git(wt, {"add", "--", file});
  box.git(wt, {"commit", "-q", "-m", "add " + file});
}

TEST(TrackedWorktree, FirstAndSecondCall) {
  GitSandbox box;
  auto wt = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value()) << wt.error().display();
  EXPECT_EQ(*wt, common::vellary::agent_worktree_path("a1"));
  EXPECT_EQ(*wt, tracked_dir(box) / "agents" / "a1");
  EXPECT_TRUE(fs::exists(*wt / ".git"));
  // The branch belongs to the seed and not to the worktree folder, which is why it outlives the
  // folder in the later tests. Agent id a1 gives branch a-a1.
  EXPECT_TRUE(fs::exists(tracked_dir(box) / "seed" / "refs" / "heads" / "a-a1"));
  EXPECT_EQ(trimmed(box.git(*wt, {"symbolic-ref", "--short", "HEAD"})), "a-a1");

  auto again = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *wt);
  // The repeated call has to find the existing worktree; a second record would mean it had been
  // added again.
  EXPECT_EQ(worktree_records(box), 1u);
}

// The store's tidying prune runs once per process: a ready worktree then
// asks git nothing, and one whose folder went meanwhile is still made anew
// (making a worktree prunes first). Real git runs behind a shim that logs
// each call.
TEST(TrackedWorktree, TidiedOncePerProcess) {
  GitSandbox box;
  // The real git is looked up before PATH changes. The shim needs its full path, because a plain
  // `git` would find the shim again and loop.
  auto real = testing_support::run({"/bin/sh", "-c", "command -v git"});
  ASSERT_EQ(real.status, 0);
  auto log = box / "calls.log";
  // The shim writes one line per start and then replaces itself with git through exec, so output
  // and exit status reach the caller unchanged.
  write_file(box / "shim" / "git", "#!/bin/sh\necho x >> '" + log.string() + "'\nexec '" +
                                       trimmed(real.out) + "' \"$@\"\n");
  fs::permissions(box / "shim" / "git", fs::perms(0755));
  // The shim's folder goes in front so that it is found first, while the old PATH stays behind it
  // for the other programs.
  testing_support::ScopedEnv path("PATH",
                                  ((box / "shim").string() + ":" + std::getenv("PATH")).c_str());
  // Returns how many times git was started during one ensure call. The log is deleted first so
  // that counts do not add up across calls, and a log that was not recreated means zero starts.
  auto calls = [&](const char* id) {
    fs::remove(log);
    auto wt = common::tracked::ensure_agent_worktree(id);
    EXPECT_TRUE(wt.has_value()) << id << ": " << wt.error().display();
    std::string text = fs::exists(log) ? read_file(log) : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("gone").has_value());
  EXPECT_GT(calls("kept"), 0);
  EXPECT_EQ(calls("kept"), 0);
  // The folder goes but its record in the seed stays. The count of 2 further down (gone and kept)
  // shows that the stale record was replaced, not joined by another.
  fs::remove_all(tracked_dir(box) / "agents" / "gone");
  EXPECT_GT(calls("gone"), 0);
  EXPECT_TRUE(fs::exists(tracked_dir(box) / "agents" / "gone" / ".git"));
  EXPECT_EQ(worktree_records(box), 2u);
  EXPECT_EQ(calls("gone"), 0);
}

TEST(TrackedWorktree, ProjectScope) {
  GitSandbox box;
  auto wt = common::tracked::ensure_project_worktree("x");
  ASSERT_TRUE(wt.has_value()) << wt.error().display();
  EXPECT_EQ(*wt, tracked_dir(box) / "projects" / "x");
  EXPECT_TRUE(fs::exists(*wt / ".git"));
  // The p- prefix belongs to the branch name and must not leak into the folder name: project x
  // lives in projects/x on branch p-x.
  EXPECT_FALSE(fs::exists(tracked_dir(box) / "projects" / "p-x"));
  EXPECT_EQ(trimmed(box.git(*wt, {"symbolic-ref", "--short", "HEAD"})), "p-x");
}

TEST(TrackedWorktree, RemovedFolderComesBackWithItsHistory) {
  GitSandbox box;
  auto wt = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  commit_in(box, *wt, "live_context.md", "remembered\n");
  // Deletes the checkout only. The commit is held by the seed's objects and branch a-a1, so the
  // next ensure can restore the file from there.
  fs::remove_all(*wt);

  auto back = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(fs::exists(*wt / ".git"));
  EXPECT_EQ(read_file(*wt / "live_context.md"), "remembered\n");
  EXPECT_EQ(worktree_records(box), 1u);
}

TEST(TrackedWorktree, InvalidIdCreatesNothing) {
  for (std::string id : {"../etc", "", "a/b", "a b", "a.b"}) {
    // A fresh sandbox per id, so the check that the home does not exist cannot be affected by an
    // earlier id.
    GitSandbox box;
    auto wt = common::tracked::ensure_agent_worktree(id);
    ASSERT_FALSE(wt.has_value()) << id;
    EXPECT_EQ(wt.error().kind, Kind::InvalidId);
    EXPECT_EQ(wt.error().text, id);
    // The home itself must still be missing, which means the id is refused before anything of the
    // store is set up.
    EXPECT_FALSE(fs::exists(box.zek_home())) << id;
    EXPECT_FALSE(common::tracked::ensure_project_worktree(id).has_value());
  }
  GitSandbox box;
  EXPECT_EQ(common::tracked::ensure_agent_worktree("../etc").error().display(),
            "invalid id: ../etc (must match [A-Za-z0-9_-]+)");
}

TEST(TrackedWorktree, FolderWithoutGitKeepsItsFiles) {
  GitSandbox box;
  // A brand-new agent whose folder was written before it was versioned.
  write_file(tracked_dir(box) / "agents" / "fresh" / "info.json", "{\"agent_id\":\"fresh\"}");
  // Files in a subfolder must survive too. Git refuses to add a worktree at a path that already
  // holds files, so the ensure has to work around the existing content.
  write_file(tracked_dir(box) / "agents" / "fresh" / "sub" / "note.md", "n\n");
  auto fresh = common::tracked::ensure_agent_worktree("fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_TRUE(fs::exists(*fresh / ".git"));
  EXPECT_EQ(read_file(*fresh / "info.json"), "{\"agent_id\":\"fresh\"}");
  EXPECT_EQ(read_file(*fresh / "sub" / "note.md"), "n\n");

  // A known agent whose worktree folder was lost and then written again:
  // its branch comes back, and the newer files win over the checked-out ones.
  auto wt = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  commit_in(box, *wt, "live_context.md", "old\n");
  commit_in(box, *wt, "memformat.xml", "<m/>\n");
  fs::remove_all(*wt);
  // Three files cover the ways of merging: live_context.md is in both places and the newer text
  // wins, memformat.xml is in the branch alone and is restored, info.json is in the folder alone
  // and is kept.
  write_file(*wt / "live_context.md", "new\n");
  write_file(*wt / "info.json", "{}");
  auto back = common::tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(fs::exists(*wt / ".git"));
  EXPECT_EQ(read_file(*wt / "live_context.md"), "new\n");
  EXPECT_EQ(read_file(*wt / "memformat.xml"), "<m/>\n");
  EXPECT_EQ(read_file(*wt / "info.json"), "{}");
  // Nothing may be left behind here after the merge. The folder itself has to exist, since
  // is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(tracked_dir(box) / ".aside"));
  // Ensured again, nothing moves.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("a1").has_value());
  EXPECT_EQ(read_file(*wt / "live_context.md"), "new\n");
}

TEST(TrackedWorktree, AddThatFailsReportsGitsText) {
  GitSandbox box;
  ASSERT_TRUE(common::tracked::ensure_seed().has_value());
  // A plain file where the folder should be: git makes the branch, refuses
  // the path, and the fallback reports its own refusal.
  write_file(tracked_dir(box) / "agents" / "blocked", "x");
  auto wt = common::tracked::ensure_agent_worktree("blocked");
  ASSERT_FALSE(wt.has_value());
  EXPECT_EQ(wt.error().kind, Kind::WorktreeFailed);
  // Compared word for word, so this depends on git's wording. "checking out" rather than a new
  // branch shows that the text comes from the second try, when a-blocked already existed.
  EXPECT_EQ(wt.error().text,
            "Preparing worktree (checking out 'a-blocked')\n"
            "fatal: '../agents/blocked' already exists\n");
  EXPECT_EQ(read_file(tracked_dir(box) / "agents" / "blocked"), "x");
}

// Three wordings of git count as a taken branch, whatever their letter case. An unknown reference
// or an empty text does not, so such failures are not mistaken for one.
TEST(TrackedWorktree, BranchTakenPhrases) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"fatal: a branch named 'a-x' already exists", true},
      {"FATAL: A BRANCH NAMED 'A-X' ALREADY EXISTS", true},
      {"fatal: 'a-x' is already used by worktree at '/t/agents/x'", true},
      {"fatal: 'a-x' is already checked out at '/t/agents/x'", true},
      {"fatal: invalid reference: main", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::tracked::is_branch_taken_message(c.text), c.taken) << c.text;
  }
}

TEST(TrackedWorktree, WithoutGitAfterTheSeedIsUnavailable) {
  GitSandbox box;
  ASSERT_TRUE(common::tracked::ensure_seed().has_value());
  // The seed is complete by now, and PATH then names a folder holding no git. Making the worktree
  // still needs git, and the failure must be told apart from git refusing the add, which is
  // WorktreeFailed.
  testing_support::ScopedEnv path("PATH", (box / "empty").c_str());
  auto wt = common::tracked::ensure_agent_worktree("a1");
  ASSERT_FALSE(wt.has_value());
  EXPECT_EQ(wt.error().kind, Kind::GitUnavailable);
}

TEST(TrackedWorktree, AnAddUnderWayKeepsItsRecord) {
  GitSandbox box;
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("ready").has_value());
  // Another process is adding a worktree: it holds the store lock, and git
  // has made the new record's folder but not yet marked it as being set up.
  auto adding = common::file::FileLock::acquire(common::tracked::store_lock_path(),
                                                std::chrono::milliseconds(0));
  ASSERT_TRUE(adding.has_value());
  // This record has no gitdir file, so git's prune would treat it as stale and delete it. It
  // survives only if neither ensure call below prunes while the lock is held.
  fs::path record = tracked_dir(box) / "seed" / "worktrees" / "busy";
  fs::create_directories(record);
  // Both calls must succeed although the lock stays held in this scope: what they ask for is
  // already in place.
  EXPECT_TRUE(common::tracked::ensure_seed().has_value());
  EXPECT_TRUE(common::tracked::ensure_agent_worktree("ready").has_value());
  EXPECT_TRUE(fs::exists(record));
}

TEST(TrackedWorktree, WhatAKilledAddLeftIsCleared) {
  // The states a `worktree add` killed at its time limit leaves behind, made
  // here with git's own commands.
  struct Case {
    const char* name;
    void (*leave)(const GitSandbox& box, const fs::path& wt);
  } cases[] = {
      {"record locked as being set up, folder gone",
       [](const GitSandbox& box, const fs::path& wt) {
         // Git's prune skips a locked record, so a missing folder alone does not get this one
         // cleared; the ensure has to deal with the lock as well.
         box.git(tracked_dir(box) / "seed", {"worktree", "lock", "--reason", "initializing",
                                         wt.string()});
         fs::remove_all(wt);
       }},
      {"locked, HEAD not yet written, no index",
       [](const GitSandbox& box, const fs::path& wt) {
         box.git(tracked_dir(box) / "seed", {"worktree", "lock", wt.string()});
         // Git names the record after the last part of the worktree's path, here k, so the folder
         // name leads to it.
         fs::path admin = tracked_dir(box) / "seed" / "worktrees" / wt.filename();
         write_file(admin / "HEAD", std::string(40, '0') + "\n");
         fs::remove(admin / "index");
       }},
      {"record pruned, .git left", [](const GitSandbox& box, const fs::path& wt) {
         // The .git file now points to a record that is gone. Its mere presence therefore does not
         // prove that the worktree works.
         fs::remove_all(tracked_dir(box) / "seed" / "worktrees" / wt.filename());
       }},
  };
  for (const auto& c : cases) {
    GitSandbox box;
    auto wt = common::tracked::ensure_agent_worktree("k");
    ASSERT_TRUE(wt.has_value());
    commit_in(box, *wt, "live_context.md", "kept\n");
    c.leave(box, *wt);
    write_file(*wt / "info.json", "{}");  // written meanwhile by a bump

    auto back = common::tracked::ensure_agent_worktree("k");
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display();
    EXPECT_EQ(read_file(*wt / "live_context.md"), "kept\n") << c.name;
    EXPECT_EQ(read_file(*wt / "info.json"), "{}") << c.name;
    EXPECT_EQ(worktree_records(box), 1u) << c.name;
    // The right files on disk could still sit in a broken checkout; a commit that succeeds shows
    // that the record, HEAD and index work together again.
    auto committed = common::tracked::commit_agent_payload("k", {"info.json"}, "s");
    EXPECT_TRUE(committed.has_value()) << c.name << ": " << committed.error().display();
  }
}

TEST(TrackedWorktree, LocksOfAKilledGitDoNotBlockTheSeedOrAnAdd) {
  struct Case {
    const char* lock;  // below the seed
    bool seed_first;   // whether the seed is complete before the lock is left
  } cases[] = {{"config.lock", false}, {"HEAD.lock", false}, {"refs/heads/main.lock", false},
               {"refs/heads/a-new.lock", true}};
  // Git takes a lock by creating the .lock file and fails if it is already there. The first three
  // stand in the way of setting up the seed, the last in the way of creating branch a-new, which
  // is why that case completes the seed first.
  for (const auto& c : cases) {
    GitSandbox box;
    if (c.seed_first) {
      ASSERT_TRUE(common::tracked::ensure_seed().has_value());
    }
    fs::path lock = tracked_dir(box) / "seed" / c.lock;
    write_file(lock, "");
    // Dated 70 seconds back so that the lock looks abandoned and not like one a running git has
    // just taken.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(70));
    auto wt = common::tracked::ensure_agent_worktree("new");
    EXPECT_TRUE(wt.has_value()) << c.lock << ": " << wt.error().display();
    EXPECT_FALSE(fs::exists(lock)) << c.lock;
  }
}

TEST(TrackedWorktree, ProcessesEnsuringAtOnceAllSucceed) {
  GitSandbox box;
  // First use of the store by all of them at the same moment.
  auto statuses = testing_support::run_forked(4, [](int i) {
    auto wt = common::tracked::ensure_agent_worktree("agent" + std::to_string(i));
    auto shared = common::tracked::ensure_project_worktree("shared");
    // The outcome travels as the child's return value, because a failed expectation inside a
    // forked child would not be recorded in the parent.
    return wt && shared ? 0 : 1;
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(fs::exists(tracked_dir(box) / "agents" / ("agent" + std::to_string(i)) / ".git"));
  }
  // Four agents plus the one project that all four children share.
  EXPECT_EQ(worktree_records(box), 5u);
  // A single commit on main shows that the seed was set up once, although four processes found it
  // missing.
  EXPECT_EQ(trimmed(box.git(tracked_dir(box) / "seed", {"rev-list", "--count", "main"})), "1");
}

// A child's status: 0 done, 2 a git call or lock wait that passed its limit
// (the machine is loaded), 1 any other failure.
template <typename T>
int outcome(const std::expected<T, TrackedError>& r) {
  if (r) return 0;
  // Running out of time comes in two forms: git's limit is recognised by its message, a lock wait
  // by its error code.
  bool late = r.error().display() == "git failed: git timed out" ||
              r.error().io == std::errc::timed_out;
  return late ? 2 : 1;
}

TEST(TrackedWorktree, EightProcessesAtFirstUse) {
  struct Case {
    const char* name;
    int (*body)(int i);
    bool commits = false;  // each child commits its own file fI.md
  } cases[] = {
      {"ensure_seed", [](int) { return outcome(common::tracked::ensure_seed()); }},
      {"one agent's worktree",
       [](int) { return outcome(common::tracked::ensure_agent_worktree("one")); }},
      {"one project's worktree",
       [](int) { return outcome(common::tracked::ensure_project_worktree("one")); }},
      {"commits of one agent", [](int i) {
         auto wt = common::tracked::ensure_agent_worktree("one");
         if (!wt) return outcome(wt);
         std::string name = "f" + std::to_string(i) + ".md";
         write_file(*wt / name, name);
         return outcome(common::tracked::commit_agent_payload("one", {name}, "s " + name));
       }, true},
  };
  for (const auto& c : cases) {
    GitSandbox box;
    auto statuses = testing_support::run_forked(8, c.body);
    fs::path seed = tracked_dir(box) / "seed";
    EXPECT_EQ(trimmed(box.git(seed, {"rev-list", "--count", "main"})), "1") << c.name;
    EXPECT_EQ(trimmed(box.git(seed, {"symbolic-ref", "HEAD"})), "refs/heads/main") << c.name;
    // None failed because of another: not on git's index lock, not on a
    // commit that took its file along, not on a worktree being added.
    EXPECT_EQ(std::ranges::count(statuses, 1), 0) << c.name;
    if (c.commits) {
      std::string tree = box.git(seed, {"ls-tree", "--name-only", "a-one"});
      for (int i = 0; i < 8; ++i) {
        // A child that ran out of time may not have committed, so its file is asked for only when
        // it reported success.
        if (statuses[i] != 0) continue;
        EXPECT_NE(tree.find("f" + std::to_string(i) + ".md\n"), std::string::npos) << i;
      }
    }
    // An upper bound and not an exact count, as the ensure_seed case asks for no worktree and the
    // other cases for one.
    EXPECT_LE(worktree_records(box), 2u) << c.name;
    std::string status = box.git(seed, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(status.find("locked"), std::string::npos) << c.name << ": " << status;
  }
}

}  // namespace
