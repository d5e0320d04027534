// Price rounding shared by the venues that take prices on a tick grid (Deribit, Kraken), and the
// average price of a fill, which every connector computes from the venue's own numbers.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/rat.h"

namespace zelvor::broker {

// price / tick rounded to the nearest whole number (halves away from zero), times tick; the
// price unchanged when tick <= 0.
double roundToTick(double price, double tick);

// A venue number read exactly: the trimmed text, or a double's shortest round-trip text (so 0.1
// is 1/10). Zero when it does not read (NaN and infinities included).
base::Rat ExactNumber(std::string_view text);
base::Rat ExactNumber(double value);

// The average price of a fill: its quote amount over its quantity, divided exactly (in doubles
// 600.0001 / 0.01 is 60000.009999999995, which would reach the cloud as the entry price). The
// result is rounded to the nearest multiple of tick (halves away from zero) when tick is above
// 0, else it is the double nearest to the exact average. 0 when the quantity or the average is
// not above 0.
double AveragePrice(const base::Rat& quote, const base::Rat& quantity,
                    const base::Rat& tick = base::Rat());

}  // namespace zelvor::broker
