// Session, hook and maintenance commands. Hook commands take their input
// from standard input, which only the operation reads.

#include "cli/dispatch.h"
#include "vell/doctor.h"

namespace cli {

int dispatch_command(const commands::GsdSetup& setup) { return not_available(setup); }

int dispatch_command(const commands::Reboot& reboot) { return not_available(reboot); }

int dispatch_command(const commands::Signoff& signoff) { return not_available(signoff); }

int dispatch_command(const commands::Stash& stash) { return not_available(stash); }

int dispatch_command(const commands::SessionResume& resume) { return not_available(resume); }

int dispatch_command(const commands::PluginSessionStart& start) { return not_available(start); }

int dispatch_command(const commands::VersionRemind& remind) { return not_available(remind); }

int dispatch_command(const commands::HookSubagentStart& hook) { return not_available(hook); }

int dispatch_command(const commands::HookSubagentStop& hook) { return not_available(hook); }

int dispatch_command(const commands::HookCheck& hook) { return not_available(hook); }

int dispatch_command(const commands::HookIdle& hook) { return not_available(hook); }

int dispatch_command(const commands::HookPrompt& hook) { return not_available(hook); }

int dispatch_command(const commands::Doctor& doctor) { return vell::doctor::run(doctor.fix); }

}  // namespace cli
