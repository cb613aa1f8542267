#pragma once

// Which live agent a fresh session in the working directory should become:
// the pick spec, a small JSON object that the `/zek:live` skill turns into a
// question, from the directory's agent-id history and the perch store. Reads
// only; every failure below it becomes a value.
//
// Shapes, keys in this order:
//   {"kind":"auto","id":ID}                      one known agent is offline
//   {"kind":"all-live","header":"Agent","question":Q,"options":[...]}
//   {"kind":"pick","header":"Agent","question":Q,"options":[...],"body_addendum":T}
//   {"kind":"prompt-new","header":"Agent","question":Q,"options":[...],"body_addendum":T}
//   {"kind":"resolve","name":N,["error":E,]"in_this_repo_history":B,"live":B,
//    "other_repos":[...]}
// An option is {"label":L,"description":D}; at most three are offered.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace live::pick_spec {

using common::json::Json;

// An agent of the history and its last activity in this directory (Unix
// seconds; 0 when the recorded time does not parse).
struct RankedAgent {
  std::string id;
  int64_t last_active = 0;
  bool operator==(const RankedAgent&) const = default;
};

struct Starter {
  std::string_view id;
  std::string_view description;
};
// The ten starter agents a directory without history is offered, in order.
extern const Starter STARTER_POOL[10];

// The spec for the working directory, or with `name` the collision state of
// that name. Never fails.
Json build_spec(const std::optional<std::string>& name);

// What names the whole list where a spec lists only part of it.
inline constexpr std::string_view FULL_LIST_COMMAND = "\"$VELL\" live pick-spec";

// The spec as compact JSON in at most `room` bytes (a hook's context): a
// pick whose list does not fit lists its newest agents that do and names
// FULL_LIST_COMMAND for the rest; empty when not even that fits.
std::string spec_text_within(size_t room);

// A pick lists at most `listed` agents in its addendum.
Json spec_from_history(size_t listed = SIZE_MAX);
// Newest first; equal times by id.
void rank(std::vector<RankedAgent>& agents);
Json spec_all_live(const std::vector<RankedAgent>& online, int64_t now,
                   const std::filesystem::path& canonical_cwd);
Json spec_pick(const std::vector<RankedAgent>& offline, int64_t now, size_t listed = SIZE_MAX);
Json spec_auto(std::string_view id);
// With `unreadable`, the reason the history that is there could not be
// read, which the question names instead of an empty history.
Json spec_prompt_new(const std::optional<std::string>& unreadable = std::nullopt);
Json spec_resolve(std::string_view name);

// The working directory's name cut to ASCII letters, digits, "-" and "_",
// at most 52 of them; nothing when none is left.
[[nodiscard]]
std::optional<std::string> repo_prefix();
[[nodiscard]]
std::optional<std::string> sanitize_repo_prefix(std::string_view dir_name);

// Whether the perch `id` was started in `dir` (a perch whose record does not
// read, or names no directory, counts as started there).
bool perch_cwd_matches(std::string_view id, const std::filesystem::path& dir);

// The working directory, canonical when it can be made so; empty when it
// cannot be read.
std::filesystem::path canonical_cwd();

struct PickSpecOptions {
  std::optional<std::string> resolve;
  bool operator==(const PickSpecOptions&) const = default;
};

// `live pick-spec [--resolve NAME]`: the spec as compact JSON and a line
// feed; status 0.
int run_pick_spec(const PickSpecOptions& options);

}  // namespace live::pick_spec
