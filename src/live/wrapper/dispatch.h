#pragma once

// What the loop does with a delivery, by its kind (classify.h): a signoff
// runs the psyche's final session and ends the loop, an echo-commune request
// starts the summariser, a file drop is consumed, and a message or a pulse
// is run by `claude`, the markers of its answer sent on.

namespace live::wrapper {

class WrapperState;
class DeliveryInHand;
struct Delivery;

// Acts on `delivery`; false when the loop ends. Every kind but a pulse (not
// worth keeping) stays in hand until it has been acted on (in_hand.h); one
// taken with its final run ended (`Delivery::ran`) ends the loop at once.
[[nodiscard]]
bool act_on(WrapperState& state, DeliveryInHand& in_hand, const Delivery& delivery);

}  // namespace live::wrapper
