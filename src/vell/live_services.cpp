#include "vell/live_services.h"

namespace vell::live_services {

LiveServices interim() {
  return {
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      [] { return std::string(R"({"kind":"prompt-new"})"); },
  };
}

}  // namespace vell::live_services
