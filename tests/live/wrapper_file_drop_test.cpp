// Dropped files in the wrapper: the event, the checks on the file it names,
// and its consumption by a psyche run (the stand-in `claude`).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/escape.h"
#include "common/spool.h"
#include "common/utf8.h"
#include "common/vellary/home.h"
#include "live/wrapper.h"
#include "live/wrapper/classify.h"
#include "live/wrapper/file_drop.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"
#include "support/wrapper_binary.h"
#include "vell/poll/delivery_line.h"

namespace {

namespace fs = std::filesystem;
namespace fd = live::wrapper::file_drop;
using live::wrapper::FileDropOutcome;
using testing_support::FakeClaude;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using Json = FakeClaude::Json;
using namespace std::chrono_literals;

// The arguments go into the attributes as they are, with no escaping, so a caller that wants an
// `&` in the path must pass `&amp;` itself. Some rows below rely on that to feed the parser exact
// attribute text.
std::string drop_event(const std::string& kind, const std::string& path) {
  return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path +
         "\" from=\"a\"></EVENT>";
}

// None of these paths exists on disk, because parsing looks only at the text. A row is accepted
// when the kind is lower-case `commune` or `signoff`, the path uses forward slashes through a
// `.claude` folder, and the file name ends in that same kind plus `.md`. Anything else gives
// `nullopt`, including a known kind paired with the other kind's file name.
TEST(FileDropEvent, ParserTable) {
  using Result = std::optional<fd::DropEvent>;
  // Attribute values are unescaped exactly once: `&amp;lt;` must come back as `&lt;`, and a second
  // pass would turn it into `<` and name another file. The lower-case tag with text around it
  // shows that the event is found inside a longer delivery. The last row keeps the drop attributes
  // in the body of a `msg` event, where they must not count.
  const std::vector<std::pair<std::string, Result>> cases = {
      {drop_event("commune", "C:/work/.claude/a-commune.md"),
       fd::DropEvent{"commune", "C:/work/.claude/a-commune.md"}},
      {drop_event("signoff", "/w/.claude/a-signoff.md"), fd::DropEvent{"signoff", "/w/.claude/a-signoff.md"}},
      {"x <event type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/a-commune.md\"></event> y",
       fd::DropEvent{"commune", "/w/.claude/a-commune.md"}},
      {drop_event("commune", "/w/.claude/a&amp;b-commune.md"),
       fd::DropEvent{"commune", "/w/.claude/a&b-commune.md"}},
      {drop_event("commune", "/w/.claude/&amp;lt;-commune.md"),
       fd::DropEvent{"commune", "/w/.claude/&lt;-commune.md"}},
      // Lexically fine: the file checks refuse it later.
      {drop_event("commune", "/w/.claude/../x-commune.md"),
       fd::DropEvent{"commune", "/w/.claude/../x-commune.md"}},
      {drop_event("commune", "/etc/passwd"), std::nullopt},
      {drop_event("commune", "/w/.claude/a-notes.md"), std::nullopt},
      {drop_event("commune", "/tmp/a-commune.md"), std::nullopt},
      {drop_event("commune", "C:\\w\\.claude\\a-commune.md"), std::nullopt},
      {drop_event("signoff", "/w/.claude/a-commune.md"), std::nullopt},
      {drop_event("rogue", "/w/.claude/a-rogue.md"), std::nullopt},
      {drop_event("Commune", "/w/.claude/a-Commune.md"), std::nullopt},
      {drop_event("", "/w/.claude/a-commune.md"), std::nullopt},
      {drop_event("commune", ""), std::nullopt},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/a-commune.md\">", std::nullopt},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/a-commune.md></EVENT>",
       std::nullopt},
      {"<EVENT type=\"msg\" from=\"a\">type=\"file_drop\" kind=\"commune\"</EVENT>", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fd::parse_file_drop_event(text), want) << text;

  // A dropped signoff's event never looks like a signoff envelope.
  std::string line = drop_event("signoff", "/w/.claude/a-signoff.md");
  EXPECT_EQ(line.find("init_signoff"), std::string::npos);
}

// The bare words `file_drop` in prose leave an ordinary message with no log lines. An event that
// has the drop's shape but fails to parse is also an ordinary message, yet it leaves a trace in
// the log. Only a parsed event gets the `FileDrop` kind and a filled `drop`.
TEST(FileDropEvent, ClassifiedAsADropWhenParsedOnly) {
  using live::wrapper::DeliveryKind;
  auto prose = live::wrapper::classify("mentions file_drop in prose");
  EXPECT_EQ(prose.kind, DeliveryKind::Message);
  EXPECT_TRUE(prose.log.empty());

  std::string bad = drop_event("commune", "/etc/passwd");
  auto refused = live::wrapper::classify(bad);
  EXPECT_EQ(refused.kind, DeliveryKind::Message);
  EXPECT_FALSE(refused.drop.has_value());
  // This must stop the test on a mismatch, since the next check indexes `log[1]`.
  ASSERT_EQ(refused.log.size(), 2u);
  // `body_len` counts the whole delivered text, tags included, and the rejected path itself does
  // not appear in this line.
  EXPECT_EQ(refused.log[1], "[FILE-DROP] payload parse failed (body_len=" +
                                std::to_string(bad.size()) + "); falling through to MSG dispatch");

  auto signoff = live::wrapper::classify(drop_event("signoff", "/w/.claude/a-signoff.md"));
  auto commune = live::wrapper::classify(drop_event("commune", "/w/.claude/a-commune.md"));
  EXPECT_EQ(signoff.kind, DeliveryKind::FileDrop);
  EXPECT_EQ(commune.kind, DeliveryKind::FileDrop);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(signoff.drop, (fd::DropEvent{"signoff", "/w/.claude/a-signoff.md"}));
  EXPECT_EQ(commune.drop, (fd::DropEvent{"commune", "/w/.claude/a-commune.md"}));
  ASSERT_EQ(signoff.log.size(), 2u);
  EXPECT_EQ(signoff.log[0], "[FILE-DROP] received file_drop control message");
  EXPECT_EQ(signoff.log[1], "[FILE-DROP] dispatching: kind=signoff path=/w/.claude/a-signoff.md");
}

// The body is trimmed at both ends, its markup characters are escaped, and inner newlines become
// `<br>`. The escaping must not touch the inserted breaks, or they would arrive as `&lt;br&gt;`.
// For example, a body of space, newline, tab, `first`, newline, `last` and trailing blanks ends up
// as `first<br>last`.
TEST(FileDropEvent, CommunePayloadTrimsTheBodyAsTheCommuneCommandDoes) {
  // The three empty optionals must add no attributes at all: the expected events carry only the
  // timestamp, machine and project.
  common::git::Stamp stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const std::string ts = "2026-05-15T12:00:00-07:00";
  EXPECT_EQ(fd::compose_commune_payload(ts, stamp, "hello\nworld"),
            "<EVENT type=\"commune\" timestamp=\"" + ts +
                "\" machine=\"m\" project=\"p\">hello<br>world</EVENT>");
  EXPECT_EQ(fd::compose_commune_payload(ts, stamp, "if (x < 3 && y > \"q\")\n"),
            "<EVENT type=\"commune\" timestamp=\"" + ts +
                "\" machine=\"m\" project=\"p\">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>");
  EXPECT_EQ(fd::compose_commune_payload(ts, stamp, " \n\tfirst\nlast \n\n"),
            "<EVENT type=\"commune\" timestamp=\"" + ts +
                "\" machine=\"m\" project=\"p\">first<br>last</EVENT>");
  // An empty file still gives a complete event with an empty body, not an error.
  EXPECT_EQ(fd::compose_commune_payload(ts, stamp, ""),
            "<EVENT type=\"commune\" timestamp=\"" + ts + "\" machine=\"m\" project=\"p\"></EVENT>");
}

// Which files a drop event may make the wrapper read: only the Self's own.
TEST(DropFile, RefusalsTable) {
  TempDir tmp;
  fs::path w = tmp / "w";
  fs::path claude = w / ".claude";
  write_file(claude / "a-commune.md", "mine");
  write_file(claude / "b-commune.md", "another agent's");
  write_file(w / "a-commune.md", "outside");
  write_file(claude / "sub" / "a-commune.md", "nested");
  write_file(tmp / "elsewhere" / "secret.md", "secret");
  write_file(tmp / "other" / "a-commune.md", "linked folder");
  fs::create_directories(tmp / "v" / ".claude" / "a-signoff.md");  // a folder
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The file type therefore has to be found out without a blocking open, or this test would hang.
  ASSERT_EQ(::mkfifo((tmp / "v" / ".claude" / "a-commune.md").c_str(), 0600), 0);
  fs::create_directories(tmp / "l" / ".claude");
  // The link's target is a readable regular file, so nothing but the link itself can cause the
  // refusal.
  fs::create_symlink(tmp / "elsewhere" / "secret.md", tmp / "l" / ".claude" / "a-commune.md");
  fs::create_directories(tmp / "m");
  // Here the `.claude` folder is the link, and the file inside has the right name. Once resolved,
  // its parent is `other`, which is why the expected reason speaks of the folder and not of a
  // link.
  fs::create_symlink(tmp / "other", tmp / "m" / ".claude");
  // A link above `.claude` is allowed, because the resolved parent is still a real `.claude`
  // folder.
  fs::create_symlink(w, tmp / "wlink");
  write_file(tmp / "n" / ".claude" / "a-commune.md", "\xff\xfe not text");
  // One byte over the limit is the smallest size that must fail. The content is plain ASCII, so
  // the encoding check cannot be what rejects it.
  write_file(tmp / "big" / ".claude" / "a-commune.md", std::string(fd::MAX_DROP_BYTES + 1, 'x'));

  using Kind = fd::DropFailure::Kind;
  struct Case {
    std::string kind;
    fs::path path;
    std::optional<Kind> failure;  // none: read
    // An empty string is found in every reason, so rows that leave this empty check only the
    // failure kind.
    std::string reason_has;
  };
  // The refused files mostly exist and could be read, so the result shows a rule at work and not a
  // missing file. `claude/../a-commune.md`, for instance, reaches the existing `w/a-commune.md`,
  // whose parent is `w`. A missing file and a missing folder both count as `Gone`, which is kept
  // apart from `Refused`.
  std::vector<Case> cases = {
      {"commune", claude / "a-commune.md", std::nullopt, ""},
      {"commune", tmp / "wlink" / ".claude" / "a-commune.md", std::nullopt, ""},
      {"commune", claude / ".." / "a-commune.md", Kind::Refused, "not a .claude folder"},
      {"commune", claude / "sub" / "a-commune.md", Kind::Refused, "not a .claude folder"},
      {"commune", claude / "b-commune.md", Kind::Refused, "not a-commune.md"},
      {"signoff", claude / "a-commune.md", Kind::Refused, "not a-signoff.md"},
      {"commune", tmp / "l" / ".claude" / "a-commune.md", Kind::Refused, "a symbolic link"},
      {"commune", tmp / "m" / ".claude" / "a-commune.md", Kind::Refused, "not a .claude folder"},
      {"commune", tmp / "v" / ".claude" / "a-commune.md", Kind::Refused, "not a regular file"},
      {"signoff", tmp / "v" / ".claude" / "a-signoff.md", Kind::Refused, "not a regular file"},
      {"commune", ".claude/a-commune.md", Kind::Refused, "not an absolute path"},
      {"signoff", claude / "a-signoff.md", Kind::Gone, ""},
      {"commune", tmp / "none" / ".claude" / "a-commune.md", Kind::Gone, ""},
      {"commune", tmp / "n" / ".claude" / "a-commune.md", Kind::Unreadable, "not UTF-8"},
      {"commune", tmp / "big" / ".claude" / "a-commune.md", Kind::Unreadable, "larger than 8 MiB"},
  };
  // Another user's file by the Self's name (only root can give one away).
  if (::geteuid() == 0) {
    // Root can open the file whatever its owner, so the refusal has to come from comparing owners
    // and not from a failed open. Without root this row is left out, and the run says nothing
    // about ownership.
    fs::path theirs = tmp / "o" / ".claude" / "a-commune.md";
    write_file(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"commune", theirs, Kind::Refused, "owned by another user (uid 65534)"});
  }
  for (const auto& c : cases) {
    auto got = fd::open_drop("a", c.kind, c.path);
    if (!c.failure) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().reason;
      // Both accepted rows lead to the same file, one directly and one through `wlink`, so one
      // expected text serves for both.
      EXPECT_EQ(got->text, "mine");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, *c.failure) << c.path << ": " << got.error().reason;
    EXPECT_NE(got.error().reason.find(c.reason_has), std::string::npos)
        << c.path << ": " << got.error().reason;
  }
  // Nothing was touched.
  EXPECT_EQ(read_file(tmp / "elsewhere" / "secret.md"), "secret");
  EXPECT_EQ(read_file(w / "a-commune.md"), "outside");
  EXPECT_EQ(read_file(claude / "b-commune.md"), "another agent's");
}

// One `drop`, read while the file held `v1`, is tried against each later state of the path.
// Deletion depends on what is there now compared with the text read then, so a newer note is not
// lost.
TEST(DropFile, DeletedOnlyWhileItHoldsTheTextRead) {
  TempDir tmp;
  fs::path file = tmp / ".claude" / "a-commune.md";
  std::string err;
  write_file(file, "v1");
  auto drop = fd::open_drop("a", "commune", file);
  ASSERT_TRUE(drop.has_value());
  // The new text has the same length as the old, so comparing sizes would not notice the change.
  write_file(file, "v2");
  EXPECT_EQ(fd::remove_if_unchanged(*drop, err), fd::RemoveResult::Changed);
  EXPECT_EQ(read_file(file), "v2");
  // Replaced by a link to a file with the same text: not ours either.
  write_file(tmp / "copy", "v1");
  // The file has to go first, because creating a symlink fails when the name is taken.
  fs::remove(file);
  fs::create_symlink(tmp / "copy", file);
  EXPECT_EQ(fd::remove_if_unchanged(*drop, err), fd::RemoveResult::Changed);
  // `is_symlink` looks at the link itself, whereas `exists` would follow it to `copy` and could
  // not show that the link survived.
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);
  EXPECT_EQ(fd::remove_if_unchanged(*drop, err), fd::RemoveResult::Gone);
  // This is a newly created file, and it is still removed, because its text equals the `v1` that
  // was read.
  write_file(file, "v1");
  EXPECT_EQ(fd::remove_if_unchanged(*drop, err), fd::RemoveResult::Removed);
  EXPECT_FALSE(fs::exists(file));
}

// `process_file_drop` with the stand-in `claude` as the psyche.
class DropConsume : public testing_support::wrapper_binary::WrapperInProcess {
 protected:
  // `tmp` belongs to the base class and is built before this member, so the initializer may use
  // it.
  fs::path claude_dir = tmp / "w" / ".claude";
  const std::string uuid = "cccccccc-1111-4222-8333-444444444444";

  void SetUp() override {
    fake.know_session(uuid);
    testing_support::wrapper_binary::use_session(state, uuid);
    fake.script(Json::array());
  }
};

// The two results depend on different things. The outcome follows the kind, so a signoff breaks
// the loop whatever the run's exit code. Whether the file stays follows the exit code, so a failed
// run of either kind keeps it.
TEST_F(DropConsume, ConsumedOnExitZeroKeptOtherwise) {
  struct Case {
    std::string kind;
    int exit;
    FileDropOutcome outcome;
    bool kept;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"commune", 0, FileDropOutcome::Continue, false, "[FILE-DROP] consumed kind=commune"},
      {"commune", 1, FileDropOutcome::Continue, true, "exit=1 (will retry on next consume)"},
      {"signoff", 0, FileDropOutcome::BreakLoop, false, "[FILE-DROP] consumed kind=signoff"},
      // A failed final run keeps the Self's signoff text; the wrapper still ends.
      {"signoff", 1, FileDropOutcome::BreakLoop, true, "exit=1 (will retry on next consume)"},
  };
  for (const auto& c : cases) {
    // The file name has to match the kind, or the drop would be refused before any run starts.
    fs::path file = claude_dir / ("a-" + c.kind + ".md");
    write_file(file, "line one\nline \"two\"");
    fake.script(Json::array({{{"stdout", "ok"}, {"exit", c.exit}}}));
    // Calls pile up over the cases, so each case checks for exactly one more than before and then
    // looks at the last one.
    size_t before = fake.calls().size();
    EXPECT_EQ(state.process_file_drop(c.kind, file.string()), c.outcome) << c.kind << c.exit;
    EXPECT_EQ(fs::exists(file), c.kept) << c.kind << c.exit;
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), before + 1);
    std::string prompt = calls.back()["stdin"];
    if (c.kind == "commune") {
      EXPECT_NE(prompt.find("<EVENT type=\"commune\" timestamp=\""), std::string::npos) << prompt;
      // The leading `>` and the closing tag pin the whole body, so extra text on either side would
      // fail the check.
      EXPECT_NE(prompt.find(">line one<br>line &quot;two&quot;</EVENT>"), std::string::npos);
    } else {
      // A signoff's text is not sent as a commune event: it goes into an `init_signoff` prompt
      // under a `FINAL COMMUNE:` heading.
      EXPECT_NE(prompt.find("<EVENT type=\"init_signoff\" timestamp=\""), std::string::npos);
      EXPECT_NE(prompt.find("FINAL COMMUNE:"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("line one"), std::string::npos) << prompt;
    }
  }
  // The psyche was only run, never sent to.
  EXPECT_TRUE(common::spool::peek_all("a-psyche", common::vellary::vellary_dir())
                  .value_or(std::vector<common::spool::SpoolRow>{})
                  .empty());
}

// The rewrite must fall between the wrapper's read and its delete, and two signals force that
// order. The writer waits for the run to start, and the run waits for the writer's marker file.
// The deletion check then meets `second` where `first` was read.
TEST_F(DropConsume, RewrittenDuringTheRunIsKept) {
  fs::path file = claude_dir / "a-commune.md";
  write_file(file, "first");
  fs::path rewritten = tmp / "rewritten";
  fake.script(Json::array({{{"stdout", "ok"}, {"wait_for", rewritten.string()}}}));
  std::thread writer([&] {
    // The prompt carries the file's text, so a recorded call means that the file has already been
    // read.
    testing_support::eventually([&] { return !fake.calls().empty(); });
    write_file(file, "second");
    write_file(rewritten, "");  // the run ends only after the rewrite
  });
  // This call blocks until the run ends, which is why the rewrite needs a thread of its own.
  EXPECT_EQ(state.process_file_drop("commune", file.string()), FileDropOutcome::Continue);
  writer.join();
  EXPECT_EQ(read_file(file), "second");
  EXPECT_NE(log().find("the file changed since it was read; kept"), std::string::npos) << log();
}

TEST_F(DropConsume, RefusedGoneAndUnreadableStartNoRun) {
  write_file(tmp / "w" / "a-commune.md", "outside");
  write_file(claude_dir / "b-signoff.md", "not mine");
  // `0xc3` opens a two-byte UTF-8 sequence and nothing follows it, so the text is invalid.
  write_file(claude_dir / "a-commune.md", "\xc3");
  struct Case {
    std::string kind;
    fs::path path;
    std::string line;
  };
  // Each row stops at a different check. The `rogue` row's file does not exist either, but the
  // kind is judged first, so the log reports the kind and not a missing file.
  const std::vector<Case> cases = {
      {"commune", claude_dir / ".." / "a-commune.md", "[FILE-DROP] refused kind=commune path="},
      {"signoff", claude_dir / "b-signoff.md", "(not a-signoff.md); kept"},
      {"signoff", claude_dir / "a-signoff.md", "a-signoff.md (file gone)"},
      {"commune", claude_dir / "a-commune.md", "err=not UTF-8 text; retaining"},
      {"rogue", claude_dir / "a-rogue.md", "[FILE-DROP] unexpected kind=rogue"},
  };
  for (const auto& c : cases) {
    // Even a signoff that was never read must not end the wrapper.
    EXPECT_EQ(state.process_file_drop(c.kind, c.path.string()), FileDropOutcome::Continue);
    EXPECT_NE(log().find(c.line), std::string::npos) << c.line << "\n" << log();
  }
  // The one check after the loop covers every row, since a single started run would show up here.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(read_file(tmp / "w" / "a-commune.md"), "outside");
  EXPECT_EQ(read_file(claude_dir / "b-signoff.md"), "not mine");
  EXPECT_TRUE(fs::exists(claude_dir / "a-commune.md"));
}

// Folder names a line cannot carry as they are: the Self's event still names
// the file byte for byte once the wrapper has decoded the poll's output, and
// the drop is consumed.
TEST_F(DropConsume, AnyFolderNameReachesTheRun) {
  // These names hold a line feed, a carriage return, a tab, a byte that is not valid UTF-8, and
  // text that already looks like a character reference. That last one must come back as the
  // literal characters `&#x0A;`, so its `&` has to be escaped and not mistaken for an encoded
  // newline.
  const std::vector<std::string> folders = {"plain", "a b", "nl\nx", "x\xffy", "cr\rtab\t",
                                            "amp&#x0A;"};
  int n = 0;
  for (const auto& name : folders) {
    fs::path file = tmp / name / ".claude" / "a-commune.md";
    // A different note for each folder ties the prompt checked below to this pass and not to an
    // earlier one.
    std::string note = "note-" + std::to_string(++n);
    write_file(file, note);
    // The event comes from the poll's own composer, because `drop_event` does no escaping and
    // would put a raw newline into the line.
    std::string line = vell::poll::compose_file_drop_event("commune", file.string(), "a");
    EXPECT_TRUE(common::escape::is_line_safe(line)) << line;
    // What the wrapper reads: the poll's output, decoded.
    auto event = fd::parse_file_drop_event(common::utf8::lossy(line + "\n"));
    ASSERT_TRUE(event) << line;
    // The comparison is byte for byte: a name altered on the way would point at another file or at
    // none.
    EXPECT_EQ(event->path, file.string()) << line;
    fake.script(Json::array({{{"stdout", "ok"}}}));
    EXPECT_EQ(state.process_file_drop(event->kind, event->path), FileDropOutcome::Continue);
    EXPECT_FALSE(fs::exists(file)) << line << "\n" << log();
    EXPECT_NE(fake.calls().back()["stdin"].get<std::string>().find(">" + note + "</EVENT>"),
              std::string::npos);
  }
  // Every log line stays one line of UTF-8.
  EXPECT_TRUE(common::utf8::is_valid(log()));
  // A raw newline from the folder name would split one log entry in two.
  EXPECT_EQ(log().find("nl\nx"), std::string::npos);
}

using DropBinary = testing_support::wrapper_binary::WrapperBinary;

// The whole road: the Self's event through the inner poll, the run, and the
// fate of the file.
TEST_F(DropBinary, CommuneConsumedSignoffKeptAfterAFailedFinalRun) {
  setup("a");
  setup("a-psyche");
  // Only the temp directory is resolved, because `canonical` needs an existing path and
  // `w/.claude` is not there yet. The events and the expected log lines then share one spelling.
  fs::path claude = fs::canonical(tmp.path()) / "w" / ".claude";
  write_file(claude / "a-commune.md", "note-31337\n");
  write_file(claude / "a-signoff.md", "bye-31337");
  // The steps are chosen by text in the prompt and not by position, because the wrapper makes a
  // run of its own at the start that carries neither note. The reply markers in the first step
  // give the last check something to look for in the inbox of `a`.
  fake.script(Json::array({
      {{"match", "note-31337"}, {"stdout", "[REPLY]not delivered[/REPLY]"}},
      {{"match", "bye-31337"}, {"stdout", "failed"}, {"exit", 1}},
  }));
  start_wrapper();
  // The starting run takes index 0 in the calls, so the commune's run is `calls()[1]` below.
  ASSERT_TRUE(calls_reach(1));
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, drop_event("commune", (claude / "a-commune.md").string()))
                .status,
            0);
  // Waiting for this line makes the next check sound, since the entry already reports the file as
  // deleted.
  ASSERT_TRUE(log_has("[FILE-DROP] consumed kind=commune path=" + (claude / "a-commune.md").string() +
                      " (deleted)"));
  EXPECT_FALSE(fs::exists(claude / "a-commune.md"));
  EXPECT_NE(fake.calls()[1]["stdin"].get<std::string>().find(">note-31337</EVENT>"),
            std::string::npos);

  // The signoff goes last because it ends the wrapper, and nothing sent after it would be handled.
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, drop_event("signoff", (claude / "a-signoff.md").string()))
                .status,
            0);
  // The wrapper exits with 0 although the final run exited with 1: that failure decides only
  // whether the file is kept.
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(read_file(claude / "a-signoff.md"), "bye-31337");
  EXPECT_TRUE(log_has("[FILE-DROP] retained kind=signoff path=" +
                      (claude / "a-signoff.md").string() + " exit=1 (will retry on next consume)"));
  // The drop goes through the signoff teardown once, and the failed run must not set off a second
  // one.
  EXPECT_EQ(count_in_log("INIT_SIGNOFF detected"), 1u);
  EXPECT_EQ(count_in_log("file_drop signoff teardown"), 1u);
  // The three calls are the starting run, the commune and the signoff, so the failed signoff was
  // not tried again before the exit.
  EXPECT_EQ(fake.calls().size(), 3u);
  // The commune's reply markers are not sent.
  EXPECT_EQ(drain("a").find("not delivered"), std::string::npos);
}

}  // namespace
