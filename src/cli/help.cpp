#include "cli/help.h"

#include "common/console.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace cli {
namespace {

using Row = std::pair<std::string, std::string_view>;  // left column, help text

// Rows aligned on one column; a row without help has no trailing blanks.
std::string table(const std::vector<Row>& rows, size_t width) {
  std::string out;
  for (const auto& [left, help] : rows) {
    out += "  " + left;
    if (!help.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += help;
    }
    out += '\n';
  }
  return out;
}

size_t widest(const std::vector<Row>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  return width;
}

std::string option_column(const ArgSpec& arg) {
  std::string left = arg.short_name != 0 ? std::string{'-', arg.short_name} + ", " : "    ";
  return left + display_name(arg);
}

std::string command_path(std::span<const CommandSpec* const> path) {
  std::string out;
  for (const CommandSpec* spec : path) {
    if (!out.empty()) out += ' ';
    out += spec->name;
  }
  return out;
}

}  // namespace

std::string render_usage(std::span<const CommandSpec* const> path) {
  const CommandSpec& spec = *path.back();
  std::string out = command_path(path);
  if (!spec.subcommands.empty())
    return out + (spec.subcommand_required ? " <COMMAND>" : " [COMMAND]");
  for (const auto& arg : spec.args) {
    out += ' ';
    out += is_positional(arg.kind) ? display_name(arg) : "[" + display_name(arg) + "]";
  }
  return out;
}

std::string render_help(std::span<const CommandSpec* const> path) {
  const CommandSpec& spec = *path.back();
  std::string out = std::string(spec.about) + "\n\nUsage: " + render_usage(path) + "\n";

  if (!spec.subcommands.empty()) {
    std::vector<Row> commands;
    for (const auto& sub : spec.subcommands) {
      if (!sub.hidden) commands.emplace_back(std::string(sub.name), sub.about);
    }
    commands.emplace_back(std::string(help_command().name), help_command().about);
    out += "\nCommands:\n" + table(commands, widest(commands));
  }

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const auto& arg : spec.args) {
    if (is_positional(arg.kind)) {
      arguments.emplace_back(display_name(arg), arg.help);
    } else {
      options.emplace_back(option_column(arg), arg.help);
    }
  }
  if (spec.help_flag) options.emplace_back("-h, --help", "Print help");
  if (!spec.version.empty()) options.emplace_back("-V, --version", "Print version");

  const size_t width = std::max(widest(arguments), widest(options));
  if (!arguments.empty()) out += "\nArguments:\n" + table(arguments, width);
  if (!options.empty()) out += "\nOptions:\n" + table(options, width);
  return out;
}

std::string render_usage_error(std::span<const CommandSpec* const> path, std::string_view message) {
  return "USAGE_ERROR: " + common::console::one_line(message) + "; usage: " + render_usage(path) + "; try '" +
         command_path(path) + " --help'\n";
}

std::string render_version(const CommandSpec& root) {
  return std::string(root.name) + " " + std::string(root.version) + "\n";
}

}  // namespace cli
