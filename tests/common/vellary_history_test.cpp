/*
 * Checks the project_history list inside a perch record and the repository names that feed it. The
 * first tests run the list operations on JSON in memory; the PerchHistory tests run them again
 * through info.json files in a sandbox home, adding what only files can show: untouched keys,
 * skipped writes and several processes at once. The remaining tests turn remotes and folders into
 * names. Expected lists are mostly compared as exact text, so key order counts too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/vellary/history.h"
#include "common/vellary/history_repo_names.h"
#include "support/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace vellary = common::vellary;
using common::json::Json;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::write_file;

Json parse(const std::string& text) { return Json::parse(text); }
std::string dump(const Json& j) { return j.dump(); }

// T1 is an hour before T2, so a refresh shows as a last_seen of T2 beside a first_seen still at
// T1.
constexpr const char* T1 = "2026-05-20T08:00:00Z";
constexpr const char* T2 = "2026-05-20T09:00:00Z";

TEST(HistoryUpsert, Cases) {
  struct Case {
    const char* name;
    const char* list;
    const char* entry;
    // nullopt means that no branch is known: a new entry then gets no branch key, and an existing
    // one keeps the branch it has.
    std::optional<const char*> branch;
    const char* want;
  } cases[] = {
      {"empty, branch", "[]", "foo", "main",
       R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1"}])"},
      {"empty, no branch", "[]", "host", std::nullopt,
       R"([{"name":"host","first_seen":"T1","last_seen":"T1"}])"},
      {"refresh without branch gains none",
       R"([{"name":"host","first_seen":"T0","last_seen":"T0"}])", "host", std::nullopt,
       R"([{"name":"host","first_seen":"T0","last_seen":"T1"}])"},
      {"refresh keeps an existing branch",
       R"([{"name":"p","branch":"main","first_seen":"T0","last_seen":"T0","x":1}])", "p",
       std::nullopt, R"([{"name":"p","branch":"main","first_seen":"T0","last_seen":"T1","x":1}])"},
      {"new branch replaces in place",
       R"([{"name":"p","branch":"main","first_seen":"T0","last_seen":"T0"}])", "p", "dev",
       R"([{"name":"p","branch":"dev","first_seen":"T0","last_seen":"T1"}])"},
      {"case matters", R"([{"name":"foo","first_seen":"T0","last_seen":"T0"}])", "Foo",
       std::nullopt,
       R"([{"name":"foo","first_seen":"T0","last_seen":"T0"},{"name":"Foo","first_seen":"T1","last_seen":"T1"}])"},
      {"only the first of twins",
       R"([{"name":"a","last_seen":"T0"},{"name":"a","last_seen":"T0"}])", "a", std::nullopt,
       R"([{"name":"a","last_seen":"T1"},{"name":"a","last_seen":"T0"}])"},
      {"legacy string not matched", R"(["foo",3,null,{"name":5}])", "foo", "main",
       R"(["foo",3,null,{"name":5},{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1"}])"},
      {"empty name is a name", "[]", "", std::nullopt,
       R"([{"name":"","first_seen":"T1","last_seen":"T1"}])"},
  };
  for (const auto& c : cases) {
    Json list = parse(c.list);
    std::optional<std::string_view> branch;
    // The view points into a string literal of the table, so it stays valid for the whole call.
    if (c.branch) branch = *c.branch;
    // True in each row, because even a plain refresh moves last_seen from T0 to T1 and so changes
    // the list.
    EXPECT_TRUE(vellary::append_history_entry(list, c.entry, branch, "T1")) << c.name;
    EXPECT_EQ(dump(list), c.want) << c.name;
  }
}

TEST(HistoryNormalize, Cases) {
  // An object beats a string of the same name whichever comes first, and twin strings become one
  // entry. Values that are neither, such as 1, null or [2], stay where they are.
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {
      {R"(["foo",{"name":"bar","first_seen":"T0","last_seen":"T0"}])",
       R"([{"name":"foo","branch":"","first_seen":"X","last_seen":"X"},{"name":"bar","first_seen":"T0","last_seen":"T0"}])"},
      {R"(["foo",{"name":"foo","branch":"m"}])", R"([{"name":"foo","branch":"m"}])"},
      {R"([{"name":"foo","branch":"m"},"foo"])", R"([{"name":"foo","branch":"m"}])"},
      {R"(["foo","foo"])", R"([{"name":"foo","branch":"","first_seen":"X","last_seen":"X"}])"},
      {R"([1,null,"a",[2],true])",
       R"([1,null,{"name":"a","branch":"","first_seen":"X","last_seen":"X"},[2],true])"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    Json list = parse(c.list);
    vellary::normalize_legacy_strings_to_objects(list, "X");
    EXPECT_EQ(dump(list), c.want) << c.list;
    // The second pass uses another time on purpose: if an entry already converted were stamped
    // again, "Y" would show up in the text.
    vellary::normalize_legacy_strings_to_objects(list, "Y");
    EXPECT_EQ(dump(list), c.want) << "second pass of " << c.list;
  }
}

class PerchHistory : public ::testing::Test {
 protected:
  // Builds the path by hand rather than through the store, so the tests also fix where the record
  // lies.
  fs::path record(const std::string& id) { return box_.zek_home() / "vellary" / id / "info.json"; }
  void put(const std::string& id, const std::string& text) { write_file(record(id), text); }
  GitSandbox box_;
};

TEST_F(PerchHistory, AppendWritesOnlyWhatChanged) {
  put("p1", R"({"vell_id":"p1","x":{"k":1},"state":"live"})");
  // With no names there is nothing to add, so the call reports false and leaves the record without
  // a history key.
  EXPECT_FALSE(vellary::append_project_history_at("p1", {}, "main", T1));
  EXPECT_TRUE(vellary::append_project_history_at("p1", {"foo"}, "main", T1));
  // The new key goes at the end, and the nested "x" object, unknown to the history code, comes
  // through unchanged.
  EXPECT_EQ(read_file(record("p1")),
            R"({"vell_id":"p1","x":{"k":1},"state":"live","project_history":[{"name":"foo","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}]})");
  struct stat before {};
  ::stat(record("p1").c_str(), &before);
  // Same name, branch and time as before: the list would come out identical, so nothing is written
  // and the result is false.
  EXPECT_FALSE(vellary::append_project_history_at("p1", {"foo"}, "main", T1));
  struct stat after {};
  ::stat(record("p1").c_str(), &after);
  // A record replaced by a new file would have another inode number; an equal one shows that the
  // file was left in place.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced

  EXPECT_TRUE(vellary::append_project_history_at("p1", {"foo"}, "dev", T2));
  auto list = parse(read_file(record("p1")))["project_history"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["branch"], "dev");
  EXPECT_EQ(list[0]["first_seen"], T1);
  EXPECT_EQ(list[0]["last_seen"], T2);

  // "bar" is named twice but yields one entry, so the list grows from 1 to 3 and keeps the order
  // in which names first appear.
  EXPECT_TRUE(vellary::append_project_history_at("p1", {"bar", "baz", "bar"}, "dev", T2));
  list = parse(read_file(record("p1")))["project_history"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["name"], "bar");
  EXPECT_EQ(list[2]["name"], "baz");
  // No temporary file may remain beside the record after the writes above.
  for (const auto& e : fs::directory_iterator(record("p1").parent_path())) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }
}

TEST_F(PerchHistory, AppendConvertsLegacyAndKeepsKeyPlace) {
  put("p2", R"({"project_history":["foo"],"tail":true})");
  // The old string is first turned into an object stamped T1 and then refreshed with the branch,
  // so one entry results and not two. The key stays ahead of "tail".
  EXPECT_TRUE(vellary::append_project_history_at("p2", {"foo"}, "main", T1));
  EXPECT_EQ(read_file(record("p2")),
            R"({"project_history":[{"name":"foo","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"tail":true})");
  // A value that is not a list cannot be extended, so it gives way to a new list.
  put("p3", R"({"project_history":"not a list"})");
  EXPECT_TRUE(vellary::append_project_history_at("p3", {"a"}, std::nullopt, T1));
  EXPECT_EQ(read_file(record("p3")),
            R"({"project_history":[{"name":"a","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}]})");
}

TEST_F(PerchHistory, AppendLeavesBadRecordsAlone) {
  struct Case {
    const char* id;
    // nullopt means that no record is written, so even the perch folder is absent. The last row
    // holds a lone 0xE9 byte, which is not valid UTF-8, so the record cannot be read as JSON.
    std::optional<std::string> text;
  } cases[] = {{"missing", std::nullopt}, {"broken", "{not json"}, {"array", "[1,2]"},
               {"latin1", "{\"a\":\"caf\xE9\"}"}};
  for (const auto& c : cases) {
    if (c.text) put(c.id, *c.text);
    EXPECT_FALSE(vellary::append_project_history_at(c.id, {"foo"}, "main", T1)) << c.id;
    if (c.text) {
      // The file must be byte for byte what it was: a record that cannot be understood is never
      // overwritten.
      EXPECT_EQ(read_file(record(c.id)), *c.text) << c.id;
    } else {
      EXPECT_FALSE(fs::exists(record(c.id).parent_path())) << c.id;
    }
  }
  // An id that climbs out of the store is refused before it can name a file elsewhere.
  EXPECT_FALSE(vellary::append_project_history_at("../escape", {"foo"}, "main", T1));
}

TEST_F(PerchHistory, ConcurrentAppendsLoseNothing) {
  put("p4", R"({"vell_id":"p4"})");
  // Separate processes, not threads, so only a lock that works across processes keeps one
  // read-change-write from undoing another.
  auto statuses = testing_support::run_forked(8, [](int i) {
    bool ok = true;
    for (int k = 0; k < 5; ++k) {
      // `&=` keeps appending after a failure, and the exit status still reports it.
      ok &= vellary::append_project_history("p4", {"proj" + std::to_string(i) + "-" + std::to_string(k)},
                                            "main");
    }
    return ok ? 0 : 1;
  });
  EXPECT_EQ(statuses, std::vector<int>(8, 0));
  // 8 processes with 5 different names each make 40 entries; a lost update would leave fewer.
  EXPECT_EQ(parse(read_file(record("p4")))["project_history"].size(), 40u);
}

TEST_F(PerchHistory, Lookups) {
  put("p5", R"({"project_history":["repo_a","repo_b",{"name":"modern","branch":"m"}]})");
  EXPECT_TRUE(vellary::perch_has_repo_history("p5", "repo_a"));
  EXPECT_TRUE(vellary::perch_has_repo_history("p5", "modern"));
  // Names are compared whole: "repo" is only the start of "repo_a" and must not match.
  EXPECT_FALSE(vellary::perch_has_repo_history("p5", "repo"));
  EXPECT_FALSE(vellary::perch_has_repo_history("nobody", "repo_a"));
  EXPECT_TRUE(vellary::perch_has_any_repo_history("p5", {"miss", "repo_b"}));
  EXPECT_FALSE(vellary::perch_has_any_repo_history("p5", {"miss", "also_miss"}));
  EXPECT_FALSE(vellary::perch_has_any_repo_history("p5", {}));
  // Here the history is an object that has the name as a key. Only list elements count, so the
  // lookup finds nothing.
  put("p6", R"({"project_history":{"repo_a":1}})");
  EXPECT_FALSE(vellary::perch_has_repo_history("p6", "repo_a"));
  // After a write the record holds objects only, and the lookup still finds it.
  put("p7", R"({"vell_id":"p7"})");
  ASSERT_TRUE(vellary::append_project_history_at("p7", {"repo_c"}, "main", T1));
  EXPECT_TRUE(vellary::perch_has_repo_history("p7", "repo_c"));
}

TEST(RemoteBasename, Table) {
  // The name is what follows the last slash or colon, less one ".git" in exactly that case. Thus
  // "repo.git.git" gives "repo.git", "repo.GIT" stays whole, and a backslash separates nothing. An
  // empty result gives no name, while spaces are kept.
  struct Case {
    const char* remote;
    std::optional<std::string> want;
  } cases[] = {
      {"git@github.com:org/repo.git", "repo"},
      {"https://github.com/org/repo.git", "repo"},
      {"https://github.com/org/repo", "repo"},
      {"host:repo.git", "repo"},
      {"/srv/git/repo.git", "repo"},
      {"/srv/git/repo.git.git", "repo.git"},
      {"/srv/git/repo.GIT", "repo.GIT"},
      {"https://github.com/org/repo/", std::nullopt},
      {"https://github.com/org/.git", std::nullopt},
      {"C:\\work\\repo", "\\work\\repo"},
      {"", std::nullopt},
      {" repo ", " repo "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellary::parse_remote_basename(c.remote), c.want) << c.remote;
  }
}

using testing_support::InFolder;

TEST(RepoNames, OutsideAnyRepositoryStartsNoGit) {
  GitSandbox box;
  box.fake_first_on_path("fake-git");
  testing_support::ScopedEnv log("VELL_FAKE_GIT_LOG", (box / "git.log").c_str());
  fs::create_directories(box / "plain" / "work");
  InFolder in(box / "plain" / "work");
  // Outside a repository the name of the current folder serves instead.
  EXPECT_EQ(vellary::derive_current_repo_names(), std::vector<std::string>{"work"});
  EXPECT_FALSE(fs::exists(box / "git.log"));
}

TEST(RepoNames, InsideARepository) {
  GitSandbox box;
  box.make_repo(box / "rootname");
  fs::create_directories(box / "rootname" / "sub");
  {
    InFolder in(box / "rootname" / "sub");
    EXPECT_EQ(vellary::derive_current_repo_names(), std::vector<std::string>{"rootname"});
    // The remote's name equals the root folder's, so it is reported once. After the URL changes
    // below, both appear, with the folder's name first.
    box.git(box / "rootname", {"remote", "add", "origin", "git@host:org/rootname.git"});
    EXPECT_EQ(vellary::derive_current_repo_names(), std::vector<std::string>{"rootname"});
    box.git(box / "rootname", {"remote", "set-url", "origin", "https://host/org/other.git"});
    EXPECT_EQ(vellary::derive_current_repo_names(),
              (std::vector<std::string>{"rootname", "other"}));
    // With this PATH git cannot be found, so the remote's name drops out, but the root folder is
    // still found without it.
    testing_support::ScopedEnv path("PATH", (box / "empty").c_str());
    EXPECT_EQ(vellary::derive_current_repo_names(), std::vector<std::string>{"rootname"});
  }
  // A ".git" file (a linked worktree) counts as well.
  write_file(box / "linked" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(box / "linked" / "a" / "b");
  EXPECT_EQ(vellary::repo_root_dir_name(box / "linked" / "a" / "b"), "linked");
  // The trailing slash gives the path an empty last part, and the walk upwards must cope with it.
  EXPECT_EQ(vellary::repo_root_dir_name(box / "linked" / "a" / "b/"), "linked");
}

}  // namespace
