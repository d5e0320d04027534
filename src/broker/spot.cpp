#include "broker/spot.h"

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/verdicts.h"
#include "net/outcome.h"

namespace zelvor::broker {

base::Result<void> CheckSpotOrderSideAndType(std::string_view venue, const OrderRequest& req) {
  const std::string side = base::ToLower(req.Side);
  if (side != kBuy && side != kSell) {
    return base::Unexpected(base::Errorf(
        "%s: refusing an order whose side is %q, not \"buy\" or \"sell\"; nothing was sent", venue,
        req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != kOrderTypeMarket && type != kOrderTypeLimit && type != kOrderTypeStopMarket &&
      type != kOrderTypeTakeProfitMarket) {
    return base::Unexpected(base::Errorf(
        "%s: refusing an order of type %q, which this connector does not place; nothing was sent",
        venue, req.Type));
  }
  return {};
}

std::string SpotBaseCoin(std::string_view symbol, std::span<const std::string_view> quotes) {
  for (std::string_view quote : quotes) {
    if (symbol.size() > quote.size() && symbol.ends_with(quote)) {
      return std::string(symbol.substr(0, symbol.size() - quote.size()));
    }
  }
  return std::string(symbol);
}

double CapSellToFree(std::string_view log_tag, std::string_view symbol, double quantity,
                     const base::Result<double>& free, double max_shortfall) {
  // A quantity that is not a positive number is left for the sizing to refuse.
  if (!(quantity > 0) || !free || !(*free > 0) || quantity <= *free) return quantity;
  if ((quantity - *free) / quantity > max_shortfall) return quantity;
  base::Logf("[%s] %s sell of %v capped to the free balance %v (fee taken in the bought coin)",
             log_tag, symbol, quantity, *free);
  return *free;
}

base::Result<std::string> MoveSpotStop(std::string_view symbol, std::optional<double> take_profit,
                                       std::optional<double> stop_loss,
                                       const SpotStopMover& mover) {
  if (take_profit) return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
  if (!stop_loss) return std::string();
  const std::string_view venue = mover.venue;

  auto found = mover.resting();
  if (!found) {
    return base::Unexpected(base::Errorf("%s: cannot read the resting stop on %s to move it: %w",
                                         venue, symbol, BeforeOrderSent(found.error())));
  }
  if (!*found) {
    return base::Unexpected(
        base::Wrapped(base::Sprintf("%s: no resting stop-loss on %s to move", venue, symbol),
                      {ErrProtectionLost}));
  }
  const SpotRestingStop& resting = **found;
  const double size = resting.Quantity;
  if (!(size > 0)) {
    return base::Unexpected(base::Errorf(
        "%s: the resting stop on %s reported no usable quantity to re-place at the new price",
        venue, symbol));
  }
  if (auto checked = mover.check(*stop_loss, size); !checked) {
    return base::Unexpected(checked.error());
  }

  const std::string& oldID = resting.OrderID;
  if (auto c = mover.cancel(oldID); !c) {
    return base::Unexpected(
        base::Errorf("%s: could not cancel the resting stop on %s before moving it: %w", venue,
                     symbol, c.error()));
  }
  auto placed = mover.place(*stop_loss, size);
  if (placed) return placed;
  const base::Error& failure = placed.error();
  if (net::IsOutcomeUnknown(failure)) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("%s: the resting stop %s on %s was cancelled and the new stop at %v got no "
                      "verdict, so it may or may not rest -- check the open orders on %s: %s",
                      venue, oldID, symbol, *stop_loss, mover.venueName, failure.Text()),
        {failure, ErrProtectionLost}));
  }
  return base::Unexpected(base::Errorf(
      "%s: the resting stop %s on %s was cancelled and the new stop at %v was refused, so %w: %w",
      venue, oldID, symbol, *stop_loss, ErrProtectionLost, failure));
}

}  // namespace zelvor::broker
