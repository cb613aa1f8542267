// Command lines as the parser reads them: those that are usage errors (the
// exact message, the usage line of the command concerned, and status 1), and
// those that parse, with the records they give.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_test_support.h"

namespace {

using cli_test::joined;
using cli_test::parse;

// Feeds word lists to the parser and compares the outcome with expectations written out in tables.
// Rows of ErrorCase go through expect_errors, which checks the kind, message, output and exit
// status of the stop. Rows of ParseCase go through expect_all, which compares the whole command
// record by equality. A row therefore also checks the fields it does not mention, which must hold
// their defaults. Each table row is parsed on its own, so no row depends on the one before it.
struct ErrorCase {
  std::vector<std::string> words;
  std::string message;
};

// Checks the rows in order. The EXPECT lines let the loop continue, so one run can report several
// wrong rows, each labelled with its words or its output. A row that parses without error ends the
// loop, and the rows after it are not tried in that run.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& [words, message] : cases) {
    auto result = parse(words);
    // Comes before error() is read, since that access is only valid when the parse has failed.
    ASSERT_FALSE(result.has_value()) << joined(words);
    const auto& stop = result.error();
    EXPECT_EQ(stop.kind, cli::StopKind::UsageError) << joined(words);
    EXPECT_EQ(stop.message, message) << joined(words);
    // Fixes the frame around the message but only the beginning of the usage text. A wrong command
    // name after "vell" would pass here; OutputNamesTheCommand compares one output in full.
    EXPECT_TRUE(stop.output.starts_with("USAGE_ERROR: " + message + "; usage: vell")) << stop.output;
    // Exactly one newline is allowed, so a message or usage text broken over several lines fails.
    EXPECT_EQ(std::count(stop.output.begin(), stop.output.end(), '\n'), 1) << stop.output;
    EXPECT_EQ(cli::exit_status(stop), 1) << joined(words);
  }
}

// The flag that comes later on the command line is named first: --offline --all complains about
// --all, and the reverse order about --offline. A flag in between that conflicts with neither,
// such as --here, changes nothing. Giving the same option twice is an error of its own, even for a
// flag without a value. Options that take a value are shown with their placeholder, plain flags by
// name alone.
TEST(CliErrors, ListFlagsConflictInBothOrdersAtBothLevels) {
  expect_errors({
      {{"list", "--offline", "--all"}, "the argument '--all' cannot be used with '--offline'"},
      {{"list", "--all", "--offline"}, "the argument '--offline' cannot be used with '--all'"},
      {{"list", "--all", "--here", "--offline"},
       "the argument '--offline' cannot be used with '--all'"},
      {{"live", "list", "--offline", "--all"},
       "the argument '--all' cannot be used with '--offline'"},
      {{"live", "list", "--all", "--offline"},
       "the argument '--offline' cannot be used with '--all'"},
      {{"list", "--all", "--all"}, "the argument '--all' cannot be used multiple times"},
      {{"poll", "a", "--timeout", "1", "--timeout", "2"},
       "the argument '--timeout <TIMEOUT>' cannot be used multiple times"},
  });
}

// Two failures are told apart: text that is not purely digits, and digits beyond the range of the
// field. Signs, spaces, units, hexadecimal, exponents, fractions and the empty word all fall under
// the first. The range cases sit one above the limit: 18446744073709551616 for a 64-bit field and
// 4294967296 for the 32-bit GEN. The first of these has as many digits as the limit it breaks, so
// counting digits could not replace a real range check.
TEST(CliErrors, NumbersAreDecimalDigitsWithinRange) {
  const std::string digits_only = "expected decimal digits only";
  // In the -1 and -3 rows the word is still taken as the option's value or as the positional and
  // then refused as a number, not reported as an unknown option. Positional arguments appear in
  // the message by placeholder alone, such as <PERIOD>, while options show their name as well.
  expect_errors({
      {{"poll", "a", "--timeout", "-1"},
       "invalid value '-1' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", "5s"},
       "invalid value '5s' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", "+5"},
       "invalid value '+5' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", "0x10"},
       "invalid value '0x10' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", ""},
       "invalid value '' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", " 5"},
       "invalid value ' 5' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout=1e3"},
       "invalid value '1e3' for '--timeout <TIMEOUT>': " + digits_only},
      {{"poll", "a", "--timeout", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--timeout <TIMEOUT>': larger than "
       "18446744073709551615"},
      {{"poll", "a", "--pulse-interval", "1.5"},
       "invalid value '1.5' for '--pulse-interval <PULSE_INTERVAL>': " + digits_only},
      {{"_psyche-wrapper", "a", "-1", "0", "s"},
       "invalid value '-1' for '<PERIOD>': " + digits_only},
      {{"_psyche-wrapper", "a", "1", "4294967296", "s"},
       "invalid value '4294967296' for '<GEN>': larger than 4294967295"},
      {{"_psyche-wrapper", "a", "99999999999999999999", "0", "s"},
       "invalid value '99999999999999999999' for '<PERIOD>': larger than 18446744073709551615"},
      {{"live", "pulse-wait", "-1"}, "invalid value '-1' for '<SECONDS>': " + digits_only},
      {{"live", "pulse-wait", "1.5"}, "invalid value '1.5' for '<SECONDS>': " + digits_only},
      {{"live", "pulse-wait", "18446744073709551616"},
       "invalid value '18446744073709551616' for '<SECONDS>': larger than 18446744073709551615"},
      {{"live", "start", "A", "--period", "x"},
       "invalid value 'x' for '--period <PERIOD>': " + digits_only},
      {{"live", "fork", "A", "B", "--period=-3"},
       "invalid value '-3' for '--period <PERIOD>': " + digits_only},
  });
}

// Missing arguments are reported together and in order: new-alarm alone names <SELF_ID> and
// <TIME_SPEC>, and with one word given only <TIME_SPEC> remains. Words that may be left out, like
// the mode of setup, are not named. For surplus words the first one without a place is reported:
// send takes two, so c is refused.
TEST(CliErrors, MissingAndSurplusWords) {
  // Flags fill no positional place: in _echo-commune --force u, the u takes the first place and
  // two remain missing. In whoami -- -- the first dash pair ends the options and the second is an
  // ordinary word, for which whoami has no place; a single pair is accepted, as a later test
  // shows.
  expect_errors({
      {{"poll"}, "the following required arguments were not provided: <ID>"},
      {{"setup"}, "the following required arguments were not provided: <ID>"},
      {{"send"}, "the following required arguments were not provided: <TARGET>"},
      {{"ask"}, "the following required arguments were not provided: <TARGET>"},
      {{"reply"}, "the following required arguments were not provided: <SENDER>"},
      {{"new-alarm"}, "the following required arguments were not provided: <SELF_ID> <TIME_SPEC>"},
      {{"new-alarm", "a"}, "the following required arguments were not provided: <TIME_SPEC>"},
      {{"version-remind"}, "the following required arguments were not provided: <OLD>"},
      {{"signoff"}, "the following required arguments were not provided: <ID>"},
      {{"_psyche-wrapper", "a", "60", "1"},
       "the following required arguments were not provided: <SESSION_NAME>"},
      {{"_echo-commune", "--force", "u"},
       "the following required arguments were not provided: <SELF_ID> <PSYCHE_ID>"},
      {{"live", "boot-spine"}, "the following required arguments were not provided: <ID>"},
      {{"live", "suppress-drift", "a"},
       "the following required arguments were not provided: <PROJECT>"},
      {{"send", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"whoami", "extra"}, "unexpected argument 'extra' found"},
      {{"hook-idle", "x"}, "unexpected argument 'x' found"},
      {{"session-resume", "x"}, "unexpected argument 'x' found"},
      {{"reboot", "a", "b"}, "unexpected argument 'b' found"},
      {{"doctor", "x"}, "unexpected argument 'x' found"},
      {{"whoami", "--", "--"}, "unexpected argument '--' found"},
      {{"live", "list-psyches", "x"}, "unexpected argument 'x' found"},
  });
}

// Covers options without their value, flags given one, unknown options and conflicts. An option is
// reported by its long name even when the short one was typed, so -m without text names --message.
// A flag refuses an attached value even if it is empty, as in --all=. An unknown option is
// reported without its attached value: --bogus=1 names only --bogus.
TEST(CliErrors, OptionsAndFlags) {
  // The same option may be known to one command and not to another: -m belongs to live signoff and
  // is refused by send, and the version flags are refused below the root. The word --help=x also
  // differs by level: the root reports the whole word as unexpected, while poll knows the flag and
  // refuses the value. For amend-signoff, --x is refused because no message word has come before
  // it.
  expect_errors({
      {{"poll", "a", "--timeout"},
       "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"send", "a", "--reply-to"},
       "a value is required for '--reply-to <REPLY_TO>' but none was supplied"},
      {{"live", "signoff", "A", "-m"},
       "a value is required for '--message <MESSAGE>' but none was supplied"},
      {{"doctor", "--fix=yes"}, "unexpected value 'yes' for '--fix' found; no more were expected"},
      {{"list", "--all="}, "unexpected value '' for '--all' found; no more were expected"},
      {{"send", "a", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"send", "a", "--bogus=1"}, "unexpected argument '--bogus' found"},
      {{"live", "signoff", "A", "-x"}, "unexpected argument '-x' found"},
      {{"live", "signoff", "A", "-m", "x", "--message-file", "f"},
       "the argument '--message-file <MESSAGE_FILE>' cannot be used with '--message <MESSAGE>'"},
      {{"send", "a", "-m", "x"}, "unexpected argument '-m' found"},
      {{"live", "amend-signoff", "A", "--x"}, "unexpected argument '--x' found"},
      {{"list", "--version"}, "unexpected argument '--version' found"},
      {{"list", "-V"}, "unexpected argument '-V' found"},
      {{"live", "-V"}, "unexpected argument '-V' found"},
      {{"live", "--version"}, "unexpected argument '--version' found"},
      {{"live", "start", "A", "-V"}, "unexpected argument '-V' found"},
      {{"--all"}, "unexpected argument '--all' found"},
      {{"--", "list"}, "unexpected argument '--' found"},
      {{"--help=x"}, "unexpected argument '--help=x' found"},
      {{"poll", "a", "--help=x"}, "unexpected value 'x' for '--help' found; no more were expected"},
  });
}

// Command names must match exactly: another case, a shortened name like sta or an empty word is
// not recognised. A dash followed by a digit counts as a word, so -5 is reported as an unknown
// command and not as an option. The alias deliver exists at the top level only and fails below
// live.
TEST(CliErrors, UnknownSubcommands) {
  // help follows the names it is given from level to level, and an unknown one gives the usual
  // message. Once it has reached a command without subcommands, such as send, a further word is a
  // surplus argument instead.
  expect_errors({
      {{"nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{""}, "unrecognized subcommand ''"},
      {{"-5"}, "unrecognized subcommand '-5'"},
      {{"Send", "a"}, "unrecognized subcommand 'Send'"},
      {{"timed-pulse", "a"}, "unrecognized subcommand 'timed-pulse'"},
      {{"live", "timed-pulse", "agent-a", "+1h", "body"}, "unrecognized subcommand 'timed-pulse'"},
      {{"live", "deliver"}, "unrecognized subcommand 'deliver'"},
      {{"live", "sta"}, "unrecognized subcommand 'sta'"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"help", "live", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"help", "send", "extra"}, "unexpected argument 'extra' found"},
  });
}

// The usage line and the pointer to help name the command concerned.
TEST(CliErrors, OutputNamesTheCommand) {
  auto result = parse({"live", "list", "--all", "--offline"});
  ASSERT_FALSE(result.has_value());
  // Compared in full on a nested command, because both levels have a list: the usage and the help
  // pointer must say "vell live list" and not "vell list".
  EXPECT_EQ(result.error().output,
            "USAGE_ERROR: the argument '--offline' cannot be used with '--all'; "
            "usage: vell live list [--all] [--offline] [--here] [--verbose]; "
            "try 'vell live list --help'\n");
}

}  // namespace

namespace parser_test {

using namespace cli;
using cli_test::command_of;
using cli_test::joined;
namespace c = cli::commands;
namespace l = cli::live_commands;

// Pairs a word list with the command it must give. The expected side is the variant type, so a row
// can name a record directly and let it convert; fields left out of the braces keep the record's
// defaults.
struct ParseCase {
  std::vector<std::string> words;
  Commands expected;
};

// The record for poll with an id and nothing else, including the mode and timeout that the parser
// fills in. Expectations start from it and change only what their words change, so a new default
// needs an edit in this one place.
c::Poll poll_of(std::string id) { return {.id = std::move(id), .mode = "listen", .timeout = 500}; }

// Wraps twice: the given record becomes a LiveCommands at the call, and the Live record around it
// becomes a Commands on return. This outer layer is what separates live stop from the top-level
// stop.
Commands live(LiveCommands command) { return c::Live{std::move(command)}; }

void expect_all(const std::vector<ParseCase>& cases) {
  for (const auto& [words, expected] : cases) {
    // command_of reports a failed parse itself and then returns a default command, so such a row
    // fails even if its expected record equals that default, and the loop goes on with the next
    // row.
    EXPECT_EQ(command_of(words), expected) << joined(words);
  }
}

TEST(CliParse, MessagingCommands) {
  // Serves two rows that must agree: one spells out the mode and puts the options after it, the
  // other puts options on both sides of the id and leaves the mode to its default.
  auto poll_full = poll_of("a");
  poll_full.psyche = true;
  poll_full.once = true;
  poll_full.pulse_interval = 60;
  // Zero must arrive as a real value and not fall back to the default of 500; both 0 and 000 give
  // it.
  auto poll_zero = poll_of("a");
  poll_zero.timeout = 0;
  // Used by a row that mixes positionals and options: --setup is a flag and takes no value, so the
  // p after it becomes the id, and the m after --timeout=7 becomes the mode.
  auto poll_all = poll_of("p");
  poll_all.mode = "m";
  poll_all.setup = poll_all.live = true;
  poll_all.timeout = 7;
  poll_all.session_id = "s";
  // Written 010 on the command line: a leading zero does not mean octal, so the result is ten and
  // not eight.
  auto poll_ten = poll_of("a");
  poll_ten.timeout = 10;
  // An empty session id is present but empty, which differs from the absent one in poll_of. Both
  // ways of writing it must give this record.
  auto poll_empty_session = poll_of("a");
  poll_empty_session.session_id = "";
  // The id begins with a dash followed by a letter, so its row puts -- in front to keep it from
  // being read as an option.
  auto poll_monitor = poll_of("-a");
  poll_monitor.monitor = true;
  // An alias must give the very same record as the command's own name: deliver as send, ask as
  // ring. For send the first word is the target and the second the sender, so send b a has a as
  // its from. stop accepts an id together with --all; the parser sets both fields and leaves the
  // choice between them to the code that runs the command.
  expect_all({
      {{"setup", "a"}, c::Setup{.id = "a", .mode = "listen"}},
      {{"setup", "a", "other"}, c::Setup{.id = "a", .mode = "other"}},
      {{"poll", "a"}, poll_of("a")},
      {{"poll", "a", "listen", "--psyche", "--pulse-interval", "60", "--once"}, poll_full},
      {{"poll", "--once", "--psyche", "a", "--pulse-interval=60"}, poll_full},
      {{"poll", "a", "--timeout", "0"}, poll_zero},
      {{"poll", "a", "--timeout", "000"}, poll_zero},
      {{"poll", "a", "--timeout", "010"}, poll_ten},
      {{"poll", "--setup", "p", "--timeout=7", "m", "--live", "--session-id", "s"}, poll_all},
      {{"poll", "a", "--session-id", ""}, poll_empty_session},
      {{"poll", "a", "--session-id="}, poll_empty_session},
      {{"poll", "--monitor", "--", "-a"}, poll_monitor},
      {{"read-message", "a", "7"}, c::ReadMessage{.id = "a", .row = 7}},
      {{"read-message", "--from", "24000", "--", "-a", "7"},
       c::ReadMessage{.id = "-a", .row = 7, .from = 24000}},
      {{"send", "b"}, c::Send{.target = "b"}},
      {{"deliver", "b"}, c::Send{.target = "b"}},
      {{"send", "b", "a", "--reply-to", "c", "--deferred"},
       c::Send{.target = "b", .from = "a", .reply_to = "c", .deferred = true}},
      {{"deliver", "--deferred", "b"}, c::Send{.target = "b", .deferred = true}},
      {{"ring", "b"}, c::Ring{.target = "b"}},
      {{"ask", "b"}, c::Ring{.target = "b"}},
      {{"ask", "b", "a"}, c::Ring{.target = "b", .from = "a"}},
      {{"list"}, c::List{}},
      {{"list", "--verbose"}, c::List{.verbose = true}},
      {{"list", "--all", "--verbose"}, c::List{.all = true, .verbose = true}},
      {{"list", "--offline", "--here"}, c::List{.offline = true, .here = true}},
      {{"whoami"}, c::Whoami{}},
      {{"stop"}, c::Stop{}},
      {{"stop", "--all"}, c::Stop{.all = true}},
      {{"stop", "a", "--all"}, c::Stop{.id = "a", .all = true}},
      {{"cleanup-session"}, c::CleanupSession{}},
      {{"cleanup-session", "s1"}, c::CleanupSession{.session_id = "s1"}},
      {{"reply", "x"}, c::Reply{.sender = "x"}},
      {{"reply", "x", "me"}, c::Reply{.sender = "x", .my_id = "me"}},
      {{"list-working"}, c::ListWorking{}},
      {{"list-working", "a"}, c::ListWorking{.self_id = "a"}},
  });
}

TEST(CliParse, NewAlarmTrailingMessage) {
  // The message list begins with the first word after the time. Options before that point are
  // still read, so --message-file=f at the front sets its field. After it every word belongs to
  // the message, even --help. A -- that comes before the list is consumed, while one inside it is
  // kept: body -- x gives three words, but -- -x gives only -x. An empty word makes a list with
  // one empty entry, not an empty list.
  expect_all({
      {{"new-alarm", "test-id", "+1h", "reminder", "body"},
       c::NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"reminder", "body"}}},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       c::NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      {{"new-alarm", "--message-file=f", "a", "+1h", "body"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "f", .message = {"body"}}},
      {{"new-alarm", "test-id", "+1h"}, c::NewAlarm{.self_id = "test-id", .time_spec = "+1h"}},
      // Once the list has begun, option-like words are message words.
      {{"new-alarm", "a", "+1h", "body", "--message-file", "x"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"body", "--message-file", "x"}}},
      {{"new-alarm", "a", "+1h", "body", "--help", "-V"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"body", "--help", "-V"}}},
      {{"new-alarm", "a", "+1h", "body", "--", "x"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"body", "--", "x"}}},
      {{"new-alarm", "test-id", "+1h", "--", "-x"},
       c::NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"-x"}}},
      {{"new-alarm", "a", "+1h", "--", "-x", "y"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"-x", "y"}}},
      {{"new-alarm", "a", "--", "-1h", "--x"},
       c::NewAlarm{.self_id = "a", .time_spec = "-1h", .message = {"--x"}}},
      {{"new-alarm", "a", "+1h", ""},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {""}}},
  });
}

TEST(CliParse, SessionMaintenanceAndBackgroundCommands) {
  // The largest value a 64-bit field accepts, the counterpart of the number one higher that the
  // error tests refuse.
  const std::string u64_max = "18446744073709551615";
  // The wrapper rows try both ends of each range, 0 and the maximum, and leading zeros, where 010
  // is 10 and 007 is 7. The word for has_psyche is kept as plain text: b is accepted just like
  // yes, so the parser gives it no meaning. The flags of _echo-commune may stand before or after
  // its three positional words.
  expect_all({
      {{"gsd-setup"}, c::GsdSetup{}},
      {{"reboot"}, c::Reboot{}},
      {{"reboot", "x"}, c::Reboot{.id = "x"}},
      {{"signoff", "a"}, c::Signoff{.id = "a"}},
      {{"signoff", "a", "b"}, c::Signoff{.id = "a", .has_psyche = "b"}},
      {{"stash", "a", "yes"}, c::Stash{.id = "a", .has_psyche = "yes"}},
      {{"session-resume"}, c::SessionResume{}},
      {{"plugin-session-start"}, c::PluginSessionStart{}},
      {{"version-remind", "1.10.9"}, c::VersionRemind{.old = "1.10.9"}},
      {{"hook-subagent-start"}, c::HookSubagentStart{}},
      {{"hook-subagent-stop"}, c::HookSubagentStop{}},
      {{"hook-check"}, c::HookCheck{}},
      {{"hook-idle"}, c::HookIdle{}},
      {{"hook-prompt"}, c::HookPrompt{}},
      {{"doctor"}, c::Doctor{}},
      {{"doctor", "--fix"}, c::Doctor{.fix = true}},
      {{"_psyche-wrapper", "a", "0", "0", "s"},
       c::PsycheWrapper{.self_id = "a", .period = 0, .gen = 0, .session_name = "s"}},
      {{"_psyche-wrapper", "a", u64_max, "4294967295", "s"},
       c::PsycheWrapper{
           .self_id = "a", .period = UINT64_MAX, .gen = UINT32_MAX, .session_name = "s"}},
      {{"_psyche-wrapper", "a", "010", "007", "s"},
       c::PsycheWrapper{.self_id = "a", .period = 10, .gen = 7, .session_name = "s"}},
      {{"_spine-wrapper", "s", "t"}, c::SpineWrapper{.spine_id = "s", .touch_id = "t"}},
      {{"_touch-wrapper", "s", "t"}, c::TouchWrapper{.spine_id = "s", .touch_id = "t"}},
      {{"_echo-commune", "--force", "u", "a", "a-psyche"},
       c::EchoCommune{.force = true, .session_uuid = "u", .self_id = "a", .psyche_id = "a-psyche"}},
      {{"_echo-commune", "u", "a", "a-psyche", "--forward-to-self", "--force"},
       c::EchoCommune{.force = true,
                      .forward_to_self = true,
                      .session_uuid = "u",
                      .self_id = "a",
                      .psyche_id = "a-psyche"}},
  });
}

TEST(CliParse, LiveGroup) {
  // Four spellings of the signoff message must give one record: -m text, --message text, -mtext
  // and --message=text. The value "-- a dash" is a single word and is taken whole despite its
  // leading dashes. For amend-signoff, -two is a message word because one came before it, while
  // -one at the start needs a -- in front. The row with --from 0 expects the zero to be stored as
  // a given value.
  expect_all({
      {{"live", "start", "A"}, live(l::Start{.id = "A"})},
      {{"live", "start", "A", "--period", "5"}, live(l::Start{.id = "A", .period = 5})},
      {{"live", "stop"}, live(l::Stop{})},
      {{"live", "stop", "--all"}, live(l::Stop{.all = true})},
      {{"live", "stop", "a", "--all"}, live(l::Stop{.id = "a", .all = true})},
      {{"live", "list"}, live(l::List{})},
      {{"live", "list", "--verbose"}, live(l::List{.verbose = true})},
      {{"live", "list", "--all", "--here", "--verbose"},
       live(l::List{.all = true, .here = true, .verbose = true})},
      {{"live", "commune"}, live(l::Commune{})},
      {{"live", "commune", "a"}, live(l::Commune{.self_id = "a"})},
      {{"live", "pulse-wait", "0"}, live(l::PulseWait{.seconds = 0})},
      {{"live", "pulse-wait", "010"}, live(l::PulseWait{.seconds = 10})},
      {{"live", "list-psyches"}, live(l::ListPsyches{})},
      {{"live", "psyche-download"}, live(l::PsycheDownload{})},
      {{"live", "psyche-download", "a"}, live(l::PsycheDownload{.self_id = "a"})},
      {{"live", "psyche-download", "--from", "0", "--", "a"},
       live(l::PsycheDownload{.self_id = "a", .from = 0})},
      {{"live", "clear-psyche", "a"}, live(l::ClearPsyche{.self_id = "a"})},
      {{"live", "suppress-drift", "a", "p"},
       live(l::SuppressDrift{.self_id = "a", .project = "p"})},
      {{"live", "revive", "A", "--period=1"}, live(l::Revive{.id = "A", .period = 1})},
      {{"live", "boot-spine", "s"}, live(l::BootSpine{.id = "s"})},
      {{"live", "signoff", "A", "yes"}, live(l::Signoff{.id = "A", .has_psyche = "yes"})},
      {{"live", "signoff", "A", "-m", "text"}, live(l::Signoff{.id = "A", .message = "text"})},
      {{"live", "signoff", "A", "--message", "text"},
       live(l::Signoff{.id = "A", .message = "text"})},
      {{"live", "signoff", "-mtext", "A"}, live(l::Signoff{.id = "A", .message = "text"})},
      {{"live", "signoff", "A", "--message=text"}, live(l::Signoff{.id = "A", .message = "text"})},
      {{"live", "signoff", "A", "-m", "-- a dash"},
       live(l::Signoff{.id = "A", .message = "-- a dash"})},
      {{"live", "signoff", "--message-file", "f.md", "--", "-"},
       live(l::Signoff{.id = "-", .message_file = "f.md"})},
      {{"live", "amend-signoff", "A", "one", "-two", "three"},
       live(l::AmendSignoff{.self_id = "A", .message = {"one", "-two", "three"}})},
      {{"live", "amend-signoff", "A"}, live(l::AmendSignoff{.self_id = "A"})},
      {{"live", "amend-signoff", "A", "--", "-one"},
       live(l::AmendSignoff{.self_id = "A", .message = {"-one"}})},
      {{"live", "fork", "A", "A-2"}, live(l::Fork{.src = "A", .new_id = "A-2"})},
      {{"live", "fork", "A", "A-2", "--period", "120"},
       live(l::Fork{.src = "A", .new_id = "A-2", .period = 120})},
      {{"live", "pick-spec"}, live(l::PickSpec{})},
      {{"live", "pick-spec", "--resolve", "A"}, live(l::PickSpec{.resolve = "A"})},
      // An option's value is the next word whatever it looks like: ids may
      // begin with a dash.
      {{"live", "pick-spec", "--resolve", "--help"}, live(l::PickSpec{.resolve = "--help"})},
      {{"live", "pick-spec", "--resolve", "-y"}, live(l::PickSpec{.resolve = "-y"})},
  });
}

TEST(CliParse, TopLevelAndLiveListAreDistinctRecords) {
  // Both command lines contain the words list --verbose, so the type held shows which level was
  // chosen.
  EXPECT_TRUE(std::holds_alternative<c::Live>(command_of({"live", "list", "--verbose"})));
  EXPECT_TRUE(std::holds_alternative<c::List>(command_of({"list", "--verbose"})));
  // Variants holding different alternatives are never equal, even if the records inside look
  // alike. The tables rely on this to tell a live command from its top-level namesake.
  EXPECT_NE(command_of({"live", "stop"}), command_of({"stop"}));
}

// A word equal to a command's name, or to `help`, is an ordinary value
// where a value is expected.
TEST(CliParse, CommandNamesAsValues) {
  // Position decides the meaning: in send list send the first word picks the command, the second
  // is the target and the third the sender. The same holds for help, which asks for help directly
  // after live but is an ordinary id after live start.
  expect_all({
      {{"send", "a", "list"}, c::Send{.target = "a", .from = "list"}},
      {{"send", "list", "send"}, c::Send{.target = "list", .from = "send"}},
      {{"send", "a", "help"}, c::Send{.target = "a", .from = "help"}},
      {{"stop", "live"}, c::Stop{.id = "live"}},
      {{"live", "start", "list"}, live(l::Start{.id = "list"})},
      {{"live", "start", "help"}, live(l::Start{.id = "help"})},
      {{"new-alarm", "a", "+1h", "poll", "live"},
       c::NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"poll", "live"}}},
  });
}

// The empty word is a value, distinct from an absent optional.
TEST(CliParse, EmptyWordIsAValue) {
  // A default fills in only for a missing word: setup a gives the mode listen, while setup a with
  // an empty word gives an empty mode. For options, --resolve= and an empty next word both count
  // as a given value.
  expect_all({
      {{"send", ""}, c::Send{.target = ""}},
      {{"send", "a", ""}, c::Send{.target = "a", .from = ""}},
      {{"send", "a", "--reply-to", ""}, c::Send{.target = "a", .reply_to = ""}},
      {{"setup", "a", ""}, c::Setup{.id = "a", .mode = ""}},
      {{"stop", ""}, c::Stop{.id = ""}},
      {{"live", "pick-spec", "--resolve="}, live(l::PickSpec{.resolve = ""})},
      {{"live", "signoff", "A", "-m", ""}, live(l::Signoff{.id = "A", .message = ""})},
  });
  // The rows above would also pass if equality treated an empty text and an absent one alike; this
  // line rules that out.
  EXPECT_NE(command_of({"send", "a", ""}), command_of({"send", "a"}));
}

// After `--` every word is a positional, option-like or not; a dash and a
// digit or a lone dash is always a value.
TEST(CliParse, DoubleDashAndDashValues) {
  // Only the first -- ends the options: in send --deferred -- -a -- the flag before it still
  // counts, -a is the target, and the second -- becomes the sender. Words such as -5 and a lone
  // dash need no -- in front. With nothing after it, -- adds no value, so whoami gives its plain
  // record.
  expect_all({
      {{"send", "--", "--deferred"}, c::Send{.target = "--deferred"}},
      {{"send", "--deferred", "--", "-a", "--"},
       c::Send{.target = "-a", .from = "--", .deferred = true}},
      {{"send", "a", "--", "--help"}, c::Send{.target = "a", .from = "--help"}},
      {{"send", "-5"}, c::Send{.target = "-5"}},
      {{"send", "-"}, c::Send{.target = "-"}},
      {{"whoami", "--"}, c::Whoami{}},
  });
}

}  // namespace parser_test
