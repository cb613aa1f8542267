// Messaging and perch commands: each maps its record onto the options of its
// operation in the store and messaging code.

#include "cli/dispatch.h"
#include "vell/cleanup.h"
#include "vell/new_alarm.h"
#include "vell/perches.h"
#include "vell/poll.h"
#include "vell/send.h"

namespace cli {

int dispatch_command(const commands::Setup& setup) {
  return vell::poll::run_setup({.id = setup.id, .mode = setup.mode});
}

int dispatch_command(const commands::Poll& poll) {
  return vell::poll::run_poll({.id = poll.id,
                               .mode = poll.mode,
                               .setup = poll.setup,
                               .live = poll.live,
                               .psyche = poll.psyche,
                               .timeout = poll.timeout,
                               .session_id = poll.session_id,
                               .pulse_interval = poll.pulse_interval,
                               .once = poll.once});
}

int dispatch_command(const commands::Send& send) {
  return vell::send::run_send(
      {.target = send.target, .from = send.from, .reply_to = send.reply_to, .deferred = send.deferred},
      vell::send::standard_streams());
}

int dispatch_command(const commands::Ring& ring) {
  return vell::send::run_ring({.target = ring.target, .from = ring.from},
                              vell::send::standard_streams());
}

int dispatch_command(const commands::List& list) {
  return vell::perches::list(
      {.all = list.all, .offline = list.offline, .here = list.here, .verbose = list.verbose});
}

int dispatch_command(const commands::Whoami&) { return vell::perches::whoami(); }

int dispatch_command(const commands::Stop& stop) {
  return vell::perches::stop({.id = stop.id, .all = stop.all});
}

int dispatch_command(const commands::CleanupSession& cleanup) {
  vell::cleanup::cleanup(cleanup.session_id);
  return 0;
}

int dispatch_command(const commands::Reply& reply) {
  return vell::send::run_reply({.sender = reply.sender, .my_id = reply.my_id},
                               vell::send::standard_streams());
}

int dispatch_command(const commands::NewAlarm& alarm) {
  return vell::new_alarm::run_new_alarm({.self_id = alarm.self_id,
                                         .time_spec = alarm.time_spec,
                                         .message_file = alarm.message_file,
                                         .message = alarm.message});
}

int dispatch_command(const commands::ListWorking& list) {
  return vell::perches::list_working(list.self_id);
}

}  // namespace cli
