#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/delivery.h"
#include "common/fatal.h"
#include "common/proc.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"

namespace common::delivery {

namespace {

// Lost for want of a store, with the words a command that ends on it prints.
Delivery no_store(const FatalError& e) {
  return {.route = Route::Lost, .error = e.what(), .fatal = true};
}

// The connection to a registered listener whose process lives; none when
// the pid is dead, the address does not parse or nobody answers. `running`
// is a pid just found running, which needs no second look.
std::optional<protocol::Socket> reach(const registry::Entry& at, std::optional<uint32_t> running) {
  // A row left by a listener that died may name a port some other program
  // holds by now: it must not be handed the message.
  if (!at.address) return std::nullopt;
  if (at.pid && at.pid != running && !proc::is_process_alive(*at.pid)) return std::nullopt;
  auto address = protocol::SocketAddress::parse(*at.address);
  if (!address) return std::nullopt;
  auto conn = protocol::connect_with_timeout(*address, CONNECT_TIMEOUT);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

// What became of a frame pushed to a listener.
enum class Push {
  Taken,        // the receipt came: the listener passed it on
  NotTaken,     // never written whole, or refused
  Unconfirmed,  // written whole, no receipt in time: it may still be passed on
};

struct Pushed {
  Push outcome = Push::NotTaken;
  protocol::Socket conn;  // open for an unconfirmed frame
};

Pushed push_to(protocol::Socket conn, std::string_view sender, std::string_view body) {
  protocol::WaitBudget budget(WRITE_TIMEOUT);
  if (!protocol::write_message(conn, sender, body, &budget)) return {};
  switch (protocol::await_receipt(conn, budget)) {
    case protocol::Receipt::Taken:
      return {Push::Taken, {}};
    case protocol::Receipt::Refused:
      return {};
    case protocol::Receipt::Unconfirmed:
      break;
  }
  return {Push::Unconfirmed, std::move(conn)};
}

Pushed push_live(std::string_view target, std::string_view sender, std::string_view body,
                 const std::filesystem::path& dir) {
  auto card = registry::read_card(target, dir);
  std::optional<registry::Entry> row;
  if (!card) {
    row = registry::lookup(target, dir);
    // Nowhere to push to: the liveness below would change nothing.
    if (!row || !row->address) return {};
  }
  // A Self whose session has ended may keep its listener a moment longer,
  // printing where nobody reads: the message waits for the next session.
  auto seen = vellary::liveness_seen(dir / std::string(target));
  if (seen.liveness == vellary::Liveness::SessionEnded) return {};
  // The listener's card first: once connected through it, the outcome is
  // final, as it would be through the registry's row.
  if (card) {
    if (auto conn = reach(*card, seen.running_listener)) {
      return push_to(std::move(*conn), sender, body);
    }
    if (!proc::is_process_alive(*card->pid)) {
      registry::withdraw_card_if_unchanged(target, *card->address, *card->pid, dir);
    }
    row = registry::lookup(target, dir);
    if (!row || !row->address) return {};
  }
  auto conn = reach(*row, seen.running_listener);
  if (!conn) {
    if (row->pid && !proc::is_process_alive(*row->pid)) {
      (void)registry::unregister_if_unchanged(target, *row->address, *row->pid, dir);
    }
    return {};
  }
  return push_to(std::move(*conn), sender, body);
}

// One insert, flagged deferred or not, waiting `lock_wait` for the lock.
spool::Result<> spool_once(std::string_view target, std::string_view sender,
                           std::string_view body, const std::filesystem::path& dir, bool deferred,
                           std::chrono::milliseconds lock_wait) {
  return deferred ? spool::spool_message_deferred(target, sender, body, dir, lock_wait)
                  : spool::spool_message(target, sender, body, dir, lock_wait);
}

// The row, waiting for the spool's write lock up to SPOOL_LOCK_WAIT in all,
// in slices, so that a wait past SPOOL_LOCK_NOTE_AFTER is told while it
// lasts, and one that runs out says what it waited for and how long.
spool::Result<> spool_waiting(std::string_view target, std::string_view sender,
                              std::string_view body, const std::filesystem::path& dir,
                              bool deferred, std::FILE* waits_told_to) {
  using std::chrono::milliseconds, std::chrono::duration_cast;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto give_up_at = start + SPOOL_LOCK_WAIT;
  auto note_at = start + SPOOL_LOCK_NOTE_AFTER;
  bool told = false;
  for (;;) {
    auto slice_end = told || !waits_told_to ? give_up_at : note_at;
    auto slice = std::max(milliseconds(1), duration_cast<milliseconds>(slice_end - Clock::now()));
    auto r = spool_once(target, sender, body, dir, deferred, slice);
    if (r || r.error().kind != spool::Error::Kind::Busy) return r;
    if (Clock::now() >= give_up_at) {
      auto file = dir / std::string(target) / spool::SPOOL_FILE;
      return std::unexpected(spool::Error{
          spool::Error::Kind::Busy,
          "gave up after " + std::to_string(SPOOL_LOCK_WAIT.count()) +
              " s waiting for the write lock of its spool " + file.string() +
              ", which another process holds; the message was not sent"});
    }
    if (!told && waits_told_to && Clock::now() >= note_at) {
      std::fprintf(waits_told_to,
                   "WARNING: the spool of %.*s is locked by another process; waiting for it, up "
                   "to %lld s\n",
                   static_cast<int>(target.size()), target.data(),
                   static_cast<long long>(SPOOL_LOCK_WAIT.count()));
      std::fflush(waits_told_to);
      told = true;
    }
  }
}

}  // namespace

Delivery deliver_message(std::string_view target, std::string_view sender, std::string_view body,
                         std::FILE* waits_told_to) {
  auto store = vellary::vellary_dir_or_failure();
  if (!store) return no_store(store.error());
  const auto& dir = *store;
  auto pushed = push_live(target, sender, body, dir);
  if (pushed.outcome == Push::Taken) return {Route::Live, ""};
  // A frame with no receipt sits in a listener that is stopped or cannot
  // print, and dies with it: spooled as well, it is passed on twice at
  // worst, never lost.
  if (auto r = spool_waiting(target, sender, body, dir, false, waits_told_to); !r) {
    // Reset, the frame is not read later either: not sent, as it says.
    if (pushed.conn) protocol::reset_close(pushed.conn);
    return {Route::Lost, r.error().message};
  }
  // The reset tells a listener that reads the frame later that it is
  // spooled: it passes on the row and drops the frame.
  if (pushed.conn) protocol::reset_close(pushed.conn);
  return {Route::Spooled, ""};
}

Delivery deliver_to_spool(std::string_view target, std::string_view sender,
                          std::string_view body, const SpoolWrite& how) {
  auto store = vellary::vellary_dir_or_failure();
  if (!store) return no_store(store.error());
  auto r = how.lock_wait
               ? spool_once(target, sender, body, *store, how.deferred, *how.lock_wait)
               : spool_waiting(target, sender, body, *store, how.deferred, how.waits_told_to);
  if (!r) return {Route::Lost, r.error().message};
  return {Route::Spooled, ""};
}

void deliver_body(std::string_view target, std::string_view sender,
                  std::string_view body) noexcept {
  (void)deliver_message(target, sender, body);
}

bool perch_exists(std::string_view id) {
  auto store = vellary::vellary_dir_or_failure();
  if (!store) return false;
  std::error_code ec;
  return std::filesystem::symlink_status(vellary::info_file_at(*store / std::string(id)), ec)
             .type() != std::filesystem::file_type::not_found;
}

bool is_perch_reachable(std::string_view id) {
  auto store = vellary::vellary_dir_or_failure();
  if (!store) return false;
  switch (vellary::liveness(*store / std::string(id))) {
    case vellary::Liveness::Online:
    case vellary::Liveness::ListenerGone:
    case vellary::Liveness::Unreadable: return true;
    case vellary::Liveness::SessionEnded:
    case vellary::Liveness::NotReady: return false;
  }
  return false;
}

}  // namespace common::delivery
