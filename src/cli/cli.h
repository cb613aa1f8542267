#pragma once

// The command line of `vell`: parse the words into one `Cli` record, then
// hand it to the operation that serves it.

#include <expected>
#include <span>
#include <string>

#include "cli/parser.h"
#include "cli/records.h"

namespace cli {

// Parses `words` (without the program name) into a record that holds a
// command, or the help, version or usage error to print instead.
[[nodiscard]]
std::expected<Cli, ParseStop> parse(std::span<const std::string> words);

// Parses the command line, runs the command and returns the exit status.
// Help, version and usage errors end before any operation runs, so they
// touch nothing on disk.
int main(int argc, char** argv);

}  // namespace cli
