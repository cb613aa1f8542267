// The `live` group: one record per subcommand, each served by the live
// agents' code.

#include <iostream>

#include "cli/dispatch.h"
#include "live/commune.h"
#include "live/context.h"

namespace cli {

int dispatch_command(const live_commands::Start& start) { return not_available(start); }

int dispatch_command(const live_commands::Stop& stop) { return not_available(stop); }

int dispatch_command(const live_commands::List& list) { return not_available(list); }

int dispatch_command(const live_commands::Commune& commune) {
  return live::commune::run_commune(commune.self_id, std::cin);
}

int dispatch_command(const live_commands::PulseWait& wait) { return not_available(wait); }

int dispatch_command(const live_commands::ListPsyches& list) { return not_available(list); }

int dispatch_command(const live_commands::PsycheDownload& download) {
  return live::context::run_download(download.self_id);
}

int dispatch_command(const live_commands::ClearPsyche& clear) { return not_available(clear); }

int dispatch_command(const live_commands::SuppressDrift& suppress) {
  return live::context::run_suppress_drift(suppress.self_id, suppress.project);
}

int dispatch_command(const live_commands::Revive& revive) { return not_available(revive); }

int dispatch_command(const live_commands::BootSpine& boot) { return not_available(boot); }

int dispatch_command(const live_commands::Signoff& signoff) { return not_available(signoff); }

int dispatch_command(const live_commands::AmendSignoff& amend) { return not_available(amend); }

int dispatch_command(const live_commands::Fork& fork) { return not_available(fork); }

int dispatch_command(const live_commands::PickSpec& spec) { return not_available(spec); }

}  // namespace cli
