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

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::string invalid_id_line(std::string_view value) {
  return "INVALID_ID: " + console::one_line(value);
}

}  // namespace common::id_validate
