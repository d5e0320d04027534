// Price rounding shared by the venues that take prices on a tick grid (Deribit, Kraken).
//
// Thread-safety: pure functions.
#pragma once

namespace zelvor::broker {

// price / tick rounded to the nearest whole number (halves away from zero), times tick; the
// price unchanged when tick <= 0.
double roundToTick(double price, double tick);

}  // namespace zelvor::broker
