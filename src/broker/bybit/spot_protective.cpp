// The Bybit spot protective stop (a conditional market sell under an own "sl-" orderLinkId),
// its move through the one stop-move engine, and spot margin: the saved leverage of a symbol, the
// account's one spot-margin leverage brought to it before a levered buy, what the account owes, and
// the leverages a pair offers.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/bybit/internal.h"
#include "broker/bybit/spot.h"
#include "broker/risk.h"
#include "broker/spot.h"
#include "broker/stop_move.h"
#include "net/outcome.h"

namespace zelvor::broker::bybit {

namespace {

namespace json = base::json;

struct spotMarginStateWire {
  std::string SpotLeverage, SpotMarginMode, EffectiveLeverage;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("spotLeverage", &spotMarginStateWire::SpotLeverage),
                      json::Field("spotMarginMode", &spotMarginStateWire::SpotMarginMode),
                      json::Field("effectiveLeverage", &spotMarginStateWire::EffectiveLeverage));
};

// "map[BTC:0.1 USDT:12.5]": the owed coins in ascending order.
std::string owedText(const std::map<std::string, double>& owed) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [coin, amount] : owed) {
    if (!first) out += " ";
    first = false;
    out += base::Sprintf("%s:%v", coin, amount);
  }
  return out + "]";
}

}  // namespace

std::string bybitSpotLeverageKey(std::string_view symbol) {
  std::string out;
  for (char c : base::ToUpper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string formatBybitSpotLeverage(double leverage) {
  if (leverage == std::floor(leverage) && std::isfinite(leverage)) {
    return base::FormatFloat(leverage, 'f', 0);
  }
  std::string out = base::Sprintf("%.2f", leverage);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

BybitSpotOption WithBybitSpotMargin(bool enabled, double maxLeverage,
                                    const std::map<std::string, double>& leverageBySymbol) {
  return [enabled, maxLeverage, leverageBySymbol](BybitSpotConnector& c) {
    c.marginEnabled_ = enabled;
    c.maxLeverage_ = maxLeverage;
    c.leverages_.clear();
    for (const auto& [symbol, leverage] : leverageBySymbol) {
      if (leverage > 0) c.leverages_[bybitSpotLeverageKey(symbol)] = leverage;
    }
  };
}

// ---- the protective stop ----

base::Result<void> BybitSpotConnector::SetStopLoss(const base::Context&, const std::string&,
                                                   double) {
  return base::Unexpected(ErrBlindVenueSizeRequired);
}

base::Result<void> BybitSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                     double) {
  return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
}

base::Result<std::string> BybitSpotConnector::SetStopLossSized(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               double stop_price, double quantity) {
  return placeConditionalSell(ctx, bybitSpotSymbol(symbol), stop_price, quantity);
}

base::Result<std::string> BybitSpotConnector::stopTrigger(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          double trigger) {
  std::string tick;
  if (auto inst = Instrument(ctx, symbol); inst) {
    tick = inst->TickSize;
  } else {
    base::Logf("[BYBIT_SPOT] instrument lookup for %s failed (%v); sending trigger unrounded",
               symbol, inst.error());
  }
  // Down to the tick, as for a long position: the stop fires no later than asked.
  return bybitRoundPriceForSide(trigger, tick, kLong, "stop-loss trigger");
}

base::Result<std::string> BybitSpotConnector::placeConditionalSell(const base::Context& ctx,
                                                                   const std::string& symbol,
                                                                   double trigger, double quantity,
                                                                   const std::string& link_id) {
  auto triggerText = stopTrigger(ctx, symbol, trigger);
  if (!triggerText) return base::Unexpected(triggerText.error());
  // The caller's holding, not placed on the step. The buy's fee was taken in the bought coin,
  // so a wallet a little short of the holding gets a stop for what it holds: a larger one is
  // refused, at placement or when it triggers.
  if (auto given = bybitRoundQtyDown(quantity, ""); !given) return base::Unexpected(given.error());
  auto qty = bybitRoundQtyDown(
      CapSellToFree("BYBIT_SPOT", symbol, quantity, AssetBalance(ctx, bybitSpotBaseCoin(symbol))),
      "");
  if (!qty) return base::Unexpected(qty.error());
  const std::string linkID =
      link_id.empty() ? NewOwnConditionalClientOrderID(kOwnStopPrefix) : link_id;
  const std::string body = jsonObject({{"category", jsonString("spot")},
                                       {"symbol", jsonString(symbol)},
                                       {"side", jsonString("Sell")},
                                       {"orderType", jsonString("Market")},
                                       {"qty", jsonString(*qty)},
                                       {"orderFilter", jsonString("StopOrder")},
                                       // 2: the venue's code for a trigger on a falling price.
                                       {"triggerDirection", "2"},
                                       {"triggerPrice", jsonString(*triggerText)},
                                       {"orderLinkId", jsonString(linkID)}});
  auto raw = doRequestWithRetry(ctx, "POST", "/v5/order/create", "", body, BybitCall::kOrder);
  if (!raw) return base::Unexpected(raw.error());
  auto ack = json::Unmarshal<bybitOrderAck>(*raw);
  if (ack && !ack->OrderID.empty()) return ack->OrderID;

  // The venue took the stop (retCode 0) but its id was not learnt: read it back under the link
  // id it was sent with, so that the caller can still cancel it before a close. Not found at
  // once proves nothing: the stop may still land.
  if (auto found = FindOrderByClientID(ctx, symbol, linkID); found && *found) {
    return (*found)->OrderID;
  }
  const base::Error why = ack ? base::NewError("no orderId in the ack") : ack.error();
  return base::Unexpected(net::WithOutcomeUnknown(
      base::Errorf("bybit_spot: the stop-loss %s on %s was taken but its ack did not parse (%v)",
                   linkID, symbol, why)));
}

// The engine's view of one symbol's stops on this connector: its open orders, plain and
// conditional, ours by their "sl-" link id, each selling the coins of one holding.
class bybitSpotStopVenue final : public StopMoveVenue {
 public:
  bybitSpotStopVenue(BybitSpotConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kHoldingStop,
                                       .sleep = SleepOn(c.clock_),
                                       .namesOrders = true}),
        c_(c),
        sym_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.openOrderRows(ctx, sym_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const BybitOrderRow& row : *rows) {
      const double trigger = bybitFloat(row.TriggerPrice);
      if (!row.IsOurStop() && !(trigger > 0)) continue;
      // What a stop that filled a part still sells is what is left of it.
      const double qty = bybitFloat(row.Qty);
      const double filled = std::clamp(bybitFloat(row.CumExecQty), 0.0, qty);
      out.push_back(ProtectiveOrder{.OrderID = row.OrderID,
                                    .ClientOrderID = row.OrderLinkID,
                                    .Stop = trigger,
                                    .Size = qty - filled,
                                    .Filled = filled,
                                    .Side = base::ToLower(row.Side),
                                    .Own = row.IsOurStop()});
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
    auto t = c_.ticker(ctx, sym_);
    return ProtectedPosition{.Market = t ? bybitFloat(t->LastPrice) : 0};
  }
  // The trigger is the one thing the venue's tick can refuse.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double) override {
    auto trigger = c_.stopTrigger(ctx, sym_, level);
    if (!trigger) return base::Unexpected(trigger.error());
    return base::ParseFloat(*trigger);
  }

 private:
  BybitSpotConnector& c_;
  const std::string sym_;
};

base::Result<std::unique_ptr<StopMoveVenue>> BybitSpotConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<bybitSpotStopVenue>(*this, bybitSpotSymbol(symbol));
}

base::Result<void> BybitSpotConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                  std::optional<double> take_profit,
                                                  std::optional<double> stop_loss) {
  return SpotModifyTPSL(take_profit, stop_loss);
}

// ---- spot margin ----

base::Result<double> BybitSpotConnector::leverageFor(const std::string& symbol) const {
  if (!marginEnabled_) return 0.0;
  auto it = leverages_.find(bybitSpotLeverageKey(symbol));
  if (it == leverages_.end()) return 0.0;
  const double saved = it->second;
  // An infinity would be set on the whole account as the text "+Inf".
  if (!std::isfinite(saved)) {
    return base::Unexpected(base::Errorf(
        "a saved leverage of %v for %s is not a finite number; set it again in the desktop "
        "settings",
        saved, symbol));
  }
  if (saved <= 1) return 0.0;
  if (maxLeverage_ > 1 && saved > maxLeverage_) {
    return base::Unexpected(base::Errorf(
        "saved leverage %sx for %s is above this connection's %sx limit; lower it in the desktop "
        "settings or raise the limit in the web app",
        formatBybitSpotLeverage(saved), symbol, formatBybitSpotLeverage(maxLeverage_)));
  }
  return saved;
}

base::Result<void> BybitSpotConnector::ensureSpotMarginLeverage(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                double leverage) {
  auto state = SpotMarginState(ctx);
  if (!state) {
    return base::Unexpected(
        base::Errorf("cannot read the spot-margin state before a levered entry on %s: %w", symbol,
                     state.error()));
  }
  if (!state->Enabled) {
    return base::Unexpected(base::Errorf(
        "spot margin is switched off on this Bybit account; switch it on at bybit first, then a "
        "saved leverage for %s takes effect",
        symbol));
  }
  if (state->Leverage == leverage) return {};
  // The leverage is the whole account's: changing it under a debt would change the terms of
  // positions already open.
  auto owed = BorrowedCoins(ctx);
  if (!owed) {
    return base::Unexpected(base::Errorf(
        "cannot confirm what the account owes before changing its leverage: %w", owed.error()));
  }
  const std::string at = formatBybitSpotLeverage(state->Leverage);
  const std::string want = formatBybitSpotLeverage(leverage);
  if (!owed->empty()) {
    return base::Unexpected(base::Errorf(
        "%w: the account is at %sx and owes %s; this order is %sx. Close the open margin "
        "position or set your saved leverage for %s to %sx",
        ErrLeverageMismatch, at, owedText(*owed), want, symbol, at));
  }
  if (auto set = SetSpotMarginLeverage(ctx, leverage); !set) {
    return base::Unexpected(base::Errorf(
        "could not set the account's spot-margin leverage to %sx: %w", want, set.error()));
  }
  auto again = SpotMarginState(ctx);
  if (!again || again->Leverage != leverage) {
    return base::Unexpected(base::Errorf(
        "the account's spot-margin leverage did not become %sx after setting it; no order was "
        "sent",
        want));
  }
  return {};
}

base::Result<BybitSpotMarginState> BybitSpotConnector::SpotMarginState(const base::Context& ctx) {
  auto raw = doRequestWithRetry(ctx, "GET", "/v5/spot-margin-trade/state", "", std::nullopt);
  if (!raw) return base::Unexpected(raw.error());
  auto wire = json::Unmarshal<spotMarginStateWire>(*raw);
  if (!wire) {
    return base::Unexpected(
        base::Errorf("bybit_spot: failed to parse spot-margin state: %w (body %s)", wire.error(),
                     truncateVenueBody(*raw)));
  }
  return BybitSpotMarginState{.Enabled = base::TrimSpace(wire->SpotMarginMode) == "1",
                              .Leverage = bybitFloat(wire->SpotLeverage),
                              .Effective = bybitFloat(wire->EffectiveLeverage)};
}

base::Result<void> BybitSpotConnector::SetSpotMarginLeverage(const base::Context& ctx,
                                                             double leverage) {
  const std::string body =
      jsonObject({{"leverage", jsonString(formatBybitSpotLeverage(leverage))}});
  auto r = doRequestWithRetry(ctx, "POST", "/v5/spot-margin-trade/set-leverage", "", body);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<std::map<std::string, double>> BybitSpotConnector::BorrowedCoins(
    const base::Context& ctx) {
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  std::map<std::string, double> owed;
  for (const BybitCoin& c : w->Coin) {
    if (double amount = bybitFloat(c.BorrowAmount); amount > 0) {
      owed[base::ToUpper(c.Coin)] = amount;
    }
  }
  return owed;
}

base::Result<std::vector<BybitSpotCoinRow>> BybitSpotConnector::CoinRows(const base::Context& ctx) {
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  std::vector<BybitSpotCoinRow> out;
  for (const BybitCoin& c : w->Coin) {
    const double held = bybitFloat(c.WalletBalance);
    const double borrowed = bybitFloat(c.BorrowAmount);
    if (held == 0 && borrowed == 0) continue;
    out.push_back(
        BybitSpotCoinRow{.Coin = base::ToUpper(c.Coin), .Wallet = held, .Borrowed = borrowed});
  }
  return out;
}

base::Result<std::vector<double>> BybitSpotConnector::LeverageOptions(const base::Context& ctx,
                                                                      const std::string& symbol) {
  const std::string key = bybitSpotLeverageKey(symbol);
  // Asked afresh: whether the venue lends on a pair can change, and the cache keeps rules only.
  auto rows = spotInstrumentRows(ctx, key);
  if (!rows) return base::Unexpected(rows.error());
  for (const bybitSpotInstrumentRow& row : *rows) {
    if (!base::EqualFold(row.Symbol, key)) continue;
    const std::string_view margin = base::TrimSpace(row.MarginTrading);
    if (margin.empty() || base::EqualFold(margin, "none")) return std::vector<double>();
    return std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10};
  }
  return base::Unexpected(base::Errorf("bybit lists no spot pair %s", key));
}

}  // namespace zelvor::broker::bybit
