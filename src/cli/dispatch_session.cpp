// Session, hook and maintenance commands. Hook commands take their input
// from standard input, which only the operation reads.

#include "cli/dispatch.h"
#include "live/context.h"
#include "vell/live_services.h"
#include "vell/plugin_session_start.h"
#include "vell/hooks.h"
#include "vell/resume.h"
#include "vell/version_changelog.h"

namespace cli {

int dispatch_command(const commands::GsdSetup& setup) { return not_available(setup); }

int dispatch_command(const commands::Reboot& reboot) { return not_available(reboot); }

int dispatch_command(const commands::Signoff& signoff) { return not_available(signoff); }

int dispatch_command(const commands::Stash& stash) { return not_available(stash); }

namespace {

// The stored context comes from live agents; the picker is not built yet,
// so it keeps the interim answer.
vell::live_services::LiveServices session_live_services() {
  auto services = vell::live_services::interim();
  services.context = [](std::string_view id) {
    return live::context::download_payload_for_injection(id);
  };
  return services;
}

}  // namespace

int dispatch_command(const commands::SessionResume&) {
  return vell::resume::run(session_live_services().context);
}

int dispatch_command(const commands::PluginSessionStart&) {
  return vell::plugin_session_start::run(session_live_services());
}

int dispatch_command(const commands::VersionRemind& remind) {
  return vell::version_changelog::run_version_remind(remind.old);
}

int dispatch_command(const commands::HookSubagentStart&) {
  return vell::hooks::run(vell::hooks::on_subagent_start);
}

int dispatch_command(const commands::HookSubagentStop&) {
  return vell::hooks::run(vell::hooks::on_subagent_stop);
}

int dispatch_command(const commands::HookCheck&) {
  return vell::hooks::run(vell::hooks::on_check);
}

int dispatch_command(const commands::HookIdle&) {
  return vell::hooks::run(vell::hooks::on_idle);
}

int dispatch_command(const commands::HookPrompt&) {
  return vell::hooks::run(vell::hooks::on_prompt);
}

int dispatch_command(const commands::Doctor& doctor) { return not_available(doctor); }

}  // namespace cli
