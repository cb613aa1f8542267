// A Self's stream listener (`poll --live`), read by Claude Code's Monitor:
// a message too long for it comes as its head and the read-message command
// that prints it whole, and a burst comes at a pace the Monitor takes,
// through the built binary and real TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/escape.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/poll/chunk.h"

namespace {

using testing_support::eventually;
using testing_support::run_vell;
namespace fs = std::filesystem;

// Distinct words, so that any piece lost or doubled shows.
std::string long_body(size_t bytes, char mark) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) body += std::string(1, mark) + std::to_string(i) + " <&> ";
  return body + "end";
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MonitorListener : public ::testing::Test {
 protected:
  testing_support::FreshHome fresh{"home"};
  const testing_support::TempDir& t = fresh.folder();
  fs::path home = fresh.path();
  fs::path out = t.path() / "poll.out";
  testing_support::RunOptions opts{.cwd = t.path().string()};

  void SetUp() override { ASSERT_EQ(run_vell({"setup", "me"}, opts).status, 0); }

  // `poll ARGS` writing to `out`, running until the test stops it.
  // `env`: what the poll's environment holds of CLAUDECODE and the hand-off's
  // variables, none of which it gets otherwise.
  std::optional<testing_support::Child> start_poll(const std::vector<std::string>& args,
                                                   bool by_claude_code = false,
                                                   const common::process::EnvPairs& env = {}) {
    testing_support::RunOptions o{.stdin_file = "/dev/null",
                                  .cwd = t.path().string(),
                                  .out = testing_support::Output::File,
                                  .err = testing_support::Output::Null,
                                  .out_file = out,
                                  .own_group = true};
    for (const char* name : {"CLAUDECODE", "VELL_HANDOFF_CHILD", "VELL_HANDOFF_FORM"}) {
      o.env[name] = std::nullopt;
    }
    for (const auto& [name, value] : env) o.env[name] = value;
    if (by_claude_code) o.env["CLAUDECODE"] = "1";
    auto child = testing_support::Child::start(testing_support::vell_argv(args), o);
    if (!child) return std::nullopt;
    pid_t pid = child.pid();
    if (!eventually([&] { return common::registry::lookup_pid("me", home / "vellary") == uint32_t(pid); })) {
      return std::nullopt;
    }
    return child;
  }

  testing_support::RunResult send(const std::string& body) {
    testing_support::RunOptions o = opts;
    o.stdin_text = body;
    return run_vell({"send", "me", "tester"}, o);
  }

  // The two lines a cut message is printed as, once `out` holds them after `from`.
  std::optional<std::pair<std::string, std::string>> cut_lines(size_t from) {
    std::string text;
    bool got = eventually([&] {
      text = file_text(out).substr(std::min(from, file_text(out).size()));
      return std::count(text.begin(), text.end(), '\n') >= 2;
    });
    if (!got) return std::nullopt;
    size_t first = text.find('\n');
    return std::pair{text.substr(0, first), text.substr(first + 1, text.find('\n', first + 1) - first - 1)};
  }

  // The row that `line` names, read whole through `read-message`.
  std::string read_named(const std::string& line) {
    std::smatch m;
    static const std::regex named(
        R"(^\[Cut at the Monitor's size\. Read it whole: "\$VELL" read-message -- 'me' ([0-9]+)\]$)");
    if (!std::regex_match(line, m, named)) return "<no command in: " + line + ">";
    auto r = run_vell({"read-message", "--", "me", m[1].str()}, opts);
    return r.status == 0 ? r.out : "<read-message failed: " + r.err + ">";
  }
};

TEST_F(MonitorListener, LongMessageComesAsItsHeadAndTheCommandThatReadsItWhole) {
  // One spooled before the listener starts, one over TCP while it runs.
  std::string spooled = long_body(6000, 's');
  ASSERT_EQ(send(spooled).out, "Sent to me (spooled)\n");
  auto poll = start_poll({"poll", "--live", "--", "me", "listen"});
  ASSERT_TRUE(poll);
  auto first = cut_lines(0);
  ASSERT_TRUE(first) << file_text(out);
  EXPECT_LE(first->first.size(), vell::poll::EVENT_LINE_THRESHOLD);
  EXPECT_TRUE(first->first.starts_with("<EVENT type=\"msg\" from=\"tester\">s0 &lt;&amp;&gt; s1 "))
      << first->first;
  EXPECT_TRUE(first->first.ends_with("</EVENT>")) << first->first;
  EXPECT_EQ(read_named(first->second), spooled + "\n");
  // Marked once its lines are out, which a slow machine shows a moment later.
  EXPECT_TRUE(eventually([&] { return common::spool::pending_count("me", home / "vellary") == 0; }));

  size_t mark = file_text(out).size();
  ASSERT_EQ(send("short one").out, "Sent to me (live)\n");
  std::string live = long_body(20000, 'l');
  ASSERT_EQ(send(live).out, "Sent to me (live)\n");
  auto second = cut_lines(mark);
  ASSERT_TRUE(second) << file_text(out);
  EXPECT_EQ(second->first, "<EVENT type=\"msg\" from=\"tester\">short one</EVENT>");
  auto third = cut_lines(mark + second->first.size() + 1);
  ASSERT_TRUE(third) << file_text(out);
  EXPECT_LE(third->first.size(), vell::poll::EVENT_LINE_THRESHOLD);
  EXPECT_TRUE(third->first.starts_with("<EVENT type=\"msg\" from=\"tester\">l0 ")) << third->first;
  EXPECT_EQ(read_named(third->second), live + "\n");
  // The frames' rows are marked once their lines are out, a moment after
  // them on a busy machine; kept delivered, no hook shows them again.
  EXPECT_TRUE(eventually([&] { return common::spool::pending_count("me", home / "vellary") == 0; }));
  EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
  EXPECT_TRUE(poll->wait());
}

// The bodies of the messages in `text`, in order, a message in parts joined.
std::vector<std::string> bodies_in(const std::string& text) {
  static const std::regex whole(R"(^<EVENT type="msg" from="tester">(.*)</EVENT>$)");
  static const std::regex part(
      R"re(^<EVENT-PART seq="([0-9]+)/([0-9]+)" id="[0-9a-f]{8}"[^>]*>(.*)</EVENT-PART>$)re");
  std::vector<std::string> out;
  std::string joined;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, whole)) {
      out.push_back(m[1].str());
    } else if (std::regex_match(line, m, part)) {
      joined += m[3].str();
      if (m[1].str() == m[2].str()) out.push_back(std::exchange(joined, {}));
    } else {
      out.push_back("<not a message line: " + line + ">");
    }
  }
  return out;
}

// More than the Monitor takes at once: some wait in the spool for their
// batch, and all come out, once each and in order, none left pending.
TEST_F(MonitorListener, ABurstComesOutWholeOnceEachAndInOrder) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 14; ++i) bodies.push_back("m" + std::to_string(i) + " " + std::string(1000, 'a' + i));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(bodies[i]).out, "Sent to me (spooled)\n");
  auto poll = start_poll({"poll", "--live", "--", "me", "listen"});
  ASSERT_TRUE(poll);
  for (size_t i = 2; i < bodies.size(); ++i) ASSERT_EQ(send(bodies[i]).status, 0);
  // Batches go out seconds apart, at the Monitor's pace: the bound grows on a slow machine.
  EXPECT_TRUE(eventually([&] { return bodies_in(file_text(out)).size() >= bodies.size(); },
                         testing_support::machine_scale::hang_bound(std::chrono::seconds(60))))
      << file_text(out);
  EXPECT_EQ(bodies_in(file_text(out)), bodies);
  EXPECT_TRUE(eventually([&] { return common::spool::pending_count("me", home / "vellary") == 0; }));
  EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
  EXPECT_TRUE(poll->wait());
}

// Frames that keep coming back to back hold no batch back: each goes out
// when it is due, while they still arrive.
TEST_F(MonitorListener, FramesThatKeepComingHoldNoBatchBack) {
  auto poll = start_poll({"poll", "--live", "--", "me", "listen"});
  ASSERT_TRUE(poll);
  auto address = common::registry::lookup_address("me", home / "vellary");
  ASSERT_TRUE(address);
  auto to = common::protocol::SocketAddress::parse(*address);
  ASSERT_TRUE(to);
  // Enough senders that one always waits in the backlog, each sending its
  // next frame as soon as the last one's receipt came.
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int s = 0; s < 32; ++s) {
    senders.emplace_back([&, s] {
      for (int k = 0; flooding; ++k) {
        auto conn = common::protocol::connect_with_timeout(*to, std::chrono::seconds(2));
        if (!conn) continue;
        common::protocol::WaitBudget budget(std::chrono::seconds(10));
        std::string body = "f" + std::to_string(s) + "-" + std::to_string(k);
        if (common::protocol::write_message(*conn, "tester", body, &budget)) {
          (void)common::protocol::await_receipt(*conn, budget);
        }
      }
    });
  }
  // The first batch goes out at once; the frames after it are spooled as
  // they come, and the next batch is due a moment later.
  size_t first = 0;
  bool printed = eventually([&] { return (first = file_text(out).size()) > 0; }) &&
                 eventually([&] { return file_text(out).size() > first; });
  flooding = false;
  for (auto& t : senders) t.join();
  EXPECT_TRUE(printed) << "no batch after the first while frames kept coming";
  EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
  EXPECT_TRUE(poll->wait());
}

// /zek:listen runs a plain listener under the Monitor and asks for its form;
// a script's stream poll prints the EVENT-PART lines, although the Claude
// Code session it runs in marks every command it starts.
TEST_F(MonitorListener, OnlyAListenerThatAsksForItPrintsForTheMonitor) {
  std::string body = long_body(3000, 'p');
  ASSERT_EQ(send(body).out, "Sent to me (spooled)\n");
  auto script = start_poll({"poll", "--", "me"}, true);
  ASSERT_TRUE(script);
  const std::vector<std::string> whole{common::escape::event_body_escape(body)};
  EXPECT_TRUE(eventually([&] { return bodies_in(file_text(out)) == whole; })) << file_text(out);
  EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
  EXPECT_TRUE(script->wait());

  ASSERT_EQ(send(body).out, "Sent to me (spooled)\n");
  auto asked = start_poll({"poll", "--monitor", "--", "me"});
  ASSERT_TRUE(asked);
  auto lines = cut_lines(0);
  ASSERT_TRUE(lines) << file_text(out);
  EXPECT_TRUE(lines->first.starts_with("<EVENT type=\"msg\" from=\"tester\">p0 ")) << lines->first;
  EXPECT_EQ(read_named(lines->second), body + "\n");
  EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
  EXPECT_TRUE(asked->wait());
}

// A successor of a hand-off prints what its predecessor printed. An older
// version names no form: under Claude Code (CLAUDECODE=1) it printed for the
// Monitor, which its successor keeps, or the tail of a long message would be
// cut off and lost to the model; a newer one says which it printed.
TEST_F(MonitorListener, AHandOffsSuccessorKeepsItsPredecessorsForm) {
  struct Case {
    const char* what;
    common::process::EnvPairs env;
    bool monitor;
  };
  const Case cases[] = {
      {"an older listener under Claude Code", {{"VELL_HANDOFF_CHILD", "1"}, {"CLAUDECODE", "1"}}, true},
      {"an older one elsewhere", {{"VELL_HANDOFF_CHILD", "1"}}, false},
      {"a newer script's poll under Claude Code",
       {{"VELL_HANDOFF_CHILD", "1"}, {"VELL_HANDOFF_FORM", "lines"}, {"CLAUDECODE", "1"}}, false},
      {"a newer Monitor listener", {{"VELL_HANDOFF_CHILD", "1"}, {"VELL_HANDOFF_FORM", "monitor"}}, true},
      {"no successor: a script's poll under Claude Code", {{"CLAUDECODE", "1"}}, false},
  };
  std::string body = long_body(2000, 'h');
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(out, ec);
    ASSERT_EQ(send(body).out, "Sent to me (spooled)\n") << c.what;
    // The words an older version's hand-off gives its successor.
    auto poll = start_poll({"poll", "me", "listen", "--timeout", "500"}, false, c.env);
    ASSERT_TRUE(poll) << c.what;
    if (c.monitor) {
      auto lines = cut_lines(0);
      ASSERT_TRUE(lines) << c.what << ": " << file_text(out);
      EXPECT_TRUE(lines->first.starts_with("<EVENT type=\"msg\" from=\"tester\">h0 ")) << c.what;
      EXPECT_EQ(read_named(lines->second), body + "\n") << c.what;
    } else {
      const std::vector<std::string> whole{common::escape::event_body_escape(body)};
      EXPECT_TRUE(eventually([&] { return bodies_in(file_text(out)) == whole; }))
          << c.what << ": " << file_text(out);
    }
    EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0) << c.what;
    EXPECT_TRUE(poll->wait()) << c.what;
  }
}

// A raw frame whose reply line names no perch (a sender not of ours: 10 KB
// of it, quotes and tags, a path) comes from nobody, its body whole, on a
// line as short as any; the sender a well-formed frame names stays.
TEST_F(MonitorListener, ARawFrameWhoseReplyLineNamesNoPerchComesFromNobody) {
  const std::pair<std::string, std::string> frames[] = {
      {std::string(10240, 'k'), "long"},
      {"x\"><EVENT type=\"msg\" from=\"root", "tags"},
      {"../x", "path"},
      {"bob", "kept"},
  };
  const std::string expected =
      "<EVENT type=\"msg\" from=\"\">long</EVENT>\n<EVENT type=\"msg\" from=\"\">tags</EVENT>\n"
      "<EVENT type=\"msg\" from=\"\">path</EVENT>\n<EVENT type=\"msg\" from=\"bob\">kept</EVENT>\n";
  for (bool by_claude_code : {true, false}) {
    std::error_code ec;
    fs::remove(out, ec);
    auto poll = start_poll({"poll", "--", "me"}, by_claude_code);
    ASSERT_TRUE(poll);
    auto address = common::registry::lookup_address("me", home / "vellary");
    ASSERT_TRUE(address);
    for (const auto& [sender, body] : frames) {
      auto socket = common::protocol::connect_with_timeout(
          *common::protocol::SocketAddress::parse(*address), std::chrono::seconds(5));
      ASSERT_TRUE(socket);
      ASSERT_TRUE(common::protocol::write_message(*socket, sender, body));
      common::protocol::WaitBudget budget(std::chrono::seconds(10));
      EXPECT_EQ(common::protocol::await_receipt(*socket, budget), common::protocol::Receipt::Taken);
    }
    EXPECT_TRUE(eventually([&] { return file_text(out) == expected; })) << file_text(out);
    EXPECT_EQ(run_vell({"stop", "me"}, opts).status, 0);
    EXPECT_TRUE(poll->wait());
  }
}

TEST_F(MonitorListener, OnceModeStillPrintsALongMessageInParts) {
  std::string body = long_body(3000, 'o');
  ASSERT_EQ(send(body).out, "Sent to me (spooled)\n");
  auto r = run_vell({"poll", "--live", "--once", "--", "me", "listen"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 1);  // in parts
  EXPECT_EQ(bodies_in(r.out), std::vector<std::string>{common::escape::event_body_escape(body)});
}

}  // namespace
