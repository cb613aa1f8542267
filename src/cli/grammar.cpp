#include "cli/grammar.h"

#include <algorithm>

namespace cli {

namespace help_spec {

constexpr ArgSpec args[] = {
    {.id = "command", .kind = ArgKind::Trailing, .help = "Print help for the subcommand(s)"}};
constexpr CommandSpec command = {
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
    .args = args,
    .help_flag = false,
};

}  // namespace help_spec

const CommandSpec& help_command() { return help_spec::command; }

const CommandSpec* find_subcommand(const CommandSpec& group, std::string_view word) {
  for (const auto& sub : group.subcommands) {
    if (sub.name == word || (!sub.alias.empty() && sub.alias == word)) return &sub;
  }
  return nullptr;
}

bool is_positional(ArgKind kind) {
  return kind == ArgKind::Required || kind == ArgKind::Optional || kind == ArgKind::Defaulted ||
         kind == ArgKind::Trailing;
}

std::string long_name(const ArgSpec& arg) {
  std::string name = "--";
  name += arg.id;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string value_name(const ArgSpec& arg) {
  std::string name(arg.id);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::string display_name(const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::Required:
      return "<" + value_name(arg) + ">";
    case ArgKind::Optional:
    case ArgKind::Defaulted:
      return "[" + value_name(arg) + "]";
    case ArgKind::Trailing:
      return "[" + value_name(arg) + "]...";
    case ArgKind::Flag:
      return long_name(arg);
    case ArgKind::OptionDefault:
    case ArgKind::OptionOptional:
      return long_name(arg) + " <" + value_name(arg) + ">";
  }
  return {};
}

}  // namespace cli
