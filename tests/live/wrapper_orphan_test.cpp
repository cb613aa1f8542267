// The wrapper whose Self has gone: the liveness of the Self, the waited-for
// summariser, the grace period and the psyche's final session; in process
// with a recording stand-in for the summariser, and end to end with the
// built wrapper and a `sleep` as the Self's session.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "common/proc.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/orphan.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/wrapper_binary.h"

namespace {

namespace fs = std::filesystem;
namespace orphan = live::wrapper::orphan;
namespace proc = common::proc;
namespace types = common::types;
using testing_support::FakeClaude;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using Json = FakeClaude::Json;
using namespace std::chrono_literals;

const std::string ORPHAN_UUID = "dddddddd-1111-4222-8333-444444444444";

using testing_support::dead_pid;

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// Writes the Self's perch: `info.json` (unless `info` is empty) and `ready`.
void write_self(const std::optional<std::string>& info, bool ready, const std::string& id = "a") {
  fs::path dir = common::vellary::perch_dir(id);
  fs::create_directories(dir);
  if (info) write_file(dir / "info.json", *info);
  if (ready) write_file(dir / "ready", "");
  else fs::remove(dir / "ready");
}

std::string info_text(std::optional<uint32_t> parent, types::PidValue pid, std::string session) {
  auto info = types::InfoJson::make("a", "live", 0, std::move(session), types::PerchState::Live,
                                    parent, std::nullopt);
  info.pid = std::move(pid);
  return types::to_text(info);
}

// `text`, a record, with `keys` added after its last key.
std::string with_keys(std::string text, const std::string& keys) {
  return text.insert(text.size() - 1, "," + keys);
}

// A grace, in whole seconds, in which a case brings the Self back: `base` on
// a fast machine, grown with the slowness like any bound on a hang.
std::string scaled_grace(std::chrono::seconds base) {
  auto bound = testing_support::machine_scale::hang_bound(base);
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count());
}

uint64_t own_start() { return proc::process_start_time(own_pid()).value_or(0); }

class OrphanHome : public testing_support::wrapper_binary::WrapperInProcess {
 protected:
  ScopedEnv grace{"VELL_TEST_ORPHAN_GRACE_SECS", "1"};
  fs::path args_file = tmp / "summariser-args";
  const std::string psyche_uuid = "eeeeeeee-1111-4222-8333-444444444444";

  void SetUp() override {
    // Stands in for `vell`: records the summariser's arguments.
    fs::path script = tmp / "summariser";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                           "'\necho out\necho errs >&2\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);
    state.use_exe(script);
    fake.know_session(psyche_uuid);
    testing_support::wrapper_binary::use_session(state, psyche_uuid);
    fake.script(Json::array({{{"stdout", "goodbye"}}}));
    write_file(common::vellary::ready_file("a-psyche"), "");
  }
  bool psyche_spool_empty() const {
    return common::spool::peek_all("a-psyche", common::vellary::vellary_dir())
        .value_or(std::vector<common::spool::SpoolRow>{})
        .empty();
  }
};

TEST_F(OrphanHome, LivenessOfTheSelf) {
  struct Case {
    std::string name;
    std::optional<std::string> info;
    bool ready;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"no ready", info_text(own_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), false, true},
      {"session alive", info_text(own_pid(), types::PidValue::number(dead_pid()), ORPHAN_UUID), true, false},
      // The listener's pid is not consulted once the session is known.
      {"session dead", info_text(dead_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true, true},
      {"BUSY, no session", info_text(std::nullopt, types::PidValue::text("BUSY"), ORPHAN_UUID), true, false},
      {"listener alive", info_text(std::nullopt, types::PidValue::number(own_pid()), ORPHAN_UUID), true, false},
      {"listener dead", info_text(std::nullopt, types::PidValue::number(dead_pid()), ORPHAN_UUID), true, true},
      // Pid 1 (a recorder that had lost its parent) is no session that
      // could end: the listener decides, and without one nobody is left.
      {"BUSY, session pid 1", info_text(1, types::PidValue::text("BUSY"), ORPHAN_UUID), true, true},
      {"listener alive, session pid 1", info_text(1, types::PidValue::number(own_pid()), ORPHAN_UUID), true,
       false},
      {"listener dead, session pid 1", info_text(1, types::PidValue::number(dead_pid()), ORPHAN_UUID), true,
       true},
      {"garbled info.json", std::string("{not json"), true, false},
      // The recorded start tells the session apart from a later process
      // that was given its id: only the first keeps the Self.
      {"session alive, its start recorded",
       with_keys(info_text(own_pid(), types::PidValue::text("BUSY"), ORPHAN_UUID),
                 "\"parent_start\":" + std::to_string(own_start())),
       true, false},
      {"session's id given to a later process",
       with_keys(info_text(own_pid(), types::PidValue::text("BUSY"), ORPHAN_UUID),
                 "\"parent_start\":" + std::to_string(own_start() + 1)),
       true, true},
      {"listener's id given to a later process",
       with_keys(info_text(std::nullopt, types::PidValue::number(own_pid()), ORPHAN_UUID),
                 "\"pid_start\":" + std::to_string(own_start() + 1)),
       true, true},
      // Counted in a pid namespace that no process seen from here is in.
      {"session of another pid namespace",
       with_keys(info_text(own_pid(), types::PidValue::text("BUSY"), ORPHAN_UUID),
                 "\"parent_start\":" + std::to_string(own_start()) + ",\"pid_ns\":1"),
       true, true},
  };
  for (const auto& c : cases) {
    write_self(c.info, c.ready);
    EXPECT_EQ(orphan::self_is_gone("a"), c.gone) << c.name;
  }
  fs::remove(common::vellary::perch_dir("a") / "info.json");
  EXPECT_FALSE(orphan::self_is_gone("a")) << "ready without info.json";
}

// A pid namespace of its own whose pid 1 (a `sleep`) runs while the object
// lives; none where no namespace may be made.
class OtherPidNamespace {
 public:
  explicit OtherPidNamespace(const fs::path& dir) {
    fs::path file = dir / "other-ns";
    child_ = testing_support::Child::start(
        {"unshare", "-p", "-f", "--kill-child", "--mount-proc", "sh", "-c",
         "readlink /proc/self/ns/pid > '" + file.string() + "'; exec sleep 300"},
        {.own_group = true});
    if (!child_) return;
    testing_support::eventually([&] { return read_file(file).ends_with("]\n"); }, 10s);
    std::string text = read_file(file);  // pid:[INODE]
    if (auto open = text.find('['); open != std::string::npos) {
      inode_ = std::stoull(text.substr(open + 1));
    }
  }
  ~OtherPidNamespace() {
    child_.kill();
    (void)child_.wait();
  }
  std::optional<uint64_t> inode() const { return inode_; }

 private:
  testing_support::Child child_;
  std::optional<uint64_t> inode_;
};

// One record, one answer: `vellary::liveness`, the listing's online or
// offline (`list --all` of the built binary) and the wrapper's orphan check
// judge each row alike. Online is listed online; NotReady and SessionEnded
// end the psyche; a record that does not read is not listed and leaves it.
TEST_F(OrphanHome, TheListingAndTheOrphanCheckJudgeEachRecordAlike) {
  using common::vellary::Liveness;
  const std::string start = std::to_string(own_start());
  const std::string marks = "\"boot_id\":\"" + proc::current_boot_id().value_or("") +
                            "\",\"pid_ns\":" + std::to_string(proc::own_pid_namespace().value_or(0));
  auto busy = [&](std::optional<uint32_t> session, const std::string& keys) {
    return with_keys(info_text(session, types::PidValue::text("BUSY"), ORPHAN_UUID), keys);
  };
  auto listening = [&](std::optional<uint32_t> session, uint32_t listener, const std::string& keys) {
    return with_keys(info_text(session, types::PidValue::number(listener), ORPHAN_UUID), keys);
  };
  struct Case {
    std::string name;
    std::optional<std::string> info;
    bool ready;
    Liveness liveness;
  };
  std::vector<Case> cases = {
      {"no ready", busy(own_pid(), marks), false, Liveness::NotReady},
      {"record that does not read", std::string("{not json"), true, Liveness::Unreadable},
      {"every mark present", listening(own_pid(), own_pid(), "\"parent_start\":" + start + ",\"pid_start\":" +
                                                                 start + "," + marks),
       true, Liveness::Online},
      {"every mark absent", listening(own_pid(), own_pid(), "\"z\":0"), true, Liveness::Online},
      {"marks null", busy(own_pid(), "\"parent_start\":null,\"pid_start\":null,\"boot_id\":null,\"pid_ns\":null"),
       true, Liveness::Online},
      {"listener ended, session lives", listening(own_pid(), dead_pid(), marks), true,
       Liveness::ListenerGone},
      {"session ended, listener runs", listening(dead_pid(), own_pid(), marks), true,
       Liveness::SessionEnded},
      {"nobody listens, no session", busy(std::nullopt, marks), true, Liveness::Online},
      {"listener ended, no session", listening(std::nullopt, dead_pid(), marks), true,
       Liveness::SessionEnded},
      {"session pid 1, nobody listens", busy(1, marks), true, Liveness::SessionEnded},
      {"session pid 1, listener runs", listening(1, own_pid(), marks), true, Liveness::Online},
      {"session start a text", busy(own_pid(), "\"parent_start\":\"abc\""), true, Liveness::Online},
      {"session start negative", busy(own_pid(), "\"parent_start\":-1"), true, Liveness::Online},
      {"session start 1e30", busy(own_pid(), "\"parent_start\":1e30"), true, Liveness::Online},
      {"session start 2^64", busy(own_pid(), "\"parent_start\":18446744073709551616"), true,
       Liveness::Online},
      {"listener start a list", listening(std::nullopt, own_pid(), "\"pid_start\":[1,2]"), true,
       Liveness::Online},
      {"namespace a text", busy(own_pid(), "\"pid_ns\":\"x\""), true, Liveness::Online},
      {"boot id a number", busy(own_pid(), "\"boot_id\":5"), true, Liveness::Online},
      {"garbled start of a session that ended", busy(dead_pid(), "\"parent_start\":\"abc\""), true,
       Liveness::SessionEnded},
      {"session's id given to a later process", busy(own_pid(), "\"parent_start\":" +
                                                                   std::to_string(own_start() + 1)),
       true, Liveness::SessionEnded},
      {"listener's id given to a later process",
       listening(std::nullopt, own_pid(), "\"pid_start\":" + std::to_string(own_start() + 1)), true,
       Liveness::SessionEnded},
      {"session of another boot",
       busy(own_pid(), "\"parent_start\":" + start + ",\"boot_id\":\"00000000-0000-4000-8000-000000000000\""),
       true, Liveness::SessionEnded},
      {"session of a pid namespace nobody is in", busy(own_pid(), "\"pid_ns\":1"), true,
       Liveness::SessionEnded},
  };
  // Pid 1 of a namespace that runs: init there took over the recorder.
  OtherPidNamespace other(tmp.path());
  if (auto ns = other.inode()) {
    cases.push_back({"session pid 1 of a running namespace, nobody listens",
                     busy(1, "\"pid_ns\":" + std::to_string(*ns)), true, Liveness::SessionEnded});
  }
  for (const auto& c : cases) {
    write_self(c.info, c.ready);
    EXPECT_EQ(common::vellary::liveness(common::vellary::perch_dir("a")), c.liveness) << c.name;
    auto listed = testing_support::run_vell({"list", "--all"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string line;
    std::istringstream lines(listed.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("LIVE:a")) line = l;
    }
    std::string expected = c.liveness == Liveness::Unreadable ? ""
                           : c.liveness == Liveness::Online   ? "LIVE:a"
                                                              : "LIVE:a (offline)";
    EXPECT_EQ(line, expected) << c.name << "\n" << listed.out;
    bool gone = c.liveness == Liveness::NotReady || c.liveness == Liveness::SessionEnded;
    EXPECT_EQ(orphan::self_is_gone("a"), gone) << c.name;
  }
}

TEST_F(OrphanHome, ArgumentsAndSessionId) {
  EXPECT_EQ(orphan::read_self_session_uuid_from_info("a"), std::nullopt);
  write_self(info_text(own_pid(), types::PidValue::number(own_pid()), ""), true);
  EXPECT_EQ(orphan::read_self_session_uuid_from_info("a"), std::nullopt);
  write_self(info_text(own_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true);
  EXPECT_EQ(orphan::read_self_session_uuid_from_info("a"), ORPHAN_UUID);
}

// The summariser's ids stand behind `--` when one reads like an option, as
// on every other command line that starts a copy of ourselves.
TEST_F(OrphanHome, SummariserArgumentsOfEachId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "_echo-commune\n--force\n" + ORPHAN_UUID + "\na\na-psyche\n"},
      {"-y", "_echo-commune\n--force\n--\n" + ORPHAN_UUID + "\n-y\n-y-psyche\n"},
  };
  for (const auto& [id, words] : cases) {
    auto other = live::wrapper::WrapperState::create(id, 0, 1, id + "-psyche-g1");
    other.use_exe(state.exe());
    testing_support::wrapper_binary::use_session(other, psyche_uuid);
    fs::remove(args_file);
    write_self(info_text(dead_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true, id);
    EXPECT_TRUE(orphan::check_orphan(other)) << id;
    EXPECT_EQ(read_file(args_file), words) << id;
  }
}

TEST_F(OrphanHome, AliveSelfCostsNothing) {
  write_self(info_text(own_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true);
  EXPECT_FALSE(orphan::check_orphan(state));
  EXPECT_FALSE(fs::exists(args_file));
  EXPECT_EQ(log(), "");
}

TEST_F(OrphanHome, GoneSelfGetsItsSummaryThenTheFinalSession) {
  write_self(info_text(dead_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true);
  EXPECT_TRUE(orphan::check_orphan(state));
  EXPECT_EQ(read_file(args_file), "_echo-commune\n--force\n" + ORPHAN_UUID + "\na\na-psyche\n");
  EXPECT_TRUE(logged("[ECHO-FIRE] orphan-path: exit=3 stdout_bytes=4 stderr_bytes=5")) << log();
  // The summary comes before the grace period, the final run after it.
  std::string l = log();
  EXPECT_LT(l.find("orphan-path: exit="), l.find("entering grace period"));
  EXPECT_LT(l.find("entering grace period"), l.find("confirmed gone after grace period"));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json(live::wrapper::claude::resume_args(psyche_uuid)));
  std::string prompt = calls[0]["stdin"];
  EXPECT_NE(prompt.find("<EVENT type=\"init_signoff\" timestamp=\""), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("FINAL COMMUNE"), std::string::npos) << prompt;
  EXPECT_TRUE(logged("Final psyche invocation complete, wrapper exiting"));
  // Run, not sent: no envelope waits for a later wrapper.
  EXPECT_TRUE(psyche_spool_empty());
}

TEST_F(OrphanHome, RoadsWithoutASummaryOrAPsyche) {
  struct Case {
    std::string name;
    std::string session;
    fs::path exe;
    bool psyche_ready;
    std::string line;
    size_t runs;
    bool summarised;
  };
  const std::vector<Case> cases = {
      {"no session id", "", state.exe(), true,
       "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune", 1, false},
      {"not a uuid", "../../x", state.exe(), true,
       "[ECHO-FIRE] orphan-path: Self info.json.session_id is not a uuid; skipping echo-commune", 1,
       false},
      {"no executable", ORPHAN_UUID, tmp / "missing", true, "[ECHO-FIRE] orphan-path: spawn FAILED: ", 1,
       false},
      {"psyche down", ORPHAN_UUID, state.exe(), false, "[ECHO-FIRE] orphan-path: exit=3", 0, true},
  };
  for (const auto& c : cases) {
    fs::remove(args_file);
    fs::remove(state.log().path());
    fs::remove(fake.dir() / "calls.jsonl");
    state.use_exe(c.exe);
    write_self(info_text(std::nullopt, types::PidValue::number(dead_pid()), c.session), true);
    if (!c.psyche_ready) fs::remove(common::vellary::ready_file("a-psyche"));
    EXPECT_TRUE(orphan::check_orphan(state)) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log();
    EXPECT_TRUE(logged("confirmed gone after grace period")) << c.name;
    EXPECT_EQ(fake.calls().size(), c.runs) << c.name;
    EXPECT_EQ(fs::exists(args_file), c.summarised) << c.name;
  }
  EXPECT_TRUE(psyche_spool_empty());
}

TEST_F(OrphanHome, SelfBackWithinTheGraceKeepsThePsyche) {
  // Long enough for the Self to come back in, however loaded the machine
  // (the case sleeps all of it: the Self is looked at again only at its end).
  ScopedEnv longer("VELL_TEST_ORPHAN_GRACE_SECS", scaled_grace(5s).c_str());
  write_self(info_text(dead_pid(), types::PidValue::number(dead_pid()), ORPHAN_UUID), false);
  std::thread back([&] {
    testing_support::eventually([&] { return logged("entering grace period"); });
    write_self(info_text(own_pid(), types::PidValue::number(own_pid()), ORPHAN_UUID), true);
  });
  EXPECT_FALSE(orphan::check_orphan(state));
  back.join();
  EXPECT_TRUE(logged("Self parent recovered during grace period, continuing normally")) << log();
  EXPECT_TRUE(fs::exists(args_file));  // the summary stands
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(psyche_spool_empty());
}

// End to end: the Self's session is a `sleep`; killing it orphans the psyche.
class OrphanBinary : public testing_support::wrapper_binary::WrapperBinary {
 protected:
  testing_support::Child self_session;

  void TearDown() override {
    self_session.kill();
    reap_sleep();
    WrapperBinary::TearDown();
  }
  void reap_sleep() { (void)self_session.wait(); }
  // A `sleep` as the Self's Claude Code session, recorded in its info.json
  // with session id ORPHAN_UUID.
  void start_self_session() {
    self_session = testing_support::Child::start({"sleep", "300"});
    fs::path file = home / "vellary" / "a" / "info.json";
    auto info = types::parse_info_json(read_file(file));
    ASSERT_TRUE(info.has_value());
    info->parent_pid = static_cast<uint32_t>(self_session.pid());
    // The record names this session by its start time too, as setup would.
    info->parent_start = proc::process_start_time(static_cast<uint32_t>(self_session.pid()));
    info->session_id = ORPHAN_UUID;
    write_file(file, types::to_text(*info));
  }
  // A wrapper of `a` polling, its Self a live session.
  void a_wrapper_with_a_self_session(const std::string& grace_secs) {
    env["VELL_TEST_ORPHAN_GRACE_SECS"] = grace_secs;
    setup("a");
    setup("a-psyche");
    start_self_session();
    start_wrapper();
    ASSERT_TRUE(calls_reach(1));
    ASSERT_GT(inner_poll(), 0);
  }
  // A wrapper of `a` whose Self's session has just been killed, and a
  // delivery that begins its next pass, where it looks at the Self.
  void orphan_a_running_wrapper(const std::string& grace_secs) {
    a_wrapper_with_a_self_session(grace_secs);
    self_session.kill();
    reap_sleep();
    ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "wake").status, 0);
  }
  size_t final_runs() {
    size_t n = 0;
    for (const auto& call : fake.calls()) {
      // The fresh session's instructions name the envelope too.
      if (call["argv"][1] != "--resume") continue;
      if (call["stdin"].get<std::string>().find("<EVENT type=\"init_signoff\"") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(OrphanBinary, KilledSessionGivesTheSummaryThenOneFinalRun) {
  fake.script(Json::array({{{"match", "wake"}, {"stdout", "awake"}}}));
  orphan_a_running_wrapper("2");
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(count_in_log("[ECHO-FIRE] orphan-path: _echo-commune --force " + ORPHAN_UUID + " a a-psyche"), 1u)
      << log();
  EXPECT_EQ(count_in_log("[ECHO-FIRE] orphan-path: exit="), 1u);
  // The summariser itself ran on the Self's session, forced, not forwarded.
  EXPECT_NE(read_file(home / "logs" / "echo-a.log")
                .find("[ECHO] session=" + ORPHAN_UUID.substr(0, 8) + " force=1 forward=0 "),
            std::string::npos);
  EXPECT_EQ(count_in_log("orphan confirmed, breaking inner-poll loop"), 1u);
  EXPECT_EQ(final_runs(), 1u);
  EXPECT_EQ(fake.calls().back()["argv"], Json(live::wrapper::claude::resume_args(session_uuid())));
  EXPECT_EQ(drain("a-psyche").find("init_signoff"), std::string::npos);
}

TEST_F(OrphanBinary, SelfBackWithinTheGraceKeepsThePsyche) {
  fake.script(Json::array({{{"match", "again"}, {"stdout", "[REPLY]still here[/REPLY]"}}}));
  // Long enough to come back in, however loaded the machine (the wrapper
  // looks at the Self again only at its end).
  orphan_a_running_wrapper(scaled_grace(5s));
  ASSERT_TRUE(log_has("entering grace period")) << log();
  start_self_session();  // the Self is back: a new session
  ASSERT_TRUE(log_has("Self parent recovered during grace period, continuing normally")) << log();
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "again").status, 0);
  ASSERT_TRUE(log_has("[MARKER] REPLY to bob: ")) << log();
  EXPECT_EQ(wait_wrapper(100ms), -1);  // still running
  EXPECT_EQ(final_runs(), 0u);
}

// The Self's end does not cut the psyche's run short: its answer still goes
// on (the REPLY to its sender, the NOTIFY to the Self's spool), and then the
// wrapper takes the orphan road, whose final run comes after it.
TEST_F(OrphanBinary, SelfEndDuringARunLetsItAnswerFirst) {
  fs::path ended = tmp / "self-ended";
  fake.script(Json::array({{{"match", "ANSWER-ME"}, {"wait_for", ended.string()},
                            {"stdout", "[REPLY]to bob[/REPLY]\n[NOTIFY]to the self[/NOTIFY]"}}}));
  a_wrapper_with_a_self_session("1");
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "ANSWER-ME").status, 0);
  ASSERT_TRUE(calls_reach(2));
  self_session.kill();
  reap_sleep();
  testing_support::write_file(ended, "");
  ASSERT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(count_in_log("[PULSE-RECOVERY]"), 0u) << log();
  EXPECT_EQ(drain("bob"), "<EVENT type=\"msg\" from=\"a-psyche\">to bob</EVENT>\n");
  EXPECT_EQ(drain("a"), "<EVENT type=\"msg\" from=\"a-psyche\">to the self</EVENT>\n");
  EXPECT_EQ(count_in_log("orphan confirmed, breaking inner-poll loop"), 1u) << log();
  EXPECT_EQ(final_runs(), 1u);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);  // init, the message, the final run
  EXPECT_NE(calls[2]["stdin"].get<std::string>().find("<EVENT type=\"init_signoff\""),
            std::string::npos);
  EXPECT_EQ(drain("a-psyche").find("ANSWER-ME"), std::string::npos);  // not given back
}

// A run that never ends by itself ends at its bound; with the Self gone it
// is not retried, the delivery waits in the psyche's spool, and the wrapper
// takes the orphan road.
TEST_F(OrphanBinary, SelfEndDuringAHungRunEndsAtItsBound) {
  auto bound = std::chrono::duration_cast<std::chrono::seconds>(
      testing_support::machine_scale::hang_bound(3s));
  env["VELL_TEST_CLAUDE_RUN_SECS"] = std::to_string(bound.count());
  fake.script(Json::array({{{"match", "HANG-ME"}, {"delay_ms", 100000000}}}));
  a_wrapper_with_a_self_session("1");
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "HANG-ME").status, 0);
  ASSERT_TRUE(calls_reach(2));
  self_session.kill();
  reap_sleep();
  ASSERT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(count_in_log("[PSYCHE] run passed its limit of " + std::to_string(bound.count()) +
                         " s, killed"),
            1u)
      << log();
  EXPECT_EQ(count_in_log("[PULSE-RECOVERY]"), 0u) << log();
  EXPECT_EQ(count_in_log("orphan confirmed, breaking inner-poll loop"), 1u) << log();
  EXPECT_EQ(final_runs(), 1u);
  EXPECT_EQ(drain("a-psyche"), "<EVENT type=\"msg\" from=\"bob\">HANG-ME</EVENT>\n");
}

// The inner poll may wait a whole pulse period, or for ever with period 0:
// the end of the Self's session (its process, or its `ready`) ends that
// poll, and the wrapper takes the orphan road with no delivery to wake it.
struct SessionEnd {
  const char* name;
  uint64_t period;
  bool kill_session;  // else the Self's `ready` goes
};

class SessionEndWhilePolling : public OrphanBinary,
                               public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEndWhilePolling, EndsThePollThenTheSummaryAndOneFinalRun) {
  env["VELL_TEST_ORPHAN_GRACE_SECS"] = "1";
  setup("a");
  setup("a-psyche");
  start_self_session();
  start_wrapper(GetParam().period);
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll(), 0);
  if (GetParam().kill_session) {
    self_session.kill();
    reap_sleep();
  } else {
    fs::remove(home / "vellary" / "a" / "ready");
  }
  // A bound on a hang: before, the wrapper waited out the pulse period.
  ASSERT_EQ(wait_wrapper(testing_support::machine_scale::hang_bound(60s)), 0) << log();
  EXPECT_EQ(count_in_log("Self gone while the inner poll waited, poll ended"), 1u) << log();
  EXPECT_EQ(count_in_log("poll returned empty stdout"), 0u) << log();
  EXPECT_EQ(count_in_log("[ECHO-FIRE] orphan-path: exit="), 1u) << log();
  EXPECT_EQ(count_in_log("orphan confirmed, breaking inner-poll loop"), 1u) << log();
  EXPECT_EQ(final_runs(), 1u);
  // Asked, not killed: the poll ended through its own path (status 0).
  std::string l = log();
  auto at = l.find("inner poll waited, poll ended\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(l.find("poll exited code=", at), l.find("poll exited code=0 ", at)) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Periods, SessionEndWhilePolling,
    ::testing::Values(SessionEnd{"period1200_killed", 1200, true},
                      SessionEnd{"period0_killed", 0, true},
                      SessionEnd{"period0_ready_gone", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
