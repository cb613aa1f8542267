// `send`, `deliver`, `reply` and `ring` through the built binary.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "common/event_line.h"
#include "common/proc.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/spool_reads.h"
#include "support/temp_dir.h"

namespace {

using testing_support::run_vell;
namespace fs = std::filesystem;

class SendBinary : public ::testing::Test {
 protected:
  testing_support::TempDir t;
  testing_support::FreshHome zek;
  fs::path home = zek.path();
  testing_support::RunOptions with_stdin(std::string text) {
    return {.stdin_text = std::move(text)};
  }
  std::vector<std::string> drained(const std::string& id) {
    auto all = testing_support::drain_texts(id, home / "vellary");
    return all ? *all : std::vector<std::string>{"<error>"};
  }
};

TEST_F(SendBinary, UnknownTargetIsSpooledWithItsSender) {
  auto r = run_vell({"send", "bob", "alice"}, with_stdin("hi there\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sent to bob (spooled)\n");
  auto d = run_vell({"deliver", "bob"}, with_stdin("anonymous"));
  EXPECT_EQ(d.status, 0) << d.err;
  auto rep = run_vell({"reply", "bob", "carol"}, with_stdin("from carol"));
  EXPECT_EQ(rep.status, 0) << rep.err;
  EXPECT_EQ(drained("bob"), (std::vector<std::string>{"__REPLY_TO__:alice\nhi there", "anonymous",
                                                      "__REPLY_TO__:carol\nfrom carol"}));
}

TEST_F(SendBinary, RingPrintsTheAnswerThatComesBack) {
  testing_support::RunResult ring;
  std::thread asker([&] {
    auto o = with_stdin("what time is it?");
    o.timeout = std::chrono::seconds(30);
    ring = run_vell({"ring", "bob", "alice"}, o);
  });
  // bob answers whoever asked, as an agent would.
  auto question = run_vell({"poll", "bob", "--once"}, with_stdin(""));
  auto from = common::event_line::parse_event_from_attr(question.out);
  ASSERT_TRUE(from) << question.out << question.err;
  EXPECT_TRUE(from->starts_with("alice-ring-")) << *from;
  EXPECT_NE(question.out.find(">what time is it?</EVENT>"), std::string::npos) << question.out;
  EXPECT_EQ(run_vell({"send", *from, "bob"}, with_stdin("noon")).status, 0);
  asker.join();
  EXPECT_EQ(ring.status, 0) << ring.err;
  EXPECT_EQ(ring.out, "noon\n");
}

TEST_F(SendBinary, DeferredIsSpooledOnly) {
  auto r = run_vell({"send", "bob", "--deferred"}, with_stdin("later"));
  EXPECT_EQ(r.out, "Sent to bob (deferred)\n");
  EXPECT_EQ(testing_support::pending_not_deferred("bob", home / "vellary"), 0);
  EXPECT_EQ(*common::spool::pending_count("bob", home / "vellary"), 1);
}

TEST_F(SendBinary, BadInputIsOneLineAndSendsNothing) {
  const std::tuple<std::vector<std::string>, std::string, std::string> rows[] = {
      {{"send", "../x"}, "hi", "INVALID_ID"},
      {{"send", "bob", "a/b"}, "hi", "INVALID_ID"},
      {{"send", std::string(65, 'x')}, "hi", "INVALID_ID"},
      {{"send", "bob"}, "", "EMPTY_BODY"},
      {{"send", "bob"}, "\xff\xfe", "INVALID_BODY"},
  };
  for (const auto& [args, body, code] : rows) {
    auto r = run_vell(args, with_stdin(body));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(r.err.starts_with(code + ":")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_FALSE(fs::exists(home / "vellary" / "bob" / "spool.db"));
}

// A home that cannot be made ends a command that sends with the one line
// that every command ends on, whether the delivery or the question about
// the target's perch meets it first; nothing is left behind.
TEST_F(SendBinary, AHomeThatCannotBeMadeIsOneFatalLine) {
  testing_support::write_file(t / "file", "");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "bob"}, {"send", "bob", "alice"}, {"live", "commune", "bob"}}) {
    auto o = with_stdin("hi");
    o.env["ZEK_HOME"] = (t / "file" / "home").string();
    auto r = run_vell(args, o);
    std::string name = args[0] + " " + args[1];
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "FATAL: Failed to create ZEK_HOME directory: File exists\n") << name;
  }
  EXPECT_EQ(fs::file_size(t / "file"), 0u);
}

// `vell ARGS` with the standard input of `input` (a pipe that `meanwhile`
// writes, which may read without blocking; a file), standard output
// discarded; the exit status and standard error.
struct StdinRun {
  int status = -1;
  std::string err;
};
StdinRun run_with_stdin_of(const std::vector<std::string>& args, testing_support::RunOptions input,
                    const std::function<void(testing_support::Child&)>& meanwhile = nullptr) {
  input.out = testing_support::Output::Null;
  auto child = testing_support::Child::start(testing_support::vell_argv(args), input);
  if (meanwhile) meanwhile(child);
  StdinRun r;
  if (auto ended = child.wait()) {
    r.err = ended->err;
    r.status = ended->status;
  }
  return r;
}

// Whether `pid` has ended (unreaped) or waits for input in poll(2).
bool ended_or_waiting_on_input(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
  std::ifstream wchan(proc + "/wchan");
  std::string where;
  wchan >> where;
  return where.find("poll") != std::string::npos;
}

// A writer slower than the reader, on a non-blocking standard input: the
// whole text is sent, never the part that had come so far; a read that
// fails is one line and status 1, and nothing is sent.
TEST_F(SendBinary, StandardInputIsReadWholeOrTheSendFails) {
  // A reader that gave up early must fail the case, not end the suite.
  common::process::ignore_broken_pipe();
  auto slow_writer = [&](const std::vector<std::string>& args) {
    return run_with_stdin_of(
        args, {.in = testing_support::Input::Pipe, .stdin_nonblocking = true},
        [&](testing_support::Child& child) {
          ASSERT_EQ(::write(child.input(), "part one ", 9), 9);
          testing_support::eventually([&] { return ended_or_waiting_on_input(child.pid()); },
                                      std::chrono::seconds(10));
          ASSERT_EQ(::write(child.input(), "part two", 8), 8);
          child.close_input();
        });
  };
  auto r = slow_writer({"send", "nb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(drained("nb"), std::vector<std::string>{"part one part two"});
  // An alarm's body comes through the same reader.
  r = slow_writer({"new-alarm", "nb", "+1h"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream store(home / "pulses" / "nb.json");
  std::string alarms((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_NE(alarms.find("\"part one part two\""), std::string::npos) << alarms;

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "bob"}, {"live", "commune", "bob"}, {"live", "amend-signoff", "bob"}}) {
    auto failed = run_with_stdin_of(args, {.stdin_file = "/"});
    EXPECT_EQ(failed.status, 1) << args[1];
    EXPECT_EQ(failed.err, "INPUT_FAILED: stdin read failed: Is a directory\n") << args[1];
  }
  EXPECT_FALSE(fs::exists(home / "vellary" / "bob" / "spool.db"));
}

// An endless input (/dev/zero) to each command that reads a message: it
// stops at the bound, what one frame carries, with one line and status 1,
// having held no more than that; nothing is sent or stored.
TEST_F(SendBinary, AnEndlessInputStopsAtTheBoundWithOneLine) {
  const std::string too_large = "too large (over 16 MiB)";
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"send", "bob"}, "INVALID_BODY: the message on standard input is " + too_large},
      {{"ring", "bob"}, "INVALID_BODY: the message on standard input is " + too_large},
      {{"live", "commune", "bob"}, "INVALID_BODY: the commune on standard input is " + too_large},
      {{"live", "amend-signoff", "bob"},
       "INVALID_BODY: the amendment on standard input is " + too_large},
      {{"new-alarm", "bob", "+1h"}, "NEW-ALARM-INVALID: stdin read failed: " + too_large},
      {{"new-alarm", "bob", "+1h", "--message-file", "/dev/zero"},
       "NEW-ALARM-INVALID: cannot read message file /dev/zero: " + too_large},
      {{"live", "signoff", "bob", "--message-file", "-"},
       "INVALID_ARG: cannot read message file -: " + too_large},
      {{"live", "signoff", "bob", "--message-file", "/dev/zero"},
       "INVALID_ARG: cannot read message file /dev/zero: " + too_large},
  };
  bool sanitized = testing_support::machine_scale::sanitized();
  for (const auto& [args, line] : rows) {
    auto o = with_stdin("");
    o.stdin_file = "/dev/zero";
    o.timeout = testing_support::machine_scale::hang_bound(std::chrono::seconds(30));
    if (!sanitized) o.address_space = size_t{1} << 30;
    auto r = testing_support::run_vell_measured(args, o);
    std::string name = args[0] + " " + args[1];
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, line + "\n") << name;
    // The bound and the copy its growth makes; an unbounded read takes
    // gigabytes. Under the sanitizers their shadow counts in the peak too.
    if (!sanitized) {
      EXPECT_LT(r.peak_kib, 100 * 1024) << name;
    }
  }
  EXPECT_FALSE(fs::exists(home / "vellary" / "bob" / "spool.db"));
  EXPECT_FALSE(fs::exists(home / "pulses" / "bob.json"));
}

// Each command that reads a message gives the same reason for the same
// input, on standard input or in a file it names: a text that is not UTF-8,
// and one a byte past the bound.
TEST_F(SendBinary, EveryReaderOfAMessageGivesTheSameReason) {
  const fs::path bad = t.path() / "bad.txt";
  const fs::path large = t.path() / "large.txt";
  std::ofstream(bad) << "caf\xe9";
  std::ofstream(large) << std::string((size_t{16} << 20) + 1, 'x');
  const std::pair<std::vector<std::string>, std::string> readers[] = {
      {{"send", "bob"}, "INVALID_BODY: the message on standard input is "},
      {{"live", "commune", "bob"}, "INVALID_BODY: the commune on standard input is "},
      {{"live", "amend-signoff", "bob"}, "INVALID_BODY: the amendment on standard input is "},
      {{"new-alarm", "bob", "+1h"}, "NEW-ALARM-INVALID: stdin read failed: "},
      {{"new-alarm", "bob", "+1h", "--message-file", "FILE"},
       "NEW-ALARM-INVALID: cannot read message file FILE: "},
      {{"live", "signoff", "bob", "--message-file", "-"},
       "INVALID_ARG: cannot read message file -: "},
      {{"live", "signoff", "bob", "--message-file", "FILE"},
       "INVALID_ARG: cannot read message file FILE: "},
  };
  for (const auto& [file, why] : {std::pair{bad, "not valid UTF-8"},
                                  std::pair{large, "too large (over 16 MiB)"}}) {
    for (auto [args, line] : readers) {
      std::replace(args.begin(), args.end(), std::string("FILE"), file.string());
      if (auto at = line.find("FILE"); at != std::string::npos) line.replace(at, 4, file.string());
      auto o = with_stdin("");
      o.stdin_file = file.string();
      auto r = run_vell(args, o);
      std::string name = args[0] + " " + args[1] + " " + args.back();
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(r.err, line + why + "\n") << name;
    }
  }
  EXPECT_FALSE(fs::exists(home / "vellary" / "bob" / "spool.db"));
  EXPECT_FALSE(fs::exists(home / "pulses" / "bob.json"));
}

TEST_F(SendBinary, AnInterruptedRingLeavesNoPerchBehind) {
  for (int sig : {SIGINT, SIGTERM}) {
    testing_support::RunResult ring;
    std::thread asker([&] { ring = run_vell({"ring", "bob", "alice"}, with_stdin("anyone?")); });
    // The one-off perch is up once its listener is registered.
    std::optional<std::string> me;
    testing_support::eventually([&] {
      auto db = common::registry::open_registry(home / "vellary");
      if (!db) return false;
      auto st = db->prepare("SELECT id, pid FROM agents WHERE id LIKE 'alice-ring-%'");
      if (st && *st->step()) {
        me = st->column_text(0);
        ::kill(static_cast<pid_t>(st->column_int(1)), sig);
      }
      return me.has_value();
    });
    asker.join();
    ASSERT_TRUE(me);
    EXPECT_EQ(ring.status, 1) << sig;
    EXPECT_EQ(ring.err, "RING_INTERRUPTED: stopped before bob answered\n") << sig;
    EXPECT_FALSE(fs::exists(home / "vellary" / *me)) << sig;
    EXPECT_FALSE(common::registry::lookup_address(*me, home / "vellary")) << sig;
  }
}

// A session killed outright leaves its background commands running under
// init. Its Self's listener ends with it, so that the Self goes offline and
// what is sent to it waits in the spool for the next session.
TEST_F(SendBinary, ALiveListenerEndsWithItsKilledSession) {
  fs::path claude = t.path() / "claude";
  testing_support::write_file(claude,
                              "#!/bin/sh\nsh -c '\"$VELL\" poll me listen --live' >/dev/null 2>&1 &\n"
                              "while :; do sleep 1; done\n");
  fs::permissions(claude, fs::perms::owner_all);
  auto session = testing_support::Child::start({claude.string()},
                                               {.env = {{"VELL", testing_support::vell_binary()}},
                                                .stdin_file = "/dev/null",
                                                .cwd = t.path().string(),
                                                .out = testing_support::Output::Null,
                                                .err = testing_support::Output::Null,
                                                .own_group = true});
  ASSERT_TRUE(session);
  auto listener = [&]() -> std::optional<uint32_t> {
    auto info = common::types::read_info_at(home / "vellary" / "me");
    if (!info || info->parent_pid != static_cast<uint32_t>(session.pid())) return std::nullopt;
    return info->pid.as_number();
  };
  ASSERT_TRUE(testing_support::eventually([&] {
    return listener() && common::registry::lookup_address("me", home / "vellary");
  }));
  uint32_t poll = *listener();
  // Only the session: its listener must see the end for itself.
  ASSERT_TRUE(session.signal_alone(SIGKILL));
  ASSERT_TRUE(session.wait());

  bool ended = testing_support::eventually([&] { return !common::proc::is_process_alive(poll); });
  if (!ended) (void)run_vell({"stop", "--all"}, with_stdin(""));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(common::registry::lookup_address("me", home / "vellary"));
  auto listed = run_vell({"list", "--all"}, with_stdin(""));
  EXPECT_NE(listed.out.find("LIVE:me (offline)"), std::string::npos) << listed.out;
  auto sent = run_vell({"send", "me", "tester"}, with_stdin("after the kill"));
  EXPECT_EQ(sent.out, "Sent to me (spooled)\n") << sent.err;
  EXPECT_EQ(drained("me"), std::vector<std::string>{"__REPLY_TO__:tester\nafter the kill"});
}

}  // namespace
