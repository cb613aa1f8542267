#include "cli/tree_parts.h"

namespace cli::tree {

CommandSpec live_group() {
  const ArgSpec period = option("period", ValueType::U64);
  return {
      .name = "live",
      .about = "Live agent subcommands",
      .subcommands = tree::commands({
              {.name = "start", .about = "Start a live agent", .args = {required("id"), period}},
              {.name = "stop",
               .about = "Stop a live agent or all live agents",
               .args = {optional("id"), flag("all")}},
              {.name = "list",
               .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass "
                        "--verbose for the full info.json dump and pending counts. Use --all to "
                        "include offline, --offline for offline-only, --here to filter by "
                        "current repo",
               .args = list_flags(
                   "Include offline live agents alongside online ones",
                   "Show only offline live agents (mutually exclusive with --all)",
                   "Filter live agents by current-cwd repo-name overlap (project_history)")},
              {.name = "commune",
               .about = "Send a communal update (reads message body from stdin)",
               .args = {optional("self_id")}},
              {.name = "pulse-wait",
               .about = "Wait for a pulse",
               .args = {required("seconds", ValueType::U64)}},
              {.name = "list-psyches", .about = "List psyche processes"},
              {.name = "psyche-download",
               .about = "Download psyche state",
               .args = {optional("self_id")}},
              {.name = "clear-psyche",
               .about = "Clear psyche state",
               .args = {optional("self_id")}},
              {.name = "suppress-drift",
               .about = "Write a per-(self_id, project) drift suppression marker so future "
                        "psyche-download invocations skip the same-project drift directive (D-09 "
                        "\"Don't ask again\" option)",
               .args = {required("self_id"), required("project")}},
              {.name = "revive", .about = "Revive a live agent", .args = {required("id"), period}},
              {.name = "boot-spine",
               .about = "Start the Spine supervisor",
               .args = {required("id")}},
              {.name = "signoff",
               .about = "Graceful signoff with INIT_SIGNOFF",
               .args = {required("id"),
                        optional("has_psyche"),
                        {.id = "message",
                         .kind = ArgKind::OptionOptional,
                         .help = "Optional final commune message bundled with signoff",
                         .short_name = 'm'}}},
              {.name = "amend-signoff",
               .about = "Amend Psyche context after signoff with additional notes",
               .args = {required("self_id"), trailing("message")}},
              {.name = "fork",
               .about = "Fork an existing live agent's psyche state to a new ID and start it. "
                        "Copies {src}.md and {src}-memformat.xml from psyche_dir, then runs `live "
                        "start <new_id>`. Both ids are validated against id_validate regex",
               .args = {required("src", ValueType::Text,
                                 "Source agent ID \u2014 must have an existing context file in "
                                 "psyches/tracked/"),
                        required("new_id", ValueType::Text,
                                 "New agent ID \u2014 must not already have an vellary perch"),
                        period}},
              {.name = "pick-spec",
               .about = "Build an AskUserQuestion-ready JSON spec for /zek:live no-arg picker. "
                        "Without --resolve, emits an `auto`/`pick`/`prompt-new` spec based on "
                        "project-local repo history. With --resolve <name>, emits a `resolve` "
                        "spec describing cross-repo collision state for that name",
               .args = {option("resolve", ValueType::Text,
                               "Resolve a user-typed agent name against project + vellary state. "
                               "When set, output kind is \"resolve\" instead of "
                               "auto/pick/prompt-new")}},
      }),
  };
}

}  // namespace cli::tree
