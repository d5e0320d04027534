// Protective orders: close-position conditional orders at the venue, and the moving of the
// program's own stop and take-profit through the one stop-move engine.

#include <map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "broker/verdicts.h"
#include "net/outcome.h"

namespace zelvor::broker::binance {

namespace {

namespace json = base::json;

struct algoPlacement {
  std::int64_t AlgoID = 0;
  std::string AlgoStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("algoId", &algoPlacement::AlgoID),
                      json::Field("algoStatus", &algoPlacement::AlgoStatus));
};

constexpr std::string_view kStopMarket = "STOP_MARKET";
constexpr std::string_view kTakeProfitMarket = "TAKE_PROFIT_MARKET";
constexpr std::string_view kStopPrefix = "sl-";
constexpr std::string_view kTakeProfitPrefix = "tp-";

}  // namespace

base::Result<std::string> BinanceConnector::placeConditional(
    const base::Context& ctx, const std::string& symbol, std::string_view type,
    std::string_view prefix, double price, std::optional<Position>* held,
    const std::string& clientID, double size) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  const std::string kind = type == kTakeProfitMarket ? "take profit" : "stop loss";
  base::Result<std::optional<Position>> pos =
      held != nullptr && held->has_value() ? *held : GetPosition(ctx, sym);
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for %s: %w", kind, BeforeOrderSent(pos.error())));
  }
  if (held != nullptr) *held = *pos;
  if (!*pos) {
    return base::Unexpected(base::Errorf("%w: cannot set a %s on %s with no open position",
                                         ErrNothingToReduce, kind, sym));
  }
  const std::string side = (*pos)->Side == "short" ? "BUY" : "SELL";
  // A trigger the filters cannot round still goes out as given: the venue judges it.
  std::string trigger = base::FormatFloat(price, 'f', -1, 64);
  if (auto tick = tickSize(ctx, sym); tick) {
    if (auto rounded = roundPriceToTick(price, *tick, side); rounded) trigger = *rounded;
  }
  std::map<std::string, std::string> params{
      {"algoType", "CONDITIONAL"},
      {"symbol", sym},
      {"side", side},
      {"type", std::string(type)},
      {"triggerPrice", trigger},
      {"clientAlgoId",
       clientID.empty() ? NewOwnConditionalClientOrderID(prefix) : binanceClientOrderID(clientID)}};
  if (size > 0) {
    // The caller's share of the position: the account's one position may hold another
    // connection's too, which this order must never close.
    auto lot = lotSize(ctx, sym);
    if (!lot) {
      return base::Unexpected(
          base::Errorf("set %s: read the lot step: %w", kind, BeforeOrderSent(lot.error())));
    }
    auto qty = floorQuantityToStep(size, *lot);
    if (!qty) return base::Unexpected(base::Errorf("set %s: %w", kind, qty.error()));
    params["quantity"] = *qty;
    params["reduceOnly"] = "true";
  } else {
    params["closePosition"] = "true";
  }
  auto a = doSignedRequest(ctx, "POST", "/fapi/v1/algoOrder", std::move(params));
  if (!a) return base::Unexpected(base::Errorf("set %s: %w", kind, a.error()));
  if (auto ok = checkBinanceOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto placed = json::Unmarshal<algoPlacement>(a->body);
  if (!placed) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("set %s: parse algo order response: %w", kind, placed.error())));
  }
  if (!BinanceAlgoOrderStatusAccepted(placed->AlgoStatus)) {
    return base::Unexpected(binanceStatusFailure(placed->AlgoStatus, a->body));
  }
  const std::string id = std::to_string(placed->AlgoID);
  trackOrder(id, sym);
  trackAlgoOrder(id);
  return id;
}

base::Result<void> BinanceConnector::SetStopLoss(const base::Context& ctx,
                                                 const std::string& symbol, double price) {
  auto id = placeConditional(ctx, symbol, kStopMarket, kStopPrefix, price);
  if (!id) return base::Unexpected(id.error());
  return {};
}

base::Result<void> BinanceConnector::SetTakeProfit(const base::Context& ctx,
                                                   const std::string& symbol, double price) {
  auto id = placeConditional(ctx, symbol, kTakeProfitMarket, kTakeProfitPrefix, price);
  if (!id) return base::Unexpected(id.error());
  return {};
}

namespace {

// The engine's view of one symbol's protective orders on this connector: its open orders,
// conditional ones included, ours by their "sl-" and "tp-" client ids. Each goes out under the
// client id the engine names for it ("clientAlgoId"), and is listed and found
// (FindOrderByClientID) under that id; sized to what the engine names (reduce-only), so that it
// closes no more than its own position's share, else closing the whole position.
class binanceStopMoveVenue final : public StopMoveVenue {
 public:
  binanceStopMoveVenue(BinanceConnector& c, std::string symbol, StopMoveSettings settings)
      : StopMoveVenue(std::move(settings)), c_(c), sym_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.openOrders(ctx, sym_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const Order& row : *rows) {
      if (!base::EqualFold(row.Symbol, sym_) || !(row.StopPrice > 0)) continue;
      const bool tp = IsOwnTakeProfitClientOrderID(row.ClientOrderID) ||
                      base::ToLower(row.OrderType).find("take_profit") != std::string::npos;
      ProtectiveOrder p{.OrderID = row.OrderID,
                        .ClientOrderID = row.ClientOrderID,
                        .Size = row.Quantity,
                        .Side = row.Side,
                        .Own = IsOwnStopClientOrderID(row.ClientOrderID) ||
                               IsOwnTakeProfitClientOrderID(row.ClientOrderID)};
      (tp ? p.TakeProfit : p.Stop) = row.StopPrice;
      out.push_back(std::move(p));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    if (c_.isAlgoOrder(order.OrderID)) return c_.cancelAlgoOrder(ctx, order.OrderID);
    return c_.CancelOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    // Every level of one move is placed against the position read for it.
    if (p.Stop) {
      return c_.placeConditional(ctx, sym_, kStopMarket, kStopPrefix, *p.Stop, &held_,
                                 p.ClientOrderID, p.Size);
    }
    return c_.placeConditional(ctx, sym_, kTakeProfitMarket, kTakeProfitPrefix,
                               p.TakeProfit.value_or(0), &held_, p.ClientOrderID, p.Size);
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto pos = c_.GetPosition(ctx, sym_);
    if (!pos) return base::Unexpected(base::Errorf("get position: %w", pos.error()));
    if (!*pos) {
      return base::Unexpected(base::Errorf(
          "%w: cannot move the protection of %s with no open position", ErrNothingToReduce, sym_));
    }
    held_ = *pos;
    short_ = (*pos)->Side == kShort;
    return ProtectedPosition{.Short = short_, .Market = (*pos)->MarkPrice};
  }
  // As placeConditional rounds it: a long's trigger up to a tick, a short's down; a tick that
  // cannot be read leaves the level as given, for the venue to judge.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double) override {
    auto tick = c_.tickSize(ctx, sym_);
    if (!tick) return level;
    auto rounded = roundPriceToTick(level, *tick, short_ ? "BUY" : "SELL");
    if (!rounded) return level;
    return base::ParseFloat(*rounded);
  }

 private:
  BinanceConnector& c_;
  const std::string sym_;
  bool short_ = false;
  std::optional<broker::Position> held_;  // the position of this move, once read
};

}  // namespace

BinanceOption WithBinanceStopMoveSleep(base::SleepFunc sleep) {
  return [sleep = std::move(sleep)](BinanceConnector& c) { c.stopMoveSleep_ = sleep; };
}

base::Result<std::unique_ptr<StopMoveVenue>> BinanceConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<binanceStopMoveVenue>(
      *this, normalizeBinanceSymbol(symbol),
      StopMoveSettings{.sleep = stopMoveSleep_, .namesOrders = true, .sizesOrders = true});
}

StopMoveOutcome BinanceConnector::modifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  auto venue = ProtectiveOrders(sym);
  if (!venue) return StopMoveOutcome{.failure = venue.error()};
  return MoveProtection(ctx, sym, **venue,
                        StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss});
}

base::Result<void> BinanceConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

base::Result<std::string> BinanceConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::optional<double> take_profit,
                                                                std::optional<double> stop_loss) {
  return ReportStopMove(modifyTPSL(ctx, symbol, take_profit, stop_loss));
}

}  // namespace zelvor::broker::binance
