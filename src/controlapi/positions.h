// The position rows of "/positions": what the user interface shows of one open twin.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "store/twin.h"

namespace zelvor::controlapi {

// Who enforces the twin's stop: "venue" when it has a stop, an entry price above zero and the
// stop is not marked as gone from the venue; else "app" when the app holds a stop of its own;
// else "none".
std::string stopEnforcer(const store::Twin& twin);

// "local" for a twin of origin exactly "local", else "mirror".
std::string originLabel(const store::Twin& twin);

// The venue order id of the twin's resting stop when the venue enforces it; else empty.
std::string venueStopOrderID(const store::Twin& twin);

// Whether the twin is priced in its coin: its price unit says so, or its symbol is an option.
bool coinPriced(const store::Twin& twin);

// Adds the option fields (price unit, USD figures from the entry forward, the instrument, its
// expiry and settlement state) to a coin-priced twin's row, judged at now; nothing for another
// twin.
void addOptionsPositionFields(base::json::Value& row, const store::Twin& twin, base::Time now);

// The row of the twin before the poller's answers and a price are added: "can_close" true and
// "size_source" "venue".
base::json::Value basePositionRow(const store::Twin& twin);

// The row's price keys from a quote: "price_feed" false for a failure or a price of zero or
// less; else "price_feed", "mark_price" and, with an entry price above zero, "pnl_pct" (sign
// turned for a short).
void addPositionPrice(base::json::Value& row, const store::Twin& twin,
                      const base::Result<double>& quote);

}  // namespace zelvor::controlapi
