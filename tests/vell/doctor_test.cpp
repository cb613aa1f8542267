/*
 * Builds stores with known damage in a sandbox, runs the `doctor` command on them and compares its
 * rows, its closing counts and its exit status. The usual pattern is a run without `--fix`, which
 * reports, then one with it, which repairs, then another that shows what is left. Perches are
 * written as plain files, while tracked worktrees come from the real library calls, so git's own
 * records exist to be broken. Warnings leave the exit status at 0 and a failed row makes it 1. A
 * few tests call the check functions directly instead of the binary.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "common/file.h"
#include "common/registry.h"
#include "common/sqlite.h"
#include "common/tracked.h"
#include "support/git_sandbox.h"
#include "vell/doctor.h"
#include "support/text.h"

namespace {

using testing_support::EM_DASH;

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using testing_support::GitSandbox;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::write_file;
using vell::doctor::DiagStatus;

// A right arrow in UTF-8 with a space on both sides, as it stands between the parts of a
// worktree's row.
const std::string ARROW = " \xE2\x86\x92 ";
constexpr uint32_t DEAD_PID = 999999999;  // above any pid_max

// These constants are complete output lines with their newlines, so a test can join them and
// compare the entire output, order included. One operand at the start of a sum has to be a
// std::string, since two C strings cannot be added.
const char* const NOT_INITIALIZED =
    "[PASS] tracked: not yet initialized (will auto-init on first commune/signoff)\n";
const char* const NO_DUPLICATES =
    "[PASS] duplicate perches: no flat+nested duplicates detected\n";
const char* const NO_ORPHAN_PSYCHES =
    "[PASS] orphan psyches: all psyche perches have a present parent Self\n";
const char* const NO_ORPHAN_WORKERS = "[PASS] orphan workers: no orphan worker perches detected\n";
const char* const REGISTRY_NONE = "[PASS] registry: removed 0 stale registry row(s)\n";

class Doctor : public ::testing::Test {
 protected:
  // Fixes the machine name, so the `last_machine=box-1` row reads the same wherever the tests run.
  Doctor() : machine_("COMPUTERNAME", "box-1") {}

  fs::path store() const { return box_.zek_home() / "vellary"; }
  fs::path root() const { return box_.zek_home() / "psyches" / "tracked"; }

  // A perch record in `folder`; `ready` makes a live pid's perch online.
  void perch(const fs::path& folder, const std::string& state, uint32_t pid, bool ready,
             const std::string& extra = "") const {
    // The id is the folder's name and `started` is a fixed time, which makes later rows
    // predictable. `extra` is pasted in as raw JSON after the state, so it must begin with a
    // comma, as in `,"boot_id":-1`.
    write_file(folder / "info.json",
               "{\"vell_id\":\"" + folder.filename().string() +
                   "\",\"started\":\"2026-05-20 08:00:00 PDT\",\"mode\":\"listen\",\"pid\":" +
                   std::to_string(pid) + ",\"session_id\":\"s\",\"state\":\"" + state + "\"" +
                   extra + "}");
    if (ready) write_file(folder / "ready", "");
  }
  // The test's own pid: certain to name a running process for as long as the test lasts.
  static uint32_t alive() { return static_cast<uint32_t>(::getpid()); }

  RunResult doctor(bool fix = false) const {
    std::vector<std::string> args{"doctor"};
    if (fix) args.push_back("--fix");
    return testing_support::run_vell(args);
  }

  GitSandbox box_;
  ScopedEnv machine_;
};

TEST(DoctorRows, RenderingAndNestedPaths) {
  EXPECT_EQ(vell::doctor::render_row({"tracked", "x", DiagStatus::Pass}), "[PASS] tracked: x");
  EXPECT_EQ(vell::doctor::render_row({"perch:a", "y", DiagStatus::Warn}), "[WARN] perch:a: y");
  EXPECT_EQ(vell::doctor::render_row({"tracked", "z", DiagStatus::Fail}), "[FAIL] tracked: z");
  // Control bytes in a name or a detail come out as `\x0a` and `\x1b`, so a perch name with a
  // newline cannot forge a second row and an escape sequence cannot act on the terminal.
  EXPECT_EQ(vell::doctor::render_row({"perch:a\nb", "c\x1b[2J", DiagStatus::Warn}),
            "[WARN] perch:a\\x0ab: c\\x1b[2J");
  EXPECT_EQ(vell::doctor::debug(DiagStatus::Warn), "Warn");
  // What counts is a folder named exactly `nested` directly above the last part. A path that ends
  // in `nested` itself, or has `nestedx` there, does not qualify.
  EXPECT_TRUE(vell::doctor::is_nested_path("/v/a/nested/b"));
  EXPECT_FALSE(vell::doctor::is_nested_path("/v/nested"));
  EXPECT_FALSE(vell::doctor::is_nested_path("/v/a/nestedx/b"));
  EXPECT_FALSE(vell::doctor::is_nested_path("b"));
}

TEST_F(Doctor, NoSeedAndNoPerches) {
  auto r = doctor();
  EXPECT_EQ(r.status, 0);
  // The last line counts the rows above it: one for tracked and three for the perch checks make 4
  // pass.
  EXPECT_EQ(r.out, std::string(NOT_INITIALIZED) + NO_DUPLICATES + NO_ORPHAN_PSYCHES +
                       NO_ORPHAN_WORKERS + "4 pass, 0 warn, 0 fail\n");
  EXPECT_EQ(r.err, "");
  // Without --fix the registry is not even opened.
  EXPECT_FALSE(fs::exists(store() / ".registry"));
  EXPECT_FALSE(fs::exists(root() / "seed"));

  // With the fix on, a registry row is added even when there was nothing to remove, so the count
  // goes from 4 to 5.
  r = doctor(true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(NOT_INITIALIZED) + NO_DUPLICATES + NO_ORPHAN_PSYCHES +
                       NO_ORPHAN_WORKERS + REGISTRY_NONE + "5 pass, 0 warn, 0 fail\n");
}

// What the store cannot use is never reported as fine: a worktree whose
// `.git` points nowhere, worktrees whose seed is gone, a spool cut short.
TEST_F(Doctor, BrokenStoreFilesFail) {
  // Making the first worktree also makes the seed, which the following steps break in turn.
  ASSERT_TRUE(tracked::ensure_agent_worktree("lost").has_value());
  // In a worktree `.git` is a file holding a pointer to the seed's record. Aiming it at a missing
  // path leaves the folder in place but unusable for git.
  write_file(root() / "agents" / "lost" / ".git", "gitdir: /nowhere/at/all\n");
  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[FAIL] tracked:agent:lost: lost" + ARROW + "a-lost" + ARROW +
                       "unreadable (git: nonzero exit: fatal: not a git repository: "),
            std::string::npos)
      << r.out;

  // A seed whose HEAD names nothing: git reads none of it, so nothing can
  // be stored there.
  std::string head = testing_support::read_file(root() / "seed" / "HEAD");
  write_file(root() / "seed" / "HEAD", "garbage\n");
  r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("[FAIL] tracked: seed unreadable at " + (root() / "seed").string() +
                                ": git: nonzero exit: fatal: not a git repository"))
      << r.out;
  EXPECT_NE(r.out.find("(commune and signoff cannot store context)\n"
                       "[FAIL] tracked:agent:lost: lost" + ARROW + "no seed"),
            std::string::npos)
      << r.out;
  write_file(root() / "seed" / "HEAD", head);

  ASSERT_TRUE(tracked::ensure_project_worktree("shop").has_value());
  // Worktrees without their seed must not look like a store that was never set up. The agent
  // `lost` and the project `shop` are the 2 worktrees in the expected row.
  fs::remove_all(root() / "seed");
  r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(
      "[FAIL] tracked: seed missing at " + (root() / "seed").string() + " with 2 worktree(s) left\n" +
      "[FAIL] tracked:agent:lost: lost" + ARROW + "no seed (its history is not reachable)\n" +
      "[FAIL] tracked:project:shop: shop" + ARROW + "no seed (its history is not reachable)\n"))
      << r.out;
  EXPECT_EQ(r.out.find("not yet initialized"), std::string::npos);
  // Clears away the tracked failures, so that the exit status of the next runs depends on the
  // spool alone.
  fs::remove_all(root());

  // A spool of many pages, cut in half.
  fs::create_directories(store() / "q");
  {
    // The inner block closes the database before the doctor reads the file and before it is cut.
    // 2000 bodies of 200 characters come to some 400,000 bytes, well beyond a single page.
    auto db = common::sqlite::Db::open(store() / "q" / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO messages (body) SELECT printf('%0200d', i) FROM n;"));
  }
  r = doctor();
  // The whole spool first: one that reads well gets no row at all, which shows that the failure
  // below comes from the cut.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("spool:"), std::string::npos) << r.out;
  fs::resize_file(store() / "q" / "spool.db", fs::file_size(store() / "q" / "spool.db") / 2);
  r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[FAIL] spool:q: spool.db unreadable: "), std::string::npos) << r.out;
}

// A new seed holds the tree of its bootstrap commit; one made before that
// was written is found and mended by --fix.
TEST_F(Doctor, SeedWithoutItsEmptyTreeIsMendedByFix) {
  ASSERT_TRUE(tracked::ensure_agent_worktree("a1").has_value());
  std::string seed = (root() / "seed").string();
  // Git's own check serves as a second opinion, independent of what the doctor says about the
  // seed.
  auto fsck = [&] { return testing_support::run({"git", "-C", seed, "fsck"}).status; };
  EXPECT_EQ(fsck(), 0);
  const std::string missing =
      "[WARN] tracked: seed lacks its empty tree object (git fsck fails; run --fix to write it)\n";
  EXPECT_EQ(doctor().out.find("empty tree"), std::string::npos);

  // Git files a loose object under the first two hex digits of its id, with the rest as the file
  // name. This is the well-known id of the empty tree.
  fs::path object = root() / "seed" / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904";
  // The removal yields true only if the file was there, so this line also proves that a new seed
  // is written with the object.
  ASSERT_TRUE(fs::remove(object));
  EXPECT_NE(fsck(), 0);
  auto r = doctor();
  // The lack is a warning, not a failure, so the status stays 0 although `git fsck` fails.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
  r = doctor(true);
  EXPECT_NE(r.out.find("[PASS] tracked: wrote the seed's empty tree object\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(fsck(), 0);
  EXPECT_EQ(doctor().out.find("empty tree"), std::string::npos);
}

TEST_F(Doctor, GitMissingFails) {
  testing_support::RunOptions options;
  // A search path with one empty folder makes git impossible to find, whatever is installed on the
  // machine.
  options.env["PATH"] = (box_ / "empty-bin").string();
  fs::create_directories(box_ / "empty-bin");
  auto r = testing_support::run_vell({"doctor"}, options);
  EXPECT_EQ(r.status, 1);
  // Without git the tracked check ends in one failed row, but the perch checks still run and give
  // their 3 passes.
  EXPECT_EQ(r.out,
            "[FAIL] tracked: git missing -- tracked-dir not versioned (commune/signoff still "
            "functional)\n" +
                std::string(NO_DUPLICATES) + NO_ORPHAN_PSYCHES + NO_ORPHAN_WORKERS +
                "3 pass, 0 warn, 1 fail\n");
}

TEST_F(Doctor, TrackedStoreRowsThenAnOrphanPruned) {
  // Three agents for three kinds of row: `clean1` stays untouched, `dirty1` gets a file that is
  // not committed, and `local1` gets a commit, reported as `1 local`.
  for (const char* id : {"clean1", "dirty1", "local1"}) {
    ASSERT_TRUE(tracked::ensure_agent_worktree(id).has_value());
  }
  write_file(root() / "agents" / "dirty1" / "notes.md", "uncommitted\n");
  write_file(root() / "agents" / "local1" / "live_context.md", "ctx\n");
  ASSERT_TRUE(tracked::commit_agent_payload("local1", {"live_context.md"}, "c").has_value());
  ASSERT_TRUE(tracked::ensure_project_worktree("shop").has_value());
  write_file(root() / "projects" / "shop" / "local1.md", "p\n");
  ASSERT_TRUE(tracked::commit_project_payload("shop", {"local1.md"}, "p").has_value());
  // local1's activity comes from its perch record (it has no tracked record).
  perch(store() / "local1", "live", alive(), true,
        ",\"project_history\":[{\"name\":\"shop\",\"branch\":\"main\",\"first_seen\":\"f\","
        "\"last_seen\":\"l\"}]");

  std::string seed_row = "[PASS] tracked: seed initialized at " + (root() / "seed").string() + "\n";
  std::string clean_row = "[PASS] tracked:agent:clean1: clean1" + ARROW + "a-clean1" + ARROW + "clean\n";
  // Kept apart from the clean row, because these rows must stay the same through the steps below
  // while that one disappears. `local1` takes three rows: its state, its activity and the path of
  // its record.
  std::string rest =
      "[WARN] tracked:agent:dirty1: dirty1" + ARROW + "a-dirty1" + ARROW + "dirty (1 modified)\n" +
      "[PASS] tracked:agent:local1: local1" + ARROW + "a-local1" + ARROW + "1 local\n" +
      "[PASS] tracked:   last_started=2026-05-20 08:00:00 PDT, last_machine=box-1, "
      "last_project=shop\n" +
      "[PASS] tracked:   path=" + (root() / "agents" / "local1" / "info.json").string() + "\n" +
      "[PASS] tracked:project:shop: shop" + ARROW + "p-shop" + ARROW + "1 local\n";
  std::string perches = std::string(NO_DUPLICATES) + NO_ORPHAN_PSYCHES + NO_ORPHAN_WORKERS;

  auto r = doctor();
  EXPECT_EQ(r.status, 0);
  // The 9 passes are the seed, `clean1`, the three rows of `local1`, `shop` and the three perch
  // checks; the warning is `dirty1`.
  EXPECT_EQ(r.out, seed_row + clean_row + rest + perches + "9 pass, 1 warn, 0 fail\n");

  // Deleting the folder by hand leaves git's record of it in the seed. The agent's passing row is
  // replaced by a warning, so 9 and 1 become 8 and 2.
  fs::remove_all(root() / "agents" / "clean1");
  std::string orphan = "[WARN] tracked: orphan worktree at seed/worktrees/clean1 (run --fix to prune)\n";
  r = doctor();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, seed_row + rest + orphan + perches + "8 pass, 2 warn, 0 fail\n");

  r = doctor(true);
  EXPECT_EQ(r.status, 0);
  // A fixing run still prints the warning for what it found, followed by a row for what it did.
  // The prune row and the registry row raise the passes from 8 to 10, and the warnings stay at 2.
  EXPECT_EQ(r.out, seed_row + rest + orphan + "[PASS] tracked: pruned 1 orphan worktree(s)\n" +
                       perches + REGISTRY_NONE + "10 pass, 2 warn, 0 fail\n");

  // Only this further run shows the repaired state: the orphan is no longer mentioned and `dirty1`
  // is the one warning left.
  r = doctor();
  EXPECT_EQ(r.out, seed_row + rest + perches + "8 pass, 1 warn, 0 fail\n");
}

TEST_F(Doctor, TwoFixesAtOnceWaitForAnAddUnderWay) {
  for (const char* id : {"gone1", "kept1"}) {
    ASSERT_TRUE(tracked::ensure_agent_worktree(id).has_value());
  }
  fs::remove_all(root() / "agents" / "gone1");
  // A flat duplicate with a dead pid gives both runs a perch to clean as well, so they compete
  // over the perch files and not just over git's records.
  perch(store() / "s1", "live", alive(), true);
  perch(store() / "s1" / "nested" / "s1-psyche", "psyche", alive(), true);
  perch(store() / "s1-psyche", "psyche", DEAD_PID, true);
  // Another process is adding a worktree: git has made its record's folder
  // but not yet marked it as being set up.
  std::optional<common::file::FileLock> adding;
  {
    // Zero waiting time: nobody else should hold the lock yet. It is moved into `adding`, which
    // outlives this block, so the lock stays held until the reset below.
    auto lock = common::file::FileLock::acquire(tracked::store_lock_path(),
                                                std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.has_value());
    adding.emplace(std::move(*lock));
  }
  fs::path busy = root() / "seed" / "worktrees" / "busy";
  fs::create_directories(busy);

  // Each thread writes to its own slot, and the slots are read only after both joins, so no
  // further locking is needed.
  RunResult runs[2];
  std::thread first([&] { runs[0] = doctor(true); });
  std::thread second([&] { runs[1] = doctor(true); });
  // Gives both runs time to get as far as the lock. If either pruned without waiting for it,
  // `busy` would be gone by the next check.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(busy));
  adding.reset();  // the add is over; its record never became one: an orphan now
  first.join();
  second.join();
  for (const auto& r : runs) {
    // Whichever run comes second may find its work already done. That must not count as a failure.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(root() / "seed" / "worktrees" / "gone1"));
  EXPECT_TRUE(fs::exists(store() / "s1" / "nested" / "s1-psyche" / "info.json"));
  EXPECT_FALSE(fs::exists(store() / "s1-psyche" / "info.json"));
  // Empty output means git still reads this worktree and sees no changes in it: pruning its
  // neighbour did it no harm.
  EXPECT_EQ(box_.git(root() / "agents" / "kept1", {"status", "--porcelain"}), "");
  auto r = doctor();
  EXPECT_EQ(r.out.find("orphan worktree"), std::string::npos) << r.out;
}

TEST_F(Doctor, PerchFindingsAndWhatFixClears) {
  // A live Self with a live psyche whose flat folder (where its spool lives)
  // holds a dead copy of its record; a live worker and a dead one.
  perch(store() / "s1", "live", alive(), true);
  perch(store() / "s1" / "nested" / "s1-psyche", "psyche", alive(), true);
  perch(store() / "s1-psyche", "psyche", DEAD_PID, true);
  // Plain text and not a database, which brings about the failed spool row. These files also show
  // below that the fix spares what belongs to the queue.
  write_file(store() / "s1-psyche" / "spool.db", "queued messages");
  write_file(store() / "s1-psyche" / "spool.db-wal", "wal");
  write_file(store() / "s1-psyche" / ".more-done", "");
  write_file(store() / "s1-psyche" / "inbox" / "m.msg", "queued");
  perch(store() / "s1" / "nested" / "s1-w1", "working", alive(), true);
  perch(store() / "s1" / "nested" / "s1-w2", "working", DEAD_PID, false);
  // A duplicate whose flat copy is still alive.
  perch(store() / "s1" / "nested" / "twin", "listener", alive(), true);
  perch(store() / "twin", "listener", alive(), true);
  // An offline Self and its offline psyche.
  perch(store() / "off1", "listener", DEAD_PID, false);
  perch(store() / "off1" / "nested" / "off1-psyche", "psyche", DEAD_PID, true);
  // A psyche whose Self's record is gone.
  perch(store() / "gone" / "nested" / "gone-psyche", "psyche", alive(), true);

  std::string head = std::string(NOT_INITIALIZED) +
                     "[WARN] perch:off1: OFFLINE self perch (persists per D-05)\n"
                     "[WARN] perch:off1-psyche: OFFLINE psyche perch (persists per D-05)\n";
  // Only the part shared by the runs: what follows the hint depends on whether the pid is dead and
  // whether the fix is on.
  std::string stale = "[WARN] perch:s1-psyche: stale-leftover: flat duplicate of nested perch "
                      "(hint: rm -rf)";
  std::string twin = "[WARN] perch:twin: stale-leftover: flat duplicate of nested perch (hint: "
                     "rm -rf)";
  std::string tail =
      "[WARN] perch:gone-psyche: orphan psyche gone-psyche under missing parent gone\n"
      "[WARN] orphan workers: 1 orphan worker perches detected (cleaned at next $LIVE start or "
      "signoff)\n"
      // The stand-in spool is no database: reported, and kept all the same.
      "[FAIL] spool:s1-psyche: spool.db unreadable: file is not a database (its queued messages "
      "cannot be delivered)\n";

  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  // The 6 warnings are the offline Self and its psyche, the two flat duplicates, the orphan psyche
  // and the orphan worker `s1-w2`. The one pass is the tracked row, and the failure is the spool.
  EXPECT_EQ(r.out, head + stale + " (pid dead " + EM_DASH + " pass --fix to auto-clean)\n" + twin +
                       " (pid alive " + EM_DASH + " manual cleanup pending death)\n" + tail +
                       "1 pass, 6 warn, 1 fail\n");

  // Registry rows: one of a dead process, one of ours.
  {
    // The block closes this handle before the binary opens the same registry. Its second row holds
    // the test's live pid and must outlast the fix.
    auto db = common::registry::open_registry(store());
    ASSERT_TRUE(db.has_value());
    std::string sql = "INSERT INTO agents VALUES ('dead', '127.0.0.1:1', 999999999, 'x'), "
                      "('ours', '127.0.0.1:2', " + std::to_string(alive()) + ", 'x')";
    ASSERT_TRUE(db->exec(sql.c_str()).has_value());
  }
  r = doctor(true);
  EXPECT_EQ(r.status, 1);
  // The dead duplicate is marked as cleaned. The live one is left in place, and its row then ends
  // at the hint with nothing after it.
  EXPECT_EQ(r.out, head + stale + " (auto-cleaned)\n" + twin + "\n" + tail +
                       "[PASS] registry: removed 1 stale registry row(s)\n"
                       "2 pass, 6 warn, 1 fail\n");
  // Just the dead record and its marker go. The folder has to stay, since the agent's queued
  // messages live in it and not in the nested copy.
  EXPECT_FALSE(fs::exists(store() / "s1-psyche" / "info.json"));
  EXPECT_FALSE(fs::exists(store() / "s1-psyche" / "ready"));
  for (const char* kept : {"spool.db", "spool.db-wal", ".more-done", "inbox/m.msg"}) {
    EXPECT_TRUE(fs::exists(store() / "s1-psyche" / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(store() / "twin" / "info.json"));
  EXPECT_TRUE(fs::exists(store() / "s1" / "nested" / "s1-psyche" / "info.json"));
  EXPECT_FALSE(common::registry::lookup_pid("dead", store()).has_value());
  EXPECT_EQ(common::registry::lookup_pid("ours", store()), alive());

  // The cleaned duplicate has dropped out, so 6 warnings become 5. The registry row is gone too,
  // as this run does not fix, which brings the passes back to 1.
  r = doctor();
  EXPECT_EQ(r.out, head + twin + " (pid alive " + EM_DASH + " manual cleanup pending death)\n" +
                       tail + "1 pass, 5 warn, 1 fail\n");
}

// A process mark that does not read hides no perch: the perch is judged by
// its ids, here online, and the doctor names each such mark with its value.
TEST_F(Doctor, ProcessMarksThatDoNotReadAreNamed) {
  // Three marks that fail in different ways: text, a number too large, and a list.
  // 18446744073709551616 is one more than 64 unsigned bits can hold, which is why the row shows it
  // in rounded form as 1.8446744073709552e+19.
  perch(store() / "p", "listener", alive(), true,
        R"(,"parent_start":"abc","pid_start":18446744073709551616,"pid_ns":[1,2])");
  perch(store() / "p" / "nested" / "p-psyche", "psyche", alive(), true, R"(,"boot_id":-1)");
  auto r = doctor();
  EXPECT_EQ(r.status, 0) << r.err;
  // The four marks give four warnings and status 0. The rows follow the perches, with the nested
  // psyche after its Self, and come before the duplicate check.
  EXPECT_EQ(r.out, std::string(NOT_INITIALIZED) +
                       "[WARN] perch:p: unreadable parent_start in info.json: \"abc\" (ignored: the "
                       "perch is judged by its ids)\n"
                       "[WARN] perch:p: unreadable pid_start in info.json: 1.8446744073709552e+19 "
                       "(ignored: the perch is judged by its ids)\n"
                       "[WARN] perch:p: unreadable pid_ns in info.json: [1,2] (ignored: the perch "
                       "is judged by its ids)\n"
                       "[WARN] perch:p-psyche: unreadable boot_id in info.json: -1 (ignored: the "
                       "perch is judged by its ids)\n" +
                       NO_DUPLICATES + NO_ORPHAN_PSYCHES + NO_ORPHAN_WORKERS +
                       "4 pass, 4 warn, 0 fail\n");
  // Another command has to agree: `list` still shows the perch as a listener in spite of its three
  // bad marks.
  auto listed = testing_support::run_vell({"list", "--all"});
  EXPECT_NE(listed.out.find("LISTENER:p\n"), std::string::npos) << listed.out;
}

TEST_F(Doctor, FlatDuplicateWithNothingElseGoesEntirely) {
  perch(store() / "s1", "live", alive(), true);
  perch(store() / "s1" / "nested" / "s1-psyche", "psyche", alive(), true);
  // No marker and no spool here: the folder holds its record alone, so after the fix nothing is
  // left that would be a reason to keep it.
  perch(store() / "s1-psyche", "psyche", DEAD_PID, false);
  auto rows = vell::doctor::check_duplicate_perches(true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].detail.ends_with(" (auto-cleaned)")) << rows[0].detail;
  EXPECT_FALSE(fs::exists(store() / "s1-psyche"));
  // A second look without the fix gives the single passing row, so the first call left no trace of
  // the duplicate.
  EXPECT_EQ(vell::doctor::check_duplicate_perches(false),
            (std::vector<vell::doctor::DiagRow>{
                {"duplicate perches", "no flat+nested duplicates detected", DiagStatus::Pass}}));
}

// A perch folder, or a `nested` folder, that is a link out of the store is
// not the store's: the fix deletes nothing through it.
TEST_F(Doctor, FixDeletesNothingThroughALinkOutOfTheStore) {
  // Beside the home folder and not under it, so whatever is reached there has left the store.
  const fs::path outside = box_.zek_home().parent_path() / "outside";
  perch(store() / "s1", "live", alive(), true);
  perch(store() / "s1" / "nested" / "s1-psyche", "psyche", alive(), true);
  // Its pid is dead and it has a nested twin, so by its record alone it would be due for cleaning.
  // The link is the one thing that protects it.
  perch(outside / "s1-psyche", "psyche", DEAD_PID, true);
  fs::create_symlink(outside / "s1-psyche", store() / "s1-psyche");
  perch(outside / "t1-nested" / "t1-psyche", "psyche", alive(), true);
  perch(store() / "t1", "live", alive(), true);
  // Here the link is one level higher: the `nested` folder itself leads outside, and the psyche
  // found through it would make the flat `t1-psyche` look like a duplicate.
  fs::create_symlink(outside / "t1-nested", store() / "t1" / "nested");
  perch(store() / "t1-psyche", "psyche", DEAD_PID, false);
  (void)vell::doctor::check_duplicate_perches(true);
  // Both files are checked in both places, because the fix deletes the marker as well as the
  // record when it cleans a perch.
  for (const char* name : {"info.json", "ready"}) {
    EXPECT_TRUE(fs::exists(outside / "s1-psyche" / name)) << name;
    EXPECT_TRUE(fs::exists(outside / "t1-nested" / "t1-psyche" / name)) << name;
  }
  // The flat t1-psyche is no duplicate of a perch behind a link.
  EXPECT_TRUE(fs::exists(store() / "t1-psyche" / "info.json"));
}

}  // namespace
