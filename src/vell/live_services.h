#pragma once

// What the session hooks need from live agents, which sit above this layer:
// the command line hands them in, so the hooks never reach upward.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell::live_services {

// A live agent's stored context as its session is to read it, or nothing.
using ContextSource = std::function<std::optional<std::string>(std::string_view agent_id)>;
// The picker question for the working directory, as compact JSON.
using PickerSpec = std::function<std::string()>;

struct LiveServices {
  ContextSource context;
  PickerSpec picker_spec;
};

}  // namespace vell::live_services
