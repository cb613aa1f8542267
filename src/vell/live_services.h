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
// `download_from_command` to give on from any byte: the name it is kept
// under, or why it could not be kept.
using ContextKeeper = std::function<std::expected<std::string, std::string>(
    std::string_view agent_id, std::string_view text)>;
// The picker question for the working directory, as compact JSON of at
// most `room` bytes (a long list cut, naming the command that gives it
// whole); empty when none fits.
using PickerSpec = std::function<std::string(size_t room)>;

struct LiveServices {
  ContextSource context;
  PickerSpec picker_spec;
  ContextKeeper keep_context;
};

// The command that prints an agent's context kept under `payload` from byte
// `from` on, in parts the Bash tool shows whole; without `payload`, from 0,
// its stored context afresh.
inline std::string download_from_command(std::string_view agent_id, size_t from,
                                         std::string_view payload = {}) {
  std::string named = payload.empty() ? "" : " --payload " + std::string(payload);
  return "\"$VELL\" live psyche-download --from " + std::to_string(from) + named + " -- '" +
         std::string(agent_id) + "'";
}

}  // namespace vell::live_services
