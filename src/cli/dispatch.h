#pragma once

// Hands a parsed command to the one operation that serves it. A command
// whose operation exists has a `dispatch_command` overload below that hands
// its record (the operation's own options) on; every other command reaches
// the one fallback, which reports it as not available in this build.

#include <string>
#include <string_view>

#include "cli/records.h"

namespace cli {

// Runs the command of `cli` (which must hold one) and returns the exit status.
int dispatch(const Cli& cli);

// The words that name the command of `cli` ("list", "live list-psyches").
std::string command_path(const Cli& cli);

// The commands this build serves (dispatch_commands.cpp).
int dispatch_command(const commands::Setup& setup);
int dispatch_command(const commands::Poll& poll);
int dispatch_command(const commands::Send& send);
int dispatch_command(const commands::Ring& ring);
int dispatch_command(const commands::ReadMessage& read);
int dispatch_command(const commands::Reply& reply);
int dispatch_command(const commands::List& list);
int dispatch_command(const commands::Whoami& whoami);
int dispatch_command(const commands::Stop& stop);
int dispatch_command(const commands::NewAlarm& alarm);
int dispatch_command(const commands::ListWorking& list);
int dispatch_command(const commands::Doctor& doctor);
int dispatch_command(const commands::PsycheWrapper& wrapper);
int dispatch_command(const commands::EchoCommune& echo);
int dispatch_command(const commands::Live& live);
int dispatch_command(const commands::CleanupSession& cleanup);
int dispatch_command(const commands::SessionResume& resume);
int dispatch_command(const commands::PluginSessionStart& start);
int dispatch_command(const commands::VersionRemind& remind);
int dispatch_command(const commands::HookSubagentStart& hook);
int dispatch_command(const commands::HookSubagentStop& hook);
int dispatch_command(const commands::HookCheck& hook);
int dispatch_command(const commands::HookIdle& hook);
int dispatch_command(const commands::HookPrompt& hook);
int dispatch_command(const live_commands::Commune& commune);
int dispatch_command(const live_commands::PsycheDownload& download);
int dispatch_command(const live_commands::SuppressDrift& suppress);
int dispatch_command(const live_commands::AmendSignoff& amend);
int dispatch_command(const live_commands::PickSpec& pick);
int dispatch_command(const live_commands::Fork& fork);
int dispatch_command(const live_commands::BootSpine& boot);
int dispatch_command(const commands::SpineWrapper& spine);
int dispatch_command(const commands::TouchWrapper& touch);
int dispatch_command(const live_commands::Start& start);
int dispatch_command(const live_commands::Revive& revive);
int dispatch_command(const live_commands::Stop& stop);
int dispatch_command(const live_commands::List& list);
int dispatch_command(const live_commands::PulseWait& wait);
int dispatch_command(const live_commands::ListPsyches& list);
int dispatch_command(const live_commands::ClearPsyche& clear);
int dispatch_command(const commands::Reboot& reboot);
int dispatch_command(const commands::GsdSetup& setup);
int dispatch_command(const live_commands::Signoff& signoff);
int dispatch_command(const commands::Signoff& signoff);
int dispatch_command(const commands::Stash& stash);

// For a command whose operation this build lacks: one line on standard
// error ("vell send: not available in this build") and status 1.
int report_not_available(std::string_view command_path);

}  // namespace cli
