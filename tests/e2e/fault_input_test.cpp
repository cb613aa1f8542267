// Hostile input through the binary: ids that would escape the store or pose
// as options, bodies that are not UTF-8 or larger than a frame may carry,
// and targets that do not exist.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/delivery.h"
#include "common/escape.h"
#include "common/utf8.h"
#include "fault_support.h"
#include "common/registry.h"
#include "stress_support.h"
#include "support/machine_scale.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::machine_scale::hang_bound;
namespace fs = std::filesystem;
using testing_support::run_vell;
using testing_support::RunOptions;

RunOptions with_input(std::string stdin_text = "") {
  RunOptions o;
  o.stdin_text = std::move(stdin_text);
  return o;
}

// Everything under `root`, as relative paths.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

TEST(FaultInput, InvalidIdsAreRefusedAndBuildNoPath) {
  const std::string ids[] = {"../x", "", std::string(65, 'a'), "-x", "a/b", "..", "x y"};
  for (const auto& bad : ids) {
    testing_support::FreshHome fresh{"home"};
    const testing_support::TempDir& root = fresh.folder();
    auto home = fresh.path();
    fs::create_directories(home);
    RunOptions o;
    o.stdin_text = "hello";
    const std::vector<std::vector<std::string>> commands = {
        {"send", bad, "me"},
        {"send", "ok", bad},
        {"setup", bad},
        {"poll", bad, "listen", "--once", "--pulse-interval", "0"},
        {"new-alarm", bad, "+5m", "--", "wake"},
    };
    for (const auto& args : commands) {
      std::string what = args[0] + " with id [" + bad + "]";
      auto r = run_vell(args, o);
      fault::expect_no_crash(r, what);
      EXPECT_NE(r.status, 0) << what;
      EXPECT_FALSE(r.err.empty()) << what;
      EXPECT_TRUE(r.out.empty()) << what << ": " << r.out;
    }
    // Nothing outside the home, and no perch or alarm named by a bad id.
    for (const auto& p : tree(root.path())) {
      EXPECT_TRUE(p.starts_with("home")) << "created outside the home: " << p;
      EXPECT_EQ(p.find("x"), std::string::npos) << "[" << bad << "] made " << p;
    }
  }
}

TEST(FaultInput, UnknownTargetIsSpooledForIt) {
  testing_support::FreshHome home;
  auto r = run_vell({"send", "nobody", "me"}, with_input("are you there"));
  fault::expect_no_crash(r, "send to an unknown target");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stress::pending_bodies(home.path(), "nobody"),
            std::vector<std::string>{"are you there"});
}

// The delivered body of a poll's output: a whole EVENT line, or the pieces
// of its EVENT-PART lines joined in order.
std::string delivered_body(const std::string& out) {
  std::string body;
  size_t at = 0;
  while (at < out.size()) {
    size_t lf = out.find('\n', at);
    std::string_view line(out.data() + at, (lf == std::string::npos ? out.size() : lf) - at);
    at = lf == std::string::npos ? out.size() : lf + 1;
    for (std::string_view close : {"</EVENT>", "</EVENT-PART>"}) {
      if (!line.ends_with(close)) continue;
      size_t open = line.find('>');
      body.append(line.substr(open + 1, line.size() - open - 1 - close.size()));
    }
  }
  return body;
}

// The largest body a send takes, whose frame (the reply-to line and the
// final line feed on top) is one no listener would read.
TEST(FaultInput, ABodyAtTheInputBoundIsSpooledThenDrainedWhole) {
  testing_support::FreshHome home;
  constexpr size_t SIZE = common::delivery::MAX_MESSAGE_BYTES;
  std::string big;
  big.reserve(SIZE);
  for (size_t i = 0; big.size() < SIZE; ++i) big += "line" + std::to_string(i) + ";";
  big.resize(SIZE);
  auto o = with_input(big);
  o.timeout = hang_bound(50s);
  auto setup = run_vell({"setup", "big"}, with_input());
  ASSERT_EQ(setup.status, 0) << setup.err;
  auto env = stress::environment_for(home.path());
  auto poll = stress::followed({"poll", "big", "listen"}, env);
  // Registered, so that the send tries the wire first.
  ASSERT_TRUE(testing_support::eventually([&] {
    return common::registry::lookup_address("big", home.path() / "vellary").has_value();
  }));
  auto r = run_vell({"send", "big", "me"}, o);
  fault::expect_no_crash(r, "send of 16 MiB");
  ASSERT_EQ(r.status, 0) << r.err;
  // Until the whole body is out, however long the poll takes to escape and
  // print it; a bound on a hang only.
  for (auto until = std::chrono::steady_clock::now() + hang_bound(120s);
       std::chrono::steady_clock::now() < until &&
       delivered_body(poll.follower().text()).size() < big.size();) {
    std::this_thread::sleep_for(200ms);
  }
  const std::string out = stress::stop(poll, SIGTERM);
  std::string body = delivered_body(out);
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big) << "the drained body differs from the one sent";
}

// Bodies made only of characters to escape: each comes out whole, escaped
// once. The bound is on a hang: escaping one of them took many minutes when
// each character cost a pass over the rest.
TEST(FaultInput, FourMebibytesOfCharactersToEscapeComeOutOfOnePoll) {
  for (std::string_view unit : {"&", "<>\"", "\n"}) {
    testing_support::FreshHome home;
    std::string big;
    while (big.size() < (4u << 20)) big += unit;
    big += "end";  // a trailing line feed would be trimmed by the send
    auto send = run_vell({"send", "esc", "me"}, with_input(big));
    ASSERT_EQ(send.status, 0) << send.err;
    auto o = with_input();
    o.timeout = hang_bound(90s);
    auto r = run_vell({"poll", "esc", "listen", "--once", "--timeout", "100"}, o);
    fault::expect_no_crash(r, "poll of 4 MiB of " + std::string(unit));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(delivered_body(r.out) == common::escape::event_body_escape(big))
        << "the body of " << unit << " differs";
  }
}

// A cloned repository's `.claude` may hold any kind of file where the
// agent-id history belongs: none is read (no hang, no unbounded read), and
// a `.claude` that is a link gets nothing written through it.
TEST(FaultInput, AgentHistoryTrapsInACheckout) {
  struct Trap {
    std::string name;
    std::function<void(const fs::path& repo, const fs::path& outside)> lay;
  } traps[] = {
      {"a link to /dev/zero",
       [](const fs::path& repo, const fs::path&) {
         fs::create_symlink("/dev/zero", repo / ".claude" / "LIVE_AGENT_IDS.json");
       }},
      {"a FIFO",
       [](const fs::path& repo, const fs::path&) {
         ASSERT_EQ(::mkfifo((repo / ".claude" / "LIVE_AGENT_IDS.json").c_str(), 0600), 0);
       }},
      {"a .claude linked elsewhere",
       [](const fs::path& repo, const fs::path& outside) {
         fs::remove(repo / ".claude");
         fs::create_symlink(outside, repo / ".claude");
       }},
      {"too large a history",
       [](const fs::path& repo, const fs::path&) {
         testing_support::write_file(repo / ".claude" / "LIVE_AGENT_IDS.json",
                                     "{\"ids\":[\"" + std::string(2u << 20, 'a') + "\"]}");
       }},
  };
  for (const auto& trap : traps) {
    testing_support::FreshHome fresh{"home"};
    const testing_support::TempDir& root = fresh.folder();
    fs::path repo = root / "repo", outside = root / "outside";
    fs::create_directories(repo / ".claude");
    fs::create_directories(outside);
    trap.lay(repo, outside);
    auto o = with_input("news");
    o.cwd = repo.string();
    o.timeout = hang_bound(30s);
    auto spec = run_vell({"live", "pick-spec"}, o);
    fault::expect_no_crash(spec, "pick-spec with " + trap.name);
    EXPECT_EQ(spec.status, 0) << trap.name << ": " << spec.err;
    EXPECT_TRUE(spec.out.starts_with(R"({"kind":"prompt-new")")) << trap.name << ": " << spec.out;

    ASSERT_EQ(run_vell({"setup", "a-psyche"}, o).status, 0);
    auto commune = run_vell({"live", "commune", "a"}, o);
    fault::expect_no_crash(commune, "commune with " + trap.name);
    EXPECT_EQ(commune.status, 0) << trap.name << ": " << commune.err;
    EXPECT_TRUE(fs::is_empty(outside)) << trap.name;
  }
}

TEST(FaultInput, NonUtf8BodyIsRefusedOrDeliveredAsValidText) {
  testing_support::FreshHome home;
  auto r = run_vell({"send", "quiet", "me"}, with_input("caf\xe9 \xff\xfe end"));
  fault::expect_no_crash(r, "send of a non-UTF-8 body");
  if (r.status != 0) {
    fault::expect_one_line_failure(r, "send of a non-UTF-8 body");
    EXPECT_TRUE(stress::pending_bodies(home.path(), "quiet").empty());
    return;
  }
  auto polled = run_vell({"poll", "quiet", "listen", "--once", "--pulse-interval", "0"},
                         with_input());
  fault::expect_no_crash(polled, "poll of a non-UTF-8 body");
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_NE(polled.out.find(" end</EVENT>"), std::string::npos) << polled.out;
  EXPECT_TRUE(common::utf8::is_valid(polled.out)) << polled.out;
}

// Every failure is one line that starts with an upper-case code and a colon,
// whatever the words it quotes hold.
TEST(FailureLines, OneLineWithACode) {
  testing_support::FreshHome home;
  testing_support::write_file(home.path() / "vellary" / "blocked", "a file where a folder belongs");
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"stop"}, "MISSING_ID: "},
      {{"poll"}, "USAGE_ERROR: the following required arguments were not provided: <ID>; "},
      {{"poll", "a", "--bogus\nx"}, "USAGE_ERROR: unexpected argument '--bogus\\nx' found; "},
      {{"poll", "a\nb"}, "INVALID_ID: a\\nb\n"},
      {{"setup", "a\nb"}, "INVALID_ID: a\\nb\n"},
      {{"send", "a\nb"}, "INVALID_ID: a\\nb\n"},
      {{"stop", "a\nb"}, "INVALID_ID: a\\nb\n"},
      {{"new-alarm", "a/b", "+1m", "x"}, "INVALID_ID: a/b\n"},
      {{"list-working", "bad id"}, "INVALID_ID: bad id\n"},
      {{"live", "suppress-drift", "a\nb", "p"}, "INVALID_ID:a\\nb\n"},
      {{"live", "suppress-drift", "a", "p\x1b[2J"}, "INVALID_ID:p\\x1b[2J\n"},
      {{"live", "commune", "a\nb"}, "INVALID_ID:a\\nb\n"},
      {{"live", "commune", "a\x1b]0;x\x07"}, "INVALID_ID:a\\x1b]0;x\\x07\n"},
      {{"live", "signoff", "a\nb"}, "INVALID_ID:a\\nb\n"},
      {{"setup", "blocked"}, "SETUP_FAILED: perch blocked: "},
      {{"new-alarm", "bob", "+1m", "caf\xe9"}, "USAGE_ERROR: invalid value 'caf\\xe9' for '[MESSAGE]...': not valid UTF-8; "},
      {{"poll", "bob", "--session-id", "s\xff"}, "USAGE_ERROR: invalid value 's\\xff' for '--session-id <SESSION_ID>': not valid UTF-8; "},
  };
  for (const auto& c : cases) {
    auto r = run_vell(c.args, with_input("hi"));
    std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    fault::expect_one_line_failure(r, what);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(r.err.starts_with(c.starts)) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_FALSE(fs::exists(home.path() / "pulses" / "bob.json"));
}

// The download's "nothing stored" line is a note with status 0, on one line
// all the same.
TEST(FailureLines, NoContextNoteStaysOnOneLine) {
  testing_support::FreshHome home;
  for (const std::string id : {"a\nb", "a\x1b[31m"}) {
    auto r = run_vell({"live", "psyche-download", id}, with_input());
    fault::expect_no_crash(r, id);
    EXPECT_EQ(r.status, 0) << id;
    EXPECT_EQ(r.err, "NO-CONTEXT:" + common::console::one_line(id) + " (no stored context)\n");
  }
}

}  // namespace
