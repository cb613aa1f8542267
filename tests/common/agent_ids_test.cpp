/*
 * Drives the agent history through a real file: tests write raw text or call `write_to` or `bump`,
 * then read the file back and compare entries, version and last used id. Entries without a time of
 * their own take the file's modification time, which is why the fixture pins it. Forked processes
 * then bump one shared file to show that no update is lost. The closing time conversions need no
 * history.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "common/agent_ids.h"
#include "common/time.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

namespace ids = common::agent_ids;
using ids::AgentEntry;
using ids::BumpSource;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Used with `regex_match`, so the whole string must fit: whole seconds and a literal Z, no
// fraction or numeric offset.
const std::regex ISO_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

class AgentIds : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return tmp_ / ".claude" / "LIVE_AGENT_IDS.json"; }
  // Writes the history with a known modification time.
  void put(const std::string& text, time_t mtime = 1767225600) {
    write_file(file(), text);
    // Must follow the write, which sets the modification time from the current clock. A failed
    // ASSERT in this helper returns from `put` alone; the calling test carries on.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  TempDir tmp_;
};

TEST_F(AgentIds, ReaderTable) {
  const std::string m = "2026-01-01T00:00:00Z";  // the fill-in time of `put`
  struct Row {
    const char* text;
    uint32_t version;
    std::vector<AgentEntry> ids;
    const char* last_used;
  };
  // A version that is negative or fractional falls back to 1, and an integer is cut to 32 bits:
  // 4294967298 is 2^32 + 2, which leaves 2. Wrongly typed ids or last_used become empty instead of
  // failing the read. An empty last_active is filled in like a missing one, while text such as "T"
  // is kept without validation.
  const Row rows[] = {
      {R"({"ids":[],"last_used":""})", 1, {}, ""},
      {R"({"ids":["a","b"],"last_used":"a"})", 1, {{"a", m}, {"b", m}}, "a"},
      {R"({"version":2,"ids":[{"id":"x"}],"last_used":"x"})", 2, {{"x", m}}, "x"},
      {R"({"version":2,"ids":[{"id":"x","last_active":"2025-05-05T05:05:05Z"}],"last_used":""})",
       2, {{"x", "2025-05-05T05:05:05Z"}}, ""},
      // empty or missing object ids are dropped; a bare empty string is kept
      {R"({"version":2,"ids":[{"id":""},{"last_active":"t"},"",7,null,{"id":"k","last_active":""}]})",
       2, {{"", m}, {"k", m}}, ""},
      // mixed shapes in one array
      {R"({"version":2,"ids":["a",{"id":"b","last_active":"T"}],"last_used":5})", 2,
       {{"a", m}, {"b", "T"}}, ""},
      {R"({"version":-1,"ids":"a"})", 1, {}, ""},
      {R"({"version":2.5})", 1, {}, ""},
      {R"({"version":4294967298})", 2, {}, ""},
      {R"([1,2])", 1, {}, ""},
  };
  for (const auto& row : rows) {
    put(row.text);
    auto s = ids::read_from(file());
    EXPECT_EQ(s.version, row.version) << row.text;
    EXPECT_EQ(s.ids, row.ids) << row.text;
    EXPECT_EQ(s.last_used, row.last_used) << row.text;
  }
}

TEST_F(AgentIds, UnreadableInputsAreEmpty) {
  EXPECT_EQ(ids::read_from(file()), ids::AgentIdsState{});
  put("{\"ids\":[\"\xff\"]}");
  EXPECT_EQ(ids::read_from(file()), ids::AgentIdsState{});
  put("{not valid json");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ids::read_from(file()), ids::AgentIdsState{});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at " + file().string() + ": ")) << err;
  EXPECT_TRUE(err.ends_with(" — treating as empty\n")) << err;
}

TEST_F(AgentIds, WriterFormIsExact) {
  ids::AgentIdsState s{.version = 1, .ids = {{"a", "2026-01-01T00:00:00Z"}}, .last_used = "a"};
  ASSERT_TRUE(ids::write_to(file(), s));
  EXPECT_EQ(read_file(file()),
            "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"a\",\n"
            "      \"last_active\": \"2026-01-01T00:00:00Z\"\n    }\n  ],\n"
            "  \"last_used\": \"a\"\n}");
  ASSERT_TRUE(ids::write_to(file(), ids::AgentIdsState{}));
  EXPECT_EQ(read_file(file()), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
  // The file comes back as version 2 even when the state held 1, so the state must say 2 before
  // the two can compare equal.
  s.version = 2;
  ASSERT_TRUE(ids::write_to(file(), s));
  EXPECT_EQ(ids::read_from(file()), s);
  // A folder in place of the parent is reported.
  write_file(tmp_ / "blocked", "x");
  EXPECT_FALSE(ids::write_to(tmp_ / "blocked" / "ids.json", s));
}

TEST_F(AgentIds, BumpTable) {
  struct Row {
    BumpSource second;
    const char* last_used;
  };
  const Row rows[] = {{BumpSource::Revive, "y"},
                      {BumpSource::Start, "y"},
                      {BumpSource::ReAttach, "x"},
                      {BumpSource::Commune, "x"},
                      {BumpSource::EchoCommune, "x"}};
  for (const auto& row : rows) {
    // Removing the folder gives each row an empty start and makes the first bump create the folder
    // again. That bump sets last_used to x, so the second shows whether its source moves it to y.
    std::filesystem::remove_all(tmp_ / ".claude");
    ids::bump(file(), "x", BumpSource::Start);
    ids::bump(file(), "y", row.second);
    auto s = ids::read_from(file());
    EXPECT_EQ(s.version, 2u);
    ASSERT_EQ(s.ids.size(), 2u);
    EXPECT_EQ(s.ids[0].id, "x");
    EXPECT_EQ(s.ids[1].id, "y");
    EXPECT_TRUE(std::regex_match(s.ids[1].last_active, ISO_UTC)) << s.ids[1].last_active;
    EXPECT_EQ(s.last_used, row.last_used) << static_cast<int>(row.second);
  }
}

TEST_F(AgentIds, BumpTouchesOnlyItsEntry) {
  put(R"({"version":2,"ids":[{"id":"a","last_active":"A"},{"id":"b","last_active":"B"},)"
      R"({"id":"b","last_active":"B2"}],"last_used":"z"})");
  // The id b occurs twice; only the first match gets a new time, and B2 stays. last_used keeps z,
  // although no entry has that id.
  ids::bump(file(), "b", BumpSource::Commune);
  auto s = ids::read_from(file());
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_EQ(s.ids[0], (AgentEntry{"a", "A"}));
  EXPECT_NE(s.ids[1].last_active, "B");
  EXPECT_EQ(s.ids[2], (AgentEntry{"b", "B2"}));
  EXPECT_EQ(s.last_used, "z");
  // A malformed history is replaced by one holding only the bumped id.
  put("{oops");
  testing::internal::CaptureStderr();
  ids::bump(file(), "q", BumpSource::ReAttach);
  testing::internal::GetCapturedStderr();
  s = ids::read_from(file());
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.ids[0].id, "q");
  EXPECT_EQ(s.last_used, "");
}

TEST_F(AgentIds, BumpIntoUnwritableFolderIsSilent) {
  write_file(tmp_ / "file", "x");
  testing::internal::CaptureStderr();
  ids::bump(tmp_ / "file" / "ids.json", "a", BumpSource::Start);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AgentIds, SimultaneousBumpsAreAllKept) {
  // Children wait at the gate until all eight are forked, so their bumps can overlap. Without
  // exclusion between processes, one could write back a list read before another's entry was
  // added, and the set below would hold fewer than eight ids.
  testing_support::StartGate gate;
  std::vector<testing_support::Child> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(testing_support::Child::fork([&, i] {
      gate.wait();
      ids::bump(file(), "agent" + std::to_string(i), BumpSource::Commune);
      return 0;
    }));
  }
  gate.open();
  for (auto& child : children) EXPECT_EQ(child.wait_status(), 0);
  std::set<std::string> seen;
  for (const auto& e : ids::read_from(file()).ids) seen.insert(e.id);
  EXPECT_EQ(seen.size(), 8u);
  // Nothing but the history itself is left in the user's folder.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_ / ".claude")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(AgentIdTimes, Conversions) {
  // Unusable text converts to 0, the same value as the real epoch; so do a time without a zone and
  // a day the month lacks. The offset is taken out, so 16:00 at -08:00 is midnight UTC of the next
  // day, and a fraction is dropped.
  const std::pair<const char*, int64_t> rows[] = {
      {"", 0},
      {"not-a-timestamp", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2025-12-31T16:00:00-08:00", 1767225600},
      {"2026-01-01T00:00:00.75Z", 1767225600},
      {"2026-01-01T00:00:00", 0},
      {"2026-02-30T00:00:00Z", 0},
  };
  for (auto [text, epoch] : rows) EXPECT_EQ(ids::iso_to_epoch(text), epoch) << text;
  auto now = ids::current_iso_utc();
  EXPECT_TRUE(std::regex_match(now, ISO_UTC)) << now;
  // The clock may tick between the two calls, so a difference of one second is allowed.
  EXPECT_LE(std::llabs(ids::iso_to_epoch(now) - common::time::now_epoch_secs()), 1);
  EXPECT_EQ(ids::format_mtime_iso("/nonexistent/file"), "1970-01-01T00:00:00Z");
}

}  // namespace
