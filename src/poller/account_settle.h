// Holding this app's position records against what the account holds.
//
// A record of this app never outlives what the account holds. After every booking and on every
// pass, the records of each market (per connection and side, under every spelling the market is
// booked) are held against the venue's read of what the account holds there. Where the account
// holds less than the records, and nothing of this app's own explains it (an order of this app
// that may still rest or may have sold, a read-back of an order under way, a sweep still owed),
// the difference was closed outside this app: the record is closed or reduced once, its close
// reported once, and the user told in the protection log. It is never sold again.
//
// The account's totals never prove that one order did not fill: they only show that a position
// is gone. A read that got no answer is never "flat", and a record whose size this app does not
// know is settled only once the account shows nothing of the market at all.
//
// Poller::settleWithAccount (account_settle.cpp) carries this out; the functions here are pure.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "poller/app_orders.h"
#include "store/order_intents.h"
#include "store/resting_orders.h"
#include "store/twin.h"

namespace zelvor::poller {

// What of this app may still act on a market beside its position records: the order intents
// that are not done (a read-back under way, a step cut off by a restart, a sweep still owed), the
// orders of this app that may still rest there, and
// the question whether a twin's own protective orders may have sold some of it (a stop placed
// without a verdict, a stop or take-profit whose record does not show that it sold nothing).
struct AppOrders {
  std::vector<store::OrderIntent> intents;
  // The orders the record of what may still rest holds for the account (placed without a
  // verdict, cancel refused or unanswered, left by a twin that closed).
  std::vector<AppOrder> resting;
  // The market an intent's or a twin's symbol names on the connection.
  std::function<std::string(const std::string&)> marketOf;
  std::function<bool(const store::Twin&)> protectiveMaySell;
  // Whether the twin's stop placed without a verdict may have sold: unset, it may. Its own
  // record at the venue, read by its client order id, is the only word on it.
  std::function<bool(const store::Twin&)> unconfirmedMaySell;
};

// Whether an order of this app may explain that the account holds less of the market than its
// records (the records of one connection, market and side): the sentence saying which, or none.
std::optional<std::string> OrderOfThisAppMayExplain(const std::vector<store::Twin>& records,
                                                    const AppOrders& app);

// What the account's holding leaves of one record: none closes it.
struct RecordSettlement {
  store::Twin twin;
  double keep = 0;
};

// The records the account no longer holds, given what it holds of their leg (held) and the
// records of this app's other connections that trade the same account, market and side (others;
// none when it could not be told which account another connection's record is on: then only a leg
// shown flat says which records are gone). A flat leg closes every record. Where the account holds
// less than all of them add up to, the user closed the difference by hand, and it is taken from
// the newest record first (the latest entry, on whichever connection, gives way before an older
// one; records opened at the same time in a fixed order of connection, agent and symbol); only the
// share that falls on records is returned, reduced or closed. A record of unknown size among them,
// or several records of one connection (one position booked twice under two spellings), lets
// nothing but a flat leg settle.
std::vector<RecordSettlement> SettleAgainstHolding(
    const std::vector<store::Twin>& records, double held,
    const std::optional<std::vector<store::Twin>>& others);

// The most orders of this app that could not be told (orders of them, qty together, each one
// venue order) can have sold of a leg, given what each venue order's trades moved against it since
// (against_per_order, largest first; empty: the trades do not say which order made them, and this
// tells nothing) and the least the leg held at any moment since (least). Each of those orders is
// one order among them, so together they sold no more than the orders largest against it. A lone
// one whose size is known to the venue's step (step above 0: sized to it, or floored to it as it
// went out) filled whole or not at all while the leg never went flat: a market order that
// reduces it sells all of its size the leg holds, and an entry all of its own. Then only an order
// of about its size can be it. Infinity where nothing bounds it.
double UntoldOrdersSold(const std::vector<double>& against_per_order, double least, double qty,
                        int orders, double step);

}  // namespace zelvor::poller
