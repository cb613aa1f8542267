#pragma once

// The plugin's command texts as the model reads them: the file a text has it
// write, and the command line it has it run.

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/temp_dir.h"

namespace testing_support::plugin_commands {

inline const std::filesystem::path COMMANDS =
    std::filesystem::path(VELL_TEST_DATA).parent_path() / "plugin" / "commands";

inline std::string command_text(const std::string& name) {
  return read_file(COMMANDS / (name + ".md"));
}

// `text` with each placeholder in its double quotes, or in backquotes,
// replaced.
inline std::string filled(std::string text, const std::map<std::string, std::string>& words) {
  for (const auto& [word, value] : words) {
    for (const char* quote : {"\"", "`"}) {
      std::string quoted = quote + word + quote;
      for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        text.replace(at, quoted.size(), quote + value + quote);
      }
    }
  }
  return text;
}

// The command line that command NAME's text has the model run (the fenced
// line that calls "$VELL"), its placeholders filled; empty when it has none.
inline std::string command_line(const std::string& name,
                                const std::map<std::string, std::string>& words) {
  static const std::regex fenced(R"(```\n\s*("\$VELL"[^\n]*)\n\s*```)");
  std::string text = command_text(name);
  std::smatch found;
  if (!std::regex_search(text, found, fenced)) return {};
  return filled(found[1].str(), words);
}

// The file, relative to the working directory, that command NAME's text has
// the model write with the Write tool, its id filled; empty when it names none.
inline std::string written_file(const std::string& name, const std::string& id) {
  static const std::regex written(R"(Write tool to\s+`([^`]+)`)");
  std::string text = command_text(name);
  std::smatch found;
  if (!std::regex_search(text, found, written)) return {};
  std::string path = found[1].str();
  for (size_t at = path.find("ID"); at != std::string::npos; at = path.find("ID", at + 1)) {
    path.replace(at, 2, id);
  }
  return path;
}

}  // namespace testing_support::plugin_commands
