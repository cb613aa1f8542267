// The session-start hook through the real binary, under a stand-in Claude
// Code process: /bin/sh copied as `claude`, which registers a perch with
// `vell setup` and then runs the hook as its child (never by exec), so both
// see the same Claude Code process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "common/hook_io.h"
#include "common/json.h"
#include "common/spool.h"
#include "live/resume.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/primer.h"

namespace {

using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kPrior = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNew = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct InputCase {
  std::string name;
  std::string input;
  bool live = false;             // the perch's state is patched to live
  std::string prior = kPrior;    // the session id the record holds
  bool session_line = false;     // a VELL_SESSION_ID line is appended
  bool refreshed = false;        // the record then holds kNew
  std::string context_has;       // text the one output line's context holds
  bool fire = false;             // the control message reaches alice-psyche
  bool fire_ec_warning = false;  // "[FIRE-EC] malformed prior_session, skipping"
  std::string outer_session;     // VELL_SESSION_ID in the hook's own environment
  std::string after_setup;       // shell run on the new record "$4" before the hook
};

class SessionStartE2E : public testing::Test {
 protected:
  SessionStartE2E() {
    // A build folder whose name a shell would misread unless escaped.
    bin_dir_ = dir_.path() / "b ld$x\"q";
    fs::create_directories(bin_dir_);
    fs::copy_file(testing_support::vell_binary(), bin_dir_ / "vell");
    fs::permissions(bin_dir_ / "vell", fs::perms(0755));
    fs::create_directories(dir_.path() / "stand-in");
    fs::copy_file("/bin/sh", dir_.path() / "stand-in" / "claude");
    fs::permissions(dir_.path() / "stand-in" / "claude", fs::perms(0755));
    write_file(dir_.path() / "user" / ".claude" / "settings.json", "{}");
  }

  fs::path record() const { return dir_.path() / "home" / "vellary" / "alice" / "info.json"; }
  fs::path env_file() const { return dir_.path() / "claude.env"; }

  // Runs the stand-in: setup (unless `setup` is false), the record patches,
  // then the hook with `input`.
  testing_support::RunResult start(const InputCase& c, bool setup = true) {
    std::string script = R"(set -u
vell="$1"; input="$2"
)";
    if (setup) {
      script += R"(VELL_SESSION_ID="$3" "$vell" setup alice >/dev/null || exit 9
)";
      if (c.live) script += R"(sed -i 's/"state":"listener"/"state":"live"/' "$4" || exit 9
)";
      script += R"(cp "$4" "$4.before"
)";
      if (!c.after_setup.empty()) script += c.after_setup + "\n";
    }
    if (!c.outer_session.empty()) script += "export VELL_SESSION_ID=\"$5\"\n";
    script += R"(printf '%s' "$input" | "$vell" plugin-session-start
echo "status=$?" >&2
)";
    RunOptions o = hook_options(dir_.path() / "user");
    o.cwd = dir_.path().string();
    return testing_support::run({(dir_.path() / "stand-in" / "claude").string(), "-c", script,
                                 "claude", (bin_dir_ / "vell").string(), c.input, c.prior,
                                 record().string(), c.outer_session},
                                o);
  }

  // A hook's environment with `home` as HOME and none of the variables that
  // silence or redirect the hook.
  RunOptions hook_options(const fs::path& home) const {
    RunOptions o;
    o.env = {{"CLAUDE_ENV_FILE", env_file().string()},
             {"HOME", home.string()},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"VELL_SESSION_ID", std::nullopt},
             {"VELL_HANDOFF_CHILD", std::nullopt},
             {"ZEK_TRAMPOLINE_GUARD", std::nullopt},
             {"VELL_ECHO_COMMUNE", std::nullopt},
             {"VELL_SKIP_RESUME", std::nullopt},
             {"CLAUDE_CODE_TEAM_NAME", std::nullopt}};
    return o;
  }

  std::string exe() const { return (bin_dir_ / "vell").string(); }
  std::string escaped_exe() const {
    std::string out;
    for (char ch : exe()) {
      if (ch == '\\' || ch == '"' || ch == '$' || ch == '`') out += '\\';
      out += ch;
    }
    return out;
  }

  testing_support::FreshHome home_{"home"};
  const TempDir& dir_ = home_.folder();
  fs::path bin_dir_;
};

// The one line, parsed; fails the case unless stdout is exactly one JSON
// line with the keys in order.
std::string one_line_context(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n')) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto doc = common::json::parse_strict(out);
  EXPECT_TRUE(doc.has_value()) << out;
  if (!doc) return {};
  EXPECT_EQ(doc->size(), 1u);
  const auto& inner = (*doc)["hookSpecificOutput"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : inner.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hookEventName", "additionalContext"}));
  EXPECT_EQ(inner["hookEventName"], "SessionStart");
  return inner["additionalContext"].get<std::string>();
}

TEST_F(SessionStartE2E, EveryInputUnderAStandInClaude) {
  const std::string listener_block = "<vell-active-perch id=\"alice\" live=\"false\">";
  const std::string startup = std::string(R"({"session_id":")") + kNew + R"(","source":)";
  const std::vector<InputCase> cases = {
      {"startup", startup + R"("startup"})", false, kPrior, true, true, listener_block},
      {"clear live", startup + R"("clear"})", true, kPrior, true, true,
       "<zekterra-reorientation id=\"alice\" live=\"true\">", true},
      {"compact live, prior not a uuid", startup + R"("compact"})", true, "prior-uuid", true,
       true, "<zekterra-reorientation id=\"alice\" live=\"true\">", false, true},
      {"compact not live", startup + R"("compact"})", false, kPrior, true, true,
       "<zekterra-reorientation id=\"alice\" live=\"false\">"},
      {"resume", startup + R"("resume"})", true, kPrior, true, true,
       "<vell-active-perch id=\"alice\" live=\"true\">"},
      {"empty object", "{}", false, kPrior, false, false, listener_block},
      {"not json", "not json", false, kPrior, false, false, listener_block},
      {"empty", "", false, kPrior, false, false, listener_block},
      {"numeric source", startup + "7}", false, kPrior, true, true, listener_block},
      // An enclosing session's id in the hook's environment matches no record:
      // the parent's perch is re-oriented and keeps the new id.
      {"clear under an outer session", startup + R"("clear"})", true, kPrior, true, true,
       "<zekterra-reorientation id=\"alice\" live=\"true\">", true, false, "outer-session"},
      {"numeric session id", R"({"session_id":7,"source":"clear"})", true, kPrior, false, false,
       "<zekterra-reorientation id=\"alice\" live=\"true\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "home");
    fs::remove(env_file());
    auto r = start(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;

    std::string env = "export VELL=\"" + escaped_exe() + "\"\nexport LIVE=\"" + escaped_exe() +
                      " live\"\n";
    if (c.session_line) env += std::string("export VELL_SESSION_ID=\"") + kNew + "\"\n";
    EXPECT_EQ(read_file(env_file()), env);

    std::string before = read_file(record().string() + ".before");
    std::string expected = before;
    if (c.refreshed) {
      auto at = expected.find("\"session_id\":\"" + c.prior + "\"");
      ASSERT_NE(at, std::string::npos) << before;
      expected.replace(at, c.prior.size() + 15, std::string("\"session_id\":\"") + kNew + "\"");
    }
    EXPECT_EQ(read_file(record()), expected);

    std::string context = one_line_context(r.out);
    EXPECT_NE(context.find(c.context_has), std::string::npos) << context;
    EXPECT_EQ(context.find("<zek-live-auto-pick>"), std::string::npos) << context;

    auto rows = common::spool::peek_all("alice-psyche", dir_.path() / "home" / "vellary");
    ASSERT_TRUE(rows.has_value());
    if (c.fire) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].from_id, "alice");
      EXPECT_EQ((*rows)[0].body, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPrior +
                                     " forward_to_self=true source=clear");
    } else {
      EXPECT_TRUE(rows->empty());
    }
    EXPECT_EQ(r.err.find("[FIRE-EC] malformed prior_session, skipping\n") != std::string::npos,
              c.fire_ec_warning)
        << r.err;
  }
}

// Perches of other Claude Code processes, found only by a session id: the
// enclosing session's id in the hook's environment names its own perch,
// never a worker that carries the same id; the hook input's id alone finds
// no perch to re-orient.
TEST_F(SessionStartE2E, ReorientationBySessionIdSkipsWorkers) {
  const std::string outer = "5b0e4a3e-8f2a-4c1d-9e7b-3a6f1c2d4e5f";
  RunOptions o;
  for (const auto& [id, state] : {std::pair{"bob-w1", "working"}, {"carol", "live"}}) {
    ASSERT_EQ(testing_support::run_vell({"setup", id}, o).status, 0) << id;
    fs::path file = dir_.path() / "home" / "vellary" / id / "info.json";
    auto doc = common::json::parse_strict(read_file(file));
    ASSERT_TRUE(doc);
    (*doc)["state"] = state;
    (*doc)["session_id"] = outer;
    (*doc)["parent_pid"] = 1;  // not the stand-in
    write_file(file, doc->dump());
  }
  struct Row {
    std::string name, input, outer_session;
    std::optional<std::string> reoriented;
  };
  const std::string clear = std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})";
  const std::string compact = std::string(R"({"session_id":")") + outer + R"(","source":"compact"})";
  const Row rows[] = {
      {"the enclosing session's perch, not its worker", clear, outer,
       "<zekterra-reorientation id=\"carol\" live=\"true\">"},
      {"the input's session id alone", compact, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InputCase c{row.name, row.input};
    c.outer_session = row.outer_session;
    auto r = start(c, /*setup=*/false);
    EXPECT_EQ(r.status, 0) << r.err;
    if (row.reoriented) {
      EXPECT_NE(one_line_context(r.out).find(*row.reoriented), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("zekterra-reorientation"), std::string::npos) << r.out;
    }
  }
}

// A conversation resumed or forked into a new Claude Code process (Claude
// Code's "Move to background and exit" forks it, with a new session id, and
// the copied lines of its transcript keep the session they were written
// under) is told that the live agent it held has ended, and how to take it
// up; never of an agent that still runs, nor through a link.
TEST_F(SessionStartE2E, ConversationOfAnEndedAgentIsToldSo) {
  const std::string ended = "5b0e4a3e-8f2a-4c1d-9e7b-3a6f1c2d4e5f";
  const std::string running = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  RunOptions o;
  for (const auto& [id, session] : {std::pair{"carol", ended}, {"dave", running}}) {
    ASSERT_EQ(testing_support::run_vell({"setup", id}, o).status, 0) << id;
    fs::path file = dir_.path() / "home" / "vellary" / id / "info.json";
    auto doc = common::json::parse_strict(read_file(file));
    ASSERT_TRUE(doc);
    (*doc)["state"] = "live";
    (*doc)["session_id"] = session;
    (*doc)["pid"] = "BUSY";
    doc->erase("parent_start");
    doc->erase("pid_start");
    (*doc)["parent_pid"] = static_cast<uint32_t>(::getpid());
    write_file(file, doc->dump());
  }
  // carol's session ended: its listener and its `ready` marker are gone.
  fs::remove(dir_.path() / "home" / "vellary" / "carol" / "ready");
  auto line = [](const std::string& session) {
    return R"({"type":"user","sessionId":")" + std::string(kNew) + R"(","session_id":")" + session +
           R"(","message":{"role":"user","content":"hi"}})" + "\n";
  };
  const fs::path transcript = dir_.path() / "fork.jsonl";
  const fs::path linked = dir_.path() / "linked.jsonl";
  write_file(transcript, line(ended) + line(kNew));
  fs::create_symlink(transcript, linked);
  // A conversation that went through many sessions before the ended one.
  const fs::path crowded = dir_.path() / "crowded.jsonl";
  std::string earlier;
  for (int i = 10; i < 30; ++i) earlier += line("00000000-0000-4000-8000-0000000000" + std::to_string(i));
  write_file(crowded, earlier + line(ended) + line(kNew));
  auto input = [](const std::string& session, const std::string& source, const fs::path& file) {
    return R"({"session_id":")" + session + R"(","source":")" + source +
           R"(","transcript_path":")" + file.string() + R"("})";
  };
  struct Row {
    std::string name, input;
    bool told;
  };
  const fs::path none = dir_.path() / "missing.jsonl";
  // The ended session's own transcript names the session it continued in.
  const std::string moved = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  write_file(dir_.path() / (ended + ".jsonl"),
             R"({"type":"continued-in","sessionId":")" + ended + R"(","continuedInSessionId":")" +
                 moved + "\"}\n");
  const Row rows[] = {
      {"a fork whose transcript names the ended session", input(kNew, "fork", transcript), true},
      {"its attach, a resume of the fork", input(kNew, "resume", transcript), true},
      {"a fork of a conversation of 20 sessions before", input(kNew, "fork", crowded), true},
      {"a resume of the ended session itself", input(ended, "resume", none), true},
      {"a fork the ended session names, its own transcript not written yet",
       input(moved, "fork", dir_.path() / (moved + ".jsonl")), true},
      {"a resume of a session whose agent runs", input(running, "resume", none), false},
      {"a fresh start", input(kNew, "startup", transcript), false},
      {"a transcript through a link", input(kNew, "fork", linked), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = start(InputCase{row.name, row.input}, /*setup=*/false);
    EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;
    if (row.told) {
      std::string context = one_line_context(r.out);
      EXPECT_NE(context.find("<vell-agent-ended id=\"carol\">\n"), std::string::npos) << context;
      EXPECT_NE(context.find("run /zek:live carol\n</vell-agent-ended>"), std::string::npos)
          << context;
      // An attached session in auto mode refuses the take-up's calls unasked.
      EXPECT_NE(context.find("the user first leaves auto mode with shift+Tab"), std::string::npos)
          << context;
    } else {
      EXPECT_EQ(r.out.find("vell-agent-ended"), std::string::npos) << r.out;
    }
  }

  // A fork starts before its transcript is written: its first prompt is
  // told, once, and only a prompt of that session.
  const fs::path later = dir_.path() / "later.jsonl";
  auto r = start(InputCase{"fork", input(kNew, "fork", later)}, /*setup=*/false);
  EXPECT_EQ(r.out.find("vell-agent-ended"), std::string::npos) << r.out;
  write_file(later, line(ended) + line(kNew));
  auto prompt = [&](const std::string& session) {
    std::string in = R"({"hook_event_name":"UserPromptSubmit","session_id":")" + session +
                     R"(","transcript_path":")" + later.string() + R"(","prompt":"hi"})";
    // Under the stand-in, whose process holds no perch.
    return testing_support::run({(dir_.path() / "stand-in" / "claude").string(), "-c",
                                 "printf '%s' \"$1\" | \"$0\" hook-prompt", exe(), in},
                                hook_options(dir_.path() / "user"));
  };
  EXPECT_EQ(prompt(running).out, "");
  auto first = prompt(kNew);
  EXPECT_NE(first.out.find(R"("hookEventName":"UserPromptSubmit")"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(R"(<vell-agent-ended id=\"carol\">)"), std::string::npos) << first.out;
  EXPECT_EQ(prompt(kNew).out, "");
}

// A `claude` started from another session's Bash tool inherits that
// session's id, which the outer perch's record holds. The session's own
// perch (by its Claude Code process) is the one re-oriented, and only its
// own psyche is asked to summarise the session that ended.
TEST_F(SessionStartE2E, NestedSessionIsReorientedAsItsOwnPerch) {
  const std::string outer = "5b0e4a3e-8f2a-4c1d-9e7b-3a6f1c2d4e5f";
  RunOptions o;
  ASSERT_EQ(testing_support::run_vell({"setup", "carol"}, o).status, 0);
  fs::path file = dir_.path() / "home" / "vellary" / "carol" / "info.json";
  auto doc = common::json::parse_strict(read_file(file));
  ASSERT_TRUE(doc);
  (*doc)["state"] = "live";
  (*doc)["session_id"] = outer;
  (*doc)["parent_pid"] = 1;  // not the stand-in
  write_file(file, doc->dump());
  InputCase c{"inner clear", std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})"};
  c.live = true;
  c.outer_session = outer;
  auto r = start(c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(one_line_context(r.out).find("<zekterra-reorientation id=\"alice\" live=\"true\">"),
            std::string::npos)
      << r.out;
  auto outer_rows = common::spool::peek_all("carol-psyche", dir_.path() / "home" / "vellary");
  ASSERT_TRUE(outer_rows.has_value());
  EXPECT_TRUE(outer_rows->empty()) << (outer_rows->empty() ? "" : (*outer_rows)[0].body);
  auto own_rows = common::spool::peek_all("alice-psyche", dir_.path() / "home" / "vellary");
  ASSERT_TRUE(own_rows.has_value());
  ASSERT_EQ(own_rows->size(), 1u);
  EXPECT_EQ((*own_rows)[0].body, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPrior +
                                     " forward_to_self=true source=clear");
}

// Files the session start cannot read are named for what is wrong with
// them, and a home whose name is not UTF-8 is still the home.
TEST_F(SessionStartE2E, UnreadableFilesAreNamedAndAnyHomeServes) {
  struct Case {
    std::string name, home_name;
    std::function<void(const fs::path& settings, const fs::path& history)> make;
    std::string err_has, context_has;
  };
  const std::vector<Case> cases = {
      {"too large", "u1",
       [](const fs::path& settings, const fs::path& history) {
         write_file(settings, "{}" + std::string(16u << 20, ' '));
         write_file(history, "{}" + std::string(1u << 20, ' '));
       },
       "[vell] settings.json sync: too large (over 16 MiB), skipping\n",
       "This repo's agent history (.claude/LIVE_AGENT_IDS.json) cannot be read: too large (over "
       "1 MiB)."},
      {"FIFOs", "u2",
       [](const fs::path& settings, const fs::path& history) {
         fs::create_directories(settings.parent_path());
         fs::create_directories(history.parent_path());
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
       },
       "[vell] settings.json sync: not a regular file, skipping\n",
       "cannot be read: not a regular file."},
      {"home not UTF-8", "u\xff\xfe",
       [](const fs::path& settings, const fs::path&) { write_file(settings, "{}"); },
       "[vell] synced settings.json env: VELL=", "No agents in this repo's history yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path home = dir_.path() / c.home_name;
    fs::path work = dir_.path() / ("work-" + c.name);
    c.make(home / ".claude" / "settings.json", work / ".claude" / "LIVE_AGENT_IDS.json");
    fs::create_directories(work);
    RunOptions o = hook_options(home);
    o.cwd = work.string();
    o.stdin_text = R"({"session_id":"s1","source":"startup"})";
    auto r = testing_support::run({exe(), "plugin-session-start"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no home dir"), std::string::npos) << r.err;
    EXPECT_NE(one_line_context(r.out).find(c.context_has), std::string::npos) << r.out;
  }
}

TEST_F(SessionStartE2E, EnvFileSourcesToThePathAndSessionId) {
  InputCase c{"quoted session id", R"({"session_id":"a\"$(touch pwned)`id`\\b","source":"resume"})"};
  auto r = start(c, /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  auto shell = testing_support::run(
      {"bash", "-c", ". \"$0\" && printf '%s|%s|%s' \"$VELL\" \"$LIVE\" \"$VELL_SESSION_ID\"",
       env_file().string()},
      RunOptions{.cwd = dir_.path().string()});
  EXPECT_EQ(shell.out, exe() + "|" + exe() + " live|a\"$(touch pwned)`id`\\b");
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));

  // A control character cannot be quoted safely: no line at all.
  fs::remove(env_file());
  start({"control", R"({"session_id":"a\nexport EVIL=1","source":"resume"})"}, false);
  EXPECT_EQ(read_file(env_file()).find("VELL_SESSION_ID"), std::string::npos);
}

TEST_F(SessionStartE2E, FreshStartWithoutPerchOffersThePicker) {
  // The picker's question comes from the directory's history: one agent,
  // not running, is proposed by name.
  write_file(dir_.path() / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"version":2,"ids":[{"id":"solo","last_active":"2026-01-01T00:00:00Z"}],"last_used":""})");
  auto r = start({"startup", std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})"},
                 /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  // A machine's first fresh start shows the primer too, first in the line.
  std::string picker = "<zek-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"solo\"}\n</zek-live-auto-pick>";
  EXPECT_EQ(r.out, common::hook_io::hook_output_line(
                       "SessionStart", vell::primer::build_primer_body() + "\n" + picker));
  auto again = start({"startup", std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})"},
                     /*setup=*/false);
  EXPECT_EQ(again.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
            "\"<zek-live-auto-pick>\\n{\\\"kind\\\":\\\"auto\\\",\\\"id\\\":\\\"solo\\\"}\\n"
            "</zek-live-auto-pick>\"}}\n");
  // Settings follow the environment file.
  auto settings = read_file(dir_.path() / "user" / ".claude" / "settings.json");
  EXPECT_NE(settings.find("\"VELL\": "), std::string::npos) << settings;
}

// A history of more agents than a hook's context holds: the primer and the
// picker keep to it, the picker listing the newest agents that fit and
// naming the command that lists them all.
TEST_F(SessionStartE2E, APickerOfManyAgentsKeepsToTheContextsSize) {
  std::string ids;
  const int count = 400;
  for (int i = 0; i < count; ++i) {
    if (i > 0) ids += ",";
    ids += R"({"id":"agent-)" + std::to_string(1000 + i) + R"(","last_active":"2026-01-01T00:)" +
           std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + R"(Z"})";
  }
  write_file(dir_.path() / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"version":2,"ids":[)" + ids + R"(],"last_used":""})");
  auto r = start({"startup", std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})"},
                 /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string context = one_line_context(r.out);
  EXPECT_LE(context.size(), live::resume::ROOM);
  EXPECT_TRUE(context.starts_with(vell::primer::build_primer_body() + "\n<zek-live-auto-pick>\n"))
      << context.substr(0, 300);
  const std::string open = "<zek-live-auto-pick>\n", close = "\n</zek-live-auto-pick>";
  ASSERT_TRUE(context.ends_with(close)) << context.substr(context.size() - 300);
  size_t at = context.find(open) + open.size();
  auto spec = common::json::parse_strict(context.substr(at, context.size() - close.size() - at));
  ASSERT_TRUE(spec) << context;
  EXPECT_EQ((*spec)["kind"], "pick");
  EXPECT_EQ((*spec)["options"].size(), 3u);
  std::string body = (*spec)["body_addendum"].get<std::string>();
  size_t listed = 0;
  for (size_t line = body.find("\n- agent-"); line != std::string::npos;
       line = body.find("\n- agent-", line + 1)) {
    ++listed;
  }
  EXPECT_GT(listed, 50u);
  EXPECT_NE(body.find("\n- agent-1399 "), std::string::npos) << body.substr(0, 200);
  EXPECT_NE(body.find("\n- (" + std::to_string(count - listed) +
                      " more, not shown here: \"$VELL\" live pick-spec lists them all)\n"),
            std::string::npos)
      << body.substr(body.size() - 300);

  // The command it names lists every one.
  RunOptions o;
  o.env = {{"ZEK_HOME", (dir_.path() / "home").string()}};
  o.cwd = dir_.path().string();
  auto all = testing_support::run_vell({"live", "pick-spec"}, o);
  ASSERT_EQ(all.status, 0) << all.err;
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(all.out.find("- agent-" + std::to_string(1000 + i) + " "), std::string::npos) << i;
  }
}

// A cloned repository's `.claude`, the user's settings and the calling
// session's own perch record may hold a link to a device, a FIFO or a
// document nested past any stack: the start reads none of them, ends at once
// with status 0, and still offers the picker.
TEST_F(SessionStartE2E, TrapsWhereFilesAreExpectedNeitherHangNorExhaust) {
  const fs::path ids = dir_.path() / ".claude" / "LIVE_AGENT_IDS.json";
  const fs::path settings = dir_.path() / "user" / ".claude" / "settings.json";
  {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += R"({"a":)";
    write_file(dir_.path() / "deep", deep + '1' + std::string(200000, '}'));
  }
  // The record is laid by the stand-in after its `setup`, so that its
  // parent is the process the hook runs under.
  const std::string record_fifo = R"(rm "$4" && mkfifo "$4" || exit 9)";
  const std::string record_deep =
      R"({ printf '{"z":'; cat deep; printf ','; tail -c +2 "$4"; } >"$4.new" && )"
      R"(mv "$4.new" "$4" || exit 9)";
  struct Trap {
    std::string name;
    std::function<void()> lay;
    std::string err_has;
    std::string after_setup;  // a trap in the session's own record
  } traps[] = {
      {"history linked to /dev/zero", [&] { fs::create_symlink("/dev/zero", ids); }, ""},
      {"history a FIFO", [&] { ASSERT_EQ(::mkfifo(ids.c_str(), 0600), 0); }, ""},
      {"settings a FIFO",
       [&] {
         fs::remove(settings);
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       "[vell] settings.json sync: not a regular file, skipping\n"},
      {"settings nested 200,000 deep",
       [&] { fs::copy_file(dir_.path() / "deep", settings, fs::copy_options::overwrite_existing); },
       "[vell] settings.json sync: malformed JSON, skipping\n"},
      {"own record a FIFO", [] {}, "", record_fifo},
      {"own record nested 200,000 deep", [] {}, "", record_deep},
  };
  std::string input = std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})";
  for (const auto& trap : traps) {
    fs::remove_all(dir_.path() / ".claude");
    fs::create_directories(dir_.path() / ".claude");
    fs::remove(settings);
    write_file(settings, "{}");
    trap.lay();
    fs::remove_all(dir_.path() / "home" / "vellary");
    InputCase c{trap.name, input};
    c.after_setup = trap.after_setup;
    auto r = start(c, /*setup=*/!trap.after_setup.empty());
    EXPECT_FALSE(r.timed_out) << trap.name;
    EXPECT_NE(r.err.find("status=0"), std::string::npos) << trap.name << ": " << r.err;
    EXPECT_NE(r.err.find(trap.err_has), std::string::npos) << trap.name << ": " << r.err;
    EXPECT_NE(one_line_context(r.out).find(R"({"kind":"prompt-new")"), std::string::npos)
        << trap.name << ": " << r.out;
  }
}

// Another plugin's last line without its line feed: the tool's lines start
// on lines of their own, so the shell sees both.
TEST_F(SessionStartE2E, EnvFileLinesStartOnALineOfTheirOwn) {
  write_file(env_file(), "export FOO=1");
  auto r = start({"after FOO", R"({"session_id":"s1","source":"resume"})"}, /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(env_file()).starts_with("export FOO=1\nexport VELL=\""))
      << read_file(env_file());
  auto shell = testing_support::run(
      {"bash", "-c", ". \"$0\" && printf '%s|%s|%s' \"$FOO\" \"$VELL\" \"$VELL_SESSION_ID\"",
       env_file().string()},
      RunOptions{.cwd = dir_.path().string()});
  EXPECT_EQ(shell.out, "1|" + exe() + "|s1");
}

TEST_F(SessionStartE2E, ThePrimerOnceAcrossConcurrentStarts) {
  std::string input = std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})";
  testing_support::RunResult a, b;
  std::thread other([&] { a = start({"one", input}, /*setup=*/false); });
  b = start({"two", input}, /*setup=*/false);
  other.join();
  int shown = (a.out.find("<zek-primer>") != std::string::npos) +
              (b.out.find("<zek-primer>") != std::string::npos);
  EXPECT_EQ(shown, 1) << a.out << b.out;
  EXPECT_TRUE(fs::exists(dir_.path() / "home" / "primer-shown"));
}

// Started with a standard descriptor closed, a session start could show
// nothing, and the first file it opened would take that number: it does
// nothing at all, so the one-time primer waits for the next start.
TEST_F(SessionStartE2E, NothingIsDoneWhileAStandardDescriptorIsClosed) {
  std::string input = std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})";
  for (std::string redirect : {">&-", "2>&-", "<&-"}) {
    SCOPED_TRACE(redirect);
    RunOptions o = hook_options(dir_.path() / "user");
    o.cwd = dir_.path().string();
    o.stdin_text = input;
    auto r = testing_support::run(
        {"/bin/sh", "-c", "exec \"$0\" plugin-session-start " + redirect, exe()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_.path() / "home" / "primer-shown"));
    EXPECT_FALSE(fs::exists(env_file()));
  }
  auto r = start({"startup", input}, /*setup=*/false);
  EXPECT_NE(r.out.find("<zek-primer>"), std::string::npos) << r.out;
}

// A machine that ran the tool before (it has a version sentinel) is not new.
TEST_F(SessionStartE2E, NoPrimerWhereTheToolRanBefore) {
  write_file(dir_.path() / "home" / "last-seen-version.json", R"({"version":"1.10.9"})");
  auto r = start({"startup", std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})"},
                 /*setup=*/false);
  EXPECT_EQ(r.out.find("zek-primer"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "primer-shown"));
}

TEST_F(SessionStartE2E, PsycheRunInTrackedStoreIsAgentMode) {
  std::string tracked = (dir_.path() / "home" / "psyches" / "tracked" / "agents" / "alice").string();
  auto r = start({"psyche", std::string(R"({"session_id":")") + kNew +
                                R"(","source":"startup","cwd":")" + tracked + R"("})"},
                 /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(SessionStartE2E, SessionResumePrintsRawBlocks) {
  RunOptions o;
  o.env = {{"VELL_SESSION_ID", std::nullopt}};
  o.cwd = dir_.path().string();
  auto r = testing_support::run(
      {(dir_.path() / "stand-in" / "claude").string(), "-c",
       "\"$0\" setup alice >/dev/null && printf '{}' | \"$0\" session-resume; echo \"status=$?\" >&2",
       exe()},
      o);
  EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("<vell-active-perch id=\"alice\" live=\"false\">\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("</vell-active-perch>\n")) << r.out;
}

TEST_F(SessionStartE2E, LiveAgentsStoredContextIsShown) {
  write_file(dir_.path() / "home" / "psyches" / "tracked" / "agents" / "alice" / "live_context.md",
             "remember the lighthouse\n");
  const std::string head = std::string(R"({"session_id":")") + kNew + R"(","source":)";
  for (const char* source : {"\"resume\"}", "\"clear\"}"}) {
    SCOPED_TRACE(source);
    InputCase c{source, head + source, /*live=*/true};
    auto r = start(c);
    std::string context = one_line_context(r.out);
    EXPECT_NE(context.find("<psyche-context id=\"alice\">\n"), std::string::npos) << context;
    EXPECT_NE(context.find("remember the lighthouse</psyche-context>"), std::string::npos)
        << context;
  }
}

// A stored context far past what a hook's context shows whole: the hook
// shows its head and names the command for the rest, whose parts give the
// context the block would have held, whole and once.
TEST_F(SessionStartE2E, LongStoredContextComesInParts) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) {
    body += "line " + std::to_string(100000 + i) + " of the stored context \xE2\x80\x94 \"kept\" <x>\n";
  }
  write_file(dir_.path() / "home" / "psyches" / "tracked" / "agents" / "alice" / "live_context.md",
             body);
  const std::string head = std::string(R"({"session_id":")") + kNew + R"(","source":)";
  static const std::regex read_on(
      R"(</psyche-context>\n\[Bytes 0 to ([0-9]+) of ([0-9]+) shown\. Read on: "\$VELL" live psyche-download --from \1 --payload ([0-9a-f]{12}) -- 'alice'\]\n?)");
  for (const char* source : {"\"resume\"}", "\"clear\"}"}) {
    SCOPED_TRACE(source);
    InputCase c{source, head + source, /*live=*/true};
    auto r = start(c);
    std::string context = one_line_context(r.out);
    EXPECT_LE(context.size(), 9500u);
    const std::string open = "<psyche-context id=\"alice\">\n";
    size_t at = context.find(open);
    ASSERT_NE(at, std::string::npos) << context;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(context, m, read_on)) << context.substr(at);
    std::string shown = context.substr(at + open.size(), static_cast<size_t>(m.position(0)) -
                                                             at - open.size());
    EXPECT_TRUE(shown.ends_with(" <x>\n")) << "not cut after a line: " << shown.substr(shown.size() - 80);
    EXPECT_EQ(std::to_string(shown.size()), m[1].str());

    RunOptions o;
    o.env = {{"ZEK_HOME", (dir_.path() / "home").string()}};
    o.cwd = dir_.path().string();
    auto rest = testing_support::read_in_parts(
        {"live", "psyche-download", "--from", m[1].str(), "--payload", m[3].str(), "--", "alice"}, o);
    ASSERT_TRUE(rest.complete) << rest.parts.back().err;
    EXPECT_GT(rest.parts.size(), 1u);
    for (const auto& part : rest.parts) EXPECT_LE(part.out.size(), 24200u);
    std::string whole = shown + rest.joined;
    EXPECT_EQ(std::to_string(whole.size()), m[2].str());
    // The current stamp, then the stored text with its trailing line feed
    // trimmed, as the block holds it.
    EXPECT_TRUE(whole.starts_with("<current ")) << whole.substr(0, 200);
    EXPECT_EQ(whole.substr(whole.find('\n') + 1), body.substr(0, body.size() - 1));
  }
}

TEST_F(SessionStartE2E, UnusableHomeStillExitsZero) {
  write_file(dir_.path() / "home", "a file, not a folder");
  InputCase c{"startup", std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})"};
  auto r = start(c, /*setup=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("status=0\n"), std::string::npos) << r.err;
  EXPECT_NE(read_file(env_file()).find("VELL_SESSION_ID"), std::string::npos);
}

// A step that fails is told once, in the trace alone, and the steps after it
// still run: an environment file that is a folder, input that is not UTF-8,
// a store that cannot be made.
TEST_F(SessionStartE2E, AFailingStepIsTracedOnceAndTheOthersStillRun) {
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const fs::path& env_file, RunOptions&)> damage;
    std::string traced;   // the trace line that names the failed step
    bool context;         // the output line follows
    std::string env_has;  // what the environment file then holds
  };
  const std::string startup =
      std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})";
  const std::vector<Case> cases = {
      {"environment file a folder", startup,
       [](const fs::path& env, RunOptions&) { fs::create_directories(env); },
       "[vell] session start: VELL and LIVE lines: the environment file cannot be opened: "
       "Is a directory\n",
       true, ""},
      {"input not UTF-8", "{\"session_id\":\"\xff\"}", [](const fs::path&, RunOptions&) {},
       "[vell] session start: hook input: not UTF-8 text\n", false, "export VELL="},
      {"store not a folder", startup,
       [&](const fs::path&, RunOptions& o) {
         write_file(dir_.path() / "store-file", "a file, not a folder");
         o.env["ZEK_HOME"] = (dir_.path() / "store-file").string();
       },
       "[vell] session start: session's perch: Failed to create vellary directory", false,
       std::string("export VELL_SESSION_ID=\"") + kNew},
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path user = dir_.path() / ("user " + c.name);
    write_file(user / ".claude" / "settings.json", "{}");
    fs::path env = dir_.path() / ("env " + c.name);
    RunOptions o = hook_options(user);
    o.env["CLAUDE_ENV_FILE"] = env.string();
    o.cwd = dir_.path().string();
    o.stdin_text = c.input;
    c.damage(env, o);
    for (bool traced : {true, false}) {
      RunOptions run = o;
      run.env["ZEK_TRACE"] = traced ? "1" : "0";
      auto r = testing_support::run({exe(), "plugin-session-start"}, run);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(count(r.err, c.traced), traced ? 1u : 0u) << r.err;
      if (!traced) {
        EXPECT_EQ(count(r.err, "session start:"), 0u) << r.err;
      }
      if (c.context) {
        EXPECT_NE(one_line_context(r.out).find("<zek-live-auto-pick>"), std::string::npos);
      } else {
        EXPECT_EQ(r.out, "");
      }
      // Settings sync, which follows the failed step, did its part at once.
      if (traced && !c.context) {
        EXPECT_NE(r.err.find("[vell] synced settings.json env"), std::string::npos) << r.err;
      }
    }
    if (!c.env_has.empty()) {
      EXPECT_NE(read_file(env).find(c.env_has), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// Large inputs: one far past any hook input (an endless stream among them)
// is read as no input, and the run still ends well; a large one below the
// bound is taken whole.
TEST_F(SessionStartE2E, LargeAndEndlessInputs) {
  std::string padding(3 << 20, 'x');
  struct Large {
    std::string name;
    std::string shell;  // what feeds the hook's standard input
    std::string input;  // the file "$2" the shell may read
    bool session_line;
  };
  std::vector<Large> cases = {
      {"endless", R"("$1" plugin-session-start < /dev/zero)", "", false},
      {"3 MiB", R"("$1" plugin-session-start < "$2")",
       std::string(R"({"session_id":")") + kNew + R"(","pad":")" + padding + "\"}", true},
      {"past the bound", R"("$1" plugin-session-start < "$2")",
       std::string(R"({"session_id":")") + kNew + R"(","pad":")" + padding + padding + "\"}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(env_file());
    fs::path input = dir_.path() / "input.json";
    write_file(input, c.input);
    RunOptions o;
    o.env = {{"CLAUDE_ENV_FILE", env_file().string()},
             {"HOME", (dir_.path() / "user").string()},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"VELL_SESSION_ID", std::nullopt}};
    auto r = testing_support::run({"/bin/sh", "-c", c.shell, "sh", exe(), input.string()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(env_file()).find(std::string("VELL_SESSION_ID=\"") + kNew) !=
                  std::string::npos,
              c.session_line);
  }
}

}  // namespace
