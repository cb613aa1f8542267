#include "common/id_validate.h"

#include "common/console.h"

namespace common::id_validate {

std::expected<void, InvalidId> validate_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_LEN) return std::unexpected(InvalidId{std::string(id)});
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::unexpected(InvalidId{std::string(id)});
  }
  return {};
}

std::string invalid_id_line(std::string_view value) {
  return "INVALID_ID: " + console::one_line(value);
}

}  // namespace common::id_validate
