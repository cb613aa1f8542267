/*
 * These tests follow an echo commune from end to end: the cursor picks the new transcript lines,
 * an excerpt of them goes into a prompt with the stored context, and the summariser's answer is
 * split into context slices and briefs. The slices are then committed to git worktrees under the
 * context lock, and the briefs are wrapped in an event and handed to callbacks. No test runs the
 * summariser itself; its command line and its output are checked as plain data. Fixtures change
 * the environment and the current folder for the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/file.h"
#include "common/text.h"
#include "common/vellary/paths.h"
#include "live/context.h"
#include "support/git_sandbox.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "live/echo_commune.h"

namespace {

namespace fs = std::filesystem;
namespace ec = live::echo_commune;
using live::envelope::TwoSlice;
using testing_support::GitSandbox;
using testing_support::InFolder;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::transcript_line;
using testing_support::write_file;

// A home of its own, run from the folder "proj" (no repository: the
// folder's name is the project's).
class EchoHome : public ::testing::Test {
 protected:
  // The comma expression makes the folder before InFolder is given its path. tmp_ has to be
  // declared above in_, since members are built in that order, and in_ as the last member is
  // destroyed first, while the folder still exists.
  EchoHome() : in_((fs::create_directories(tmp_.path() / "proj"), tmp_.path() / "proj")) {}

  TempDir tmp_;
  testing_support::FreshHome home_;
  ScopedEnv machine_{"COMPUTERNAME", "box"};
  InFolder in_;
};

TEST_F(EchoHome, ContextBlocks) {
  EXPECT_EQ(ec::build_context_blocks("a"), "CURRENT_LIVE_CONTEXT:\n(none — first commune)");
  write_file(live::context::live_context_path("a"), "LIVE\n");
  EXPECT_EQ(ec::build_context_blocks("a"), "CURRENT_LIVE_CONTEXT:\nLIVE\n");
  write_file(live::context::project_context_path("proj", "a"), "");
  // An empty project file still gets its heading, while a missing one gets no block at all. The
  // live block is there in both cases. The three line feeds are the one that ends "LIVE\n" and the
  // two that part the blocks.
  EXPECT_EQ(ec::build_context_blocks("a"),
            "CURRENT_LIVE_CONTEXT:\nLIVE\n\n\nCURRENT_PROJECT_CONTEXT:\n");
  write_file(live::context::project_context_path("proj", "a"), "PROJ");
  // The byte 0xff cannot occur in UTF-8, so the live file counts as absent and the placeholder
  // comes back. The project block is not affected.
  write_file(live::context::live_context_path("a"), "bad \xff utf-8");
  EXPECT_EQ(ec::build_context_blocks("a"),
            "CURRENT_LIVE_CONTEXT:\n(none — first commune)\n\nCURRENT_PROJECT_CONTEXT:\nPROJ");
  // Another agent's files are not this one's.
  EXPECT_EQ(ec::build_context_blocks("b"), "CURRENT_LIVE_CONTEXT:\n(none — first commune)");
}

constexpr int64_t CURSOR = 1713600000;  // 2024-04-20T08:00:00Z

TEST(EchoExcerpt, KeepLine) {
  const std::string at = "2024-04-20T08:00:00Z", after = "2024-04-20T08:00:01Z";
  const std::string text_block = R"([{"type":"text","text":"hi"}])";
  struct Row {
    std::string line;
    bool keep;
  };
  // Times are compared in whole seconds and must be later than the cursor. 10:00:00.9+02:00 is
  // 08:00:00.9Z, which drops to 08:00:00 and equals the cursor, so the line goes; 08:00:01.999Z
  // drops to one second past it and stays. In a user line one tool_result block drops the whole
  // line, even beside text, but an empty list passes. An assistant line needs a list with a text
  // or thinking block, so a plain string is refused there.
  const Row rows[] = {
      {transcript_line("user", at, R"("same second")"), false},
      {transcript_line("user", after, R"("one second later")"), true},
      {transcript_line("user", "2024-04-20T10:00:00.9+02:00", R"("earlier, in another zone")"), false},
      {transcript_line("user", "2024-04-20T08:00:01.999Z", R"("fraction dropped")"), true},
      {"not json", false},
      {"", false},
      {"[1,2]", false},
      {R"({"type":"user","message":{"content":"no timestamp"}})", false},
      {transcript_line("user", "yesterday", R"("bad time")"), false},
      {transcript_line("system", after, R"("new, but system")"), false},
      {transcript_line("", after, R"("no type")"), false},
      {transcript_line("user", after, R"({"k":1})"), true},
      {transcript_line("user", after, "[]"), true},
      {transcript_line("user", after, R"([{"type":"image"}])"), true},
      {transcript_line("user", after, R"([{"type":"text"},{"type":"tool_result"}])"), false},
      {transcript_line("user", after, "null"), false},
      {transcript_line("user", after, "3"), false},
      {R"({"type":"user","timestamp":")" + after + R"("})", false},
      {transcript_line("assistant", after, text_block), true},
      {transcript_line("assistant", after, R"([{"type":"thinking","thinking":"hm"}])"), true},
      {transcript_line("assistant", after, R"([{"type":"tool_use","name":"Bash"}])"), false},
      {transcript_line("assistant", after, R"("a plain string")"), false},
      {R"({"type":"assistant","timestamp":")" + after + R"("})", false},
  };
  for (const auto& row : rows) EXPECT_EQ(ec::keep_line(row.line, CURSOR), row.keep) << row.line;
}

TEST(EchoExcerpt, BudgetKeepsTheNewestLines) {
  TempDir tmp;
  std::string transcript;
  std::vector<std::string> texts;
  for (int i = 1; i <= 3; ++i) {
    texts.push_back(transcript_line("assistant", "2024-04-20T08:00:0" + std::to_string(i) + "Z",
                         R"([{"type":"text","text":"answer number )" + std::to_string(i) +
                             R"( of three, padded a bit"}])"));
    transcript += texts.back() + "\n";
  }
  // This is the newest line, but it holds only a tool call. It is filtered out before the budget
  // is spent, otherwise the 150 byte row would not end with texts[2].
  transcript += transcript_line("assistant", "2024-04-20T08:00:05Z", R"([{"type":"tool_use"}])") + "\n";
  write_file(tmp / "t.jsonl", transcript);
  // These two bounds make the 150 byte row mean something. One line with its line feed fits, and
  // two take at least 2 * 102 = 204 bytes and do not.
  ASSERT_GT(texts[0].size(), 100u);
  ASSERT_LT(texts[0].size() + 1, 150u);

  struct Row {
    uint64_t cap;
    std::string want;
  };
  // The budget is filled from the newest line back, yet the kept lines are written oldest first.
  // The line feed counts, so size() + 1 is the smallest budget that keeps a line.
  const Row rows[] = {
      {65536, texts[0] + "\n" + texts[1] + "\n" + texts[2] + "\n"},
      {150, texts[2] + "\n"},
      {texts[2].size() + 1, texts[2] + "\n"},
      {texts[2].size(), ""},  // a line longer than the budget goes too
      {0, ""},
  };
  for (const auto& row : rows) {
    // Each row writes to the same output file, so a row that keeps less also shows that the
    // earlier content is gone.
    auto stats = ec::extract_excerpt(tmp / "t.jsonl", tmp / "out.jsonl", CURSOR, row.cap);
    ASSERT_TRUE(stats) << row.cap;
    EXPECT_EQ(read_file(tmp / "out.jsonl"), row.want) << row.cap;
    EXPECT_EQ(stats->bytes, row.want.size());
    EXPECT_EQ(stats->lines, static_cast<uint64_t>(std::count(row.want.begin(), row.want.end(), '\n')));
  }
  // The excerpt is private to its owner: mode 0600, with no bits for group or others.
  auto perms = fs::status(tmp / "out.jsonl").permissions() & fs::perms::all;
  EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(EchoExcerpt, UnreadableCrLfAndEdgesOfTheSource) {
  TempDir tmp;
  const std::string kept = transcript_line("user", "2024-04-20T08:00:01Z", R"("kept")");
  // Four source lines: one that ends in CR LF, one that is not UTF-8, one of type system, and one
  // that stops at the end of the file.
  write_file(tmp / "t.jsonl", kept + "\r\n" + "\xff\xfe not text\n" + transcript_line("system", "x", "1") +
                                  "\n" + kept);  // the last line has no line feed
  auto stats = ec::extract_excerpt(tmp / "t.jsonl", tmp / "out.jsonl", CURSOR, 65536);
  ASSERT_TRUE(stats);
  // Bytes, lines and unreadable lines, in that order. The CR is dropped and the missing line feed
  // is added, so both kept lines cost kept.size() + 1. The system line is left out without being
  // counted as unreadable.
  EXPECT_EQ(*stats, (ec::ExcerptStats{2 * (kept.size() + 1), 2, 1}));
  EXPECT_EQ(read_file(tmp / "out.jsonl"), kept + "\n" + kept + "\n");

  write_file(tmp / "none.jsonl", "nothing\n");
  // Old content shows that a run that keeps nothing still empties the output file. That is a
  // success with zero counts, not an error.
  write_file(tmp / "out.jsonl", "old");
  stats = ec::extract_excerpt(tmp / "none.jsonl", tmp / "out.jsonl", CURSOR, 65536);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, ec::ExcerptStats{});
  EXPECT_EQ(read_file(tmp / "out.jsonl"), "");

  // A missing source is told apart from a source with nothing new, and the output file is not even
  // created.
  auto missing = ec::extract_excerpt(tmp / "gone.jsonl", tmp / "new.jsonl", CURSOR, 65536);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ec::ExcerptMissing>(ec::to_excerpt_source(missing)));
  EXPECT_FALSE(fs::exists(tmp / "new.jsonl"));

  // Not a file to read (a folder; a FIFO would hang a blocking open).
  fs::create_directories(tmp / "dir.jsonl");
  // A folder exists but cannot be read as a transcript, so it comes back as an I/O error and not
  // as missing.
  auto odd = ec::extract_excerpt(tmp / "dir.jsonl", tmp / "new.jsonl", CURSOR, 65536);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(std::holds_alternative<ec::ExcerptIoErr>(ec::to_excerpt_source(odd)));
  EXPECT_FALSE(fs::exists(tmp / "new.jsonl"));
}

TEST(EchoExcerpt, SourceTagsAndTheCursorRule) {
  using Tag = std::tuple<uint64_t, uint64_t, uint64_t, std::string_view>;
  const ec::ExcerptSource ok = ec::ExcerptOk{{10, 2, 0}};
  // The tag flattens each outcome to three counts and a word. Both failures give zero counts, so
  // only the word tells them apart, and the I/O error's own text is not carried over.
  EXPECT_EQ(ec::excerpt_source_tag(ok), (Tag{10, 2, 0, "ok"}));
  EXPECT_EQ(ec::excerpt_source_tag(ec::ExcerptMissing{}), (Tag{0, 0, 0, "missing"}));
  EXPECT_EQ(ec::excerpt_source_tag(ec::ExcerptIoErr{"x"}), (Tag{0, 0, 0, "io_err"}));
  EXPECT_TRUE(ec::should_bump_cursor(ok));
  EXPECT_TRUE(ec::should_bump_cursor(ec::ExcerptIoErr{"x"}));
  // The cursor stays put only when the transcript is missing, so lines later than it can still be
  // picked up by a run that finds the file.
  EXPECT_FALSE(ec::should_bump_cursor(ec::ExcerptMissing{}));
}

TEST_F(EchoHome, CursorAndTranscriptPlaces) {
  fs::create_directories(common::vellary::perch_dir("a"));
  fs::path cursor = common::vellary::last_commune_epoch_path("a");
  // No cursor file reads as 0, the same as an unusable one.
  EXPECT_EQ(ec::read_cursor("a"), 0);
  // The whole text must be a number, with a final line feed allowed: "12\n" is 12, but "12abc" is
  // 0 and not 12. Twenty nines are more than an int64_t can hold, and that gives 0 too instead of
  // a wrapped or clamped value.
  for (auto [text, want] : {std::pair<const char*, int64_t>{"1713600000", 1713600000},
                            {"12\n", 12}, {"", 0}, {"abc", 0}, {"12abc", 0}, {"-", 0},
                            {"99999999999999999999", 0}}) {
    write_file(cursor, text);
    EXPECT_EQ(ec::read_cursor("a"), want) << text;
  }

  fs::path root = tmp_ / "projects";
  const std::string uuid = "aaaaaaaa-1111-4222-8333-444444444444";
  fs::path cwd = "/w/my proj";
  // The folder name is the working folder with each slash and the space turned into a dash: "/w/my
  // proj" becomes "-w-my-proj".
  fs::path direct = root / "-w-my-proj" / (uuid + ".jsonl");
  EXPECT_EQ(ec::find_transcript(root, cwd, uuid), direct);  // nothing anywhere
  // The "-other-b" file is written first on purpose. The search must return "-other-a", so the
  // choice goes by name and not by age.
  write_file(root / "-other-b" / (uuid + ".jsonl"), "");
  write_file(root / "-other-a" / (uuid + ".jsonl"), "");
  EXPECT_EQ(ec::find_transcript(root, cwd, uuid), root / "-other-a" / (uuid + ".jsonl"));
  write_file(direct, "");
  // Once the file exists under the working folder's own name it wins over every other match.
  EXPECT_EQ(ec::find_transcript(root, cwd, uuid), direct);
}

TEST(EchoSummariser, CommandLine) {
  // Set in the caller so that the last loop can show it does not reach the child.
  ScopedEnv session("VELL_SESSION_ID", "the-callers");
  auto cmd = ec::build_haiku_command("/t", "/t", "/cc/projects/-w");
  EXPECT_EQ(cmd.program, "claude");
  // The whole list is compared, so order counts. The allowed tools are a single argument although
  // they contain spaces.
  const std::vector<std::string> want = {
      "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
      "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
      "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir", "/t",
      "--add-dir", "/cc/projects/-w"};
  EXPECT_EQ(cmd.args, want);
  EXPECT_EQ(cmd.cwd, fs::path("/t"));
  // This is the environment the child would get: the caller's, with the command's removals and
  // additions applied. Looking only at cmd.env would miss a variable that is inherited.
  auto env = common::process::merged_environment(cmd.env, cmd.unset_prefixes, cmd.env_remove);
  EXPECT_NE(std::find(env.begin(), env.end(), "VELL_ECHO_COMMUNE=1"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("VELL_SESSION_ID=")) << e;
}

TEST(EchoSummariser, PromptHoldsTheBlocksThenTheExcerpt) {
  // The line count is handed in as a number, and the prompt prints it as given in the excerpt's
  // heading.
  std::string prompt = ec::build_prompt("a", "CURRENT_LIVE_CONTEXT:\nX", 2, "l1\nl2\n");
  EXPECT_TRUE(prompt.starts_with("You update the stored context of live agent a.\n")) << prompt;
  EXPECT_TRUE(prompt.ends_with("CURRENT_LIVE_CONTEXT:\nX\n\nEXCERPT (2 lines):\nl1\nl2\n"));
  // The prompt has to name the tags that parse_answer looks for. If a tag is renamed, both sides
  // must change together.
  for (const char* part : {"<live-context>", "<project-context>", "<brief>"}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
}

TEST(EchoSummariser, AnswerParsing) {
  using Opt = std::optional<std::string>;
  struct Row {
    std::string reply;
    Opt live, project;
    std::vector<std::string> briefs;
  };
  // Stricter than parse_two_slice, which takes untagged text as the live slice and keeps an empty
  // part as "". Here both give no slice, so a stray or blank answer cannot overwrite stored
  // context. A blank brief does not use up one of the three places: of five briefs the second is
  // skipped, the first, third and fourth are kept, and "4" is dropped.
  const Row rows[] = {
      {"<live-context>NEW</live-context><brief>did X</brief>", "NEW", {}, {"did X"}},
      {"<project-context>\n P \n</project-context>\n<live-context>L</live-context>", "L", "P", {}},
      // Untagged prose, blank parts and an empty answer change no context.
      {"  just prose, no tags  ", {}, {}, {}},
      {"<live-context> \n\t </live-context><project-context></project-context>", {}, {}, {}},
      {"", {}, {}, {}},
      {"<live-context>unclosed", {}, {}, {}},
      // Briefs: trimmed, empty ones skipped, CR LF and CR made LF, three at most.
      {"<brief> a\r\nb\rc </brief><brief>  </brief><brief>2</brief><brief>3</brief><brief>4</brief>",
       {}, {}, {"a\nb\nc", "2", "3"}},
      {"<brief>open only", {}, {}, {}},
      {"<brief>x</brief> text <brief>y", {}, {}, {"x"}},
  };
  for (const auto& row : rows) {
    auto answer = ec::parse_answer(row.reply);
    EXPECT_EQ(answer.slices, (TwoSlice{row.live, row.project})) << row.reply;
    EXPECT_EQ(answer.briefs, row.briefs) << row.reply;
  }
}

TEST(EchoSummariser, AnswerTextOnlyFromASuccessfulRun) {
  auto output = [](int code, std::string out) {
    common::process::Output o;
    o.status.code = code;
    o.out = std::move(out);
    return o;
  };
  using Opt = std::optional<std::string>;
  // A result counts only if the exit code is 0 and is_error is not true. Either sign of failure
  // alone gives no text, even with a "result" beside it.
  EXPECT_EQ(ec::answer_text(output(0, R"({"type":"result","result":"R","is_error":false})")),
            Opt("R"));
  EXPECT_EQ(ec::answer_text(output(0, R"({"type":"result","result":"R","is_error":true})")),
            std::nullopt);
  EXPECT_EQ(ec::answer_text(output(1, R"({"type":"result","result":"R"})")), std::nullopt);
  // A process ended by a signal has no exit code of its own, so the helper's code is -1 and the
  // signal is set by hand.
  auto killed = output(-1, "");
  killed.status.signal = 9;
  EXPECT_EQ(ec::answer_text(killed), std::nullopt);
  // A stream of lines, one of them an error.
  EXPECT_EQ(ec::answer_text(output(0, "{\"type\":\"x\"}\n{\"result\":\"R\",\"is_error\":true}\n")),
            std::nullopt);
}

TEST(EchoEnvelope, Compose) {
  const common::git::Stamp full{"m", "p", "main", "abc", "s"};
  EXPECT_EQ(ec::compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", full, "Brief",
                                     "hello"),
            R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" )"
            R"(machine="m" project="p" branch="main" head_sha="abc" head_subject="s" )"
            R"(note="Brief">hello</EVENT>)");
  // A field without a value leaves its attribute out altogether; it is not written as an empty
  // string.
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // The text is escaped so that a closing EVENT tag inside the body cannot end the event early.
  // The <br> that replaces a line feed stays as markup, so it must not go through the escaping of
  // < and > afterwards.
  EXPECT_EQ(ec::compose_echo_commune("s", "t", plain, "a\"b", "a&b<c>d\"e\nf</EVENT>"),
            R"(<EVENT type="echo_commune" from="s" timestamp="t" machine="m" project="p" )"
            R"(note="a&quot;b">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>)");
}

TEST(EchoEnvelope, DispatchOrder) {
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  std::vector<std::string> got;
  // The two callbacks write into one list, which makes the order between the two receivers
  // visible, not just the order within each.
  auto psyche = [&](std::string_view target, std::string_view body) {
    got.push_back("P " + std::string(target) + " " + std::string(body));
  };
  auto self = [&](std::string_view target, std::string_view sender, std::string_view body) {
    got.push_back("S " + std::string(target) + " " + std::string(sender) + " " +
                  std::string(body));
  };
  // Expected bodies come from the same compose function, so this test is about order and
  // addressees. The wording of the note is checked on its own at the end.
  auto env = [&](const std::string& body) {
    return ec::compose_echo_commune("agent-psyche", "t", plain, ec::BRIEF_NOTE, body);
  };
  ec::dispatch_commune_markers("agent", "agent-psyche", {"hello"}, "t", plain, false, psyche, self);
  EXPECT_EQ(got, std::vector<std::string>{"P agent-psyche " + env("hello")});
  got.clear();
  // With the flag on, each brief goes to the psyche and then to the agent itself before the next
  // brief starts. The empty brief is sent to nobody.
  ec::dispatch_commune_markers("agent", "agent-psyche", {"1", "", "2"}, "t", plain, true, psyche,
                               self);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "P agent-psyche " + env("1"), "S agent agent-psyche " + env("1"),
                     "P agent-psyche " + env("2"), "S agent agent-psyche " + env("2")}));
  EXPECT_NE(env("x").find(R"(note="Echo commune brief — auto-fired")"), std::string::npos);
}

// The tracked store with real git, the user working in repository "shop".
class EchoRoute : public ::testing::Test {
 protected:
  // The repository must exist before the process can move into it, so cwd_ is an optional that is
  // filled here and not in an initialiser. It is declared last, so it is destroyed before the
  // sandbox.
  EchoRoute() {
    box_.make_repo(box_ / "shop");
    cwd_.emplace(box_ / "shop");
  }
  // Subject of the newest commit, without the line feed that git prints after it.
  std::string subject(const fs::path& wt) const {
    return std::string(
        common::text::trim_ascii_white_space(box_.git(wt, {"log", "-1", "--format=%s"})));
  }
  std::string status(const fs::path& wt) const { return box_.git(wt, {"status", "--porcelain"}); }

  GitSandbox box_;
  ScopedEnv machine_{"COMPUTERNAME", "box"};
  std::optional<InFolder> cwd_;
};

TEST_F(EchoRoute, BothSlicesCommittedIntoTheirWorktrees) {
  // The first argument only labels errors. The commit subject is built from the kind, the agent
  // id, the slice's name and the body.
  auto routed = ec::route_two_slice("route_two_slice", "a", TwoSlice{"LIVE", "PROJ"}, "echo-commune",
                                 "session aaaaaaaa");
  ASSERT_TRUE(routed);
  fs::path agent = common::vellary::agent_worktree_path("a");
  fs::path project = common::vellary::project_worktree_path("shop");
  EXPECT_EQ(read_file(agent / "live_context.md"), "LIVE");
  EXPECT_EQ(read_file(project / "a.md"), "PROJ");
  EXPECT_EQ(subject(agent), "echo-commune: a live_context — session aaaaaaaa");
  // The project's worktree came first, so its file is committed, not left
  // in a plain folder that blocks the worktree.
  EXPECT_TRUE(fs::exists(project / ".git"));
  EXPECT_EQ(subject(project), "echo-commune: a project_context — session aaaaaaaa");
  EXPECT_EQ(status(project), "");

  // No live slice keeps the file; the body defaults to the slice itself.
  ASSERT_TRUE(ec::route_two_slice("label", "a", TwoSlice{{}, "PROJ 2"}, "signoff", std::nullopt));
  EXPECT_EQ(read_file(agent / "live_context.md"), "LIVE");
  // With no body given, the subject ends in the slice's own text, "PROJ 2".
  EXPECT_EQ(subject(project), "signoff: a project_context — PROJ 2");

  // An empty id is refused with the caller's label in front.
  EXPECT_EQ(ec::route_two_slice("route_two_slice", "", TwoSlice{"x", {}}, "k", "b"),
            std::unexpected(std::string("route_two_slice: empty self_id")));
}

TEST_F(EchoRoute, WithoutGitTheProjectSliceWaitsInAPlainFolder) {
  fs::create_directories(box_ / "no-git");
  // PATH is now one empty folder, so no git program can be found.
  ScopedEnv path("PATH", (box_ / "no-git").c_str());
  ASSERT_TRUE(ec::route_two_slice("l", "a", TwoSlice{{}, "PROJ"}, "echo-commune", "b"));
  fs::path project = common::vellary::project_worktree_path("shop");
  // The slice is on disk although nothing could be committed, and the call still reports success.
  EXPECT_EQ(read_file(project / "a.md"), "PROJ");
  EXPECT_FALSE(fs::exists(project / ".git"));
}

TEST_F(EchoRoute, WritesWaitForTheContextLock) {
  // Puts the worktree and the file in place, so the second write differs from this one only in
  // having to wait.
  ASSERT_TRUE(ec::route_two_slice("l", "a", TwoSlice{"OLD", {}}, "echo-commune", "one"));
  fs::path file = common::vellary::agent_worktree_path("a") / "live_context.md";
  auto taken = live::context::lock_context("a");
  ASSERT_TRUE(taken);
  // Held in an optional so that the lock can be let go in the middle of the test and not only at
  // its end.
  std::optional<common::file::FileLock> lock(std::move(*taken));
  std::thread writer([] { (void)ec::route_two_slice("l", "a", TwoSlice{"NEW", {}}, "echo-commune", "two"); });
  // Gives the writer time to reach the lock. A writer that starts later than this also leaves
  // "OLD" in place, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(file), "OLD");
  // The lock has to go before the join: the writer is waiting for it, and the join waits for the
  // writer.
  lock.reset();
  writer.join();
  EXPECT_EQ(read_file(file), "NEW");
}

}  // namespace
