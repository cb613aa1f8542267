#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "common/registry.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace registry_test {

using namespace common;
using common::protocol::SocketAddress;
using testing_support::TempDir;

struct Row {
  std::string address;
  int64_t pid;
  std::string started;
};

std::vector<Row> rows_of(const std::filesystem::path& dir, const std::string& id) {
  auto db = registry::open_registry(dir);
  EXPECT_TRUE(db);
  auto st = db->prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  EXPECT_TRUE(st && st->bind(1, id));
  std::vector<Row> out;
  while (auto more = st->step()) {
    if (!*more) break;
    out.push_back({st->column_text(0), st->column_int(1), st->column_text(2)});
  }
  return out;
}

void put_raw(const std::filesystem::path& dir, const char* sql) {
  auto db = registry::open_registry(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(sql)) << sql;
}

TEST(Registry, ALookupWritesNothingAndTheFirstRegistrationMakesTheTable) {
  TempDir t;
  EXPECT_EQ(registry::lookup_address("alpha", t.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("alpha", t.path()), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));

  ASSERT_TRUE(registry::register_address("alpha", SocketAddress::loopback(4001), t.path()));
  auto db = registry::open_registry(t.path());
  ASSERT_TRUE(db);
  auto st = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_text(0), "wal");
  auto cols = db->prepare("SELECT name FROM pragma_table_info('agents') ORDER BY cid");
  std::vector<std::string> names;
  while (*cols->step()) names.push_back(cols->column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"id", "address", "pid", "started"}));
  db = sqlite::Db();

  // Reading a row leaves the file and its journal as they were.
  auto before = std::filesystem::last_write_time(t / ".registry");
  auto size = std::filesystem::file_size(t / ".registry");
  EXPECT_EQ(registry::lookup_address("alpha", t.path()), "127.0.0.1:4001");
  EXPECT_EQ(std::filesystem::last_write_time(t / ".registry"), before);
  EXPECT_EQ(std::filesystem::file_size(t / ".registry"), size);
}

TEST(Registry, ARegistrationReplacesTheOlderRowWhole) {
  TempDir t;
  ASSERT_TRUE(registry::register_address("alpha", SocketAddress::loopback(4001), t.path()));
  ASSERT_TRUE(registry::register_address("alpha", SocketAddress::loopback(4002), t.path()));
  auto rows = rows_of(t.path(), "alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, "127.0.0.1:4002");
  EXPECT_EQ(rows[0].pid, ::getpid());
  EXPECT_TRUE(std::regex_match(rows[0].started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << rows[0].started;
  EXPECT_EQ(registry::lookup_address("alpha", t.path()), "127.0.0.1:4002");
  EXPECT_EQ(registry::lookup_pid("alpha", t.path()), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(registry::lookup_address("beta", t.path()), std::nullopt);
}

TEST(Registry, ValuesThatDoNotConvertLookUpAsNone) {
  TempDir t;
  put_raw(t.path(),
          "INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -1, 's');"
          "INSERT INTO agents VALUES ('big', '127.0.0.1:1', 4294967296, 's');"
          "INSERT INTO agents VALUES ('max', '127.0.0.1:1', 4294967295, 's');"
          "INSERT INTO agents VALUES ('txt', X'41', 'abc', 's');");
  EXPECT_EQ(registry::lookup_pid("neg", t.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("big", t.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("max", t.path()), 4294967295u);
  EXPECT_EQ(registry::lookup_pid("txt", t.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_address("txt", t.path()), std::nullopt);
}

TEST(Registry, AMissingFolderIsAnErrorForWritesAndNoneForLookups) {
  TempDir t;
  auto missing = t / "absent";
  EXPECT_FALSE(registry::open_registry(missing));
  EXPECT_FALSE(registry::register_address("a", SocketAddress::loopback(1), missing));
  EXPECT_FALSE(registry::unregister("a", missing));
  EXPECT_EQ(registry::lookup_address("a", missing), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("a", missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Registry, UnregisterSucceedsWithoutARow) {
  TempDir t;
  EXPECT_TRUE(registry::unregister("nobody", t.path()));
  ASSERT_TRUE(registry::register_address("alpha", SocketAddress::loopback(4001), t.path()));
  EXPECT_TRUE(registry::unregister("alpha", t.path()));
  EXPECT_EQ(registry::lookup_address("alpha", t.path()), std::nullopt);
}

TEST(Registry, ConditionalDeleteSparesARowThatChanged) {
  TempDir t;
  ASSERT_TRUE(registry::register_address("alpha", SocketAddress::loopback(4001), t.path()));
  const auto me = static_cast<uint32_t>(::getpid());
  struct Case {
    const char* address;
    uint32_t pid;
    bool deleted;
  } cases[] = {
      {"127.0.0.1:4002", me, false},
      {"127.0.0.1:4001", me + 1, false},
      {"127.0.0.1:4001", me, true},
  };
  for (const auto& c : cases) {
    auto r = registry::unregister_if_unchanged("alpha", c.address, c.pid, t.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.deleted) << c.address << " " << c.pid;
  }
  EXPECT_EQ(registry::lookup_address("alpha", t.path()), std::nullopt);
}

TEST(Registry, TwentyProcessesOpeningAFreshRegistryAtOnceAllSucceed) {
  TempDir t;
  testing_support::StartGate gate;
  std::vector<testing_support::Child> children;
  for (int i = 0; i < 20; ++i) {
    children.push_back(testing_support::Child::fork([&, i] {
      gate.wait();
      auto r = registry::register_address("p" + std::to_string(i),
                                          SocketAddress::loopback(static_cast<uint16_t>(5000 + i)),
                                          t.path());
      return r ? 0 : 1;
    }));
  }
  gate.open();
  for (auto& c : children) EXPECT_EQ(c.wait_status(), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(registry::lookup_address("p" + std::to_string(i), t.path()),
              "127.0.0.1:" + std::to_string(5000 + i));
  }
}

TEST(RegistryCard, WhatIsReadBackAndWhatIsNotACard) {
  TempDir t;
  std::filesystem::create_directories(t / "alpha");
  registry::publish_card("alpha", SocketAddress::loopback(4001), 77, t.path());
  auto card = registry::read_card("alpha", t.path());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->address, "127.0.0.1:4001");
  EXPECT_EQ(card->pid, 77u);
  EXPECT_EQ(testing_support::read_file(t / "alpha" / registry::CARD_FILE), "127.0.0.1:4001 77\n");

  const char* not_cards[] = {
      "",
      "127.0.0.1:4001 77",             // cut short: no line end
      "127.0.0.1:4001\n",              // no pid
      "127.0.0.1:4001 -1\n",           // not a pid
      "127.0.0.1:4001 4294967296\n",   // beyond 32 bits
      "127.0.0.1:4001 77 x\n",         // more than a card
      "localhost:4001 77\n",           // not an address
      "127.0.0.1:4001  77\n",
  };
  for (const char* text : not_cards) {
    testing_support::write_file(t / "alpha" / registry::CARD_FILE, text);
    EXPECT_EQ(registry::read_card("alpha", t.path()), std::nullopt) << text;
  }
  testing_support::write_file(t / "alpha" / registry::CARD_FILE,
                              "127.0.0.1:4001 " + std::string(100, '7') + "\n");
  EXPECT_EQ(registry::read_card("alpha", t.path()), std::nullopt);
}

TEST(RegistryCard, OnlyTheSameCardIsWithdrawnAndNoPathLeavesTheStore) {
  TempDir t;
  std::filesystem::create_directories(t / "alpha");
  registry::publish_card("alpha", SocketAddress::loopback(4002), 78, t.path());
  registry::withdraw_card_if_unchanged("alpha", "127.0.0.1:4001", 78, t.path());
  registry::withdraw_card_if_unchanged("alpha", "127.0.0.1:4002", 79, t.path());
  EXPECT_TRUE(registry::read_card("alpha", t.path()));
  registry::withdraw_card_if_unchanged("alpha", "127.0.0.1:4002", 78, t.path());
  EXPECT_EQ(registry::read_card("alpha", t.path()), std::nullopt);

  // Without the perch folder there is no card, and an id that is no perch
  // id never becomes a path.
  registry::publish_card("beta", SocketAddress::loopback(4003), 1, t.path());
  EXPECT_FALSE(std::filesystem::exists(t / "beta"));
  std::filesystem::create_directories(t / "sub" / "alpha");
  registry::publish_card("../sub/alpha", SocketAddress::loopback(4003), 1, t / "alpha");
  EXPECT_TRUE(std::filesystem::is_empty(t / "sub" / "alpha"));
  testing_support::write_file(t / "sub" / "alpha" / registry::CARD_FILE, "127.0.0.1:4003 1\n");
  EXPECT_EQ(registry::read_card("../sub/alpha", t / "alpha"), std::nullopt);
}

}  // namespace registry_test
