#pragma once

// Which perches a listing shows, and the grouping of nested perches (psyches,
// workers) under the row of the agent whose folder holds them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::list_filter {

enum class ListMode { Online, All, Offline };

// --offline wins over --all.
ListMode from_flags(bool all, bool offline);
bool shows_online(ListMode mode);
bool shows_offline(ListMode mode);

struct ListRow {
  std::string id;
  std::filesystem::path path;
  // Display columns, filled and read by the listing only.
  std::string tag;
  std::string detail;
  uint64_t pending = 0;
  bool online = false;
};

struct RowGroup {
  ListRow row;
  std::vector<ListRow> children;
};

struct GroupedRows {
  std::vector<RowGroup> groups;
  std::vector<ListRow> orphans;
};

bool is_nested_perch(const std::filesystem::path& p);
[[nodiscard]]
std::optional<std::string> parent_id_of_nested(const std::filesystem::path& p);
// Places every nested row under the flat row of the folder that holds it,
// found by the folder layout alone; nested rows without one are orphans.
GroupedRows group_by_parent(std::vector<ListRow> rows);

}  // namespace common::list_filter
