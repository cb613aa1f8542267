/*
 * Turns plain structs into a command tree at compile time. Declared pairs a record type with a
 * command spec and a tuple of fields; RecordInfo reduces those fields to an argument array and
 * attaches it to the spec; Group expands a variant into an array of such specs, which the Live
 * record hangs beneath itself as subcommands. At run time the parser works from the specs, and the
 * from_matches() functions take its Matches to the variants, ending in Cli. Records and
 * specializations have to stand before the groups that expand them.
 */
#pragma once

// The commands of `vell`, each declared once: its record (the typed options
// the operation takes), its name, about text and the argument that fills
// each field. The command tree, the mapping from parser matches and the
// usage texts are all derived from these declarations, and the order of
// each group's variant is the order its help lists.
//
// A command whose operation exists takes that operation's own options as its
// record (`commands::Send` is `vell::send::SendOptions`); its declaration is
// a `Declared` specialization here. The others declare themselves as
// structs below. Every record needs a `dispatch_command` overload
// (dispatch_commands.cpp): a record without one does not compile.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/arguments.h"
#include "cli/parser.h"
#include "live/amend.h"
#include "live/echo_commune.h"
#include "live/fork.h"
#include "live/pick_spec.h"
#include "live/signoff.h"
#include "vell/doctor.h"
#include "vell/new_alarm.h"
#include "vell/perches.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace cli {

// One record field and the argument that fills it.
template <class Record, class T>
struct Field : ArgSpec {
  // Names the destination as a pointer to member, so code holding a record can write
  // `record.*field.member` without knowing the field's name. The argument part is the ArgSpec
  // base, which lets a Field be copied into a plain ArgSpec where only the grammar matters.
  T Record::*member;
};
// Spelled out for compilers that do not deduce aggregate templates (clang 16).
template <class Record, class T>
Field(ArgSpec, T Record::*) -> Field<Record, T>;

// What a record declares: its command without arguments (name, about text,
// alias, hidden) and its fields, each with the argument that fills it. A
// record declared here carries both itself as `spec` and `fields()`.
template <class Record>
struct Declared {
  // This primary template serves records that carry `spec` and `fields()` themselves. A type from
  // another header lacks them and needs an explicit specialization, declared before anything
  // instantiates Declared for that type; the specializations therefore stand above the variants.
  static constexpr CommandSpec spec = Record::spec;
  static constexpr auto fields() { return Record::fields(); }
};

// Takes the spec by value and returns the changed copy, so the declared spec stays without
// arguments. The span does not own its elements: `args` must refer to storage that lives as long
// as the returned spec.
constexpr CommandSpec with_args(CommandSpec spec, std::span<const ArgSpec> args) {
  // A group's one field holds its subcommand, which is no argument.
  if (spec.subcommands.empty()) spec.args = args;
  return spec;
}

// The subcommand name and the fields of a record, and its command with one
// argument per field, in the fields' order.
template <class Record>
struct RecordInfo {
  static constexpr std::string_view name = Declared<Record>::spec.name;
  static constexpr auto fields() { return Declared<Record>::fields(); }
  // Each Field is cut down to its ArgSpec base, in tuple order, and that order is the one in which
  // the parser fills positionals. The array type is spelled out so that a record without fields
  // gives an array of size zero, where deduction would have nothing to work from. It is a static
  // member because `spec` below keeps a span into it.
  static constexpr auto args = std::apply(
      [](const auto&... field) { return std::array<ArgSpec, sizeof...(field)>{field...}; },
      fields());
  static constexpr CommandSpec spec = with_args(Declared<Record>::spec, args);
};

// The commands of a group, in the order of its variant.
template <class Variant>
struct Group;
template <class... Record>
struct Group<std::variant<Record...>> {
  // One spec per alternative, in the variant's order. The array has static storage, so a group's
  // `subcommands` can refer to it for the whole run. A record added to the variant appears here
  // without further registration.
  static constexpr CommandSpec commands[] = {RecordInfo<Record>::spec...};
};

// The four listing flags (arg::list_flags) as the fields of `Record`.
template <class Record>
constexpr auto list_fields(std::string_view all_help, std::string_view offline_help,
                           std::string_view here_help) {
  // The pairing below goes by position: entry 0 is `all`, 1 `offline`, 2 `here`, 3 `verbose`. A
  // record whose four members are all bool would still compile if the order in arg::list_flags
  // changed, but each flag would then set the wrong member.
  const auto flags = arg::list_flags(all_help, offline_help, here_help);
  return std::tuple{Field{flags[0], &Record::all}, Field{flags[1], &Record::offline},
                    Field{flags[2], &Record::here}, Field{flags[3], &Record::verbose}};
}

// With one flag and no positionals, a bare `doctor` parses and stores false for `fix`, since the
// parser writes an entry for a flag that was not typed. Any plain word after the command is
// refused as an unexpected argument.
template <>
struct Declared<vell::doctor::DoctorOptions> {
  using R = vell::doctor::DoctorOptions;
  static constexpr CommandSpec spec = {.name = "doctor",
                                       .about = "Run diagnostic checks on vell/zek health"};
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::flag("fix", "Auto-fix issues (clean stale perches, registry entries)"), &R::fix}};
  }
};

template <>
struct Declared<vell::poll::SetupOptions> {
  using R = vell::poll::SetupOptions;
  static constexpr CommandSpec spec = {.name = "setup",
                                       .about = "Register a perch (listener inbox)"};
  // `setup a` leaves `mode` to its default "listen", while `setup a b` sets it to "b". Words fill
  // positions from left to right, so an argument that may be omitted has to follow the required
  // ones.
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &R::id},
                      Field{arg::defaulted("mode", "listen"), &R::mode}};
  }
};

template <>
struct Declared<vell::poll::PollOptions> {
  using R = vell::poll::PollOptions;
  static constexpr CommandSpec spec = {.name = "poll", .about = "Poll for incoming messages"};
  static constexpr auto fields() {
    // `timeout` is written out as an ArgSpec to give an option both a number type and a default.
    // The default is text and goes through the same conversion as a typed word, so "500" becomes a
    // 64-bit 500; a default that is no number would compile and surface as a usage error when the
    // command is parsed. The help text repeats the number and must be changed with it.
    return std::tuple{
        Field{arg::required("id"), &R::id},
        Field{arg::defaulted("mode", "listen"), &R::mode},
        Field{arg::flag("setup"), &R::setup},
        Field{arg::flag("live"), &R::live},
        Field{arg::flag("psyche"), &R::psyche},
        Field{ArgSpec{.id = "timeout",
                      .kind = ArgKind::OptionDefault,
                      .type = ValueType::U64,
                      .help = "TCP accept timeout in milliseconds (default: 500)",
                      .default_value = "500"},
              &R::timeout},
        Field{arg::option("session_id", ValueType::Text,
                          "Use this session ID instead of generating one (accepts Claude Code "
                          "UUID)"),
              &R::session_id},
        Field{arg::option("pulse_interval", ValueType::U64,
                          "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                          "seconds with no message"),
              &R::pulse_interval},
        Field{arg::flag("once",
                        "Exit after delivering one event (legacy one-shot mode for Bash fallback "
                        "callers). Default behavior is stream mode (long-running, one <EVENT> "
                        "line per delivery)"),
              &R::once},
        Field{arg::flag("monitor",
                        "Print for Claude Code's Monitor tool, as a --live stream does: a long "
                        "message as its head and the read-message command that prints it, in "
                        "paced batches"),
              &R::monitor}};
  }
};

// Both `send` and its alias `deliver` reach this record, because the parser reports the canonical
// name whichever was typed. `target` stays required when `reply_to` is given too: the check for
// missing positionals takes no account of options.
template <>
struct Declared<vell::send::SendOptions> {
  using R = vell::send::SendOptions;
  static constexpr CommandSpec spec = {.name = "send",
                                       .about = "Send a message to a target perch (fire-and-forget)",
                                       .alias = "deliver"};
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::required("target"), &R::target}, Field{arg::optional("from"), &R::from},
        Field{arg::option("reply_to", ValueType::Text,
                          "Reply to a sender (formerly standalone reply command)"),
              &R::reply_to},
        Field{arg::flag("deferred",
                        "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
                        "cadence"),
              &R::deferred}};
  }
};

// Here `from` is an option holding a byte offset, while in the `send` declaration the same
// identifier is a positional. `row` must be a number: a word such as "-1" is not taken for an
// option, so it reaches the conversion and is refused with "expected decimal digits only".
template <>
struct Declared<vell::send::ReadMessageOptions> {
  using R = vell::send::ReadMessageOptions;
  static constexpr CommandSpec spec = {
      .name = "read-message",
      .about = "Print one spooled message whole, in parts of at most 24000 bytes (a message the "
               "hooks could show only cut)",
      .hidden = true};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &R::id},
                      Field{arg::required("row", ValueType::U64), &R::row},
                      Field{arg::option("from", ValueType::U64,
                                        "Start at this byte of the message (the command a part "
                                        "ends with names it)"),
                            &R::from}};
  }
};

// At most two words are accepted: `ring a b` sets `target` to "a" and `from` to "b", and a third
// word is an unexpected argument. The message therefore cannot be given as further words.
template <>
struct Declared<vell::send::RingOptions> {
  using R = vell::send::RingOptions;
  static constexpr CommandSpec spec = {.name = "ring",
                                       .about = "Send a message and wait for reply (alias: ask)",
                                       .alias = "ask"};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("target"), &R::target},
                      Field{arg::optional("from"), &R::from}};
  }
};

// Hiding a command does not disable it: the parser's matching has no test of `hidden`, and the
// record still takes its place in the command variant. Its two positionals are named `sender` and
// `my_id`, so they are separate fields from the `target` and `from` of `send`.
template <>
struct Declared<vell::send::ReplyOptions> {
  using R = vell::send::ReplyOptions;
  static constexpr CommandSpec spec = {.name = "reply",
                                       .about = "Deprecated: use `send --reply-to` instead",
                                       .hidden = true};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("sender"), &R::sender},
                      Field{arg::optional("my_id"), &R::my_id}};
  }
};

template <>
struct Declared<vell::new_alarm::NewAlarmOptions> {
  using R = vell::new_alarm::NewAlarmOptions;
  static constexpr CommandSpec spec = {
      .name = "new-alarm",
      .about = "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
               "subcommand; relocated under $VELL because the Self listener owns firing. See "
               "Phase 18.7)"};
  // `message` has to be the last positional, since a trailing list takes every word that follows
  // its first. Options must be typed before that point: in `new-alarm a t hi --message-file f` the
  // list becomes "hi", "--message-file", "f" and the option stays unset. An empty list is no parse
  // error, because only required positionals are checked.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::required("self_id"), &R::self_id},
        Field{arg::required("time_spec"), &R::time_spec},
        Field{arg::option("message_file", ValueType::Path,
                          "Optional path to a file whose contents are used as the alarm body. "
                          "Takes precedence over stdin when set. Positional message args still "
                          "win over both (MSYS-safe transports, D-14)"),
              &R::message_file},
        Field{arg::trailing("message"), &R::message}};
  }
};

template <>
struct Declared<vell::perches::ListWorkingOptions> {
  using R = vell::perches::ListWorkingOptions;
  static constexpr CommandSpec spec = {.name = "list-working",
                                       .about = "List active working perches"};
  static constexpr auto fields() { return std::tuple{Field{arg::optional("self_id"), &R::self_id}}; }
};

// The record type is passed as a template argument so that list_fields() can form the member
// pointers itself. The type must therefore have members called `all`, `offline`, `here` and
// `verbose`; the live List below meets the same condition.
template <>
struct Declared<vell::perches::ListOptions> {
  static constexpr CommandSpec spec = {
      .name = "list",
      .about = "List active perches. Default emits one terse line per agent (TAG:id). Pass "
               "--verbose for the full info.json dump and pending counts. Use --all to include "
               "offline, --offline for offline-only, --here to filter by current repo (matched "
               "via info.json.project_history overlap)"};
  static constexpr auto fields() {
    return list_fields<vell::perches::ListOptions>(
        "Include offline perches alongside online ones",
        "Show only offline perches (mutually exclusive with --all)",
        "Filter perches by current-cwd repo-name overlap (project_history)");
  }
};

template <>
struct Declared<vell::perches::StopOptions> {
  using R = vell::perches::StopOptions;
  static constexpr CommandSpec spec = {.name = "stop", .about = "Stop a perch or all perches"};
  // The grammar accepts `stop` with an id, with the flag, with both or with neither. What each
  // combination means is for the operation to decide, and it can tell them apart because an
  // omitted id leaves no entry in the matches.
  static constexpr auto fields() {
    return std::tuple{Field{arg::optional("id"), &R::id}, Field{arg::flag("all"), &R::all}};
  }
};

template <>
struct Declared<live::echo_commune::EchoCommuneOptions> {
  using R = live::echo_commune::EchoCommuneOptions;
  static constexpr CommandSpec spec = {
      .name = "_echo-commune",
      .about = "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger "
               "paths)",
      .hidden = true};
  // Listing the flags before the positionals does not affect how words are assigned, as the parser
  // collects positionals into a list of their own. The first three plain words become
  // `session_uuid`, `self_id` and `psyche_id`, wherever the flags stand. Whoever starts this
  // command has to keep that order.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::flag("force",
                        "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). "
                        "PRESERVES the `VELL_ECHO_COMMUNE` recursion guard and the "
                        "`--no-session-persistence` invariant unconditionally. Defaults to false "
                        "so the existing Stop-hook and cadence callers stay backward compatible"),
              &R::force},
        Field{arg::flag("forward_to_self",
                        "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                        "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the "
                        "existing Psyche-bundle delivery. Defaults to false so cadence + "
                        "Stop-hook fires stay Psyche-only"),
              &R::forward_to_self},
        Field{arg::required("session_uuid"), &R::session_uuid},
        Field{arg::required("self_id"), &R::self_id},
        Field{arg::required("psyche_id"), &R::psyche_id}};
  }
};

template <>
struct Declared<live::amend::AmendSignoffOptions> {
  using R = live::amend::AmendSignoffOptions;
  static constexpr CommandSpec spec = {
      .name = "amend-signoff", .about = "Amend Psyche context after signoff with additional notes"};
  // The first word is the id and all later ones are the notes, kept as separate list entries. Once
  // the notes have begun, a word like `--help` is part of them and no longer asks for help.
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("self_id"), &R::self_id},
                      Field{arg::trailing("message"), &R::message}};
  }
};

// Shared by the live commands that start an agent.
inline constexpr ArgSpec live_period = arg::option("period", ValueType::U64);

template <>
struct Declared<live::fork::ForkOptions> {
  using R = live::fork::ForkOptions;
  static constexpr CommandSpec spec = {
      .name = "fork",
      .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies "
               "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start "
               "<new_id>`. Both ids are validated against id_validate regex"};
  // The two ids are told apart by position alone: in `fork a b`, "a" is the source and "b" the new
  // agent. The parser checks text arguments for valid UTF-8 and nothing more; any rule on the form
  // of an id has to be applied later.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::required("src", ValueType::Text,
                            "Source agent ID \u2014 must have an existing context file in "
                            "psyches/tracked/"),
              &R::src},
        Field{arg::required("new_id", ValueType::Text,
                            "New agent ID \u2014 must not already have an vellary perch"),
              &R::new_id},
        Field{live_period, &R::period}};
  }
};

template <>
struct Declared<live::pick_spec::PickSpecOptions> {
  using R = live::pick_spec::PickSpecOptions;
  static constexpr CommandSpec spec = {
      .name = "pick-spec",
      .about = "Build an AskUserQuestion-ready JSON spec for /zek:live no-arg picker. Without "
               "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
               "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
               "collision state for that name"};
  // The name is accepted only through the option, so a plain word after `pick-spec` is an
  // unexpected argument. Whether the option was given matters in itself, since it selects the kind
  // of output; an empty value is therefore not the same as an absent one.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::option("resolve", ValueType::Text,
                          "Resolve a user-typed agent name against project + vellary state. When "
                          "set, output kind is \"resolve\" instead of auto/pick/prompt-new"),
              &R::resolve}};
  }
};

template <>
struct Declared<live::signoff::SignoffOptions> {
  using R = live::signoff::SignoffOptions;
  static constexpr CommandSpec spec = {.name = "signoff",
                                       .about = "Graceful signoff with INIT_SIGNOFF"};
  // The conflict is declared on `message` alone, which is enough because the parser compares both
  // sides: `-m hi` and `--message-file f` are refused in either order. `conflicts_with` must
  // repeat the other argument's `id` exactly, as a misspelt one would compile and match nothing.
  // The file argument is a path and so, unlike the message, is not checked for UTF-8.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::required("id"), &R::id}, Field{arg::optional("has_psyche"), &R::has_psyche},
        Field{ArgSpec{.id = "message",
                      .kind = ArgKind::OptionOptional,
                      .help = "Optional final commune message bundled with signoff",
                      .short_name = 'm',
                      .conflicts_with = "message_file"},
              &R::message},
        Field{arg::option("message_file", ValueType::Path,
                          "Read the final commune message from this file instead (`-` or "
                          "/dev/stdin: standard input); for a message too long for one argument"),
              &R::message_file}};
  }
};

// These belong to the step after parsing, when Matches are turned into records. A wrong command
// line has normally been stopped before that as a ParseStop, so a failure here points to matches
// that do not fit the declarations.
enum class MappingFailureKind { MissingRequiredArgument, InvalidSubcommand, MissingSubcommand };

struct MappingFailure {
  MappingFailureKind kind;
  std::string message;
};

using Text = std::string;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptPath = std::optional<std::filesystem::path>;
using Words = std::vector<std::string>;

namespace live_commands {

// Shares its command name with the top-level `list` but is a type of its own. The names do not
// clash because each group looks up a word among its own subcommands. The false initializers agree
// with what the parser stores for flags that were not typed.
struct List {
  static constexpr CommandSpec spec = {
      .name = "list",
      .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass "
               "--verbose for the full info.json dump and pending counts. Use --all to include "
               "offline, --offline for offline-only, --here to filter by current repo"};
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  static constexpr auto fields() {
    return list_fields<List>(
        "Include offline live agents alongside online ones",
        "Show only offline live agents (mutually exclusive with --all)",
        "Filter live agents by current-cwd repo-name overlap (project_history)");
  }
  // Comparing two std::variant objects needs an equality operator on every alternative. Without
  // this one, the comparison of LiveCommands, and through it those of Live, Commands and Cli,
  // would stop working; the same holds for the other records here.
  bool operator==(const List&) const = default;
};

// `id` is optional so that the record can show that no id was typed, which an empty string could
// not tell from a typed empty word.
struct Stop {
  static constexpr CommandSpec spec = {.name = "stop",
                                       .about = "Stop a live agent or all live agents"};
  OptText id{};
  bool all = false;
  static constexpr auto fields() {
    return std::tuple{Field{arg::optional("id"), &Stop::id}, Field{arg::flag("all"), &Stop::all}};
  }
  bool operator==(const Stop&) const = default;
};

struct Start {
  static constexpr CommandSpec spec = {.name = "start", .about = "Start a live agent"};
  Text id{};
  OptU64 period{};
  // `start a --period 5` and `start --period 5 a` give the same record. In the second form the
  // parser meets the option first, takes "5" as its value and steps past it, so "a" is still the
  // first positional.
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &Start::id}, Field{live_period, &Start::period}};
  }
  bool operator==(const Start&) const = default;
};

// The body comes from standard input, so there is no argument for it. Text typed after the id is
// refused as an unexpected argument and does not become part of the message.
struct Commune {
  static constexpr CommandSpec spec = {
      .name = "commune", .about = "Send a communal update (reads message body from stdin)"};
  OptText self_id{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::optional("self_id"), &Commune::self_id}};
  }
  bool operator==(const Commune&) const = default;
};

struct PulseWait {
  static constexpr CommandSpec spec = {.name = "pulse-wait", .about = "Wait for a pulse"};
  // The 0 is just a starting value and does not stand for an omitted argument: the parser refuses
  // the command without a number. A typed "0" is valid and gives the same value.
  std::uint64_t seconds = 0;
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("seconds", ValueType::U64), &PulseWait::seconds}};
  }
  bool operator==(const PulseWait&) const = default;
};

struct ListPsyches {
  static constexpr CommandSpec spec = {.name = "list-psyches", .about = "List psyche processes"};
  // An empty tuple yields an empty argument array, so the parser has no position to fill and
  // refuses any plain word. Records without members compare equal to each other at all times.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ListPsyches&) const = default;
};

struct PsycheDownload {
  static constexpr CommandSpec spec = {.name = "psyche-download",
                                       .about = "Download psyche state"};
  OptText self_id{};
  // Kept optional because 0 has a meaning of its own: it asks for a fresh download in parts,
  // whereas an absent option leaves the download undivided into parts. Replacing it by a plain
  // number with default 0 would merge the two cases.
  OptU64 from{};
  OptText payload{};
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::optional("self_id"), &PsycheDownload::self_id},
        Field{arg::option("from", ValueType::U64,
                          "Print in parts of at most 24000 bytes, from this byte (0: a fresh "
                          "download; each part ends with the command for the next)"),
              &PsycheDownload::from},
        Field{arg::option("payload", ValueType::Text,
                          "With --from: the kept download to read on from (each part's command "
                          "names it)"),
              &PsycheDownload::payload}};
  }
  bool operator==(const PsycheDownload&) const = default;
};

struct ClearPsyche {
  static constexpr CommandSpec spec = {.name = "clear-psyche", .about = "Clear psyche state"};
  OptText self_id{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::optional("self_id"), &ClearPsyche::self_id}};
  }
  bool operator==(const ClearPsyche&) const = default;
};

// Both words are needed. With `suppress-drift a` the next open position is `project`, so the
// parser ends with a usage error that names it; with no words at all the same message lists both.
struct SuppressDrift {
  static constexpr CommandSpec spec = {
      .name = "suppress-drift",
      .about = "Write a per-(self_id, project) drift suppression marker so future "
               "psyche-download invocations skip the same-project drift directive (D-09 "
               "\"Don't ask again\" option)"};
  Text self_id{};
  Text project{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("self_id"), &SuppressDrift::self_id},
                      Field{arg::required("project"), &SuppressDrift::project}};
  }
  bool operator==(const SuppressDrift&) const = default;
};

// Has the same fields as Start yet must remain a separate type, since the variant's alternatives
// and the dispatch overloads are told apart by type. An alias of Start would put one type into
// LiveVariant twice.
struct Revive {
  static constexpr CommandSpec spec = {.name = "revive", .about = "Revive a live agent"};
  Text id{};
  OptU64 period{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &Revive::id},
                      Field{live_period, &Revive::period}};
  }
  bool operator==(const Revive&) const = default;
};

struct BootSpine {
  static constexpr CommandSpec spec = {.name = "boot-spine",
                                       .about = "Start the Spine supervisor"};
  Text id{};
  static constexpr auto fields() { return std::tuple{Field{arg::required("id"), &BootSpine::id}}; }
  bool operator==(const BootSpine&) const = default;
};

using Signoff = live::signoff::SignoffOptions;

using AmendSignoff = live::amend::AmendSignoffOptions;

using Fork = live::fork::ForkOptions;

using PickSpec = live::pick_spec::PickSpecOptions;

}  // namespace live_commands

// The `live` group, in the order its help lists.
using LiveVariant =
    std::variant<live_commands::Start, live_commands::Stop, live_commands::List,
                 live_commands::Commune, live_commands::PulseWait, live_commands::ListPsyches,
                 live_commands::PsycheDownload, live_commands::ClearPsyche,
                 live_commands::SuppressDrift, live_commands::Revive, live_commands::BootSpine,
                 live_commands::Signoff, live_commands::AmendSignoff, live_commands::Fork,
                 live_commands::PickSpec>;

// The record of one subcommand of the `live` group.
struct LiveCommands : LiveVariant {
  using LiveVariant::LiveVariant;
  // The matches of the `live` level (those that hold its subcommand).
  [[nodiscard]]
  static std::expected<LiveCommands, MappingFailure> from_matches(const Matches& matches);
  // Compares the variant base: two objects are equal when they hold the same alternative and its
  // members are equal. Start and Revive with the same id and period are thus different commands.
  bool operator==(const LiveCommands&) const = default;
};

namespace commands {

using List = vell::perches::ListOptions;
using Stop = vell::perches::StopOptions;

using Setup = vell::poll::SetupOptions;

using Poll = vell::poll::PollOptions;

using Send = vell::send::SendOptions;
using ReadMessage = vell::send::ReadMessageOptions;

using Ring = vell::send::RingOptions;

struct Whoami {
  static constexpr CommandSpec spec = {
      .name = "whoami", .about = "Identify which active perch belongs to this session"};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Whoami&) const = default;
};

// `session_id` is a plain word here, though the `poll` declaration makes the same identifier an
// option. `cleanup-session x` is the accepted form.
struct CleanupSession {
  static constexpr CommandSpec spec = {.name = "cleanup-session", .about = "Clean up a session"};
  OptText session_id{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::optional("session_id"), &CleanupSession::session_id}};
  }
  bool operator==(const CleanupSession&) const = default;
};

struct GsdSetup {
  static constexpr CommandSpec spec = {.name = "gsd-setup", .about = "Set up GSD workflow"};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const GsdSetup&) const = default;
};

struct Reboot {
  static constexpr CommandSpec spec = {.name = "reboot", .about = "Reboot an agent"};
  OptText id{};
  static constexpr auto fields() { return std::tuple{Field{arg::optional("id"), &Reboot::id}}; }
  bool operator==(const Reboot&) const = default;
};

// Not the same type as live_commands::Signoff, which also takes a final message. This one has
// positionals only, so `signoff a -m hi` stops at "-m" as an unexpected argument.
struct Signoff {
  static constexpr CommandSpec spec = {
      .name = "signoff", .about = "Deprecated: use `live signoff` instead", .hidden = true};
  Text id{};
  OptText has_psyche{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &Signoff::id},
                      Field{arg::optional("has_psyche"), &Signoff::has_psyche}};
  }
  bool operator==(const Signoff&) const = default;
};

// Repeats the fields of Signoff instead of naming it by an alias, because CommandsVariant holds
// both. With one type listed twice, std::get by type would not compile and dispatch could not tell
// which command was typed.
struct Stash {
  static constexpr CommandSpec spec = {
      .name = "stash", .about = "Deprecated: use signoff instead", .hidden = true};
  Text id{};
  OptText has_psyche{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("id"), &Stash::id},
                      Field{arg::optional("has_psyche"), &Stash::has_psyche}};
  }
  bool operator==(const Stash&) const = default;
};

using Reply = vell::send::ReplyOptions;

struct SessionResume {
  static constexpr CommandSpec spec = {.name = "session-resume", .about = "Resume a session"};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const SessionResume&) const = default;
};

struct PluginSessionStart {
  static constexpr CommandSpec spec = {
      .name = "plugin-session-start",
      .about = "Plugin SessionStart hook handler (env var injection + session-resume)"};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const PluginSessionStart&) const = default;
};

struct Live {
  // The subcommand array is built from LiveVariant, so every live record must be complete before
  // this line. Because `subcommands` is not empty, the parser treats `live` as a group: it takes
  // one word as the subcommand and passes the rest on.
  static constexpr CommandSpec spec = {.name = "live",
                                       .about = "Live agent subcommands",
                                       .subcommands = Group<LiveVariant>::commands};
  // A value-initialized LiveCommands holds the first alternative, a Start with an empty id. That
  // is a mere starting state, so code must not read it as a chosen command before the mapping has
  // replaced it.
  LiveCommands command{};
  static constexpr auto fields() {
    // Carries no more than an identifier, because this field is filled by a nested record and not
    // by a word. with_args() leaves it out of the argument list, as the spec has subcommands.
    return std::tuple{Field{ArgSpec{.id = "command"}, &Live::command}};
  }
  bool operator==(const Live&) const = default;
};

using NewAlarm = vell::new_alarm::NewAlarmOptions;

struct VersionRemind {
  static constexpr CommandSpec spec = {
      .name = "version-remind",
      .about = "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 "
               "due to infinite-loop risk (sentinel rollback \u2192 next Stop fires immediately "
               "\u2192 loop). Subcommand retained for any in-flight invocations from older block "
               "payloads; do NOT advertise. Future cleanup: full removal in a later milestone",
      .hidden = true};
  Text old{};
  // The parser makes sure that a version word is present and valid UTF-8, but it does not look at
  // its form. That it agrees with the announced block is the caller's duty, as the help text says.
  static constexpr auto fields() {
    return std::tuple{
        Field{arg::required("old", ValueType::Text,
                            "The previous version to roll the sentinel back to (e.g. `1.10.9`). "
                            "MUST match the `old` value from the <zek-version-changelog> block "
                            "Claude received \u2014 the subcommand has no way to infer it "
                            "otherwise"),
              &VersionRemind::old}};
  }
  bool operator==(const VersionRemind&) const = default;
};

struct HookSubagentStart {
  static constexpr CommandSpec spec = {
      .name = "hook-subagent-start",
      .about = "Hidden: SubagentStart hook handler (reads stdin JSON)",
      .hidden = true};
  // The hook's input arrives as JSON on standard input, so no arguments are declared and extra
  // words are refused. The other hook handlers that read standard input follow the same pattern.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookSubagentStart&) const = default;
};

struct HookSubagentStop {
  static constexpr CommandSpec spec = {
      .name = "hook-subagent-stop",
      .about = "Hidden: SubagentStop hook handler (reads stdin JSON)",
      .hidden = true};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookSubagentStop&) const = default;
};

using ListWorking = vell::perches::ListWorkingOptions;

// The field order is the calling convention for whatever starts this process: `_psyche-wrapper a
// 60 3 s` gives `self_id` "a", `period` 60, `gen` 3 and `session_name` "s". Reordering the fields
// changes the command line, so the spawning code has to be changed along with it.
struct PsycheWrapper {
  static constexpr CommandSpec spec = {
      .name = "_psyche-wrapper",
      .about = "Hidden: Psyche wrapper loop (spawned by live start)",
      .hidden = true};
  Text self_id{};
  std::uint64_t period = 0;
  // The member's width has to go with ValueType::U32 in the field below, because Value keeps
  // 32-bit and 64-bit numbers as separate alternatives. The parser refuses 4294967296 here, so no
  // larger number is cut down to fit.
  std::uint32_t gen = 0;
  Text session_name{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("self_id"), &PsycheWrapper::self_id},
                      Field{arg::required("period", ValueType::U64), &PsycheWrapper::period},
                      Field{arg::required("gen", ValueType::U32), &PsycheWrapper::gen},
                      Field{arg::required("session_name"), &PsycheWrapper::session_name}};
  }
  bool operator==(const PsycheWrapper&) const = default;
};

struct SpineWrapper {
  static constexpr CommandSpec spec = {
      .name = "_spine-wrapper",
      .about = "Hidden: Spine wrapper loop (spawned by boot-spine)",
      .hidden = true};
  Text spine_id{};
  Text touch_id{};
  // Both ids are text, so swapping them on the command line would pass the parser unnoticed. The
  // spine id comes first, here and in TouchWrapper.
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("spine_id"), &SpineWrapper::spine_id},
                      Field{arg::required("touch_id"), &SpineWrapper::touch_id}};
  }
  bool operator==(const SpineWrapper&) const = default;
};

// Its fields match those of SpineWrapper, but a type of its own is what lets the variant and the
// dispatch overloads separate the two loops.
struct TouchWrapper {
  static constexpr CommandSpec spec = {
      .name = "_touch-wrapper",
      .about = "Hidden: Touch health-check loop (spawned by Spine wrapper)",
      .hidden = true};
  Text spine_id{};
  Text touch_id{};
  static constexpr auto fields() {
    return std::tuple{Field{arg::required("spine_id"), &TouchWrapper::spine_id},
                      Field{arg::required("touch_id"), &TouchWrapper::touch_id}};
  }
  bool operator==(const TouchWrapper&) const = default;
};

struct HookCheck {
  static constexpr CommandSpec spec = {
      .name = "hook-check",
      .about = "Hidden: PreToolUse hook handler (reads stdin JSON)",
      .hidden = true};
  // With no arguments to convert, a parse of this command can end only in success, the help
  // display or an unexpected-argument error.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookCheck&) const = default;
};

struct HookIdle {
  static constexpr CommandSpec spec = {
      .name = "hook-idle",
      .about = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
      .hidden = true};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookIdle&) const = default;
};

struct HookPrompt {
  static constexpr CommandSpec spec = {
      .name = "hook-prompt",
      .about = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
      .hidden = true};
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookPrompt&) const = default;
};

using Doctor = vell::doctor::DoctorOptions;

using EchoCommune = live::echo_commune::EchoCommuneOptions;

}  // namespace commands

// The top-level commands, in the order the root's help lists.
using CommandsVariant =
    std::variant<commands::Setup, commands::Poll, commands::Send, commands::Ring, commands::List,
                 commands::Whoami, commands::Stop, commands::CleanupSession, commands::GsdSetup,
                 commands::Reboot, commands::Signoff, commands::Stash, commands::Reply,
                 commands::SessionResume, commands::PluginSessionStart, commands::Live,
                 commands::NewAlarm, commands::VersionRemind, commands::HookSubagentStart,
                 commands::HookSubagentStop, commands::ListWorking, commands::PsycheWrapper,
                 commands::SpineWrapper, commands::TouchWrapper, commands::HookCheck,
                 commands::HookIdle, commands::HookPrompt, commands::Doctor, commands::EchoCommune,
                 commands::ReadMessage>;

// The record of one top-level subcommand.
struct Commands : CommandsVariant {
  using CommandsVariant::CommandsVariant;
  // The matches of the root level (those that hold its subcommand).
  [[nodiscard]]
  static std::expected<Commands, MappingFailure> from_matches(const Matches& matches);
  // As with LiveCommands, the base variant decides. For a `live` command the comparison goes on
  // into the nested LiveCommands and its record.
  bool operator==(const Commands&) const = default;
};

// The whole command line. After a successful parse `command` is present.
struct Cli {
  // Optional because a default-constructed Commands would already hold its first alternative,
  // Setup, and look like a chosen command. The root group shows its help when no word is given, so
  // a successful parse has a subcommand to put here.
  std::optional<Commands> command;
  [[nodiscard]]
  static std::expected<Cli, MappingFailure> from_matches(const Matches& matches);
  bool operator==(const Cli&) const = default;
};

}  // namespace cli
