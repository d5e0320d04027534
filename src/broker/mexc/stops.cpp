// The MEXC futures position stop order: one venue-side order per position that carries the
// stop-loss and the take-profit together, replaced as a whole on every move.

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "broker/stop_move.h"
#include "net/outcome.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

struct mexcStopPlaced {
  json::RawMessage ID;
  json::RawMessage OrderID;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &mexcStopPlaced::ID), json::Field("orderId", &mexcStopPlaced::OrderID));
};

std::string placedID(const mexcStopPlaced& p) {
  std::string id = mexcScalarString(p.ID.Text());
  return id.empty() ? mexcScalarString(p.OrderID.Text()) : id;
}

}  // namespace

std::string mexcStopIDFromPlace(std::string_view data) {
  if (auto list = json::Unmarshal<std::vector<mexcStopPlaced>>(data); list && !list->empty()) {
    return placedID(list->front());
  }
  if (auto one = json::Unmarshal<mexcStopPlaced>(data)) return placedID(*one);
  return mexcScalarString(data);
}

base::Result<std::vector<mexcStopOrder>> MEXCConnector::stopOrdersFor(
    const base::Context& ctx, std::string_view venueSymbol, std::string_view positionID) const {
  auto data = doRequest(ctx, "GET", "/api/v1/private/stoporder/list/orders",
                        {{"page_num", "1"}, {"page_size", "100"}}, std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("mexc stop orders: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<mexcStopOrder>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("mexc stop orders: failed to parse: %w", rows.error()));
  }
  std::vector<mexcStopOrder> out;
  for (mexcStopOrder& row : *rows) {
    if (!base::EqualFold(row.Symbol, venueSymbol) || row.State != 1) continue;
    if (!positionID.empty() && mexcScalarString(row.PositionID.Text()) != positionID) continue;
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<void> MEXCConnector::cancelStopOrder(const base::Context& ctx,
                                                  std::string_view stopOrderID) const {
  const std::string id(base::TrimSpace(stopOrderID));
  if (id.empty()) return {};
  json::Value entry = json::Value::Object();
  entry.Set("stopPlanOrderId", id);
  json::Value body = json::Value::Array();
  body.Push(std::move(entry));
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());
  auto r = doOrderRequest(ctx, "POST", "/api/v1/private/stoporder/cancel", {}, *text);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<std::string> MEXCConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> take_profit,
                                                             std::optional<double> stop_loss) {
  if (!take_profit && !stop_loss) return std::string();
  auto contract = Contract(ctx, symbol);
  if (!contract) return base::Unexpected(contract.error());
  auto pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(pos.error());
  if (!*pos) {
    return base::Unexpected(base::Errorf("mexc: no open position on %s to protect", symbol));
  }
  const Position& p = **pos;
  if (auto sized = mexcContracts(p.Quantity, *contract); !sized) {
    return base::Unexpected(
        base::Errorf("mexc: cannot size the protective leg on %s: %w", symbol, sized.error()));
  }
  const double size = contract->ContractSizeFloat();
  const std::int64_t vol = std::llround(p.Quantity / size);

  auto prior = stopOrdersFor(ctx, contract->Symbol, p.ExchangePositionID);
  if (!prior) return base::Unexpected(prior.error());
  // A move names one level or both; the one it leaves out stays where it rests.
  std::optional<double> sl = stop_loss;
  std::optional<double> tp = take_profit;
  for (const mexcStopOrder& row : *prior) {
    if (!sl && row.StopLossPrice > 0) sl = row.StopLossPrice;
    if (!tp && row.TakeProfitPrice > 0) tp = row.TakeProfitPrice;
  }

  // Both levels are put on the tick before anything is cancelled, so that a level the venue
  // cannot take never costs the position the stop it has.
  json::Value body = json::Value::Object();
  body.Set("lossTrend", 1);
  body.Set("positionId", p.ExchangePositionID);
  body.Set("profitTrend", 1);
  if (sl) {
    auto price = mexcRoundPrice(*sl, *contract);
    if (!price) return base::Unexpected(price.error());
    body.Set("stopLossPrice", *price);
  }
  if (tp) {
    auto price = mexcRoundPrice(*tp, *contract);
    if (!price) return base::Unexpected(price.error());
    body.Set("takeProfitPrice", *price);
  }
  body.Set("vol", vol);
  auto text = body.DumpSorted();
  if (!text) return base::Unexpected(text.error());

  // Whether an order carrying a stop-loss is surely gone: then a failed placement leaves the
  // position with no stop at the venue.
  bool stopCancelled = false;
  for (const mexcStopOrder& row : *prior) {
    auto c = cancelStopOrder(ctx, row.stopID());
    if (!c) {
      base::Logf(
          "[mexc] %s: cancelling the prior stop %s before replacing it failed: %v -- attempting "
          "the new one anyway; if the old one is not actually gone the venue will refuse this "
          "order too",
          symbol, row.stopID(), c.error());
      continue;
    }
    if (row.StopLossPrice > 0 && !row.stopID().empty()) stopCancelled = true;
  }

  auto data = doOrderRequest(ctx, "POST", "/api/v1/private/stoporder/place", {}, *text);
  if (!data) {
    if (stopCancelled) {
      return base::Unexpected(base::Errorf(
          "mexc set tp/sl %s: %w; the prior stop order was cancelled, so the position may have "
          "no stop at the venue: %w",
          symbol, data.error(), ErrProtectionLost));
    }
    return base::Unexpected(base::Errorf("mexc set tp/sl %s: %w", symbol, data.error()));
  }
  return mexcStopIDFromPlace(*data);
}

base::Result<void> MEXCConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

base::Result<void> MEXCConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                              double price) {
  return ModifyTPSL(ctx, symbol, std::nullopt, price);
}

base::Result<void> MEXCConnector::SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  return ModifyTPSL(ctx, symbol, price, std::nullopt);
}

base::Result<std::vector<std::string>> MEXCConnector::StopOrderIDs(const base::Context& ctx,
                                                                   std::string_view symbol) const {
  auto vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  auto rows = stopOrdersFor(ctx, *vs, "");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<std::string> ids;
  for (const mexcStopOrder& row : *rows) ids.push_back(row.stopID());
  return ids;
}

}  // namespace zelvor::broker::mexc
