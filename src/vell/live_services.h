#pragma once

// What the session hooks need from live agents, which sit above this layer:
// the command line hands them in, so the hooks never reach upward.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell::live_services {

// A live agent's stored context as its session is to read it, or nothing.
using ContextSource = std::function<std::optional<std::string>(std::string_view agent_id)>;
// Keeps `text`, a context too long for a hook's output, for
// `download_from_command` to give on from any byte; why it could not, else.
using ContextKeeper =
    std::function<std::expected<void, std::string>(std::string_view agent_id, std::string_view text)>;
// The picker question for the working directory, as compact JSON.
using PickerSpec = std::function<std::string()>;

struct LiveServices {
  ContextSource context;
  PickerSpec picker_spec;
  ContextKeeper keep_context;
};

// The command that prints an agent's kept context from byte `from` on, in
// parts the Bash tool shows whole (from 0: its stored context afresh).
inline std::string download_from_command(std::string_view agent_id, size_t from) {
  return "\"$VELL\" live psyche-download --from " + std::to_string(from) + " -- '" +
         std::string(agent_id) + "'";
}

}  // namespace vell::live_services
