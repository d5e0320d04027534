// Protective orders: close-position conditional orders at the venue, and the moving of the
// program's own stop and take-profit by cancel-then-place with re-arming of a refused level.

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/risk.h"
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

base::Result<std::string> BinanceConnector::placeConditional(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::string_view type,
                                                             std::string_view prefix, double price,
                                                             std::optional<Position>* held) {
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
  auto a = doSignedRequest(ctx, "POST", "/fapi/v1/algoOrder",
                           {{"algoType", "CONDITIONAL"},
                            {"closePosition", "true"},
                            {"symbol", sym},
                            {"side", side},
                            {"type", std::string(type)},
                            {"triggerPrice", trigger},
                            {"clientAlgoId", NewOwnConditionalClientOrderID(prefix)}});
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

BinanceConnector::StopMove BinanceConnector::modifyTPSL(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::optional<double> take_profit,
                                                        std::optional<double> stop_loss) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  if (!take_profit && !stop_loss) return {};
  auto rows = openOrders(ctx, sym);
  if (!rows) {
    return {"", base::Errorf("modify tp/sl on %s: read resting orders: %w", sym,
                             BeforeOrderSent(rows.error()))};
  }
  std::optional<Order> priorStop;
  std::optional<Order> priorTP;
  for (const Order& row : *rows) {
    if (!base::EqualFold(row.Symbol, sym)) continue;
    if (stop_loss && IsOwnStopClientOrderID(row.ClientOrderID)) {
      if (auto c = cancelAlgoOrder(ctx, row.OrderID); !c) {
        // A cancel without a verdict may have gone through: the old stop cannot be vouched for.
        if (net::IsOutcomeUnknown(c.error())) {
          return {"", base::Errorf("modify tp/sl on %s: cancel the resting stop %s (%s) got no "
                                   "verdict, so that stop may or may not still rest; nothing was "
                                   "placed: %w",
                                   sym, row.OrderID, row.ClientOrderID, c.error())};
        }
        return {row.OrderID,
                base::Errorf("modify tp/sl on %s: cancel the resting stop %s (%s) refused, the "
                             "previous stop still rests and nothing was placed: %w",
                             sym, row.OrderID, row.ClientOrderID, c.error())};
      }
      priorStop = row;
    } else if (take_profit && IsOwnTakeProfitClientOrderID(row.ClientOrderID)) {
      if (auto c = cancelAlgoOrder(ctx, row.OrderID); !c) {
        if (priorStop && priorStop->StopPrice <= 0) {
          return {"",
                  base::Errorf("%s: cancel the resting take-profit %s refused (%v) after the "
                               "stop %s had been cancelled, and that stop carried no trigger "
                               "price to re-arm at: %w",
                               sym, row.OrderID, c.error(), priorStop->OrderID, ErrProtectionLost)};
        }
        if (priorStop) {
          auto rearmed = placeConditional(ctx, sym, kStopMarket, kStopPrefix, priorStop->StopPrice);
          if (rearmed) {
            return {*rearmed,
                    base::Errorf("modify tp/sl on %s: cancel the resting take-profit %s refused, "
                                 "the stop was re-armed at %v and nothing new was placed: %w",
                                 sym, row.OrderID, priorStop->StopPrice, c.error())};
          }
          return {"", base::Errorf("%s: cancel the resting take-profit %s refused (%v) after the "
                                   "stop had been cancelled, and re-arming the stop at %v also "
                                   "failed (%v): %w",
                                   sym, row.OrderID, c.error(), priorStop->StopPrice,
                                   rearmed.error(), ErrProtectionLost)};
        }
        return {"", base::Errorf("modify tp/sl on %s: cancel the resting take-profit %s (%s) "
                                 "refused, the previous take-profit still rests and nothing was "
                                 "placed: %w",
                                 sym, row.OrderID, row.ClientOrderID, c.error())};
      }
      priorTP = row;
    }
  }

  std::string stopID;
  // The position the new stop was placed against also places the new take-profit.
  std::optional<Position> held;
  if (stop_loss) {
    auto placed = placeConditional(ctx, sym, kStopMarket, kStopPrefix, *stop_loss, &held);
    if (!placed) {
      if (priorStop && priorStop->StopPrice > 0) {
        auto rearmed = placeConditional(ctx, sym, kStopMarket, kStopPrefix, priorStop->StopPrice);
        if (rearmed) {
          return {*rearmed,
                  base::Errorf("%s: stop move to %v refused (%w); the previous stop at %v was "
                               "re-armed",
                               sym, *stop_loss, placed.error(), priorStop->StopPrice)};
        }
        return {"", base::Errorf("%s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the "
                                 "previous stop at %v was cancelled, the new stop at %v was "
                                 "refused (%v), and re-arming the previous level also failed "
                                 "(%v): %w",
                                 sym, priorStop->StopPrice, *stop_loss, placed.error(),
                                 rearmed.error(), ErrProtectionLost)};
      }
      if (priorStop) {
        // The cancelled stop's trigger did not read: there is no level to re-arm it at.
        return {"", base::Errorf("%s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the "
                                 "previous stop %s was cancelled and carried no trigger price to "
                                 "re-arm at, and the new stop at %v was refused (%v): %w",
                                 sym, priorStop->OrderID, *stop_loss, placed.error(),
                                 ErrProtectionLost)};
      }
      return {"", base::Errorf("set SL: %w", placed.error())};
    }
    stopID = *placed;
  }
  if (take_profit) {
    auto placed =
        placeConditional(ctx, sym, kTakeProfitMarket, kTakeProfitPrefix, *take_profit, &held);
    if (!placed) {
      if (priorTP && priorTP->StopPrice > 0) {
        auto rearmed =
            placeConditional(ctx, sym, kTakeProfitMarket, kTakeProfitPrefix, priorTP->StopPrice);
        if (rearmed) {
          return {stopID, base::Errorf("%s: take-profit move to %v refused (%w); the previous "
                                       "take-profit at %v was re-armed",
                                       sym, *take_profit, placed.error(), priorTP->StopPrice)};
        }
        return {stopID,
                base::NewError(base::Sprintf(
                    "%s: take-profit move failed -- the previous take-profit at %v was cancelled, "
                    "the new one at %v was refused (%v), and re-arming the previous level also "
                    "failed (%v)",
                    sym, priorTP->StopPrice, *take_profit, placed.error(), rearmed.error()))};
      }
      return {stopID, base::Errorf("set TP: %w", placed.error())};
    }
  }
  return {stopID, base::Error()};
}

base::Result<void> BinanceConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) {
  StopMove move = modifyTPSL(ctx, symbol, take_profit, stop_loss);
  if (!move.failure.IsNil()) return base::Unexpected(std::move(move.failure));
  return {};
}

base::Result<std::string> BinanceConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::optional<double> take_profit,
                                                                std::optional<double> stop_loss) {
  StopMove move = modifyTPSL(ctx, symbol, take_profit, stop_loss);
  if (!move.failure.IsNil()) return base::Unexpected(std::move(move.failure));
  return std::move(move.stopID);
}

}  // namespace zelvor::broker::binance
