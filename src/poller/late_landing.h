// What of an entry the venue carried out late is this app's.
//
// An order whose answer was lost may be carried out by the venue's engine long after it went
// out, when the account has moved: where the venue keeps one position per market, it is then
// netted against whatever the account holds on the other side (this connection's own position,
// the user's own, another connection's). A sell that lands on a long reduces it; the account
// holds less long, not a short. Only what the account holds for the entry is booked as its
// position; what closed this connection's own position is booked as a close of it; the rest went
// against a position this app does not hold, and is said, never booked nor protected.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "base/time.h"

namespace zelvor::poller {

// An order the venue carried out more than this after it went out was carried out late (beyond
// any clock skew between the venue and this computer): the account may have moved in between.
inline constexpr base::Duration kCarriedOutLateAfter = base::Second * 10;

// What the account and this app's records hold of the entry's market once the order landed.
struct LateLandingHeld {
  double sideHeld = 0;        // the account's position on the entry's side
  double otherHeld = 0;       // the account's position on the other side
  double ownOpposite = 0;     // this connection's one record on the other side (0: none)
  double recordsBeside = 0;   // this app's records on the entry's side, every connection of it
  double othersOpposite = 0;  // other connections' records on the other side
};

// Where the filled quantity of a late entry went. The order nets against this connection's own
// position on the other side first (as far as the account held one there before it landed), then
// against positions this app does not hold; what the account holds beyond this app's other records
// on the entry's side is the entry's.
struct LateLandingSplit {
  double closedOwn = 0;  // closed of this connection's record on the other side
  double booked = 0;     // held for the entry: its position
  double notOwn = 0;     // went against a position this app does not hold
};

LateLandingSplit SplitLateLanding(double filled, const LateLandingHeld& held);

// The sentence the user hears, once, of a late entry the venue netted (venue: its display name;
// order side: "buy" or "sell"; entry side: "long" or "short").
std::string LateLandingSentence(const std::string& venue, const std::string& order_side,
                                const std::string& entry_side, const std::string& symbol,
                                const std::string& order_id, const std::string& client_order_id,
                                double filled, const LateLandingSplit& split);

}  // namespace zelvor::poller
