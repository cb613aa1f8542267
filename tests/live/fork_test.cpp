// The fork's copy of an agent's stored context, with real git.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "common/tracked.h"
#include "live/fork.h"
#include "support/fake_claude.h"
#include "support/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
using Json = testing_support::FakeClaude::Json;
using testing_support::GitSandbox;
using testing_support::InFolder;
using testing_support::read_file;
using testing_support::write_file;

class ForkCopy : public ::testing::Test {
 protected:
  fs::path agent(const std::string& id) const {
    return box_.zek_home() / "psyches/tracked/agents" / id;
  }
  // Keeps the line feed that git prints, which is why the expected subjects below end in one.
  std::string subject(const std::string& id) const {
    return box_.git(agent(id), {"log", "-1", "--format=%s"});
  }

  GitSandbox box_;
  // The lambda makes the repository while the members are being built, after box_ and before
  // in_repo_, which moves into it. Changing the order of these three breaks the fixture.
  fs::path repo_ = [this] {
    box_.make_repo(box_ / "proj", "first");
    return box_ / "proj";
  }();
  InFolder in_repo_{repo_};
};

TEST_F(ForkCopy, RefusalsInTheirOrder) {
  // An info.json is all it takes here for "taken" to count as having a perch.
  write_file(box_.zek_home() / "vellary/taken/info.json", "{}");
  write_file(agent("src") / "live_context.md", "x\n");
  struct Case {
    std::string src, new_id, error;
  };
  // Several rows break more than one rule, and the error shows which check came first. In the
  // first row both ids are bad and the source is named; "ghost" into "taken" has neither a context
  // nor a free id, and the collision is reported.
  const Case cases[] = {
      {"../etc/passwd", "../e", "INVALID_SRC:../etc/passwd (../etc/passwd)"},
      {"src", "../e", "INVALID_NEW_ID:../e (../e)"},
      {"src", "", "INVALID_NEW_ID: ()"},
      {"src6", "src6", "INVALID_FORK:src6 src and new_id must differ"},
      // The perch is looked at before the source's context.
      {"ghost", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
      {"ghost", "new3", "NO_CONTEXT:ghost (no agents/ghost/live_context.md — nothing to fork)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every case runs twice, through the function and through the command, so the two cannot drift
    // apart in wording.
    auto r = live::fork::fork_files_only(c.src, c.new_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The command shows the same line alone and starts nothing.
    auto cmd = testing_support::run_vell({"live", "fork", "--", c.src, c.new_id},
                                         {.cwd = repo_.string()});
    EXPECT_EQ(cmd.status, 1);
    EXPECT_EQ(cmd.out, "");
    EXPECT_EQ(cmd.err, c.error + "\n");
  }
  // A refusal must come before anything is written for the new id.
  EXPECT_FALSE(fs::exists(agent("new3") / "live_context.md"));
  EXPECT_FALSE(fs::exists(agent("taken")));
}

TEST_F(ForkCopy, CopiesByteForByteAndCommits) {
  // The text has a head block and no final line feed. Both must survive, so the copy may not parse
  // or tidy what it reads.
  const std::string context = "---\nmachine: m\nproject: p\n---\nctx body\n\xe2\x80\x94";
  write_file(agent("a") / "live_context.md", context);
  write_file(agent("a") / "project-file.md", "stays\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(live::fork::fork_files_only("a", "b").has_value());
  // Nothing on stderr means that the commit worked too, since a failed commit is only reported
  // there and does not fail the call.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(agent("b") / "live_context.md"), context);
  EXPECT_FALSE(fs::exists(agent("b") / "memformat.xml"));
  EXPECT_FALSE(fs::exists(agent("b") / "project-file.md"));
  EXPECT_EQ(subject("b"), "context-save: b live_context — fork\n");
  EXPECT_EQ(box_.git(agent("b"), {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md\n");
  EXPECT_NE(read_file(agent("b") / "info.json").find("\"agent_id\":\"b\""), std::string::npos);

  // Into an id with context of its own: replaced by a rename, so a reader
  // holding the old file keeps it whole; memformat travels when there is one.
  write_file(agent("c") / "live_context.md", "new context\n");
  write_file(agent("c") / "memformat.xml", "<m/>");
  // A second name for the same inode stands in for a reader with the old file open. Writing in
  // place would change held.md as well, while a rename leaves it alone.
  fs::create_hard_link(agent("b") / "live_context.md", box_ / "held.md");
  ASSERT_TRUE(live::fork::fork_files_only("c", "b").has_value());
  EXPECT_EQ(read_file(box_ / "held.md"), context);
  EXPECT_EQ(read_file(agent("b") / "live_context.md"), "new context\n");
  EXPECT_EQ(read_file(agent("b") / "memformat.xml"), "<m/>");
  // Only the newest commit is looked at, so this also shows that memformat is committed after the
  // live context.
  EXPECT_EQ(subject("b"), "context-save: b memformat — fork\n");
  EXPECT_EQ(read_file(agent("c") / "live_context.md"), "new context\n");
}

TEST_F(ForkCopy, ACopyThatCannotLandIsRefused) {
  write_file(agent("a") / "live_context.md", "ctx\n");
  // The worktree is made first, so the obstacle sits inside a working one and only the copy itself
  // can fail.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("b").has_value());
  // A folder that is not empty cannot be replaced by renaming a file over it.
  fs::create_directories(agent("b") / "live_context.md" / "in-the-way");
  auto r = live::fork::fork_files_only("a", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("COPY_FAILED:" + (agent("a") / "live_context.md").string() +
                                    " -> " + (agent("b") / "live_context.md").string() + " ("))
      << r.error();
  EXPECT_TRUE(fs::is_directory(agent("b") / "live_context.md" / "in-the-way"));
}

TEST_F(ForkCopy, WithoutGitTheCopyStillLands) {
  write_file(agent("a") / "live_context.md", "ctx\n");
  fs::create_directories(box_ / "empty");
  // An empty folder as PATH hides git from the fork. The copy must still succeed, with the failed
  // commit as a warning.
  testing_support::ScopedEnv path("PATH", (box_ / "empty").c_str());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(live::fork::fork_files_only("a", "b").has_value());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[fork] tracked commit failed for b (payload still on disk): git unavailable"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(agent("b") / "live_context.md"), "ctx\n");
}

// The whole command: the copy, then b started with the period handed on.
TEST_F(ForkCopy, ForkStartsTheNewAgent) {
  testing_support::FakeClaude fake(box_ / "claude");
  // An empty script: the fake has no replies to play.
  fake.script(Json::array());
  testing_support::RunOptions opts{.env = fake.env(), .cwd = repo_.string()};
  opts.env["COMPUTERNAME"] = "box";
  opts.env["VELL_SESSION_ID"] = std::nullopt;
  const std::string context = "---\nmachine: m\nproject: p\n---\nctx body\n";
  write_file(agent("a") / "live_context.md", context);

  auto r = testing_support::run_vell({"live", "fork", "a", "b", "--period", "60"}, opts);
  // Stops b from a destructor because a failed ASSERT returns from the test at once and would
  // leave the agent running. It is set up before the first ASSERT and keeps a reference to opts,
  // which is declared earlier and so outlives it.
  struct StopB {
    const testing_support::RunOptions& opts;
    ~StopB() { (void)testing_support::run_vell({"live", "stop", "b"}, opts); }
  } stop_b{opts};
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex out(
      R"(Forked a into b\nStarted live agent b \(psyche b-psyche, gen 1, wrapper pid (\d+)\)\n)"
      R"(Listen with: .* poll --live -- b listen\n)");
  std::smatch m;
  // The match covers the whole output, and m points into r.out, so r must stay unchanged while m
  // is used.
  ASSERT_TRUE(std::regex_match(r.out, m, out)) << r.out;
  EXPECT_EQ(read_file(agent("b") / "live_context.md"), context);
  EXPECT_EQ(subject("b"), "context-save: b live_context — fork\n");
  pid_t wrapper = std::stoi(m[1]);
  EXPECT_EQ(read_file(box_.zek_home() / "status/.psyche-wrapper-b.pid"), m[1].str());
  // Signal 0 sends nothing and only asks whether the process is there.
  EXPECT_EQ(::kill(wrapper, 0), 0);
  std::string cmdline = read_file("/proc/" + m[1].str() + "/cmdline");
  // The arguments in /proc are parted by NUL bytes, so the length must be given: 15 for the name,
  // then NUL, b, NUL and 60 make 20. The literal is split before 60 because "\060" would be read
  // as one octal escape.
  EXPECT_NE(cmdline.find(std::string("_psyche-wrapper\0b\0" "60\0", 20)), std::string::npos)
      << cmdline;

  // A second fork into b now meets its perch.
  auto again = testing_support::run_vell({"live", "fork", "a", "b"}, opts);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "COLLISION:b already has a perch (use a different new_id)\n");
}

// A reader gone after the first line (`| head -n0`) leaves no half fork: the
// new agent is started all the same.
TEST_F(ForkCopy, AGoneReaderStillGetsTheWholeFork) {
  testing_support::FakeClaude fake(box_ / "claude");
  fake.script(Json::array());
  testing_support::RunOptions opts{.env = fake.env(), .cwd = repo_.string()};
  opts.env["VELL_SESSION_ID"] = std::nullopt;
  write_file(agent("a") / "live_context.md", "ctx\n");

  opts.out = testing_support::Output::Closed;
  auto r = testing_support::run_vell({"live", "fork", "a", "c", "--period", "60"}, opts);
  // Set back because stop_c runs its command with these same options.
  opts.out = testing_support::Output::Capture;
  struct StopC {
    const testing_support::RunOptions& opts;
    ~StopC() { (void)testing_support::run_vell({"live", "stop", "c"}, opts); }
  } stop_c{opts};
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The output was closed, so the wrapper's pid comes from its file and not from the printed line.
  auto pid = read_file(box_.zek_home() / "status/.psyche-wrapper-c.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
}

}  // namespace
