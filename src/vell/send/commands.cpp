#include <cstdio>

#include "common/console.h"
#include "common/delivery.h"
#include "common/id_validate.h"
#include "vell/send.h"
#include "vell/send/command_input.h"

namespace vell::send {

namespace delivery = common::delivery;
namespace id_validate = common::id_validate;

Streams standard_streams() { return {stdin, stdout, stderr}; }

void print(std::FILE* stream, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) std::fwrite(part.data(), 1, part.size(), stream);
}

bool check_ids(std::initializer_list<const std::optional<std::string>*> ids, std::FILE* err) {
  for (const auto* id : ids) {
    if (*id && !id_validate::validate_id(**id)) {
      print(err, {id_validate::invalid_id_line(**id), "\n"});
      return false;
    }
  }
  return true;
}

std::optional<std::string> read_body(std::FILE* in, std::FILE* err) {
  auto read = delivery::read_message_input(in, "message");
  if (!read) {
    print(err, {read.error(), "\n"});
    return std::nullopt;
  }
  std::string body = std::move(*read);
  while (body.ends_with('\n') || body.ends_with('\r')) body.pop_back();
  if (body.empty()) {
    print(err, {"EMPTY_BODY: nothing to send (the message is read from standard input)\n"});
    return std::nullopt;
  }
  return body;
}

int report(std::string_view target, const Delivery& d, Streams io) {
  switch (d.route) {
    case Route::Live:
      print(io.out, {"Sent to ", target, " (live)\n"});
      return 0;
    case Route::Spooled:
      print(io.out, {"Sent to ", target, " (spooled)\n"});
      return 0;
    case Route::Lost:
      break;
  }
  // No store: the command ends as any other does on it.
  if (d.fatal) {
    print(io.err, {"FATAL: ", common::console::one_line(d.error), "\n"});
    return 1;
  }
  print(io.err, {"SEND_FAILED: ", target, ": ", d.error, "\n"});
  return 1;
}

namespace {

// A spooled message to an id nobody has set up waits until someone does: a
// mistyped id would otherwise look like a perch that is only away.
void note_no_perch_yet(std::string_view target, Streams io) {
  if (delivery::perch_exists(target)) return;
  print(io.err, {"WARNING: no perch ", target,
                 " exists yet; the message waits in its spool until one is set up\n"});
}

}  // namespace

int run_send(const SendOptions& o, Streams io) {
  // The socket or spool opened first would take a closed descriptor's
  // number, and the report or a warning would go into it; a send that then
  // said it failed would be sent again.
  if (common::console::refuse_closed_descriptor("vell send")) return 1;
  std::optional<std::string> target = o.target;
  if (!check_ids({&target, &o.from, &o.reply_to}, io.err)) return 1;
  auto body = read_body(io.in, io.err);
  if (!body) return 1;
  std::string sender = o.reply_to.value_or(o.from.value_or(""));
  if (!o.deferred) {
    auto sent = delivery::deliver_message(o.target, sender, *body, io.err);
    if (sent.route == Route::Spooled) note_no_perch_yet(o.target, io);
    return report(o.target, sent, io);
  }
  auto spooled = delivery::deliver_to_spool(o.target, sender, *body,
                                            {.deferred = true, .waits_told_to = io.err});
  if (spooled.route != Route::Spooled) return report(o.target, spooled, io);
  note_no_perch_yet(o.target, io);
  print(io.out, {"Sent to ", o.target, " (deferred)\n"});
  return 0;
}

int run_reply(const ReplyOptions& o, Streams io) {
  if (common::console::refuse_closed_descriptor("vell reply")) return 1;
  return run_send({.target = o.sender, .from = o.my_id, .reply_to = {}, .deferred = false}, io);
}

}  // namespace vell::send
