#pragma once

// The stand-in `claude` of the tests (tests/fake_claude): where it is built,
// its script and its record of calls.
//
//   testing_support::FakeClaude fake(tmp.path() / "claude");
//   fake.script({{{"match", "hi"}, {"stdout", "[REPLY]x[/REPLY]"}}});
//   ScopedEnv path("PATH", fake.path_with_claude().c_str());  // or pass env()
//   ... run what starts `claude` ...
//   fake.calls()[0]["argv"]

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class FakeClaude {
 public:
  using Json = nlohmann::ordered_json;

  // `dir` receives the records (calls.jsonl, sessions.txt) and the script.
  explicit FakeClaude(std::filesystem::path dir);

  // Folders holding the stand-in as `claude` and as `ccs`.
  static std::filesystem::path claude_dir();
  static std::filesystem::path ccs_dir();

  // Writes the rules (a JSON array, see fake_claude.cpp) that answer calls
  // to `script_path()`, the file VELL_FAKE_CLAUDE_SCRIPT names.
  void script(const Json& rules) const;
  // Every call so far, oldest first.
  std::vector<Json> calls() const;
  // The uuids it was given with --session-id.
  std::vector<std::string> sessions() const;
  // Marks `uuid` as a session the stand-in knows, so --resume of it works.
  void know_session(const std::string& uuid) const;

  // PATH with the `claude` folder first (and the `ccs` folder when asked).
  std::string path_with_claude(bool with_ccs = false) const;
  // VELL_FAKE_CLAUDE_DIR, VELL_FAKE_CLAUDE_SCRIPT and PATH, for a child's
  // environment.
  std::map<std::string, std::optional<std::string>> env(bool with_ccs = false) const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path script_path() const { return dir_ / "script.json"; }

 private:
  std::filesystem::path dir_;
};

// The stand-in first on this process's PATH, with its two variables, for
// the object's life: for code under test that starts `claude` in process.
class FakeClaudeInProcess {
 public:
  explicit FakeClaudeInProcess(const FakeClaude& fake)
      : path_("PATH", fake.path_with_claude().c_str()),
        dir_("VELL_FAKE_CLAUDE_DIR", fake.dir().c_str()),
        script_("VELL_FAKE_CLAUDE_SCRIPT", fake.script_path().c_str()) {}

 private:
  ScopedEnv path_, dir_, script_;
};

}  // namespace testing_support
