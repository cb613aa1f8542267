#include "support/fake_claude.h"

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

FakeClaude::FakeClaude(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // An empty list, so that script_path() holds valid JSON before a test sets rules of its own.
  script(Json::array());
}

fs::path FakeClaude::claude_dir() { return VELL_FAKE_CLAUDE_DIR; }
fs::path FakeClaude::ccs_dir() { return VELL_FAKE_CCS_DIR; }

void FakeClaude::script(const Json& rules) const { write_file(script_path(), rules.dump()); }

std::vector<FakeClaude::Json> FakeClaude::calls() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(dir_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Parsed without exceptions: a line that is not whole JSON comes back discarded and is left
    // out.
    Json call = Json::parse(line, nullptr, false);
    if (!call.is_discarded()) out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::string> FakeClaude::sessions() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(dir_ / "sessions.txt"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

void FakeClaude::know_session(const std::string& uuid) const {
  // The newline matters: sessions() takes one uuid per line.
  write_file(dir_ / "sessions.txt", read_file(dir_ / "sessions.txt") + uuid + "\n");
}

std::string FakeClaude::path_with_claude(bool with_ccs) const {
  const char* old = std::getenv("PATH");
  std::string path = claude_dir().string();
  if (with_ccs) path += ":" + ccs_dir().string();
  return path + ":" + (old ? old : "/usr/bin:/bin");
}

std::map<std::string, std::optional<std::string>> FakeClaude::env(bool with_ccs) const {
  return {{"VELL_FAKE_CLAUDE_DIR", dir_.string()},
          {"VELL_FAKE_CLAUDE_SCRIPT", script_path().string()},
          {"PATH", path_with_claude(with_ccs)}};
}

}  // namespace testing_support
