// Internal to the execution module: putting this app's own sized stop back after a step that
// cancelled it did not go through, and the bound of protection work that must finish although
// the caller's context ended (the stop of an entry that has just filled).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"

namespace zelvor::execution {

// The longest a re-arm may take once the caller's context has ended (a venue call's own
// time-out).
inline constexpr base::Duration kRearmTimeout = base::Second * 15;

// Rests a stop of quantity at price and returns its order id. It runs under a context of its
// own that the caller's cancellation does not end (bounded by kRearmTimeout): a cancelled call
// is often why the step failed, and the position must not be left without its stop for that.
inline base::Result<std::string> rearmSizedStop(const base::Context& ctx,
                                                broker::SizedProtector& sized,
                                                const std::string& symbol, double price,
                                                double quantity) {
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRearmTimeout);
  auto id = sized.SetStopLossSized(rctx, symbol, price, quantity);
  cancel();
  return id;
}

}  // namespace zelvor::execution
