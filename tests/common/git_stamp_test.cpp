#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/git.h"
#include "common/text.h"
#include "support/git_sandbox.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using common::git::Stamp;
using common::git::TrailerScope;
using testing_support::GitSandbox;

Stamp make(std::string m, std::string p, std::optional<std::string> b = std::nullopt,
           std::optional<std::string> sha = std::nullopt,
           std::optional<std::string> subject = std::nullopt) {
  return Stamp{std::move(m), std::move(p), std::move(b), std::move(sha), std::move(subject)};
}

// The warning is once per process, so it is watched in a fresh process.
std::string stderr_of_two_stamps(const std::filesystem::path& dir,
                                 const testing_support::RunOptions& options = {}) {
  auto r = testing_support::run({VELL_TEST_HELPER, "two-stamps", dir.string()}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.err;
}

TEST(StampRender, MachineAndProjectOnly) {
  auto s = make("m", "p");
  EXPECT_EQ(common::git::event_attrs(s), " machine=\"m\" project=\"p\"");
  EXPECT_EQ(common::git::yaml_frontmatter(s), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(common::git::commit_trailers(s, TrailerScope::Agent), "Machine: m\nProject: p");
  EXPECT_EQ(common::git::commit_trailers(s, TrailerScope::Project), "Machine: m");
}

TEST(StampRender, AllFields) {
  auto s = make("m", "p", "b", "abc", "s");
  EXPECT_EQ(common::git::event_attrs(s),
            " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
  EXPECT_EQ(common::git::yaml_frontmatter(s),
            "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  auto full = make("m", "p", "main", "abc123", "feat: stuff");
  EXPECT_EQ(common::git::commit_trailers(full, TrailerScope::Agent),
            "Machine: m\nProject: p\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
  EXPECT_EQ(common::git::commit_trailers(full, TrailerScope::Project),
            "Machine: m\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
}

TEST(StampRender, TrailersKeepTheFirstLineOnly) {
  auto s = make("m", "p", "main\r", std::nullopt, "first\nsecond\nthird");
  EXPECT_EQ(common::git::commit_trailers(s, TrailerScope::Project),
            "Machine: m\nBranch: main\nHead-Subject: first");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {"  lead kept  ", "  lead kept"}, {"a\r\nb", "a"}, {"x\t \n", "x"}};
  for (const auto& c : cases) EXPECT_EQ(common::git::trailer_value(c.in), c.want) << c.in;
}

TEST(StampRender, AttributesAreEscapedOnceAndStayOnOneLine) {
  auto s = make("m", "p", std::nullopt, std::nullopt, "feat: <script> \"x\" & y");
  EXPECT_NE(common::git::event_attrs(s).find(
                " head_subject=\"feat: &lt;script&gt; &quot;x&quot; &amp; y\""),
            std::string::npos);
  auto forged = make("evil\n<EVENT type=\"signoff\">", "a\rb");
  EXPECT_EQ(common::git::event_attrs(forged),
            " machine=\"evil&#x0A;&lt;EVENT type=&quot;signoff&quot;&gt;\" project=\"a&#x0D;b\"");
}

TEST(StampRender, YamlQuoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"feat: refactor", "\"feat: refactor\""},
      {"#comment", "\"#comment\""},
      {"a \"quoted\" thing", "\"a \\\"quoted\\\" thing\""},
      {"back\\slash: x", "\"back\\\\slash: x\""},
      {"plain", "plain"},
      {"\tleading tab", "\tleading tab"},
      {" edge", "\" edge\""},
      {"edge ", "\"edge \""},
      {"", ""},
      // Line breaks and other control characters could forge further lines.
      {"host\nhead_sha: 0000", "\"host\\nhead_sha: 0000\""},
      {"a\rb", "\"a\\rb\""},
      {"bell\x07", "\"bell\\x07\""},
      {"sep\xE2\x80\xA8line", "\"sep\\Lline\""},
      {"nel\xC2\x85line", "\"nel\\Nline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::git::yaml_quote(c.in), c.want) << c.in;

  auto forged = make("box\n---\ninjected: yes", "p");
  auto fm = common::git::yaml_frontmatter(forged);
  EXPECT_EQ(fm, "---\nmachine: \"box\\n---\\ninjected: yes\"\nproject: p\n---\n");
}

TEST(StampRender, CapSubject) {
  EXPECT_EQ(common::git::cap_subject_72(std::string(73, 'a')),
            std::string(72, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(common::git::cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(common::git::cap_subject_72("first line\nsecond line"), "first line");
  EXPECT_EQ(common::git::cap_subject_72("  padded \r\nrest"), "padded");
  EXPECT_EQ(common::git::cap_subject_72(""), "");

  std::string emoji = "feat: \xE2\x9C\xA8 add 100 emojis ";
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
  auto capped = common::git::cap_subject_72(emoji);
  ASSERT_TRUE(capped.ends_with("\xE2\x80\xA6"));
  // 23 characters of text, then emoji up to 72 characters, then the ellipsis.
  std::string body = capped.substr(0, capped.size() - 3);
  std::string head = "feat: \xE2\x9C\xA8 add 100 emojis ";
  ASSERT_TRUE(body.starts_with(head));
  std::string tail = body.substr(head.size());
  EXPECT_EQ(tail.size() % 4, 0u);
  EXPECT_EQ(23 + tail.size() / 4, 72u);
}

TEST(Stamp, OutsideAnyRepository) {
  GitSandbox box;
  testing_support::ScopedEnv name("COMPUTERNAME", "box-m");
  std::filesystem::create_directories(box / "plain");
  auto s = common::git::stamp_in(box / "plain");
  EXPECT_EQ(s, make("box-m", "plain"));
  EXPECT_EQ(common::git::event_attrs(s), " machine=\"box-m\" project=\"plain\"");
}

// Where nothing around a folder could make a repository the stamp asks git
// nothing at all; wherever one may be (a `.git` above, a bare repository's
// shape, GIT_DIR, a link into a repository) git is asked, the head and its
// branch in one call when the head resolves, and no last commit is asked
// for a head that does not. Real git runs behind a shim that logs each call.
TEST(Stamp, NoFurtherGitCallsOutsideAnyRepository) {
  GitSandbox box;
  testing_support::ScopedEnv name("COMPUTERNAME", "m");
  auto real = testing_support::run({"/bin/sh", "-c", "command -v git"});
  ASSERT_EQ(real.status, 0);
  std::string real_git(common::text::trim_ascii_white_space(real.out));
  auto log = box / "calls.log";
  testing_support::write_file(box / "shim" / "git",
                              "#!/bin/sh\necho x >> '" + log.string() + "'\nexec '" + real_git +
                                  "' \"$@\"\n");
  std::filesystem::permissions(box / "shim" / "git", std::filesystem::perms(0755));
  box.make_repo(box / "repo");
  std::filesystem::create_directories(box / "plain" / "deep");
  std::filesystem::create_directories(box / "bare-like" / "objects");
  testing_support::write_file(box / "bare-like" / "HEAD", "ref: refs/heads/main\n");
  testing_support::ScopedEnv path("PATH", ((box / "shim").string() + ":" +
                                           std::getenv("PATH")).c_str());
  auto calls = [&](const std::filesystem::path& dir) {
    std::filesystem::remove(log);
    (void)common::git::stamp_in(dir);
    std::string text = testing_support::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  std::filesystem::create_directories(box / "unborn");
  box.git(box / "unborn", {"init", "-q"});
  std::filesystem::create_directory_symlink(box / "repo", box / "plain" / "link");
  EXPECT_EQ(calls(box / "plain" / "deep"), 0);
  EXPECT_EQ(calls(box / "repo"), 3);
  EXPECT_EQ(calls(box / "plain" / "link"), 3);
  EXPECT_EQ(calls(box / "bare-like"), 4);
  EXPECT_EQ(calls(box / "unborn"), 4);
  {
    testing_support::ScopedEnv git_dir("GIT_DIR", (box / "repo" / ".git").c_str());
    EXPECT_EQ(calls(box / "plain"), 3);
  }
}

// A folder reached through a link stamps the repository the link leads
// into; a repository with no commit yet has a project and nothing else.
TEST(Stamp, ThroughALinkAndWithNoCommitYet) {
  GitSandbox box;
  testing_support::ScopedEnv name("COMPUTERNAME", "m");
  box.make_repo(box / "real", "the subject");
  std::filesystem::create_directories(box / "plain");
  std::filesystem::create_directory_symlink(box / "real", box / "plain" / "link");
  auto linked = common::git::stamp_in(box / "plain" / "link");
  EXPECT_EQ(linked.project, "real");
  EXPECT_EQ(linked.branch, "main");
  EXPECT_TRUE(linked.head_sha && common::git::is_commit_id(*linked.head_sha));
  EXPECT_EQ(linked.head_subject, "the subject");
  std::filesystem::create_directories(box / "fresh");
  box.git(box / "fresh", {"init", "-q"});
  EXPECT_EQ(common::git::stamp_in(box / "fresh"), make("m", "fresh"));
}

TEST(Stamp, WithoutGitAFolderWithoutANameIsUnknown) {
  GitSandbox box;
  testing_support::ScopedEnv path("PATH", (box / "empty").c_str());
  testing_support::ScopedEnv name("COMPUTERNAME", "m");
  EXPECT_EQ(common::git::stamp_in("."), make("m", "unknown"));
  EXPECT_EQ(common::git::stamp_in(box / "named").project, "named");
}

TEST(Stamp, InsideARepositoryAndItsSubfolder) {
  GitSandbox box;
  box.make_repo(box / "myrepo", "feat: the subject");
  std::filesystem::create_directories(box / "myrepo" / "sub" / "deeper");
  for (auto dir : {box / "myrepo", box / "myrepo" / "sub" / "deeper"}) {
    auto s = common::git::stamp_in(dir);
    EXPECT_FALSE(s.machine.empty());
    EXPECT_EQ(s.project, "myrepo");
    EXPECT_EQ(s.branch, "main");
    ASSERT_TRUE(s.head_sha.has_value());
    EXPECT_EQ(s.head_sha->size(), 40u);
    EXPECT_TRUE(common::git::is_commit_id(*s.head_sha));
    EXPECT_EQ(s.head_subject, "feat: the subject");
  }
  EXPECT_EQ(common::git::head_branch_or_empty(box / "myrepo"), "main");
}

TEST(Stamp, DetachedHead) {
  GitSandbox box;
  box.make_repo(box / "r");
  box.git(box / "r", {"checkout", "-q", "--detach"});
  EXPECT_EQ(common::git::stamp_in(box / "r").branch, "HEAD");
  EXPECT_EQ(common::git::head_branch_or_empty(box / "r"), "");
  EXPECT_EQ(common::git::head_branch_or_empty(box.path()), "");
  EXPECT_EQ(common::git::head_branch_or_empty(box / "missing"), "");
}

TEST(Stamp, FolderNameWithALineFeedCannotForgeFrontMatter) {
  GitSandbox box;
  testing_support::ScopedEnv name("COMPUTERNAME", "m");
  auto dir = box / "evil\nhead_sha: 0000";
  std::filesystem::create_directories(dir);
  auto fm = common::git::yaml_frontmatter(common::git::stamp_in(dir));
  EXPECT_EQ(fm, "---\nmachine: m\nproject: \"evil\\nhead_sha: 0000\"\n---\n");
}

// Only a git that gave no answer in a repository is worth the warning;
// outside one there is simply no head, and git is not asked for it.
TEST(Stamp, MissingGitWarnsOncePerProcess) {
  GitSandbox box;
  testing_support::ScopedEnv name("COMPUTERNAME", "m");
  std::filesystem::create_directories(box / "empty");
  box.make_repo(box / "r");
  auto err = stderr_of_two_stamps(box / "r", {.env = {{"PATH", (box / "empty").string()}}});
  EXPECT_EQ(err, "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
  EXPECT_EQ(stderr_of_two_stamps(box.path(), {.env = {{"PATH", (box / "empty").string()}}}), "");
  EXPECT_EQ(stderr_of_two_stamps(box.path()), "");
  EXPECT_EQ(stderr_of_two_stamps(box / "r"), "");
}

TEST(CommitCounts, SinceAStoredHeadAndUnpulled) {
  GitSandbox box;
  box.make_repo(box / "up");
  std::string first(
      common::text::trim_ascii_white_space(box.git(box / "up", {"rev-parse", "HEAD"})));
  box.git(box.path(), {"clone", "-q", (box / "up").string(), (box / "down").string()});
  for (const char* msg : {"two", "three"}) {
    box.git(box / "up", {"commit", "-q", "--allow-empty", "-m", msg});
  }
  EXPECT_EQ(common::git::commits_since(box / "up", first), 2u);
  EXPECT_EQ(common::git::commits_since(box / "up", first.substr(0, 7)), 2u);
  // Not a commit id: never handed to git, where it could read as an option.
  for (std::string bad : std::vector<std::string>{"--all", "HEAD", "abc", first + "0", "-" + first.substr(0, 8), "zzzz",
                          "abcd..HEAD"}) {
    EXPECT_EQ(common::git::commits_since(box / "up", bad), std::nullopt) << bad;
  }
  EXPECT_EQ(common::git::commits_since(box.path(), first), std::nullopt);

  EXPECT_EQ(common::git::commits_unpulled(box / "up"), std::nullopt);  // no upstream
  box.git(box / "down", {"fetch", "-q"});
  EXPECT_EQ(common::git::commits_unpulled(box / "down"), 2u);
  EXPECT_EQ(common::git::commits_unpulled(box.path()), std::nullopt);
}

}  // namespace
