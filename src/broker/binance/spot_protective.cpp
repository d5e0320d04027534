// The spot protective stop (a stop-limit sell under an own "sl-" client order id), its move
// through the one stop-move engine, and the cross-margin debt: what is owed in a coin and its
// repayment.

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/binance/internal.h"
#include "broker/binance/spot.h"
#include "broker/risk.h"
#include "broker/spot.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::binance {

namespace {

constexpr std::string_view kLogTag = "BINANCE_SPOT";

// The stop's limit lies this far below its trigger: once triggered the venue sells down to it.
const base::Rat kStopLimitFactor = base::Rat::Parse("0.995").value();

// The repaid amount's grid: the venue's 8 decimals.
const base::Rat kRepayUnit = base::Rat::Parse("0.00000001").value();

// The prices of a stop at trigger: the stop price and its limit, both on the tick grid (up).
struct stopPrices {
  std::string stop;
  std::string limit;
};

base::Result<stopPrices> stopPricesFor(double trigger, std::string_view tick) {
  auto stop = roundPriceToTick(trigger, tick, "SELL");
  if (!stop) return base::Unexpected(stop.error());
  auto t = binanceFloatRat(trigger);
  if (!t) return base::Unexpected(t.error());
  // Computed exactly before rounding: 27000 x 0.995 is 26865, not a hair above it.
  const base::Rat limit = *t * kStopLimitFactor;
  auto rounded = roundRatToTick(limit, limit.DecimalString(), tick, "SELL");
  if (!rounded) return base::Unexpected(rounded.error());
  return stopPrices{std::move(*stop), std::move(*rounded)};
}

// A venue amount as an exact number; unreadable text counts as 0.
base::Rat amountOf(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Rat();
  return binanceRat(text).value_or(base::Rat());
}

}  // namespace

base::Result<void> BinanceSpotConnector::SetStopLoss(const base::Context&, const std::string&,
                                                     double) {
  return base::Unexpected(ErrBlindVenueSizeRequired);
}

base::Result<void> BinanceSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                       double) {
  return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
}

base::Result<std::string> BinanceSpotConnector::SetStopLossSized(const base::Context& ctx,
                                                                 const std::string& symbol,
                                                                 double stop_price,
                                                                 double quantity) {
  return placeConditionalSell(ctx, CanonicalSymbol(symbol), stop_price, quantity);
}

base::Result<std::string> BinanceSpotConnector::placeConditionalSell(const base::Context& ctx,
                                                                     const std::string& symbol,
                                                                     double trigger,
                                                                     double quantity,
                                                                     const std::string& client_id) {
  auto f = filters(ctx, symbol);
  if (!f) return base::Unexpected(BeforeOrderSent(f.error()));
  auto prices = stopPricesFor(trigger, f->TickSize);
  if (!prices) return base::Unexpected(prices.error());
  auto sized = binanceSpotSizeFor(*f, capSellToFree(ctx, symbol, quantity), trigger);
  if (!sized) return base::Unexpected(sized.error());

  const std::string clientID =
      client_id.empty() ? NewOwnConditionalClientOrderID(kOwnStopPrefix) : client_id;
  std::map<std::string, std::string> params{
      {"side", "SELL"},         {"type", "STOP_LOSS_LIMIT"},   {"timeInForce", "GTC"},
      {"symbol", symbol},       {"quantity", *sized},          {"stopPrice", prices->stop},
      {"price", prices->limit}, {"newClientOrderId", clientID}};
  // The stop's sale repays the debt of a margin holding.
  if (marginEnabled_) params["sideEffectType"] = "AUTO_REPAY";

  auto a = rest_.doSignedRequest(ctx, "POST", orderPath(), std::move(params));
  if (!a) return base::Unexpected(a.error());
  if (auto ok = checkBinanceOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceSpotOrderAck>(a->body, "binance_spot: parse stop ack");
  if (o) return std::to_string(o->OrderID);

  // The venue took the stop but its id was not learnt: read it back under the id it was sent
  // with, so that the caller can still cancel it before a close. A close that cannot cancel it
  // would find the coins reserved. Not found at once proves nothing: the stop may still land.
  if (auto found = FindOrderByClientID(ctx, symbol, clientID); found && *found) {
    return (*found)->OrderID;
  }
  return base::Unexpected(net::WithOutcomeUnknown(
      base::Errorf("binance_spot: the stop-loss %s on %s was taken but its ack did not parse (%v)",
                   clientID, symbol, o.error())));
}

// The engine's view of one symbol's stops on this connector: its open orders, ours by their
// "sl-" client order id, each selling the coins of one holding.
class binanceSpotStopVenue final : public StopMoveVenue {
 public:
  binanceSpotStopVenue(BinanceSpotConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kHoldingStop,
                                       .sleep = SleepOn(c.clock_),
                                       .namesOrders = true}),
        c_(c),
        sym_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.openOrderRows(ctx, sym_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const binanceSpotOrderAck& row : *rows) {
      const double stop = parseFloat(row.StopPrice);
      const bool own = IsOwnStopClientOrderID(row.ClientOrderID);
      if (!own && !(stop > 0)) continue;
      // A stop-limit that met only part of the book rests on for what is left of it: that is
      // what it still sells.
      const double qty = parseFloat(row.OrigQty);
      const double filled = std::clamp(parseFloat(row.ExecutedQty), 0.0, qty);
      out.push_back(ProtectiveOrder{.OrderID = std::to_string(row.OrderID),
                                    .ClientOrderID = row.ClientOrderID,
                                    .Stop = stop,
                                    .Size = qty - filled,
                                    .Filled = filled,
                                    .Side = base::ToLower(row.Side),
                                    .Own = own});
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.CancelOrderForSymbol(ctx, sym_, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    if (!p.Stop) return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
    return c_.placeConditionalSell(ctx, sym_, *p.Stop, p.Size, p.ClientOrderID);
  }
  // A sell stop at or above the last price would fire at once; a price that cannot be read
  // leaves the level to the venue.
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto last = c_.lastPrice(ctx, sym_);
    return ProtectedPosition{.Market = last ? *last : 0};
  }
  // The filters judge the stop's prices and its size as well as the level.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double size) override {
    auto f = c_.filters(ctx, sym_);
    if (!f) return base::Unexpected(f.error());
    auto prices = stopPricesFor(level, f->TickSize);
    if (!prices) return base::Unexpected(prices.error());
    if (auto sized = binanceSpotSizeFor(*f, size, level); !sized) {
      return base::Unexpected(sized.error());
    }
    return base::ParseFloat(prices->stop);
  }

 private:
  BinanceSpotConnector& c_;
  const std::string sym_;
};

base::Result<std::unique_ptr<StopMoveVenue>> BinanceSpotConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<binanceSpotStopVenue>(*this, CanonicalSymbol(symbol));
}

base::Result<void> BinanceSpotConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                    std::optional<double> take_profit,
                                                    std::optional<double> stop_loss) {
  return SpotModifyTPSL(take_profit, stop_loss);
}

base::Result<double> BinanceSpotConnector::lastPrice(const base::Context& ctx,
                                                     const std::string& symbol) const {
  auto a = rest_.doRequest(ctx, "GET", "/api/v3/ticker/price", "symbol=" + net::QueryEscape(symbol),
                           std::nullopt);
  if (!a) return base::Unexpected(a.error());
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto t = decode<binanceSpotTicker>(a->body, "binance_spot: parse ticker");
  if (!t) return base::Unexpected(t.error());
  auto price = base::ParseFloat(base::TrimSpace(t->Price));
  if (!price || !(*price > 0)) {
    return base::Unexpected(base::Errorf("binance_spot: no price in the %s ticker", symbol));
  }
  return *price;
}

// --- cross-margin debt ---

namespace {

// The coin's row of the cross-margin account; none when the account holds no row for it.
base::Result<std::optional<binanceSpotAsset>> marginRow(const std::string& body,
                                                        const std::string& coin) {
  auto acct = decode<binanceMarginAccountResp>(body, "binance_spot: parse margin account");
  if (!acct) return base::Unexpected(acct.error());
  for (binanceSpotAsset& a : acct->UserAssets) {
    if (base::EqualFold(a.Asset, coin)) return std::optional<binanceSpotAsset>(std::move(a));
  }
  return std::optional<binanceSpotAsset>();
}

}  // namespace

base::Result<double> BinanceSpotConnector::AssetBorrowed(const base::Context& ctx,
                                                         const std::string& coin) {
  if (!marginEnabled_) return 0.0;
  auto body = accountBody(ctx);
  if (!body) return base::Unexpected(body.error());
  auto row = marginRow(*body, std::string(base::TrimSpace(coin)));
  if (!row) return base::Unexpected(row.error());
  if (!*row) return 0.0;
  return parseFloat((*row)->Borrowed) + parseFloat((*row)->Interest);
}

base::Result<double> BinanceSpotConnector::RepayBorrowed(const base::Context& ctx,
                                                         const std::string& coin) {
  if (!marginEnabled_) {
    return base::Unexpected(
        base::NewError("binance_spot: a cash connection has no margin debt to repay"));
  }
  const std::string asset = base::ToUpper(base::TrimSpace(coin));
  // Both amounts are taken exactly from the venue's texts: a debt summed in floating point
  // could come out a hair short and leave a remainder owed. Each is a read of its own, made
  // before anything is sent.
  auto readRow = [&](const std::string& what) -> base::Result<binanceSpotAsset> {
    auto body = accountBody(ctx);
    if (!body) {
      return base::Unexpected(base::Errorf("%s: %w", what, BeforeOrderSent(body.error())));
    }
    auto row = marginRow(*body, asset);
    if (!row) return base::Unexpected(base::Errorf("%s: %w", what, row.error()));
    return row->value_or(binanceSpotAsset{});
  };
  auto owed = readRow(base::Sprintf("binance_spot: read the %s debt", asset));
  if (!owed) return base::Unexpected(owed.error());
  const base::Rat debt = amountOf(owed->Borrowed) + amountOf(owed->Interest);
  if (debt.Sign() <= 0) return 0.0;
  auto held = readRow(base::Sprintf("binance_spot: read the free %s", asset));
  if (!held) return base::Unexpected(held.error());
  const base::Rat free = amountOf(held->Free);
  const base::Rat wanted = free < debt ? free : debt;
  auto amount = wanted.FloorToStep(kRepayUnit);
  if (!amount || amount->Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("binance_spot: %s debt %.8f but no free %s to repay it with", asset,
                     debt.ToDouble(), asset));
  }
  const std::string text = amount->FloatString(8);
  auto a = rest_.doSignedRequest(
      ctx, "POST", "/sapi/v1/margin/borrow-repay",
      {{"isIsolated", "FALSE"}, {"type", "REPAY"}, {"asset", asset}, {"amount", text}});
  if (!a) return base::Unexpected(base::Errorf("repay %s: %w", asset, a.error()));
  if (auto ok = checkBinanceOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(base::Errorf("repay %s %s: %w", text, asset, ok.error()));
  }
  return amount->ToDouble();
}

}  // namespace zelvor::broker::binance
