// The stop-move engine of the futures venues whose protective orders rest as separate
// conditional orders: it moves the program's own stop-loss and take-profit of one position by
// cancel, verify, place, and re-arms a refused level.
//
// A move lists the program's own protective legs, cancels the ones of each level it is asked
// to move, waits until the venue no longer lists them (two stops never rest at once), places
// the new stop and then the new take-profit, and, when the venue refuses a new level, places
// the previous one again. Every way a move can end has its own failure text, with the id of
// the stop that rests afterwards. A move that leaves the position without our stop wraps
// ErrProtectionLost, and a move that cannot prove the old stop still rests (a cancel without a
// verdict) never reports its id. A venue supplies only its listing, cancel and placement.
//
// Thread-safety: the engine keeps no state; a move runs on its caller's thread. Callers run at
// most one move per position at a time: two interleaved moves could cancel each other's legs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::broker {

// One of the program's own protective orders resting at the venue.
struct OwnProtectiveOrder {
  std::string OrderID;
  std::string ClientOrderID;
  double Level = 0;   // its trigger price
  bool Stop = false;  // a stop-loss; otherwise a take-profit
};

// What a venue offers the engine. Each call may fail with the venue's own failure.
class StopMoveVenue {
 public:
  virtual ~StopMoveVenue() = default;
  // The program's own protective orders on the position's symbol, in the venue's order; the
  // orders of anyone else are left out.
  virtual base::Result<std::vector<OwnProtectiveOrder>> OwnProtectiveOrders(
      const base::Context& ctx) = 0;
  virtual base::Result<void> CancelProtective(const base::Context& ctx,
                                              const OwnProtectiveOrder& order) = 0;
  // Places a new stop-loss (stop) or take-profit for the whole position; returns its id.
  virtual base::Result<std::string> PlaceProtective(const base::Context& ctx, bool stop,
                                                    double level) = 0;
};

struct StopMoveSettings {
  // How cancelled orders are confirmed gone: this many listings (<= 0 counts as 10), this far
  // apart.
  int verifyAttempts = 10;
  base::Duration verifyPause = base::Millisecond * 300;
  base::SleepFunc sleep;  // null: base::SleepFor
  // The venue's word for the orders listed, in the failure texts ("stop orders", "orders").
  std::string_view orders = "orders";
};

struct StopMoveOutcome {
  std::string stopID;   // the stop resting afterwards, when the move can vouch for one
  base::Error failure;  // nil when the move did all it was asked
};

// Moves the position's protection on symbol (used in texts) to the levels given; a level not
// given is left as it rests. Neither level makes no venue call.
StopMoveOutcome MoveProtection(const base::Context& ctx, std::string_view symbol,
                               StopMoveVenue& venue, std::optional<double> take_profit,
                               std::optional<double> stop_loss, const StopMoveSettings& settings);

// A move's outcome as ModifyTPSLReporting answers it: the id of the stop resting afterwards
// (empty when the move cannot vouch for one), or the failure.
base::Result<std::string> ReportStopMove(StopMoveOutcome move);

// ModifyTPSL's answer from ModifyTPSLReporting's: the same failure, or success without the id.
base::Result<void> WithoutStopID(const base::Result<std::string>& reported);

}  // namespace zelvor::broker
