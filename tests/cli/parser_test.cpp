// Command lines that are usage errors: the exact message, the usage line of
// the command concerned, and status 1.

#include <gtest/gtest.h>

#include "cli_test_support.h"

namespace {

using cli_test::joined;
using cli_test::parse;

struct ErrorCase {
  std::vector<std::string> words;
  std::string message;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& [words, message] : cases) {
    auto result = parse(words);
    ASSERT_FALSE(result.has_value()) << joined(words);
    const auto& stop = result.error();
    EXPECT_EQ(stop.kind, cli::StopKind::UsageError) << joined(words);
    EXPECT_EQ(stop.message, message) << joined(words);
    EXPECT_TRUE(stop.output.starts_with("USAGE_ERROR: " + message + "; usage: vell")) << stop.output;
    EXPECT_EQ(std::count(stop.output.begin(), stop.output.end(), '\n'), 1) << stop.output;
    EXPECT_EQ(cli::exit_status(stop), 1) << joined(words);
  }
}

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

TEST(CliErrors, NumbersAreDecimalDigitsWithinRange) {
  const std::string digits_only = "expected decimal digits only";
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

TEST(CliErrors, MissingAndSurplusWords) {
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

TEST(CliErrors, OptionsAndFlags) {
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

TEST(CliErrors, UnknownSubcommands) {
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
  EXPECT_EQ(result.error().output,
            "USAGE_ERROR: the argument '--offline' cannot be used with '--all'; "
            "usage: vell live list [--all] [--offline] [--here] [--verbose]; "
            "try 'vell live list --help'\n");
}

}  // namespace
