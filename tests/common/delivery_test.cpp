#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/delivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/vellary/home.h"
#include "support/child.h"
#include "support/listening.h"
#include "support/processes.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace delivery_test {

using namespace common;
using namespace std::chrono_literals;
using listener::PerchListener;
using protocol::Clock;
using testing_support::next_frame;
using delivery::Route;
namespace fs = std::filesystem;

class Delivery : public ::testing::Test {
 protected:
  testing_support::FreshHome tmp;
  fs::path dir = vellary::vellary_dir();

  PerchListener bind(const std::string& id) {
    auto l = listener::bind_perch_listener(id, 500ms);
    EXPECT_TRUE(l) << l.error();
    return std::move(*l);
  }
  std::vector<spool::SpoolRow> rows(const std::string& id) {
    auto r = spool::peek_all(id, dir);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<spool::SpoolRow>{};
  }
  void record(const std::string& id, const std::string& pid, std::optional<uint32_t> parent) {
    std::string text = R"({"vell_id":")" + id +
                       R"(","started":"s","mode":"listen","pid":)" + pid +
                       R"(,"session_id":"x","state":"listener")" +
                       (parent ? R"(,"parent_pid":)" + std::to_string(*parent) : "") + "}";
    testing_support::write_file(dir / id / "info.json", text);
  }
};


TEST_F(Delivery, ALiveListenerGetsOneFrameWithTheReplyLine) {
  auto l = bind("target");
  auto sender = testing_support::Child::fork([] {
    delivery::deliver_body("target", "alice", "hello\nworld");
    return 0;
  });
  EXPECT_EQ(next_frame(l), "__REPLY_TO__:alice\nhello\nworld\n");
  EXPECT_EQ(sender.wait_status(), 0);
  EXPECT_TRUE(rows("target").empty());
  EXPECT_EQ(listener::accept_blocking_until(l, Clock::now() + 100ms), std::nullopt);
}

TEST_F(Delivery, AnAnonymousMessageCarriesNoReplyLine) {
  auto l = bind("target");
  auto frame = testing_support::catch_frame(l);
  EXPECT_EQ(delivery::deliver_message("target", "", "hi").route, Route::Live);
  EXPECT_EQ(frame.get(), "hi\n");
  {
    auto gone = std::move(l);
  }
  delivery::deliver_body_anonymous("target", "later");
  auto r = rows("target");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].from_id, "");
  EXPECT_EQ(r[0].body, "later");
}

TEST_F(Delivery, WithoutARegistryRowTheMessageIsSpooled) {
  EXPECT_EQ(delivery::deliver_message("nobody", "alice", "hi").route, Route::Spooled);
  auto r = rows("nobody");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].from_id, "alice");
  EXPECT_EQ(r[0].body, "hi");
  EXPECT_TRUE(fs::exists(dir / "nobody" / "spool.db"));
  EXPECT_TRUE(fs::exists(dir / "nobody" / ".has-messages"));
}

TEST_F(Delivery, AnUnparsableAddressSpoolsAndKeepsTheRow) {
  {
    auto db = registry::open_registry(dir);
    ASSERT_TRUE(db && db->exec("INSERT INTO agents VALUES ('odd', 'nowhere', 1, 's')"));
  }
  EXPECT_EQ(delivery::deliver_message("odd", "a", "hi").route, Route::Spooled);
  EXPECT_EQ(registry::lookup_address("odd", dir), "nowhere");
  EXPECT_EQ(rows("odd").size(), 1u);
}

TEST_F(Delivery, AGoneListenerSpoolsAndOnlyADeadOwnersRowIsDeleted) {
  // A listener whose process was killed: its row stays behind.
  auto killed = testing_support::Child::fork([]() -> int {
    auto l = listener::bind_perch_listener("dead", 500ms);
    ::_exit(l ? 0 : 1);  // no drop
  });
  ASSERT_EQ(killed.wait_status(), 0);
  ASSERT_TRUE(registry::lookup_address("dead", dir));
  // A row of a live process whose port no longer listens.
  ASSERT_TRUE(registry::register_address(
      "alive", protocol::SocketAddress::loopback(testing_support::unused_port()), dir));

  auto sender = testing_support::Child::fork([] {
    delivery::deliver_body("dead", "alice", "to the dead");
    delivery::deliver_body("alive", "alice", "to the living");
    return 0;
  });
  ASSERT_EQ(sender.wait_status(), 0);
  EXPECT_EQ(registry::lookup_address("dead", dir), std::nullopt);
  EXPECT_TRUE(registry::lookup_address("alive", dir));
  ASSERT_EQ(rows("dead").size(), 1u);
  EXPECT_EQ(rows("dead")[0].body, "to the dead");
  ASSERT_EQ(rows("alive").size(), 1u);
  EXPECT_EQ(rows("alive")[0].body, "to the living");
}

// A sender reads the listener's card before the registry; a card that
// leads nowhere sends it on to the registry's row, and one naming a dead
// process is withdrawn on the way.
TEST_F(Delivery, ACardThatLeadsNowhereFallsBackToTheRegistry) {
  fs::create_directories(dir / "target");
  auto card = dir / "target" / registry::CARD_FILE;
  auto stale = [&](uint32_t pid) {
    registry::publish_card("target", protocol::SocketAddress::loopback(testing_support::unused_port()),
                           pid, dir);
  };
  const auto self = static_cast<uint32_t>(::getpid());

  // No listener at all: a dead card goes, the message waits in the spool.
  stale(testing_support::dead_pid());
  EXPECT_EQ(delivery::deliver_message("target", "a", "one").route, Route::Spooled);
  EXPECT_FALSE(fs::exists(card));
  // A card naming a live process whose port does not answer is kept (it
  // may be a listener going down), and the spool takes the message.
  stale(self);
  EXPECT_EQ(delivery::deliver_message("target", "a", "two").route, Route::Spooled);
  EXPECT_TRUE(fs::exists(card));
  ASSERT_EQ(rows("target").size(), 2u);

  // A listener whose card was overwritten by a stale one is still reached
  // through its row.
  auto l = bind("target");
  for (uint32_t pid : {testing_support::dead_pid(), self}) {
    stale(pid);
    auto frame = testing_support::catch_frame(l);
    EXPECT_EQ(delivery::deliver_message("target", "a", "live").route, Route::Live);
    EXPECT_EQ(frame.get(), "__REPLY_TO__:a\nlive\n");
  }
  EXPECT_EQ(rows("target").size(), 2u);
}

// The card alone is enough: a listener whose row is gone from the registry
// is still reached through its card.
TEST_F(Delivery, TheCardIsReadBeforeTheRegistry) {
  fs::create_directories(dir / "target");
  auto l = bind("target");
  ASSERT_TRUE(registry::unregister("target", dir));
  auto frame = testing_support::catch_frame(l);
  EXPECT_EQ(delivery::deliver_message("target", "a", "by card").route, Route::Live);
  EXPECT_EQ(frame.get(), "__REPLY_TO__:a\nby card\n");
}

TEST_F(Delivery, AFrameTooLargeForTheReaderGoesToTheSpoolInstead) {
  auto l = bind("big");
  const std::string body(protocol::MAX_FRAME_BYTES, 'x');  // the line feed makes it one too many
  EXPECT_EQ(delivery::deliver_message("big", "alice", body).route, Route::Spooled);
  EXPECT_EQ(listener::accept_blocking_until(l, Clock::now() + 1s), std::nullopt);
  auto r = rows("big");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body.size(), body.size());
}

TEST_F(Delivery, AnInvalidTargetIsLostWithoutTouchingTheStore) {
  auto d = delivery::deliver_message("../escape", "a", "hi");
  EXPECT_EQ(d.route, Route::Lost);
  EXPECT_EQ(d.error, "Invalid perch id: ../escape");
  EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST_F(Delivery, FireAndForgetSurvivesAStoreThatCannotBeMade) {
  testing_support::write_file(tmp / "file", "");
  testing_support::ScopedEnv broken("ZEK_HOME", (tmp / "file" / "home").c_str());
  // Lost, with the words a command that ends on it prints, and nothing raised.
  auto d = delivery::deliver_message("target", "alice", "x");
  EXPECT_EQ(d.route, Route::Lost);
  EXPECT_TRUE(d.fatal);
  EXPECT_EQ(d.error, "Failed to create ZEK_HOME directory: File exists");
  auto spooled = delivery::deliver_to_spool("target", "alice", "x");
  EXPECT_EQ(spooled.route, Route::Lost);
  EXPECT_EQ(spooled.error, d.error);
  EXPECT_FALSE(delivery::perch_exists("target"));
  EXPECT_FALSE(delivery::is_perch_reachable("target"));
  delivery::deliver_body("target", "alice", "x");
  delivery::deliver_body_anonymous("target", "x");
}

// The spool alone: a deferred row, which only the drains that take deferred
// rows take; with a lock wait, one try, Busy at once when another holds
// the write lock, nothing stored.
TEST_F(Delivery, ToTheSpoolAloneDeferredOrWithinALockWait) {
  auto deferred = delivery::deliver_to_spool("target", "alice", "later", {.deferred = true});
  EXPECT_EQ(deferred.route, Route::Spooled) << deferred.error;
  EXPECT_EQ(testing_support::pending_not_deferred("target", dir), 0);
  EXPECT_EQ(*spool::pending_count("target", dir), 1);
  {
    auto db = spool::open_spool("target", dir);
    ASSERT_TRUE(db);
    auto writer = sqlite::Transaction::immediate(*db);
    ASSERT_TRUE(writer);
    auto busy = delivery::deliver_to_spool("target", "alice", "now",
                                           {.lock_wait = std::chrono::milliseconds(20)});
    EXPECT_EQ(busy.route, Route::Lost);
    EXPECT_FALSE(busy.fatal);
    EXPECT_FALSE(busy.error.empty());
  }
  EXPECT_EQ(*spool::pending_count("target", dir), 1);
  auto now = delivery::deliver_to_spool("target", "alice", "now",
                                        {.lock_wait = std::chrono::milliseconds(20)});
  EXPECT_EQ(now.route, Route::Spooled) << now.error;
  EXPECT_EQ(testing_support::pending_not_deferred("target", dir), 1);
}

TEST_F(Delivery, PerchExistsLooksForTheFlatRecordOnly) {
  fs::create_directories(dir / "folder-only");
  fs::create_directories(dir / "parent" / "nested" / "child");
  testing_support::write_file(dir / "parent" / "nested" / "child" / "info.json", "{}");
  testing_support::write_file(dir / "flat" / "info.json", "garbage");
  EXPECT_TRUE(delivery::perch_exists("flat"));
  EXPECT_FALSE(delivery::perch_exists("folder-only"));
  EXPECT_FALSE(delivery::perch_exists("child"));
  EXPECT_FALSE(delivery::perch_exists("absent"));
}

TEST_F(Delivery, ReachabilityTable) {
  const std::string dead = std::to_string(testing_support::dead_pid());
  const auto me = static_cast<uint32_t>(::getpid());
  struct Case {
    const char* id;
    bool ready;
    std::optional<std::string> pid;  // none: no info.json
    std::optional<uint32_t> parent;
    bool reachable;
  } cases[] = {
      {"no-ready", false, std::to_string(me), std::nullopt, false},
      {"busy", true, "\"BUSY\"", std::nullopt, true},
      {"no-record", true, std::nullopt, std::nullopt, true},
      {"alive", true, std::to_string(me), std::nullopt, true},
      {"dead-parent-alive", true, dead, me, true},
      {"dead-no-parent", true, dead, std::nullopt, false},
      {"dead-parent-dead", true, dead, testing_support::dead_pid(), false},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir / c.id);
    if (c.ready) testing_support::write_file(dir / c.id / "ready", "");
    if (c.pid) record(c.id, *c.pid, c.parent);
    EXPECT_EQ(delivery::is_perch_reachable(c.id), c.reachable) << c.id;
  }
}

}  // namespace delivery_test
