/*
 * Helps the command-line tests parse word lists and gives them readable failure output. GoogleTest
 * finds PrintTo through argument-dependent lookup, so it has to stay in the namespace of Commands.
 * It visits the command held, and describe_record then walks that record's fields through
 * RecordInfo, calling the describe_value overload that fits each field's type.
 */
#pragma once

// Helpers shared by the command-line tests: parse a word list, and print a
// record readably when an expectation fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/cli.h"

namespace cli {

// The help texts the binary must print, byte for byte.
inline const std::filesystem::path CLI_GOLDEN = std::filesystem::path(VELL_TEST_DATA) / "golden" / "cli";

inline std::string describe_value(const std::string& v) { return "\"" + v + "\""; }
inline std::string describe_value(bool v) { return v ? "true" : "false"; }
inline std::string describe_value(std::uint64_t v) { return std::to_string(v); }
inline std::string describe_value(std::uint32_t v) { return std::to_string(v); }
inline std::string describe_value(const std::filesystem::path& v) { return "path " + v.string(); }
// Only declared here, because its body needs describe_record, which in turn calls describe_value
// for fields.
inline std::string describe_value(const LiveCommands& v);
inline std::string describe_value(const Words& v) {
  std::string out = "[";
  // The opening bracket already makes the size 1, so a larger size means a word came before: a and
  // b give ["a", "b"].
  for (const auto& w : v) out += (out.size() > 1 ? ", " : "") + describe_value(w);
  return out + "]";
}
template <class T>
std::string describe_value(const std::optional<T>& v) {
  // An absent value prints none without quotes, which keeps it apart from the text "none" and from
  // the empty text "".
  return v ? describe_value(*v) : "none";
}

template <class Record>
std::string describe_record(const Record& record) {
  std::string out = std::string(RecordInfo<Record>::name) + " {";
  std::apply(
      [&](const auto&... field) {
        ((out += " " + std::string(field.id) + "=" + describe_value(record.*(field.member))), ...);
      },
      RecordInfo<Record>::fields());
  return out + " }";
}

inline std::string describe_value(const LiveCommands& v) {
  return std::visit([](const auto& r) { return describe_record(r); }, v);
}

inline void PrintTo(const Commands& commands, std::ostream* os) {
  *os << std::visit([](const auto& r) { return describe_record(r); }, commands);
}

}  // namespace cli

namespace cli_test {

inline std::expected<cli::Cli, cli::ParseStop> parse(const std::vector<std::string>& words) {
  return cli::parse(words);
}

// The command of a command line that must parse.
inline cli::Commands command_of(const std::vector<std::string>& words) {
  auto cli = parse(words);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().output);
  if (!cli || !cli->command) return {};
  return *cli->command;
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // Quoting each word keeps an empty one visible: send and an empty word give 'send' ''.
  for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
  return out;
}

}  // namespace cli_test
