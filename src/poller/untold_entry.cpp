// The record of the other side that an entry given up unseen may have closed (untold_entry.h).

#include "poller/untold_entry.h"

#include <cmath>

#include "base/rat.h"
#include "broker/verdicts.h"
#include "poller/watched_close.h"

namespace zelvor::poller {

std::optional<store::Twin> MarkNettedByUntoldEntry(const base::Context& ctx,
                                                   exec::Executor& executor,
                                                   store::TwinStore& twins,
                                                   const std::vector<store::Twin>& other_side,
                                                   const store::OrderIntent& in) {
  if (other_side.empty() || in.ConnectionID.empty() || !(in.Quantity > 0) ||
      !std::isfinite(in.Quantity)) {
    return std::nullopt;
  }
  auto* reader = dynamic_cast<exec::PositionAccountReader*>(&executor);
  if (reader == nullptr) return std::nullopt;
  const base::Result<bool> apart = reader->HoldsSidesApart(ctx, in.Symbol);
  if (!apart || *apart) return std::nullopt;
  // A sale of coins sells only the coins the account holds: it opens nothing on another side.
  if (auto* shorts = dynamic_cast<exec::ShortHoldingReporter*>(&executor);
      shorts != nullptr && !shorts->CanHoldShort(ctx, in.Symbol)) {
    return std::nullopt;
  }
  double step = 0;
  if (auto* sizes = dynamic_cast<exec::OrderMinimumReader*>(&executor)) {
    step = sizes->OrderQuantityStep(ctx, in.Symbol);
  }
  for (const store::Twin& t : other_side) {
    // An option's record is settled at its expiry, and a forwarded one holds nothing here: neither
    // is settled against the account's holding.
    if (t.ConnectionID != in.ConnectionID || t.Forwarded || t.IsCoinPriced() ||
        broker::IsDeribitOptionName(t.Symbol)) {
      continue;
    }
    // The account's trades since the entry went out hold this app's own sales of the record over
    // the watch's long wait too, which nothing counts from then: where the record was reduced at
    // all, the entry's size is not known to bound it (it only gives way first).
    // Floored as the venue floors the order's size.
    const double qty = t.LastReducedBy.empty() ? base::FlooredToStep(in.Quantity, step) : 0;
    if (!twins.MutateTwin(t, [&](store::Twin& x) { MarkUntoldClose(x, in, qty); })) {
      return std::nullopt;
    }
    return twins.GetTwin(t);
  }
  return std::nullopt;
}

}  // namespace zelvor::poller
