/*
 * Prints the perches of the store to stdout, either as a filtered listing grouped by parent or as
 * a plain list of online workers. Both commands walk the same enumeration and ask for each perch's
 * online state as they go. The full listing collects its rows first, because children are printed
 * under their parent, while the worker listing prints each match at once. Finding nothing is not
 * an error: the status is still 0.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "common/file.h"
#include "common/id_validate.h"
#include "common/list_filter.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/history_repo_names.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "vell/perches.h"

namespace vell::perches {
namespace {

using common::list_filter::ListRow;

std::string upper(std::string_view s) {
  std::string out(s);
  // The `unsigned char` parameter matters: `toupper` is undefined for negative values, which a
  // plain `char` may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

void print_row(const ListRow& row, const char* indent, bool verbose, const char* suffix = "") {
  std::printf("%s%s:%s%s%s\n", indent, row.tag.c_str(), row.id.c_str(),
              row.online ? "" : " (offline)", suffix);
  if (!verbose) return;
  std::string_view detail = row.detail;
  while (!detail.empty()) {
    size_t lf = detail.find('\n');
    // Without a newline `lf` is npos, so `substr` takes the whole remainder and the loop ends
    // after it. A detail of "a\nb" under a two-space indent prints both lines four spaces in.
    std::string_view line = detail.substr(0, lf);
    // The precision bounds the output, since a view into the detail is not null-terminated at the
    // line's end.
    std::printf("%s  %.*s\n", indent, static_cast<int>(line.size()), line.data());
    detail.remove_prefix(lf == std::string_view::npos ? detail.size() : lf + 1);
  }
}

// The verbose detail: `info.json` as stored (not as this version reads it)
// and the count of messages waiting in the spool.
std::string verbose_detail(const common::vellary::PerchEntry& entry) {
  // The parsed record stands in when the file cannot be read.
  auto stored = common::file::read_to_string(common::vellary::info_file_at(entry.dir));
  std::string out = stored ? *stored : common::types::to_text(entry.info);
  while (out.ends_with('\n')) out.pop_back();
  out += "\npending: ";
  // Every perch's spool, nested or not, is in its flat folder; listing one
  // that has none must not create it.
  auto dir = common::vellary::vellary_dir();
  std::error_code ec;
  // An error from `exists` counts as no spool and shows 0, while a failed count below shows
  // "unknown" with its message.
  if (!std::filesystem::exists(dir / entry.id / common::spool::SPOOL_FILE, ec)) return out + "0";
  auto count = common::spool::pending_count(entry.id, dir);
  return out + (count ? std::to_string(*count) : "unknown (" + count.error().message + ")");
}

// Whether the perch has been used in one of the repositories named.
bool seen_in(const common::types::InfoJson& info, const std::vector<std::string>& names) {
  // One matching history entry is enough; an empty `names` matches no perch.
  return std::any_of(info.project_history.begin(), info.project_history.end(),
                     [&](const auto& e) {
                       return std::find(names.begin(), names.end(), e.name) != names.end();
                     });
}

bool is_live_kind(common::types::PerchState state) {
  using common::types::PerchState;
  return state == PerchState::Live || state == PerchState::Psyche || state == PerchState::Working;
}

}  // namespace

int list(const ListOptions& options) {
  auto mode = common::list_filter::from_flags(options.all, options.offline);
  std::vector<std::string> here;
  if (options.here) here = common::vellary::derive_current_repo_names();
  std::vector<ListRow> rows;
  for (auto& entry : common::vellary::enumerate_perches()) {
    if (options.here && !seen_in(entry.info, here)) continue;
    if (options.live_only && !is_live_kind(entry.info.state)) continue;
    bool online = common::vellary::is_perch_online_at(entry.dir, entry.info);
    // The filter consulted depends on the perch's state: an online one needs `shows_online`, an
    // offline one `shows_offline`.
    if (online ? !common::list_filter::shows_online(mode)
               : !common::list_filter::shows_offline(mode)) {
      continue;
    }
    ListRow row;
    row.id = entry.id;
    row.path = entry.dir;
    row.tag = upper(common::types::perch_state_name(entry.info.state));
    // Built only for rows that passed the filters, as it reads the record file and may count the
    // spool.
    if (options.verbose) row.detail = verbose_detail(entry);
    row.online = online;
    rows.push_back(std::move(row));
  }
  // Grouping sees only the rows kept above, so it has to follow all filtering. Orphans come last,
  // unindented and marked as such.
  auto grouped = common::list_filter::group_by_parent(std::move(rows));
  for (const auto& group : grouped.groups) {
    print_row(group.row, "", options.verbose);
    for (const auto& child : group.children) print_row(child, "  ", options.verbose);
  }
  for (const auto& orphan : grouped.orphans) print_row(orphan, "", options.verbose, " (orphan)");
  return 0;
}

int list_working(const ListWorkingOptions& options) {
  const auto& self_id = options.self_id;
  // A malformed id stops the command with status 1 before any perch is read; a valid id without
  // workers prints nothing and returns 0.
  if (self_id && !common::id_validate::validate_id(*self_id)) {
    std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(*self_id).c_str());
    return 1;
  }
  for (auto& entry : common::vellary::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Working) continue;
    // A worker belongs to `self_id` if either its record's parent or its folder's nesting says so;
    // it is skipped only when both differ.
    if (self_id && entry.info.parent_id != self_id &&
        common::list_filter::parent_id_of_nested(entry.dir) != self_id) {
      continue;
    }
    if (!common::vellary::is_perch_online_at(entry.dir, entry.info)) continue;
    // The tab appears only with an agent id, so a worker without one prints its bare perch id.
    std::printf("%s%s%s\n", entry.id.c_str(), entry.info.agent_id ? "\t" : "",
                entry.info.agent_id.value_or("").c_str());
  }
  return 0;
}

}  // namespace vell::perches
