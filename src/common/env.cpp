#include "common/env.h"

#include <cstdlib>

#include "common/utf8.h"

namespace common::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::optional<std::string> get_non_empty(const char* name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> get_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace common::env
