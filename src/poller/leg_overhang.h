// Orders of this app that may rest on a leg for more than this app's records hold of it.
//
// On an account that holds positions, a reduce-only stop closes what it finds on its leg up to its
// own size, whoever's share that is. A stop sized to a position that has since shrunk (the user
// bought part of a short back) whose resize the venue has not carried out yet, and an order no open
// position names any more (its cancel refused or never answered, its placement without a verdict,
// its position closed beside it) can each close more than the app holds: an entry that adds to the
// leg beside it would be closed by it, another connection's share or the user's. Such an entry
// waits until the order is cancelled or sized again.
//
// Thread-safety: reads the twin store and its record, each under its own lock; keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/resting_orders.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

struct LegOverhang {
  std::string ConnectionID;
  std::string Order;  // its venue order id, else its client order id
  std::string Why;    // what keeps it over the leg, for the user
};

// The first order of this app that may rest on side of market (ASCII case ignored) for more than
// the position it was placed for holds: the record's orders of the leg on venue that no open twin
// names, on the account (read through account only when there is such an order), then the orders
// of the twins of the leg whose own sizing is still owed at the venue (resize_owed, asked of each
// twin of the leg; it also says whether the twin's connection may trade the account). None when
// there is none.
std::optional<LegOverhang> FindLegOverhang(
    const store::TwinStore& twins, std::string_view market, std::string_view side,
    std::string_view venue, const std::function<store::RestingAccount()>& account,
    const std::function<bool(const store::Twin&)>& resize_owed);

}  // namespace zelvor::poller
