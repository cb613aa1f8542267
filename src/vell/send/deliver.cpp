#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vellary.h"
#include "vell/send.h"

namespace vell::send {

using namespace common;

namespace {

// The connection to a registered listener whose process lives; none when
// the pid is dead, the address does not parse or nobody answers.
std::optional<protocol::Socket> reach(const registry::Entry& at) {
  // A row left by a listener that died may name a port some other program
  // holds by now: it must not be handed the message.
  if (!at.address || (at.pid && !types::is_process_alive(*at.pid))) return std::nullopt;
  auto address = protocol::SocketAddress::parse(*at.address);
  if (!address) return std::nullopt;
  auto conn = protocol::connect_with_timeout(*address, CONNECT_TIMEOUT);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

// True when the listener took the frame, or when it was written whole and
// no answer came in time (spooling it as well could deliver it twice).
bool push_to(const protocol::Socket& conn, std::string_view sender, std::string_view body) {
  protocol::WaitBudget budget(WRITE_TIMEOUT);
  if (!protocol::write_message(conn, sender, body, &budget)) return false;
  return protocol::await_receipt(conn, budget) != protocol::Receipt::Refused;
}

bool push_live(std::string_view target, std::string_view sender, std::string_view body,
               const std::filesystem::path& dir) {
  // The listener's card first: once connected through it, the outcome is
  // final, as it would be through the registry's row.
  if (auto card = registry::read_card(target, dir)) {
    if (auto conn = reach(*card)) return push_to(*conn, sender, body);
    if (!types::is_process_alive(*card->pid)) {
      registry::withdraw_card_if_unchanged(target, *card->address, *card->pid, dir);
    }
  }
  auto row = registry::lookup(target, dir);
  if (!row || !row->address) return false;
  auto conn = reach(*row);
  if (!conn) {
    if (row->pid && !types::is_process_alive(*row->pid)) {
      (void)registry::unregister_if_unchanged(target, *row->address, *row->pid, dir);
    }
    return false;
  }
  return push_to(*conn, sender, body);
}

}  // namespace

Delivery deliver_message(std::string_view target, std::string_view sender, std::string_view body) {
  auto dir = vellary::vellary_dir();
  if (push_live(target, sender, body, dir)) return {Route::Live, ""};
  if (auto r = spool::spool_message(target, sender, body, dir); !r) {
    return {Route::Lost, r.error().message};
  }
  return {Route::Spooled, ""};
}

void deliver_body(std::string_view target, std::string_view sender,
                  std::string_view body) noexcept {
  try {
    (void)deliver_message(target, sender, body);
  } catch (...) {
    // A fire-and-forget send must not end its caller, not even for a store
    // folder that cannot be created.
  }
}

bool perch_exists(std::string_view id) {
  std::error_code ec;
  return std::filesystem::symlink_status(vellary::info_file(id), ec).type() !=
         std::filesystem::file_type::not_found;
}

bool is_perch_reachable(std::string_view id) {
  if (!vellary::is_ready(id)) return false;
  auto info = types::read_info_at(vellary::perch_dir(id));
  auto listener = info ? types::recorded_listener(*info) : std::nullopt;
  if (!listener || types::is_recorded_process_alive(*listener)) return true;
  auto parent = types::recorded_parent(*info);
  return parent && types::is_recorded_process_alive(*parent);
}

}  // namespace vell::send
