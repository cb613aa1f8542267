#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <functional>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/spool.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace spool_test {

using namespace common;
namespace fs = std::filesystem;

using Texts = std::vector<std::string>;
// The longest a drain in these cases waits for SQLite's write lock.
constexpr std::chrono::milliseconds WAIT{5000};

class Spool : public ::testing::Test {
 protected:
  testing_support::FreshHome tmp;
  fs::path dir = vellary::vellary_dir();

  void spool(const std::string& from, const std::string& body, bool deferred = false,
             const std::string& id = "p") {
    auto r = deferred ? spool::spool_message_deferred(id, from, body, dir)
                      : spool::spool_message(id, from, body, dir);
    ASSERT_TRUE(r) << r.error().message;
  }
  void exec(const std::string& sql, const std::string& id = "p") {
    auto db = spool::open_spool(id, dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql.c_str())) << sql;
  }
  std::vector<std::string> bodies_pending(const std::string& id = "p") {
    std::vector<std::string> out;
    auto rows = spool::peek_all(id, dir);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) out.push_back(row.body);
    return out;
  }
  // A drainer killed while it passes the oldest row on: the row stays in its slot.
  void kill_while_passing() {
    auto child = testing_support::Child::fork([&] {
      (void)spool::pass_oldest("p", dir, true, [](const spool::SpoolRow&) -> bool {
        ::raise(SIGKILL);
        return true;
      });
      return 0;
    });
    EXPECT_EQ(child.wait_status(), 128 + SIGKILL);
  }

  // Spool "old", made by `sql` as an older version made its spools.
  void old_spool(const std::string& sql) {
    fs::create_directories(dir / "old");
    auto db = sqlite::Db::open(dir / "old" / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql.c_str()));
  }
  // The rows of `window` that `choose` takes, put in hand and marked, as a
  // hook takes its block.
  std::vector<spool::SpoolRow> take_window(
      spool::ReadWindow window, const std::function<size_t(const std::vector<spool::SpoolRow>&)>& choose) {
    auto held = spool::hold_leading("p", dir, window, choose, WAIT);
    EXPECT_TRUE(held && *held);
    if (!held || !*held) return {};
    auto rows = (*held)->rows();
    EXPECT_TRUE((*held)->mark());
    return rows;
  }
  int64_t count(const std::string& sql) {
    auto db = spool::open_spool("p", dir);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return st->column_int(0);
  }
};

TEST_F(Spool, AnEmptySpoolGivesNothing) {
  EXPECT_EQ(*spool::drain_one("p", dir), std::nullopt);
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{});
  EXPECT_EQ(*testing_support::drain_texts("p", dir, false), Texts{});
  EXPECT_TRUE(spool::drain_non_deferred_with_metadata("p", dir)->empty());
  EXPECT_TRUE(spool::peek_all("p", dir)->empty());
  EXPECT_EQ(*spool::pending_count("p", dir), 0);
  EXPECT_EQ(testing_support::pending_not_deferred("p", dir), 0);
}

TEST_F(Spool, DrainTextsCarryTheSenderOnAFirstLine) {
  spool("alice", "normal");
  spool("", "anonymous");
  spool("bob", "two\nlines");
  EXPECT_EQ(*testing_support::drain_texts("p", dir),
            (Texts{"__REPLY_TO__:alice\nnormal", "anonymous", "__REPLY_TO__:bob\ntwo\nlines"}));
}

TEST_F(Spool, NonDeferredDrainsLeaveDeferredRowsPending) {
  spool("alice", "normal");
  spool("bob", "deferred", true);
  EXPECT_EQ(*testing_support::drain_texts("p", dir, false), Texts{"__REPLY_TO__:alice\nnormal"});
  auto rows = *spool::peek_all("p", dir);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "bob");
  EXPECT_EQ(rows[0].body, "deferred");
  EXPECT_EQ(*testing_support::drain_texts("p", dir, false), Texts{});
  EXPECT_TRUE(spool::drain_non_deferred_with_metadata("p", dir)->empty());
  EXPECT_EQ(bodies_pending(), Texts{"deferred"});
}

TEST_F(Spool, MetadataDrainGivesSenderBodyAndTime) {
  int64_t before = common::time::now_epoch_secs_checked();
  spool("bob", "[WORKING_PERCH_NOTICE] noise", true);
  spool("alice", "real-message");
  auto got = *spool::drain_non_deferred_with_metadata("p", dir);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from_id, "alice");
  EXPECT_EQ(got[0].body, "real-message");
  EXPECT_GE(got[0].created_at, before);
  EXPECT_LE(got[0].created_at, common::time::now_epoch_secs_checked());
  EXPECT_EQ(bodies_pending(), Texts{"[WORKING_PERCH_NOTICE] noise"});
}

TEST_F(Spool, DrainOneTakesTheOldestRowDeferredIncluded) {
  spool("", "first", true);
  spool("", "second");
  EXPECT_EQ(*spool::drain_one("p", dir), "first");
  EXPECT_EQ(bodies_pending(), Texts{"second"});
  EXPECT_EQ(*spool::drain_one("p", dir), "second");
  EXPECT_EQ(*spool::drain_one("p", dir), std::nullopt);
}

TEST_F(Spool, PassOldestMarksARowOnlyOnceItWasPassedOn) {
  struct Case {
    const char* name;
    bool with_deferred;
    bool accept;
    std::optional<std::string> handed;  // the body `pass_on` saw
    bool taken;
    Texts pending_after;
  };
  const Case cases[] = {
      {"accepted", false, true, "normal", true, {"deferred"}},
      {"declined", false, false, "normal", false, {"deferred", "normal"}},
      {"with deferred", true, true, "deferred", true, {"normal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    spool("", "deferred", true);
    spool("", "normal");
    std::optional<std::string> handed;
    auto taken = spool::pass_oldest("p", dir, c.with_deferred, [&](const spool::SpoolRow& row) {
      handed = row.body;
      return c.accept;
    });
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->rows, c.taken ? 1u : 0u);
    EXPECT_FALSE(taken->unmarked);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(bodies_pending(), c.pending_after);
  }
  exec("DELETE FROM messages");
  EXPECT_EQ(spool::pass_oldest("p", dir, true, [](const spool::SpoolRow&) { return true; })->rows, 0u);
}

TEST_F(Spool, PassLeadingMarksTheRowsThatFitOnlyOnceTheyWerePassedOn) {
  struct Case {
    const char* name;
    size_t fit;   // how many rows `fits` takes
    bool accept;  // what `pass_on` answers
    Texts handed;
    size_t taken;
    Texts pending_after;
  };
  const Case cases[] = {
      {"two fit", 2, true, {"a", "c"}, 2, {"b", "d"}},
      {"all fit", 9, true, {"a", "c", "d"}, 3, {"b"}},
      {"declined", 2, false, {"a", "c"}, 0, {"a", "b", "c", "d"}},
      {"none fits", 0, true, {}, 0, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    spool("", "a");
    spool("", "b", true);
    spool("", "c");
    spool("", "d");
    Texts offered, handed;
    auto taken = spool::pass_leading(
        "p", dir, false,
        [&](const spool::SpoolRow& row) {
          offered.push_back(row.body);
          return offered.size() <= c.fit;
        },
        [&](std::span<const spool::SpoolRow> rows) {
          for (const auto& row : rows) handed.push_back(row.body);
          return c.accept;
        });
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->rows, c.taken);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(bodies_pending(), c.pending_after);
    // Read only as far as one past the rows that fit.
    EXPECT_LE(offered.size(), c.fit + 1);
  }
}

TEST_F(Spool, AReaderKilledWhilePassingARowOnLeavesItPending) {
  spool("alice", "in hand");
  kill_while_passing();
  EXPECT_EQ(bodies_pending(), Texts{"in hand"});
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{"__REPLY_TO__:alice\nin hand"});
}

// A drainer that holds rows in hand holds up no other: a second one takes
// the rows nobody holds, in a drain slot of its own, and neither takes the
// other's.
TEST_F(Spool, ASecondDrainerTakesTheRowsNoDrainerHolds) {
  spool("a", "first");
  spool("a", "second");
  Texts inner;
  auto outer = spool::pass_oldest("p", dir, true, [&](const spool::SpoolRow& row) {
    EXPECT_EQ(row.body, "first");
    auto taken = spool::pass_oldest("p", dir, true, [&](const spool::SpoolRow& next) {
      inner.push_back(next.body);
      return true;
    });
    EXPECT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{});
    return true;
  });
  ASSERT_TRUE(outer) << outer.error().message;
  EXPECT_EQ(inner, Texts{"second"});
  EXPECT_EQ(bodies_pending(), Texts{});
}

// Rows left in hand by a drainer that is gone are pending again before any
// drainer takes anything, whatever it takes: an older version, which takes
// only rows marked 0, finds them too.
TEST_F(Spool, RowsLeftInHandArePendingAgainForEveryDrainer) {
  spool("a", "left in hand", /*deferred=*/true);
  kill_while_passing();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
  EXPECT_TRUE(spool::left_in_hand("p", dir));
  spool("a", "not deferred");
  EXPECT_EQ(*testing_support::drain_texts("p", dir, false), Texts{"__REPLY_TO__:a\nnot deferred"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND body = 'left in hand'"), 1);
  EXPECT_FALSE(spool::left_in_hand("p", dir));
}

// Rows a hook holds until its block is written: marked once written, back
// to pending when it could not be, and the next drainer's when the hook is
// killed before either.
TEST_F(Spool, RowsHeldUntilTheirReaderIsDoneWithThem) {
  auto all = [](const std::vector<spool::SpoolRow>& rows) { return rows.size(); };
  constexpr spool::ReadWindow window{10, 100};
  spool("a", "one");
  auto held = spool::hold_leading("p", dir, window, all, WAIT);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->rows().size(), 1u);
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{});
  EXPECT_TRUE((*held)->give_back());
  EXPECT_EQ(bodies_pending(), Texts{"one"});
  held = spool::hold_leading("p", dir, window, all, WAIT);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE((*held)->mark());
  EXPECT_EQ(bodies_pending(), Texts{});

  spool("a", "two");
  auto child = testing_support::Child::fork([&] {
    auto taken = spool::hold_leading("p", dir, window, all, WAIT);
    if (taken && *taken) ::raise(SIGKILL);
    return 1;
  });
  EXPECT_EQ(child.wait_status(), 128 + SIGKILL);
  EXPECT_TRUE(spool::left_in_hand("p", dir));
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{"__REPLY_TO__:a\ntwo"});
}

// A holder that printed its rows but ended before its mark (here: the
// write lock held by another past its wait) leaves them named in its
// slot's file: whoever frees the slot marks them, and nobody shows them
// again.
TEST_F(Spool, RowsPrintedByAHolderThatEndedBeforeItsMarkAreNotShownAgain) {
  auto all = [](const std::vector<spool::SpoolRow>& rows) { return rows.size(); };
  spool("a", "shown");
  spool("a", "also shown");
  {
    auto held = spool::hold_leading("p", dir, {10, 100}, all, WAIT);
    ASSERT_TRUE(held && *held);
    auto db = spool::open_spool("p", dir);
    ASSERT_TRUE(db);
    auto writer = sqlite::Transaction::immediate(*db);
    ASSERT_TRUE(writer);
    EXPECT_FALSE((*held)->mark(std::chrono::milliseconds(20)));
  }
  spool("a", "new");
  EXPECT_TRUE(spool::left_in_hand("p", dir));
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{"__REPLY_TO__:a\nnew"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
  EXPECT_FALSE(spool::left_in_hand("p", dir));
}

// A drain slot whose lock file is no longer a regular file (a link, a FIFO,
// put there after a drainer was killed with a row in that slot) is given a new
// one, and its row comes back; the link's target is never touched.
TEST_F(Spool, ASlotWhoseLockFileIsNoLongerARegularFileIsReplacedAndItsRowsComeBack) {
  for (std::string kind : {"symlink", "fifo"}) {
    SCOPED_TRACE(kind);
    spool("a", "left " + kind);
    kill_while_passing();
    fs::path lock = spool::slot_lock_file(dir / "p", 0);
    fs::path target = dir / ("target-" + kind);
    fs::remove(lock);
    if (kind == "symlink") {
      fs::create_symlink(target, lock);
    } else {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    EXPECT_TRUE(spool::left_in_hand("p", dir));
    EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{"__REPLY_TO__:a\nleft " + kind});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(spool::left_in_hand("p", dir));
  }
}

TEST_F(Spool, DrainedRowsStayInTheTableMarkedDelivered) {
  spool("", "deferred first", true);
  spool("", "normal second");
  EXPECT_EQ(*testing_support::drain_texts("p", dir), (Texts{"deferred first", "normal second"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{});
}

// Delivered rows go a week after their delivery, a few at each insert,
// while an old message delivered now, and every pending one, stay. Rows
// marked before their delivery time was recorded are dated at the upgrade:
// a block may have named them a minute ago.
TEST_F(Spool, DeliveredRowsArePurgedAWeekAfterTheirDelivery) {
  int64_t now = common::time::now_epoch_secs_checked();
  auto ago = [&](int64_t days) { return std::to_string(now - days * 24 * 3600); };
  spool("a", "old, still pending");
  spool("a", "old, delivered now");
  exec("UPDATE messages SET created_at = " + ago(30));
  for (int i = 0; i < 40; ++i) {
    exec("INSERT INTO messages (from_id, body, created_at, delivered, delivered_at) "
         "VALUES ('a', 'gone', " + ago(9) + ", 1, " + ago(8) + ")");
  }
  exec("INSERT INTO messages (from_id, body, created_at, delivered, delivered_at) "
       "VALUES ('a', 'kept', " + ago(7) + ", 1, " + ago(6) + ")");
  for (int i = 0; i < 3; ++i) {
    exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'undated', " +
         ago(30) + ", 1)");
  }
  // As a spool of an older version, upgraded by the next insert.
  exec("PRAGMA user_version = 0");
  const int64_t second[] = {2};
  ASSERT_TRUE(spool::mark_delivered("p", second, dir));
  EXPECT_GE(count("SELECT delivered_at FROM messages WHERE id = 2"), now);

  spool("a", "first new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body = 'gone'"), 40 - 32);
  spool("a", "second new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body = 'gone'"), 0);
  EXPECT_EQ(bodies_pending(), (Texts{"old, still pending", "first new", "second new"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body = 'undated' AND delivered_at >= " +
                  std::to_string(now)),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 8);
  auto shown = spool::read_row("p", dir, 2);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->body, "old, delivered now");
  // A row passed on by a poll is marked from in hand; its delivery counts
  // from then too, not from its spooling a month ago.
  const std::string in_hand = "body = 'old, in hand, delivered now'";
  spool("a", "old, in hand, delivered now");
  exec("UPDATE messages SET created_at = " + ago(30) + ", delivered = 2 WHERE " + in_hand);
  exec("UPDATE messages SET delivered = 1 WHERE " + in_hand);
  EXPECT_GE(count("SELECT delivered_at FROM messages WHERE " + in_hand), now);
  spool("a", "third new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE " + in_hand), 1);
  // A row kept for a reader that is shown it in part is kept as long.
  auto kept = spool::keep_delivered("p", "a", "shown cut", dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body = 'kept'"), 1);
}

// A row keeps its size in every state, so that SQLite writes only the pages
// that changed and never its body again: the spool's log grows by a few
// pages a step, not by the body's size. An older version's mark (which
// sets `delivered` alone) is dated by the trigger, at the same cost.
TEST_F(Spool, ChangingARowsStateNeverWritesItsBodyAgain) {
  const std::string body(1 << 20, 'b');
  spool("a", body);
  // Held open, so that no other connection's close checkpoints the log away.
  auto db = sqlite::Db::open(dir / "p" / "spool.db");
  ASSERT_TRUE(db);
  auto wal = dir / "p" / "spool.db-wal";
  auto grew = [&](const char* step, const std::function<void()>& run) {
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) << step;
    run();
    std::error_code ec;
    auto size = fs::file_size(wal, ec);
    EXPECT_LT(ec ? 0 : size, body.size() / 8) << step;
  };
  auto at = [&] { return count("SELECT delivered_at FROM messages WHERE id = 1"); };
  auto all = [](const std::vector<spool::SpoolRow>& rows) { return rows.size(); };
  constexpr spool::ReadWindow window{10, 100};
  EXPECT_EQ(at(), spool::PENDING_FILLER);
  std::optional<spool::Held> held;
  grew("put in hand", [&] {
    auto taken = spool::hold_leading("p", dir, window, all, WAIT);
    ASSERT_TRUE(taken && *taken);
    held = std::move(**taken);
  });
  EXPECT_EQ(at(), spool::IN_HAND_FILLER);
  grew("given back", [&] { ASSERT_TRUE(held->give_back()); });
  EXPECT_EQ(at(), spool::PENDING_FILLER);
  grew("held again and marked", [&] {
    auto taken = spool::hold_leading("p", dir, window, all, WAIT);
    ASSERT_TRUE(taken && *taken);
    ASSERT_TRUE((*taken)->mark());
  });
  int64_t now = common::time::now_epoch_secs_checked();
  EXPECT_GE(at(), now - 1);
  const int64_t first[] = {1};
  grew("marked pending again", [&] { ASSERT_TRUE(spool::give_back("p", first, dir)); });
  EXPECT_EQ(at(), spool::PENDING_FILLER);
  grew("taken and marked at once", [&] { ASSERT_TRUE(spool::drain_one("p", dir)); });
  EXPECT_GE(at(), now - 1);
  ASSERT_TRUE(spool::give_back("p", first, dir));
  grew("marked by an older version", [&] {
    ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 1 WHERE id = 1"));
  });
  EXPECT_GE(at(), now - 1);
  auto row = spool::read_row("p", dir, 1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->body, body);
}

// A spool upgraded from a version that did not record deliveries dates all
// of its delivered rows at the upgrade, once: a week later they go, as many
// a step as the purge takes, however many there are.
TEST_F(Spool, AnUpgradedSpoolDatesItsDeliveredRowsOnceAndPurgesThemAWeekLater) {
  old_spool(
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
      "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO messages (from_id, body, created_at, delivered) "
      "SELECT 'a', 'old', strftime('%s', 'now') - 60 * 86400, 1 FROM n");
  auto in_old = [&](const std::string& sql) {
    auto db = spool::open_spool("old", dir);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st && *st->step()) << sql;
    return st->column_int(0);
  };
  int64_t now = common::time::now_epoch_secs_checked();
  spool("b", "new", false, "old");
  EXPECT_EQ(in_old("SELECT COUNT(*) FROM messages WHERE body = 'old' AND delivered_at >= " +
                   std::to_string(now)),
            100);
  spool("b", "new", false, "old");
  EXPECT_EQ(in_old("SELECT COUNT(*) FROM messages WHERE body = 'old'"), 100);
  exec("UPDATE messages SET delivered_at = delivered_at - 8 * 86400", "old");
  for (int64_t left : {68, 36, 4, 0}) {
    spool("b", "new", false, "old");
    EXPECT_EQ(in_old("SELECT COUNT(*) FROM messages WHERE body = 'old'"), left);
  }
  EXPECT_EQ(in_old("SELECT COUNT(*) FROM messages WHERE body = 'new'"), 6);
}

// A spool whose header says its layout is whole when it is not (stamped by
// hand, an index or the trigger dropped since, an earlier version's
// trigger) is made whole by its next writer; after that, opens make nothing.
TEST_F(Spool, ASpoolSaidWholeThatIsNotIsMadeWholeByItsNextWriter) {
  const char* objects =
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('messages_by_state', "
      "'messages_expiring', 'messages_purgeable') OR (name = 'messages_delivered_at' AND "
      "instr(sql, 'NEW.delivered_at = OLD.delivered_at') > 0)";
  const char* breakages[] = {
      "DROP INDEX messages_by_state; DROP TRIGGER messages_delivered_at; PRAGMA user_version = 1",
      "DROP INDEX messages_purgeable",
      "DROP TRIGGER messages_delivered_at",
      "DROP TRIGGER messages_delivered_at; CREATE TRIGGER messages_delivered_at AFTER UPDATE OF "
      "delivered ON messages WHEN NEW.delivered = 1 AND OLD.delivered <> 1 BEGIN UPDATE messages "
      "SET delivered_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = NEW.id; END",
  };
  auto header = [&] { return count("PRAGMA user_version"); };
  for (const char* breakage : breakages) {
    spool("a", "first");
    EXPECT_EQ(count(objects), 4) << breakage;
    exec(breakage);
    EXPECT_LT(count(objects), 4) << breakage;
    spool("a", "second");
    EXPECT_EQ(count(objects), 4) << breakage;
    auto whole = count("PRAGMA schema_version");
    auto said = header();
    spool("a", "third");
    EXPECT_EQ(count("PRAGMA schema_version"), whole) << breakage;
    EXPECT_EQ(header(), said) << breakage;
    ASSERT_TRUE(testing_support::drain_texts("p", dir));
  }
}

// However many delivered rows a spool holds, the pending ones are found
// through its index, never by reading past the delivered ones.
TEST_F(Spool, PendingRowsAreFoundWithoutReadingTheDeliveredOnes) {
  spool("a", "one");
  auto db = spool::open_spool("p", dir);
  ASSERT_TRUE(db);
  for (const char* select :
       {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1",
        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0",
        "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 5 LIMIT 1"}) {
    auto plan = db->prepare(std::string("EXPLAIN QUERY PLAN ") + select);
    ASSERT_TRUE(plan);
    std::string steps;
    while (plan->step().value_or(false)) steps += plan->column_text(3) + "\n";
    EXPECT_NE(steps.find("USING"), std::string::npos) << select << "\n" << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << select << "\n" << steps;
  }
  // The slots holding rows, and the count of every pending row, those in
  // hand too, are found through the index.
  for (const char* select :
       {"SELECT DISTINCT delivered FROM messages WHERE delivered >= 2",
        "SELECT COUNT(*) FROM messages WHERE (delivered = 0 OR delivered >= 2) AND "
        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"}) {
    auto plan = db->prepare(std::string("EXPLAIN QUERY PLAN ") + select);
    ASSERT_TRUE(plan);
    std::string steps;
    while (plan->step().value_or(false)) steps += plan->column_text(3) + "\n";
    EXPECT_NE(steps.find("INDEX messages_by_state"), std::string::npos) << select << "\n" << steps;
  }
}

TEST_F(Spool, CountsSkipDeliveredAndDeferredRowsAsAsked) {
  spool("", "d1", true);
  spool("", "d2", true);
  spool("", "n");
  EXPECT_EQ(*spool::pending_count("p", dir), 3);
  EXPECT_EQ(testing_support::pending_not_deferred("p", dir), 1);
  const int64_t first[] = {1};
  ASSERT_TRUE(spool::mark_delivered("p", first, dir));
  EXPECT_EQ(*spool::pending_count("p", dir), 2);
}

TEST_F(Spool, PeekChangesNothing) {
  spool("a", "one");
  spool("b", "two");
  auto first = *spool::peek_all("p", dir);
  auto second = *spool::peek_all("p", dir);
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_LT(first[0].id, first[1].id);
  EXPECT_EQ(*spool::pending_count("p", dir), 2);
}

// A capped reader reads only its window: so many rows, so much of each
// body; a row whose body was cut is not taken, nor any after it, unless
// it is the oldest.
TEST_F(Spool, AWindowedDrainReadsOnlyItsWindow) {
  for (int i = 0; i < 10; ++i) spool("a", "short " + std::to_string(i));
  std::vector<size_t> seen;
  auto taken = take_window({.rows = 3, .body_chars = 100}, [&](const std::vector<spool::SpoolRow>& rows) {
    seen.push_back(rows.size());
    return rows.size();
  });
  EXPECT_EQ(seen, std::vector<size_t>{3});
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(*spool::pending_count("p", dir), 7);
  ASSERT_TRUE(testing_support::drain_texts("p", dir));

  spool("a", "fits");
  spool("a", "\xE2\x80\x94 twelve chars");  // cut by characters, never inside one
  spool("a", "after");
  std::vector<std::string> bodies;
  taken = take_window({.rows = 10, .body_chars = 5}, [&](const std::vector<spool::SpoolRow>& rows) {
    for (const auto& r : rows) bodies.push_back(r.body);
    return rows.size();
  });
  EXPECT_EQ(bodies, (Texts{"fits", "\xE2\x80\x94 twe", "after"}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].body, "fits");
  EXPECT_EQ(bodies_pending(), (Texts{"\xE2\x80\x94 twelve chars", "after"}));

  // Rows taken and then given back are pending again, in their order.
  std::vector<int64_t> ids;
  auto before = spool::peek_all("p", dir);
  ASSERT_TRUE(before);
  for (const auto& r : *before) ids.push_back(r.id);
  ASSERT_TRUE(testing_support::drain_texts("p", dir));
  ASSERT_TRUE(spool::give_back("p", ids, dir));
  EXPECT_EQ(bodies_pending(), (Texts{"\xE2\x80\x94 twelve chars", "after"}));
  // An oldest row cut by the window is taken all the same, cut, for a
  // reader that shows it so; the rows after it stay.
  taken = take_window({.rows = 10, .body_chars = 5},
                      [](const std::vector<spool::SpoolRow>& rows) { return rows.size(); });
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].body, "\xE2\x80\x94 twe");
  EXPECT_EQ(bodies_pending(), (Texts{"after"}));
}

// A row without a body (as a sender the listener reset may spool it) is
// what the listener refuses as a frame: no drainer takes it, each marks it
// on its way, and the rows behind it come in its stead, a blank body too.
TEST_F(Spool, RowsWithoutABodyAreMarkedAndNeverTaken) {
  using Drain = std::function<Texts()>;
  auto texts_of = [](const std::vector<spool::SpoolRow>& rows) {
    Texts out;
    for (const auto& row : rows) out.push_back(spool::drain_text(row.from_id, row.body));
    return out;
  };
  auto until_empty = [](const std::function<std::optional<std::string>()>& one) {
    Texts out;
    while (auto text = one()) out.push_back(*text);
    return out;
  };
  auto every_row = [](const std::vector<spool::SpoolRow>& rows) { return rows.size(); };
  constexpr spool::ReadWindow WINDOW{.rows = 3, .body_chars = 100};
  struct Case {
    const char* name;
    Drain drain;
  } cases[] = {
      {"drain_one", [&] { return until_empty([&] { return *spool::drain_one("p", dir); }); }},
      {"every row passed on", [&] { return *testing_support::drain_texts("p", dir); }},
      {"with metadata",
       [&] {
         Texts out;
         auto drained = spool::drain_non_deferred_with_metadata("p", dir);
         EXPECT_TRUE(drained);
         for (const auto& m : drained.value_or(std::vector<spool::DrainedMessage>{})) {
           out.push_back(spool::drain_text(m.from_id, m.body));
         }
         return out;
       }},
      {"pass_oldest",
       [&] {
         return until_empty([&]() -> std::optional<std::string> {
           std::optional<std::string> seen;
           auto passed = spool::pass_oldest("p", dir, true, [&](const spool::SpoolRow& row) {
             seen = spool::drain_text(row.from_id, row.body);
             return true;
           });
           EXPECT_TRUE(passed);
           return seen;
         });
       }},
      {"pass_leading",
       [&] {
         Texts out;
         auto passed = spool::pass_leading(
             "p", dir, true, [](const spool::SpoolRow&) { return true; },
             [&](std::span<const spool::SpoolRow> rows) {
               out = texts_of({rows.begin(), rows.end()});
               return true;
             });
         EXPECT_TRUE(passed);
         return out;
       }},
      {"held in a window of 3 rows",
       [&] {
         Texts out;
         for (;;) {
           auto held = *spool::hold_leading("p", dir, WINDOW, every_row, WAIT);
           if (!held || held->rows().empty()) return out;
           for (auto& text : texts_of(held->rows())) out.push_back(text);
           EXPECT_TRUE(held->mark());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    for (const auto& [from, body] : std::initializer_list<std::pair<const char*, const char*>>{
             {"carol", ""}, {"", "\n"}, {"dave", "\r\n\r\n"}, {"", "__REPLY_TO__:erin"},
             {"alice", "kept"}, {"erin", "\n"}, {"", " "}, {"", ""}, {"", ""}, {"", ""},
             {"bob", "last"}}) {
      spool(from, body);
    }
    EXPECT_EQ(c.drain(), (Texts{"__REPLY_TO__:alice\nkept", " ", "__REPLY_TO__:bob\nlast"}));
    EXPECT_EQ(bodies_pending(), Texts{});
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE delivered = 1"), 11);
  }
}

TEST_F(Spool, MarkDeliveredMarksTheListedRowsOnly) {
  spool("", "one");
  spool("", "two");
  const int64_t ids[] = {1, 999};
  ASSERT_TRUE(spool::mark_delivered("p", ids, dir));
  EXPECT_EQ(bodies_pending(), Texts{"two"});
}

TEST_F(Spool, MarkDeliveredWithNoIdsCreatesNothing) {
  ASSERT_TRUE(spool::mark_delivered("ghost", {}, dir));
  EXPECT_FALSE(fs::exists(dir / "ghost"));
}

TEST_F(Spool, AnyOtherOperationCreatesTheFolderAndDatabase) {
  EXPECT_EQ(*spool::pending_count("fresh", dir), 0);
  EXPECT_TRUE(fs::exists(dir / "fresh" / "spool.db"));
}

TEST_F(Spool, InvalidIdsAreRefusedAndCreateNothing) {
  for (const char* bad : {"", "../escape", "a/b", ".", "..", "x y", "a\nb"}) {
    auto r = spool::spool_message(bad, "", "body", dir);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("Invalid perch id: ") + bad);
    EXPECT_FALSE(testing_support::drain_texts(bad, dir));
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Spool, OpeningTwiceAndUpgradingAnOldLayout) {
  ASSERT_TRUE(spool::open_spool("p", dir));
  ASSERT_TRUE(spool::open_spool("p", dir));
  old_spool(
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
      "DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'legacy', 1)");
  auto header = [&] {
    auto db = spool::open_spool("old", dir);
    auto st = db->prepare("PRAGMA user_version");
    EXPECT_TRUE(st && *st->step());
    return st->column_int(0);
  };
  // A drainer's open gives the table its columns; only a writer's makes the
  // purge's indexes and trigger, and then the header says the layout is
  // whole, so that later opens make nothing.
  EXPECT_EQ(header(), 0);
  spool("b", "new", true, "old");
  EXPECT_EQ(bodies_pending("old"), (Texts{"legacy", "new"}));
  EXPECT_EQ(testing_support::pending_not_deferred("old", dir), 1);
  EXPECT_NE(header(), 0);
  auto db = spool::open_spool("old", dir);
  auto made = db->prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
      "('messages_by_state', 'messages_expiring', 'messages_delivered_at')");
  ASSERT_TRUE(made && *made->step());
  EXPECT_EQ(made->column_int(0), 3);
  ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 1 WHERE body = 'legacy'"));
  auto dated = db->prepare("SELECT delivered_at FROM messages WHERE body = 'legacy'");
  ASSERT_TRUE(dated && *dated->step());
  EXPECT_GT(dated->column_int(0), 0);
}

TEST_F(Spool, ExpiryBoundary) {
  exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
      "('', 'ttl10', 100, 10), ('', 'ttl0', 100, 0), ('', 'negative', 100, -5)");
  auto db = spool::open_spool("p", dir);
  ASSERT_TRUE(spool::purge_expired(*db, 110));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  ASSERT_TRUE(spool::purge_expired(*db, 111));
  EXPECT_EQ(bodies_pending(), (Texts{"ttl0", "negative"}));
}

TEST_F(Spool, ExpiredRowsAreNotCountedAndNextDrainDeletesThem) {
  int64_t now = common::time::now_epoch_secs_checked();
  exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'old', " +
       std::to_string(now - 1000) + ", 10), ('', 'fresh', " + std::to_string(now) + ", 3600)");
  EXPECT_EQ(*spool::pending_count("p", dir), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(*testing_support::drain_texts("p", dir), Texts{"fresh"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(Spool, ASuccessfulInsertLeavesTheMarker) {
  auto marker = dir / "p" / ".has-messages";
  spool("", "hello");
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  ASSERT_TRUE(testing_support::drain_texts("p", dir));
  EXPECT_TRUE(fs::exists(marker));

  fs::create_directories(dir / "broken" / "spool.db");  // a folder where the file belongs
  EXPECT_FALSE(spool::spool_message("broken", "", "lost", dir));
  EXPECT_FALSE(fs::exists(dir / "broken" / ".has-messages"));
}

// The marker goes to one claimer, who drains: of eight racing for it, one
// claims each marker set; a link in its place is removed, not what it names.
TEST_F(Spool, TheMarkerIsClaimedOnce) {
  auto marker = dir / "p" / ".has-messages";
  EXPECT_FALSE(spool::claim_has_messages("p", dir));
  spool("", "hello");
  EXPECT_TRUE(spool::claim_has_messages("p", dir));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(spool::claim_has_messages("p", dir));

  constexpr int CLAIMERS = 8;
  for (int round = 0; round < 50; ++round) {
    spool::touch_has_messages("p", dir);
    ASSERT_TRUE(fs::exists(marker));
    std::atomic<bool> go{false};
    std::atomic<int> claimed{0};
    std::vector<std::thread> claimers;
    for (int i = 0; i < CLAIMERS; ++i) {
      claimers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (spool::claim_has_messages("p", dir)) ++claimed;
      });
    }
    go = true;
    for (auto& t : claimers) t.join();
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
  }

  auto outside = tmp / "outside";
  testing_support::write_file(outside, "kept");
  fs::create_symlink(outside, marker);
  EXPECT_TRUE(spool::claim_has_messages("p", dir));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker, ec)));
  EXPECT_EQ(testing_support::read_file(outside), "kept");
}

TEST_F(Spool, EightDrainersAndFourWritersHandOutEveryRowExactlyOnce) {
  constexpr int WRITERS = 4, DRAINERS = 8;
  const int ROWS_PER_WRITER = testing_support::machine_scale::work(500, 100);
  const auto hang = testing_support::machine_scale::hang_bound(std::chrono::seconds(120));
  ASSERT_TRUE(spool::open_spool("p", dir));
  auto stop = tmp / "stop";
  testing_support::StartGate gate;
  std::vector<testing_support::Child> drainers, writers;
  for (int d = 0; d < DRAINERS; ++d) {
    drainers.push_back(testing_support::Child::fork([&, d] {
      gate.wait();
      std::ofstream out(tmp / ("drained-" + std::to_string(d)));
      for (;;) {
        bool done = fs::exists(stop);  // read before the drain that may come back empty
        Texts got;
        if (d % 2 == 0) {
          auto one = spool::drain_one("p", dir);
          if (!one) return 2;
          if (*one) got.push_back(**one);
        } else {
          auto all = testing_support::drain_texts("p", dir);
          if (!all) return 2;
          got = *all;
        }
        for (const auto& t : got) out << t << "\n";
        if (got.empty()) {
          if (done) return out.good() ? 0 : 3;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }));
  }
  for (int w = 0; w < WRITERS; ++w) {
    writers.push_back(testing_support::Child::fork([&, w] {
      gate.wait();
      for (int i = 0; i < ROWS_PER_WRITER; ++i) {
        if (!spool::spool_message("p", "", "w" + std::to_string(w) + "-" + std::to_string(i), dir)) {
          return 1;
        }
      }
      return 0;
    }));
  }
  gate.open();
  for (auto& p : writers) EXPECT_EQ(p.wait_status(hang), 0);
  testing_support::write_file(stop, "");
  for (auto& p : drainers) EXPECT_EQ(p.wait_status(hang), 0);

  std::multiset<std::string> seen;
  for (int d = 0; d < DRAINERS; ++d) {
    std::ifstream in(tmp / ("drained-" + std::to_string(d)));
    for (std::string line; std::getline(in, line);) seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * ROWS_PER_WRITER));
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < ROWS_PER_WRITER; ++i) {
      EXPECT_EQ(seen.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(*spool::pending_count("p", dir), 0);
}

TEST_F(Spool, TwentyProcessesOpeningAFreshSpoolAtOnceAllSucceed) {
  testing_support::StartGate gate;
  std::vector<testing_support::Child> children;
  for (int i = 0; i < 20; ++i) {
    children.push_back(testing_support::Child::fork([&, i] {
      gate.wait();
      auto r = spool::spool_message("fresh", "", "m" + std::to_string(i), dir);
      return r ? 0 : 1;
    }));
  }
  gate.open();
  for (auto& c : children) EXPECT_EQ(c.wait_status(), 0);
  EXPECT_EQ(*spool::pending_count("fresh", dir), 20);
}

}  // namespace spool_test

namespace spool_test {

TEST_F(Spool, AWatchSeesEveryCommitOfAnotherConnectionAndNothingElse) {
  auto watch = spool::Watch::open("w", dir);
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->changed());  // the first look always drains
  EXPECT_FALSE(watch->changed());
  spool("a", "one", false, "w");
  EXPECT_TRUE(watch->changed());
  EXPECT_FALSE(watch->changed());
  auto taken = spool::drain_one("w", dir);
  ASSERT_TRUE(taken && *taken);
  EXPECT_TRUE(watch->changed());  // a drain marks rows: the next pass looks again
  EXPECT_FALSE(watch->changed());
  spool("a", "two", /*deferred=*/true, "w");
  EXPECT_TRUE(watch->changed());
}

}  // namespace spool_test

namespace spool_test {

// A caller decides by the spool's own kinds whether to wait and try again.
TEST_F(Spool, EverySlotHeldIsBusyAndABrokenFileDamaged) {
  spool("s", "m");
  std::vector<file::FileLock> slots;
  for (int slot = 0; slot < spool::DRAIN_SLOTS; ++slot) {
    auto lock = file::FileLock::acquire(spool::slot_lock_file(dir / "p", slot),
                                        std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    slots.push_back(std::move(*lock));
  }
  auto held = spool::pass_oldest("p", dir, true, [](const spool::SpoolRow&) { return true; });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, spool::Error::Kind::Busy);
  EXPECT_TRUE(held.error().retryable());
  EXPECT_TRUE(held.error().every_slot_held);

  fs::create_directories(dir / "q");
  std::ofstream(dir / "q" / spool::SPOOL_FILE) << std::string(4096, 'x');
  auto broken = spool::pending_count("q", dir);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, spool::Error::Kind::Damaged) << broken.error().message;
  EXPECT_FALSE(broken.error().retryable());

  auto refused = spool::pending_count("../p", dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, spool::Error::Kind::Io);
}

}  // namespace spool_test
