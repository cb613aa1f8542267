// `_echo-commune` as the built `vell` runs it: a temporary home, the Self's
// transcript under a temporary CLAUDE_CONFIG_DIR, the stand-in `claude` as
// the summariser, real git for the tracked store.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/paths.h"
#include "live/control_messages.h"
#include "support/child.h"
#include "support/fake_claude.h"
#include "support/machine_scale.h"
#include "support/processes.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::machine_scale::hang_bound;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::transcript_line;
using testing_support::write_file;
using Json = FakeClaude::Json;

// Names the transcript file and stands in the Self's record. Its first eight characters come back
// in the commit subject checked at the end of the wrapper test.
const std::string U = "aaaaaaaa-1111-4222-8333-444444444444";

// The Self "a" whose session U ran in the folder "work"; its psyche's perch
// is set up (but nothing listens there: deliveries wait in spools).
class EchoBinary : public ::testing::Test {
 protected:
  EchoBinary() {
    fs::create_directories(work);
    fs::create_directories(tmp / "user");
    opts.env = fake.env();
    // The home, the git settings and the machine name are all fixed here, so neither the user's
    // own configuration nor the host's name can change a result. "box" returns as the machine in
    // the brief's envelope.
    opts.env["HOME"] = (tmp / "user").string();
    opts.env["CLAUDE_CONFIG_DIR"] = (tmp / "cc").string();
    opts.env["COMPUTERNAME"] = "box";
    opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
    // Deliberately not the Self's session: the wrapper test checks that this variable does not
    // reach the summariser.
    opts.env["VELL_SESSION_ID"] = "the-callers-own";
    opts.env["ZEK_WRAPPER_HANDOFF"] = std::nullopt;
    // Started elsewhere than the Self's folder: the run goes there itself.
    opts.cwd = tmp.path().string();
    for (const char* id : {"a", "a-psyche"}) {
      EXPECT_EQ(testing_support::run_vell({"setup", id}, opts).status, 0) << id;
    }
    auto info = Json::parse(read_file(perch("a") / "info.json"));
    // Set-up ran from the temporary folder under another session id, so the record is corrected to
    // the session and folder the Self is meant to have. The transcript is looked up by both.
    info["session_id"] = U;
    info["cwd"] = work.string();
    write_file(perch("a") / "info.json", info.dump());
  }

  fs::path perch(const std::string& id) const { return home / "vellary" / id; }
  fs::path tracked() const { return home / "psyches" / "tracked"; }
  fs::path live_context() const { return tracked() / "agents" / "a" / "live_context.md"; }
  fs::path cursor() const { return perch("a") / ".last-commune-epoch"; }
  // The folder name is the encoded form of the Self's working folder, so it must agree with the
  // "cwd" put into the record, or the run finds no transcript.
  fs::path transcript() const {
    return tmp / "cc" / "projects" / common::vellary::encode_project_path(work) / (U + ".jsonl");
  }

  // Two lines worth summarising between two that are not.
  void write_transcript() {
    // The two timestamps differ in form, one ending in Z and one with a fraction and an offset,
    // and both lines must be kept. The skipped lines are a system line and an assistant line that
    // holds just a tool call.
    kept = {transcript_line("user", "2026-01-01T10:00:00Z", R"("please do X")"),
            transcript_line("assistant", "2026-01-01T10:00:05.5+00:00",
                            R"([{"type":"text","text":"did X"}])")};
    write_file(transcript(),
               transcript_line("system", "2026-01-01T10:00:01Z", R"("boot")") + "\n" + kept[0] +
                   "\n" + transcript_line("assistant", "2026-01-01T10:00:02Z",
                                          R"([{"type":"tool_use","name":"Bash"}])") +
                   "\n" + kept[1] + "\n");
  }

  // Flags come before the three ids, so passing a list replaces the default `--force`; callers
  // that still want it must name it again.
  RunResult echo(std::vector<std::string> flags = {"--force"}) {
    flags.insert(flags.begin(), "_echo-commune");
    for (const auto& word : {U, std::string("a"), std::string("a-psyche")}) flags.push_back(word);
    return testing_support::run_vell(flags, opts);
  }

  std::vector<Json> summariser_calls() const {
    std::vector<Json> out;
    for (const auto& call : fake.calls()) {
      if (std::find(call["argv"].begin(), call["argv"].end(), "haiku") != call["argv"].end()) {
        out.push_back(call);
      }
    }
    return out;
  }
  std::vector<common::spool::SpoolRow> spool(const std::string& id) const {
    auto rows = common::spool::peek_all(id, home / "vellary");
    // A spool that cannot be read counts as empty here, so a check for no rows does not tell the
    // two apart.
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  // The excerpt is a passing file in the tracked folder, so a count of zero means the run removed
  // it. The iterator throws if that folder does not exist yet.
  size_t excerpt_files() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tracked())) {
      n += e.path().filename().string().starts_with("echo-input-");
    }
    return n;
  }

  testing_support::FreshHome fresh{"home"};
  const testing_support::TempDir& tmp = fresh.folder();
  fs::path home = fresh.path();
  fs::path work = tmp / "work";
  FakeClaude fake{tmp / "fake"};
  RunOptions opts;
  std::vector<std::string> kept;
};

TEST_F(EchoBinary, IdsAreCheckedFirst) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // One row for each way to be refused: a path in the Self's id, a psyche id that does not belong
  // to "a", a path in the session id, and a session id one character too long. In the first row
  // both names are bad and the Self's is the one reported.
  const Row rows[] = {
      {{U, "../x", "../x-psyche"}, "INVALID_ID: ../x\n"},
      {{U, "a", "b-psyche"}, "INVALID_ID: b-psyche\n"},
      {{"../../etc/passwd", "a", "a-psyche"}, "INVALID_ID: ../../etc/passwd\n"},
      {{U + "x", "a", "a-psyche"}, "INVALID_ID: " + U + "x\n"},
  };
  // There is something to summarise, so the missing call, cursor and log below come from the
  // refusal and not from an empty window.
  write_transcript();
  for (const auto& row : rows) {
    std::vector<std::string> args = {"_echo-commune", "--force"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = testing_support::run_vell(args, opts);
    EXPECT_EQ(r.status, 1) << row.err;
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(home / "logs" / "echo-a.log"));
}

TEST_F(EchoBinary, NothingToSummariseRunsNoSummariser) {
  // No transcript: the window stays for the next run.
  auto r = echo();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(cursor()));
  // Only lines older than the cursor: consumed, no run.
  write_transcript();
  // The cursor holds seconds since 1970. This value falls in 2030, after the 2026 lines of the
  // transcript, so none of them is in the window.
  write_file(cursor(), "1900000000");
  r = echo();
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty window still moves the cursor, unlike a missing transcript, which wrote none.
  EXPECT_NE(read_file(cursor()), "1900000000");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(excerpt_files(), 0u);
  std::string log = read_file(home / "logs" / "echo-a.log");
  // Both runs append to one log, so the first leaves "missing" and the second an excerpt of no
  // bytes.
  EXPECT_NE(log.find("excerpt=missing"), std::string::npos) << log;
  EXPECT_NE(log.find("excerpt=ok bytes=0 lines=0"), std::string::npos) << log;
}

// Answers that must leave the stored context as it was, and what else each
// leaves behind.
TEST_F(EchoBinary, FailedAndEmptyAnswersKeepTheContext) {
  write_transcript();
  write_file(live_context(), "OLD");
  struct Row {
    const char* name;
    Json rule;
    std::optional<std::string> cursor_before;
    int status;
    bool cursor_kept;
    size_t briefs;
  };
  // A failing exit outweighs a well-formed answer: the first row prints both tags, yet nothing is
  // stored or sent and the window stays. A clean exit uses the window up even when the answer has
  // no tags. In the last row the blank context is not stored, but the brief beside it still goes
  // out.
  const Row rows[] = {
      {"failing", {{"exit", 1}, {"stdout", "<live-context>NEW</live-context><brief>b</brief>"}},
       "1000", 1, true, 0},
      {"failing, no cursor yet", {{"exit", 3}}, std::nullopt, 1, true, 0},
      {"untagged prose", {{"stdout", "just prose"}}, "1000", 0, false, 0},
      {"blank parts", {{"stdout", "<live-context> \n </live-context><brief>b</brief>"}}, "1000", 0,
       false, 1},
  };
  for (const auto& row : rows) {
    Json rule = row.rule;
    rule["arg"] = "haiku";
    fake.script(Json::array({rule}));
    if (row.cursor_before) write_file(cursor(), *row.cursor_before);
    else fs::remove(cursor());
    // Nothing empties the spools between rows, so the rows are counted as an increase: the first
    // three add none and the last adds one.
    size_t rows_before = spool("a-psyche").size();
    auto r = echo({"--force", "--forward-to-self"});
    EXPECT_EQ(r.status, row.status) << row.name << r.err;
    EXPECT_EQ(read_file(live_context()), "OLD") << row.name;
    if (row.cursor_kept) {
      // Where there was no cursor before, the failed run must not make one either.
      EXPECT_EQ(fs::exists(cursor()), row.cursor_before.has_value()) << row.name;
      EXPECT_EQ(read_file(cursor()), row.cursor_before.value_or("")) << row.name;
    } else {
      EXPECT_NE(read_file(cursor()), row.cursor_before.value_or("")) << row.name;
    }
    EXPECT_EQ(spool("a-psyche").size(), rows_before + row.briefs) << row.name;
    // With `--forward-to-self` the Self gets as many briefs as the psyche, so the two totals stay
    // equal from row to row.
    EXPECT_EQ(spool("a").size(), spool("a-psyche").size()) << row.name;
    EXPECT_EQ(excerpt_files(), 0u) << row.name;
  }
  // One call for each of the four rows: a failing summariser is not tried again within the same
  // run.
  EXPECT_EQ(summariser_calls().size(), 4u);
}

// A window whose summary could not be stored is not used up: the cursor
// stays, no brief goes, and the run says so.
TEST_F(EchoBinary, AContextThatCannotBeStoredKeepsTheWindow) {
  write_transcript();
  write_file(cursor(), "1000");
  fs::create_directories(live_context() / "blocked");  // the file cannot land
  fake.script(Json::array(
      {{{"arg", "haiku"}, {"stdout", "<live-context>NEW</live-context><brief>b</brief>"}}}));
  auto r = echo();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("STORE_FAILED: the echo commune of a could not store its context; its "
                       "window is kept\n"),
            std::string::npos)
      << r.err;
  // Keeping the old cursor lets the next run cover the same lines again.
  EXPECT_EQ(read_file(cursor()), "1000");
  EXPECT_TRUE(spool("a-psyche").empty());
  std::string log = read_file(home / "logs" / "echo-a.log");
  // The answer held a context and a brief, but the log counts what was done with them, which is
  // nothing.
  EXPECT_NE(log.find(" live=0 project=0 briefs=0"), std::string::npos) << log;

  // No file can grow at all: the excerpt is not cut, and the run says why.
  fs::remove_all(live_context());
  // With a file size limit of zero a write raises SIGXFSZ, which ends a process by default. An
  // ignored signal stays ignored across exec, so the binary sees the write fail and can report it.
  // The binary's path becomes `$0` and the remaining words `$@`.
  std::vector<std::string> argv{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                testing_support::vell_binary(), "_echo-commune", "--force", U,
                                "a", "a-psyche"};
  r = testing_support::run(argv, opts);
  EXPECT_EQ(r.status, 1);
  // Just the beginning is compared, because the reason that follows is not fixed here.
  EXPECT_TRUE(r.err.starts_with("EXCERPT_FAILED: the echo commune of a could not cut its excerpt: "))
      << r.err;
}

TEST_F(EchoBinary, TwoRunsAtOnceDeliverTheBriefOnce) {
  write_transcript();
  // The delay holds the summariser long enough for the two runs to overlap. Without it one could
  // be over before the other starts, and the case would show nothing about running together.
  fake.script(Json::array({{{"arg", "haiku"}, {"delay_ms", 700}, {"stdout", "<brief>once</brief>"}}}));
  RunResult first, second;
  std::thread a([&] { first = echo(); });
  std::thread b([&] { second = echo(); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  // Both runs end with status 0, but one summariser call and one brief are shared between them.
  EXPECT_EQ(summariser_calls().size(), 1u);
  auto rows = spool("a-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find(">once</EVENT>"), std::string::npos) << rows[0].body;
  EXPECT_TRUE(spool("a").empty());  // not asked to forward
}

// A stop signal while the summariser runs ends the summariser with the run,
// and leaves nothing behind: no excerpt, the window kept, the lock free.
TEST_F(EchoBinary, AStopSignalEndsTheSummariserAndCleansUp) {
  write_transcript();
  write_file(cursor(), "1000");
  // Twenty seconds is far longer than it takes to send the signal, so the summariser is still at
  // work when the signal comes.
  fake.script(Json::array({{{"arg", "haiku"}, {"delay_ms", 20000}}}));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    RunOptions echo = testing_support::background(opts);
    echo.err = testing_support::Output::Capture;
    // Counted before the run starts: on a busy machine its summariser can
    // have recorded its call before this process runs again.
    size_t calls_before = summariser_calls().size();
    auto run = testing_support::Child::start(
        testing_support::vell_argv({"_echo-commune", "--force", U, "a", "a-psyche"}), echo);
    ASSERT_TRUE(run) << run.error();
    // Signalling earlier could stop the run before it has a summariser to end. The recorded call
    // shows that the summariser has started.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return summariser_calls().size() > calls_before; }));
    // The signal goes to the run and not to the summariser, so it is the run that has to end its
    // child.
    run.signal_alone(sig);
    auto out = run.wait(hang_bound(30s));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 1) << sig;
    EXPECT_EQ(out->err, "STOPPED: the echo commune of a was stopped by a signal; its window is kept\n");
    EXPECT_TRUE(testing_support::eventually(
        [&] { return testing_support::processes_of_home(home).empty(); }))
        << "the summariser outlived its run";
    // If the check above failed, leftovers are killed here so that they do not disturb the next
    // signal's round.
    for (pid_t left : testing_support::processes_of_home(home)) ::kill(left, SIGKILL);
    EXPECT_EQ(excerpt_files(), 0u) << sig;
    // The unchanged cursor also gives the next round the same lines to summarise.
    EXPECT_EQ(read_file(cursor()), "1000") << sig;
  }
  std::string log = read_file(home / "logs" / "echo-a.log");
  // One log line for each of the three signals: a stopped run still records how it ended.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("claude=stopped"), std::string::npos) << log;
  // The lock is free: the next run takes it at once and summarises.
  fake.script(Json::array({{{"arg", "haiku"}, {"stdout", "<brief>after</brief>"}}}));
  RunOptions quick = opts;
  // A lock left behind by a stopped run would show as a timeout here, not as a test that hangs.
  quick.timeout = hang_bound(30s);
  auto after = testing_support::run_vell({"_echo-commune", "--force", U, "a", "a-psyche"}, quick);
  EXPECT_EQ(after.status, 0) << after.err;
  // The single row is "after", so the three stopped runs delivered nothing.
  EXPECT_EQ(spool("a-psyche").size(), 1u);
}

// Both "Done when" rows of the run end to end: the Self's session-start hook
// asked the wrapper for an echo commune after a clear.
TEST_F(EchoBinary, ClearOfTheSelfReachesThePsycheThroughTheWrapper) {
  write_transcript();
  fake.script(Json::array({
      {{"arg", "haiku"}, {"stdout", "<live-context>NEW</live-context><brief>did X</brief>"}},
      {{"match", "echo_commune"}, {"stdout", "noted"}},
  }));
  auto wrapper = testing_support::start_vell({"_psyche-wrapper", "a", "0", "1", "a-psyche-g1"}, opts);
  ASSERT_TRUE(wrapper) << wrapper.error();
  // Stops the psyche on the way out, also when an ASSERT returns early. It is declared after
  // `wrapper`, so it runs before that one is destroyed.
  struct StopPsyche {
    const RunOptions& opts;
    ~StopPsyche() { (void)testing_support::run_vell({"stop", "a-psyche"}, opts); }
  } stop_psyche{opts};
  auto wrapper_log = [&] { return read_file(home / "logs" / "psyche-a.log"); };
  using testing_support::eventually;
  // The message below needs an address to go to, and the wrapper registers it some time after it
  // starts.
  ASSERT_TRUE(eventually([&] {
    return common::registry::lookup_address("a-psyche", home / "vellary").has_value();
  })) << wrapper_log();

  RunOptions fire = opts;
  // Takes the place of the session-start hook: the same kind of control message, sent to the
  // psyche on standard input in the Self's name.
  fire.stdin_text = live::control_messages::compose_fire_echo_commune_now({U, true, "clear"});
  ASSERT_EQ(testing_support::run_vell({"send", "a-psyche", "a"}, fire).status, 0);

  // The psyche's next resumed run holds the brief.
  const std::regex brief(
      R"(<EVENT type="echo_commune" from="a-psyche" timestamp="[^"]+" machine="box" )"
      R"(project="work" note="Echo commune brief — auto-fired">did X</EVENT>)");
  std::string envelope;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : fake.calls()) {
      std::smatch m;
      std::string input = call["stdin"];
      // Looks at resumed runs alone, so a first run that happened to hold the text would not
      // count. The matched text is kept for the comparison with what the Self receives.
      bool resumed = std::find(call["argv"].begin(), call["argv"].end(), "--resume") !=
                     call["argv"].end();
      if (resumed && std::regex_search(input, m, brief)) envelope = m.str();
    }
    return !envelope.empty();
  })) << wrapper_log() << read_file(home / "logs" / "echo-a.log");

  // One summariser run, in the tracked root, on the kept lines alone.
  auto runs = summariser_calls();
  // The brief passing through the psyche must not start another summary.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"].size(), 15u);
  // The run was started from another folder, so this shows that it chose the tracked root for its
  // summariser.
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), tracked());
  EXPECT_EQ(runs[0]["env"]["VELL_ECHO_COMMUNE"], "1");
  EXPECT_FALSE(runs[0]["env"].contains("VELL_SESSION_ID"));
  std::string input = runs[0]["stdin"];
  // Both kept lines follow the heading directly and in transcript order, so a skipped line left
  // between them would break the match.
  EXPECT_NE(input.find("EXCERPT (2 lines):\n" + kept[0] + "\n" + kept[1] + "\n"), std::string::npos)
      << input;
  EXPECT_EQ(input.find("tool_use"), std::string::npos);

  // Stored and committed before the brief went out.
  EXPECT_EQ(read_file(live_context()), "NEW");
  // Asks git for the newest commit's subject, which shows that the context was committed and not
  // just written to disk.
  auto subject = testing_support::run(
      {"git", "-C", live_context().parent_path().string(), "log", "-1", "--format=%s"}, opts);
  EXPECT_EQ(subject.out, "echo-commune: a live_context — session aaaaaaaa\n") << subject.err;

  // The Self gets the same envelope.
  RunOptions poll = opts;
  poll.timeout = hang_bound(30s);
  auto polled = testing_support::run_vell({"poll", "a", "--once"}, poll);
  EXPECT_EQ(polled.status, 0) << polled.err;
  // Compared as a whole, timestamp included, so the Self must get the same envelope as the psyche
  // and not one composed anew.
  EXPECT_EQ(polled.out, envelope + "\n");

  EXPECT_GT(std::stoll(read_file(cursor())), 1767225605);  // past the transcript's lines
  EXPECT_EQ(excerpt_files(), 0u);
  fs::path echo_log = home / "logs" / "echo-a.log";
  // Masked to the permission bits and compared for equality: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(fs::status(echo_log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string log = read_file(echo_log);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("excerpt=ok"), std::string::npos) << log;
  EXPECT_NE(log.find("claude=exit:0 live=1 project=0 briefs=1"), std::string::npos) << log;
  // The log holds counts and outcomes. Neither the brief nor the user's words from the transcript
  // may appear in it.
  EXPECT_EQ(log.find("did X"), std::string::npos) << log;
  EXPECT_EQ(log.find("please do X"), std::string::npos) << log;

  // Stopped here by name to check the status; the guard's second stop at the end of the scope
  // ignores its result.
  EXPECT_EQ(testing_support::run_vell({"stop", "a-psyche"}, opts).status, 0);
  auto ended = wrapper.wait(hang_bound(30s));
  ASSERT_TRUE(ended);
  // The wrapper has to end by itself after the stop, not by running into the time limit of the
  // wait.
  EXPECT_FALSE(ended->timed_out) << wrapper_log();
}

}  // namespace
