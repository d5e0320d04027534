// A stop beyond its reads, told by the account's trades (see stop_sold_by_trades.h).

#include "poller/stop_sold_by_trades.h"

#include <cmath>

#include "base/format.h"
#include "base/rat.h"
#include "poller/entry.h"
#include "store/twin_store.h"

namespace zelvor::poller {

std::optional<StopSoldWhole> StopSoldWholeByTrades(const exec::LegLow& since, double stop_qty,
                                                   double step) {
  if (!(stop_qty > store::kDustQty) || !std::isfinite(stop_qty)) return std::nullopt;
  if (!(since.Least > store::kDustQty) || since.NewestAgainstOrder.empty()) return std::nullopt;
  const double low = stop_qty - (step > 0 ? step * (1 + 1e-9) : 0) - store::kDustQty;
  if (since.NewestAgainst < low || since.NewestAgainst > stop_qty + store::kDustQty) {
    return std::nullopt;
  }
  return StopSoldWhole{.OrderID = since.NewestAgainstOrder, .Qty = since.NewestAgainst};
}

double OrderQuantityStepAt(const base::Context& ctx, exec::Executor& executor,
                           const std::string& symbol) {
  auto* reader = dynamic_cast<exec::OrderMinimumReader*>(&executor);
  if (reader == nullptr) return 0;
  const double step = reader->OrderQuantityStep(ctx, symbol);
  return std::isfinite(step) && step > 0 ? step : 0;
}

std::optional<StopSoldWhole> ReadStopSoldWhole(const base::Context& ctx, exec::Executor& executor,
                                               const store::Twin& twin) {
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr || twin.OpenedAt.IsZero()) return std::nullopt;
  base::Result<exec::LegLow> since =
      low->LeastHeldSince(ctx, twin.Symbol, twin.Side, twin.OpenedAt);
  if (!since) return std::nullopt;
  double stop_qty = twin.Qty;
  if (const auto booked = twin.StopSoldBooked.find(twin.ProtectOrderID);
      !twin.ProtectOrderID.empty() && booked != twin.StopSoldBooked.end()) {
    stop_qty = base::DecimalSum(stop_qty, booked->second);
  }
  return StopSoldWholeByTrades(*since, stop_qty, OrderQuantityStepAt(ctx, executor, twin.Symbol));
}

std::string StopSoldWholeSaid(const std::string& stop, const std::string& venue,
                              const StopSoldWhole& sold) {
  return base::Sprintf(
      "no read of this app's stop %s reaches it any more at %s; the account's trades show order "
      "%s sold its size, %s, since the position opened, and the position never went flat: taken "
      "as the stop's fill",
      stop, venue, sold.OrderID, plainNumber(sold.Qty));
}

}  // namespace zelvor::poller
