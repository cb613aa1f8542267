/*
 * Checks how files of an agent or a project are committed to a git worktree of their own. The
 * calls run in a fixed order: ensure the worktree, write files into it, then commit the named
 * files under a subject. The commit adds a stamp of the machine and of the repository the process
 * stands in, so COMPUTERNAME and the working folder are inputs that the fixture sets. Failures
 * come back as values with a kind.
 */
#include <gtest/gtest.h>

#include "common/git.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "support/git_sandbox.h"
#include "support/text.h"

namespace {

using testing_support::EM_DASH;
using testing_support::trimmed;

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using testing_support::GitSandbox;
using testing_support::InFolder;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;
using Kind = tracked::TrackedError::Kind;

// One character, U+2026, in three bytes of UTF-8.
const std::string ELLIPSIS = "\xE2\x80\xA6";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A sandbox whose user works in the repository "shop-api" on branch main,
// on the machine "box-1".
class TrackedCommit : public ::testing::Test {
 protected:
  // The repository has to exist before the process can move into it, so cwd_ starts empty and is
  // filled last.
  TrackedCommit() : machine_("COMPUTERNAME", "box-1") {
    box_.make_repo(repo(), "fix: the cart");
    cwd_.emplace(repo());
  }
  fs::path repo() const { return box_ / "shop-api"; }
  std::string repo_head() const { return trimmed(box_.git(repo(), {"rev-parse", "HEAD"})); }
  // The format goes to git as it is, and git log ends its output with a line feed, so callers trim
  // it or expect it.
  std::string log_of(const fs::path& wt, const std::string& format) const {
    return box_.git(wt, {"log", "-1", "--format=" + format});
  }
  // The head commit's stored message (git ends it with a line feed).
  std::string message_of(const fs::path& wt) const {
    // A commit object is header lines, a blank line and then the message. The first double line
    // feed marks the end of the header, and the 2 steps over it.
    std::string raw = box_.git(wt, {"cat-file", "commit", "HEAD"});
    return raw.substr(raw.find("\n\n") + 2);
  }
  // Counts the whole history of the branch, including the bootstrap commit it starts from.
  size_t commit_count(const fs::path& wt) const {
    return std::stoul(trimmed(box_.git(wt, {"rev-list", "--count", "HEAD"})));
  }
  fs::path agent_wt(const std::string& id) const { return common::vellary::agent_worktree_path(id); }

  GitSandbox box_;
  ScopedEnv machine_;
  // Declared last, so it ends before the sandbox that holds the folder does.
  std::optional<InFolder> cwd_;  // the stamp is taken of the working folder
};

// The cap keeps the first line, trims it and counts characters, not bytes: 51 emoji of four bytes
// each lose just one. The ellipsis comes on top of the 50, so a cut text is 51 characters long.
TEST(CommitSubject, CapShort50) {
  struct Case {
    // The last row splits its literal in two because a hex escape takes in all hex digits after
    // it, and the "b" of "body" is one.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\n\n", ""},
      {"short body", "short body"},
      {repeat("b", 50), repeat("b", 50)},
      {repeat("a", 60), repeat("a", 50) + ELLIPSIS},
      {repeat("\xF0\x9F\x98\x80", 51), repeat("\xF0\x9F\x98\x80", 50) + ELLIPSIS},
      {"first\nsecond", "first"},
      {"  crlf line \r\nnext", "crlf line"},
      // Unicode white space (no-break and ideographic spaces) is trimmed too.
      {"\xC2\xA0" "body\xE3\x80\x80", "body"},
  };
  for (const auto& c : cases) EXPECT_EQ(tracked::cap_short_50(c.in), c.out) << c.in;
}

// The subject is the kind, a colon, the id and the payload name, then a dash and the capped text.
TEST(CommitSubject, Compose) {
  EXPECT_EQ(tracked::compose_commit_subject("commune", "alpha", "echo", "phase 24 wave 2 done"),
            "commune: alpha echo " + EM_DASH + " phase 24 wave 2 done");
  EXPECT_EQ(tracked::compose_commit_subject("commune", "alpha", "echo", ""), "commune: alpha echo");
  // Text that is blank after trimming drops the dash along with it, so no subject ends in a
  // dangling separator.
  EXPECT_EQ(tracked::compose_commit_subject("signoff", "alpha", "init_signoff", "  \n  "),
            "signoff: alpha init_signoff");
  EXPECT_EQ(tracked::compose_commit_subject("commune", "alpha", "echo", "first\nsecond"),
            "commune: alpha echo " + EM_DASH + " first");
  EXPECT_EQ(tracked::compose_commit_subject("commune", "alpha", "echo", repeat("a", 60)),
            "commune: alpha echo " + EM_DASH + " " + repeat("a", 50) + ELLIPSIS);
  // The kind goes into the subject as given, whichever of these it is.
  for (std::string kind :
       {"commune", "signoff", "echo", "context-save", "amend-signoff", "sessions", "migrate"}) {
    EXPECT_EQ(tracked::compose_commit_subject(kind, "alpha", "echo", "ok"),
              kind + ": alpha echo " + EM_DASH + " ok");
  }
}

TEST_F(TrackedCommit, AgentAndProjectMessagesByteForByte) {
  auto wt = tracked::ensure_agent_worktree("a1");
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(wt.has_value()) << wt.error().display();
  write_file(*wt / "live_context.md", "hello world\n");
  write_file(*wt / "memformat.xml", "<m/>\n");
  std::string subject = tracked::compose_commit_subject("commune", "a1", "echo", "hello world");
  auto done = tracked::commit_agent_payload("a1", {"live_context.md", "memformat.xml"}, subject);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The stamp follows the subject after a blank line. Project, branch and head come from the
  // repository the process stands in, not from the agent's worktree that receives the commit.
  EXPECT_EQ(message_of(*wt), "commune: a1 echo " + EM_DASH +
                                   " hello world\n\nMachine: box-1\nProject: shop-api\n"
                                   "Branch: main\nHead-SHA: " +
                                   repo_head() + "\nHead-Subject: fix: the cart\n");
  // Author and committer are both the fixed identity, so a commit does not depend on the user
  // having a name set in git.
  EXPECT_EQ(log_of(*wt, "%an <%ae>|%cn <%ce>"),
            "zek-bootstrap <zek-bootstrap@localhost>|zek-bootstrap <zek-bootstrap@localhost>\n");
  // The empty format leaves just the file names, which shows that the commit holds the two files
  // named and nothing else.
  EXPECT_EQ(box_.git(*wt, {"show", "--name-only", "--format=", "HEAD"}),
            "live_context.md\nmemformat.xml\n");
  // Agent branches start with "a-" and project branches with "p-", so an agent and a project of
  // the same name do not share one.
  EXPECT_EQ(trimmed(box_.git(*wt, {"symbolic-ref", "--short", "HEAD"})), "a-a1");

  // A project's first commit makes its worktree; a second agent's file adds
  // a second commit on the same branch.
  auto pwt = tracked::ensure_project_worktree("shop-api");
  ASSERT_TRUE(pwt.has_value());
  write_file(*pwt / "a1.md", "project notes\n");
  ASSERT_TRUE(tracked::commit_project_payload("shop-api", {"a1.md"}, "signoff: a1 project_context")
                  .has_value());
  // The project's message has no Project line, unlike the agent's above.
  EXPECT_EQ(message_of(*pwt), "signoff: a1 project_context\n\nMachine: box-1\nBranch: main\n"
                                "Head-SHA: " + repo_head() + "\nHead-Subject: fix: the cart\n");
  write_file(*pwt / "b2.md", "more\n");
  ASSERT_TRUE(tracked::commit_project_payload("shop-api", {"b2.md"}, "s").has_value());
  EXPECT_EQ(commit_count(*pwt), 3u);  // the seed's bootstrap commit and two
  EXPECT_EQ(trimmed(box_.git(*pwt, {"symbolic-ref", "--short", "HEAD"})), "p-shop-api");
}

TEST_F(TrackedCommit, FirstProjectCommitNeedsNoSetUp) {
  // The fixture's folder is left before the new one is entered, so the two guards do not overlap.
  cwd_.reset();
  InFolder outside(box_.path());  // not a repository: machine and project only
  ASSERT_TRUE(tracked::ensure_project_worktree("x").has_value());
  write_file(common::vellary::project_worktree_path("x") / "a.md", "1\n");
  auto done = tracked::commit_project_payload("x", {"a.md"}, "");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // An empty subject leaves the stamp alone, with no blank line before it. Outside a repository
  // there are no Branch or Head lines either.
  EXPECT_EQ(message_of(common::vellary::project_worktree_path("x")), "Machine: box-1\n");
}

// Files that hold what is committed already (the same context stored
// again) are no failure, and make no commit; missing ones fail.
TEST_F(TrackedCommit, UnchangedFilesCommitNothingMissingOnesFail) {
  auto wt = tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  write_file(*wt / "live_context.md", "same\n");
  ASSERT_TRUE(tracked::commit_agent_payload("a1", {"live_context.md"}, "one").has_value());
  size_t before = commit_count(*wt);

  // The file still holds "same", so the call succeeds and its subject "two" is not used.
  auto again = tracked::commit_agent_payload("a1", {"live_context.md"}, "two");
  EXPECT_TRUE(again.has_value()) << again.error().display();
  // An empty list of files counts as nothing to do, not as an error.
  auto none = tracked::commit_agent_payload("a1", {}, "three");
  EXPECT_TRUE(none.has_value()) << none.error().display();
  auto missing = tracked::commit_agent_payload("a1", {"nope.md"}, "four");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::GitFailed);
  // None of the three calls since the first commit may have added one, and the failed call is
  // among them.
  EXPECT_EQ(commit_count(*wt), before);
  EXPECT_EQ(trimmed(log_of(*wt, "%s")), "one");

  auto bad = tracked::commit_agent_payload("../etc", {"live_context.md"}, "x");
  ASSERT_FALSE(bad.has_value());
  // A bad id has a kind of its own and carries the id as its text, so a caller can tell it from a
  // failure of git.
  EXPECT_EQ(bad.error().kind, Kind::InvalidId);
  EXPECT_EQ(bad.error().text, "../etc");
}

// The age of the lock file decides. At 0 or 50 seconds it may belong to a git still at work, so
// the commit fails and the lock stays; at 70 seconds it is removed and the commit lands.
TEST_F(TrackedCommit, LocksOfAKilledGitGoOnceAMinuteOld) {
  enum Lock { Index, Head, Branch };
  struct Case {
    Lock lock;
    std::chrono::seconds age;
    bool lands;
  } cases[] = {{Index, std::chrono::seconds(0), false},  {Index, std::chrono::seconds(50), false},
               {Index, std::chrono::seconds(70), true},  {Head, std::chrono::seconds(70), true},
               {Branch, std::chrono::seconds(0), false}, {Branch, std::chrono::seconds(70), true}};
  int n = 0;
  for (const auto& c : cases) {
    // A new agent for each row, so a lock left by a failed row cannot block the next one.
    std::string id = "k" + std::to_string(n++);
    auto wt = tracked::ensure_agent_worktree(id);
    ASSERT_TRUE(wt.has_value());
    fs::path git_dir = *tracked::worktree_git_dir(*wt);
    // The index and HEAD locks lie in the worktree's own git folder, .git/worktrees/<name>.
    // Branches are shared by all worktrees, so the branch lock lies two levels up, under
    // refs/heads of the common folder.
    fs::path lock = c.lock == Index  ? git_dir / "index.lock"
                    : c.lock == Head ? git_dir / "HEAD.lock"
                                     : git_dir.parent_path().parent_path() / "refs" / "heads" /
                                           ("a-" + id + ".lock");
    write_file(lock, "");
    // The file is dated back instead of waited for. The 50-second rows keep some room below the
    // minute, in case the commit itself is slow.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    write_file(*wt / "live_context.md", "x\n");
    auto r = tracked::commit_agent_payload(id, {"live_context.md"}, "s");
    EXPECT_EQ(r.has_value(), c.lands) << id;
    if (!c.lands) {
      EXPECT_EQ(r.error().kind, Kind::GitFailed) << id;
    }
    // The lock must be gone exactly when the commit landed: one that is too young may not be
    // deleted on the way to a failure.
    EXPECT_EQ(fs::exists(lock), !c.lands) << id;
  }
}

TEST_F(TrackedCommit, LongerLimitCommitsTheSame) {
  auto wt = tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  write_file(*wt / "daemon.log", "x\n");
  // This variant takes a limit of its own, here two seconds, in place of the usual one.
  ASSERT_TRUE(tracked::commit_agent_payload_with_timeout("a1", {"daemon.log"}, "m",
                                                         std::chrono::milliseconds(2000))
                  .has_value());
  // The stamp is still there after the subject, so the longer limit does not lead to a plainer
  // message.
  EXPECT_NE(message_of(*wt).find("\n\nMachine: box-1\n"), std::string::npos);
}

// Git reads an argument that starts with a dash as an option unless told otherwise. The id, the
// file name and the subject each have to get through as plain data.
TEST_F(TrackedCommit, IdStartingWithDash) {
  auto wt = tracked::ensure_agent_worktree("-x");
  ASSERT_TRUE(wt.has_value()) << wt.error().display();
  write_file(*wt / "live_context.md", "dash\n");
  auto done = tracked::commit_agent_payload("-x", {"live_context.md"}, "commune: -x echo");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The prefix "a-" is simply put before the id, which gives two dashes here.
  EXPECT_EQ(trimmed(box_.git(*wt, {"symbolic-ref", "--short", "HEAD"})), "a--x");

  auto pwt = tracked::ensure_project_worktree("shop-api");
  ASSERT_TRUE(pwt.has_value());
  // In the project's worktree the file is named after the agent, so here the path itself starts
  // with a dash.
  write_file(*pwt / "-x.md", "dash project\n");
  auto project = tracked::commit_project_payload("shop-api", {"-x.md"}, "signoff: -x project");
  ASSERT_TRUE(project.has_value()) << project.error().display();
  EXPECT_EQ(box_.git(*pwt, {"show", "--name-only", "--format=", "HEAD"}), "-x.md\n");
}

// The user's own git settings: signing that cannot work, and hooks that
// would overrun the 500 ms limit of every call.
TEST_F(TrackedCommit, UserGitConfigurationCannotDerailIt) {
  fs::path hooks = box_ / "hooks";
  fs::path ran = box_ / "hooks-ran";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout"}) {
    // Each leaves a mark: a limit the suite's time factor stretches past
    // the sleep would not show one that ran.
    write_file(hooks / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() +
                                 "'\nsleep 3\n");
    // Git skips a hook that is not executable, and the test would then pass without proving
    // anything.
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  std::string config =
      "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /bin/false\n[core]\n\thooksPath = " +
      hooks.string() + "\n";
  write_file(box_ / "global.gitconfig", config);
  write_file(box_ / "home" / ".gitconfig", config);  // where git looks without the variable
  // Set before the first worktree is made, because git runs post-checkout for a new worktree as
  // well as the other hooks for a commit.
  ScopedEnv global("GIT_CONFIG_GLOBAL", (box_ / "global.gitconfig").c_str());

  // A hook that ran would overrun the call's limit and fail it.
  auto wt = tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value()) << wt.error().display();
  write_file(*wt / "live_context.md", "signed?\n");
  auto done = tracked::commit_agent_payload("a1", {"live_context.md"}, "commune: a1 echo");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(trimmed(log_of(*wt, "%s")), "commune: a1 echo");
  // The marks file exists if any hook started, even one that was stopped in its sleep, and its
  // text names which.
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
}

// Run from inside a git hook of the user's repository: git's variables
// point at that repository.
TEST_F(TrackedCommit, InheritedGitVariablesReachNeitherRepositoryNorAuthor) {
  // The worktree is made before the variables are set, so what is tested under them is the commit
  // alone.
  auto wt = tracked::ensure_agent_worktree("a1");
  ASSERT_TRUE(wt.has_value());
  // A staged file gives the user's index something to lose: a commit that went to the wrong
  // repository would take it along.
  write_file(repo() / "staged.txt", "user's work\n");
  box_.git(repo(), {"add", "staged.txt"});
  std::string index_before = read_file(repo() / ".git" / "index");
  std::string head_before = repo_head();

  // Git prefers these variables to the folder it is run in, so changing folder would not be enough
  // to reach the agent's worktree.
  ScopedEnv dir("GIT_DIR", (repo() / ".git").c_str());
  ScopedEnv index("GIT_INDEX_FILE", (repo() / ".git" / "index").c_str());
  ScopedEnv work("GIT_WORK_TREE", repo().c_str());
  ScopedEnv author("GIT_AUTHOR_NAME", "Intruder");
  ScopedEnv mail("GIT_AUTHOR_EMAIL", "intruder@example.invalid");
  write_file(*wt / "live_context.md", "mine\n");
  auto done = tracked::commit_agent_payload("a1", {"live_context.md"}, "commune: a1 echo");
  ASSERT_TRUE(done.has_value()) << done.error().display();

  // The variables are still set while the results are checked. This helper runs git without them,
  // so that -C decides which repository is read.
  auto plain = [&](std::vector<std::string> args) {
    testing_support::RunOptions o;
    for (const char* v : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_AUTHOR_NAME",
                          "GIT_AUTHOR_EMAIL"}) {
      o.env[v] = std::nullopt;
    }
    args.insert(args.begin(), "git");
    return testing_support::run(args, o).out;
  };
  // Compared before git status runs below, since status may refresh the index and write it again.
  EXPECT_EQ(read_file(repo() / ".git" / "index"), index_before);
  EXPECT_EQ(trimmed(plain({"-C", repo().string(), "rev-parse", "HEAD"})), head_before);
  // "A" in the first column means added and still staged, so the user's work was neither committed
  // nor dropped.
  EXPECT_EQ(plain({"-C", repo().string(), "status", "--porcelain"}), "A  staged.txt\n");
  // The commit is in the agent's worktree under the fixed identity, with nothing of the inherited
  // author.
  EXPECT_EQ(plain({"-C", wt->string(), "log", "-1", "--format=%an <%ae>|%s"}),
            "zek-bootstrap <zek-bootstrap@localhost>|commune: a1 echo\n");
}

}  // namespace
