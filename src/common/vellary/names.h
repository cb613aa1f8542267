#pragma once

// The store's naming rules: a Self's psyche id, and a perch's markers.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::vellary {

// A psyche's perch is its Self's id followed by "-psyche": a 64-byte Self id
// gives a 71-byte psyche id, which is no valid perch id, so where the psyche
// id must be one the caller validates it.
std::string psyche_id_of(std::string_view self_id);
// Whether `id` ends in "-psyche" (the bare suffix too, which names no Self).
bool is_psyche_id(std::string_view id);
// The Self's id of a psyche id: the part before "-psyche", when there is one.
[[nodiscard]]
std::optional<std::string> self_id_of(std::string_view psyche_id);
// The markers of a perch, empty files in its folder that a stop removes
// (`ready` first); its record, spool, inbox and `.more-done` are no markers.
std::span<const std::string_view> perch_marker_files();

}  // namespace common::vellary
