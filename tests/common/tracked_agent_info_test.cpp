/*
 * Exercises the JSON record kept for each agent and the summary read back from it. A bump merges a
 * trigger, project names, a branch and a time into the agent's info.json, and its result tells
 * whether the record was written. Times are passed in and the machine name is fixed, so whole
 * files can be compared as text. The summary prefers this record and falls back to the perch
 * record under vellary.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/tracked.h"
#include "common/types.h"
#include "support/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace tracked = common::tracked;
using common::json::Json;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* INFO_T1 = "2026-05-20T08:00:00Z";
constexpr const char* INFO_T2 = "2026-05-20T09:00:00Z";

class TrackedInfo : public ::testing::Test {
 protected:
  // The path is spelled out here and not asked of the code under test, so a changed layout shows
  // up as a failure.
  fs::path record(const std::string& id) {
    return box_.zek_home() / "psyches" / "tracked" / "agents" / id / "info.json";
  }
  Json read(const std::string& id) { return Json::parse(read_file(record(id))); }
  // The time stands still at INFO_T1 unless a test passes another. Two equal calls therefore fall
  // in the same second.
  bool bump(const std::string& id, const std::string& trigger,
            const std::vector<std::string>& names = {},
            std::optional<std::string_view> branch = std::nullopt, const char* now = INFO_T1) {
    return tracked::bump_tracked_agent_info_at(id, trigger, names, branch, now);
  }

  GitSandbox box_;
  // The records take the machine name from this variable, which makes the expected texts hold on
  // any host.
  testing_support::ScopedEnv machine_{"COMPUTERNAME", "host1"};
};

// The file is compared as text, not as parsed JSON, because the order of the keys is part of what
// is checked. A missing last project is written as null, not left out.
TEST_F(TrackedInfo, BootWritesTheDefaultOrder) {
  EXPECT_TRUE(bump("fresh_agent", "boot"));
  // The first bump also sets up git in the agent's folder, not just the file.
  EXPECT_TRUE(fs::exists(record("fresh_agent").parent_path() / ".git"));
  EXPECT_EQ(read_file(record("fresh_agent")),
            R"({"agent_id":"fresh_agent","last_started":"2026-05-20T08:00:00Z","last_machine_name":"host1","machine_history":[{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"project_history":[],"last_project_name":null})");
}

// Boot and migrate set last_started; commune, signoff and migrate record projects. Pulse leaves
// out the project it is given, and so does "Boot", since triggers are matched by case. The machine
// is recorded in each row.
TEST_F(TrackedInfo, ByTrigger) {
  struct Case {
    const char* trigger;
    std::vector<std::string> names;
    std::optional<std::string_view> branch;
    const char* last_started;
    // The first name given becomes the last project: "foo" from foo and bar. As a Json value,
    // nullptr here compares equal to a null in the record.
    Json last_project;
    const char* projects;  // project_history as written
  } cases[] = {
      {"commune", {"proj1"}, "main", "", "proj1",
       R"([{"name":"proj1","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}])"},
      {"boot", {}, std::nullopt, INFO_T1, nullptr, "[]"},
      {"pulse", {"p"}, "main", "", nullptr, "[]"},
      {"commune", {}, std::nullopt, "", nullptr, "[]"},
      {"signoff", {"foo", "bar"}, "", "", "foo",
       R"([{"name":"foo","branch":"","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"},{"name":"bar","branch":"","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}])"},
      {"migrate", {"m"}, "b", INFO_T1, "m",
       R"([{"name":"m","branch":"b","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}])"},
      {"Boot", {"p"}, "main", "", nullptr, "[]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets an agent of its own, so no history carries over from the row before.
    std::string id = "agent" + std::to_string(n++);
    ASSERT_TRUE(bump(id, c.trigger, c.names, c.branch)) << c.trigger;
    Json r = read(id);
    EXPECT_EQ(r["agent_id"], id);
    EXPECT_EQ(r["last_started"], c.last_started) << c.trigger;
    EXPECT_EQ(r["last_machine_name"], "host1");
    EXPECT_EQ(r["machine_history"].dump(),
              R"([{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}])");
    EXPECT_EQ(r["last_project_name"], c.last_project) << c.trigger;
    EXPECT_EQ(r["project_history"].dump(), c.projects) << c.trigger;
  }
}

// A bump that brings nothing new must leave the file alone and return false.
TEST_F(TrackedInfo, SameSecondChangesNothing) {
  ASSERT_TRUE(bump("a1", "commune", {"proj"}, "main"));
  struct stat before {};
  ::stat(record("a1").c_str(), &before);
  EXPECT_FALSE(bump("a1", "commune", {"proj"}, "main"));
  struct stat after {};
  ::stat(record("a1").c_str(), &after);
  // Both checks are needed: replacing the file by a rename would change the inode, and writing in
  // place would change the time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // An hour later the same project is updated in place: still one entry, with first_seen at 08:00
  // and last_seen at 09:00.
  EXPECT_TRUE(bump("a1", "commune", {"proj"}, "main", INFO_T2));
  // Reading through the typed parser also shows that it accepts what the bump writes.
  auto info = common::types::parse_tracked_agent_info(read_file(record("a1")));
  ASSERT_TRUE(info.has_value()) << info.error();
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].first_seen, INFO_T1);
  EXPECT_EQ(info->project_history[0].last_seen, INFO_T2);
  EXPECT_EQ(info->machine_history[0].last_seen, INFO_T2);
}

// A bare string in project_history becomes a full entry. Keys already in the file keep their
// places, unknown ones such as "extra" survive, and missing ones are added at the end. No
// last_started appears, as commune does not set it.
TEST_F(TrackedInfo, LegacyEntriesAreConverted) {
  ASSERT_TRUE(bump("leg", "boot"));
  write_file(record("leg"), R"({"agent_id":"leg","project_history":["foo"],"extra":[1]})");
  EXPECT_TRUE(bump("leg", "commune", {"foo"}, "main"));
  EXPECT_EQ(read_file(record("leg")),
            R"({"agent_id":"leg","project_history":[{"name":"foo","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"extra":[1],"last_machine_name":"host1","machine_history":[{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"last_project_name":"foo"})");

  // A bare "P" and an object named P are one project and are merged. The older first_seen "S" is
  // kept, while the branch becomes "dev": entries are matched by name, not by branch.
  write_file(record("leg"),
             R"({"agent_id":"leg","project_history":["P",{"name":"P","branch":"main","first_seen":"S","last_seen":"S"}]})");
  EXPECT_TRUE(bump("leg", "commune", {"P"}, "dev", INFO_T2));
  EXPECT_EQ(read("leg")["project_history"].dump(),
            R"([{"name":"P","branch":"dev","first_seen":"S","last_seen":"2026-05-20T09:00:00Z"}])");
}

TEST_F(TrackedInfo, RecordShapes) {
  ASSERT_TRUE(bump("shape", "boot"));
  // Valid JSON but not an object: left alone.
  write_file(record("shape"), "[1,2]");
  // The later time matters: with INFO_T1 a false could also mean that nothing had changed.
  EXPECT_FALSE(bump("shape", "boot", {}, std::nullopt, INFO_T2));
  EXPECT_EQ(read_file(record("shape")), "[1,2]");
  // Not JSON: replaced by a fresh record in the default order.
  write_file(record("shape"), "not json");
  // Pulse does not set last_started, so the fresh record holds an empty string there.
  EXPECT_TRUE(bump("shape", "pulse"));
  EXPECT_EQ(read_file(record("shape")),
            R"({"agent_id":"shape","last_started":"","last_machine_name":"host1","machine_history":[{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"project_history":[],"last_project_name":null})");
  // Written through the type without a last project: the key goes last.
  common::types::TrackedAgentInfo typed{"shape", INFO_T1, "host1", std::nullopt, {}, {}};
  write_file(record("shape"), common::types::to_text(typed));
  // The typed text has no last_project_name key at all, so the bump has to add it and not just
  // change its value.
  EXPECT_TRUE(bump("shape", "signoff", {"x"}, "main"));
  EXPECT_TRUE(read_file(record("shape")).ends_with(R"(,"last_project_name":"x"})"));
}

TEST_F(TrackedInfo, UnreadableRecordIsLeftAlone) {
  ASSERT_TRUE(bump("locked", "boot"));
  // A folder where the file should be cannot be read, and is no missing file.
  fs::remove(record("locked"));
  // The inner folder is the evidence: it would be gone if the bump had cleared the path to write a
  // new record.
  fs::create_directories(record("locked") / "inner");
  EXPECT_FALSE(bump("locked", "boot", {}, std::nullopt, INFO_T2));
  EXPECT_TRUE(fs::is_directory(record("locked") / "inner"));
}

// An id becomes part of a path, so "../etc" would lead out of the agents folder and an empty one
// would name that folder itself. These two calls come first, while the home does not exist yet, to
// show that a refused id creates nothing.
TEST_F(TrackedInfo, InvalidIdOrMissingFolderWritesNothing) {
  EXPECT_FALSE(bump("../etc", "boot"));
  EXPECT_FALSE(bump("", "boot"));
  EXPECT_FALSE(fs::exists(box_.zek_home()));
  // With no git to be found on PATH the worktree cannot be made, and no half-made agent folder may
  // stay behind.
  testing_support::ScopedEnv path("PATH", (box_ / "empty").c_str());
  EXPECT_FALSE(bump("nogit", "boot"));
  EXPECT_FALSE(fs::exists(record("nogit").parent_path()));
}

// A bump reads the record, changes it and writes it back. If two processes did this at once
// without a lock, both could start from the same text and the later write would drop the other's
// project.
TEST_F(TrackedInfo, ConcurrentBumpsLoseNothing) {
  // The result travels back as an exit status, because a failed expectation inside a forked child
  // would not reach this process.
  auto statuses = testing_support::run_forked(8, [](int i) {
    // Each process records its own project; every one must survive.
    bool ok = tracked::bump_tracked_agent_info_at("shared", "commune",
                                                  {"proj" + std::to_string(i)}, "main", INFO_T1);
    return ok ? 0 : 1;
  });
  EXPECT_EQ(statuses, std::vector<int>(8, 0));
  Json r = read("shared");
  ASSERT_EQ(r["project_history"].size(), 8u) << r.dump();
  std::set<std::string> names;
  for (const auto& e : r["project_history"]) names.insert(e["name"].get<std::string>());
  // Eight entries alone could hide a lost project behind a duplicate, so the names must differ
  // too.
  EXPECT_EQ(names.size(), 8u);
}

// Signoff leaves last_started as boot set it, so the summary joins the time of the first bump with
// the project of the second. The perch record is there as well and must lose.
TEST_F(TrackedInfo, SummaryFromTrackedRecord) {
  ASSERT_TRUE(bump("sum", "boot"));
  ASSERT_TRUE(bump("sum", "signoff", {"proj"}, "main"));
  write_file(box_.zek_home() / "vellary" / "sum" / "info.json", R"({"started":"ignored"})");
  EXPECT_EQ(tracked::read_tracked_agent_info_or_fallback("sum"),
            (tracked::TrackedAgentSummary{INFO_T1, "host1", "proj"}));
}

TEST_F(TrackedInfo, SummaryFallsBackToThePerchRecord) {
  auto perch = [&](const std::string& id, const std::string& text) {
    write_file(box_.zek_home() / "vellary" / id / "info.json", text);
  };
  // With neither record on disk there is no summary at all.
  EXPECT_EQ(tracked::read_tracked_agent_info_or_fallback("none"), std::nullopt);
  // The fallback takes "started" and the first project entry, as a string or as an object's name.
  // If that first entry gives no name, later ones are not tried: ["","later"] yields no project.
  // The machine is the current one. Valid JSON of the wrong shape still gives a mostly empty
  // summary, while broken JSON gives none.
  struct Case {
    const char* id;
    const char* perch;
    std::optional<tracked::TrackedAgentSummary> want;
  } cases[] = {
      {"legacy", R"({"started":"2026-05-20 10:00:00 PDT","project_history":["legacy_proj_name"]})",
       tracked::TrackedAgentSummary{"2026-05-20 10:00:00 PDT", "host1", "legacy_proj_name"}},
      {"modern", R"({"started":"s","project_history":[{"name":"modern_proj"}]})",
       tracked::TrackedAgentSummary{"s", "host1", "modern_proj"}},
      {"emptyfirst", R"({"project_history":["","later"]})",
       tracked::TrackedAgentSummary{"", "host1", std::nullopt}},
      {"namelessfirst", R"({"project_history":[{"name":3},"later"]})",
       tracked::TrackedAgentSummary{"", "host1", std::nullopt}},
      {"array", "[1]", tracked::TrackedAgentSummary{"", "host1", std::nullopt}},
      {"broken", "{nope", std::nullopt},
  };
  for (const auto& c : cases) {
    perch(c.id, c.perch);
    EXPECT_EQ(tracked::read_tracked_agent_info_or_fallback(c.id), c.want) << c.id;
  }
  // A tracked record that is not a valid TrackedAgentInfo is passed over.
  write_file(record("legacy"), R"({"agent_id":"legacy","last_machine_name":"x"})");
  // The perch record written for "legacy" in the loop is still on disk and answers here.
  EXPECT_EQ(tracked::read_tracked_agent_info_or_fallback("legacy")->last_project_name,
            "legacy_proj_name");
}

}  // namespace
