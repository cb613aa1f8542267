// A stand-in for the `claude` command-line tool, for the tests of everything
// that runs it. It runs offline and answers from a script, recording each
// call. Installed as `claude` (and, in a second folder, as `ccs`); tests put
// the folder first on PATH.
//
// Environment:
//   VELL_FAKE_CLAUDE_DIR     where it keeps its records (required):
//     calls.jsonl            one JSON line per call, appended when the call
//                            starts: {"name", "argv", "cwd", "stdin", "env"}
//                            (`env` holds every VELL_* and ZEK_* variable)
//     sessions.txt           the uuids given with --session-id, one a line
//   VELL_FAKE_CLAUDE_SCRIPT  the path of a file that holds a JSON array of
//                            rules (read at each call; a value that holds
//                            rules itself is refused: exit 2, a line on
//                            stderr); the first rule that fits the call
//                            answers it:
//     {"match": "text in stdin", "name": "ccs", "arg": "--session-id",
//      "times": 2, "head": "...", "stdout": "...", "repeat": 1, "tail": "...", "stderr": "...",
//      "exit": 0, "delay_ms": 0, "signal": 0, "wait_for": "/path"}
//                            every key is optional; `match`, `name` (the
//                            program's base name) and `arg` (a word of the
//                            argument list) narrow the rule, and `times`
//                            lets it fit only the first N calls it would
//                            fit (counted in the records folder). `repeat`
//                            writes `stdout` that many times (a flood
//                            without a script of its size), after `head`
//                            written once and before `tail`; `signal` ends
//                            the call by that signal once its output is
//                            written (a run killed from outside); a large
//                            `delay_ms` is a run that never ends; `wait_for`
//                            holds the answer until that file exists (a
//                            test's step done while the run goes on, at any
//                            speed). No rule fitting (nor a script, nor
//                            a file that holds an array): empty output,
//                            exit 0.
//
// `--resume UUID` of a uuid it was never given with `--session-id` fails
// like the real tool (exit 1, a line on stderr). `--output-format json`
// wraps the answer as {"type":"result","result":...,"is_error":...,
// "session_id":...}.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? read_all(in) : std::string();
}

void append_line(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  // One write: lines of calls that run at the same time never interleave.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string value_after(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

bool has_arg(const std::vector<std::string>& args, const std::string& word) {
  for (const auto& a : args) {
    if (a == word) return true;
  }
  return false;
}

bool known_session(const fs::path& sessions, const std::string& uuid) {
  std::istringstream lines(read_file(sessions));
  for (std::string line; std::getline(lines, line);) {
    if (line == uuid) return true;
  }
  return false;
}

// Counts one more use of rule `index`; false when it has had `times`
// already. The lock makes calls that run at the same time count one by one.
bool take_use(const fs::path& dir, size_t index, int64_t times) {
  fs::path counter = dir / ("rule-" + std::to_string(index) + ".uses");
  int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  struct stat st {};
  bool fits = ::fstat(fd, &st) == 0 && st.st_size < times;
  if (fits) (void)!::write(fd, "x", 1);
  ::close(fd);
  return fits;
}

// Whether the script variable holds rules rather than naming their file: a
// test that wrote them there would otherwise see every call answered empty.
bool holds_rules(const char* script) {
  std::string_view text(script);
  auto start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && (text[start] == '[' || text[start] == '{');
}

Json pick_rule(const fs::path& dir, const std::string& name, const std::vector<std::string>& args,
               const std::string& input, const char* script) {
  if (script == nullptr || *script == '\0') return Json::object();
  Json rules = Json::parse(read_file(script), nullptr, false);
  if (!rules.is_array()) return Json::object();
  for (size_t index = 0; index < rules.size(); ++index) {
    const auto& rule = rules[index];
    if (!rule.is_object()) continue;
    if (rule.contains("match") && input.find(rule["match"].get<std::string>()) == std::string::npos) {
      continue;
    }
    if (rule.contains("name") && rule["name"].get<std::string>() != name) continue;
    if (rule.contains("arg") && !has_arg(args, rule["arg"].get<std::string>())) continue;
    if (rule.contains("times") && !take_use(dir, index, rule["times"].get<int64_t>())) continue;
    return rule;
  }
  return Json::object();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = fs::path(argv[0]).filename().string();
  std::string input = read_all(std::cin);

  const char* dir_env = std::getenv("VELL_FAKE_CLAUDE_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    std::fprintf(stderr, "fake claude: VELL_FAKE_CLAUDE_DIR is not set\n");
    return 2;
  }
  const char* script = std::getenv("VELL_FAKE_CLAUDE_SCRIPT");
  if (script != nullptr && holds_rules(script)) {
    std::fprintf(stderr,
                 "fake claude: VELL_FAKE_CLAUDE_SCRIPT holds rules; it takes the path of a "
                 "file that holds them\n");
    return 2;
  }
  fs::path dir(dir_env);
  std::error_code ec;
  fs::create_directories(dir, ec);

  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (key.starts_with("VELL_") || key.starts_with("ZEK_")) {
      env[key] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
  }
  Json call = {{"name", name},
               {"argv", args},
               {"cwd", fs::current_path(ec).string()},
               {"stdin", input},
               {"env", env}};
  append_line(dir / "calls.jsonl", call.dump(-1, ' ', false, Json::error_handler_t::replace));

  fs::path sessions = dir / "sessions.txt";
  std::string session = value_after(args, "--session-id");
  if (!session.empty()) append_line(sessions, session);
  std::string resumed = value_after(args, "--resume");
  if (!resumed.empty()) {
    if (!known_session(sessions, resumed)) {
      std::fprintf(stderr, "No conversation found with session ID: %s\n", resumed.c_str());
      return 1;
    }
    session = resumed;
  }

  Json rule = pick_rule(dir, name, args, input, script);
  if (rule.contains("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rule["delay_ms"].get<int>()));
  }
  if (rule.contains("wait_for")) {
    // Bounded only against a test that never makes the file.
    fs::path file = rule["wait_for"].get<std::string>();
    for (int i = 0; i < 12000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  std::string out = rule.value("head", "");
  std::string once = rule.value("stdout", "");
  for (int64_t i = 0, n = rule.value("repeat", int64_t{1}); i < n; ++i) out += once;
  out += rule.value("tail", "");
  std::string err = rule.value("stderr", "");
  int code = rule.value("exit", 0);
  if (value_after(args, "--output-format") == "json") {
    Json wrapped = {{"type", "result"},
                    {"result", out},
                    {"is_error", code != 0},
                    {"session_id", session}};
    out = wrapped.dump();
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  if (int sig = rule.value("signal", 0); sig > 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return code;
}
