/*
 * Tests the small pieces a session start is built from, without running a whole one. Hook input is
 * parsed into an object, from which the session id and the fields for the auto pick decision are
 * read; that decision also takes a snapshot of the environment and whether a perch is active. The
 * remaining pieces make text: the message that asks for an echo commune, and export lines quoted
 * so that both a shell and the settings sync can read them back.
 */
#include <gtest/gtest.h>

#include "common/hook_io.h"
#include "live/session_start.h"
#include "support/temp_dir.h"

namespace session_start_test {

using namespace live::session_start;
using testing_support::ScopedEnv;
using common::hook_io::parse_input_object;

TEST(SessionStartPieces, FireEchoCommuneBody) {
  EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "compact"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
            "forward_to_self=true source=compact");
  // Paired with the compact case above, this shows that a clear gets no body.
  EXPECT_EQ(build_fire_echo_commune_body("prior-uuid", "clear"), std::nullopt);
}

TEST(SessionStartPieces, AutoPickGates) {
  const AutoPickEnvSnapshot none{};
  // The one input that passes: source startup, no agent type, and a folder that is not tracked.
  // Each rejected row below departs from it, or from the empty environment, in a single point, so
  // that a failure names the gate at fault.
  const AutoPickSourceInput fresh{"startup", std::nullopt, false};
  EXPECT_TRUE(should_emit_auto_pick(none, fresh, false));

  struct Case {
    const char* name;
    AutoPickEnvSnapshot env;
    AutoPickSourceInput src;
    bool active;
  } rejected[] = {
      {"handoff child", {.handoff_child = true}, fresh, false},
      {"trampoline guard", {.trampoline_guard = true}, fresh, false},
      {"echo commune", {.echo_commune = true}, fresh, false},
      {"skip resume", {.skip_resume = true}, fresh, false},
      {"team", {.team_name = true}, fresh, false},
      {"psyche", none, {"startup", "psyche", false}, false},
      {"haiku", none, {"startup", "haiku", false}, false},
      {"empty agent type", none, {"startup", "", false}, false},
      {"tracked cwd", none, {"startup", std::nullopt, true}, false},
      {"active perch", none, fresh, true},
      {"STARTUP", none, {"STARTUP", std::nullopt, false}, false},
      {"Startup", none, {"Startup", std::nullopt, false}, false},
      {"empty source", none, {"", std::nullopt, false}, false},
      {"resume", none, {"resume", std::nullopt, false}, false},
      {"clear", none, {"clear", std::nullopt, false}, false},
      {"no source", none, {std::nullopt, std::nullopt, false}, false},
  };
  // The source is compared exactly, so STARTUP and Startup are refused. An empty agent type is
  // still an agent type and refuses as well; only an absent one passes.
  for (const auto& c : rejected) EXPECT_FALSE(should_emit_auto_pick(c.env, c.src, c.active)) << c.name;
}

TEST(SessionStartPieces, AutoPickSourceInput) {
  auto parsed =
      parse_auto_pick_source_input(parse_input_object(R"({"source":"startup","agent_type":"psyche"})"));
  EXPECT_EQ(parsed.source, "startup");
  EXPECT_EQ(parsed.agent_type, "psyche");
  // An agent_type of null reads as absent and leaves the source usable, and the unknown field x is
  // ignored.
  parsed = parse_auto_pick_source_input(
      parse_input_object(R"({"source":"startup","agent_type":null,"x":[1]})"));
  EXPECT_EQ(parsed.source, "startup");
  EXPECT_EQ(parsed.agent_type, std::nullopt);
  // A field of another type fails the whole parse.
  for (const char* bad : {R"({"source":7})", R"({"source":"startup","agent_type":1})", "[]",
                          "not json", "", "{\"source\":\"startup\"} x"}) {
    // In the second input the source is good by itself, yet it must not survive the wrong type
    // beside it: half a parse could otherwise pass the gates as a plain startup.
    parsed = parse_auto_pick_source_input(parse_input_object(bad));
    EXPECT_EQ(parsed.source, std::nullopt) << bad;
    EXPECT_EQ(parsed.agent_type, std::nullopt) << bad;
  }
}

TEST(SessionStartPieces, AutoPickEnvSnapshotSeesPresenceOnly) {
  // An empty string leaves the variable set, which counts as present; nullptr stands for a
  // variable that is not set at all.
  ScopedEnv a("VELL_HANDOFF_CHILD", "");
  ScopedEnv b("ZEK_TRAMPOLINE_GUARD", nullptr);
  ScopedEnv c("VELL_ECHO_COMMUNE", "1");
  ScopedEnv d("VELL_SKIP_RESUME", nullptr);
  ScopedEnv e("CLAUDE_CODE_TEAM_NAME", "");
  auto s = AutoPickEnvSnapshot::capture();
  EXPECT_TRUE(s.handoff_child);
  EXPECT_FALSE(s.trampoline_guard);
  EXPECT_TRUE(s.echo_commune);
  EXPECT_FALSE(s.skip_resume);
  EXPECT_TRUE(s.team_name);
}

TEST(SessionStartPieces, SessionIdOfInput) {
  EXPECT_EQ(input_session_id(parse_input_object(R"({"session_id":"abc"})")), "abc");
  // An empty id, an id of another type and input that is no object all give the same answer: no
  // session id.
  for (const char* none : {R"({"session_id":""})", R"({"session_id":7})", R"({"session_id":null})",
                           "{}", "not json", "", "[\"session_id\"]"}) {
    EXPECT_EQ(input_session_id(parse_input_object(none)), std::nullopt) << none;
  }
  // Each parse reads the text it is given, even another input of the same
  // length held in the same buffer.
  std::string input = R"({"session_id":"abc"})";
  EXPECT_EQ(input_session_id(parse_input_object(input)), "abc");
  // Index 16 is the b of abc: the opening brace, the quoted key and the colon take 0 to 13, the
  // quote is 14 and a is 15. The address and length stay the same, so a result remembered by
  // either would wrongly give abc again.
  input[16] = 'x';
  EXPECT_EQ(input_session_id(parse_input_object(input)), "axc");
  EXPECT_EQ(input_session_id(parse_input_object(input)), "axc");
}

TEST(SessionStartPieces, EnvLines) {
  EXPECT_EQ(env_line("VELL", "/opt/zek/1.11.0/vell"), "export VELL=\"/opt/zek/1.11.0/vell\"\n");
  EXPECT_EQ(env_line("VELL_SESSION_ID", "12345678-1234-1234-1234-123456789012"),
            "export VELL_SESSION_ID=\"12345678-1234-1234-1234-123456789012\"\n");
  // A backslash is a path character here, kept (and escaped for the shell).
  EXPECT_EQ(env_line("VELL", R"(C:\Tools\vell)"), "export VELL=\"C:\\\\Tools\\\\vell\"\n");
  // Inside double quotes a shell still acts on the quote, the dollar sign, the backtick and the
  // backslash, so each of them gets a backslash in front.
  EXPECT_EQ(env_line("X", "a\"$(b)`c`"), "export X=\"a\\\"\\$(b)\\`c\\`\"\n");
  EXPECT_EQ(env_line("X", "a\nb"), std::nullopt);
  EXPECT_EQ(env_line("X", "a\rb"), std::nullopt);
  // The length is given because a plain literal would stop at the zero byte and test just a.
  // Control characters are refused, not escaped, and a line break would split the export in two.
  EXPECT_EQ(env_line("X", std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(env_line("X", "a\x7f"), std::nullopt);
  // What the line escapes, the settings sync reads back.
  for (const char* value : {"/plain/vell", R"(/we"ird/$HOME/`x`/back\slash\)"}) {
    EXPECT_EQ(parse_vell_from_env_file(*env_line("VELL", value)), value);
  }
}

}  // namespace session_start_test
