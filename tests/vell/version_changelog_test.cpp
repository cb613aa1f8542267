// The version change reminder: version texts, the changelog headings, the
// block's two forms byte for byte, and the check with its sentinel.
#include <gtest/gtest.h>

#include "common/file.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/version_changelog.h"

namespace version_changelog_test {

using namespace vell::version_changelog;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::FreshHome;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Expected texts, compared byte for byte. Some are checked both against the block builder and
// against the message that really lands in the spool, so a change of wording has to be made in
// these files too.
const fs::path HOOKS_GOLDEN = fs::path(VELL_TEST_DATA) / "golden" / "hooks";

// An empty override counts as none, the same as an unset one. The built-in version is spelled out
// here and in the sentinel tests below, so raising it means changing those texts and the golden
// files together.
TEST(VersionText, CurrentVersionHonoursANonEmptyOverride) {
  {
    ScopedEnv unset("ZEK_OVERRIDE_PKG_VERSION", nullptr);
    EXPECT_EQ(current_version(), "1.11.0");
  }
  {
    ScopedEnv empty("ZEK_OVERRIDE_PKG_VERSION", "");
    EXPECT_EQ(current_version(), "1.11.0");
  }
  ScopedEnv set("ZEK_OVERRIDE_PKG_VERSION", "1.99.99");
  EXPECT_EQ(current_version(), "1.99.99");
}

// The accepted form is strict at the start of the line and loose at its end: a byte order mark may
// come first and spaces may trail, but a leading space, a version without three plain numbers or
// any text after the date is refused. The date is checked for its shape only, which is why
// 9999-99-99 passes.
TEST(Changelog, HeadingGrammar) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"## [1.10.10] - 2026-05-16", true},
      {"## [0.9.3] - 2025-12-01", true},
      {"## [1.10.10] - 2026-05-16  ", true},
      {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", true},
      {"## [1.10.10] - 9999-99-99", true},
      {"# [1.10.10] - 2026-05-16", false},
      {"### [1.10.10] - 2026-05-16", false},
      {" ## [1.10.10] - 2026-05-16", false},
      {"## [1.10.10]", false},
      {"## ", false},
      {"## [1.10.10] - 2026/05/16", false},
      {"## [Unreleased]", false},
      {"## [1.10.10] - 2026-05-16 (yanked)", false},
      {"## [1.10.10-rc1] - 2026-05-16", false},
      {"## [1.10] - 2026-05-16", false},
      {"## [1] - 2026-05-16", false},
      {"## [ 1.10.10 ] - 2026-05-16", false},
      {"[1.10.10]: https://example.invalid/compare", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_h2(c.line).has_value(), c.ok) << c.line;
  // The byte order mark is skipped, not carried into the parsed version or date.
  auto h = parse_h2("\xEF\xBB\xBF## [1.10.10] - 2026-05-16");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, (Version{1, 10, 10}));
  EXPECT_EQ(h->second, "2026-05-16");
}

TEST(Changelog, EntriesBodiesAndRanges) {
  auto entries = parse_changelog(
      "\xEF\xBB\xBF# Changelog\r\n\r\n## [1.0.0] - 2026-01-01\r\n\n- Bullet one\n- Bullet two\n\n"
      "## [Unreleased]\n## [0.9.0] - 2025-12-01\n### Fixed\n## [0.9.0] - 2025-11-01\n");
  ASSERT_EQ(entries.size(), 3u);
  // A heading that does not parse starts no new entry, so the Unreleased line becomes the end of
  // the 1.0.0 body. Carriage returns are dropped, and the blank line after the heading stays as
  // the leading newline.
  EXPECT_EQ(entries[0].body, "\n- Bullet one\n- Bullet two\n\n## [Unreleased]");
  EXPECT_EQ(entries[0].heading_line, 3u);
  EXPECT_EQ(entries[1].body, "### Fixed");
  // A repeated version is kept as an entry of its own, told apart here by its date.
  EXPECT_EQ(entries[2].date, "2025-11-01");
  EXPECT_EQ(entries[2].body, "");

  auto many = parse_changelog(
      "## [1.10.8] - d\n## [1.10.8] - 2026-01-08\n## [1.10.7] - 2026-01-07\n"
      "## [1.10.5] - 2026-01-05\n## [1.10.6] - 2026-01-06\n");
  // The lower bound is left out and the upper one is included, so 1.10.5 to 1.10.7 gives 1.10.6
  // and 1.10.7. The result runs from old to new, although the text lists 1.10.7 first and 1.10.6
  // last.
  auto between = sections_between(many, {1, 10, 5}, {1, 10, 7});
  ASSERT_EQ(between.size(), 2u);
  EXPECT_EQ(between[0]->version, (Version{1, 10, 6}));
  EXPECT_EQ(between[1]->version, (Version{1, 10, 7}));
}

// The plugin ships the project's own changelog: its newest section is the
// version this build announces, so the reminder has entries to show.
TEST(Changelog, TheProjectChangelogHasTheCurrentVersion) {
  ScopedEnv no_override("ZEK_OVERRIDE_PKG_VERSION", nullptr);
  // The changelog sits one folder above the test data.
  auto entries = parse_changelog(read_file(fs::path(VELL_TEST_DATA).parent_path() / "CHANGELOG.md"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].version, common::text::parse_version(current_version()));
  // The newest section must also hold an Added heading, so a release that lists only fixes would
  // fail here.
  EXPECT_NE(entries[0].body.find("### Added"), std::string::npos);
}

void expect_hooks_golden(const std::string& name, const std::string& actual) {
  EXPECT_EQ(actual, read_file(HOOKS_GOLDEN / name)) << "golden file " << name;
}

// The last two arguments are the number of steps and whether the changelog could be resolved. The
// same two results are expected from version_prompt() further down.
TEST(VersionBlock, BothFormsByteForByte) {
  expect_hooks_golden("version_resolved.txt",
                build_block_reason("1.10.9", "1.11.0", "2026-05-15", "2026-05-16", 2, true));
  expect_hooks_golden("version_unresolved.txt",
                build_block_reason("1.10.9", "1.11.0", std::nullopt, std::nullopt, 1, false));
}

// A count of zero is still printed as "(0 versions)", while for a single step the question follows
// the version directly. With only the old date known, its tag is filled in and the word "released"
// does not appear. The unresolved form tells the reader not to look for the file instead of naming
// its path.
TEST(VersionBlock, QuestionAndDateSuffixVariants) {
  auto zero = build_block_reason("1.0.0", "1.0.1", std::nullopt, std::nullopt, 0, true);
  EXPECT_NE(zero.find("<step_count>0</step_count>"), std::string::npos);
  EXPECT_NE(zero.find("(0 versions). Print changelog?\"."), std::string::npos);
  auto one = build_block_reason("1.0.0", "1.0.1", "2026-01-01", std::nullopt, 1, true);
  EXPECT_NE(one.find("v1.0.1. Print changelog?\"."), std::string::npos) << one;
  EXPECT_NE(one.find("<old_date>2026-01-01</old_date>"), std::string::npos);
  EXPECT_EQ(one.find("released"), std::string::npos);
  auto five = build_block_reason("1.0.0", "1.5.0", std::nullopt, std::nullopt, 5, false);
  EXPECT_EQ(five.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
  EXPECT_NE(five.find("Do NOT attempt to read"), std::string::npos);
}

// The check, against a real store: what reaches the Self's spool.
class VersionPrompt : public testing::Test {
 protected:
  // The constructor body runs after all members are built, even those declared further down, so
  // this folder is created inside the fresh home.
  VersionPrompt() { (void)common::file::create_private_dirs(common::vellary::perch_dir("me")); }
  // Peeking leaves the rows in place, so within one test they add up over several checks.
  std::vector<common::spool::SpoolRow> sent() {
    auto rows = common::spool::peek_all("me", common::vellary::vellary_dir());
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  // Writes the text as it is, so that tests can also record sentinels that are broken.
  void record(const std::string& text) { write_file(sentinel_path(), text); }
  FreshHome dir_;
  ScopedEnv no_override_{"ZEK_OVERRIDE_PKG_VERSION", nullptr};
  ScopedEnv no_root_{"CLAUDE_PLUGIN_ROOT", nullptr};
};

// True means that no reminder was sent. With no sentinel there is no old version to compare, so
// the first check just records the current one, and the second finds the two equal.
TEST_F(VersionPrompt, FirstCheckRecordsAndSendsNothing) {
  EXPECT_TRUE(version_prompt("me"));
  EXPECT_EQ(read_file(sentinel_path()), "{\"version\":\"1.11.0\"}");
  EXPECT_TRUE(version_prompt("me"));
  EXPECT_TRUE(sent().empty());
}

// Only an object whose "version" is a string of three plain numbers counts. Anything else is
// handled like a first check: the current version is written over it and nothing is sent.
TEST_F(VersionPrompt, SentinelsThatCountAsAbsent) {
  for (const char* text : {"{\"version\":\"1.10\"}", "{\"version\":\"abc\"}",
                           "{\"version\":\"1.10.10-rc1\"}", "{\"version\":\"$(rm -rf ~)\"}",
                           "{\"other\":\"1.10.9\"}", "{\"version\":1}", "[\"1.10.9\"]", "not json"}) {
    record(text);
    EXPECT_EQ(read_sentinel(), std::nullopt) << text;
    EXPECT_TRUE(version_prompt("me")) << text;
    EXPECT_EQ(read_file(sentinel_path()), "{\"version\":\"1.11.0\"}") << text;
  }
  // Spacing and extra keys do no harm as long as the version itself is well formed.
  record("{\n  \"version\": \"1.10.9\", \"x\": 1\n}");
  EXPECT_EQ(read_sentinel(), "1.10.9");
  EXPECT_TRUE(sent().empty());
}

TEST_F(VersionPrompt, UpgradeWithoutChangelogSendsTheUnresolvedBlockOnce) {
  record("{\"version\":\"1.10.9\"}");
  // False means a reminder was sent. The fixture unsets the plugin root, so no changelog can be
  // found and the unresolved form is used.
  EXPECT_FALSE(version_prompt("me"));
  EXPECT_EQ(read_file(sentinel_path()), "{\"version\":\"1.11.0\"}");
  auto rows = sent();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  EXPECT_EQ(rows[0].body, read_file(HOOKS_GOLDEN / "version_unresolved.txt"));
  // The first check has already moved the sentinel to 1.11.0, so the second sees no change and
  // adds no row.
  EXPECT_TRUE(version_prompt("me"));
  EXPECT_EQ(sent().size(), 1u);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
}

TEST_F(VersionPrompt, UpgradeWithChangelogCountsItsSections) {
  // Two sections are newer than 1.10.9, namely 1.10.10 and 1.11.0, which gives the step count of
  // 2. The section for 1.10.9 itself is not counted but supplies the old date.
  write_file(dir_ / "plugin/CHANGELOG.md",
             "# Changelog\n## [1.11.0] - 2026-05-16\n- new\n## [1.10.10] - 2026-05-15\n"
             "## [1.10.9] - 2026-05-15\n");
  ScopedEnv root("CLAUDE_PLUGIN_ROOT", (dir_ / "plugin").c_str());
  record("{\"version\":\"1.10.9\"}");
  EXPECT_FALSE(version_prompt("me"));
  auto rows = sent();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, read_file(HOOKS_GOLDEN / "version_resolved.txt"));
}

TEST_F(VersionPrompt, StepCountsWithoutChangelog) {
  // Without a changelog the count comes from the numbers: 1.8.3 to 1.11.0 is 11 - 8 = 3 minor
  // steps. A change of patch or major version counts as 1, even from 1.11.0 to 1.11.2, and so does
  // going back from 1.12.0 to 1.11.0, which also sends a reminder.
  struct Case {
    const char *from, *to, *steps;
  } cases[] = {{"1.8.3", "1.11.0", "3"}, {"1.11.0", "1.11.2", "1"}, {"1.11.0", "2.0.0", "1"},
               {"1.12.0", "1.11.0", "1"}};
  for (const auto& c : cases) {
    // Each check overwrites the sentinel with the new version, so every case has to record its own
    // starting point.
    record(std::string("{\"version\":\"") + c.from + "\"}");
    ScopedEnv v("ZEK_OVERRIDE_PKG_VERSION", c.to);
    EXPECT_FALSE(version_prompt("me")) << c.from;
    auto rows = sent();
    ASSERT_FALSE(rows.empty());
    // Rows from earlier cases are still in the spool; the last one belongs to this case.
    EXPECT_NE(rows.back().body.find(std::string("<step_count>") + c.steps + "</step_count>"),
              std::string::npos)
        << c.from << " -> " << c.to;
  }
}

TEST_F(VersionPrompt, AnOverrideThatIsNotPlainNeverReminds) {
  ScopedEnv dev("ZEK_OVERRIDE_PKG_VERSION", "1.12.0-dev");
  record("{\"version\":\"1.10.9\"}");
  EXPECT_TRUE(version_prompt("me"));
  // The recorded version is left alone when the current one cannot be compared with it.
  EXPECT_EQ(read_sentinel(), "1.10.9");
  // With no sentinel the odd text is recorded as it is. It then reads back as absent, so the next
  // check is silent as well.
  fs::remove(sentinel_path());
  EXPECT_TRUE(version_prompt("me"));
  EXPECT_EQ(read_file(sentinel_path()), "{\"version\":\"1.12.0-dev\"}");
  EXPECT_TRUE(version_prompt("me"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(VersionPrompt, VersionRemindThroughTheBinary) {
  testing_support::RunOptions o;
  auto bad = testing_support::run_vell({"version-remind", "not-a-version"}, o);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  // The argument is checked before anything is written, so a bad version leaves no sentinel
  // behind.
  EXPECT_FALSE(fs::exists(sentinel_path()));
  auto good = testing_support::run_vell({"version-remind", "1.10.9"}, o);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out + good.err, "");
  // The command prints nothing on success; its effect is the old version in the sentinel, which
  // makes the next check see an upgrade.
  EXPECT_EQ(read_sentinel(), "1.10.9");
  EXPECT_FALSE(fs::exists(dir_ / "last-seen-version.json.tmp"));
}

}  // namespace version_changelog_test
