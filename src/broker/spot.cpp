#include "broker/spot.h"

#include "base/format.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/rounding.h"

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

double FeeInCoin(std::span<const SpotFee> fees, std::string_view coin) {
  base::Rat sum;
  for (const SpotFee& fee : fees) {
    if (base::EqualFold(base::TrimSpace(fee.Coin), base::TrimSpace(coin))) {
      sum += ExactNumber(fee.Amount);
    }
  }
  return sum.Sign() > 0 ? sum.ToDouble() : 0;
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

base::Result<void> SpotModifyTPSL(std::optional<double> take_profit,
                                  std::optional<double> stop_loss) {
  if (take_profit) return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
  if (stop_loss) return base::Unexpected(ErrBlindVenueSizeRequired);
  return {};
}

double BuyFeeInCoin(const base::Context& ctx, const BuyFeeReads& reads,
                    const ReadbackClock& clock) {
  base::Error failure;
  for (int read = 1; read <= kBuyFeeReads; ++read) {
    base::Result<double> fee = reads.fee(ctx);
    if (fee) return *fee;
    failure = fee.error();
    if (read == kBuyFeeReads || !clock.Sleep(ctx, kBuyFeeReadPause)) break;
  }
  // Booking the whole fill would size the close and the stop above what arrived, and the
  // difference would come out of coins the user held before.
  base::Result<double> free = reads.free(ctx);
  if (free && *free > 0 && *free < reads.filled) {
    // Exact, so that the holding comes to the free balance to the last digit.
    auto filled = base::Rat::FromDouble(reads.filled);
    auto held = base::Rat::FromDouble(*free);
    const double fee = filled && held ? (*filled - *held).ToDouble() : reads.filled - *free;
    base::Logf(
        "[%s] could not read the fee of order %s on %s (%v); its holding is booked at the %v the "
        "account shows of the %v filled",
        reads.logTag, reads.orderID, reads.symbol, failure, *free, reads.filled);
    return fee;
  }
  // The account held the coin before (or cannot be read): what arrived cannot be told from it.
  // Taken at the most the venue charges, the holding is never above what arrived, and its close
  // never sells coins the user held before; at worst a sliver of the purchase stays.
  const double fee = reads.maxFeeRate > 0 ? reads.filled * reads.maxFeeRate : 0;
  base::Logf(
      "[%s] could not read the fee of order %s on %s (%v), and the account shows %v; its holding "
      "is booked at the %v filled less the most the venue charges (%v)",
      reads.logTag, reads.orderID, reads.symbol, failure,
      free ? base::Sprintf("%v free", *free) : base::Sprintf("nothing (%v)", free.error()),
      reads.filled, fee);
  return fee;
}

}  // namespace zelvor::broker
