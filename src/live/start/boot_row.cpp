// The starter's boot row for the wrapper's first session, and the move of
// the previous wrapper's log out of the way.

#include <fcntl.h>

#include <cstdio>
#include <thread>

#include "common/fd.h"
#include "common/file.h"
#include "common/tracked.h"
#include "live/context.h"
#include "live/start.h"
#include "live/wrapper_state.h"

namespace live::start {
namespace fs = std::filesystem;

namespace {

constexpr int BOOT_ROW_READS = 8;
constexpr std::chrono::milliseconds BOOT_ROW_PAUSE{250};

}  // namespace

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id) {
  const std::string self(self_id);
  auto status = live::context::read_psyche_status(self_id);
  uint32_t gen = status ? status->generation : 1;
  // The rows so far belong to the generation that wrote them.
  if (auto sealed = common::tracked::seal_and_rotate(self_id, gen); !sealed) {
    std::fprintf(stderr, "WARNING: sessions log seal failed for %s gen %u: %s (continuing)\n",
                 self.c_str(), gen, sealed.error().display().c_str());
  }
  for (int attempt = 1; attempt <= BOOT_ROW_READS; ++attempt) {
    auto record = live::wrapper_state::read_wrapper_state(psyche_id);
    if (record && !record->session_uuid.empty()) {
      auto row = common::tracked::append_session_entry(self_id, record->session_uuid, "boot");
      if (!row) {
        std::fprintf(stderr, "WARNING: sessions log boot append failed for %s: %s (continuing)\n",
                     self.c_str(), row.error().display().c_str());
      }
      (void)common::tracked::bump_tracked_agent_info(self_id, "boot", {}, std::string_view());
      return;
    }
    if (attempt == BOOT_ROW_READS) break;
    std::this_thread::sleep_for(BOOT_ROW_PAUSE);
  }
  std::fprintf(stderr,
               "WARNING: wrapper-state.json missing or empty session_uuid for %s after %lldms; "
               "skipping boot row\n",
               self.c_str(), static_cast<long long>(BOOT_ROW_READS * BOOT_ROW_PAUSE.count()));
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view name) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(source, ec)) || ec) return;
  (void)common::file::create_private_dirs(dest_dir);
  fs::path dest = dest_dir / std::string(name);
  if (!fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec) || ec) return;
  // The log holds whole prompts and answers: the copy stays the user's alone.
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write, ec);
  (void)common::fd::Fd::open(source, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace live::start
