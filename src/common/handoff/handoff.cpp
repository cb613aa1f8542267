#include "common/handoff.h"

namespace common::handoff {
namespace {

HandoffProbe& probe() {
  static HandoffProbe p;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> handoff_available() {
  if (probe()) return probe()();
  return std::nullopt;
}

void set_handoff_probe(HandoffProbe p) { probe() = std::move(p); }

}  // namespace common::handoff
