// A close of this app given up unseen, still looked for by its client order id.
//
// A close whose answer was lost and that the venue did not show over its read-back window may
// still be carried out by the venue's engine, long after, when the position it was for may be
// gone (its stop fired, the user closed it by hand) and the account holds another connection's
// share or the user's own contracts: a reduce-only close then sells those. No venue cancels an
// order before it shows. So a copy of the close's record (store::kIntentWatched, under
// WatchedCloseKey) asks for it on every pass (Poller::settleWatchedClose): what it sold is booked
// against its connection's position where one is left, and told otherwise; while it may close
// more than its connection holds on the leg, other connections' entries there wait
// (FindLegOverhang), until the user is told its id to check; it is looked for up to the bound of
// the venue's reads, then told once more and let go.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "store/order_intents.h"
#include "store/twin.h"

namespace zelvor::poller {

// The key of the watch of the close sent under client_order_id.
std::string WatchedCloseKey(std::string_view client_order_id);

// Whether the intent is a close given up unseen and still looked for.
bool IsWatchedClose(const store::OrderIntent& in);

// What the watched close may still sell of its leg.
double WatchedCloseQty(const store::OrderIntent& in);

// Whether the user was told its id to check (it holds no entry back any more).
bool WatchedCloseTold(const store::OrderIntent& in);

// Marks t with an order of this app that could not be told and may have taken up to qty off it:
// a close given up unseen, or an entry on the other side of a market whose venue nets the two.
// One marked already for another order keeps the earlier time and counts both: either may have
// been carried out.
void MarkUntoldClose(store::Twin& t, const store::OrderIntent& in, double qty);

}  // namespace zelvor::poller
