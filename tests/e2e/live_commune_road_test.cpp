// The road of one commune with real processes: the psyche wrapper of agent
// "a" around the stand-in `claude`, a commune from the Self, the psyche's
// reply back to the Self.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/agent_ids.h"
#include "common/registry.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/file_reads.h"
#include "support/machine_scale.h"
#include "support/plugin_commands.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/wrapper_binary.h"
#include "vell/new_alarm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::machine_scale::hang_bound;

// The home and the stand-in of the wrapper's binary tests.
class CommuneRoad : public testing_support::wrapper_binary::WrapperBinary {};

TEST_F(CommuneRoad, WrapperFeedsTheCommuneToClaudeAndTheReplyReachesTheSelf) {
  fs::path work = tmp / "work";
  fs::create_directories(work);
  fake.script({{{"match", "learned"}, {"stdout", "[REPLY]ack[/REPLY]"}}});

  RunOptions opts{.env = env, .stdin_text = "", .cwd = work.string()};
  opts.env["COMPUTERNAME"] = "box";
  ASSERT_EQ(run_vell({"setup", "a"}, opts).status, 0);
  ASSERT_EQ(run_vell({"setup", "a-psyche"}, opts).status, 0);

  auto wrapper = testing_support::start_vell({"_psyche-wrapper", "a", "0", "1", "a-psyche-g1"}, opts);
  ASSERT_TRUE(wrapper) << wrapper.error();
  // The inner poll runs in a process group of its own: whatever happens
  // below, stopping the perch ends it (and the wrapper after it).
  struct StopPsyche {
    const RunOptions& opts;
    ~StopPsyche() { (void)run_vell({"stop", "a-psyche"}, opts); }
  } stop_psyche{opts};

  // The commune goes live once the wrapper's inner poll listens.
  auto deadline = std::chrono::steady_clock::now() + hang_bound(30s);
  while (!common::registry::lookup_address("a-psyche", home / "vellary")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(home / "logs/psyche-a.log");
    std::this_thread::sleep_for(20ms);
  }
  RunOptions commune = opts;
  commune.stdin_text = "learned <x> & y\n";
  auto sent = run_vell({"live", "commune", "a"}, commune);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Communed to a-psyche (live)\n");

  // The psyche's reply has no sender to go back to: it goes to the Self.
  RunOptions poll = opts;
  poll.timeout = hang_bound(30s);
  auto reply = run_vell({"poll", "a", "--once"}, poll);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "<EVENT type=\"msg\" from=\"a-psyche\">ack</EVENT>\n")
      << read_file(home / "logs/psyche-a.log");

  // Exactly one resumed run, its prompt holding the envelope on one line.
  const std::regex envelope(
      R"(<EVENT type="commune" timestamp="[^"]+" machine="box" project="work">)"
      R"(learned &lt;x&gt; &amp; y</EVENT>)");
  int resumed = 0;
  for (const auto& call : fake.calls()) {
    bool is_resume = false;
    for (const auto& word : call["argv"]) is_resume |= word == "--resume";
    if (!is_resume) continue;
    ++resumed;
    std::string input = call["stdin"].get<std::string>();
    EXPECT_TRUE(std::regex_search(input, envelope)) << input;
  }
  EXPECT_EQ(resumed, 1);

  EXPECT_GT(std::stoll(read_file(home / "vellary/a/.last-commune-epoch")), 0);
  auto ids = common::agent_ids::read_from(work / ".claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "a");
  EXPECT_EQ(ids.last_used, "");

  // Stopping the psyche's perch ends its inner poll, and the wrapper with it.
  EXPECT_EQ(run_vell({"stop", "a-psyche"}, opts).status, 0);
  auto ended = wrapper.wait(hang_bound(30s));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->timed_out) << read_file(home / "logs/psyche-a.log");
}

// `/zek:commune` while the Self's listener runs, done as its text says: the
// update reaches the psyche once, through `live commune` (the listener
// leaves the file alone), and the psyche's answer comes back through that
// listener; the file goes once the command succeeded.
TEST_F(CommuneRoad, TheCommandTextsCommuneIsAnsweredThroughTheListener) {
  namespace plugin = testing_support::plugin_commands;
  fs::path work = tmp / "work";
  fs::create_directories(work / ".claude");
  fake.script({{{"match", "TOKEN-noted"}, {"stdout", "[REPLY]psyche-ack[/REPLY]"}}});
  RunOptions opts{.env = env, .stdin_text = "", .cwd = work.string()};
  ASSERT_EQ(run_vell({"setup", "a"}, opts).status, 0);
  ASSERT_EQ(run_vell({"setup", "a-psyche"}, opts).status, 0);
  start_wrapper();
  ASSERT_GT(inner_poll_waiting(), 0) << log();

  // An empty alarm store of the Self, which its listener reads once a pass:
  // its reads show the listener's passes.
  auto alarms = vell::new_alarm::store_path("a");
  ASSERT_TRUE(vell::new_alarm::write_back(alarms, {}));
  testing_support::FileReads listener_passes(alarms);
  ASSERT_TRUE(listener_passes.watching());
  // The Self's listener, as /zek:live starts it (here it ends at its first
  // line), looking at the working directory's .claude for drop files.
  RunOptions listen = testing_support::background(opts);
  listen.out = testing_support::Output::Capture;
  auto listener = testing_support::Child::start(
      testing_support::vell_argv({"poll", "a", "listen", "--live", "--once"}), listen);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(testing_support::eventually([&] {
    return common::registry::lookup_pid("a", home / "vellary") ==
           static_cast<uint32_t>(listener.pid());
  }));

  std::string written = plugin::written_file("commune", "a");
  ASSERT_FALSE(written.empty()) << plugin::command_text("commune");
  fs::path file = work / written;
  testing_support::write_file(file, "remember TOKEN-noted\n");
  // The listener, which looks at .claude once a pass, leaves it alone: two
  // passes begun since, the first of them has looked and done what it would.
  ASSERT_TRUE(listener_passes.more(2)) << "the listener made no pass";
  EXPECT_FALSE(testing_support::eventually([&] { return count_in_log("[FILE-DROP]") > 0; }, 2s))
      << log();
  std::string line = plugin::command_line("commune", {{"ID", "a"}, {"FILE", file.string()}});
  RunOptions shell = opts;
  shell.env["VELL"] = testing_support::vell_binary();
  // The pass that takes the commune is the last one logged now: once the
  // next has begun, a second run of it would have come.
  size_t passes = count_in_log("poll iteration");
  auto ran = testing_support::run({"/bin/bash", "-c", line}, shell);
  EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
  EXPECT_EQ(ran.out, "Communed to a-psyche (live)\n");

  auto heard = listener.wait(hang_bound(30s));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->out, "<EVENT type=\"msg\" from=\"a-psyche\">psyche-ack</EVENT>\n") << log();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(testing_support::eventually([&] { return count_in_log("poll iteration") > passes; }));
  size_t runs = 0;
  for (const auto& call : fake.calls()) {
    runs += call["stdin"].get<std::string>().find("TOKEN-noted") != std::string::npos;
  }
  EXPECT_EQ(runs, 1u) << log();
  EXPECT_EQ(count_in_log("[FILE-DROP]"), 0u) << log();
}

}  // namespace
