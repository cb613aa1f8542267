// The doctor's report: every check's rows, a count, and the exit status.

#include <array>
#include <cstdio>

#include "common/registry.h"
#include "common/vellary/home.h"
#include "vell/doctor.h"

namespace vell::doctor {

namespace registry = common::registry;
namespace vellary = common::vellary;

std::string_view debug(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass:
      return "Pass";
    case DiagStatus::Warn:
      return "Warn";
    case DiagStatus::Fail:
      return "Fail";
  }
  return {};
}

namespace {

// Names come from folder names, which may hold any byte: a line feed would
// break the one-row-a-line report, an escape sequence would reach the
// terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string render_row(const DiagRow& row) {
  std::string_view tag = row.status == DiagStatus::Pass   ? "[PASS] "
                         : row.status == DiagStatus::Warn ? "[WARN] "
                                                          : "[FAIL] ";
  return std::string(tag) + printable(row.name) + ": " + printable(row.detail);
}

DiagRow clean_registry() {
  auto dir = vellary::vellary_dir();
  std::error_code ec;
  // A store without a registry has nothing stale; opening it would create one.
  if (!std::filesystem::exists(dir / registry::REGISTRY_FILE, ec)) {
    return {"registry", "removed 0 stale registry row(s)", DiagStatus::Pass};
  }
  auto removed = registry::unregister_dead(dir);
  if (!removed) return {"registry", "cleanup failed: " + removed.error().message, DiagStatus::Warn};
  return {"registry", "removed " + std::to_string(*removed) + " stale registry row(s)",
          DiagStatus::Pass};
}

int run(const DoctorOptions& options) {
  bool fix = options.fix;
  std::vector<DiagRow> rows = check_tracked_layout(fix);
  auto append = [&](std::vector<DiagRow> more) {
    rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  };
  append(check_offline_perches());
  append(check_process_marks());
  append(check_duplicate_perches(fix));
  append(check_orphan_psyches());
  rows.push_back(check_orphan_workers());
  append(check_spools());
  if (fix) rows.push_back(clean_registry());

  std::array<size_t, 3> counts{};
  std::string out;
  for (const auto& row : rows) {
    ++counts[static_cast<size_t>(row.status)];
    out += render_row(row) + "\n";
  }
  out += std::to_string(counts[0]) + " pass, " + std::to_string(counts[1]) + " warn, " +
         std::to_string(counts[2]) + " fail\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return counts[2] > 0 ? 1 : 0;
}

}  // namespace vell::doctor
