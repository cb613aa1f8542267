// Commands the tool starts for itself as background processes.

#include "cli/dispatch.h"
#include "live/wrapper.h"

namespace cli {

int dispatch_command(const commands::PsycheWrapper& wrapper) {
  return live::wrapper::run_psyche_wrapper(wrapper.self_id, wrapper.period, wrapper.gen,
                                           wrapper.session_name);
}

int dispatch_command(const commands::SpineWrapper& wrapper) { return not_available(wrapper); }

int dispatch_command(const commands::TouchWrapper& wrapper) { return not_available(wrapper); }

int dispatch_command(const commands::EchoCommune& echo) { return not_available(echo); }

}  // namespace cli
