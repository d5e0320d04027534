// Protective orders of the Phemex connector: a reduce-only, close-on-trigger Stop (stop-loss)
// or MarketIfTouched (take-profit) for the whole position, triggered by the mark price and
// marked as ours by its client id, and their moves through the shared stop-move engine.

#include <map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/phemex/phemex.h"
#include "broker/risk.h"
#include "broker/stop_move.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

// The engine's view of one symbol's protective orders on this connector: its conditional
// orders, ours by their "sl-" and "tp-" client ids, each reduce-only and sized to what the engine
// names (its position's share of the account's one position), else to all of it. Each goes out
// under the client id the engine names for it, and is listed and found (FindOrderByClientID)
// under that id.
class phemexStopMoveVenue final : public StopMoveVenue {
 public:
  phemexStopMoveVenue(const PhemexConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.verifyAttempts = c.cancelVerify().attempts,
                                       .verifyPause = c.cancelVerify().pause,
                                       .sleep = SleepOn(c.readbackClock()),
                                       .namesOrders = true,
                                       .sizesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.ActiveOrders(ctx, symbol_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const PhemexActiveOrder& r : *rows) {
      if (!r.IsConditional()) continue;
      rows_[r.OrderID] = r;
      ProtectiveOrder p{.OrderID = r.OrderID,
                        .ClientOrderID = r.ClOrdID,
                        .Size = parsePhemexNumber(r.OrderQtyRq),
                        .Side = base::ToLower(r.Side),
                        .Own = r.IsOurStop() || r.IsOurTakeProfit()};
      (r.IsOurTakeProfit() ? p.TakeProfit : p.Stop) = r.TriggerPrice();
      out.push_back(std::move(p));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    // The listed row tells the position side to cancel on.
    auto it = rows_.find(order.OrderID);
    if (it != rows_.end()) return c_.cancelActiveRow(ctx, it->second);
    return c_.cancelActiveRow(
        ctx, PhemexActiveOrder{.OrderID = order.OrderID,
                               .Symbol = symbol_,
                               .OrdType = order.Stop ? "Stop" : "MarketIfTouched"});
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    return c_.placeConditional(ctx, symbol_, p.Stop ? "Stop" : "MarketIfTouched",
                               p.Stop ? kOwnStopPrefix : kOwnTakeProfitPrefix,
                               p.Stop ? *p.Stop : p.TakeProfit.value_or(0), p.ClientOrderID,
                               p.Size);
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto info = c_.getPhemexPositionInfo(ctx, symbol_);
    if (!info) return base::Unexpected(info.error());
    return ProtectedPosition{.Short = info->closeSide == "Buy", .Market = info->markPrice};
  }

 private:
  const PhemexConnector& c_;
  const std::string symbol_;
  std::map<std::string, PhemexActiveOrder> rows_;
};

struct conditionalAck {
  std::string orderID;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderID", &conditionalAck::orderID));
};

}  // namespace

base::Result<PhemexConnector::positionInfo> PhemexConnector::getPhemexPositionInfo(
    const base::Context& ctx, std::string_view symbol) const {
  auto data =
      doRequestWithRetry(ctx, "GET", "/g-accounts/positions", "currency=USDT", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("failed to get positions: %w", data.error()));
  auto parsed = json::Unmarshal<positionsData>(*data);
  if (!parsed) {
    return base::Unexpected(base::Errorf("failed to parse positions: %w", parsed.error()));
  }
  for (const PhemexPositionRow& r : parsed->positions) {
    if (r.Symbol != symbol || r.SizeRq.empty() || r.SizeRq == "0") continue;
    positionInfo info;
    info.posSide = !r.PosSide.empty() ? r.PosSide : (r.Side == "Buy" ? "Long" : "Short");
    info.closeSide = r.Side == "Buy" ? "Sell" : "Buy";
    info.size = r.SizeRq;
    info.markPrice = parsePhemexNumber(r.MarkPriceRp);
    return info;
  }
  return base::Unexpected(base::Errorf("no open position found for %s", symbol));
}

base::Result<std::string> PhemexConnector::placeConditional(
    const base::Context& ctx, std::string_view symbol, std::string_view ordType,
    std::string_view clOrdIDPrefix, double price, const std::string& clOrdID, double size) const {
  const std::string sym = normalizePhemexSymbol(symbol);
  auto info = getPhemexPositionInfo(ctx, sym);
  if (!info) {
    return base::Unexpected(base::Errorf(
        "%s: %w", clOrdIDPrefix == kOwnTakeProfitPrefix ? "SetTakeProfit" : "SetStopLoss",
        info.error()));
  }
  json::Value body = json::Value::Object();
  body.Set("clOrdID", clOrdID.empty() ? NewOwnConditionalClientOrderID(clOrdIDPrefix) : clOrdID);
  body.Set("closeOnTrigger", true);
  body.Set("ordType", std::string(ordType));
  // The caller's share of the position, where it names one (another connection of the account
  // may hold the rest, which this order must never close); else the whole position, in the
  // venue's own words for its size.
  body.Set("orderQtyRq", size > 0 ? formatPhemexNumber(size) : info->size);
  body.Set("posSide", info->posSide);
  body.Set("reduceOnly", true);
  body.Set("side", info->closeSide);
  body.Set("stopPxRp", formatPhemexNumber(price));
  body.Set("symbol", sym);
  body.Set("timeInForce", "GoodTillCancel");
  body.Set("triggerType", "ByMarkPrice");
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());

  auto data = doOrderRequest(ctx, "POST", "/g-orders", "", *text);
  if (!data) return base::Unexpected(data.error());
  if (data->empty()) return std::string();
  auto ack = json::Unmarshal<conditionalAck>(*data);
  if (!ack) {
    // Code 0 is the venue's word that the order rests; only its handle is missing.
    base::Logf(
        "[PHEMEX] %s: %s conditional accepted (code 0) but its ack did not decode (%v); the order "
        "rests without a handle on our side: %s",
        sym, ordType, ack.error(), truncateVenueBody(*data));
    return std::string();
  }
  return ack->orderID;
}

base::Result<void> PhemexConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  auto id = placeConditional(ctx, symbol, "Stop", kOwnStopPrefix, price);
  if (!id) return base::Unexpected(id.error());
  return {};
}

base::Result<void> PhemexConnector::SetTakeProfit(const base::Context& ctx,
                                                  const std::string& symbol, double price) {
  auto id = placeConditional(ctx, symbol, "MarketIfTouched", kOwnTakeProfitPrefix, price);
  if (!id) return base::Unexpected(id.error());
  return {};
}

base::Result<std::unique_ptr<StopMoveVenue>> PhemexConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<phemexStopMoveVenue>(*this, normalizePhemexSymbol(symbol));
}

StopMoveOutcome PhemexConnector::modifyTPSL(const base::Context& ctx, std::string_view symbol,
                                            std::optional<double> take_profit,
                                            std::optional<double> stop_loss) {
  if (!take_profit && !stop_loss) return {};
  const std::string sym = normalizePhemexSymbol(symbol);
  auto venue = ProtectiveOrders(sym);
  if (!venue) return StopMoveOutcome{.failure = venue.error()};
  return MoveProtection(ctx, sym, **venue,
                        StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss});
}

base::Result<std::string> PhemexConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> take_profit,
                                                               std::optional<double> stop_loss) {
  return ReportStopMove(modifyTPSL(ctx, symbol, take_profit, stop_loss));
}

base::Result<void> PhemexConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

}  // namespace zelvor::broker::phemex
