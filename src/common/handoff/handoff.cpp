#include "common/file.h"
#include "common/handoff.h"
#include "common/proc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/env.h"

namespace common::handoff {
namespace fs = std::filesystem;
namespace {

HandoffProbe& probe() {
  static HandoffProbe p;
  return p;
}

// The path with repeated separators and "." components dropped.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (c == "." || c.empty()) continue;
    out.push_back(c.string());
  }
  return out;
}

std::optional<fs::path> claude_config_dir() {
  if (auto dir = env::get_path("CLAUDE_CONFIG_DIR")) return *dir;
  if (auto home = env::get_path("HOME")) return *home / ".claude";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> extract_install_path(const json::Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(std::string(PLUGIN_KEY));
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return std::string_view(install->get_ref<const std::string&>());
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() == b.is_absolute() && components(a) == components(b)) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

fs::path manifest_path() {
  auto config = claude_config_dir();
  return config ? *config / "plugins" / "installed_plugins.json" : fs::path();
}

std::optional<fs::path> handoff_available() {
  if (probe()) return probe()();
  fs::path manifest_file = manifest_path();
  if (manifest_file.empty()) return std::nullopt;
  auto text = common::file::read_to_string(manifest_file);
  if (!text) return std::nullopt;
  auto manifest = json::parse_strict(*text);
  if (!manifest) return std::nullopt;
  auto install = extract_install_path(*manifest);
  if (!install || install->empty()) return std::nullopt;
  fs::path candidate = fs::path(*install) / "vell";
  if (!candidate.is_absolute()) return std::nullopt;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  auto self = proc::running_executable();
  // Without knowing who runs, a hand-off could be to ourselves: offer none.
  if (!self || is_same_file(candidate, *self)) return std::nullopt;
  return candidate;
}

void set_handoff_probe(HandoffProbe p) { probe() = std::move(p); }

std::expected<SuccessorEnd, std::error_code> run_successor(
    const std::string& program, const std::vector<std::string>& args,
    const process::EnvPairs& env, const std::vector<std::string>& remove,
    const std::function<bool(pid_t)>& took_over, std::chrono::milliseconds within,
    std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // A successor takes over in milliseconds; a look costs a registry read.
  constexpr std::chrono::milliseconds LOOK_EVERY{50};
  auto child = process::start_inherit_stdio(program, args, env, remove);
  if (!child) return std::unexpected(child.error());
  auto give_up_at = Clock::now() + within;
  for (;;) {
    auto ended = child->wait_until(std::min(Clock::now() + LOOK_EVERY, give_up_at));
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return SuccessorEnd{**ended};
    if (took_over(child->pid())) {
      auto status = child->wait();
      if (!status) return std::unexpected(status.error());
      return SuccessorEnd{*status};
    }
    if (Clock::now() >= give_up_at) break;
  }
  // Not reaped yet, so its pid still names our child and no other process.
  child->signal(SIGTERM);
  auto ended = child->wait_until(Clock::now() + grace);
  if (!ended || !*ended) child->kill();
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  return SuccessorEnd{*status, true};
}

}  // namespace common::handoff
