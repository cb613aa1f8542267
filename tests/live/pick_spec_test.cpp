// `live pick-spec` through the built binary: the spec of each history and
// perch store, and the resolve answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/json.h"
#include "common/time.h"
#include "common/types.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::json::Json;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the built binary from a work folder inside a fresh home. A test first writes the state it
// needs with history() and perch(), then calls spec(), which launches a new process that reads
// those files. Without a history() call there is no history file at all, the state the first test
// relies on.
class PickSpec : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so work_ is already set; the folder
  // must exist because spec() starts the binary in it.
  PickSpec() { fs::create_directories(work_); }

  // The history file, entries given as (id, seconds ago) or (id, raw time).
  void history(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Starting from an array keeps "ids" a list even when no entries are given; a default Json
    // would be written as null.
    Json ids = Json::array();
    for (const auto& [id, when] : entries) ids.push_back({{"id", id}, {"last_active", when}});
    write_file(work_ / ".claude/LIVE_AGENT_IDS.json",
               Json{{"version", 2}, {"ids", ids}, {"last_used", ""}}.dump(2));
  }
  // The clock is read when this is called, and the binary reads it again later, so the age it
  // reports can be slightly more than `secs`. Tests pick values that tolerate this.
  static std::string ago(int64_t secs) {
    return common::time::format_iso_utc(common::time::now_epoch_secs() - secs);
  }
  // A perch folder `folder` whose record names `vell_id` (the folder's name
  // when empty); online with a `ready` file and this live process as its pid.
  void perch(const std::string& folder, bool online, std::optional<std::string> cwd = std::nullopt,
             std::string vell_id = "") {
    // The record holds this process's pid whether or not the perch is online; what differs for an
    // offline one is the missing `ready` file. Calling perch() again for the same folder replaces
    // the record but does not remove an earlier `ready`.
    auto info = common::types::InfoJson::make(vell_id.empty() ? folder : vell_id, "listen",
                                              static_cast<uint32_t>(::getpid()), "",
                                              common::types::PerchState::Live, std::nullopt,
                                              std::move(cwd));
    write_file(home_ / "vellary" / folder / "info.json", common::types::to_text(info));
    if (online) write_file(home_ / "vellary" / folder / "ready", "");
  }
  // Runs `live pick-spec` with `extra` appended and checks what holds for all answers here,
  // including invalid ids: exit status 0, one JSON object and a final newline. The checks are
  // EXPECT_ because gtest's ASSERT_ needs a function returning void.
  Json spec(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"live", "pick-spec"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_vell(args, RunOptions{.cwd = work_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    auto parsed = common::json::parse_strict(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    if (parsed) {
      // Dumping the parsed value again must give back the output byte for byte, which rules out
      // extra spaces or a different key order.
      EXPECT_EQ(common::json::dump_compact(*parsed) + "\n", r.out) << "not compact";
    }
    // Unparsable output becomes a null value, so the caller's comparison fails as an ordinary test
    // failure instead of ending in an exception.
    return parsed.value_or(Json());
  }

  // Declaration order matters from here on: dir_ and home_ are taken from fresh_, and work_ from
  // dir_.
  testing_support::FreshHome fresh_{"zek"};
  const TempDir& dir_ = fresh_.folder();
  fs::path home_ = fresh_.path();
  fs::path work_ = dir_ / "repo";
};

// With no history the offers come from the starter pool, prefixed by the name of the work folder.
// The body lists all ten starters, while the options stop at the first three.
TEST_F(PickSpec, PromptNewWithTheDirectoryAsPrefix) {
  auto s = spec();
  const std::string body =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word "
      "ID.\n\nFull starter pool:\n"
      "- repo-bug-handler — starter: bug investigation specialist\n"
      "- repo-executor — starter: task execution\n"
      "- repo-planner — starter: planning and design\n"
      "- repo-reviewer — starter: code review\n"
      "- repo-architect — starter: system architecture\n"
      "- repo-debugger — starter: debugging deep-dives\n"
      "- repo-scout — starter: codebase exploration\n"
      "- repo-mapper — starter: dependency/structure mapping\n"
      "- repo-tester — starter: test authoring\n"
      "- repo-runner — starter: build/CI runs\n\n"
      "(Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)";
  Json expected = {
      {"kind", "prompt-new"},
      {"header", "Agent"},
      {"question", "No agents in this repo's history yet. Pick a starter or type your own."},
      {"options",
       {{{"label", "repo-bug-handler"}, {"description", "starter: bug investigation specialist"}},
        {{"label", "repo-executor"}, {"description", "starter: task execution"}},
        {{"label", "repo-planner"}, {"description", "starter: planning and design"}}}},
      {"body_addendum", body}};
  EXPECT_EQ(s, expected);
}

// How a folder name becomes the prefix: characters an id may not hold are dropped, and if nothing
// remains, as with "...", the dash goes too. The long name is cut to 52 characters because
// "-bug-handler" takes 12, which together reach the 64 an id may have.
TEST_F(PickSpec, PrefixTable) {
  struct Case {
    std::string dir;
    std::string first_label;
  };
  const Case cases[] = {
      {"...", "bug-handler"},
      {"my.project", "myproject-bug-handler"},
      {"repo(1)", "repo1-bug-handler"},
      {std::string(60, 'x'), std::string(52, 'x') + "-bug-handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // spec() starts the binary in work_, so pointing it at another folder is enough to change the
    // prefix.
    work_ = dir_ / c.dir;
    fs::create_directories(work_);
    EXPECT_EQ(spec()["options"][0]["label"], c.first_label);
  }
}

TEST_F(PickSpec, KindFollowsWhichAgentsAreOnline) {
  // One offline agent: exactly the auto object, whatever runs besides.
  history({{"solo", ago(60)}});
  EXPECT_EQ(spec(), (Json{{"kind", "auto"}, {"id", "solo"}}));
  // This replaces the earlier history, so "solo" is gone. Of the three agents "off" alone has no
  // perch, and it is chosen although both online ones were active more recently.
  history({{"up1", ago(10)}, {"off", ago(100)}, {"up2", ago(20)}});
  perch("up1", true);
  perch("up2", true);
  EXPECT_EQ(spec(), (Json{{"kind", "auto"}, {"id", "off"}}));

  // All online: fork offers, no body; a record without cwd counts as here.
  // Minutes, not seconds: the text must not change while a slow run goes on.
  history({{"up1", ago(3 * 3600 + 5)}, {"up2", ago(10 * 60 + 5)}});
  // Rewrites up2's record with a cwd outside the work folder, while up1 still has none. The ages
  // round down: 605 seconds reads as 10m until 660, and 10805 seconds reads as 3h.
  perch("up2", true, (dir_ / "elsewhere").string());
  Json all = spec();
  EXPECT_EQ(all["kind"], "all-live");
  EXPECT_EQ(all["question"],
            "All known agents in this repo are currently live. Fork one or type a fresh name in "
            "Other.");
  EXPECT_EQ(all["options"],
            (Json{{{"label", "Fork up2"}, {"description", "live (10m ago, other repo)"}},
                  {{"label", "Fork up1"}, {"description", "live (3h ago, this repo)"}}}));
  EXPECT_FALSE(all.contains("body_addendum"));
  perch("up2", true, work_.string());
  EXPECT_EQ(spec()["options"][0]["description"], "live (10m ago, this repo)");
}

TEST_F(PickSpec, PickRanksNewestFirstAndListsEveryAgent) {
  // Both entries share one string, so their times tie exactly; "a" must then come before "b"
  // although it is written after it.
  const std::string same = ago(7200 + 30);
  history({{"old", "not-a-time"},
           {"b", same},
           {"a", same},
           {"new", ago(300 + 30)},
           {"future", common::time::format_iso_utc(common::time::now_epoch_secs() + 3600)},
           {"../x", ago(1)}});
  // Six entries go in and five come out: "../x" is no valid id and is dropped, though it is recent
  // enough to be offered. A time in the future shows as 0s ago and still ranks first, and the
  // options stop at three while the body lists all five.
  Json s = spec();
  EXPECT_EQ(s["kind"], "pick");
  EXPECT_EQ(s["question"], "Which agent to launch?");
  EXPECT_EQ(s["options"], (Json{{{"label", "future"}, {"description", "0s ago"}},
                                {{"label", "new"}, {"description", "5m ago"}},
                                {{"label", "a"}, {"description", "2h ago"}}}));
  // An unreadable time counts as epoch 0. The number of years grows as time passes, so it is
  // computed here, and the last check confirms that it is given in years.
  std::string years = common::time::relative_time(0, common::time::now_epoch_secs());
  EXPECT_EQ(s["body_addendum"],
            "All known agents in this repo:\n- future — 0s ago\n- new — 5m ago\n- a — 2h ago\n"
            "- b — 2h ago\n- old — " + years + "\n\n(Or type a different name as 'Other'.)");
  EXPECT_TRUE(years.ends_with("y ago")) << years;
}

TEST_F(PickSpec, ResolveTable) {
  history({{"here", ago(1)}, {"gone", ago(1)}, {"nocwd", ago(1)}});
  perch("here", true, work_.string());
  perch("nocwd", true);
  // No cwd is recorded and the id is not in the history, so its repo is reported as "<unknown>";
  // "nocwd" lacks a cwd too, but being in the history it counts as belonging here.
  perch("stray", false);
  perch("far", true, (dir_ / "a/other-repo").string());
  // A second folder whose record names "far". Its path ends in a slash and its parent differs, yet
  // it gives the same name "other-repo", which must appear once in the answer.
  perch("far2", false, (dir_ / "b/other-repo/").string(), "far");
  // This record names "far" as well, but the folder has a worker's form, so "worker-repo" must not
  // appear among the other repos.
  perch("far-w1", true, (dir_ / "c/worker-repo").string(), "far");
  struct Case {
    std::string name;
    Json expected;
  };
  auto answer = [](const std::string& name, bool in_history, bool live, Json others) {
    return Json{{"kind", "resolve"}, {"name", name}, {"in_this_repo_history", in_history},
                {"live", live},      {"other_repos", others}};
  };
  const Case cases[] = {
      {"here", answer("here", true, true, Json::array())},
      {"gone", answer("gone", true, false, Json::array())},
      {"nocwd", answer("nocwd", true, true, Json::array())},
      {"stray", answer("stray", false, false, Json::array({"<unknown>"}))},
      {"far", answer("far", false, true, Json::array({"other-repo"}))},
      {"../etc/passwd", Json{{"kind", "resolve"}, {"name", "../etc/passwd"},
                             {"error", "invalid id: ../etc/passwd"},
                             {"in_this_repo_history", false}, {"live", false},
                             {"other_repos", Json::array()}}},
      {"", Json{{"kind", "resolve"}, {"name", ""}, {"error", "invalid id: "},
                {"in_this_repo_history", false}, {"live", false}, {"other_repos", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid or empty name still exits with status 0, which spec() checks; the refusal is
    // carried by the "error" key beside the usual fields.
    EXPECT_EQ(spec({"--resolve", c.name}), c.expected);
  }
}

}  // namespace
