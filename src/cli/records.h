#pragma once

// The typed command records: the contract between the command tree and the
// operations. A command whose operation exists takes that operation's own
// options as its record (`commands::Send` is `vell::send::SendOptions`), so
// dispatch hands the record on as it is; the others have a record here until
// their operation arrives. `RecordInfo` gives each record's subcommand name
// and its fields, each by the identifier of the argument that fills it; the
// mapping from parser matches is generic over those lists.
//
// To give a command its operation: declare the options struct (with
// `operator==`) beside the operation, alias the record to it below, move its
// name and field list into a `RecordInfo` specialization, and add its
// `dispatch_command` overload (dispatch.h).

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
#include "live/amend.h"
#include "live/fork.h"
#include "live/pick_spec.h"
#include "live/signoff.h"
#include "vell/doctor.h"
#include "live/echo_commune.h"
#include "vell/new_alarm.h"
#include "vell/perches.h"
#include "vell/poll.h"
#include "vell/send.h"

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

// The subcommand name and the fields of a record; a record declared here
// carries both itself.
template <class Record>
struct RecordInfo {
  static constexpr std::string_view name = Record::name;
  static constexpr auto fields() { return Record::fields(); }
};

template <>
struct RecordInfo<vell::doctor::DoctorOptions> {
  using R = vell::doctor::DoctorOptions;
  static constexpr std::string_view name = "doctor";
  static constexpr auto fields() { return std::tuple{Field{"fix", &R::fix}}; }
};

template <>
struct RecordInfo<vell::poll::SetupOptions> {
  using R = vell::poll::SetupOptions;
  static constexpr std::string_view name = "setup";
  static constexpr auto fields() {
    return std::tuple{Field{"id", &R::id}, Field{"mode", &R::mode}};
  }
};

template <>
struct RecordInfo<vell::poll::PollOptions> {
  using R = vell::poll::PollOptions;
  static constexpr std::string_view name = "poll";
  static constexpr auto fields() {
    return std::tuple{Field{"id", &R::id},
                      Field{"mode", &R::mode},
                      Field{"setup", &R::setup},
                      Field{"live", &R::live},
                      Field{"psyche", &R::psyche},
                      Field{"timeout", &R::timeout},
                      Field{"session_id", &R::session_id},
                      Field{"pulse_interval", &R::pulse_interval},
                      Field{"once", &R::once}};
  }
};

template <>
struct RecordInfo<vell::send::SendOptions> {
  using R = vell::send::SendOptions;
  static constexpr std::string_view name = "send";
  static constexpr auto fields() {
    return std::tuple{Field{"target", &R::target}, Field{"from", &R::from},
                      Field{"reply_to", &R::reply_to}, Field{"deferred", &R::deferred}};
  }
};

template <>
struct RecordInfo<vell::send::ReadMessageOptions> {
  using R = vell::send::ReadMessageOptions;
  static constexpr std::string_view name = "read-message";
  static constexpr auto fields() {
    return std::tuple{Field{"id", &R::id}, Field{"row", &R::row}};
  }
};

template <>
struct RecordInfo<vell::send::RingOptions> {
  using R = vell::send::RingOptions;
  static constexpr std::string_view name = "ring";
  static constexpr auto fields() {
    return std::tuple{Field{"target", &R::target}, Field{"from", &R::from}};
  }
};

template <>
struct RecordInfo<vell::send::ReplyOptions> {
  using R = vell::send::ReplyOptions;
  static constexpr std::string_view name = "reply";
  static constexpr auto fields() {
    return std::tuple{Field{"sender", &R::sender}, Field{"my_id", &R::my_id}};
  }
};

template <>
struct RecordInfo<vell::new_alarm::NewAlarmOptions> {
  using R = vell::new_alarm::NewAlarmOptions;
  static constexpr std::string_view name = "new-alarm";
  static constexpr auto fields() {
    return std::tuple{Field{"self_id", &R::self_id}, Field{"time_spec", &R::time_spec},
                      Field{"message_file", &R::message_file}, Field{"message", &R::message}};
  }
};

template <>
struct RecordInfo<vell::perches::ListWorkingOptions> {
  using R = vell::perches::ListWorkingOptions;
  static constexpr std::string_view name = "list-working";
  static constexpr auto fields() { return std::tuple{Field{"self_id", &R::self_id}}; }
};

template <>
struct RecordInfo<vell::perches::ListOptions> {
  using R = vell::perches::ListOptions;
  static constexpr std::string_view name = "list";
  static constexpr auto fields() {
    return std::tuple{Field{"all", &R::all}, Field{"offline", &R::offline}, Field{"here", &R::here},
                      Field{"verbose", &R::verbose}};
  }
};

template <>
struct RecordInfo<vell::perches::StopOptions> {
  using R = vell::perches::StopOptions;
  static constexpr std::string_view name = "stop";
  static constexpr auto fields() { return std::tuple{Field{"id", &R::id}, Field{"all", &R::all}}; }
};

template <>
struct RecordInfo<live::echo_commune::EchoCommuneOptions> {
  using R = live::echo_commune::EchoCommuneOptions;
  static constexpr std::string_view name = "_echo-commune";
  static constexpr auto fields() {
    return std::tuple{Field{"force", &R::force}, Field{"forward_to_self", &R::forward_to_self},
                      Field{"session_uuid", &R::session_uuid}, Field{"self_id", &R::self_id},
                      Field{"psyche_id", &R::psyche_id}};
  }
};

template <>
struct RecordInfo<live::amend::AmendSignoffOptions> {
  using R = live::amend::AmendSignoffOptions;
  static constexpr std::string_view name = "amend-signoff";
  static constexpr auto fields() {
    return std::tuple{Field{"self_id", &R::self_id}, Field{"message", &R::message}};
  }
};

template <>
struct RecordInfo<live::fork::ForkOptions> {
  using R = live::fork::ForkOptions;
  static constexpr std::string_view name = "fork";
  static constexpr auto fields() {
    return std::tuple{Field{"src", &R::src}, Field{"new_id", &R::new_id},
                      Field{"period", &R::period}};
  }
};

template <>
struct RecordInfo<live::pick_spec::PickSpecOptions> {
  using R = live::pick_spec::PickSpecOptions;
  static constexpr std::string_view name = "pick-spec";
  static constexpr auto fields() { return std::tuple{Field{"resolve", &R::resolve}}; }
};

template <>
struct RecordInfo<live::signoff::SignoffOptions> {
  using R = live::signoff::SignoffOptions;
  static constexpr std::string_view name = "signoff";
  static constexpr auto fields() {
    return std::tuple{Field{"id", &R::id}, Field{"has_psyche", &R::has_psyche},
                      Field{"message", &R::message}, Field{"message_file", &R::message_file}};
  }
};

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

struct List {
  static constexpr std::string_view name = "list";
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  static constexpr auto fields() {
    return std::tuple{Field{"all", &List::all}, Field{"offline", &List::offline},
                      Field{"here", &List::here}, Field{"verbose", &List::verbose}};
  }
  bool operator==(const List&) const = default;
};

struct Stop {
  static constexpr std::string_view name = "stop";
  OptText id{};
  bool all = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Stop::id}, Field{"all", &Stop::all}};
  }
  bool operator==(const Stop&) const = default;
};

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

using Signoff = live::signoff::SignoffOptions;

using AmendSignoff = live::amend::AmendSignoffOptions;

using Fork = live::fork::ForkOptions;

using PickSpec = live::pick_spec::PickSpecOptions;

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
  [[nodiscard]]
  static std::expected<LiveCommands, MappingFailure> from_matches(const Matches& matches);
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

using Reply = vell::send::ReplyOptions;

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

using NewAlarm = vell::new_alarm::NewAlarmOptions;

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

using ListWorking = vell::perches::ListWorkingOptions;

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

using Doctor = vell::doctor::DoctorOptions;

using EchoCommune = live::echo_commune::EchoCommuneOptions;

}  // namespace commands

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
  bool operator==(const Commands&) const = default;
};

// The whole command line. After a successful parse `command` is present.
struct Cli {
  std::optional<Commands> command;
  [[nodiscard]]
  static std::expected<Cli, MappingFailure> from_matches(const Matches& matches);
  bool operator==(const Cli&) const = default;
};

}  // namespace cli
