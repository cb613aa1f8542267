// The psyche wrapper against what it meets outside: another psyche that
// always answers, an agent id that reads like an option, an offered hand-off
// that cannot start, kills outright, a run that floods its output or leaves
// a process behind, and a store that is full or read-only for a while.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "common/time.h"
#include "live/wrapper/log.h"
#include "live/wrapper_state.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/wrapper_binary.h"
#include "vell/poll/wrapper_contract.h"

namespace wrapper_hostile_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support::wrapper_binary;
using Json = testing_support::FakeClaude::Json;
using testing_support::eventually;

// Two psyches whose `claude` answers every message: a reply to the other
// psyche would start the other's run, whose reply starts ours, without end.
TEST_F(WrapperBinary, APsycheAnswersAnotherPsycheThroughItsSelf) {
  for (const char* id : {"a", "a-psyche", "b", "b-psyche"}) setup(id);
  fake.script(Json::array({{{"arg", "--resume"}, {"stdout", "[REPLY]pong[/REPLY]"}}}));
  start_wrapper();
  testing_support::Child other = start_wrapper_of("b");
  ASSERT_TRUE(calls_reach(2));  // both fresh sessions
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "b-psyche"}, "ping").status, 0);
  ASSERT_TRUE(log_has("[MARKER] REPLY to a: 4 chars")) << log();
  EXPECT_EQ(drain_delivery("a"), "<EVENT type=\"msg\" from=\"a-psyche\">pong</EVENT>\n");
  // b's psyche was never asked, so it never ran.
  EXPECT_EQ(log("b").find("[MARKER]"), std::string::npos) << log("b");
  EXPECT_EQ(fake.calls().size(), 3u);
  other.kill();
  (void)other.wait();
}

// The successor of a hand-off gets the agent's id behind `--`, as every
// other copy of ourselves does.
TEST_F(WrapperBinary, HandOffOfAnIdThatReadsLikeAnOption) {
  for (const char* id : {"-y", "-y-psyche"}) ASSERT_EQ(vell({"setup", "--", id}).status, 0) << id;
  fs::path install = tmp / "plugin-2.0.0";
  fs::create_directories(install);
  fs::copy_file(testing_support::vell_binary(), install / "vell");
  write_manifest(tmp / "config", install);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "config").string();
  wrapper = start_wrapper_of("-y");
  EXPECT_EQ(wait_wrapper(), 0) << log("-y");
  ASSERT_TRUE(log_has("HANDOFF wrapper: new pid=", "-y"));
  EXPECT_TRUE(log_has("handoff_hydrated=true", "-y")) << log("-y");
  std::string pid_text = testing_support::read_file(home / "status" / ".psyche-wrapper--y.pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_NE(read_proc(static_cast<pid_t>(std::stol(pid_text)), "cmdline")
                .find(std::string("_psyche-wrapper\0--\0-y\0", 22)),
            std::string::npos);
  EXPECT_TRUE(fs::exists(home / "vellary" / "-y-psyche" / "ready"));
}

// An offered copy that cannot be started: the inner poll must not defer to
// it (it would return at once, empty, on every pass), and the psyche lives on.
TEST_F(WrapperBinary, AHandOffThatCannotStartLeavesThePsychePolling) {
  setup("a");
  setup("a-psyche");
  fake.script(Json::array({{{"match", "still there"}, {"stdout", "[NOTIFY]yes[/NOTIFY]"}}}));
  fs::path install = tmp / "broken-2.0.0";
  fs::create_directories(install);
  testing_support::write_file(install / "vell", "not a program");
  fs::permissions(install / "vell", fs::perms::owner_all);
  write_manifest(tmp / "config", install);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "config").string();
  start_wrapper();
  ASSERT_TRUE(log_has("HANDOFF wrapper: spawn_detached returned err")) << log();
  ASSERT_GT(inner_poll(), 0);
  env["CLAUDE_CONFIG_DIR"] = (tmp / "no-config").string();  // the test's own send
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "still there?").status, 0);
  EXPECT_TRUE(eventually([&] { return drain("a").find(">yes</EVENT>") != std::string::npos; }))
      << log();
  EXPECT_EQ(count_in_log("consecutive_empty="), 0u) << log();
  EXPECT_TRUE(fs::exists(home / "vellary" / "a-psyche" / "ready"));
}

// A wrapper killed outright: the next one takes what it had in hand. An
// answered delivery only has its markers sent; one whose run the kill ended
// is run again, and its answer goes on.
TEST_F(WrapperBinary, AKilledWrappersDeliveryInHandGoesToTheNext) {
  setup("a");
  setup("a-psyche");
  fs::path kept = home / "vellary" / "a-psyche" / "delivery-in-hand.json";
  testing_support::write_file(
      kept, Json{{"delivery", "<EVENT type=\"msg\" from=\"bob\">answered</EVENT>"},
                 {"answer", "[REPLY]sent-again[/REPLY]"}}
                .dump());
  fake.script(Json::array({{{"match", "keep me"}, {"delay_ms", 600000}}}));
  start_wrapper();
  ASSERT_TRUE(eventually([&] { return drain("bob").find(">sent-again</EVENT>") != std::string::npos; }))
      << log();
  ASSERT_GT(inner_poll(), 0);
  // Whatever stands where the kept file's temporary goes is replaced, never
  // written through.
  fs::path target = tmp / "not-to-touch";
  testing_support::write_file(target, "mine");
  fs::create_symlink(target, kept.string() + ".tmp");
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "keep me").status, 0);
  ASSERT_TRUE(calls_reach(2)) << log();
  EXPECT_EQ(testing_support::read_file(target), "mine");
  wrapper.kill();
  EXPECT_EQ(wait_wrapper(), 128 + SIGKILL);
  for (pid_t pid : processes_of(home)) ::kill(pid, SIGKILL);  // the run it left

  fake.script(Json::array({{{"match", "keep me"}, {"stdout", "[REPLY]kept[/REPLY]"}}}));
  start_wrapper();
  EXPECT_TRUE(eventually([&] { return drain("bob").find(">kept</EVENT>") != std::string::npos; }))
      << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(kept); }));
  size_t runs = 0;
  for (const auto& call : fake.calls()) {
    std::string prompt = call["stdin"].get<std::string>();
    runs += prompt.find("keep me") != std::string::npos;
    EXPECT_EQ(prompt.find("answered"), std::string::npos);  // never run again
  }
  EXPECT_EQ(runs, 2u);
}

// A signoff that a killed wrapper had in hand: stale at a cold start (as the
// ones in the spool are), so the new psyche lives on; for a wrapper that
// carries the session on (the Spine's restart of a killed one) it is the
// signoff it was, and the final run comes.
TEST_F(WrapperBinary, AKeptSignoffIsStaleOnlyAtAColdStart) {
  for (bool carried_on : {false, true}) {
    SCOPED_TRACE(carried_on ? "carried on" : "cold");
    home = tmp / (carried_on ? "home-carried-on" : "home-cold");
    env["ZEK_HOME"] = home.string();
    setup("a");
    setup("a-psyche");
    const std::string u = "cccccccc-1111-4222-8333-444444444444";
    if (carried_on) {
      fake.know_session(u);
      testing_support::ScopedEnv here("ZEK_HOME", home.c_str());
      ASSERT_TRUE(live::wrapper_state::write_wrapper_state(
                      "a-psyche", {u, 2, common::time::now_epoch_secs() - 60})
                      .has_value());
    }
    env["ZEK_WRAPPER_HANDOFF"] = carried_on ? std::optional<std::string>("1") : std::nullopt;
    testing_support::write_file(
        home / "vellary" / "a-psyche" / "delivery-in-hand.json",
        Json{{"delivery", "<EVENT type=\"init_signoff\" timestamp=\"t\">kept-bye</EVENT>\n"}}.dump());
    size_t calls = fake.calls().size();
    start_wrapper();
    if (carried_on) {
      EXPECT_EQ(wait_wrapper(), 0) << log();
      ASSERT_EQ(fake.calls().size(), calls + 1);  // the final run, on the same session
      EXPECT_NE(fake.calls().back()["stdin"].get<std::string>().find("kept-bye"), std::string::npos);
    } else {
      ASSERT_TRUE(log_has("delivery in hand was a stale signoff: dropped")) << log();
      ASSERT_GT(inner_poll_waiting(), 0) << log();
      EXPECT_EQ(wait_wrapper(100ms), -1);  // still running
      for (const auto& call : fake.calls()) {
        EXPECT_EQ(call["stdin"].get<std::string>().find("kept-bye"), std::string::npos);
      }
      wrapper.kill();
      wait_wrapper();
    }
    EXPECT_FALSE(fs::exists(home / "vellary" / "a-psyche" / "delivery-in-hand.json"));
  }
}

// The file-drop event of the signoff `a` drops at `file`.
std::string signoff_drop_event(const fs::path& file) {
  return "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + file.string() +
         "\" from=\"a\"></EVENT>";
}

// A wrapper killed outright while its final session runs, on a signoff sent
// to it or on one its Self dropped as a file: the delivery stays in hand, and
// the wrapper restarted on the session (as the Spine restarts one, once the
// run the dead wrapper left is ended) has the final session run to its end,
// once, and ends as the killed one would have; the dropped file is consumed.
TEST_F(WrapperBinary, AFinalSessionCutShortByAKillIsFinishedAfterTheRestart) {
  fs::path never = tmp / "never";  // the first final run waits for it until the kill
  fake.script(Json::array({
      {{"match", "bye-sent"}, {"times", 1}, {"wait_for", never.string()}},
      {{"match", "bye-sent"}, {"stdout", "saved"}},
      {{"match", "bye-dropped"}, {"times", 1}, {"wait_for", never.string()}},
      {{"match", "bye-dropped"}, {"stdout", "saved"}},
  }));
  for (bool dropped : {false, true}) {
    std::string name = dropped ? "dropped" : "sent";
    SCOPED_TRACE(name);
    home = tmp / ("home-" + name);
    env["ZEK_HOME"] = home.string();
    env["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    setup("a");
    setup("a-psyche");
    fs::path psyche = home / "vellary" / "a-psyche";
    std::string bye = "bye-" + name;
    fs::path drop = tmp / name / ".claude" / "a-signoff.md";
    start_wrapper();
    ASSERT_GT(inner_poll_waiting(), 0) << log();
    size_t calls = fake.calls().size();
    if (dropped) {
      fs::create_directories(drop.parent_path());
      testing_support::write_file(drop, bye);
      ASSERT_EQ(vell({"send", "a-psyche", "a"}, signoff_drop_event(drop)).status, 0);
    } else {
      ASSERT_EQ(vell({"send", "a-psyche"},
                     "<EVENT type=\"init_signoff\" timestamp=\"t\">" + bye + "</EVENT>")
                    .status,
                0);
    }
    ASSERT_TRUE(calls_reach(calls + 1)) << log();  // the final run, held
    wrapper.kill();
    EXPECT_EQ(wait_wrapper(), 128 + SIGKILL);
    for (pid_t pid : processes_of(home)) ::kill(pid, SIGKILL);  // the run it left
    ASSERT_TRUE(fs::exists(psyche / "delivery-in-hand.json"));

    env["ZEK_WRAPPER_HANDOFF"] = "1";
    start_wrapper();
    EXPECT_EQ(wait_wrapper(), 0) << log();
    size_t finals = 0;
    for (const auto& call : fake.calls()) {
      finals += call["stdin"].get<std::string>().find(bye) != std::string::npos;
    }
    EXPECT_EQ(finals, 2u) << log();  // the one the kill cut short, and the one that ended
    EXPECT_EQ(count_in_log("Final psyche invocation complete"), 1u) << log();
    EXPECT_FALSE(fs::exists(psyche / "delivery-in-hand.json"));
    EXPECT_FALSE(fs::exists(psyche / "ready"));
    if (dropped) {
      EXPECT_FALSE(fs::exists(drop));
      EXPECT_EQ(count_in_log("[FILE-DROP] consumed kind=signoff"), 1u) << log();
    }
  }
}

// What a restarted wrapper does with a delivery in hand that ends the
// wrapper: one whose final run has ended (the kill fell after it) is not run
// again, and the wrapper that carries the session on ends as its
// predecessor would have; a dropped signoff at a cold start is as stale as
// a sent one, and its file stays for the context download.
TEST_F(WrapperBinary, ADeliveryInHandThatEndsTheWrapperRunsAtMostOnce) {
  struct Case {
    const char* name;
    bool dropped;
    bool answered;
    bool carried_on;
    bool ends;
  };
  const Case cases[] = {
      {"sent, its final run ended", false, true, true, true},
      {"dropped, its final run ended", true, true, true, true},
      {"dropped, at a cold start", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home = tmp / ("home-" + std::to_string(&c - cases));
    env["ZEK_HOME"] = home.string();
    setup("a");
    setup("a-psyche");
    fs::path psyche = home / "vellary" / "a-psyche";
    const std::string u = "dddddddd-1111-4222-8333-444444444444";
    if (c.carried_on) {
      fake.know_session(u);
      testing_support::ScopedEnv here("ZEK_HOME", home.c_str());
      ASSERT_TRUE(live::wrapper_state::write_wrapper_state(
                      "a-psyche", {u, 2, common::time::now_epoch_secs() - 60})
                      .has_value());
    }
    env["ZEK_WRAPPER_HANDOFF"] = c.carried_on ? std::optional<std::string>("1") : std::nullopt;
    fs::path drop = tmp / ("work-" + std::to_string(&c - cases)) / ".claude" / "a-signoff.md";
    fs::create_directories(drop.parent_path());
    testing_support::write_file(drop, "kept-bye");
    Json kept = {{"delivery", c.dropped ? signoff_drop_event(drop) + "\n"
                                        : "<EVENT type=\"init_signoff\" timestamp=\"t\">kept-bye</EVENT>\n"}};
    if (c.answered) kept["answer"] = "";
    testing_support::write_file(psyche / "delivery-in-hand.json", kept.dump());
    start_wrapper();
    if (c.ends) {
      EXPECT_EQ(wait_wrapper(), 0) << log();
      EXPECT_FALSE(fs::exists(psyche / "ready"));
    } else {
      ASSERT_TRUE(log_has("delivery in hand was a stale signoff: dropped")) << log();
      ASSERT_GT(inner_poll_waiting(), 0) << log();
      EXPECT_EQ(wait_wrapper(100ms), -1);  // still running
      wrapper.kill();
      wait_wrapper();
    }
    for (const auto& call : fake.calls()) {
      EXPECT_EQ(call["stdin"].get<std::string>().find("kept-bye"), std::string::npos);
    }
    EXPECT_EQ(count_in_log("INIT_SIGNOFF detected"), 0u) << log();
    EXPECT_FALSE(fs::exists(psyche / "delivery-in-hand.json"));
    EXPECT_TRUE(fs::exists(drop));
  }
}

// A wrapper killed outright at any moment while its inner poll takes a
// message loses none: the delivery is on disk before the sender hears that
// it was taken, and the next wrapper answers it. The kills fall at random
// moments of that window (the poll's print and receipt, its exit, the
// wrapper's read and run), trial after trial; an answer may come twice
// (a kill while its markers go out), never not. Nor does any kill leave a
// temporary behind.
TEST_F(WrapperBinary, KillsWhileAMessageIsTakenLoseNone) {
  setup("a");
  setup("a-psyche");
  constexpr int TRIALS = 20;
  Json rules = Json::array();
  for (int t = 0; t < TRIALS; ++t) {
    std::string n = std::to_string(t);
    rules.push_back({{"match", ">trial-" + n + "<"}, {"stdout", "[REPLY]ack-" + n + ".[/REPLY]"}});
  }
  fake.script(rules);
  unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::string replies;
  auto answers = [&](int t) {
    std::string ack = ">ack-" + std::to_string(t) + ".<";
    size_t n = 0;
    for (size_t at = replies.find(ack); at != std::string::npos; at = replies.find(ack, at + 1)) ++n;
    return n;
  };
  auto inner_polls_gone = [&] {
    for (pid_t pid : processes_of(home)) {
      if (read_proc(pid, "cmdline").find(std::string("poll\0a-psyche", 12)) != std::string::npos) {
        return false;
      }
    }
    return true;
  };
  int lost = 0;
  for (int t = 0; t <= TRIALS; ++t) {
    start_wrapper();
    // The next wrapper answers what the killed one had taken.
    if (t > 0 && !eventually([&] {
          replies += drain("bob");
          return answers(t - 1) > 0;
        })) {
      ++lost;
    }
    if (t == TRIALS) break;
    ASSERT_GT(inner_poll_waiting(), 0) << log();
    ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "trial-" + std::to_string(t)).status, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    wrapper.kill();
    EXPECT_EQ(wait_wrapper(), 128 + SIGKILL);
    // Its inner poll ends with it.
    ASSERT_TRUE(eventually(inner_polls_gone));
  }
  replies += drain("bob");
  int doubled = 0;
  for (int t = 0; t < TRIALS; ++t) doubled += answers(t) > 1;
  std::printf("%d kills while a message was taken (seed %u): %d lost, %d answered twice\n", TRIALS,
              seed, lost, doubled);
  EXPECT_EQ(lost, 0) << replies;
  fs::path perch = home / "vellary" / "a-psyche";
  EXPECT_TRUE(eventually([&] { return !fs::exists(perch / "delivery-in-hand.json"); }));
  for (const auto& entry : fs::directory_iterator(perch)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("delivery-in-hand.json.tmp"))
        << entry.path();
  }
}

// A run that leaves a process behind in its group (a tool's background
// child, say): the run's end ends it too, so no run outlives its bound.
TEST_F(WrapperBinary, WhatARunLeavesBehindEndsWithIt) {
  setup("a");
  setup("a-psyche");
  fs::path bin = tmp / "leaving-bin";
  fs::create_directories(bin);
  fs::path left = tmp / "left.pid";
  // A `claude` that answers at once, and on one message starts a `sleep`
  // that holds its outputs open.
  testing_support::write_file(
      bin / "claude",
      "#!/bin/sh\nin=$(cat)\ncase \"$in\" in *leave-behind*) sleep 300 & echo $! > '" +
          left.string() + "';; esac\necho '[REPLY]done[/REPLY]'\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  env["PATH"] = bin.string() + ":" + env["PATH"].value_or("/usr/bin:/bin");
  start_wrapper();
  ASSERT_GT(inner_poll_waiting(), 0) << log();
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "leave-behind").status, 0);
  ASSERT_TRUE(eventually([&] { return drain("bob").find(">done</EVENT>") != std::string::npos; }))
      << log();
  std::string pid_text = testing_support::read_file(left);
  ASSERT_FALSE(pid_text.empty());
  pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(fs::path("/proc") / std::to_string(sleeper)) ||
           read_proc(sleeper, "cmdline").find("sleep") == std::string::npos ||
           read_proc(sleeper, "stat").find(") Z ") != std::string::npos;
  })) << "the run's sleep " << sleeper << " outlived it";
}

// The peak memory of process `pid`, in KiB.
long peak_kib(pid_t pid) {
  std::string status = read_proc(pid, "status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Scripts the stand-in to answer a message holding `match` with `head`,
// then `blocks` lines of 64 KiB.
void answer_at_length(testing_support::FakeClaude& fake, const char* match, const char* head,
                      int blocks) {
  std::string filler(64 * 1024, 'x');
  filler.back() = '\n';
  fake.script(Json::array(
      {{{"match", match}, {"head", head}, {"stdout", filler}, {"repeat", blocks}}}));
}

// A run that floods its output (256 MiB) costs the wrapper what it keeps of
// it, not the flood; the answer at its head still goes to the sender, and
// the Self hears that a marker past the cap was never seen.
TEST_F(WrapperBinary, ARunThatFloodsItsOutputIsKeptToItsHead) {
  setup("a");
  setup("a-psyche");
  std::string filler(64 * 1024, 'x');
  filler.back() = '\n';
  fake.script(Json::array({{{"match", "flood"}, {"head", "[REPLY]head[/REPLY]\n"},
                            {"stdout", filler}, {"repeat", 4096},
                            {"tail", "[NOTIFY]past the cap[/NOTIFY]\n"}}}));
  start_wrapper();
  ASSERT_GT(inner_poll(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "flood").status, 0);
  EXPECT_TRUE(log_has("[PSYCHE] run printed more than 16777216 bytes on its output; the rest was dropped"))
      << log().substr(0, 3000);
  EXPECT_TRUE(eventually([&] { return drain("bob").find(">head</EVENT>") != std::string::npos; }))
      << log().substr(0, 3000);
  std::string told;
  EXPECT_TRUE(eventually([&] {
    told += drain("a");
    return told.find("MARKERS_CUT: a-psyche did not read one answer past its first 16777216 "
                     "bytes, the cap of a run's output") != std::string::npos;
  })) << told;
  EXPECT_EQ(told.find("past the cap"), std::string::npos) << told;
  // What it keeps, and the copies its log and markers make of that, take
  // some 90 MiB; the flood itself would take twice 256 MiB. Under the
  // sanitizers their shadow and quarantine count in the peak too.
  if (!testing_support::machine_scale::sanitized()) {
    EXPECT_LT(peak_kib(wrapper.pid()), 200 * 1024);
  }
}

// A psyche that keeps answering at length: its log keeps a bounded head of
// each answer and, past its bound, moves aside to one previous file, so that
// the two never hold more than twice the bound (and one entry).
TEST_F(WrapperBinary, ALongAnsweringPsycheKeepsItsLogToItsBound) {
  setup("a");
  setup("a-psyche");
  answer_at_length(fake, "talk", "[REPLY]ok[/REPLY]\n", 32);
  start_wrapper();
  ASSERT_GT(inner_poll(), 0);
  fs::path current = home / "logs" / "psyche-a.log";
  fs::path previous = home / "logs" / "psyche-a.log.1";
  auto both = [&] {
    return testing_support::read_file(previous) + testing_support::read_file(current);
  };
  constexpr int ANSWERS = 12;  // 2 MiB each, 24 MiB in all
  for (int i = 0; i < ANSWERS; ++i) {
    ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "talk " + std::to_string(i)).status, 0);
    ASSERT_TRUE(eventually([&] {
      std::string l = both();
      size_t n = 0;
      for (size_t at = l.find("[MARKER] REPLY to bob"); at != std::string::npos;
           at = l.find("[MARKER] REPLY to bob", at + 1)) {
        ++n;
      }
      return n == static_cast<size_t>(i) + 1;
    })) << i;
  }
  constexpr uintmax_t MOST = live::wrapper::MAX_LOG_BYTES + live::wrapper::MAX_BLOCK_BYTES + 65536;
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_GE(fs::file_size(previous), live::wrapper::MAX_LOG_BYTES);
  EXPECT_LE(fs::file_size(previous), MOST);
  EXPECT_LE(fs::file_size(current), MOST);
  EXPECT_EQ((fs::status(previous).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(log().find(" more bytes not logged]"), std::string::npos);
  EXPECT_NE(log().find("[MARKER] REPLY to bob"), std::string::npos);
}

// How a store stops taking writes for a while: its disk fills, or it is
// made read-only (as a remount after an I/O error does).
enum class Blocking { Full, ReadOnly };

// The store on a small tmpfs of its own, blocked and unblocked as the
// parameter says.
class BlockedStore : public WrapperBinary, public ::testing::WithParamInterface<Blocking> {
 protected:
  fs::path store = home / "vellary";
  TestMounts mounts;

  void SetUp() override {
    if (auto failed = mounts.tmpfs(store)) {
      GTEST_SKIP() << "the store needs a small tmpfs of its own, and mount(2) failed: " << *failed
                   << " (root in a machine that allows mounts)";
    }
  }
  void block() {
    if (GetParam() == Blocking::Full) {
      fill(store / "filler");
    } else {
      auto failed = mounts.read_only(store);
      ASSERT_FALSE(failed) << *failed;
    }
  }
  void unblock() {
    if (GetParam() == Blocking::Full) {
      fs::remove(store / "filler");
    } else {
      mounts.undo_last();
    }
  }
};

// The store stops taking writes while the psyche answers: the answer's marker
// waits, the failing inner polls neither count as empty nor end the wrapper,
// and once the store takes writes again the marker and the next message go
// through.
TEST_P(BlockedStore, PausesThePsycheAndLosesNoAnswer) {
  setup("a");
  setup("a-psyche");
  fs::path blocked = tmp / "blocked";  // outside the store, which takes no writes then
  fake.script(Json::array({
      {{"match", "while blocked"}, {"wait_for", blocked.string()},
       {"stdout", "[REPLY]kept-answer[/REPLY]"}},
      {{"match", "writable again"}, {"stdout", "[REPLY]later[/REPLY]"}},
  }));
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll_waiting(), 0);
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "while blocked").status, 0);
  ASSERT_TRUE(calls_reach(2));
  ASSERT_NO_FATAL_FAILURE(block());
  testing_support::write_file(blocked, "");
  ASSERT_TRUE(log_has("[MARKER] REPLY to a not delivered")) << log();
  ASSERT_TRUE(log_has("poll failed on a store that takes no writes (full, read-only or failing; try 4)"))
      << log();
  EXPECT_EQ(count_in_log("consecutive_empty="), 0u) << log();
  EXPECT_TRUE(wrapper.running());

  unblock();
  EXPECT_TRUE(eventually([&] { return drain("a").find(">kept-answer</EVENT>") != std::string::npos; }))
      << log();
  ASSERT_EQ(vell({"send", "a-psyche", "a"}, "writable again").status, 0);
  EXPECT_TRUE(eventually([&] { return drain("a").find(">later</EVENT>") != std::string::npos; }))
      << log();
  size_t runs = 0;
  for (const auto& call : fake.calls()) {
    runs += call["stdin"].get<std::string>().find("while blocked") != std::string::npos;
  }
  EXPECT_EQ(runs, 1u) << log();  // answered once, never run again
}

INSTANTIATE_TEST_SUITE_P(Stores, BlockedStore, ::testing::Values(Blocking::Full, Blocking::ReadOnly),
                         [](const auto& info) {
                           return info.param == Blocking::Full ? "full" : "read_only";
                         });

// A psyche's poll that fails on a store that takes no writes says so by its
// status (3), whatever its error line says; a plain poll fails as any
// command does (1).
TEST_P(BlockedStore, TheInnerPollSaysItByItsStatus) {
  setup("a-psyche");
  psyche_perch();
  ASSERT_NO_FATAL_FAILURE(block());
  const std::vector<std::string> once = {"--once", "--timeout", "100", "--pulse-interval", "1"};
  std::vector<std::string> psyche = {"poll", "a-psyche", "--psyche"};
  psyche.insert(psyche.end(), once.begin(), once.end());
  std::vector<std::string> plain = {"poll", "a-psyche"};
  plain.insert(plain.end(), once.begin(), once.end());
  auto inner = vell(psyche);
  EXPECT_EQ(inner.status, vell::poll::STORE_TAKES_NO_WRITES_EXIT_CODE) << inner.err;
  EXPECT_EQ(inner.out, "");
  EXPECT_NE(inner.err, "");  // its one line, as before
  auto other = vell(plain);
  EXPECT_EQ(other.status, 1) << other.err;
}

// What the wrapper reads of a failed inner poll is its status, never its
// words: a poll that fails with SQLite's words for a full disk while the
// store takes writes counts as an empty poll (three end the loop), and one
// whose status says the store takes no writes is waited out, silent or not.
TEST_F(WrapperBinary, AFailedInnerPollIsJudgedByItsStatusNotItsWords) {
  struct Case {
    const char* name;
    const char* script;  // what the inner poll runs
    bool waited_out;
  };
  const Case cases[] = {
      {"the words of a full disk, status 1",
       "echo 'SPOOL_ERROR: cannot read the spool of a-psyche: database or disk is full' >&2\n"
       "echo 'No space left on device; attempt to write a readonly database; disk I/O error' >&2\n"
       "exit 1\n",
       false},
      {"the status of a store that takes no writes, no words", "exit 3\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = std::to_string(&c - cases);
    home = tmp / ("home-" + n);
    env["ZEK_HOME"] = home.string();
    setup("a");
    setup("a-psyche");
    // The wrapper runs its inner polls from the executable it was started
    // as; once it has started, that file is replaced (as an upgrade in place
    // replaces it) by a stand-in poll that fails as the case says.
    fs::path bin = tmp / ("bin-" + n);
    fs::create_directories(bin);
    binary = bin / "vell";
    fs::copy_file(testing_support::vell_binary(), *binary);
    fs::path release = tmp / ("release-" + n);
    fake.script(Json::array({{{"arg", "--session-id"}, {"wait_for", release.string()}}}));
    size_t calls = fake.calls().size();
    start_wrapper();
    ASSERT_TRUE(calls_reach(calls + 1)) << log();  // the first run, held
    testing_support::write_file(bin / "poll.tmp", std::string("#!/bin/sh\n") + c.script);
    fs::permissions(bin / "poll.tmp", fs::perms::owner_all);
    fs::rename(bin / "poll.tmp", *binary);
    testing_support::write_file(release, "");
    if (c.waited_out) {
      ASSERT_TRUE(log_has("poll failed on a store that takes no writes (full, read-only or failing; try 3)"))
          << log();
      EXPECT_EQ(count_in_log("consecutive_empty="), 0u) << log();
      EXPECT_EQ(wait_wrapper(100ms), -1);  // still running
    } else {
      EXPECT_EQ(wait_wrapper(), 0) << log();
      EXPECT_EQ(count_in_log("consecutive_empty=3/3"), 1u) << log();
      EXPECT_EQ(count_in_log("poll failed on a store"), 0u) << log();
    }
    wrapper.kill();
    wait_wrapper();
  }
}

}  // namespace wrapper_hostile_test
