// hook-prompt and hook-check through the built binary, under a stand-in
// Claude Code parent: pending messages come out once each, as one hook
// output line; everything else prints nothing and leaves the spool alone.
#include <gtest/gtest.h>

#include <tuple>

#include "common/hook_io.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/types.h"
#include "common/utf8.h"
#include "support/claude_parent.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/hooks.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
namespace fs = std::filesystem;

constexpr const char* kHigh =
    "[VELL SYSTEM - HIGHEST PRIORITY] You have received high-priority vell messages above. STOP "
    "your current task and acknowledge each high-priority message BEFORE continuing with any tool "
    "use. If you are about to spawn subagent(s), run them in the background so you remain "
    "available for incoming messages.";

class HookMessages : public testing::Test {
 protected:
  HookMessages() {
    auto r = claude_.vell({"setup", "alice"}, opts("", {{"VELL_SESSION_ID", "S1"}}));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  RunOptions opts(std::string in, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("VELL_ECHO_COMMUNE", std::nullopt);
    env.emplace("ZEK_OVERRIDE_PKG_VERSION", std::nullopt);
    env.emplace("CLAUDE_PLUGIN_ROOT", std::nullopt);
    return {.env = std::move(env), .stdin_text = std::move(in)};
  }
  // An empty `from` sends anonymously.
  void send(const std::string& to, const std::string& from, const std::string& body) {
    std::vector<std::string> args{"send", to};
    if (!from.empty()) args.push_back(from);
    auto r = testing_support::run_vell(args, opts(body));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // One hook call; every hook must end with status 0 and print nothing on
  // standard error.
  std::string hook(const std::string& command, const std::string& input,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    RunResult r = claude_.vell({command}, opts(input, std::move(env)));
    EXPECT_EQ(r.status, 0) << command << " " << input;
    EXPECT_EQ(r.err, "") << command << " " << input;
    return r.out;
  }
  int64_t pending(const std::string& id) {
    return common::spool::pending_count(id, home_ / "vellary").value_or(-1);
  }
  bool marker(const std::string& id) { return fs::exists(home_ / "vellary" / id / ".has-messages"); }

  testing_support::TempDir dir_;
  testing_support::FreshHome zek_;
  fs::path home_ = zek_.path();
  testing_support::ClaudeParent claude_{dir_.path()};
};

constexpr const char* kPrompt = R"({"session_id":"S1","hook_event_name":"UserPromptSubmit","prompt":"hi"})";
constexpr const char* kCheck = R"({"session_id":"S1","hook_event_name":"PreToolUse","tool_name":"Bash"})";

TEST_F(HookMessages, OneMessageComesOutOfTheNextPromptOnce) {
  send("alice", "bob", "please reply");
  EXPECT_EQ(hook("hook-prompt", kPrompt),
            std::string(R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>\n<vell_message from=\"bob\" priority=\"high\">please reply</vell_message>\n</vell_messages>\n\n)") +
                kHigh + "\"}}\n");
  EXPECT_EQ(hook("hook-prompt", kPrompt), "");
  EXPECT_EQ(hook("hook-check", kCheck), "");
  EXPECT_FALSE(marker("alice"));
}

TEST_F(HookMessages, EachPriorityAndItsBanner) {
  send("alice", "alice-psyche", "context <ok> & more");
  EXPECT_EQ(hook("hook-check", kCheck),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<vell_messages>\n<vell_message from=\"alice-psyche\" priority=\"normal\">context &lt;ok&gt; &amp; more</vell_message>\n</vell_messages>\n\n"}})"
            "\n");
  send("alice", "alice-w3", "[WORKING_PERCH_NOTICE] Your perch is alice-w3.");
  EXPECT_EQ(hook("hook-check", kCheck),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<vell_messages>\n<vell_message from=\"alice-w3\" priority=\"info\">[WORKING_PERCH_NOTICE] Your perch is alice-w3.</vell_message>\n</vell_messages>\n\n[VELL SYSTEM] Informational vell messages above — no acknowledgment needed. Continue your current task."}})"
            "\n");
  send("alice", "alice-psyche", "one");
  send("alice", "", "two\nlines");
  EXPECT_EQ(hook("hook-prompt", kPrompt),
            std::string(R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>\n<vell_message from=\"alice-psyche\" priority=\"normal\">one</vell_message>\n<vell_message from=\"\" priority=\"high\">two\nlines</vell_message>\n</vell_messages>\n\n)") +
                kHigh + "\"}}\n");
}

// The cap's rest stays pending, marked, and comes out of the next hooks;
// nothing is shown twice, not even a cut head of it, or lost. The notice
// says where the rest comes from.
TEST_F(HookMessages, TheCutRestStaysPendingWithItsMarker) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    bodies.push_back("m" + std::to_string(i) + " " + std::string(500, 'x'));
    send("alice", "bob", bodies.back());
  }
  std::string first = hook("hook-prompt", kPrompt);
  EXPECT_TRUE(first.ends_with(std::string(R"(</vell_messages>\n\n)") + kHigh +
                              R"(\n[More vell messages wait: they come with the next prompt or )"
                              R"(tool call.]"}})"
                              "\n"))
      << first.substr(first.size() > 400 ? first.size() - 400 : 0);
  EXPECT_GT(pending("alice"), 0);
  EXPECT_TRUE(marker("alice"));
  std::string all = first;
  for (int i = 0; i < 10 && marker("alice"); ++i) all += hook("hook-check", kCheck);
  EXPECT_EQ(pending("alice"), 0);
  EXPECT_FALSE(marker("alice"));
  for (const auto& b : bodies) {
    auto at = all.find(b + "</vell_message>");
    ASSERT_NE(at, std::string::npos) << b.substr(0, 4);
    EXPECT_EQ(all.find(b.substr(0, 4), at + 1), std::string::npos) << b.substr(0, 4);
    EXPECT_EQ(all.find(b.substr(0, 4)), at) << b.substr(0, 4);
  }
}

// A body far over the cap is cut before it is escaped: the block is the
// same as with the whole body escaped, and a body that took minutes to escape
// whole (8 MiB of "<") is shown at once, cut, with the message behind it
// left for the next block.
TEST_F(HookMessages, AHugeBodyIsCutBeforeItIsEscaped) {
  send("alice", "bob", std::string(8u << 20, '<'));
  send("alice", "carol", "behind it");
  RunOptions o = opts(kPrompt);
  o.timeout = std::chrono::seconds(60);
  RunResult r = claude_.vell({"hook-prompt"}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string head = R"(<vell_message from=\"bob\" priority=\"high\">&lt;&lt;&lt;)";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find(R"(&lt;</vell_message>\n[Cut at the block's size.)"), std::string::npos);
  EXPECT_EQ(r.out.find("behind it"), std::string::npos);
  EXPECT_LT(r.out.size(), 2 * vell::hooks::MESSAGE_BLOCK_CAP);
  EXPECT_EQ(pending("alice"), 1);
}

// A message that alone is longer than the block's cap is shown cut once,
// with the command that prints it whole, and the queue moves on.
TEST_F(HookMessages, AMessageOverTheCapIsShownCutOnceAndTheQueueMovesOn) {
  std::string big;
  for (int i = 0; big.size() < 20000; ++i) big += "line " + std::to_string(i) + " & more\n";
  send("alice", "bob", big);
  send("alice", "carol", "small-after");
  std::string first = hook("hook-prompt", kPrompt);
  EXPECT_NE(first.find(R"(<vell_message from=\"bob\" priority=\"high\">line 0 &amp; more\n)"),
            std::string::npos)
      << first.substr(0, 300);
  EXPECT_NE(first.find(R"(</vell_message>\n[Cut at the block's size. Read it whole: \"$VELL\" )"
                       R"(read-message -- 'alice' 1]\n</vell_messages>)"),
            std::string::npos)
      << first.substr(first.size() > 700 ? first.size() - 700 : 0);
  EXPECT_EQ(first.find("small-after"), std::string::npos);
  EXPECT_NE(first.find(R"(\n[More vell messages wait: they come with the next prompt or tool call.])"),
            std::string::npos)
      << first.substr(first.size() > 300 ? first.size() - 300 : 0);
  EXPECT_LT(first.size(), vell::hooks::MESSAGE_BLOCK_CAP + 1200);
  std::string second = hook("hook-check", kCheck);
  EXPECT_NE(second.find("small-after</vell_message>"), std::string::npos) << second;
  EXPECT_EQ(second.find("[More vell messages wait:"), std::string::npos) << second;
  EXPECT_EQ(second.find("line 0"), std::string::npos);
  EXPECT_EQ(hook("hook-prompt", kPrompt), "");
  EXPECT_EQ(pending("alice"), 0);

  // The command the line names prints it whole; the id is one word after "--".
  RunResult whole = testing_support::run_vell({"read-message", "--", "alice", "1"}, opts(""));
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, big);  // stored without its final line break, printed with one
  const std::tuple<std::vector<std::string>, std::string> refused[] = {
      {{"read-message", "alice", "9"}, "NO_MESSAGE: alice has no message 9\n"},
      {{"read-message", "nobody", "1"}, "NO_MESSAGE: nobody has no message 1\n"},
      {{"read-message", "../x", "1"}, "INVALID_ID: "},
  };
  for (const auto& [args, line] : refused) {
    RunResult r = testing_support::run_vell(args, opts(""));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
  }
  EXPECT_FALSE(fs::exists(home_ / "vellary" / "nobody"));
}

// A row a block named is kept a week after its delivery, counted from no
// earlier than the upgrade for a row delivered before its delivery time was
// recorded; once purged, reading it says so.
TEST_F(HookMessages, ARowABlockNamedIsKeptItsWeekAndSaysWhenPurged) {
  std::string big(20000, 'z');
  send("alice", "bob", big);
  ASSERT_NE(hook("hook-prompt", kPrompt).find("read-message -- 'alice' 1]"), std::string::npos);
  auto db = common::sqlite::Db::open(home_ / "vellary" / "alice" / "spool.db", false);
  ASSERT_TRUE(db);
  // As a row delivered before the upgrade, spooled a month ago, in a spool
  // of an older version.
  ASSERT_TRUE(db->exec("UPDATE messages SET delivered_at = 0, created_at = created_at - 2592000; "
                       "PRAGMA user_version = 0"));
  send("alice", "bob", "next");
  RunResult kept = testing_support::run_vell({"read-message", "alice", "1"}, opts(""));
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, big + "\n");
  ASSERT_TRUE(db->exec("UPDATE messages SET delivered_at = delivered_at - 691200 WHERE id = 1"));
  send("alice", "bob", "after");
  RunResult gone = testing_support::run_vell({"read-message", "alice", "1"}, opts(""));
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "NO_MESSAGE: alice has no message 1: purged, as every message is a week after its "
            "delivery\n");
}

// The model sees no long output of a command whole (Claude Code's Bash tool
// showed 28,994 bytes whole, 30,989 as a preview and a file): a long message
// comes in parts, each naming the command for the next, none splitting a
// character.
TEST_F(HookMessages, ALongMessageIsReadInPartsTheModelSeesWhole) {
  const std::string dash = "\xE2\x80\x94";
  std::string big;
  for (int i = 0; big.size() < 205000; ++i) big += "w" + std::to_string(i) + (i % 7 ? " " : dash);
  send("alice", "bob", big);
  auto read = testing_support::read_in_parts({"read-message", "--", "alice", "1"}, opts(""));
  ASSERT_TRUE(read.complete) << read.parts.back().err;
  EXPECT_EQ(read.joined, big + "\n");
  EXPECT_GE(read.parts.size(), 9u);
  for (const auto& part : read.parts) {
    EXPECT_LT(part.out.size(), 28994u);
    EXPECT_TRUE(common::utf8::is_valid(part.out));
  }
  // From inside a character: from its start. Past the end: refused.
  size_t at = big.find(dash, 30000);
  auto inside = testing_support::run_vell(
      {"read-message", "--from", std::to_string(at + 1), "--", "alice", "1"}, opts(""));
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_TRUE(inside.out.starts_with(dash + "w")) << inside.out.substr(0, 20);
  auto past = testing_support::run_vell(
      {"read-message", "--from", std::to_string(big.size()), "--", "alice", "1"}, opts(""));
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err, "INVALID_ARG: --from " + std::to_string(big.size()) +
                          " is past the end of alice's message 1 (" + std::to_string(big.size()) +
                          " bytes)\n");
}

// A block that could not be written is not lost: its rows are pending
// again, announced by the marker, for the next hook or poll.
TEST_F(HookMessages, ABlockThatCannotBeWrittenStaysPending) {
  struct Case {
    std::string hook, input, redirect;
  };
  const std::vector<Case> cases = {
      {"hook-prompt", kPrompt, ">&-"},         // standard output closed
      {"hook-check", kCheck, ">/dev/full"},    // a full disk
      {"hook-check", kCheck, ""},              // the reader has gone
      {"hook-prompt", kPrompt, ""},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) send("alice", "bob", "kept " + std::to_string(i));
    RunResult r;
    if (c.redirect.empty()) {
      auto o = opts(c.input);
      o.out = testing_support::Output::Closed;
      r = claude_.vell({c.hook}, o);
    } else {
      r = claude_.shell("printf '%s' '" + c.input + "' | \"$VELL\" " + c.hook + " " + c.redirect,
                        opts(""));
    }
    EXPECT_EQ(pending("alice"), 3) << c.hook << " " << c.redirect << ": " << r.err;
    EXPECT_TRUE(marker("alice")) << c.hook << " " << c.redirect;
    std::string shown = hook(c.hook, c.input);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(shown.find("kept " + std::to_string(i)), std::string::npos) << c.redirect;
    }
    EXPECT_EQ(pending("alice"), 0);
  }
}

// Without the marker no spool is opened at all: a row the marker does not
// announce waits for the next send (or a poll).
TEST_F(HookMessages, NothingPendingPrintsNothingAndOpensNoSpool) {
  EXPECT_EQ(hook("hook-prompt", kPrompt), "");
  EXPECT_EQ(hook("hook-check", kCheck), "");
  EXPECT_FALSE(fs::exists(home_ / "vellary/alice/spool.db"));
  send("alice", "bob", "quiet");
  fs::remove(home_ / "vellary/alice/.has-messages");
  EXPECT_EQ(hook("hook-check", kCheck), "");
  EXPECT_EQ(pending("alice"), 1);
}

TEST_F(HookMessages, StopPrintsNothingAndLeavesTheSpool) {
  send("alice", "bob", "later");
  EXPECT_EQ(hook("hook-prompt", R"({"session_id":"S1","hook_event_name":"Stop"})"), "");
  EXPECT_EQ(pending("alice"), 1);
  EXPECT_TRUE(marker("alice"));
}

TEST_F(HookMessages, VersionReminderThroughTheStopCall) {
  constexpr const char* stop = R"({"session_id":"S1","hook_event_name":"Stop","stop_hook_active":false})";
  fs::path sentinel = home_ / "last-seen-version.json";
  // A session without a Self must not use up the machine's announcement.
  EXPECT_EQ(hook("hook-prompt", R"({"session_id":"nobody","hook_event_name":"Stop"})"), "");
  EXPECT_FALSE(fs::exists(sentinel));
  EXPECT_EQ(hook("hook-prompt", stop), "");
  EXPECT_EQ(testing_support::read_file(sentinel), "{\"version\":\"1.11.0\"}");
  EXPECT_EQ(pending("alice"), 0);

  testing_support::write_file(sentinel, "{\"version\":\"1.10.9\"}");
  EXPECT_EQ(hook("hook-prompt", stop), "");
  EXPECT_EQ(testing_support::read_file(sentinel), "{\"version\":\"1.11.0\"}");
  std::string shown = hook("hook-prompt", kPrompt);
  EXPECT_NE(shown.find(R"(<vell_message from=\"version-change\" priority=\"high\">&lt;zek-version-changelog&gt;\n  &lt;old&gt;1.10.9&lt;/old&gt;\n  &lt;new&gt;1.11.0&lt;/new&gt;)"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("NOT_RESOLVED"), std::string::npos);
  EXPECT_EQ(hook("hook-prompt", stop), "");
  EXPECT_EQ(pending("alice"), 0);

  // A later upgrade reminds again.
  EXPECT_EQ(hook("hook-prompt", stop, {{"ZEK_OVERRIDE_PKG_VERSION", "1.12.0"}}), "");
  EXPECT_EQ(testing_support::read_file(sentinel), "{\"version\":\"1.12.0\"}");
  EXPECT_EQ(pending("alice"), 1);
}

TEST_F(HookMessages, ASubagentDrainsOnlyItsWorker) {
  auto start = hook("hook-subagent-start",
                    R"({"session_id":"S1","agent_id":"a7","agent_type":"general-purpose","hook_event_name":"SubagentStart"})");
  EXPECT_EQ(start,
            R"({"hookSpecificOutput":{"hookEventName":"SubagentStart","additionalContext":"[WORKING_PERCH_NOTICE] Your perch is alice-w1."}})"
            "\n");
  send("alice", "bob", "for the self");
  send("alice-w1", "bob", "for the worker");
  constexpr const char* sub = R"({"session_id":"S1","agent_id":"a7","agent_type":"general-purpose","tool_name":"Read"})";
  auto w = hook("hook-check", sub);
  EXPECT_NE(w.find("for the worker"), std::string::npos) << w;
  EXPECT_EQ(w.find("for the self"), std::string::npos);
  EXPECT_EQ(hook("hook-check", sub), "");
  EXPECT_EQ(hook("hook-check", R"({"session_id":"S1","agent_id":"other","agent_type":"x"})"), "");
  EXPECT_EQ(pending("alice"), 1);
  auto s = hook("hook-check", kCheck);
  EXPECT_NE(s.find("for the self"), std::string::npos) << s;
  // A stopped subagent's worker goes offline, its record kept.
  EXPECT_EQ(hook("hook-subagent-stop", R"({"session_id":"S1","agent_id":"a7","agent_type":"general-purpose"})"), "");
  EXPECT_FALSE(fs::exists(home_ / "vellary/alice/nested/alice-w1/ready"));
  EXPECT_TRUE(fs::exists(home_ / "vellary/alice/nested/alice-w1/info.json"));
}

TEST_F(HookMessages, QuietSessionsAndBadInputPrintNothing) {
  send("alice", "bob", "waiting");
  fs::path tracked = home_ / "psyches/tracked/agents/alice";
  fs::create_directories(tracked);
  std::string in_tracked = R"({"session_id":"S1","cwd":")" + tracked.string() + R"("})";
  for (const std::string& input :
       {std::string(R"({"session_id":"S1","agent_type":"psyche"})"), in_tracked,
        std::string(R"({"session_id":"S2"})"), std::string(R"({"session_id":7})"),
        std::string("not json"), std::string(""), std::string("\xff\xfe"),
        std::string(R"(["S1"])")}) {
    EXPECT_EQ(hook("hook-prompt", input), "") << input;
    EXPECT_EQ(hook("hook-check", input), "") << input;
  }
  EXPECT_EQ(hook("hook-check", kCheck, {{"VELL_ECHO_COMMUNE", "1"}}), "");
  EXPECT_EQ(pending("alice"), 1);
  // A home that cannot be made ends only the hook, with status 0.
  auto r = claude_.vell({"hook-check"}, {.env = {{"ZEK_HOME", "/proc/vell-nowhere"}},
                                         .stdin_text = kCheck});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// An input past the hooks' bound is read as none, however it is fed: the
// hook prints nothing, holds little and ends at once, and the message waits
// for the next hook. An input at the bound is taken whole.
TEST_F(HookMessages, AnInputPastTheBoundIsReadAsNone) {
  send("alice", "bob", "waiting");
  auto padded = [](size_t size) {
    std::string head = R"({"session_id":"S1","hook_event_name":"PreToolUse","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  bool sanitized = testing_support::machine_scale::sanitized();
  for (const char* command : {"hook-prompt", "hook-check", "session-resume"}) {
    auto o = opts("");
    o.stdin_file = "/dev/zero";
    o.timeout = testing_support::machine_scale::hang_bound(std::chrono::seconds(30));
    if (!sanitized) o.address_space = size_t{1} << 30;
    RunResult r = testing_support::run_vell_measured({command}, o);
    EXPECT_FALSE(r.timed_out) << command;
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.err, "") << command;
    // Session resume prints what it prints for any input.
    if (std::string_view(command) != "session-resume") {
      EXPECT_EQ(r.out, "") << command;
    }
    // The bound and the copy its growth makes; an unbounded read takes
    // gigabytes. Under the sanitizers their shadow counts in the peak too.
    if (!sanitized) {
      EXPECT_LT(r.peak_kib, 40 * 1024) << command;
    }
  }
  EXPECT_EQ(hook("hook-check", padded(common::hook_io::MAX_HOOK_INPUT_BYTES + 1)), "");
  EXPECT_EQ(pending("alice"), 1);
  EXPECT_NE(hook("hook-check", padded(common::hook_io::MAX_HOOK_INPUT_BYTES)).find("waiting"),
            std::string::npos);
  EXPECT_EQ(pending("alice"), 0);
}

// A session whose id no record holds yet is found through its Claude Code
// process, and its record takes the new id.
TEST_F(HookMessages, ANewSessionIdIsFoundThroughTheClaudeProcess) {
  send("bob", "carol", "found");
  auto r = claude_.shell(
      "VELL_SESSION_ID=OLD \"$VELL\" setup bob >/dev/null && "
      "echo '{\"session_id\":\"NEW\"}' | \"$VELL\" hook-check",
      opts(""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found"), std::string::npos) << r.out;
  auto info = common::types::read_info_at(home_ / "vellary/bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "NEW");
}

}  // namespace
