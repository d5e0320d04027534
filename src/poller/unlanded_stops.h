#pragma once

// A stop placed without a verdict that the venue never showed may still land: an engine may hold
// a request far longer than any read-back window. A sweep or cancel that finds nothing under its
// client order id proves nothing of it, so its id stays on the record of what may still rest,
// and every pass asks for it by that id until a read of its own record says it ended. So is the
// id of an entry's stop written down just before its request, where a restart finds nothing under
// it: the request may have gone out, and the venues document no time after which a stop they took
// is no longer carried out. Kept so, it holds no close back (a close waits on it no longer than on
// any stop placed without a verdict), and the user is told once when it has been silent too long.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "exec/executor.h"
#include "store/order_intents.h"
#include "store/resting_orders.h"
#include "store/twin.h"

namespace zelvor::poller {

// Whether a sweep that cancelled the market's orders without a failure shows an order gone: not
// for one known only by the client order id it went out under (no venue order id), which the
// venue may not hold yet.
bool SweepShowsGone(std::string_view order_id);

// The twin's own stop (its venue order id) was confirmed cancelled: the record of what may still
// rest lets go of it, the wait on a cancel of it refused before among it. Its reads by id stop
// reaching it 90 days after it was placed, and would never say so. A failed write keeps it, and
// it is asked for again on the next pass.
void EndConfirmedStop(store::RestingOrders& record, const store::Twin& twin);

// The record's entry for the stop twin placed under its UnconfirmedStopClientID on the venue,
// which no read has shown yet, left behind as the twin closed (one that filled may be the very
// one that closed it); sent when its id carries no time.
store::RestingOrder UnlandedStop(const store::Twin& twin, std::string_view venue, base::Time sent);

// Puts the stop twin placed under its UnconfirmedStopClientID without a verdict on the record of
// what may still rest, unless it is there already or the twin goes on naming it (still_named): the
// twin is about to let go of it while no read has shown it, which proves nothing of a request the
// venue's engine may still hold. The record hands it to the position or cancels it once it shows.
// Nothing to keep is no failure.
base::Result<void> KeepUnlandedStop(const base::Context& ctx, exec::Executor* executor,
                                    store::RestingOrders& record, const store::Twin& twin,
                                    base::Time now, std::string_view still_named = {});

// Puts on the record of what may still rest every stop an earlier try of the entry (cut off by a
// restart) sent under the ids written down with it (the intent's Earlier ids that are among
// sent) that the venue has not shown, before the entry found filled is booked and its intent, the
// only record naming them, goes: such a stop may still land on the position and sell it, or sell
// what others hold there once it is gone. The one handed on to the booking (kept) is left to it. A
// failed write fails: the entry is not booked on this pass.
base::Result<void> KeepUnshownEarlierStops(const base::Context& ctx, exec::Executor& executor,
                                           store::RestingOrders& record,
                                           const store::OrderIntent& in, std::string_view kept,
                                           const std::vector<std::string>& sent);

// Puts on the record of what may still rest every stop the entry sent under the ids written down
// with it (sent) when its read-back gives it up unbooked: no twin will name them, and the venue
// may hold any of them, shown or not, on what the account holds.
base::Result<void> KeepStopsOfEntryGivenUp(const base::Context& ctx, exec::Executor& executor,
                                           store::RestingOrders& record,
                                           const store::OrderIntent& in,
                                           const std::vector<std::string>& sent);

// The orders the entry placed that the position booked from it does not name (its protection was
// set again under other names, or without them, the cancel of a stop before it refused): each
// stop sent under stops that the venue does not show, or shows resting unnamed, and (take_profit)
// the take-profit under its Protective name that rests there, go on the record of what may still
// rest, which cancels each once it shows. A failed look-up leaves it to the next booking pass.
void KeepUnnamedEntryOrders(const base::Context& ctx, exec::Executor* executor,
                            store::RestingOrders& record, const store::OrderIntent& in,
                            const store::Twin& twin, const std::vector<std::string>& stops,
                            bool take_profit);

}  // namespace zelvor::poller
