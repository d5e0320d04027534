// A signal's entry sent again after the venue showed its cut-off try nowhere.
//
// An entry cut off by the app stopping, which the venue answered over its whole read-back window
// that it holds no order under, is processed again. The venue's engine may still hold the first,
// and carry it out later: so it goes again under the first one's own client order id, which the
// venue refuses while its engine holds that order, and a copy of the first one's record
// (store::kIntentWatched) goes on asking for it by that id, written before the first record goes.
// Both live in the order-intent file, so neither the id nor the watch is lost to a crash.
//
// While a record of the new try under that id is still being settled, the copy waits: that record
// reads the id back itself. Once it booked what the venue carried out under the id, the copy has
// nothing left to find. Otherwise (refused, never sent) the copy goes on asking, and books the
// first order should it land. Such a copy holds no other entry of its leg back: the venue
// answered that it never took the order.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/order_intents.h"

namespace zelvor::poller {

// The client order id of the order a watch of the signal's entry on the connection asks for
// (empty: none): the signal's next try goes out under it.
std::string ResentEntryClientOrderID(const std::vector<store::OrderIntent>& all,
                                     std::string_view connection_id, std::string_view slug,
                                     std::int64_t signal_id);

enum class WatchedEntryTurn {
  kAsk,     // nothing else answers for the id: the watch asks for it
  kWait,    // another record of the id is still being settled: it reads the id back
  kBooked,  // another record booked what the venue carried out under the id
};

// What the watch of an entry (store::kIntentWatched) does on this pass, by the other records of
// its client order id among all.
WatchedEntryTurn TurnOfWatchedEntry(const std::vector<store::OrderIntent>& all,
                                    const store::OrderIntent& watched);

// Removes from intents the watches of earlier tries under the client order id of booked, a record
// that booked what the venue carried out under it: each goes before that record is done, so that
// no crash leaves one to book the order again once the record is gone.
base::Result<void> ForgetWatchesOf(store::OrderIntents& intents, const store::OrderIntent& booked);

// Whether the intent is the watch of an entry whose signal was processed again after the venue
// showed it nowhere (its record's detail says "resent").
bool IsResentEntryWatch(const store::OrderIntent& in);

}  // namespace zelvor::poller
