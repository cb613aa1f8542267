/*
 * Maps the listing flags to a mode and groups rows by the folder names in their paths, without
 * touching the disk: a row at /s/a/nested/w goes under the flat row with id a.
 */
#include "common/list_filter.h"

#include <map>

#include "common/utf8.h"

namespace common::list_filter {

ListMode from_flags(bool all, bool offline) {
  if (offline) return ListMode::Offline;
  return all ? ListMode::All : ListMode::Online;
}

bool shows_online(ListMode mode) { return mode != ListMode::Offline; }
bool shows_offline(ListMode mode) { return mode != ListMode::Online; }

bool is_nested_perch(const std::filesystem::path& p) {
  if (!p.has_parent_path()) return false;
  std::string name = p.parent_path().filename().string();
  return utf8::is_valid(name) && name == "nested";
}

std::optional<std::string> parent_id_of_nested(const std::filesystem::path& p) {
  // The middle folder's name is not checked here, so `group_by_parent` tests `is_nested_perch`
  // first. Both nested/w and /nested/w lack a grandparent name and give none.
  if (!p.has_parent_path() || !p.parent_path().has_parent_path()) return std::nullopt;
  std::string name = p.parent_path().parent_path().filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

GroupedRows group_by_parent(std::vector<ListRow> rows) {
  GroupedRows out;
  std::vector<ListRow> nested;
  std::map<std::string, size_t> position;
  for (auto& row : rows) {
    if (is_nested_perch(row.path)) {
      nested.push_back(std::move(row));
    } else {
      // An index stays good while `groups` grows, where a pointer might not. Of two flat rows with
      // one id, the later gets the children.
      position[row.id] = out.groups.size();
      out.groups.push_back(RowGroup{std::move(row), {}});
    }
  }
  // Runs after all flat rows are placed, so a nested row may precede its parent in the input.
  for (auto& row : nested) {
    auto parent = parent_id_of_nested(row.path);
    auto it = parent ? position.find(*parent) : position.end();
    if (it == position.end()) {
      out.orphans.push_back(std::move(row));
    } else {
      out.groups[it->second].children.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace common::list_filter
