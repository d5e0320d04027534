/*
 * Builds the fills and positions that the simulators keep in their books. These are free functions
 * that take no lock, so a caller that passes a position from a shared book must hold that book's
 * lock.
 */
#include "broker/sim/book.h"

#include <cmath>
#include <utility>

namespace zelvor::broker::sim {

base::Error RefuseReduceQuantity(std::string_view what, const std::string& symbol,
                                 std::optional<double> quantity) {
  // No quantity passes, since it asks for the whole position.
  if (!quantity || (std::isfinite(*quantity) && *quantity > 0)) return {};
  return base::Errorf("%s %s refused: quantity %v is not a positive amount", what, symbol,
                      *quantity);
}

OrderResult FilledResult(std::string id, std::string symbol, std::string side, std::string type,
                         double quantity, double filled, double price, std::string_view status) {
  // The id is copied because it fills two fields; the other strings are used once and moved.
  return OrderResult{.OrderID = id,
                     .ExchangeOrderID = id,
                     .Symbol = std::move(symbol),
                     .Side = std::move(side),
                     .Type = std::move(type),
                     .Quantity = quantity,
                     .FilledQty = filled,
                     .AvgPrice = price,
                     .Status = std::string(status),
                     .CreatedAt = timeutil::Now()};
}

std::string CloseSide(const Position& held) {
  return std::string(held.Side == kShort ? kBuy : kSell);
}

Position OpenedPosition(std::string id, std::string symbol, std::string side, double quantity,
                        double price, double leverage, std::string marginMode) {
  // One clock reading, so OpenedAt and SyncedAt are equal on a new position.
  const base::Time now = timeutil::Now();
  return Position{.ID = std::move(id),
                  .Symbol = std::move(symbol),
                  .Side = std::move(side),
                  .Quantity = quantity,
                  .EntryPrice = price,
                  .MarkPrice = price,
                  .Leverage = leverage,
                  .MarginMode = std::move(marginMode),
                  .OpenedAt = now,
                  .SyncedAt = now};
}

void ScalePosition(Position& held, double quantity, double price) {
  const double total = held.Quantity + quantity;
  if (total > 0) {
    // The entry is computed before Quantity is overwritten, as it needs the old weight. Holding 1
    // at 100 and adding 3 at 200 gives (100 + 600) / 4 = 175.
    held.EntryPrice = (held.EntryPrice * held.Quantity + price * quantity) / total;
    held.Quantity = total;
  }
  held.SyncedAt = timeutil::Now();
}

}  // namespace zelvor::broker::sim
