// An entry given up unseen, which the venue's engine may still have carried out.
//
// On a venue that nets an order against the position held on the other side of its market (one
// position per market), such an entry closes this connection's record of that side as far as it
// goes, as a close that could not be told does. Nothing the venue's reads reach tells of it any
// more, so that record is marked the same way (MarkUntoldClose): the account check takes off it
// what the account's trades show sold against the leg since the entry went out, and no more,
// rather than taking a position of the user's beside it for this app's.
//
// Thread-safety: as store::TwinStore; called with the twin lock held.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "exec/executor.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

// Marks the record among other_side (this connection's records of the other side of the entry's
// market) that the entry in may have been netted against, where the venue of executor nets the
// two sides; returns it as marked, to be settled with the account at once. None where the venue
// holds the sides apart or cannot say, the account holds coins, no such record stands, or the
// mark could not be written.
std::optional<store::Twin> MarkNettedByUntoldEntry(const base::Context& ctx,
                                                   exec::Executor& executor,
                                                   store::TwinStore& twins,
                                                   const std::vector<store::Twin>& other_side,
                                                   const store::OrderIntent& in);

}  // namespace zelvor::poller
