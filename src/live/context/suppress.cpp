// Drift suppression markers and `live suppress-drift`.

#include <fcntl.h>

#include <cstdio>

#include "common/console.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/vellary/home.h"
#include "live/context.h"

namespace live::context {
namespace {

// Neither "/" nor "." passes, so a name built from accepted parts cannot leave the suppressions
// folder: "../x" is refused. An empty part is accepted.
bool marker_chars(std::string_view part) {
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Names the folder without creating it, so that suppress_drift_result can create it itself and
// report the error that suppressions_dir ignores.
std::filesystem::path suppressions_path() { return common::vellary::zek_home() / "suppressions"; }

}  // namespace

std::filesystem::path suppressions_dir() {
  auto dir = suppressions_path();
  (void)common::file::create_private_dirs(dir);
  return dir;
}

// Asking for a path also creates the folder, through suppressions_dir, but only once both parts
// have passed the character check.
std::optional<std::filesystem::path> suppression_marker_path(std::string_view self_id,
                                                             std::string_view project) {
  if (!marker_chars(self_id) || !marker_chars(project)) return std::nullopt;
  return suppressions_dir() / (std::string(self_id) + "__" + std::string(project) + ".marker");
}

// Only the marker's existence counts, never its contents. Names that are refused and lookups that
// fail both answer false, so drift is then not suppressed.
bool is_suppressed(std::string_view self_id, std::string_view project) {
  auto marker = suppression_marker_path(self_id, project);
  if (!marker) return false;
  std::error_code ec;
  return std::filesystem::exists(*marker, ec);
}

// Both ids are validated before anything touches the disk.
std::expected<void, std::string> suppress_drift_result(std::string_view self_id,
                                                       std::string_view project) {
  using common::id_validate::validate_id;
  if (!validate_id(self_id)) return std::unexpected("INVALID_ID:" + std::string(self_id));
  if (!validate_id(project)) return std::unexpected("INVALID_ID:" + std::string(project));
  auto dir = suppressions_path();
  if (auto ec = common::file::create_private_dirs(dir)) {
    return std::unexpected("failed to create suppression dir: " + ec.message());
  }
  // This name must stay the same as the one suppression_marker_path builds, or is_suppressed would
  // not find the marker. Self "a" and project "b" give "a__b.marker".
  auto marker = dir / (std::string(self_id) + "__" + std::string(project) + ".marker");
  // With O_CREAT and O_TRUNC, suppressing the same pair again succeeds and leaves an empty marker.
  // Nothing is written to it, as opening alone creates the file.
  auto fd = common::fd::Fd::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected("failed to write suppression marker: " + fd.error().message());
  return {};
}

// The error text can carry the id as it was given, so it is reduced to one line before printing.
// The exit status is 1 on failure and 0 on success.
int run_suppress_drift(std::string_view self_id, std::string_view project) {
  if (auto done = suppress_drift_result(self_id, project); !done) {
    std::fprintf(stderr, "%s\n", common::console::one_line(done.error()).c_str());
    return 1;
  }
  std::printf("Suppressed drift for %.*s in %.*s\n", static_cast<int>(self_id.size()),
              self_id.data(), static_cast<int>(project.size()), project.data());
  return 0;
}

}  // namespace live::context
