// The psyche wrapper end to end: the built `vell` in a temporary home, the
// stand-in `claude` first on PATH, real inner polls, real sends.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/time.h"
#include "live/control_messages.h"
#include "live/wrapper/claude.h"
#include "live/wrapper_state.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/wrapper_binary.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace wrapper_binary_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::machine_scale::hang_bound;
using testing_support::FakeClaude;
using testing_support::TempDir;
using Json = FakeClaude::Json;
using namespace testing_support::wrapper_binary;

const std::string SELF_UUID = "aaaaaaaa-1111-4222-8333-444444444444";


TEST_F(WrapperBinary, OneMessageRoundTrip) {
  setup("a");
  setup("a-psyche");
  ASSERT_EQ(vell({"new-alarm", "a", "+1h", "--", "stand-up"}).status, 0);
  fake.script(Json::array({
      {{"arg", "--session-id"}, {"delay_ms", 1500}, {"stdout", "ready"}},
      {{"match", "from=\"bob\">hi</EVENT>"}, {"stdout", "[REPLY]x[/REPLY]\n[NOTIFY]y[/NOTIFY]"}},
  }));
  env["VELL_SESSION_ID"] = "the-wrappers-own";
  start_wrapper();

  ASSERT_TRUE(calls_reach(1));
  auto init = fake.calls()[0];
  std::string uuid = init["argv"][2];
  EXPECT_EQ(init["argv"], Json(live::wrapper::claude::init_args(uuid)));
  EXPECT_EQ(fs::path(init["cwd"].get<std::string>()), home / "psyches" / "tracked");
  EXPECT_NE(init["stdin"].get<std::string>().find("Agent id: a\n"), std::string::npos);
  // Published while the first run still goes on (it takes 1.5 s).
  EXPECT_EQ(session_uuid(), uuid);
  EXPECT_EQ(fake.calls().size(), 1u);

  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "hi").status, 0);
  ASSERT_TRUE(calls_reach(2));
  auto run = fake.calls()[1];
  EXPECT_EQ(run["argv"], Json(live::wrapper::claude::resume_args(uuid)));
  EXPECT_FALSE(run["env"].contains("VELL_SESSION_ID"));
  EXPECT_EQ(run["env"]["VELL_SKIP_RESUME"], "1");
  std::string prompt = run["stdin"];
  EXPECT_TRUE(prompt.starts_with("[Current time: ")) << prompt;
  EXPECT_NE(prompt.find("]\n<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n"), std::string::npos);
  EXPECT_NE(prompt.find("[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]"), std::string::npos);
  EXPECT_NE(prompt.find("\"stand-up\""), std::string::npos) << prompt;

  ASSERT_TRUE(log_has("[MARKER] NOTIFY to a: "));
  EXPECT_EQ(fake.calls().size(), 2u);  // one run for the one message
  EXPECT_EQ(drain("bob"), "<EVENT type=\"msg\" from=\"a-psyche\">x</EVENT>\n");
  EXPECT_EQ(drain_delivery("a"), "<EVENT type=\"msg\" from=\"a-psyche\">y</EVENT>\n");
  // The run's row follows its answer.
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = testing_support::read_file(home / "psyches/tracked/agents/a/sessions.log");
    return rows.find("\"session_uuid\":\"" + uuid + "\",\"trigger\":\"pulse\"") !=
           std::string::npos;
  })) << rows;
  // The log holds whole prompts and answers: the user's alone.
  auto perms = fs::status(home / "logs" / "psyche-a.log").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WrapperBinary, SelfAsksItsPsycheAndPollsTheAnswer) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "what next"}, {"stdout", "[REPLY]\nship it\n[/REPLY]"}}}));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "what next").status, 0);
  auto polled = eventually([&] {
    return vell({"poll", "a", "--once", "--timeout", "200", "--pulse-interval", "1"}).out ==
           "<EVENT type=\"msg\" from=\"a-psyche\">ship it</EVENT>\n";
  });
  EXPECT_TRUE(polled) << log();
}

// One wrapper through a table of deliveries, in order.
TEST_F(WrapperBinary, DeliveriesThatActAndDeliveriesThatAreFed) {
  setup("a");
  setup("a-psyche");
  const std::string stale = "<EVENT type=\"init_signoff\" timestamp=\"t0\">old</EVENT>";
  ASSERT_EQ(vell({"send", "a-psyche"}, stale).status, 0);  // spooled before the wrapper
  fake.script(Json::array({
      {{"match", "echo_commune"}, {"stdout", "[REPLY]ack[/REPLY]"}},
      {{"match", "init_signoff"}, {"stdout", "[REPLY]not sent[/REPLY]\n[NOTIFY]nor this[/NOTIFY]"}},
      {{"match", "FIRE_ECHO_COMMUNE_NOW"}, {"stdout", "fed"}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  std::string u = session_uuid();
  ASSERT_TRUE(log_has("discarded 1 stale INIT_SIGNOFF(s) from spool for a-psyche"));

  // A control message: the summariser starts detached; `claude` never sees it.
  ASSERT_EQ(vell({"send", "a-psyche", "a"},
                 live::control_messages::compose_fire_echo_commune_now({SELF_UUID, true, "clear"}))
                .status,
            0);
  ASSERT_TRUE(log_has("[ECHO-FIRE] started pid="));
  EXPECT_TRUE(log_has(": _echo-commune --force --forward-to-self " + SELF_UUID + " a a-psyche"));

  // A file drop whose file is gone is forgotten, and never fed to `claude`.
  ASSERT_EQ(vell({"send", "a-psyche", "a"},
                 "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/a-commune.md\" "
                 "from=\"a\"></EVENT>")
                .status,
            0);
  ASSERT_TRUE(log_has("[FILE-DROP] dropped kind=commune path=/w/.claude/a-commune.md (file gone)"));

  // Prose naming it is an ordinary message.
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "should I send FIRE_ECHO_COMMUNE_NOW?").status, 0);
  ASSERT_TRUE(calls_reach(2));
  EXPECT_NE(fake.calls()[1]["stdin"].get<std::string>().find("should I send"), std::string::npos);

  // An echo-commune envelope names the psyche as its sender: the reply goes
  // to the Self.
  ASSERT_EQ(vell({"send", "a-psyche", "a-psyche"},
                 "<EVENT type=\"echo_commune\" from=\"a-psyche\">brief</EVENT>")
                .status,
            0);
  ASSERT_TRUE(log_has("[MARKER] REPLY to a: "));
  EXPECT_EQ(drain_delivery("a"), "<EVENT type=\"msg\" from=\"a-psyche\">ack</EVENT>\n");
  // The run's sessions.log row (which may cost a git call) waits until the
  // reply has gone on.
  ASSERT_TRUE(eventually([&] {
    std::string l = log();
    auto row = l.rfind("auto-commit: git_commit_context after resume_session_with_exit");
    return row != std::string::npos && row > l.rfind("[MARKER] REPLY to a: ");
  })) << log();

  // The signoff: one final run, nothing sent, the perch soft-stopped.
  ASSERT_EQ(vell({"send", "a-psyche"},
                 "<EVENT type=\"init_signoff\" timestamp=\"t1\">Signoff initiated by Self</EVENT>")
                .status,
            0);
  EXPECT_EQ(wait_wrapper(), 0) << log();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3]["argv"], Json(live::wrapper::claude::resume_args(u)));
  EXPECT_NE(calls[3]["stdin"].get<std::string>().find("t1"), std::string::npos);
  EXPECT_EQ(count_in_log("INIT_SIGNOFF detected"), 1u);
  EXPECT_EQ(drain("a").find("not sent"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "vellary" / "a-psyche" / "ready"));
  EXPECT_TRUE(fs::exists(home / "vellary" / "a-psyche" / "wrapper-state.json"));
}

TEST_F(WrapperBinary, ThreeKilledInnerPollsEndTheLoop) {
  setup("a");
  setup("a-psyche");
  start_wrapper();
  // A successor's pid file is not this wrapper's to remove.
  fs::path pid_file = home / "status" / ".psyche-wrapper-a.pid";
  testing_support::write_file(pid_file, "1");
  for (int i = 1; i <= 3; ++i) {
    pid_t poll = inner_poll();
    ASSERT_GT(poll, 0);
    ::kill(poll, SIGKILL);
    ASSERT_TRUE(log_has("consecutive_empty=" + std::to_string(i) + "/3")) << log();
  }
  EXPECT_EQ(wait_wrapper(), 0);
  EXPECT_TRUE(log_has("too many times in a row, exiting loop as safety backstop"));
  EXPECT_EQ(fake.calls().size(), 1u);  // the init run only
  EXPECT_EQ(testing_support::read_file(pid_file), "1");
  // The Self, still there, hears that its psyche is gone, and how to bring
  // it back in the form that holds where the plugin's path has a blank (the
  // poll escapes its quotes).
  EXPECT_EQ(drain("a"),
            "<EVENT type=\"msg\" from=\"a-psyche\">PSYCHE_DEAD: a-psyche (its wrapper gave up: "
            "3 empty inner polls in a row; run &quot;$VELL&quot; live revive -- &quot;a&quot;)"
            "</EVENT>\n");
}

TEST_F(WrapperBinary, RemovedReadyEndsTheLoopAfterThatPass) {
  setup("a");
  setup("a-psyche");
  start_wrapper();
  fs::path pid_file = home / "status" / ".psyche-wrapper-a.pid";
  testing_support::write_file(pid_file, std::to_string(wrapper.pid()));
  ASSERT_GT(inner_poll_waiting(), 0);
  fs::remove(home / "vellary" / "a-psyche" / "ready");
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "last one").status, 0);
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(fake.calls().size(), 2u);  // the message still had its run
  EXPECT_EQ(count_in_log("poll iteration"), 1u);
  EXPECT_FALSE(fs::exists(pid_file));
}

// A wrapper started by a hand-over carries on its predecessor's session, and
// a signoff that reached the spool in between is for it: no drain.
TEST_F(WrapperBinary, HandedOverWrapperKeepsTheSessionAndAWaitingSignoff) {
  setup("a");
  setup("a-psyche");
  const std::string u = "bbbbbbbb-1111-4222-8333-444444444444";
  fake.know_session(u);
  ASSERT_TRUE(live::wrapper_state::write_wrapper_state("a-psyche", {u, 3, common::time::now_epoch_secs() - 60}).has_value());
  ASSERT_EQ(vell({"send", "a-psyche"}, "<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>")
                .status,
            0);
  env["ZEK_WRAPPER_HANDOFF"] = "1";
  start_wrapper();
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_NE(log().find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"),
            std::string::npos);
  EXPECT_EQ(log().find("discarded"), std::string::npos);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);  // the final run, on the same session
  EXPECT_EQ(calls[0]["argv"], Json(live::wrapper::claude::resume_args(u)));
  EXPECT_EQ(session_uuid(), u);
}

// A newer install named by Claude Code's manifest takes the session over:
// the inner poll defers to the wrapper, which starts the copy's wrapper and
// steps aside without touching the perch.
TEST_F(WrapperBinary, HandsTheSessionToAnInstalledCopy) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "after the hand-off"}, {"stdout", "[NOTIFY]still me[/NOTIFY]"}}}));
  fs::path config = tmp / "config";
  env["CLAUDE_CONFIG_DIR"] = config.string();
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  std::string u = session_uuid();
  ASSERT_FALSE(u.empty());
  ASSERT_GT(inner_poll(), 0);

  fs::path install = tmp / "plugin-2.0.0";
  fs::create_directories(install);
  fs::copy_file(testing_support::vell_binary(), install / "vell");
  write_manifest(config, install);

  // The test's own polls and sends hand off too when they see the manifest.
  env["CLAUDE_CONFIG_DIR"] = (tmp / "no-config").string();
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_TRUE(log_has("HANDOFF wrapper: new pid="));
  std::string pid_text = testing_support::read_file(home / "status" / ".psyche-wrapper-a.pid");
  ASSERT_FALSE(pid_text.empty());
  pid_t successor = static_cast<pid_t>(std::stol(pid_text));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / pid_text / "exe", ec), install / "vell");
  EXPECT_TRUE(fs::exists(home / "vellary" / "a-psyche" / "ready"));

  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "after the hand-off").status, 0);
  ASSERT_TRUE(calls_reach(2)) << log();
  EXPECT_EQ(fake.calls()[1]["argv"], Json(live::wrapper::claude::resume_args(u)));
  EXPECT_EQ(session_uuid(), u);
  EXPECT_TRUE(eventually([&] { return drain("a").find("still me") != std::string::npos; }));
  EXPECT_EQ(testing_support::read_file(home / "psyches/tracked/agents/a/sessions.log")
                .find("\"trigger\":\"boot\""),
            std::string::npos);
  EXPECT_EQ(count_in_log("handoff_hydrated=true"), 1u);
  ::kill(successor, SIGTERM);
}

// A successor that finds no record starts a session of its own, and nobody
// else would write that session's boot row.
TEST_F(WrapperBinary, HandOffWithoutARecordWritesItsOwnBootRow) {
  setup("a");
  setup("a-psyche");
  env["ZEK_WRAPPER_HANDOFF"] = "1";
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  std::string u = fake.calls()[0]["argv"][2];
  EXPECT_TRUE(eventually([&] {
    return testing_support::read_file(home / "psyches/tracked/agents/a/sessions.log")
               .find("\"session_uuid\":\"" + u + "\",\"trigger\":\"boot\"") != std::string::npos;
  })) << log();
}

// The Spine brings a killed wrapper back on the same session once; a second
// death within the window stops the psyche and tells the Self.
TEST_F(WrapperBinary, SpineRestartsAKilledWrapperOnceThenStopsThePsyche) {
  env["VELL_TEST_TOUCH_SCAN_SECS"] = "1";
  setup("a");
  psyche_perch();
  start_wrapper(0);
  fs::path pid_file = home / "status" / ".psyche-wrapper-a.pid";
  testing_support::write_file(pid_file, std::to_string(wrapper.pid()));
  ASSERT_TRUE(calls_reach(1));
  std::string u = session_uuid();
  ASSERT_GT(inner_poll(), 0);

  auto boot = vell({"live", "boot-spine", "s"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_TRUE(boot.out.starts_with("Started Spine s (touch s-touch, pid ")) << boot.out;
  auto again = vell({"live", "boot-spine", "s"});
  EXPECT_TRUE(again.out.starts_with("Spine s already running (pid ")) << again.out;
  auto spine_log = [&] { return testing_support::read_file(home / "logs" / "spine-s.log"); };
  auto touch_log = [&] { return testing_support::read_file(home / "logs" / "touch-s.log"); };
  ASSERT_TRUE(eventually([&] { return touch_log().find("touch started") != std::string::npos; }));

  pid_t first = wrapper.pid();
  wrapper.kill();
  wait_wrapper();
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("restarted the wrapper of a pid=") != std::string::npos;
  })) << spine_log() << touch_log();
  std::string second_text = testing_support::read_file(pid_file);
  ASSERT_NE(second_text, std::to_string(first));
  pid_t second = static_cast<pid_t>(std::stol(second_text));
  EXPECT_TRUE(log_has("handoff_hydrated=true"));
  EXPECT_EQ(session_uuid(), u);
  EXPECT_EQ(fake.calls().size(), 1u);  // no new session was started

  ASSERT_TRUE(eventually([&] { return touch_log().find("a-psyche alive again") != std::string::npos; }))
      << touch_log();
  ::kill(second, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("a-psyche soft-stopped and a told") != std::string::npos;
  })) << spine_log();
  EXPECT_FALSE(fs::exists(home / "vellary" / "a-psyche" / "ready"));
  // A form that works where the plugin's path holds a blank (the poll
  // escapes its quotes).
  EXPECT_NE(drain("a").find(
                "PSYCHE_DEAD: a-psyche (run &quot;$VELL&quot; live revive -- &quot;a&quot;)"),
            std::string::npos);

  fs::remove(home / "vellary" / "s" / "ready");
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : processes_of(home)) {
      std::string cmdline = read_proc(pid, "cmdline");
      if (cmdline.find("_spine-wrapper") != std::string::npos ||
          cmdline.find("_touch-wrapper") != std::string::npos) {
        return false;
      }
    }
    return true;
  }, hang_bound(10s)));
  EXPECT_FALSE(fs::exists(home / "vellary" / "s-touch" / "ready"));
}

// A pid file naming a process that is no wrapper (a reused pid) is no
// wrapper: the psyche is reported and restarted, the stranger left alone.
TEST_F(WrapperBinary, SpineTakesNoStrangerForAWrapper) {
  env["VELL_TEST_TOUCH_SCAN_SECS"] = "1";
  setup("a");
  psyche_perch();
  auto stranger = testing_support::Child::start({"sleep", "60"});
  fs::path pid_file = home / "status" / ".psyche-wrapper-a.pid";
  testing_support::write_file(pid_file, std::to_string(stranger.pid()));
  ASSERT_EQ(vell({"live", "boot-spine", "s"}).status, 0);
  auto spine_log = [&] { return testing_support::read_file(home / "logs" / "spine-s.log"); };
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("restarted the wrapper of a pid=") != std::string::npos;
  })) << spine_log();
  EXPECT_TRUE(stranger.running());  // still running, never signalled
  EXPECT_NE(testing_support::read_file(pid_file), std::to_string(stranger.pid()));
  stranger.kill();
  (void)stranger.wait();
  fs::remove(home / "vellary" / "s" / "ready");
}

TEST_F(WrapperBinary, UnansweredPulseWalksTheTiersToCcs) {
  env = base_env(true);
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({
      {{"name", "ccs"}, {"match", "PULSE_TRIGGER"}, {"stdout", "[NOTIFY]from ccs[/NOTIFY]"}},
  }));
  start_wrapper(1);
  ASSERT_TRUE(log_has("tier 2 recovered: switching to ccs"));
  ASSERT_TRUE(calls_reach(5));  // init, pulse, retry, ccs, the next pulse on ccs
  std::vector<std::string> names;
  for (const auto& call : fake.calls()) names.push_back(call["name"]);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"claude", "claude", "claude", "ccs", "ccs"}));
  // Each pulse on ccs notified the Self.
  EXPECT_TRUE(drain("a").starts_with("<EVENT type=\"msg\" from=\"a-psyche\">from ccs</EVENT>\n"));
}

// A commune whose run fails is retried through the same tiers as a pulse.
TEST_F(WrapperBinary, AFailedCommuneRunIsRetried) {
  env = base_env(true);
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({
      {{"name", "claude"}, {"match", "note this"}, {"stderr", "overloaded"}, {"exit", 1},
       {"stdout", "partial"}},
      {{"name", "ccs"}, {"match", "note this"}, {"stdout", "[NOTIFY]noted[/NOTIFY]"}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_EQ(vell({"live", "commune", "a"}, "note this").status, 0);
  ASSERT_TRUE(log_has("tier 2 recovered: switching to ccs")) << log();
  EXPECT_TRUE(eventually([&] { return drain("a").find(">noted</EVENT>") != std::string::npos; }));
}

// A run that answered is not run again, whatever its status: its markers go
// on, once, and the Self hears of no failure. Only a run without an answer
// (no marker in what a failed run printed) walks the tiers.
TEST_F(WrapperBinary, ARunThatAnsweredIsNotRunAgain) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({
      {{"match", "hello-psyche"}, {"stdout", "[REPLY]first answer[/REPLY]"}, {"exit", 1}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll_waiting(), 0);
  // The pass that takes the message is the last one logged now: once the
  // next has begun, any retry of its run would have come.
  size_t passes = count_in_log("poll iteration");
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "hello-psyche").status, 0);
  ASSERT_TRUE(log_has("[MARKER] REPLY to bob: 12 chars")) << log();
  EXPECT_EQ(drain("bob"), "<EVENT type=\"msg\" from=\"a-psyche\">first answer</EVENT>\n");
  ASSERT_TRUE(eventually([&] { return count_in_log("poll iteration") > passes; })) << log();
  EXPECT_EQ(fake.calls().size(), 2u) << log();  // the init run and the one answer
  EXPECT_EQ(count_in_log("[PULSE-RECOVERY]"), 0u) << log();
  EXPECT_EQ(count_in_log("PSYCHE_RUN_FAILED"), 0u) << log();
}

// A stop that ends the init run (`live stop`, a revive) is what the user
// asked for, no failure to tell the Self of.
TEST_F(WrapperBinary, AStopDuringTheInitRunIsNoFailure) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"arg", "--session-id"}, {"delay_ms", 60000}}}));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  wrapper.signal(SIGTERM);
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(count_in_log("PSYCHE_RUN_FAILED"), 0u) << log();
  EXPECT_EQ(drain("a").find("PSYCHE_RUN_FAILED"), std::string::npos);
}

// A psyche whose runs fail (as every run did for root before) tells its Self,
// which would otherwise go on communing into a psyche that never reads; once
// until a run succeeds again, however many fail meanwhile.
TEST_F(WrapperBinary, FailingRunsAreToldToTheSelfOncePerStreak) {
  setup("a");
  setup("a-psyche");
  const std::string refusal = "cannot be used with root/sudo privileges";
  fake.script(Json::array({
      {{"match", "recovered"}, {"stdout", "ok"}},
      {{"stderr", "\n" + refusal + "\nmore\n"}, {"exit", 1}},
  }));
  start_wrapper();
  std::string told = "PSYCHE_RUN_FAILED: the psyche of a could not run (init): exit 1: " + refusal +
                     "; see " + (home / "logs" / "psyche-a.log").string();
  ASSERT_TRUE(log_has("told the Self: " + told)) << log();
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen += drain("a");
    return !seen.empty();
  }));
  EXPECT_EQ(seen, "<EVENT type=\"msg\" from=\"a-psyche\">" + told + "</EVENT>\n");

  // Sends `body` and waits for the pass after its runs: counted from the
  // log as it stood when the message came, since a fast wrapper may have
  // started that pass before the test looks.
  auto handled = [&](const std::string& body) {
    ASSERT_EQ(vell({"send", "a-psyche", "bob"}, body).status, 0);
    std::string came = "[MSG] from=bob: \"" + body + "\"";
    ASSERT_TRUE(log_has(came)) << log();
    size_t passes = count_in_log("poll iteration", came);
    ASSERT_TRUE(eventually([&] { return count_in_log("poll iteration") > passes; })) << log();
  };
  handled("first");      // its runs fail too: nothing more is told
  handled("recovered");  // a run that succeeds
  handled("third");      // so this failure is told again
  EXPECT_EQ(count_in_log("told the Self: PSYCHE_RUN_FAILED"), 2u) << log();
}

// A stop that ends a run leaves the delivery in hand for the next wrapper.
TEST_F(WrapperBinary, AStopDuringARunKeepsTheDelivery) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "keep me"}, {"delay_ms", 60000}}}));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "keep me").status, 0);
  ASSERT_TRUE(calls_reach(2));
  wrapper.signal(SIGTERM);
  EXPECT_EQ(wait_wrapper(), 0) << log();
  EXPECT_EQ(drain("a-psyche"), "<EVENT type=\"msg\" from=\"bob\">keep me</EVENT>\n");
}

// A run past its bound is killed, and the delivery goes through the
// recovery's tiers.
TEST_F(WrapperBinary, ARunPastItsBoundIsKilledAndRetried) {
  // Far more than a prompt takes to be answered, however loaded the machine.
  auto bound = std::chrono::duration_cast<std::chrono::seconds>(hang_bound(5s));
  env["VELL_TEST_CLAUDE_RUN_SECS"] = std::to_string(bound.count());
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({
      {{"match", "slow answer"}, {"times", 1}, {"delay_ms", 100000000}},
      {{"match", "slow answer"}, {"stdout", "[REPLY]at last[/REPLY]"}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "slow answer").status, 0);
  ASSERT_TRUE(log_has("[PSYCHE] run passed its limit of " + std::to_string(bound.count()) +
                      " s, killed"))
      << log();
  ASSERT_TRUE(log_has("[PULSE-RECOVERY] tier 1 recovered")) << log();
  EXPECT_TRUE(eventually([&] { return drain("bob").find(">at last</EVENT>") != std::string::npos; }));
}

// A run killed by a signal did start: when the retry dies too, the delivery
// gets a fresh session instead of being dropped as if `claude` were missing.
TEST_F(WrapperBinary, ARunKilledByASignalGetsAFreshSession) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({
      {{"match", "note this"}, {"times", 2}, {"signal", SIGKILL}},
      {{"match", "note this"}, {"stdout", "[NOTIFY]noted[/NOTIFY]"}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_EQ(vell({"live", "commune", "a"}, "note this").status, 0);
  ASSERT_TRUE(log_has("[PULSE-RECOVERY] tier 3 recovered")) << log();
  EXPECT_EQ(count_in_log("[PSYCHE] run ended by signal 9"), 2u) << log();
  EXPECT_EQ(count_in_log("tier 3 skipped"), 0u);
  EXPECT_TRUE(eventually([&] { return drain("a").find(">noted</EVENT>") != std::string::npos; }));
}

TEST_F(WrapperBinary, WithoutCcsAnUnansweredPulseGetsAFreshSession) {
  setup("a");
  setup("a-psyche");
  start_wrapper(1);
  ASSERT_TRUE(log_has("[PULSE-RECOVERY] tier 2 skipped: no ccs on PATH"));
  ASSERT_TRUE(log_has("[PULSE-RECOVERY] tier 3 got no answer"));
  auto sessions = fake.sessions();
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(session_uuid(), sessions.back());
  EXPECT_TRUE(eventually([&] {
    return testing_support::read_file(home / "psyches/tracked/agents/a/sessions.log")
               .find("\"session_uuid\":\"" + sessions[1] + "\",\"trigger\":\"boot\"") !=
           std::string::npos;
  }));
}

TEST_F(WrapperBinary, NoClaudeAtAllKeepsTheSessionAndPollsOn) {
  setup("a");
  setup("a-psyche");
  fs::create_directories(tmp / "empty-bin");
  env["PATH"] = (tmp / "empty-bin").string();
  start_wrapper(1);
  ASSERT_TRUE(log_has("[PSYCHE] init: claude could not be started"));
  ASSERT_TRUE(log_has("[PULSE-RECOVERY] tier 3 skipped: claude could not be started"));
  std::string u = session_uuid();
  ASSERT_TRUE(eventually([&] { return count_in_log("poll iteration") >= 3; }));
  EXPECT_EQ(session_uuid(), u);
  EXPECT_EQ(count_in_log("[INIT] starting fresh session"), 1u);
}

TEST_F(WrapperBinary, FreshSessionAndCadenceFireWithTheOverrides) {
  env["VELL_SESSION_ID"] = SELF_UUID;  // recorded as the Self's session
  setup("a");
  env["VELL_SESSION_ID"] = std::nullopt;
  setup("a-psyche");
  env["VELL_TEST_FRESH_SESSION_SECS"] = "2";
  env["VELL_TEST_ECHO_WINDOW_SECS"] = "1";
  fake.script(Json::array({{{"match", "PULSE_TRIGGER"}, {"stdout", "noted"}}}));
  start_wrapper(1);
  ASSERT_TRUE(calls_reach(1));
  std::string first = fake.calls()[0]["argv"][2];
  ASSERT_TRUE(log_has("24h daily refresh"));
  ASSERT_TRUE(eventually([&] { return session_uuid() != first; }));
  std::string second = session_uuid();
  EXPECT_TRUE(eventually([&] {
    return testing_support::read_file(home / "psyches/tracked/agents/a/sessions.log")
               .find("\"session_uuid\":\"" + second + "\",\"trigger\":\"boot\"") != std::string::npos;
  }));

  fs::path sentinel = home / "vellary" / "a-psyche" / ".more-done";
  testing_support::write_file(sentinel, "");
  ASSERT_TRUE(log_has("[ECHO-FIRE] started pid="));
  EXPECT_FALSE(fs::exists(sentinel));
  size_t passes = count_in_log("poll iteration");
  ASSERT_TRUE(eventually([&] { return count_in_log("poll iteration") >= passes + 3; }));
  EXPECT_EQ(count_in_log("[ECHO-FIRE] started pid="), 1u) << log();
  EXPECT_TRUE(log_has(": _echo-commune " + SELF_UUID + " a a-psyche"));
  // The summariser (which ends at once in this build) is reaped, not left a zombie.
  std::string l = log();
  auto at = l.find("[ECHO-FIRE] started pid=") + std::string("[ECHO-FIRE] started pid=").size();
  pid_t summariser = static_cast<pid_t>(std::stol(l.substr(at)));
  EXPECT_TRUE(eventually([&] { return !is_zombie_of(summariser, wrapper.pid()); }, hang_bound(5s)));
}

TEST_F(WrapperBinary, SigtermDuringARunLeavesNoProcess) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "slow"}, {"delay_ms", 60000}}}));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "slow").status, 0);
  ASSERT_TRUE(calls_reach(2));
  wrapper.signal(SIGTERM);
  EXPECT_EQ(wait_wrapper(hang_bound(10s)), 0) << log();
  EXPECT_TRUE(eventually([&] { return processes_of(home).empty(); }, hang_bound(5s)));
  EXPECT_FALSE(fs::exists(home / "vellary" / "a-psyche" / "ready"));

  // And while the inner poll waits: with the delivery put back taken first,
  // the next wrapper's poll has nothing to serve and stays waiting.
  EXPECT_NE(drain("a-psyche").find(">slow</EVENT>"), std::string::npos);
  setup("a-psyche");
  start_wrapper();
  ASSERT_GT(inner_poll_waiting(), 0);
  wrapper.signal(SIGTERM);
  EXPECT_EQ(wait_wrapper(hang_bound(10s)), 0) << log();
  EXPECT_TRUE(eventually([&] { return processes_of(home).empty(); }, hang_bound(5s)));
}

TEST_F(WrapperBinary, InvalidSelfIdIsRefused) {
  auto r = vell({"_psyche-wrapper", "../x", "0", "1", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:../x\n");
  EXPECT_FALSE(fs::exists(home / "logs"));
}

// A Spine is up whole once boot-spine has said it started: its `ready` is
// there, so that removing it then (a stop) cannot come before the Spine
// writes it and leave the Spine running.
TEST_F(WrapperBinary, ABootedSpineIsReadyAndEndsWhenItsReadyGoes) {
  for (int round = 0; round < 5; ++round) {
    auto boot = vell({"live", "boot-spine", "s"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    ASSERT_TRUE(boot.out.starts_with("Started Spine s (touch s-touch, pid ")) << boot.out;
    EXPECT_TRUE(fs::exists(home / "vellary" / "s" / "ready")) << round;
    fs::remove(home / "vellary" / "s" / "ready");
    ASSERT_TRUE(eventually([&] {
      for (pid_t pid : processes_of(home)) {
        if (read_proc(pid, "cmdline").find("_spine-wrapper") != std::string::npos) return false;
      }
      return true;
    })) << round;
  }
}

// A Spine whose id begins with a dash starts with `--` before its ids and is
// still found by its command line: a second boot sees it run.
TEST_F(WrapperBinary, ASpineOfADashedIdIsFoundRunning) {
  auto boot = vell({"live", "boot-spine", "--", "-s"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_TRUE(boot.out.starts_with("Started Spine -s (touch -s-touch, pid ")) << boot.out;
  auto again = vell({"live", "boot-spine", "--", "-s"});
  EXPECT_TRUE(again.out.starts_with("Spine -s already running (pid ")) << again.out << again.err;
  fs::remove(home / "vellary" / "-s" / "ready");
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : processes_of(home)) {
      if (read_proc(pid, "cmdline").find("_spine-wrapper") != std::string::npos) return false;
    }
    return true;
  }, hang_bound(10s)));
}

}  // namespace wrapper_binary_test
