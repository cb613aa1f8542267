/*
 * Turns a Self's id into its psyche's id and back by adding or cutting one fixed suffix, and lists
 * the marker files that a stop deletes from a perch folder.
 */
#include "common/spool.h"
#include "common/vellary/names.h"

namespace common::vellary {

namespace {

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

constexpr std::string_view MARKER_FILES[] = {"ready", "poison", ".idle-ready",
                                             spool::HAS_MESSAGES_FILE};

}  // namespace

std::string psyche_id_of(std::string_view self_id) {
  return std::string(self_id) + std::string(PSYCHE_SUFFIX);
}

bool is_psyche_id(std::string_view id) { return id.ends_with(PSYCHE_SUFFIX); }

std::optional<std::string> self_id_of(std::string_view psyche_id) {
  // The bare suffix is refused because cutting 7 bytes from 7 would leave an empty id.
  if (!is_psyche_id(psyche_id) || psyche_id.size() == PSYCHE_SUFFIX.size()) return std::nullopt;
  return std::string(psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size()));
}

std::span<const std::string_view> perch_marker_files() { return MARKER_FILES; }

}  // namespace common::vellary
