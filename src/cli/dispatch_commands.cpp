// The commands this build serves: each record is its operation's options.

#include "cli/cli.h"
#include "cli/dispatch.h"
#include "live/wrapper.h"
#include "vell/doctor.h"

namespace cli {

int dispatch_command(const commands::Setup& setup) { return vell::poll::run_setup(setup); }

int dispatch_command(const commands::Poll& poll) { return vell::poll::run_poll(poll); }

int dispatch_command(const commands::Send& send) {
  return vell::send::run_send(send, vell::send::standard_streams());
}

int dispatch_command(const commands::Ring& ring) {
  return vell::send::run_ring(ring, vell::send::standard_streams());
}

int dispatch_command(const commands::Reply& reply) {
  return vell::send::run_reply(reply, vell::send::standard_streams());
}

int dispatch_command(const commands::List& list) { return vell::perches::list(list); }

int dispatch_command(const commands::Whoami&) { return vell::perches::whoami(); }

namespace {

// Whatever the executable is called and wherever the options stand.
bool runs_poll_of(std::span<const std::string> words, std::string_view id) {
  auto parsed = parse(words);
  if (!parsed || !parsed->command) return false;
  const auto* poll =
      std::get_if<commands::Poll>(static_cast<const CommandsVariant*>(&*parsed->command));
  return poll && poll->id == id;
}

}  // namespace

int dispatch_command(const commands::Stop& stop) {
  return vell::perches::stop(stop, runs_poll_of);
}

int dispatch_command(const commands::NewAlarm& alarm) {
  return vell::new_alarm::run_new_alarm(alarm);
}

int dispatch_command(const commands::ListWorking& list) {
  return vell::perches::list_working(list);
}

int dispatch_command(const commands::Doctor& doctor) { return vell::doctor::run(doctor.fix); }

int dispatch_command(const commands::PsycheWrapper& wrapper) {
  return live::wrapper::run_psyche_wrapper(wrapper.self_id, wrapper.period, wrapper.gen,
                                           wrapper.session_name);
}

}  // namespace cli
