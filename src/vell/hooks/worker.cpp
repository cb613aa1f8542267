// Worker perches: one per subagent, nested under the session's Self.

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "common/file.h"
#include "common/hook_io.h"
#include "common/id_validate.h"
#include "common/notice.h"
#include "common/text.h"
#include "common/time.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/paths.h"
#include "common/vellary/perch_life.h"
#include "vell/hooks.h"
#include "vell/perches.h"

namespace vell::hooks {
namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

constexpr const char* COUNTER_FILE = ".working-counter";

uint32_t read_counter(const fs::path& file) {
  auto text = common::file::read_to_string(file);
  if (!text) return 0;
  auto n = common::text::parse_u64(common::text::trim_ascii_white_space(*text));
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(*n);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Claimed {
  std::string id;
  fs::path dir;
};

// Takes the first free number after the counter by creating its folder
// exclusively; a number whose flat folder survives (an old worker's spool)
// counts as taken too, so that its rows never reach a new subagent.
std::optional<Claimed> claim_number(std::string_view parent_id, const fs::path& nested,
                                    const fs::path& counter) {
  uint32_t n = read_counter(counter);
  while (n < std::numeric_limits<uint32_t>::max()) {
    ++n;
    std::string id = std::string(parent_id) + "-w" + std::to_string(n);
    if (!common::id_validate::validate_id(id)) return std::nullopt;
    fs::path dir = nested / id;
    if (path_exists(common::vellary::perch_dir(id))) continue;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    (void)common::file::atomic_write_string(counter, std::to_string(n));
    return Claimed{std::move(id), std::move(dir)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              std::string_view session_id,
                                              std::optional<std::string_view> agent_id) {
  if (!common::id_validate::validate_id(parent_id)) return std::nullopt;
  fs::path parent = common::vellary::perch_dir(parent_id);
  fs::path nested = parent / "nested";
  if (common::file::create_private_dirs(nested)) return std::nullopt;
  // A perch or `nested` folder that is a link would put the worker outside
  // the store.
  if (!common::vellary::is_real_folder(parent) || !common::vellary::is_real_folder(nested)) {
    return std::nullopt;
  }
  fs::path counter = parent / COUNTER_FILE;
  // The exclusive folder create alone keeps numbers unique; the lock keeps
  // the counter from going backwards when calls overlap.
  auto lock = common::file::FileLock::acquire(common::file::record_lock_path(counter),
                                                 common::file::RECORD_LOCK_WAIT);
  auto claimed = claim_number(parent_id, nested, counter);
  if (!claimed) return std::nullopt;
  InfoJson info;
  info.vell_id = claimed->id;
  info.started = common::time::format_local_offset(common::time::now_epoch_secs());
  info.mode = "working";
  info.pid = PidValue::number(0);
  info.session_id = std::string(session_id);
  info.state = PerchState::Working;
  info.parent_id = std::string(parent_id);
  if (agent_id) info.agent_id = std::string(*agent_id);
  if (!common::vellary::set_up_perch_at(claimed->dir, info)) return std::nullopt;
  return claimed->id;
}

std::optional<fs::path> find_worker(std::string_view self_id, std::string_view agent_id) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(common::vellary::perch_dir(self_id) / "nested", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!common::vellary::is_worker_perch_path(it->path())) continue;
    auto info = common::types::read_info_at(it->path());
    if (info && info->agent_id == agent_id &&
        common::id_validate::validate_id(it->path().filename().string())) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::string on_subagent_start(std::string_view input) {
  HookInput in = parse_hook_input(input);
  if (in.quiet || in.session_id.empty()) return {};
  auto self = vell::perches::find_perch_by_session(in.session_id);
  if (!self) return {};
  std::optional<std::string_view> agent;
  if (in.agent_id) agent = *in.agent_id;
  auto worker = spawn_worker_perch(*self, in.session_id, agent);
  if (!worker) return {};
  return common::hook_io::hook_output_line(
      "SubagentStart",
      std::string(common::notice::WORKING_PERCH_NOTICE) + " Your perch is " + *worker + ".");
}

std::string on_subagent_stop(std::string_view input) {
  HookInput in = parse_hook_input(input);
  if (in.quiet || in.session_id.empty() || !in.agent_id) return {};
  auto self = vell::perches::find_perch_by_session(in.session_id);
  if (!self) return {};
  if (auto worker = find_worker(*self, *in.agent_id)) {
    (void)common::vellary::soft_stop_perch(*worker);
  }
  return {};
}

}  // namespace vell::hooks
