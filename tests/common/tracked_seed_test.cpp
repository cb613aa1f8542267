/*
 * Checks that `ensure_seed` builds a bare repository with one empty commit on `main`, and that
 * running it again, or on a half-built or packed one, ends in the same state. The first tests need
 * no repository: they fix the error texts, the mapping from git errors and the characters an id
 * may hold. The rest ask git itself about the outcome. There the sandbox is built before the first
 * call, because the seed path lies under its home.
 */
#include <gtest/gtest.h>

#include "common/git.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "support/git_sandbox.h"
#include "support/text.h"

namespace {

using testing_support::trimmed;

using common::tracked::TrackedError;
using testing_support::GitSandbox;
using Kind = TrackedError::Kind;

// The object id git gives a tree with no entries; comparing it with `%T` shows that the bootstrap
// commit holds no file.
constexpr const char* EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr const char* UNAVAILABLE_WARNING =
    "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
    "functional)\n";

// Works before `ensure_seed` has run, which the half-built cases need to set up the folder.
std::filesystem::path seed_of(const GitSandbox& box) {
  return box.zek_home() / "psyches" / "tracked" / "seed";
}

TEST(TrackedError, DisplayAndDebugTexts) {
  struct Case {
    TrackedError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {TrackedError::git_unavailable(), "git unavailable \xE2\x80\x94 tracked-dir not versioned",
       "GitUnavailable"},
      {TrackedError::git_failed("git timed out"), "git failed: git timed out",
       "GitFailed(\"git timed out\")"},
      {TrackedError::invalid_id("../etc"), "invalid id: ../etc (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"../etc\")"},
      {TrackedError::worktree_failed("fatal: nope"), "worktree add failed: fatal: nope",
       "WorktreeFailed(\"fatal: nope\")"},
      {TrackedError::invalid_trigger("Boot"),
       "invalid trigger: Boot (must be one of boot|pulse|commune|signoff)",
       "InvalidTrigger(\"Boot\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The system's wording differs between platforms, so the expected text is asked for at run time.
  auto io = TrackedError::io_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.display(), "io error: " + std::make_error_code(std::errc::permission_denied).message());
}

TEST(TrackedError, FromGitError) {
  common::git::GitError e;
  e.kind = common::git::GitError::Kind::TimedOut;
  EXPECT_EQ(common::tracked::git_error_to_tracked(e).display(), "git failed: git timed out");
  e.kind = common::git::GitError::Kind::NonZeroExit;
  e.stderr_text = "fatal: x\n";
  auto failed = common::tracked::git_error_to_tracked(e);
  EXPECT_EQ(failed.kind, Kind::GitFailed);
  EXPECT_EQ(failed.text, "fatal: x\n");
  // `stderr_text` is still set from the step before, so this also shows that `kind`, not leftover
  // text, picks the result.
  e.kind = common::git::GitError::Kind::Io;
  e.io = std::make_error_code(std::errc::broken_pipe);
  auto io = common::tracked::git_error_to_tracked(e);
  EXPECT_EQ(io.kind, Kind::Io);
  EXPECT_EQ(io.io, e.io);
}

TEST(TrackedIds, ValidateIdChars) {
  for (std::string bad : {"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b",
                          "\xC3\xA9t\xC3\xA9", "a\nb"}) {
    EXPECT_FALSE(common::tracked::validate_id_chars(bad)) << bad;
  }
  for (std::string good : std::vector<std::string>{"a1", "X-Y-Z-9", "agent_007", "-", std::string(100, 'a'),
                           std::string(200, 'b') + "_"}) {
    EXPECT_TRUE(common::tracked::validate_id_chars(good)) << good;
  }
  // The bad character sits at index 130, after a long valid run, so a check that stopped early
  // would accept it.
  EXPECT_FALSE(common::tracked::validate_id_chars(std::string(130, 'a') + "."));
}

TEST(TrackedSeed, FirstUseMakesOneBootstrapCommit) {
  GitSandbox box;
  auto seed = common::tracked::ensure_seed();
  ASSERT_TRUE(seed.has_value()) << seed.error().display();
  EXPECT_EQ(*seed, common::vellary::seed_path());
  EXPECT_TRUE(std::filesystem::exists(*seed / "HEAD"));
  EXPECT_EQ(trimmed(box.git(*seed, {"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(trimmed(box.git(*seed, {"rev-list", "--all", "--count"})), "1");
  // `%B` ends with a newline of its own, which is why one stands before the last bar.
  EXPECT_EQ(box.git(*seed, {"log", "-1", "--format=%an|%ae|%cn|%ce|%B|%T", "main"}),
            "zek-bootstrap|zek-bootstrap@localhost|zek-bootstrap|zek-bootstrap@localhost|"
            "init: tracked seed\n|" +
                std::string(EMPTY_TREE) + "\n");
  EXPECT_EQ(trimmed(box.git(*seed, {"config", "gc.worktreePruneExpire"})), "never");
  EXPECT_EQ(trimmed(box.git(*seed, {"config", "core.autocrlf"})), "false");
  EXPECT_EQ(trimmed(box.git(*seed, {"config", "core.eol"})), "lf");

  // The commit id is kept because a rebuilt seed could also have a count of 1; an equal id shows
  // that `main` was left alone.
  std::string head = trimmed(box.git(*seed, {"rev-parse", "main"}));
  auto again = common::tracked::ensure_seed();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *seed);
  EXPECT_EQ(trimmed(box.git(*seed, {"rev-parse", "main"})), head);
  EXPECT_EQ(trimmed(box.git(*seed, {"rev-list", "--all", "--count"})), "1");
}

TEST(TrackedSeed, HalfBuiltSeedIsFinished) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // git calls run in the seed
  } cases[] = {
      {"init only", {{"init", "-q", "--bare", "."}}},
      {"configured, no commit",
       {{"init", "-q", "--bare", "."}, {"config", "gc.worktreePruneExpire", "never"}}},
      {"HEAD elsewhere", {{"init", "-q", "--bare", "."}, {"symbolic-ref", "HEAD", "refs/heads/x"}}},
  };
  for (const auto& c : cases) {
    // A sandbox per case, so no case starts from a seed that an earlier one finished.
    GitSandbox box;
    auto seed = seed_of(box);
    std::filesystem::create_directories(seed);
    for (const auto& args : c.setup) box.git(seed, args);
    auto made = common::tracked::ensure_seed();
    ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().display();
    EXPECT_EQ(trimmed(box.git(seed, {"symbolic-ref", "HEAD"})), "refs/heads/main") << c.name;
    EXPECT_EQ(trimmed(box.git(seed, {"rev-list", "--all", "--count"})), "1") << c.name;
    EXPECT_EQ(trimmed(box.git(seed, {"config", "core.eol"})), "lf") << c.name;
    // A worktree needs a commit to branch from, so this shows that the repaired seed is usable and
    // not just well configured.
    auto wt = common::tracked::ensure_agent_worktree("a1");
    EXPECT_TRUE(wt.has_value()) << c.name << ": " << wt.error().display();
  }
}

TEST(TrackedSeed, PackedMainStillCountsAsComplete) {
  GitSandbox box;
  auto seed = common::tracked::ensure_seed();
  ASSERT_TRUE(seed.has_value());
  // Packing moves the branch into `packed-refs` and removes the loose file, so a test for
  // `refs/heads/main` on disk would wrongly see no branch.
  box.git(*seed, {"pack-refs", "--all"});
  ASSERT_FALSE(std::filesystem::exists(*seed / "refs" / "heads" / "main"));
  ASSERT_TRUE(common::tracked::ensure_seed().has_value());
  EXPECT_EQ(trimmed(box.git(*seed, {"rev-list", "--all", "--count"})), "1");
}

TEST(TrackedSeed, WithoutGitIsUnavailableAndWarnsOncePerProcess) {
  GitSandbox box;
  testing_support::RunOptions options;
  // Only the child gets this PATH, on which no git is found; this process keeps its own, so the
  // last call can succeed.
  options.env["PATH"] = (box / "empty").string();
  auto r = testing_support::run({VELL_TEST_HELPER, "two-ensures"}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  // Equality with a single copy of the text is what proves the once; a fresh process is needed
  // because an earlier test could have used up the warning.
  EXPECT_EQ(r.err, UNAVAILABLE_WARNING);
  // The folder is there but empty, so the next use starts over.
  EXPECT_TRUE(std::filesystem::is_empty(seed_of(box)));
  ASSERT_TRUE(common::tracked::ensure_seed().has_value());
}

}  // namespace
