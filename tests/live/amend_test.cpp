// `live amend-signoff` and the section it appends, through the built binary
// in a real repository with real git.
#include <gtest/gtest.h>

#include <regex>

#include "common/tracked.h"
#include "live/amend.h"
#include "support/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;
using testing_support::read_file;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::write_file;

// The values stand in the order machine, project, branch, head sha and head subject. kFence below
// is this same stamp written out as the header of a section, so the two must change together.
const common::git::Stamp kStamp{"box", "proj", "main", "abc", "first"};
const std::string kFence = "---\nmachine: box\nproject: proj\nbranch: main\nhead_sha: abc\n"
                           "head_subject: first\n---\n";

// The old text loses its trailing spaces, tabs and line feeds, and the section then brings its own
// two line feeds. An empty or blank old text therefore leaves just those two in front of the
// heading. A header at the top of the old text is kept as it is.
TEST(AmendedContent, OneBlankLineBeforeTheSectionWhateverTheOldEnd) {
  struct Case {
    const char* previous;
    const char* kept;
  };
  const Case cases[] = {
      {"body", "body"},          {"body\n", "body"},  {"body\n\n\n \t\n", "body"},
      {"", ""},                  {" \n\n", ""},       {"---\nmachine: m\n---\nx\n", "---\nmachine: m\n---\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    EXPECT_EQ(live::amend::amended_content(c.previous, "T", kStamp, "note"),
              std::string(c.kept) + "\n\n## Post-Signoff Amendment (T)\n" + kFence + "note\n");
  }
}

// Runs the binary inside a repository whose folder name and single commit supply the "proj" and
// "first" that the stamps are checked for.
class AmendBinary : public ::testing::Test {
 protected:
  AmendBinary() {
    repo_ = box_ / "proj";
    box_.make_repo(repo_, "first");
  }
  // COMPUTERNAME fixes the machine in the stamp. The input matters when the command line has no
  // words for the body, because standard input is then read instead.
  RunOptions in_repo(std::string input = "") const {
    return {.env = {{"COMPUTERNAME", "box"}, {"VELL_SESSION_ID", std::nullopt}},
            .stdin_text = std::move(input),
            .cwd = repo_.string()};
  }
  fs::path agent() const { return box_.zek_home() / "psyches/tracked/agents/a"; }
  fs::path context() const { return agent() / "live_context.md"; }
  // Git's closing line feed is kept, so the expected subjects end in "\n".
  std::string subject() const { return box_.git(agent(), {"log", "-1", "--format=%s"}); }

  GitSandbox box_;
  fs::path repo_;
};

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(AmendBinary, AppendsOneDatedSectionAndCommits) {
  ASSERT_EQ(run_vell({"setup", "a"}, in_repo()).status, 0);
  // The quoted value with a colon has to come through unchanged, as the old header is copied and
  // not written anew.
  const std::string head = "---\nmachine: old\nproject: \"p: q\"\n---\n\ninitial body\n";
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("a").has_value());
  write_file(context(), head + "\n\n");
  // A reader holding the old file keeps it whole: the new one is renamed in.
  fs::create_hard_link(context(), box_ / "held.md");

  auto r = run_vell({"live", "amend-signoff", "a", "one", "-two"}, in_repo());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Amended a\n");
  // The link still names the old file, so a write in place would show up here.
  EXPECT_EQ(read_file(box_ / "held.md"), head + "\n\n");

  std::string text = read_file(context());
  ASSERT_TRUE(text.starts_with(head)) << text;
  // Time and sha differ from run to run, so only their shape is checked. The last line shows that
  // the words are joined with one space and that "-two" is taken as text, not as an option.
  const std::regex section(
      R"(\n\n## Post-Signoff Amendment \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\)\n)"
      R"(---\nmachine: box\nproject: proj\nbranch: main\nhead_sha: [0-9a-f]{40}\n)"
      R"(head_subject: first\n---\none -two\n)");
  // The head ends in the one line feed that survives the trimming. Starting one character earlier
  // puts it back in front, so that the pattern can demand both line feeds before the heading.
  EXPECT_TRUE(std::regex_match(text.substr(head.size() - 1), section)) << text;
  EXPECT_EQ(count(text, "## Post-Signoff Amendment ("), 1u);
  EXPECT_EQ(subject(), "amend-signoff: a live_context — one -two\n");
  // An empty status means that the commit took in the new text and that no temporary file was left
  // in the worktree.
  EXPECT_EQ(box_.git(agent(), {"status", "--porcelain"}), "");
  EXPECT_GT(std::stoll(read_file(box_.zek_home() / "vellary/a/.last-commune-epoch")), 0);

  // Without words the body is standard input, trimmed.
  auto piped = run_vell({"live", "amend-signoff", "a"}, in_repo("\n  second note\n\n"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  text = read_file(context());
  EXPECT_EQ(count(text, "## Post-Signoff Amendment ("), 2u);
  EXPECT_TRUE(text.ends_with("---\nsecond note\n")) << text;
  // The line feed that ended the first section was trimmed and replaced by two, so one blank line
  // parts the sections.
  EXPECT_NE(text.find("\n---\none -two\n\n## Post-Signoff Amendment ("), std::string::npos);
  EXPECT_EQ(subject(), "amend-signoff: a live_context — second note\n");
}

TEST_F(AmendBinary, RefusalsChangeNothing) {
  // Gives "z" a context that could be amended, so its refusals can only come from the body.
  write_file(box_.zek_home() / "psyches/tracked/agents/z/live_context.md", "keep\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Words that are all blank are refused just like blank input. The line feed in "a\nb" is printed
  // as a backslash and an n, which keeps the error on one line.
  const Case cases[] = {
      {{"z", " ", "\t"}, "", "empty amendment body\n"},
      {{"z"}, " \n\n", "empty amendment body\n"},
      {{"a/b", "x"}, "", "INVALID_ID:a/b\n"},
      {{"a\nb", "x"}, "", "INVALID_ID:a\\nb\n"},
      {{"ghost", "x"}, "", "NO-CONTEXT:ghost (nothing to amend — no stored context)\n"},
      {{"z"}, "\xff", "INVALID_BODY: the amendment on standard input is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"live", "amend-signoff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    auto r = run_vell(args, in_repo(c.input));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_file(box_.zek_home() / "psyches/tracked/agents/z/live_context.md"), "keep\n");
  // The refused id made no folder; the missing context's worktree is there.
  EXPECT_FALSE(fs::exists(box_.zek_home() / "psyches/tracked/agents/a"));
  EXPECT_TRUE(fs::exists(box_.zek_home() / "psyches/tracked/agents/ghost/.git"));
}

TEST_F(AmendBinary, WithoutGitAmendsAndWarnsOnce) {
  write_file(context(), "body\n");
  fs::create_directories(box_ / "empty");
  auto options = in_repo();
  // With only an empty folder on the path, git cannot be found. The amendment must still reach the
  // disk and the exit status stay 0.
  options.env["PATH"] = (box_ / "empty").string();
  auto r = run_vell({"live", "amend-signoff", "a", "note"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Amended a\n");
  EXPECT_EQ(count(r.err, "WARNING: tracked commit failed for a: "), 1u) << r.err;
  EXPECT_NE(r.err.find("(payload still on disk; further failures silenced)\n"), std::string::npos);
  std::string text = read_file(context());
  EXPECT_TRUE(text.starts_with("body\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with("---\nnote\n")) << text;
}

// Amendments of one agent at the same moment each keep their section: the
// read, append and replace run under the agent's context lock.
TEST_F(AmendBinary, SimultaneousAmendmentsAreAllKept) {
  write_file(context(), "body\n");
  ASSERT_EQ(run_vell({"live", "amend-signoff", "a", "first"}, in_repo()).status, 0);
  constexpr int kWriters = 8;
  // Each writer starts the binary as a process of its own, so a lock that works only between
  // threads would not pass.
  auto statuses = testing_support::run_forked(kWriters, [&](int i) {
    return run_vell({"live", "amend-signoff", "a", "note-" + std::to_string(i)}, in_repo()).status;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  std::string text = read_file(context());
  // Eight writers and the first amendment make nine headings. Two writers that read the same old
  // text would lose one.
  EXPECT_EQ(count(text, "## Post-Signoff Amendment ("), kWriters + 1u);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(text.find("---\nnote-" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

}  // namespace
