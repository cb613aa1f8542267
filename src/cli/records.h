#pragma once

// The typed command records: the contract between the command tree and the
// operations. Each record lists its fields once (`fields()`), by the
// identifier of the argument that fills it; the mapping from parser matches
// is generic over those lists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/parser.h"

namespace cli {

// One record field and the argument identifier that fills it.
template <class Record, class T>
struct Field {
  std::string_view id;
  T Record::*member;
};
// Spelled out for compilers that do not deduce aggregate templates (clang 16).
template <class Record, class T>
Field(std::string_view, T Record::*) -> Field<Record, T>;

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

// The perch listing and the live-agent listing take the same four flags,
// as do the two `stop` commands; each level keeps a record of its own.
enum class Level { Top, Live };

template <Level>
struct ListRecord {
  static constexpr std::string_view name = "list";
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  static constexpr auto fields() {
    return std::tuple{Field{"all", &ListRecord::all}, Field{"offline", &ListRecord::offline},
                      Field{"here", &ListRecord::here}, Field{"verbose", &ListRecord::verbose}};
  }
  bool operator==(const ListRecord&) const = default;
};

template <Level>
struct StopRecord {
  static constexpr std::string_view name = "stop";
  OptText id{};
  bool all = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &StopRecord::id}, Field{"all", &StopRecord::all}};
  }
  bool operator==(const StopRecord&) const = default;
};

namespace live_commands {

using List = ListRecord<Level::Live>;
using Stop = StopRecord<Level::Live>;

struct Start {
  static constexpr std::string_view name = "start";
  Text id{};
  OptU64 period{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Start::id}, Field{"period", &Start::period}};
  }
  bool operator==(const Start&) const = default;
};

struct Commune {
  static constexpr std::string_view name = "commune";
  OptText self_id{};
  static constexpr auto fields() { return std::tuple{Field{"self_id", &Commune::self_id}}; }
  bool operator==(const Commune&) const = default;
};

struct PulseWait {
  static constexpr std::string_view name = "pulse-wait";
  std::uint64_t seconds = 0;
  static constexpr auto fields() { return std::tuple{Field{"seconds", &PulseWait::seconds}}; }
  bool operator==(const PulseWait&) const = default;
};

struct ListPsyches {
  static constexpr std::string_view name = "list-psyches";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ListPsyches&) const = default;
};

struct PsycheDownload {
  static constexpr std::string_view name = "psyche-download";
  OptText self_id{};
  static constexpr auto fields() { return std::tuple{Field{"self_id", &PsycheDownload::self_id}}; }
  bool operator==(const PsycheDownload&) const = default;
};

struct ClearPsyche {
  static constexpr std::string_view name = "clear-psyche";
  OptText self_id{};
  static constexpr auto fields() { return std::tuple{Field{"self_id", &ClearPsyche::self_id}}; }
  bool operator==(const ClearPsyche&) const = default;
};

struct SuppressDrift {
  static constexpr std::string_view name = "suppress-drift";
  Text self_id{};
  Text project{};
  static constexpr auto fields() {
    return std::tuple{Field{"self_id", &SuppressDrift::self_id},
                      Field{"project", &SuppressDrift::project}};
  }
  bool operator==(const SuppressDrift&) const = default;
};

struct Revive {
  static constexpr std::string_view name = "revive";
  Text id{};
  OptU64 period{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Revive::id}, Field{"period", &Revive::period}};
  }
  bool operator==(const Revive&) const = default;
};

struct BootSpine {
  static constexpr std::string_view name = "boot-spine";
  Text id{};
  static constexpr auto fields() { return std::tuple{Field{"id", &BootSpine::id}}; }
  bool operator==(const BootSpine&) const = default;
};

struct Signoff {
  static constexpr std::string_view name = "signoff";
  Text id{};
  OptText has_psyche{};
  OptText message{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Signoff::id}, Field{"has_psyche", &Signoff::has_psyche},
                      Field{"message", &Signoff::message}};
  }
  bool operator==(const Signoff&) const = default;
};

struct AmendSignoff {
  static constexpr std::string_view name = "amend-signoff";
  Text self_id{};
  Words message{};
  static constexpr auto fields() {
    return std::tuple{Field{"self_id", &AmendSignoff::self_id},
                      Field{"message", &AmendSignoff::message}};
  }
  bool operator==(const AmendSignoff&) const = default;
};

struct Fork {
  static constexpr std::string_view name = "fork";
  Text src{};
  Text new_id{};
  OptU64 period{};
  static constexpr auto fields() {
    return std::tuple{Field{"src", &Fork::src}, Field{"new_id", &Fork::new_id},
                      Field{"period", &Fork::period}};
  }
  bool operator==(const Fork&) const = default;
};

struct PickSpec {
  static constexpr std::string_view name = "pick-spec";
  OptText resolve{};
  static constexpr auto fields() { return std::tuple{Field{"resolve", &PickSpec::resolve}}; }
  bool operator==(const PickSpec&) const = default;
};

}  // namespace live_commands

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
  static std::expected<LiveCommands, MappingFailure> from_matches(const Matches& matches);
  bool operator==(const LiveCommands&) const = default;
};

namespace commands {

using List = ListRecord<Level::Top>;
using Stop = StopRecord<Level::Top>;

struct Setup {
  static constexpr std::string_view name = "setup";
  Text id{};
  Text mode{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Setup::id}, Field{"mode", &Setup::mode}};
  }
  bool operator==(const Setup&) const = default;
};

struct Poll {
  static constexpr std::string_view name = "poll";
  Text id{};
  Text mode{};
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 0;
  OptText session_id{};
  OptU64 pulse_interval{};
  bool once = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Poll::id},
                      Field{"mode", &Poll::mode},
                      Field{"setup", &Poll::setup},
                      Field{"live", &Poll::live},
                      Field{"psyche", &Poll::psyche},
                      Field{"timeout", &Poll::timeout},
                      Field{"session_id", &Poll::session_id},
                      Field{"pulse_interval", &Poll::pulse_interval},
                      Field{"once", &Poll::once}};
  }
  bool operator==(const Poll&) const = default;
};

struct Send {
  static constexpr std::string_view name = "send";
  Text target{};
  OptText from{};
  OptText reply_to{};
  bool deferred = false;
  static constexpr auto fields() {
    return std::tuple{Field{"target", &Send::target}, Field{"from", &Send::from},
                      Field{"reply_to", &Send::reply_to}, Field{"deferred", &Send::deferred}};
  }
  bool operator==(const Send&) const = default;
};

struct Ring {
  static constexpr std::string_view name = "ring";
  Text target{};
  OptText from{};
  static constexpr auto fields() {
    return std::tuple{Field{"target", &Ring::target}, Field{"from", &Ring::from}};
  }
  bool operator==(const Ring&) const = default;
};

struct Whoami {
  static constexpr std::string_view name = "whoami";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Whoami&) const = default;
};

struct CleanupSession {
  static constexpr std::string_view name = "cleanup-session";
  OptText session_id{};
  static constexpr auto fields() {
    return std::tuple{Field{"session_id", &CleanupSession::session_id}};
  }
  bool operator==(const CleanupSession&) const = default;
};

struct GsdSetup {
  static constexpr std::string_view name = "gsd-setup";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const GsdSetup&) const = default;
};

struct Reboot {
  static constexpr std::string_view name = "reboot";
  OptText id{};
  static constexpr auto fields() { return std::tuple{Field{"id", &Reboot::id}}; }
  bool operator==(const Reboot&) const = default;
};

struct Signoff {
  static constexpr std::string_view name = "signoff";
  Text id{};
  OptText has_psyche{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Signoff::id}, Field{"has_psyche", &Signoff::has_psyche}};
  }
  bool operator==(const Signoff&) const = default;
};

struct Stash {
  static constexpr std::string_view name = "stash";
  Text id{};
  OptText has_psyche{};
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Stash::id}, Field{"has_psyche", &Stash::has_psyche}};
  }
  bool operator==(const Stash&) const = default;
};

struct Reply {
  static constexpr std::string_view name = "reply";
  Text sender{};
  OptText my_id{};
  static constexpr auto fields() {
    return std::tuple{Field{"sender", &Reply::sender}, Field{"my_id", &Reply::my_id}};
  }
  bool operator==(const Reply&) const = default;
};

struct SessionResume {
  static constexpr std::string_view name = "session-resume";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const SessionResume&) const = default;
};

struct PluginSessionStart {
  static constexpr std::string_view name = "plugin-session-start";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const PluginSessionStart&) const = default;
};

struct Live {
  static constexpr std::string_view name = "live";
  LiveCommands command{};
  static constexpr auto fields() { return std::tuple{Field{"command", &Live::command}}; }
  bool operator==(const Live&) const = default;
};

struct NewAlarm {
  static constexpr std::string_view name = "new-alarm";
  Text self_id{};
  Text time_spec{};
  OptPath message_file{};
  Words message{};
  static constexpr auto fields() {
    return std::tuple{
        Field{"self_id", &NewAlarm::self_id}, Field{"time_spec", &NewAlarm::time_spec},
        Field{"message_file", &NewAlarm::message_file}, Field{"message", &NewAlarm::message}};
  }
  bool operator==(const NewAlarm&) const = default;
};

struct VersionRemind {
  static constexpr std::string_view name = "version-remind";
  Text old{};
  static constexpr auto fields() { return std::tuple{Field{"old", &VersionRemind::old}}; }
  bool operator==(const VersionRemind&) const = default;
};

struct HookSubagentStart {
  static constexpr std::string_view name = "hook-subagent-start";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookSubagentStart&) const = default;
};

struct HookSubagentStop {
  static constexpr std::string_view name = "hook-subagent-stop";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookSubagentStop&) const = default;
};

struct ListWorking {
  static constexpr std::string_view name = "list-working";
  OptText self_id{};
  static constexpr auto fields() { return std::tuple{Field{"self_id", &ListWorking::self_id}}; }
  bool operator==(const ListWorking&) const = default;
};

struct PsycheWrapper {
  static constexpr std::string_view name = "_psyche-wrapper";
  Text self_id{};
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  Text session_name{};
  static constexpr auto fields() {
    return std::tuple{Field{"self_id", &PsycheWrapper::self_id},
                      Field{"period", &PsycheWrapper::period}, Field{"gen", &PsycheWrapper::gen},
                      Field{"session_name", &PsycheWrapper::session_name}};
  }
  bool operator==(const PsycheWrapper&) const = default;
};

struct SpineWrapper {
  static constexpr std::string_view name = "_spine-wrapper";
  Text spine_id{};
  Text touch_id{};
  static constexpr auto fields() {
    return std::tuple{Field{"spine_id", &SpineWrapper::spine_id},
                      Field{"touch_id", &SpineWrapper::touch_id}};
  }
  bool operator==(const SpineWrapper&) const = default;
};

struct TouchWrapper {
  static constexpr std::string_view name = "_touch-wrapper";
  Text spine_id{};
  Text touch_id{};
  static constexpr auto fields() {
    return std::tuple{Field{"spine_id", &TouchWrapper::spine_id},
                      Field{"touch_id", &TouchWrapper::touch_id}};
  }
  bool operator==(const TouchWrapper&) const = default;
};

struct HookCheck {
  static constexpr std::string_view name = "hook-check";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookCheck&) const = default;
};

struct HookIdle {
  static constexpr std::string_view name = "hook-idle";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookIdle&) const = default;
};

struct HookPrompt {
  static constexpr std::string_view name = "hook-prompt";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HookPrompt&) const = default;
};

struct Doctor {
  static constexpr std::string_view name = "doctor";
  bool fix = false;
  static constexpr auto fields() { return std::tuple{Field{"fix", &Doctor::fix}}; }
  bool operator==(const Doctor&) const = default;
};

struct EchoCommune {
  static constexpr std::string_view name = "_echo-commune";
  bool force = false;
  bool forward_to_self = false;
  Text session_uuid{};
  Text self_id{};
  Text psyche_id{};
  static constexpr auto fields() {
    return std::tuple{Field{"force", &EchoCommune::force},
                      Field{"forward_to_self", &EchoCommune::forward_to_self},
                      Field{"session_uuid", &EchoCommune::session_uuid},
                      Field{"self_id", &EchoCommune::self_id},
                      Field{"psyche_id", &EchoCommune::psyche_id}};
  }
  bool operator==(const EchoCommune&) const = default;
};

}  // namespace commands

using CommandsVariant =
    std::variant<commands::Setup, commands::Poll, commands::Send, commands::Ring, commands::List,
                 commands::Whoami, commands::Stop, commands::CleanupSession, commands::GsdSetup,
                 commands::Reboot, commands::Signoff, commands::Stash, commands::Reply,
                 commands::SessionResume, commands::PluginSessionStart, commands::Live,
                 commands::NewAlarm, commands::VersionRemind, commands::HookSubagentStart,
                 commands::HookSubagentStop, commands::ListWorking, commands::PsycheWrapper,
                 commands::SpineWrapper, commands::TouchWrapper, commands::HookCheck,
                 commands::HookIdle, commands::HookPrompt, commands::Doctor, commands::EchoCommune>;

// The record of one top-level subcommand.
struct Commands : CommandsVariant {
  using CommandsVariant::CommandsVariant;
  // The matches of the root level (those that hold its subcommand).
  static std::expected<Commands, MappingFailure> from_matches(const Matches& matches);
  bool operator==(const Commands&) const = default;
};

// The whole command line. After a successful parse `command` is present.
struct Cli {
  std::optional<Commands> command;
  static std::expected<Cli, MappingFailure> from_matches(const Matches& matches);
  bool operator==(const Cli&) const = default;
};

}  // namespace cli
