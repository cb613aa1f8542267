// The command lines the tool builds for its own children: their exact
// words, and that they parse back to the intended records.

#include <gtest/gtest.h>

#include "common/child_argv.h"
#include "cli/cli_test_support.h"

namespace child_argv_test {

using namespace cli;
using namespace common::child_argv;
using cli_test::command_of;
using cli_test::joined;
namespace c = cli::commands;

// One case: the built argv, the exact words it should hold, and the record it should parse to.
// Keeping the last two apart lets a case fix the meaning and leave the spelling open.
struct RoundTrip {
  Argv argv;
  Argv words;  // empty: the words are not fixed for this case
  Commands expected;
};

// Expected record for a poll. The 500 has to equal the parser's own default, since cases whose
// argv lacks --timeout compare against it; a change to that default must be made here too.
// `monitor` is not set and keeps its default.
c::Poll poll(std::string id, bool live, bool psyche, OptU64 pulse, bool once) {
  return {.id = std::move(id),
          .mode = "listen",
          .live = live,
          .psyche = psyche,
          .timeout = 500,
          .pulse_interval = pulse,
          .once = once};
}

void expect_round_trips(const std::vector<RoundTrip>& cases) {
  for (const auto& [argv, words, expected] : cases) {
    // The parse below is checked even when the words are skipped, so a case with empty words still
    // proves that its values survive the trip through text.
    if (!words.empty()) {
      EXPECT_EQ(argv, words);
    }
    EXPECT_EQ(command_of(argv), expected) << joined(argv);
  }
}

TEST(CliChildArgv, PsycheWrapperInnerPoll) {
  // A period of 0 yields no --pulse-interval at all, and the record then holds no value, not zero.
  // UINT64_MAX shows that the largest 64-bit number passes through text without overflow.
  expect_round_trips({
      {psyche_poll_argv("a-psyche", 1200),
       {"poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
       poll("a-psyche", false, true, 1200, true)},
      {psyche_poll_argv("a-psyche", 0),
       {"poll", "a-psyche", "listen", "--psyche", "--once"},
       poll("a-psyche", false, true, std::nullopt, true)},
      {psyche_poll_argv("b", UINT64_MAX), {}, poll("b", false, true, UINT64_MAX, true)},
  });
}

TEST(CliChildArgv, HandOffPoll) {
  // The two flags are not independent: psyche wins. With both true the argv carries --psyche
  // alone, and the record has live false.
  expect_round_trips({
      {rewrite_poll_argv("a", false, false),
       {"poll", "a", "listen"},
       poll("a", false, false, std::nullopt, false)},
      {rewrite_poll_argv("a", true, false),
       {"poll", "a", "listen", "--live"},
       poll("a", true, false, std::nullopt, false)},
      {rewrite_poll_argv("a", true, true),
       {"poll", "a", "listen", "--psyche"},
       poll("a", false, true, std::nullopt, false)},
      {rewrite_poll_argv("a", false, true),
       {"poll", "a", "listen", "--psyche"},
       poll("a", false, true, std::nullopt, false)},
  });
}

// The successor of a hand-off keeps what makes the poll return to its caller.
TEST(CliChildArgv, HandOffSuccessorKeepsOnceTimeoutAndPulse) {
  // `poll` fixes the timeout at 500, so cases with a --timeout word build their record there and
  // overwrite that one field.
  auto with = [](std::string id, bool live, bool psyche, OptU64 pulse, bool once,
                 uint64_t timeout) {
    auto p = poll(std::move(id), live, psyche, pulse, once);
    p.timeout = timeout;
    return p;
  };
  // Default options add no words, so the successor matches a plain hand-off. The psyche case
  // passes 500, which equals the parsed default, so its record alone could not show a lost timeout
  // word; the last case spells out --timeout 500 for that.
  expect_round_trips({
      {successor_poll_argv("a", false, false, {}),
       {"poll", "a", "listen"},
       poll("a", false, false, std::nullopt, false)},
      {successor_poll_argv("a", true, false, {.once = true, .timeout_ms = 300}),
       {"poll", "a", "listen", "--live", "--timeout", "300", "--once"},
       with("a", true, false, std::nullopt, true, 300)},
      {successor_poll_argv("a-psyche", false, true,
                           {.once = true, .timeout_ms = 500, .pulse_interval_secs = 60}),
       {},
       with("a-psyche", false, true, 60, true, 500)},
      // An id that could pass for an option stays behind `--`, the options before it.
      {successor_poll_argv("-x", false, false, {.once = true, .timeout_ms = 7}),
       {"poll", "--timeout", "7", "--once", "--", "-x", "listen"},
       with("-x", false, false, std::nullopt, true, 7)},
      // Only words that older versions take: a listener's form goes in the
      // successor's environment, not as --monitor, which they refuse.
      {successor_poll_argv("a", false, false, {.timeout_ms = 500}),
       {"poll", "a", "listen", "--timeout", "500"},
       with("a", false, false, std::nullopt, false, 500)},
  });
  // --monitor only where the hand-off asks for it: a successor that takes it.
  auto monitor = with("-m", false, false, std::nullopt, false, 500);
  // `with` has no parameter for this field, so it is set afterwards. The id -m makes the case
  // cover the order too: --monitor has to stand before `--`, or it would be read as a plain value.
  monitor.monitor = true;
  expect_round_trips({
      {successor_poll_argv("-m", false, false, {.timeout_ms = 500, .monitor = true}),
       {"poll", "--timeout", "500", "--monitor", "--", "-m", "listen"},
       monitor},
  });
}

TEST(CliChildArgv, BackgroundCommands) {
  // Numbers travel as positional words, so their order matters: period, then gen. The largest
  // 64-bit and 32-bit values must parse back unchanged, and an empty session name must parse back
  // as empty. For the echo command the options come before the ids; the orphan variant sets force
  // but leaves forwarding off.
  expect_round_trips({
      {psyche_wrapper_argv("a", 1200, 3, "sess"),
       {"_psyche-wrapper", "a", "1200", "3", "sess"},
       c::PsycheWrapper{.self_id = "a", .period = 1200, .gen = 3, .session_name = "sess"}},
      {psyche_wrapper_argv("a", UINT64_MAX, UINT32_MAX, ""),
       {},
       c::PsycheWrapper{
           .self_id = "a", .period = UINT64_MAX, .gen = UINT32_MAX, .session_name = ""}},
      {build_inner_argv("u", "a", "a-psyche", false, false),
       {"_echo-commune", "u", "a", "a-psyche"},
       c::EchoCommune{.session_uuid = "u", .self_id = "a", .psyche_id = "a-psyche"}},
      {build_inner_argv("u", "a", "a-psyche", true, true),
       {"_echo-commune", "--force", "--forward-to-self", "u", "a", "a-psyche"},
       c::EchoCommune{.force = true,
                      .forward_to_self = true,
                      .session_uuid = "u",
                      .self_id = "a",
                      .psyche_id = "a-psyche"}},
      {build_inner_argv("u", "a", "a-psyche", false, true),
       {"_echo-commune", "--forward-to-self", "u", "a", "a-psyche"},
       c::EchoCommune{
           .forward_to_self = true, .session_uuid = "u", .self_id = "a", .psyche_id = "a-psyche"}},
      {build_orphan_fire_args("u", "a", "a-psyche"),
       {"_echo-commune", "--force", "u", "a", "a-psyche"},
       c::EchoCommune{.force = true, .session_uuid = "u", .self_id = "a", .psyche_id = "a-psyche"}},
      {spine_wrapper_argv("s", "t"),
       {"_spine-wrapper", "s", "t"},
       c::SpineWrapper{.spine_id = "s", .touch_id = "t"}},
      {touch_wrapper_argv("s", "t"),
       {"_touch-wrapper", "s", "t"},
       c::TouchWrapper{.spine_id = "s", .touch_id = "t"}},
  });
}

// A valid perch id may begin with a dash; such a value goes behind `--`
// with every option before it, so that it is not read as an option.
TEST(CliChildArgv, ValuesThatLookLikeOptions) {
  // A dash in a later value is enough: for "s", "-t" the separator goes before both, which keeps
  // their order. With the id --live and live true the word appears twice, as an option before `--`
  // and as the id after it. Even `--` works as a value, since only the first one ends the options.
  expect_round_trips({
      {psyche_poll_argv("-a-psyche", 60),
       {"poll", "--psyche", "--pulse-interval", "60", "--once", "--", "-a-psyche", "listen"},
       poll("-a-psyche", false, true, 60, true)},
      {rewrite_poll_argv("--live", true, false),
       {"poll", "--live", "--", "--live", "listen"},
       poll("--live", true, false, std::nullopt, false)},
      {psyche_wrapper_argv("-a", 1, 2, "--once"),
       {"_psyche-wrapper", "--", "-a", "1", "2", "--once"},
       c::PsycheWrapper{.self_id = "-a", .period = 1, .gen = 2, .session_name = "--once"}},
      {build_orphan_fire_args("-u", "a", "a-psyche"),
       {"_echo-commune", "--force", "--", "-u", "a", "a-psyche"},
       c::EchoCommune{
           .force = true, .session_uuid = "-u", .self_id = "a", .psyche_id = "a-psyche"}},
      {spine_wrapper_argv("s", "-t"),
       {"_spine-wrapper", "--", "s", "-t"},
       c::SpineWrapper{.spine_id = "s", .touch_id = "-t"}},
      {touch_wrapper_argv("", "--"),
       {"_touch-wrapper", "--", "", "--"},
       c::TouchWrapper{.spine_id = "", .touch_id = "--"}},
  });
}

}  // namespace child_argv_test
