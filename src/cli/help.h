#pragma once

// Help, usage and version texts, rendered from the command declaration.
// `path` always runs from the root to the command concerned.

#include <span>
#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace cli {

// About text, usage line, listed subcommands (hidden ones and aliases left
// out, `help` last) and every argument with its help text.
std::string render_help(std::span<const CommandSpec* const> path);

// "vell poll <ID> [MODE] [--setup] ..." in declaration order.
std::string render_usage(std::span<const CommandSpec* const> path);

// One line: "USAGE_ERROR: " and the message, the usage line and a pointer to
// the help, so that a failure reads like every other.
std::string render_usage_error(std::span<const CommandSpec* const> path, std::string_view message);

// "vell 1.11.0" and a line feed.
std::string render_version(const CommandSpec& root);

}  // namespace cli
