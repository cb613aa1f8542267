#pragma once

// Matches command-line words against the declared command tree.
//
// Grammar, in brief: a group (the root, `live`) takes one word naming a
// subcommand (or an alias), `help`, or a help or version flag; a bare group
// shows its help. Within a command, positionals fill the declared positions
// in order while flags and options may stand anywhere; `--` ends option
// parsing, and so does the first word of a trailing list. An option takes
// its value from `--name=value`, `-mVALUE` or the next word, whatever that
// word looks like. A word of a dash and a digit is a value, not an option,
// so a negative number is refused as a number rather than as an option.
// Numbers are decimal digits only and must fit their type.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"

namespace cli {

// A converted value: text and paths as typed, numbers, flags.
using Value = std::variant<std::string, std::uint64_t, std::uint32_t, bool>;

// What was matched at one command level: the values of its arguments by
// identifier (defaults and flags filled in) and the chosen subcommand.
struct Matches {
  std::map<std::string, std::vector<Value>, std::less<>> values;
  std::string subcommand;  // canonical name (aliases resolved); empty when none
  std::unique_ptr<Matches> subcommand_matches;
};

enum class StopKind { Help, Version, UsageError };

// Why a command line runs nothing: a help or version display, or a usage
// error. `output` is the complete text to print.
struct ParseStop {
  StopKind kind;
  std::string message;  // a usage error's text, without "USAGE_ERROR: "
  std::string output;
};

// 0 for help and version, 1 for a usage error. Never 2: that status of
// `poll` is reserved for a deferred hand-off.
int exit_status(const ParseStop& stop);

// Matches `words` (the program name already removed) against `root`.
[[nodiscard]]
std::expected<Matches, ParseStop> match_command_line(const CommandSpec& root,
                                                     std::span<const std::string> words);

// A usage error of `path` (root first) with `message`, ready to print.
ParseStop usage_error(std::span<const CommandSpec* const> path, std::string message);

}  // namespace cli
