/*
 * Checks how `ensure_seed` moves the old flat files `<id>.log`, `<id>.md` and `<id>-memformat.xml`
 * into one worktree per agent and commits them there. The tests plant perch records and flat files
 * in a sandbox home, run the migration, then read back files, commits and standard error. Whatever
 * a case depends on, be it a file, a worktree or a held lock, must be in place before the call.
 * Later cases cover leftovers, held locks and the synthesized `info.json`.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/git.h"
#include "common/machine.h"
#include "common/text.h"
#include "common/time.h"
#include "common/tracked.h"
#include "common/types.h"
#include "common/file.h"
#include "support/git_sandbox.h"
#include "support/text.h"

namespace {

using testing_support::EM_DASH;
using testing_support::trimmed;

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::write_file;

// GoogleTest builds a new fixture for each test, so each starts with its own `GitSandbox` and no
// planted file carries over.
class TrackedMigrate : public ::testing::Test {
 protected:
  fs::path root() const { return box_.zek_home() / "psyches" / "tracked"; }
  fs::path agent(const std::string& id) const { return root() / "agents" / id; }
  // The perch record that vouches for `id` as an agent.
  void perch(const std::string& id, const std::string& history = "[]") const {
    // Both arguments are pasted in unescaped, so `id` must need no JSON escaping and `history`
    // must itself be JSON text, such as `["p1"]`.
    write_file(box_.zek_home() / "vellary" / id / "info.json",
               "{\"vell_id\":\"" + id + "\",\"project_history\":" + history + "}");
  }
  void flat(const std::string& name, const std::string& text) const {
    write_file(root() / name, text);
  }
  std::string subject(const std::string& id) const {
    return trimmed(box_.git(agent(id), {"log", "-1", "--format=%s"}));
  }
  // The empty `--format=` leaves out the commit header, so what remains is one path per line in
  // path order. It is not trimmed, so expected texts end in a newline.
  std::string files_of_head(const std::string& id) const {
    return box_.git(agent(id), {"show", "--name-only", "--format=", "HEAD"});
  }
  size_t commits(const std::string& id) const {
    return std::stoul(trimmed(box_.git(agent(id), {"rev-list", "--count", "HEAD"})));
  }
  // Runs `ensure_seed` and gives what it wrote on standard error.
  std::string ensure() const {
    testing::internal::CaptureStderr();
    auto seed = tracked::ensure_seed();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(seed.has_value()) << seed.error().display();
    return err;
  }

  GitSandbox box_;
};

TEST_F(TrackedMigrate, FirstSeedMovesEveryFlatFile) {
  perch("a1", "[\"p1\",\"p2\"]");
  flat("a1.log", "daemon\n");
  flat("a1.md", "context\n");
  flat("a1-memformat.xml", "<mem/>\n");
  perch("b2");
  flat("b2.log", "b log\n");
  flat("b2-memformat.xml", "<b/>\n");
  perch("c3");
  flat("c3.md", "only context\n");
  // The count is of agents, not files: six flat files across a1, b2 and c3 give 3.
  EXPECT_EQ(ensure(), "migrated 3 agents to forked layout\n");

  EXPECT_EQ(read_file(agent("a1") / "daemon.log"), "daemon\n");
  EXPECT_EQ(read_file(agent("a1") / "live_context.md"), "context\n");
  EXPECT_EQ(read_file(agent("a1") / "memformat.xml"), "<mem/>\n");
  for (const char* gone : {"a1.log", "a1.md", "a1-memformat.xml", "b2.log", "c3.md"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  }
  EXPECT_EQ(subject("a1"), "migrate: a1 " + EM_DASH + " import legacy flat layout");
  // All of an agent's files arrive in a single commit, together with the `info.json` that no flat
  // file supplied.
  EXPECT_EQ(files_of_head("a1"), "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml\n");
  EXPECT_EQ(files_of_head("b2"), "daemon.log\ninfo.json\nmemformat.xml\n");
  EXPECT_EQ(subject("b2"), "migrate: b2 " + EM_DASH + " import legacy flat layout");
  EXPECT_EQ(files_of_head("c3"), "info.json\nlive_context.md\n");
  EXPECT_FALSE(fs::exists(agent("c3") / "daemon.log"));
  EXPECT_FALSE(fs::exists(agent("c3") / "memformat.xml"));

  auto info = common::types::parse_tracked_agent_info(read_file(agent("a1") / "info.json"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->agent_id, "a1");
  // A UTC stamp such as 2026-05-20T08:00:00Z is 20 characters long: 10 for the date, the T, 8 for
  // the time and the Z.
  EXPECT_EQ(info->last_started.size(), 20u);
  EXPECT_EQ(info->last_machine_name, common::machine::hostname());
  ASSERT_EQ(info->machine_history.size(), 1u);
  EXPECT_EQ(info->last_project_name, "p1");
  ASSERT_EQ(info->project_history.size(), 2u);
  EXPECT_EQ(info->project_history[1].name, "p2");
  EXPECT_EQ(info->project_history[1].branch, "");
  EXPECT_EQ(info->project_history[1].first_seen, info->project_history[1].last_seen);

  // Once the seed exists, a new flat file is picked up by the fast path.
  perch("a2");
  flat("a2.log", "late\n");
  EXPECT_EQ(ensure(), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(subject("a2"),
            "migrate: a2 " + EM_DASH + " import legacy flat layout (orphan recovery)");
  EXPECT_FALSE(fs::exists(root() / "a2.log"));
}

// A well-formed name is not enough to be migrated: CLAUDE and notes have valid characters but no
// perch, log or branch behind them, foo bar has a space, and seed is reserved.
TEST_F(TrackedMigrate, FilesOfNoAgentStayPut) {
  flat("CLAUDE.md", "# psyche instructions\n");
  flat("notes.md", "scratch\n");
  flat("foo bar.log", "invalid id\n");
  flat("seed.md", "reserved\n");
  write_file(root() / ".git" / "HEAD", "ref: refs/heads/master\n");
  perch("a1");
  flat("a1.log", "x\n");
  EXPECT_EQ(ensure(), "migrated 1 agents to forked layout\n");
  for (const char* kept : {"CLAUDE.md", "notes.md", "foo bar.log", "seed.md", ".git/HEAD"}) {
    EXPECT_TRUE(fs::exists(root() / kept)) << kept;
  }
  for (const char* none : {"CLAUDE", "notes", "foo bar", "seed"}) {
    EXPECT_FALSE(fs::exists(agent(none))) << none;
  }
  EXPECT_EQ(ensure(), "");

  // An id with a log of its own, or a branch, is an agent without a perch.
  ASSERT_TRUE(tracked::ensure_agent_worktree("e5").has_value());
  flat("d4.log", "log\n");
  flat("d4.md", "ctx\n");
  flat("e5.md", "ctx\n");
  // d4 qualifies through its `.log` and e5 through the branch made above, so two agents are
  // counted though neither has a perch.
  EXPECT_EQ(ensure(), "migrated 2 agents to forked layout\n");
  EXPECT_EQ(read_file(agent("e5") / "live_context.md"), "ctx\n");
  EXPECT_EQ(read_file(agent("d4") / "daemon.log"), "log\n");
}

TEST_F(TrackedMigrate, NothingToMigrate) {
  EXPECT_EQ(ensure(), "");
  EXPECT_EQ(ensure(), "");
  EXPECT_FALSE(fs::exists(root() / "agents"));
  auto n = tracked::migrate_legacy(true);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(TrackedMigrate, LeftoversNeverReplaceTheWorktreeFile) {
  perch("a1");
  flat("a1.md", "first\n");
  EXPECT_EQ(ensure(), "migrated 1 agents to forked layout\n");
  size_t after_migration = commits("a1");

  // A copy whose removal failed earlier: same bytes, so it is simply removed.
  flat("a1.md", "first\n");
  // Removing an identical copy is silent and is not counted as a migration.
  EXPECT_EQ(ensure(), "");
  EXPECT_FALSE(fs::exists(root() / "a1.md"));

  // The agent's context moved on; an old flat copy must not come back over it.
  write_file(agent("a1") / "live_context.md", "newer, uncommitted\n");
  flat("a1.md", "stale\n");
  std::string warning = ensure();
  EXPECT_EQ(warning, "WARNING: legacy file " + (root() / "a1.md").string() + " differs from " +
                         (agent("a1") / "live_context.md").string() +
                         "; kept both (the worktree file is not replaced)\n");
  EXPECT_EQ(read_file(agent("a1") / "live_context.md"), "newer, uncommitted\n");
  EXPECT_EQ(read_file(root() / "a1.md"), "stale\n");
  // Once per process, and a second run changes nothing.
  EXPECT_EQ(ensure(), "");
  EXPECT_EQ(read_file(agent("a1") / "live_context.md"), "newer, uncommitted\n");
  EXPECT_EQ(read_file(root() / "a1.md"), "stale\n");
  EXPECT_EQ(commits("a1"), after_migration);
}

TEST_F(TrackedMigrate, SkipsWhileAnotherProcessMigrates) {
  ASSERT_TRUE(tracked::ensure_seed().has_value());
  perch("a1");
  flat("a1.log", "x\n");
  // `held` must live until `migrate_legacy` returns, as its end releases the lock. A zero wait is
  // enough here because no one else holds it yet.
  auto held = common::file::FileLock::acquire(tracked::migrate_lock_path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  auto n = tracked::migrate_legacy(true);
  ASSERT_TRUE(n.has_value());
  // A busy lock is a normal outcome, not an error: the result has a value, the count is 0 and the
  // file stays for a later run.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fs::exists(root() / "a1.log"));
}

TEST_F(TrackedMigrate, SynthesizedRecordNeverReplacesABumpUnderWay) {
  ASSERT_TRUE(tracked::ensure_agent_worktree("a1").has_value());
  fs::path record = agent("a1") / "info.json";
  std::optional<common::file::FileLock> bumping;
  {
    auto lock = common::file::FileLock::acquire(tracked::tracked_agent_lock_path("a1"),
                                                std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.has_value());
    bumping.emplace(std::move(*lock));
  }
  // Starts as true so that the final false can only come from the call itself.
  bool wrote = true;
  std::thread synth([&] { wrote = tracked::migrate_legacy_synth("a1"); });
  // Gives the thread time to reach the lock. Were the record written without waiting for it, the
  // file would show up within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
  write_file(record, "{\"agent_id\":\"a1\"}");  // the bump's record
  // The record must be complete before the release: the thread then gets the lock, finds the file
  // and returns false without writing.
  bumping.reset();
  synth.join();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(read_file(record), "{\"agent_id\":\"a1\"}");
}

TEST_F(TrackedMigrate, SynthesizedRecord) {
  ASSERT_TRUE(tracked::ensure_agent_worktree("a1").has_value());
  ASSERT_TRUE(tracked::ensure_agent_worktree("a2").has_value());
  ASSERT_TRUE(tracked::ensure_agent_worktree("a3").has_value());
  // No perch record: still written, without a project.
  EXPECT_TRUE(tracked::migrate_legacy_synth("a1"));
  std::string text = read_file(agent("a1") / "info.json");
  EXPECT_EQ(text.find("last_project_name"), std::string::npos);
  auto info = common::types::parse_tracked_agent_info(text);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->last_started.empty());
  EXPECT_TRUE(info->project_history.empty());

  perch("a2", "[]");
  EXPECT_TRUE(tracked::migrate_legacy_synth("a2"));
  EXPECT_EQ(read_file(agent("a2") / "info.json").find("last_project_name"), std::string::npos);

  // Entries that are objects are read as entries; anything else is dropped.
  perch("a3", "[{\"name\":\"q\",\"branch\":\"dev\",\"first_seen\":\"f\",\"last_seen\":\"l\"},"
              "{\"name\":1},7,\"r\"]");
  // Two full days back puts the record on an earlier UTC date whatever the hour of the run.
  fs::last_write_time(box_.zek_home() / "vellary" / "a3" / "info.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_TRUE(tracked::migrate_legacy_synth("a3"));
  text = read_file(agent("a3") / "info.json");
  info = common::types::parse_tracked_agent_info(text);
  ASSERT_TRUE(info.has_value());
  // Four entries go in and two come out: the full object and the bare string "r", taken as a name.
  // The object whose name is a number and the 7 are dropped.
  ASSERT_EQ(info->project_history.size(), 2u);
  EXPECT_EQ(info->project_history[0].branch, "dev");
  EXPECT_EQ(info->project_history[1].name, "r");
  // A bare name brings no dates, so the started time fills in.
  EXPECT_EQ(info->project_history[1].first_seen, info->last_started);
  // The started time is the perch record's age, not now.
  EXPECT_EQ(info->machine_history[0].first_seen, info->last_started);
  // Text comparison orders these stamps by time. A stamp from today would begin with the same ten
  // characters and be longer, hence greater, so only an earlier date passes.
  EXPECT_LT(info->last_started, common::time::now_iso_utc().substr(0, 10));
  EXPECT_EQ(text.substr(0, 15), "{\"agent_id\":\"a3");

  auto mtime = fs::last_write_time(agent("a3") / "info.json");
  // An existing record wins: the call returns false, and the unchanged modification time shows
  // that the file was not even rewritten with the same bytes.
  EXPECT_FALSE(tracked::migrate_legacy_synth("a3"));
  EXPECT_EQ(read_file(agent("a3") / "info.json"), text);
  EXPECT_EQ(fs::last_write_time(agent("a3") / "info.json"), mtime);
}

}  // namespace
