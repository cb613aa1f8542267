// The wrapper's side of the delivery in hand (see in_hand.h).

#include "live/wrapper/in_hand.h"

#include "common/spool.h"
#include "common/text.h"
#include "common/vellary/home.h"
#include "vell/poll/wrapper_contract.h"

namespace live::wrapper {

namespace in_hand = vell::poll::in_hand;

DeliveryInHand::DeliveryInHand(std::string psyche_id, WrapperLog log, Outbox& outbox,
                               bool carried_on)
    : psyche_id_(std::move(psyche_id)),
      log_(std::move(log)),
      outbox_(outbox),
      carried_on_(carried_on) {}

std::optional<Delivery> DeliveryInHand::take() {
  auto kept = in_hand::read_kept(psyche_id_);
  if (!kept) {
    // Unreadable now is unreadable for every later wrapper too.
    log_.line("delivery in hand unreadable (" + kept.error() + "); removed");
    (void)in_hand::forget(psyche_id_);
    return std::nullopt;
  }
  if (!*kept) return std::nullopt;
  auto& k = **kept;
  if (stuck_ == k.delivery) {
    if (!in_hand::forget(psyche_id_)) stuck_.reset();
    return std::nullopt;
  }
  Delivery delivery = classify(std::move(k.delivery));
  bool ends = ends_the_wrapper(delivery);
  if (ends && !carried_on_) {
    log_.line("delivery in hand was a stale signoff: dropped");
    done(delivery.text);
    return std::nullopt;
  }
  if (ends && k.answer) {
    log_.line("delivery in hand had its final run before a kill: not run again, the wrapper ends");
    delivery.ran = true;
    return delivery;
  }
  if (k.answer) {
    log_.line("delivery in hand was answered: sending its markers");
    outbox_.send_markers(delivery.sender, *k.answer);
    done(delivery.text);
    return std::nullopt;
  }
  if (delivery.kind == DeliveryKind::Pulse) {
    log_.line("delivery in hand was a pulse: dropped");
    done(delivery.text);
    return std::nullopt;
  }
  log_.line("delivery in hand not answered yet: running it before the next poll");
  return delivery;
}

void DeliveryInHand::answered(std::string_view delivery, std::string_view answer) {
  auto written = in_hand::keep(psyche_id_, {std::string(delivery), std::string(answer)});
  if (!written) log_.line("delivery in hand not kept on disk: " + written.error().message());
}

void DeliveryInHand::done(std::string_view delivery) {
  if (auto ec = in_hand::forget(psyche_id_)) {
    log_.line("delivery in hand not removed: " + ec.message());
    stuck_ = std::string(delivery);
  }
}

void DeliveryInHand::final_run_ended(std::string_view delivery) {
  ended_ = std::string(delivery);
  answered(delivery, "");
}

void DeliveryInHand::wrapper_ended() {
  if (ended_) done(*std::exchange(ended_, std::nullopt));
}

void DeliveryInHand::leave_for_next_wrapper(std::string_view delivery) {
  std::string line(common::text::trim_ascii_white_space(delivery));
  auto kept = common::spool::spool_message(psyche_id_, "", line, common::vellary::vellary_dir());
  if (kept) {
    done(delivery);
    log_.line("no answer: the delivery waits in the spool for the next wrapper");
  } else {
    log_.line("no answer: the delivery stays kept in hand for the next wrapper (" +
              kept.error().message + ")");
  }
}

}  // namespace live::wrapper
