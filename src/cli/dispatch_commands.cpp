// The operation of each command: each record is its operation's options.

#include <cstdio>

#include "cli/cli.h"
#include "cli/dispatch.h"
#include "common/hook_io.h"
#include "live/amend.h"
#include "live/commune.h"
#include "live/context.h"
#include "live/echo_commune.h"
#include "live/fork.h"
#include "live/pick_spec.h"
#include "live/resume.h"
#include "live/session_start.h"
#include "live/signoff.h"
#include "live/spine.h"
#include "live/start.h"
#include "live/subcommands.h"
#include "live/wrapper.h"
#include "vell/cleanup.h"
#include "vell/doctor.h"
#include "vell/hooks.h"
#include "vell/version_changelog.h"

namespace cli {
namespace {

int dispatch_command(const commands::Setup& setup) { return vell::poll::run_setup(setup); }

int dispatch_command(const commands::Poll& poll) { return vell::poll::run_poll(poll); }

int dispatch_command(const commands::Send& send) {
  return vell::send::run_send(send, vell::send::standard_streams());
}

int dispatch_command(const commands::ReadMessage& read) {
  return vell::send::run_read_message(read, vell::send::standard_streams());
}

int dispatch_command(const commands::Ring& ring) {
  return vell::send::run_ring(ring, vell::send::standard_streams());
}

int dispatch_command(const commands::Reply& reply) {
  return vell::send::run_reply(reply, vell::send::standard_streams());
}

int dispatch_command(const commands::List& list) { return vell::perches::list(list); }

int dispatch_command(const commands::Whoami&) { return vell::perches::whoami(); }

// Whatever the executable is called and wherever the options stand.
bool runs_poll_of(std::span<const std::string> words, std::string_view id) {
  auto parsed = parse(words);
  if (!parsed || !parsed->command) return false;
  const auto* poll =
      std::get_if<commands::Poll>(static_cast<const CommandsVariant*>(&*parsed->command));
  return poll && poll->id == id;
}

int dispatch_command(const commands::Stop& stop) {
  return vell::perches::stop(stop, runs_poll_of);
}

int dispatch_command(const live_commands::Signoff& signoff) {
  return live::signoff::run(signoff, runs_poll_of);
}

int dispatch_command(const commands::Signoff& signoff) {
  return live::signoff::run_deprecated(signoff.id, signoff.has_psyche, runs_poll_of);
}

int dispatch_command(const commands::Stash& stash) {
  return live::signoff::run_deprecated(stash.id, stash.has_psyche, runs_poll_of);
}

int dispatch_command(const commands::NewAlarm& alarm) {
  return vell::new_alarm::run_new_alarm(alarm);
}

int dispatch_command(const commands::ListWorking& list) {
  return vell::perches::list_working(list);
}

int dispatch_command(const commands::Doctor& doctor) { return vell::doctor::run(doctor); }

int dispatch_command(const commands::CleanupSession& cleanup) {
  vell::cleanup::cleanup(cleanup.session_id);
  return 0;
}

int dispatch_command(const commands::SessionResume&) {
  live::resume::run_with_input(common::hook_io::read_hook_input().value_or(std::string()));
  return 0;
}

int dispatch_command(const commands::PluginSessionStart&) {
  return live::session_start::run();
}

int dispatch_command(const commands::VersionRemind& remind) {
  return vell::version_changelog::run_version_remind(remind.old);
}

// Hook commands read their input from standard input, which only the
// operation reads.
int dispatch_command(const commands::HookSubagentStart&) {
  return vell::hooks::run(vell::hooks::on_subagent_start);
}

int dispatch_command(const commands::HookSubagentStop&) {
  return vell::hooks::run(vell::hooks::on_subagent_stop);
}

int dispatch_command(const commands::HookCheck&) { return vell::hooks::run(vell::hooks::on_check); }

int dispatch_command(const commands::HookIdle&) { return vell::hooks::run(vell::hooks::on_idle); }

int dispatch_command(const commands::HookPrompt&) { return vell::hooks::run(vell::hooks::on_prompt); }

int dispatch_command(const live_commands::Commune& commune) {
  return live::commune::run_commune(commune.self_id, stdin);
}

int dispatch_command(const live_commands::PsycheDownload& download) {
  return live::context::run_download(download.self_id, download.from, download.payload);
}

int dispatch_command(const live_commands::SuppressDrift& suppress) {
  return live::context::run_suppress_drift(suppress.self_id, suppress.project);
}

int dispatch_command(const live_commands::AmendSignoff& amend) {
  return live::amend::run_amend_signoff(amend, stdin);
}

int dispatch_command(const live_commands::PickSpec& pick) {
  return live::pick_spec::run_pick_spec(pick);
}

int dispatch_command(const live_commands::Fork& fork) { return live::fork::run_fork(fork); }

int dispatch_command(const live_commands::Start& start) {
  return live::start::run_start(start.id, start.period);
}

int dispatch_command(const live_commands::Revive& revive) {
  return live::start::run_revive(revive.id, revive.period);
}

int dispatch_command(const live_commands::Stop& stop) {
  return live::subcommands::run_stop(stop.id, stop.all, runs_poll_of);
}

int dispatch_command(const live_commands::List& list) {
  return live::subcommands::run_list({list.all, list.offline, list.here, list.verbose});
}

int dispatch_command(const live_commands::PulseWait& wait) {
  return live::subcommands::run_pulse_wait(wait.seconds);
}

int dispatch_command(const live_commands::ListPsyches&) {
  return live::subcommands::run_list_psyches();
}

int dispatch_command(const live_commands::ClearPsyche& clear) {
  return live::subcommands::run_clear_psyche(clear.self_id);
}

int dispatch_command(const commands::Reboot& reboot) { return live::start::run_reboot(reboot.id); }

// What it would set up is described nowhere, so this build leaves it out
// rather than guess.
int dispatch_command(const commands::GsdSetup&) {
  std::fprintf(stderr,
               "vell gsd-setup: not available in this build (its workflow is not specified)\n");
  return 1;
}

int dispatch_command(const commands::PsycheWrapper& wrapper) {
  return live::wrapper::run_psyche_wrapper(wrapper.self_id, wrapper.period, wrapper.gen,
                                           wrapper.session_name);
}

int dispatch_command(const commands::EchoCommune& echo) {
  return live::echo_commune::run(echo);
}

int dispatch_command(const live_commands::BootSpine& boot) {
  return live::spine::run_boot_spine(boot.id);
}

int dispatch_command(const commands::SpineWrapper& spine) {
  return live::spine::run_spine_wrapper(spine.spine_id, spine.touch_id);
}

int dispatch_command(const commands::TouchWrapper& touch) {
  return live::spine::run_touch_wrapper(touch.spine_id, touch.touch_id);
}

int dispatch_command(const commands::Live& live) {
  return std::visit([](const auto& command) { return dispatch_command(command); }, live.command);
}

}  // namespace

// Declared after every overload, so that a record without one fails here.
int dispatch(const Cli& cli) {
  return std::visit([](const auto& command) { return dispatch_command(command); }, *cli.command);
}

}  // namespace cli
