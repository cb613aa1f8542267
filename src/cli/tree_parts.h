#pragma once

// Shorthands for the two files that declare the command tree.

#include "cli/grammar.h"

namespace cli::tree {

inline ArgSpec required(std::string_view id, ValueType type = ValueType::Text,
                        std::string_view help = {}) {
  return {.id = id, .kind = ArgKind::Required, .type = type, .help = help};
}

inline ArgSpec optional(std::string_view id) { return {.id = id, .kind = ArgKind::Optional}; }

inline ArgSpec defaulted(std::string_view id, std::string_view default_value) {
  return {.id = id, .kind = ArgKind::Defaulted, .default_value = default_value};
}

inline ArgSpec flag(std::string_view id, std::string_view help = {},
                    std::string_view conflicts_with = {}) {
  return {.id = id,
          .kind = ArgKind::Flag,
          .type = ValueType::Bool,
          .help = help,
          .conflicts_with = conflicts_with};
}

inline ArgSpec option(std::string_view id, ValueType type, std::string_view help = {}) {
  return {.id = id, .kind = ArgKind::OptionOptional, .type = type, .help = help};
}

inline ArgSpec trailing(std::string_view id) { return {.id = id, .kind = ArgKind::Trailing}; }

// The four flags shared by the perch listing and the live-agent listing;
// only the help texts of the first three differ.
inline std::vector<ArgSpec> list_flags(std::string_view all_help, std::string_view offline_help,
                                       std::string_view here_help) {
  return {
      flag("all", all_help),
      flag("offline", offline_help, "all"),
      flag("here", here_help),
      flag("verbose",
           "Show full per-agent info.json dump and pending count. Default emits one terse "
           "`{TAG}:{id}` line per agent"),
  };
}

// The commands of one level, moved in: a braced list would copy each
// command with all its arguments.
template <size_t N>
std::vector<CommandSpec> commands(CommandSpec (&&list)[N]) {
  std::vector<CommandSpec> out;
  out.reserve(N);
  for (CommandSpec& c : list) out.push_back(std::move(c));
  return out;
}

// The `live` group with its fifteen subcommands.
CommandSpec live_group();

}  // namespace cli::tree
