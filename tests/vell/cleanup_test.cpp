// cleanup-session through the built binary: which perches end and how, and
// that no process but the session's own `vell` is ever signalled.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "support/child.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/cleanup.h"

namespace {

using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::write_file;
namespace fs = std::filesystem;

// Standard output is thrown away, while standard error stays on the test's own, so what a failing
// child says there still shows up in the test log.
testing_support::Child start(const std::vector<std::string>& argv) {
  return testing_support::Child::start(argv, {.out = testing_support::Output::Null,
                                              .err = testing_support::Output::Inherit,
                                              .in = testing_support::Input::Inherit});
}

// Whether our child has ended, reaping it then; waits up to `limit`.
bool ended(testing_support::Child& child, std::chrono::milliseconds limit) {
  return child.wait(limit).has_value();
}

class Cleanup : public testing::Test {
 protected:
  // Writes a perch with three traces: its record, its `ready` marker and one queued message. A
  // test reads from which of them remain whether the perch was left alone, stopped or deleted. The
  // id is not derived from `folder`, so the caller has to keep the two in step, as in `flat("p") /
  // "nested/p-w1"` with id `p-w1`.
  fs::path perch(const fs::path& folder, const std::string& id, PerchState state, PidValue pid,
                 const std::string& session = "S") {
    auto info = InfoJson::make(id, "listen", 0, session, state, std::nullopt, std::nullopt);
    info.pid = std::move(pid);
    write_file(folder / "info.json", common::types::to_text(info));
    write_file(folder / "ready", "");
    write_file(folder / "inbox/a.msg", "x");
    return folder;
  }
  fs::path flat(const std::string& id) { return home_ / "vellary" / id; }
  // Runs the command with "S" as its argument by default. For `session_env`, nullopt stands for no
  // variable and "" for one that is set but empty; SessionIdSources depends on the difference.
  testing_support::RunResult clean(std::vector<std::string> args = {"S"},
                                   std::optional<std::string> session_env = std::nullopt) {
    args.insert(args.begin(), "cleanup-session");
    return testing_support::run_vell(
        args, {.env = {{"VELL_SESSION_ID", session_env}}});
  }
  // Sorted, so that a test does not depend on the order in which perches are cleaned. Text after
  // the last newline is dropped: "b\na\nc" gives a and b.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The expected line byte for byte: the escape for cyan, a heavy cross in UTF-8, the text, then
  // the reset.
  static std::string status_line(const std::string& name) {
    return "\x1b[36m\xE2\x9C\x96 CLEANED:" + name + " (session cleanup)\x1b[0m";
  }

  // Must stay above `home_`: members are initialized in the order they are declared, and `home_`
  // takes its path from this one.
  testing_support::FreshHome dir_;
  fs::path home_ = dir_.path();
};

TEST_F(Cleanup, EachKindOfPerchOfTheSession) {
  perch(flat("p"), "p", PerchState::Live, PidValue::text("BUSY"));
  // As a target for kill(), 0 means the caller's whole process group, so this worker has to be
  // cleaned without its pid being used.
  perch(flat("p") / "nested/p-w1", "p-w1", PerchState::Working, PidValue::number(0));
  perch(flat("p") / "nested/p-psyche", "p-psyche", PerchState::Psyche, PidValue::number(1));
  perch(flat("huge"), "huge", PerchState::Listener, PidValue::number(4294967295u));
  // These two belong to session S2. Their `ready` markers must survive the cleaning of S.
  perch(flat("other"), "other", PerchState::Listener, PidValue::text("BUSY"), "S2");
  perch(flat("other-psyche"), "other-psyche", PerchState::Psyche, PidValue::text("BUSY"), "S2");
  // A record this version cannot read (a newer state) still holds queued
  // messages and the agent's psyche: it is stopped, never deleted.
  write_file(flat("newer") / "info.json", R"({"vell_id":"newer","session_id":"S","state":"dreaming"})");
  write_file(flat("newer") / "ready", "");
  ASSERT_TRUE(common::spool::spool_message("newer", "bob", "keep me", home_ / "vellary"));
  write_file(flat("newer") / "nested/newer-psyche/info.json", R"({"session_id":"S","state":"x"})");
  write_file(flat("newer") / "nested/newer-psyche/ready", "");
  // Names session S too, but with a space after the colon and with neither id nor state. It is
  // expected to keep its `ready` marker and to get no status line.
  write_file(flat("spaced") / "info.json", R"({"session_id": "S"})");
  write_file(flat("spaced") / "ready", "");
  write_file(home_ / "vellary/.session-cache", R"({"S":"p"})");

  auto r = clean();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Sorting puts `p` before `p-w1` because the space after the name is a smaller byte than the
  // hyphen. The psyches and the perches of S2 must not appear here.
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{status_line("huge"), status_line("newer"),
                                                     status_line("p"), status_line("p-w1")}));
  // The worker's folder goes entirely. Its parent `p` loses only its marker and its queued message
  // and keeps its record, and the psyche beside the worker stays ready.
  EXPECT_FALSE(fs::exists(flat("p") / "nested/p-w1"));
  EXPECT_FALSE(fs::exists(flat("p") / "ready"));
  EXPECT_FALSE(fs::exists(flat("p") / "inbox/a.msg"));
  EXPECT_TRUE(fs::exists(flat("p") / "info.json"));
  EXPECT_TRUE(fs::exists(flat("p") / "nested/p-psyche/ready"));
  EXPECT_TRUE(fs::exists(flat("other") / "ready"));
  EXPECT_TRUE(fs::exists(flat("other-psyche") / "ready"));
  EXPECT_TRUE(fs::exists(flat("spaced") / "ready"));
  EXPECT_FALSE(fs::exists(flat("huge") / "ready"));
  EXPECT_FALSE(fs::exists(flat("newer") / "ready"));
  EXPECT_TRUE(fs::exists(flat("newer") / "info.json"));
  EXPECT_TRUE(fs::exists(flat("newer") / "nested/newer-psyche/ready"));
  // The -1 keeps a count that could not be read apart from a spool that was emptied.
  EXPECT_EQ(common::spool::pending_count("newer", home_ / "vellary").value_or(-1), 1);
  EXPECT_FALSE(fs::exists(home_ / "vellary/.session-cache"));
}

TEST_F(Cleanup, ARecycledPidIsLeftAlone) {
  // A live process that is not `vell` but whose pid stands in the record, as happens when the
  // system hands an ended poll's number to another program.
  auto sleeper = start({"/bin/sleep", "30"});
  perch(flat("gone"), "gone", PerchState::Listener,
        PidValue::number(static_cast<uint32_t>(sleeper.pid())));
  auto r = clean();
  EXPECT_EQ(r.err, status_line("gone") + "\n");
  // The perch is cleaned but the process must live on. The wait gives a wrongly sent signal time
  // to take effect; with no wait the check could pass too early.
  EXPECT_FALSE(ended(sleeper, std::chrono::milliseconds(300)));
  sleeper.kill();
  EXPECT_TRUE(ended(sleeper, testing_support::machine_scale::hang_bound(std::chrono::seconds(30))));
}

TEST_F(Cleanup, ARealPollEndsAndUnregisters) {
  auto poll = start({testing_support::vell_binary(), "poll", "talker", "--session-id", "S"});
  // The poll registers some time after it starts. Cleaning before that could find nothing to end,
  // and the test would fail for the wrong reason.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return common::registry::lookup_address("talker", home_ / "vellary").has_value(); }));
  auto r = clean();
  EXPECT_EQ(r.err, status_line("talker") + "\n");
  EXPECT_TRUE(ended(poll, testing_support::machine_scale::hang_bound(std::chrono::seconds(30))));
  // Ending the process is not enough: its address must be gone from the registry as well.
  EXPECT_FALSE(common::registry::lookup_address("talker", home_ / "vellary"));
  EXPECT_FALSE(fs::exists(flat("talker") / "ready"));
}

TEST_F(Cleanup, SessionIdSources) {
  // A perch whose session id is itself empty, so an empty id given to the command would match it
  // if empty ids were compared like others.
  perch(flat("a"), "a", PerchState::Listener, PidValue::text("BUSY"), "");
  // The cache file shows whether a cleanup went ahead: it survives the calls with an empty id and
  // is gone after the call with a fresh one.
  write_file(home_ / "vellary/.session-cache", "{}");
  auto empty = clean({""});
  EXPECT_EQ(empty.err, "");
  EXPECT_TRUE(fs::exists(home_ / "vellary/.session-cache"));
  // A variable that is set but empty counts as an empty id, not as an absent one, so no fresh id
  // is made up.
  EXPECT_EQ(clean({}, "").err, "");
  EXPECT_TRUE(fs::exists(home_ / "vellary/.session-cache"));
  // Neither argument nor variable: a fresh id that nothing holds.
  auto none = clean({});
  EXPECT_EQ(none.err, "");
  EXPECT_FALSE(fs::exists(home_ / "vellary/.session-cache"));
  EXPECT_TRUE(fs::exists(flat("a") / "ready"));
  perch(flat("b"), "b", PerchState::Listener, PidValue::text("BUSY"), "FROM-ENV");
  EXPECT_EQ(clean({}, "FROM-ENV").err, status_line("b") + "\n");
}

TEST(TerminatePid, RefusesWhatIsNotOurs) {
  // A child of this test, in its process group, which keeps what reaches it
  // pending: 0 (our process group) and 4294967295 (as a pid_t -1: every
  // process) would reach it if they were signalled, and so would its own
  // id, which names no `vell`.
  testing_support::SignalWitness witness;
  // This test keeps a SIGTERM sent to it pending as well, while it asks.
  sigset_t term, before;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &before);
  // 2147483648 turns negative as a 32-bit pid_t, and kill() takes negative numbers as process
  // groups. 1 is the system's first process.
  for (uint32_t pid : {0u, 1u, static_cast<uint32_t>(::getpid()), 2147483648u, 4294967295u,
                       static_cast<uint32_t>(witness.pid())}) {
    vell::cleanup::terminate_pid(pid, "x");
    EXPECT_FALSE(witness.signalled()) << pid;
    sigset_t pending;
    ::sigpending(&pending);
    // With SIGTERM blocked, one sent to this process shows up here as pending instead of ending
    // the test run.
    EXPECT_FALSE(::sigismember(&pending, SIGTERM)) << pid;
  }
  // A zero timeout takes what is pending without waiting. This must come before the old mask is
  // restored, or a leftover SIGTERM would be delivered then and end the test process.
  const timespec now{};
  while (::sigtimedwait(&term, nullptr, &now) == SIGTERM) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
