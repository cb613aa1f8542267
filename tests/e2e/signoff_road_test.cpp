// The road of a signoff with real processes: the psyche wrapper of agent "a"
// around the stand-in `claude`, the Self's own `poll --live`, then `live
// signoff` with a final message.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/tracked.h"
#include "common/vellary/perch_life.h"
#include "live/wrapper_state.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/wrapper_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::run_vell;
using testing_support::start_vell;
using testing_support::RunOptions;
using testing_support::machine_scale::hang_bound;

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv).out;
}

// The home and the stand-in of the wrapper's binary tests.
class SignoffRoad : public testing_support::wrapper_binary::WrapperBinary {};

TEST_F(SignoffRoad, FinalRunOnOneLineEnvelopeThenEverythingStops) {
  fs::path work = tmp / "work";
  fs::create_directories(work);
  fake.script({{{"match", "init_signoff"}, {"stdout", "saved"}}});

  RunOptions opts{.env = env, .stdin_text = "", .cwd = work.string()};
  opts.env["COMPUTERNAME"] = "box";
  // The Self is up first (its session: this process), or its wrapper would
  // find it gone and sign the psyche off by itself.
  ASSERT_EQ(run_vell({"setup", "a"}, opts).status, 0);
  ASSERT_EQ(run_vell({"setup", "a-psyche"}, opts).status, 0);

  auto wrapper = start_vell({"_psyche-wrapper", "a", "0", "1", "a-psyche-g1"}, opts);
  ASSERT_TRUE(wrapper) << wrapper.error();
  fs::path psyche = home / "vellary" / "a-psyche";
  std::string uuid;
  ASSERT_TRUE(eventually([&] {
    auto state = live::wrapper_state::parse(read_file(psyche / "wrapper-state.json"));
    if (state) uuid = state->session_uuid;
    return state && common::registry::lookup_address("a-psyche", home / "vellary");
  })) << read_file(home / "logs/psyche-a.log");

  // The Self listens; then a stranger's pid lands in its record.
  auto self_poll = start_vell({"poll", "a", "--live"}, opts);
  ASSERT_TRUE(self_poll) << self_poll.error();
  ASSERT_TRUE(eventually([&] {
    return common::registry::lookup_pid("a", home / "vellary") ==
           static_cast<uint32_t>(self_poll.pid());
  }));
  auto stranger = testing_support::Child::start({"sleep", "60"});
  common::vellary::edit_record(home / "vellary/a/info.json", [&](common::json::Json& doc) {
    doc["pid"] = stranger.pid();
    return true;
  });

  RunOptions signoff = opts;
  auto out = run_vell({"live", "signoff", "a", "yes", "-m",
                       "<live-context>L1\nL2</live-context>\n<project-context>P1</project-context>"},
                      signoff);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Signed off a (psyche notified)\n");

  // The wrapper ran its final session and ended; the Self's poll ended too.
  auto ended = wrapper.wait(hang_bound(30s));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->timed_out) << read_file(home / "logs/psyche-a.log");
  auto polled = self_poll.wait(hang_bound(10s));
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->timed_out);
  EXPECT_EQ(polled->signal, 0);
  EXPECT_FALSE(common::registry::lookup_address("a", home / "vellary"));
  EXPECT_TRUE(stranger.running()) << "the stranger was signalled";

  int resumed = 0;
  for (const auto& call : fake.calls()) {
    bool is_resume = false;
    for (const auto& word : call["argv"]) is_resume |= word == "--resume";
    if (!is_resume) continue;
    ++resumed;
    std::string input = call["stdin"].get<std::string>();
    size_t start = input.find("<EVENT type=\"init_signoff\" timestamp=\"");
    ASSERT_NE(start, std::string::npos) << input;
    size_t end = input.find("</EVENT>", start);
    ASSERT_NE(end, std::string::npos);
    std::string envelope = input.substr(start, end + 8 - start);
    EXPECT_EQ(envelope.find_first_of("\r\n"), std::string::npos) << envelope;
    EXPECT_TRUE(envelope.ends_with(
        "\">Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none — first commune)"
        "<br><br>FINAL COMMUNE:<br><live-context>L1<br>L2</live-context><br>"
        "<project-context>P1</project-context></EVENT>"))
        << envelope;
    EXPECT_NE(envelope.find(" machine=\"box\" project=\"work\""), std::string::npos);
  }
  EXPECT_EQ(resumed, 1);

  EXPECT_FALSE(fs::exists(psyche / "ready"));
  EXPECT_FALSE(fs::exists(home / "vellary/a/ready"));
  fs::path agent = home / "psyches/tracked/agents/a";
  fs::path project = home / "psyches/tracked/projects/work";
  EXPECT_EQ(read_file(agent / "live_context.md"), "L1\nL2");
  EXPECT_EQ(read_file(project / "a.md"), "P1");
  EXPECT_EQ(git(agent, {"status", "--porcelain", "live_context.md"}), "");
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  EXPECT_NE(git(agent, {"log", "--format=%s"}).find("signoff: a live_context"), std::string::npos);
  EXPECT_NE(git(project, {"log", "--format=%s"}).find("signoff: a project_context"),
            std::string::npos);
  int signoffs = 0;
  for (const auto& row : common::tracked::parse_session_lines(read_file(agent / "sessions.log"))) {
    if (row.trigger != "signoff") continue;
    ++signoffs;
    EXPECT_EQ(row.session_uuid, uuid);
  }
  EXPECT_EQ(signoffs, 1);
  EXPECT_GT(std::stoll(read_file(home / "vellary/a/.last-commune-epoch")), 0);
}

// A signoff while the store takes no writes (its disk full, or read-only)
// and the psyche is in a run or waits in its poll: the psyche is "notified"
// only when something holds the envelope (on a full disk a row may still
// find room in its spool); otherwise the final message is stored where the
// tracked store takes it, else it is MESSAGE_LOST, status 1.
struct BlockedSignoff {
  const char* name;
  bool busy;       // the psyche in a run, between polls
  bool read_only;  // the whole home read-only, else the store's disk full
};

class SignoffToABlockedStore : public SignoffRoad,
                               public ::testing::WithParamInterface<BlockedSignoff> {};

TEST_P(SignoffToABlockedStore, NotifiesNobodyAndLosesNothingUntold) {
  const auto& blocked = GetParam();
  testing_support::wrapper_binary::TestMounts mounts;
  if (!blocked.read_only) {
    if (auto failed = mounts.tmpfs(home / "vellary")) {
      GTEST_SKIP() << "the store needs a small tmpfs of its own, and mount(2) failed: " << *failed
                   << " (root in a machine that allows mounts)";
    }
  }
  setup("a");
  setup("a-psyche");
  fs::path release = tmp / "release";
  fake.script({{{"match", "busy"}, {"wait_for", release.string()}, {"stdout", "done"}}});
  start_wrapper();
  ASSERT_TRUE(calls_reach(1));
  ASSERT_GT(inner_poll_waiting(), 0);
  if (blocked.busy) {
    ASSERT_EQ(vell({"send", "a-psyche", "bob"}, "busy").status, 0);
    ASSERT_TRUE(calls_reach(2));
  }
  if (blocked.read_only) {
    auto failed = mounts.read_only(home);
    if (failed) GTEST_SKIP() << "a read-only bind needs mount(2), which failed: " << *failed;
  } else {
    testing_support::wrapper_binary::fill(home / "vellary" / "filler");
  }
  auto out = vell({"live", "signoff", "a", "-m", "<live-context>FINAL</live-context>"});
  // Looked for in the order the envelope travels (spool, in hand, the
  // psyche's final run), so that one moving on meanwhile is still found: a
  // psyche waiting in its poll may have run it and let go of it already.
  auto held = [&] {
    auto rows = common::spool::peek_all("a-psyche", home / "vellary");
    for (const auto& row : rows.value_or(std::vector<common::spool::SpoolRow>{})) {
      if (row.body.find("init_signoff") != std::string::npos) return true;
    }
    if (read_file(home / "vellary/a-psyche/delivery-in-hand.json").find("init_signoff") !=
        std::string::npos) {
      return true;
    }
    auto calls = fake.calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& call) {
      return call["stdin"].template get<std::string>().find("init_signoff") != std::string::npos;
    });
  };
  bool notified = out.out == "Signed off a (psyche notified)\n";
  if (notified) {
    EXPECT_TRUE(held()) << "notified, but nothing holds the envelope";
  }
  if (blocked.read_only) {
    mounts.undo_last();
  } else {
    fs::remove(home / "vellary" / "filler");
  }
  testing_support::write_file(release, "");
  if (notified) {
    EXPECT_FALSE(blocked.read_only);
    return;
  }
  EXPECT_NE(out.err.find("WARNING: the signoff envelope reached no psyche: "), std::string::npos)
      << out.err;
  // One outcome, and a true one: the psyche was there, and nothing took it.
  if (blocked.read_only) {
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.ends_with(
        "\nMESSAGE_LOST: a is signed off, but its final message reached no psyche and was not "
        "stored; its text, given with -m, is kept nowhere: once the tracked store can be "
        "written, run \"$VELL\" live signoff -m TEXT -- 'a' false with it again\n"))
        << out.err;
  } else {
    EXPECT_EQ(out.out, "Signed off a (psyche not reached)\n") << out.err;
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(read_file(home / "psyches/tracked/agents/a/live_context.md"), "FINAL");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SignoffToABlockedStore,
                         ::testing::Values(BlockedSignoff{"busy_full", true, false},
                                           BlockedSignoff{"idle_full", false, false},
                                           BlockedSignoff{"idle_read_only", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second signoff with the context already stored stores it again without
// a word: there is nothing new to commit, and nothing failed.
TEST_F(SignoffRoad, TheSameContextTwiceIsNoFailure) {
  for (int i = 0; i < 2; ++i) {
    auto out = vell({"live", "signoff", "a", "no", "-m", "<live-context>same ctx</live-context>"});
    SCOPED_TRACE(i);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "Signed off a (no psyche)\n");
    EXPECT_EQ(out.err,
              "WARNING: signoff of a: no ready psyche took the final message; storing its slices "
              "in the tracked store\n");
  }
  fs::path agent = home / "psyches/tracked/agents/a";
  EXPECT_EQ(read_file(agent / "live_context.md"), "same ctx");
  EXPECT_EQ(git(agent, {"status", "--porcelain", "live_context.md"}), "");
}

}  // namespace

namespace {

TEST(SignoffCommand, RefusalsAndSpellings) {
  testing_support::FreshHome fresh{"home"};
  const testing_support::TempDir& tmp = fresh.folder();
  fs::path home = fresh.path();
  RunOptions opts{.cwd = tmp.path().string()};
  opts.env["VELL_SESSION_ID"] = std::nullopt;
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;  // the start of standard error
  };
  const Row rows[] = {
      {{"live", "signoff", "../x"}, 1, "", "INVALID_ID:../x\n"},
      {{"live", "signoff", "a\nb", "yes"}, 1, "", "INVALID_ID:a\\nb\n"},
      {{"live", "signoff", "a", "maybe"}, 1, "", "INVALID_ARG: HAS_PSYCHE is true, yes, 1"},
      {{"signoff", "a", "perhaps"}, 1, "", "warning: deprecated, use vell live signoff\nINVALID_ARG:"},
      {{"live", "signoff", "a", "no"}, 0, "Signed off a (no psyche)\n", ""},
      {{"live", "signoff", "a"}, 0, "Signed off a (no psyche)\n", ""},
      {{"signoff", "a", "0"}, 0, "Signed off a (no psyche)\n",
       "warning: deprecated, use vell live signoff\n"},
      {{"stash", "a"}, 0, "Signed off a (no psyche)\n",
       "warning: deprecated, use vell live signoff\n"},
  };
  for (const auto& row : rows) {
    auto got = run_vell(row.args, opts);
    SCOPED_TRACE(row.args[1]);
    EXPECT_EQ(got.status, row.status) << got.err;
    EXPECT_EQ(got.out, row.out);
    EXPECT_TRUE(got.err.starts_with(row.err)) << got.err;
    if (row.status == 1) {
      size_t lines = std::count(got.err.begin(), got.err.end(), '\n');
      EXPECT_EQ(lines, row.args[0] == "live" ? 1u : 2u) << "one line for the refusal";
    }
  }
  // A refused id builds no path.
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists(home / "vellary" / "x"));
}

}  // namespace
