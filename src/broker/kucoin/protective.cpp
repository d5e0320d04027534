// Protective orders of the KuCoin futures connector: a reduce-only market stop-loss and
// take-profit of the whole position, triggered on the mark price and marked as ours by their
// client ids, and their moves through the shared stop-move engine.

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "net/outcome.h"

namespace zelvor::broker::kucoin {

namespace json = base::json;

// The engine's view of one contract's protective orders on this connector: the contract's
// resting stop orders, ours by their "sl-" and "tp-" client ids, each reduce-only and sized to
// what the engine names (its position's share of the account's one position), else to all of it.
// Each goes out under the client id the engine names for it, and is listed and found by it
// (FindOrderByClientID reads stop orders as well).
class kuCoinStopMoveVenue final : public StopMoveVenue {
 public:
  kuCoinStopMoveVenue(KuCoinConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.verifyAttempts = c.o_.cancelVerify.attempts,
                                       .verifyPause = c.o_.cancelVerify.pause,
                                       .sleep = c.o_.sleep,
                                       .orders = "stop orders",
                                       .namesOrders = true,
                                       .sizesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto orders = c_.StopOrders(ctx, symbol_);
    if (!orders) return base::Unexpected(orders.error());
    // What each order closes, in the base coin: its contracts times the contract's multiplier.
    if (!contract_ && !orders->empty()) {
      auto contract = c_.Contract(ctx, symbol_);
      if (!contract) return base::Unexpected(contract.error());
      contract_ = std::move(*contract);
    }
    std::vector<ProtectiveOrder> out;
    for (const KuCoinStopOrder& o : *orders) {
      ProtectiveOrder p{.OrderID = o.ID(),
                        .ClientOrderID = o.ClientOid(),
                        .Size = kuCoinBaseUnits(o.Size(), *contract_),
                        .Side = base::ToLower(o.Side()),
                        .Own = o.IsOurStop() || o.IsOurTakeProfit()};
      (o.IsOurTakeProfit() ? p.TakeProfit : p.Stop) = o.StopPrice();
      out.push_back(std::move(p));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.CancelOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    return c_.placeConditional(ctx, p.Stop ? "sl" : "tp", symbol_,
                               p.Stop ? *p.Stop : p.TakeProfit.value_or(0), p.ClientOrderID,
                               p.Size);
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto leg = c_.protectiveLeg(ctx, symbol_);
    if (!leg) return base::Unexpected(leg.error());
    leg_ = std::move(*leg);
    return ProtectedPosition{.Short = leg_->side == "buy", .Market = leg_->row.MarkPrice};
  }
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double) override {
    if (!leg_) {
      if (auto p = Position(ctx); !p) return base::Unexpected(p.error());
    }
    // As placeConditional rounds it: a long's triggers down to the tick, a short's up.
    auto trigger = kuCoinRoundPrice(level, leg_->contract,
                                    leg_->side == "sell" ? kuCoinRoundDown : kuCoinRoundUp);
    if (!trigger) return base::Unexpected(trigger.error());
    return base::ParseFloat(*trigger);
  }

 private:
  KuCoinConnector& c_;
  const std::string symbol_;
  std::optional<KuCoinConnector::protectiveLegData> leg_;  // read once per move
  std::optional<KuCoinContract> contract_;                 // read once per view
};

base::Result<KuCoinConnector::protectiveLegData> KuCoinConnector::protectiveLeg(
    const base::Context& ctx, std::string_view symbol) const {
  auto sym = kuCoinPlatformSymbol(symbol);
  if (!sym) return base::Unexpected(sym.error());
  auto contract = Contract(ctx, *sym);
  if (!contract) return base::Unexpected(contract.error());
  auto row = PositionDetail(ctx, *sym);
  if (!row) return base::Unexpected(row.error());
  if (row->CurrentQty == 0) {
    return base::Unexpected(base::Errorf("no open position found for %s", *sym));
  }
  if (row->positionMode() == "hedge") {
    return base::Unexpected(base::Errorf(
        "kucoin: %s is held in Hedge Mode; this connector protects one-way positions only -- "
        "switch to One-Way Mode in KuCoin Futures settings",
        *sym));
  }
  protectiveLegData leg{.symbol = *sym, .row = *row, .contract = *contract};
  leg.side = row->CurrentQty < 0 ? "buy" : "sell";
  leg.contracts = row->CurrentQty < 0 ? -row->CurrentQty : row->CurrentQty;
  return leg;
}

base::Result<std::string> KuCoinConnector::placeConditional(const base::Context& ctx,
                                                            std::string_view kind,
                                                            std::string_view symbol, double price,
                                                            const std::string& clientOid,
                                                            double size) {
  auto leg = protectiveLeg(ctx, symbol);
  if (!leg) return base::Unexpected(BeforeOrderSent(leg.error()));
  // The caller's share of the position: another connection of the account may hold the rest,
  // which this order must never close.
  if (size > 0) {
    auto contracts = kuCoinContractsAtMost(size, leg->contract);
    if (!contracts) {
      return base::Unexpected(base::Errorf("kucoin: cannot size the %s on %s: %w", kind,
                                           leg->symbol, BeforeOrderSent(contracts.error())));
    }
    leg->contracts = *contracts;
  }
  auto code = KuCoinSymbol(leg->symbol);
  if (!code) return base::Unexpected(code.error());
  const bool stopLoss = kind == "sl";
  const bool isLong = leg->side == "sell";
  // A stop-loss triggers against the position, a take-profit with it; a long's triggers round
  // down to the tick and a short's up.
  const std::string stop = stopLoss == isLong ? "down" : "up";
  auto trigger = kuCoinRoundPrice(price, leg->contract, isLong ? kuCoinRoundDown : kuCoinRoundUp);
  if (!trigger) return base::Unexpected(trigger.error());

  const std::string prefix =
      stopLoss ? std::string(kOwnStopPrefix) : std::string(kOwnTakeProfitPrefix);
  json::Value body = json::Value::Object();
  body.Set("clientOid", clientOid.empty() ? NewOwnConditionalClientOrderID(prefix) : clientOid);
  body.Set("symbol", *code);
  body.Set("side", leg->side);
  body.Set("type", "market");
  body.Set("size", leg->contracts);
  body.Set("leverage", leverageFor(leg->symbol, &leg->row));
  body.Set("reduceOnly", true);
  body.Set("stop", stop);
  body.Set("stopPriceType", "MP");
  body.Set("stopPrice", *trigger);
  const std::string margin = leg->row.marginMode();
  if (margin == "cross") body.Set("marginMode", "CROSS");
  if (margin == "isolated") body.Set("marginMode", "ISOLATED");
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());

  auto data = doOrderRequest(ctx, "POST", "/api/v1/orders", "", *text);
  if (!data) return base::Unexpected(data.error());
  // Accepted: an answer that cannot be read leaves an order resting without a handle.
  auto ack = json::Parse(*data);
  if (!ack || !ack->IsObject()) {
    base::Error cause = ack ? base::NewError("the acknowledgement is not an object") : ack.error();
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("failed to parse stop order ack: %w", cause)));
  }
  std::string id;
  if (const json::Value* v = ack->Get("orderId"); v != nullptr) {
    id = std::string(v->StringView().value_or(v->NumberText().value_or("")));
  }
  if (id.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("kucoin accepted the %s but returned no orderId (response: %s)", kind,
                     truncateVenueBody(*data))));
  }
  return id;
}

base::Result<void> KuCoinConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  auto id = placeConditional(ctx, "sl", symbol, price);
  if (!id) return base::Unexpected(base::Errorf("SetStopLoss: %w", id.error()));
  return {};
}

base::Result<void> KuCoinConnector::SetTakeProfit(const base::Context& ctx,
                                                  const std::string& symbol, double price) {
  auto id = placeConditional(ctx, "tp", symbol, price);
  if (!id) return base::Unexpected(base::Errorf("SetTakeProfit: %w", id.error()));
  return {};
}

base::Result<std::unique_ptr<StopMoveVenue>> KuCoinConnector::ProtectiveOrders(
    const std::string& symbol) {
  auto sym = kuCoinPlatformSymbol(symbol);
  if (!sym) return base::Unexpected(sym.error());
  return std::make_unique<kuCoinStopMoveVenue>(*this, *sym);
}

StopMoveOutcome KuCoinConnector::modifyTPSL(const base::Context& ctx, const std::string& symbol,
                                            std::optional<double> take_profit,
                                            std::optional<double> stop_loss) {
  if (!take_profit && !stop_loss) return {};
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return {"", 0, venue.error()};
  return MoveProtection(ctx, *kuCoinPlatformSymbol(symbol), **venue,
                        StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss});
}

base::Result<std::string> KuCoinConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> take_profit,
                                                               std::optional<double> stop_loss) {
  return ReportStopMove(modifyTPSL(ctx, symbol, take_profit, stop_loss));
}

base::Result<void> KuCoinConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

}  // namespace zelvor::broker::kucoin
