/*
 * Checks the session log, a file of one JSON row per line in an agent's worktree, from composing
 * and parsing a row to appending and sealing. `append_session_entry` adds or refreshes a row, and
 * `seal_and_rotate` commits the file and then empties it. That order is the rule under test: rows
 * are cleared only once a commit holds them. The last test runs writers and sealers in separate
 * processes and counts the rows in the commits and the file together.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/git.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vellary/paths.h"
#include "support/git_sandbox.h"
#include "support/text.h"

namespace {

using testing_support::trimmed;

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::write_file;
using tracked::SessionEntry;
using Kind = tracked::TrackedError::Kind;

fs::path log_of(const std::string& id) {
  return common::vellary::agent_worktree_path(id) / "sessions.log";
}

TEST(SessionLog, LineFormat) {
  EXPECT_EQ(tracked::compose_session_line("2026-05-20T08:00:00Z",
                                          "e0616fa0-1234-5678-9abc-def012345678", "pulse"),
            "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"e0616fa0-1234-5678-9abc-"
            "def012345678\",\"trigger\":\"pulse\"}\n");
  // Newline, quote, backslash and control byte 1 are escaped; the slash, 0x7f and the UTF-8 bytes
  // go through as they are.
  EXPECT_EQ(tracked::compose_session_line("t", "a\nb\"\\/\x01\x7f\xC3\xA9", "boot"),
            "{\"ts\":\"t\",\"session_uuid\":\"a\\nb\\\"\\\\/\\u0001\x7f\xC3\xA9\",\"trigger\":"
            "\"boot\"}\n");

  // The newline inside the third uuid is escaped in the text, so the row stays on one line and
  // reads back whole.
  std::string three = tracked::compose_session_line("t1", "u1", "boot") +
                      tracked::compose_session_line("t2", "", "pulse") +
                      tracked::compose_session_line("t3", "u\n3", "signoff");
  EXPECT_EQ(tracked::parse_session_lines(three),
            (std::vector<SessionEntry>{{"t1", "u1", "boot"}, {"t2", "", "pulse"},
                                       {"t3", "u\n3", "signoff"}}));
}

TEST(SessionLog, ReadingDropsWhatIsNotARow) {
  // Three of these survive: both composed rows and the reordered one, whose extra key, CRLF and
  // unknown trigger x do no harm. A missing field, a number for the uuid, a repeated key, text
  // after the object, an array and blank lines each cost only their own line.
  std::string text =
      tracked::compose_session_line("t1", "uuid1", "boot") + "not json\n" +
      "{\"trigger\":\"x\",\"ts\":\"t\",\"session_uuid\":\"reordered\",\"extra\":1}\r\n" +
      "{\"ts\":\"t\",\"session_uuid\":\"missing trigger\"}\n" +
      "{\"ts\":\"t\",\"session_uuid\":1,\"trigger\":\"boot\"}\n" +
      "{\"ts\":\"t\",\"ts\":\"t\",\"session_uuid\":\"twice\",\"trigger\":\"boot\"}\n" +
      "{\"ts\":\"t\",\"session_uuid\":\"after\",\"trigger\":\"boot\"} x\n" + "[1]\n\n\n" +
      tracked::compose_session_line("t2", "uuid2", "pulse");
  EXPECT_EQ(tracked::parse_session_lines(text),
            (std::vector<SessionEntry>{{"t1", "uuid1", "boot"},
                                       {"t", "reordered", "x"},
                                       {"t2", "uuid2", "pulse"}}));
  EXPECT_TRUE(tracked::parse_session_lines("").empty());
}

TEST(SessionLog, Triggers) {
  for (const char* ok : {"boot", "pulse", "commune", "signoff"}) {
    EXPECT_TRUE(tracked::validate_trigger(ok)) << ok;
  }
  for (const char* bad : {"", "BOOT", "heartbeat", "pulse ", "gibberish"}) {
    EXPECT_FALSE(tracked::validate_trigger(bad)) << bad;
  }
}

TEST(SessionLog, AppendRefusesBadInputAndTouchesNothing) {
  GitSandbox box;
  auto bad = tracked::append_session_entry("a1", "u", "gibberish");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::InvalidTrigger);
  EXPECT_EQ(bad.error().display(),
            "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)");
  // The trigger is checked before the worktree is made, so a refused call leaves no folder behind.
  EXPECT_FALSE(fs::exists(common::vellary::agent_worktree_path("a1")));
  auto id = tracked::append_session_entry("../etc", "u", "boot");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind, Kind::InvalidId);
  auto seal = tracked::seal_and_rotate("../etc", 1);
  ASSERT_FALSE(seal.has_value());
  EXPECT_EQ(seal.error().kind, Kind::InvalidId);
}

TEST(SessionLog, AppendAddsAndRefreshesRows) {
  GitSandbox box;
  ASSERT_TRUE(tracked::append_session_entry("a1", "u1", "boot").has_value());
  auto rows = tracked::parse_session_lines(read_file(log_of("a1")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, "u1");
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_EQ(rows[0].ts.size(), 20u);

  // A stale row and a malformed line: the row is refreshed in place, the
  // line dropped.
  write_file(log_of("a1"), tracked::compose_session_line("2000-01-01T00:00:00Z", "u1", "boot") +
                               "garbage\n" + tracked::compose_session_line("t", "u0", "pulse"));
  // A row is identified by uuid and trigger together. Boot refreshes the first row, the other
  // three are added at the end, and the garbage is dropped, so 2 rows become 5.
  for (const char* trigger : {"boot", "pulse", "commune", "signoff"}) {
    ASSERT_TRUE(tracked::append_session_entry("a1", "u1", trigger).has_value());
  }
  rows = tracked::parse_session_lines(read_file(log_of("a1")));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].session_uuid, "u1");
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_NE(rows[0].ts, "2000-01-01T00:00:00Z");
  EXPECT_EQ(rows[1].session_uuid, "u0");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(rows[i].session_uuid, "u1");
  EXPECT_EQ(read_file(log_of("a1")).find("garbage"), std::string::npos);
  // The lock lies outside the worktree: the log is the only change.
  EXPECT_EQ(box.git(common::vellary::agent_worktree_path("a1"), {"status", "--porcelain"}),
            "?? sessions.log\n");
}

TEST(SessionLog, SealCommitsThenEmpties) {
  GitSandbox box;
  auto wt = common::vellary::agent_worktree_path("a1");
  // Absent, then blank: nothing to seal, no commit.
  ASSERT_TRUE(tracked::seal_and_rotate("a1", 1).has_value());
  write_file(log_of("a1"), "\n  \n");
  ASSERT_TRUE(tracked::seal_and_rotate("a1", 1).has_value());
  // The single commit is the seed's, on which the agent's branch starts.
  EXPECT_EQ(trimmed(box.git(wt, {"rev-list", "--count", "HEAD"})), "1");

  // Clears the blank lines, so that `before` holds just the three appended rows.
  write_file(log_of("a1"), "");
  for (const char* trigger : {"boot", "pulse", "commune"}) {
    ASSERT_TRUE(tracked::append_session_entry("a1", "u1", trigger).has_value());
  }
  std::string before = read_file(log_of("a1"));
  auto sealed = tracked::seal_and_rotate("a1", 2);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(read_file(log_of("a1")), "");
  EXPECT_EQ(trimmed(box.git(wt, {"log", "-1", "--format=%s"})), "sessions: a1 seal gen 2");
  // The commit holds the log byte for byte as it was before the file was emptied.
  EXPECT_EQ(box.git(wt, {"show", "HEAD:sessions.log"}), before);
}

TEST(SessionLog, SealThatCannotCommitKeepsTheRows) {
  GitSandbox box;
  ASSERT_TRUE(tracked::append_session_entry("a1", "u1", "boot").has_value());
  std::string rows = read_file(log_of("a1"));
  // A git at work on the worktree (its index lock fresh) fails the commit,
  // so nothing is emptied.
  auto git_dir = tracked::worktree_git_dir(common::vellary::agent_worktree_path("a1"));
  ASSERT_TRUE(git_dir.has_value());
  // In a linked worktree `.git` is a file, and the index with its lock lies in the directory it
  // points to, hence the lookup.
  write_file(*git_dir / "index.lock", "");
  auto sealed = tracked::seal_and_rotate("a1", 1);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, Kind::GitFailed);
  EXPECT_EQ(read_file(log_of("a1")), rows);
  fs::remove(*git_dir / "index.lock");
  ASSERT_TRUE(tracked::seal_and_rotate("a1", 1).has_value());
  EXPECT_EQ(read_file(log_of("a1")), "");
  // The same rows again are sealed already: nothing to commit, no failure.
  write_file(log_of("a1"), rows);
  // Emptying the file was not committed, so HEAD still has these rows and git sees no change. That
  // counts as sealed, and the file is emptied again.
  EXPECT_TRUE(tracked::seal_and_rotate("a1", 2).has_value());
  EXPECT_EQ(read_file(log_of("a1")), "");
}

// Writers in several processes and seals alongside: every row ends up in a
// seal commit or in the file.
TEST(SessionLog, ConcurrentWritersAndSealsLoseNoRow) {
  GitSandbox box;
  ASSERT_TRUE(tracked::ensure_agent_worktree("a1").has_value());
  // 200 rows in all from 8 writers, with 2 sealers making 6 attempts each.
  constexpr int WRITERS = 8, ROWS = 25, SEALERS = 2, SEALS = 6;
  // The body runs in forked children, so failures come back as a status; numbers 0 to 7 write, 8
  // and 9 seal.
  auto statuses = testing_support::run_forked(WRITERS + SEALERS, [&](int i) {
    if (i < WRITERS) {
      for (int r = 0; r < ROWS; ++r) {
        std::string uuid = "w" + std::to_string(i) + "-" + std::to_string(r);
        if (!tracked::append_session_entry("a1", uuid, "pulse")) return 1;
      }
      return 0;
    }
    // A seal's result is ignored, because a seal that fails leaves its rows in the file and the
    // count below still finds them. The numbers do not clash: 800 to 805 and 900 to 905.
    for (int s = 0; s < SEALS; ++s) {
      (void)tracked::seal_and_rotate("a1", static_cast<uint32_t>(i * 100 + s));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);

  auto wt = common::vellary::agent_worktree_path("a1");
  std::multiset<std::string> seen;
  for (const auto& row : tracked::parse_session_lines(read_file(log_of("a1")))) {
    seen.insert(row.session_uuid);
  }
  std::string commits = box.git(wt, {"log", "--format=%H", "--", "sessions.log"});
  size_t seals = 0;
  // Git ends each id with a newline, the last included, so `at` reaches the end of the text and
  // the loop stops.
  for (size_t at = 0; at < commits.size();) {
    auto nl = commits.find('\n', at);
    std::string id = commits.substr(at, nl - at);
    at = nl + 1;
    ++seals;
    for (const auto& row :
         tracked::parse_session_lines(box.git(wt, {"show", id + ":sessions.log"}))) {
      seen.insert(row.session_uuid);
    }
  }
  // Without a seal the checks below would pass on the file alone.
  EXPECT_GT(seals, 0u);
  std::set<std::string> distinct(seen.begin(), seen.end());
  // 200 distinct uuids mean no row was lost; equal sizes mean none is in two places.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(WRITERS * ROWS));
  EXPECT_EQ(seen.size(), distinct.size()) << "a row was sealed twice";
}

}  // namespace
