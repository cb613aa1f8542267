#include <fcntl.h>

#include <filesystem>

#include "common/fd.h"
#include "common/vellary/home.h"
#include "vell/primer.h"
#include "vell/version_changelog.h"

namespace vell::primer {

std::optional<std::string> take_primer(bool fresh_start) {
  if (!fresh_start) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(version_changelog::sentinel_path(), ec))) return std::nullopt;
  fs::path shown = common::vellary::zek_home() / "primer-shown";
  // The exclusive create is the claim: the block's promise is "once", so a
  // session that cannot record the showing does not show it.
  if (!common::fd::Fd::open(shown, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    return std::nullopt;
  }
  return build_primer_body();
}

}  // namespace vell::primer
