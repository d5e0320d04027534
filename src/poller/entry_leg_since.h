// What the account's own trades tell of an entry found at its venue after its answer was lost.
//
// An entry whose answer never came back (the app stopped while it was on its way, or the answer
// was lost) is read back later and booked as the venue carried it out. By then the position it
// opened may be gone: the user may have closed it by hand while the app was not looking, and
// bought again. What the account holds now does not show that; its trades since the entry filled
// do. What the account no longer held at some moment since, the entry no longer holds: it is
// booked as opened and then closed outside this app (reduced, where some of it was left), and no
// stop goes out on what the user holds now. An entry booked just before the app stopped, whose
// record still stands at the restart, is held against its trades the same way.
//
// The read-back writes the least the account held since down on the entry's intent before it
// books the entry; the account check that follows the booking takes what the account holds as no
// more than that while the intent stands, so that a restart in between still settles it once.
//
// Thread-safety: pure functions over their arguments; the executor is asked as its own contract
// allows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "exec/executor.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

// The account's trades of the leg since an entry filled, as the executor's LegLowReader walks them
// back from what the account holds now.
struct EntryLegSince {
  double least = 0;  // the least the account held of the leg at any moment since
  double kept = 0;   // what of the entry that leaves it (the newest entry gives way first)
  // The walk found the records and the entry held when it starts; one that does not missed a
  // trade (a list that has not caught up yet) or started before the entry filled, and tells
  // nothing of it.
  bool covers = false;
};

// Whether the account's leg was flat at some moment since the last of the records opened, as
// its own trades tell from what it holds now: the user closed the position by hand and bought
// again while this app was not looking (down, or its reads unanswered). Asked whatever the
// account holds now, since a buy-back of as much or more leaves no read showing the leg smaller.
// What the account held at its least is the most the records can hold; a read that got no answer
// changes nothing. The time is taken a little after the opening, so that no venue clock ahead of
// this one counts the entry's own fill among what came after it.
//
// Coins held outright move with the venue's fees and lot rounding besides the trades: there only
// a walk that finds the account's coins at or below least (too few to sell) at some moment since
// says the records are gone (0); anything else leaves held as it is.
double LeastSinceRecorded(const base::Context& ctx, exec::Executor& executor,
                          const store::Twin& leg, const std::vector<store::Twin>& records,
                          double held, bool coins, base::Time now, double least = 0);

// The least quantity of symbol executor's venue takes in an order (0: not known): coins held
// outright below it cannot be sold, and count as none.
double LeastSellable(const base::Context& ctx, exec::Executor& executor, const std::string& symbol);

// The walk over the leg's trades from after (on the venue's clock), or, with after_order, from
// right after that venue order's own trades (read from after on), beside recorded, what this app's
// records of the leg hold: the entry of entry_qty keeps what the least holding leaves after
// the records, at most its own quantity. None where the trades cannot be read: no list of them,
// or a read that got no answer.
std::optional<EntryLegSince> EntryKeptSince(const base::Context& ctx, exec::Executor& executor,
                                            const std::string& symbol, const std::string& side,
                                            base::Time after, const std::string& after_order,
                                            double entry_qty, double recorded);

// The read-back of an entry (by order's client order id, sent at sent, on side's leg: "long" or
// "short") where the executor can walk the leg's trades: the order looked up without any stop or
// take-profit, so that nothing is armed on it yet, and, where it is found filled, the walk of the
// leg's trades since its fill beside recorded. None where the executor cannot walk them, or
// nothing traded against the leg since a little before the entry went out: the read-back goes on
// as before, one look-up arming its protection.
struct EntryLookup {
  base::Result<std::optional<exec::Fill>> found;
  std::optional<EntryLegSince> since;
};
std::optional<EntryLookup> LookUpEntryUnarmed(const base::Context& ctx, exec::Executor& executor,
                                              exec::EntryFinder& finder, const exec::Order& order,
                                              const std::string& side, base::Time sent,
                                              double recorded);

// Whether the account held the entry's market across side ("long" or "short") when the entry
// went out at sent, or has traded across it since: only then can the entry have met a position
// on the other side when it landed. None where the trades cannot be read.
std::optional<bool> AcrossSinceSent(const base::Context& ctx, exec::Executor& executor,
                                    const std::string& symbol, const std::string& side,
                                    base::Time sent);

// The position of the entry's market right after the last of its own trades (the order of fill,
// which went out at sent), signed along side ("long" or "short"; below 0: held across it), as the
// account's trades walked back from what it holds now give it. Several orders carried out late
// land one after the other: each met the account as the ones before it left it, not as all of
// them leave it. None where the trades cannot be read, or do not show the order.
struct NetAfter {
  double net = 0;
  // The venue's ids of the orders carried out on the market after it, oldest first: a record
  // booked from one of them did not stand when the order landed.
  std::vector<std::string> later;
};
std::optional<NetAfter> NetAfterOrder(const base::Context& ctx, exec::Executor& executor,
                                      const std::string& symbol, const std::string& side,
                                      const exec::Fill& fill, base::Time sent);

// The least the account held of a leg since an entry found after its answer was lost filled, as
// that entry's intent wrote it down before one of records was booked from it; none where no
// intent says so of these records.
std::optional<double> LeastSinceFoundEntry(const std::vector<store::OrderIntent>& intents,
                                           const std::vector<store::Twin>& records);

}  // namespace zelvor::poller
