#include <filesystem>

#include "common/console.h"
#include "common/delivery.h"
#include "common/listener.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/random.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "vell/send.h"
#include "vell/send/command_input.h"

namespace vell::send {

namespace listener = common::listener;
namespace process = common::process;
namespace protocol = common::protocol;
namespace random = common::random;
namespace spool = common::spool;
namespace vellary = common::vellary;
using protocol::Clock;

namespace {

constexpr std::string_view RING_INFIX = "-ring-";
constexpr size_t SUFFIX_LEN = 8;

// A fresh perch id for the answer, named after the caller when it gave one.
std::string return_id(const std::optional<std::string>& from) {
  std::string suffix = random::hex_token(SUFFIX_LEN / 2);
  if (!from) return "ring-" + suffix;
  size_t room = 64 - RING_INFIX.size() - SUFFIX_LEN;
  return from->substr(0, room) + std::string(RING_INFIX) + suffix;
}

// The first message that reaches `l` or its spool before `deadline`, or
// before a signal asks to stop.
std::optional<protocol::MessageParts> await_answer(listener::PerchListener& l,
                                                   protocol::Deadline deadline) {
  do {
    if (process::stop_requested()) return std::nullopt;
    auto spooled = spool::drain_one(l.id(), l.dir());
    if (spooled && *spooled) return protocol::split_reply_to(**spooled);
    if (auto frame = listener::accept_blocking_until(l, deadline)) {
      return protocol::parse_frame_text(*frame);
    }
  } while (Clock::now() < deadline);
  return std::nullopt;
}

}  // namespace

int run_ring(const RingOptions& o, Streams io) {
  // The answer is taken from a perch that ends with the call: printed into
  // a descriptor some socket or spool took, it would be lost.
  if (common::console::refuse_closed_descriptor("vell ring")) return 1;
  std::optional<std::string> target = o.target;
  if (!check_ids({&target, &o.from}, io.err)) return 1;
  auto body = read_body(io.in, io.err);
  if (!body) return 1;
  auto deadline = Clock::now() + o.wait;
  std::string me = return_id(o.from);
  // Interrupted, the call still removes its one-off perch on the way out.
  sigset_t waiting = process::catch_stop_signals();
  std::optional<protocol::MessageParts> answer;
  Delivery sent;
  {
    auto l = listener::bind_perch_listener(me, std::chrono::milliseconds(
                                                   listener::DEFAULT_ACCEPT_TIMEOUT_MS));
    if (!l) {
      print(io.err, {"RING_FAILED: ", l.error(), "\n"});
      return 1;
    }
    l->wait_mask = waiting;
    sent = common::delivery::deliver_message(o.target, me, *body, io.err);
    if (sent.route != Route::Lost) answer = await_answer(*l, deadline);
  }
  // The return perch lives for this call only.
  std::error_code ec;
  std::filesystem::remove_all(vellary::vellary_dir() / me, ec);
  if (sent.route == Route::Lost) return report(o.target, sent, io);
  if (!answer && process::stop_requested()) {
    print(io.err, {"RING_INTERRUPTED: stopped before ", o.target, " answered\n"});
    return 1;
  }
  if (!answer) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(o.wait).count();
    print(io.err, {"RING_TIMEOUT: no reply from ", o.target, " within ", std::to_string(secs),
                   "s\n"});
    return 1;
  }
  print(io.out, {answer->body, answer->body.ends_with('\n') ? "" : "\n"});
  return 0;
}

}  // namespace vell::send
