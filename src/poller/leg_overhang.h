// Orders of this app that may rest on a leg for more than this app's records hold of it.
//
// On an account that holds positions, a reduce-only stop closes what it finds on its leg up to its
// own size, whoever's share that is. A stop sized to a position that has since shrunk (the user
// sold part of it by hand) whose resize the venue has not carried out yet, the stop and
// take-profit of a closed position whose sweep is still owed, and an order no open position names
// any more (its cancel refused or never answered, its placement without a verdict, its position
// closed beside it) can each close more than the app holds: an entry that adds to the leg beside
// it would be closed by it, another connection's share or the user's. Such an entry is refused
// until the order is cancelled or sized again, or, for one the venue cannot tell the end of, until
// the wait on it ended and the user was told which id to check.
// A stop placed without a verdict holds back no entry of its own connection on the leg: should it
// land, the pass that finds it takes it as that position's stop or cancels it.
//
// Thread-safety: reads the twin store and its record, each under its own lock; keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/order_intents.h"
#include "store/resting_orders.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

struct LegOverhang {
  std::string ConnectionID;
  std::string Order;  // which order: its venue order id or client order id, or what it is
  std::string Why;    // what keeps it over the leg, for the user
};

struct LegOverhangQuery {
  std::string_view market;      // ASCII case ignored
  std::string_view side;        // "long" or "short"
  std::string_view venue;       // the venue the record's orders are on
  std::string_view connection;  // the entry's connection
  // The account the entry's connection trades; read only when the record has an order to hold
  // against it.
  std::function<store::RestingAccount()> account;
  // Whether a twin of the leg has its stop's resize still owed at the venue, on a connection that
  // may trade the account.
  std::function<bool(const store::Twin&)> resizeOwed;
  // Whether the connection of an owed sweep of the leg may trade the account.
  std::function<bool(const store::OrderIntent&)> onAccount;
};

// The first order of this app that may rest on the leg for more than the position it was placed
// for holds: the record's orders of the leg on the account that no open twin names, the orders of
// the leg's twins whose resize is owed, and the orders of closed positions of the leg whose sweep
// (among intents) is owed. None when there is none.
std::optional<LegOverhang> FindLegOverhang(const store::TwinStore& twins,
                                           const std::vector<store::OrderIntent>& intents,
                                           const LegOverhangQuery& q);

}  // namespace zelvor::poller
