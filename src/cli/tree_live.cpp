#include "cli/tree_parts.h"

namespace cli::tree {
namespace live_args {

constexpr ArgSpec period = option("period", ValueType::U64);

constexpr ArgSpec start[] = {required("id"), period};
constexpr ArgSpec stop[] = {optional("id"), flag("all")};
constexpr auto list =
    list_flags("Include offline live agents alongside online ones",
               "Show only offline live agents (mutually exclusive with --all)",
               "Filter live agents by current-cwd repo-name overlap (project_history)");
constexpr ArgSpec self_id_only[] = {optional("self_id")};
constexpr ArgSpec pulse_wait[] = {required("seconds", ValueType::U64)};
constexpr ArgSpec suppress_drift[] = {required("self_id"), required("project")};
constexpr ArgSpec revive[] = {required("id"), period};
constexpr ArgSpec boot_spine[] = {required("id")};
constexpr ArgSpec signoff[] = {required("id"),
                               optional("has_psyche"),
                               {.id = "message",
                                .kind = ArgKind::OptionOptional,
                                .help = "Optional final commune message bundled with signoff",
                                .short_name = 'm',
                                .conflicts_with = "message_file"},
                               option("message_file", ValueType::Path,
                                      "Read the final commune message from this file instead "
                                      "(`-` or /dev/stdin: standard input); for a message too "
                                      "long for one argument")};
constexpr ArgSpec amend_signoff[] = {required("self_id"), trailing("message")};
constexpr ArgSpec fork[] = {
    required("src", ValueType::Text,
             "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
    required("new_id", ValueType::Text,
             "New agent ID \u2014 must not already have an vellary perch"),
    period};
constexpr ArgSpec pick_spec[] = {
    option("resolve", ValueType::Text,
           "Resolve a user-typed agent name against project + vellary state. When set, output "
           "kind is \"resolve\" instead of auto/pick/prompt-new")};

}  // namespace live_args

constexpr CommandSpec live_subcommands[15] = {
    {.name = "start", .about = "Start a live agent", .args = live_args::start},
    {.name = "stop",
     .about = "Stop a live agent or all live agents",
     .args = live_args::stop},
    {.name = "list",
     .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass "
              "--verbose for the full info.json dump and pending counts. Use --all to include "
              "offline, --offline for offline-only, --here to filter by current repo",
     .args = live_args::list},
    {.name = "commune",
     .about = "Send a communal update (reads message body from stdin)",
     .args = live_args::self_id_only},
    {.name = "pulse-wait", .about = "Wait for a pulse", .args = live_args::pulse_wait},
    {.name = "list-psyches", .about = "List psyche processes"},
    {.name = "psyche-download",
     .about = "Download psyche state",
     .args = live_args::self_id_only},
    {.name = "clear-psyche", .about = "Clear psyche state", .args = live_args::self_id_only},
    {.name = "suppress-drift",
     .about = "Write a per-(self_id, project) drift suppression marker so future "
              "psyche-download invocations skip the same-project drift directive (D-09 "
              "\"Don't ask again\" option)",
     .args = live_args::suppress_drift},
    {.name = "revive", .about = "Revive a live agent", .args = live_args::revive},
    {.name = "boot-spine", .about = "Start the Spine supervisor", .args = live_args::boot_spine},
    {.name = "signoff",
     .about = "Graceful signoff with INIT_SIGNOFF",
     .args = live_args::signoff},
    {.name = "amend-signoff",
     .about = "Amend Psyche context after signoff with additional notes",
     .args = live_args::amend_signoff},
    {.name = "fork",
     .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies "
              "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start "
              "<new_id>`. Both ids are validated against id_validate regex",
     .args = live_args::fork},
    {.name = "pick-spec",
     .about = "Build an AskUserQuestion-ready JSON spec for /zek:live no-arg picker. Without "
              "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
              "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
              "collision state for that name",
     .args = live_args::pick_spec},
};

}  // namespace cli::tree
