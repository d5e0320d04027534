#pragma once

// A stop placed without a verdict that the venue never showed may still land: an engine may hold
// a request far longer than any read-back window. A sweep or cancel that finds nothing under its
// client order id proves nothing of it, so its id stays on the record of what may still rest,
// and every pass asks for it by that id until a read of its own record says it ended.

#include <string_view>

#include "base/time.h"
#include "store/resting_orders.h"
#include "store/twin.h"

namespace zelvor::poller {

// Whether a sweep that cancelled the market's orders without a failure shows an order gone: not
// for one known only by the client order id it went out under (no venue order id), which the
// venue may not hold yet.
bool SweepShowsGone(std::string_view order_id);

// The record's entry for the stop twin placed under its UnconfirmedStopClientID on the venue,
// which no read has shown yet, left behind as the twin closed (one that filled may be the very
// one that closed it); sent when its id carries no time.
store::RestingOrder UnlandedStop(const store::Twin& twin, std::string_view venue, base::Time sent);

}  // namespace zelvor::poller
