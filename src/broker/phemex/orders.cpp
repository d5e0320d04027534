// The order road of the Phemex connector: placing an order on the position side it belongs to,
// judging the acknowledgement, reading the fill back, closing, looking orders up (by id or by
// client order id), cancelling on either position side, and listing open orders.

#include <cmath>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/phemex/phemex.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

struct orderAck {
  std::string orderID;
  std::string ordStatus;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("orderID", &orderAck::orderID), json::Field("ordStatus", &orderAck::ordStatus));
};

struct orderHistoryData {
  std::vector<phemexOrderHistoryRow> rows;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("rows", &orderHistoryData::rows));
};

// Which position side an order acts on: an opening order names its own side, a reducing one
// the side it reduces.
std::string orderPosSide(std::string_view side, bool reduceOnly) {
  if (side == "sell") return reduceOnly ? "Long" : "Short";
  if (side == "buy") return reduceOnly ? "Short" : "Long";
  return "Long";
}

// The distinct, non-empty symbols of the rows, in row order.
std::vector<std::string> rowSymbols(const std::vector<PhemexPositionRow>& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const PhemexPositionRow& r : rows) {
    if (!r.Symbol.empty() && seen.insert(r.Symbol).second) out.push_back(r.Symbol);
  }
  return out;
}

ExchangeOrderStatus statusOfActiveRow(const PhemexActiveOrder& row) {
  ExchangeOrderStatus st;
  st.OrderID = row.OrderID;
  st.ExchangeOrderID = row.OrderID;
  st.Symbol = row.Symbol;
  st.Side = base::ToLower(row.Side);
  st.Type = base::ToLower(row.Type());
  st.Quantity = parsePhemexNumber(row.OrderQtyRq);
  st.FilledQty = parsePhemexNumber(row.CumQtyRq);
  st.RemainingQty = std::max(0.0, st.Quantity - st.FilledQty);
  st.Status = MapPhemexOrderStatus(row.OrdStatus);
  st.UpdatedAt = timeutil::Now();
  return st;
}

}  // namespace

double phemexAvgFillPrice(std::string_view cumValueRv, std::string_view cumQtyRq) {
  // Exact: in doubles the quotient writes 60000.01 as 60000.009999999995.
  return AveragePrice(ExactNumber(parsePhemexNumber(cumValueRv)),
                      ExactNumber(parsePhemexNumber(cumQtyRq)));
}

ExchangeOrderStatus phemexOrderStatusFromRow(const phemexOrderHistoryRow& row) {
  ExchangeOrderStatus st;
  st.OrderID = row.OrderID;
  st.ExchangeOrderID = row.OrderID;
  st.Symbol = row.Symbol;
  st.Side = base::ToLower(row.Side);
  st.Type = base::ToLower(row.OrdType);
  st.Quantity = parsePhemexNumber(row.OrderQtyRq);
  st.FilledQty = parsePhemexNumber(row.CumQtyRq);
  st.RemainingQty = parsePhemexNumber(row.LeavesQtyRq);
  st.AvgPrice = phemexAvgFillPrice(row.CumValueRv, row.CumQtyRq);
  st.Status = MapPhemexOrderStatus(row.OrdStatus);
  st.UpdatedAt = timeutil::Now();
  return st;
}

std::pair<std::string, std::string> phemexCancelPosSides(const PhemexActiveOrder& row) {
  if (!row.PosSide.empty()) {
    return {row.PosSide, base::EqualFold(row.PosSide, "Long") ? "Short" : "Long"};
  }
  const bool closing = row.IsConditional() || row.ReduceOnly || row.CloseOnTrigger;
  const bool buy = base::EqualFold(row.Side, "Buy");
  // A closing Buy reduces a short, an opening Buy adds to a long.
  if (closing == buy) return {"Short", "Long"};
  return {"Long", "Short"};
}

// ---- placing ----

base::Result<OrderResult> PhemexConnector::PlaceOrder(const base::Context& ctx,
                                                      const OrderRequest& req) {
  // A wrong order is worse than a refusal: side, type, size and price are checked before
  // anything is sent.
  const std::string side = base::ToLower(req.Side);
  if (side != "buy" && side != "sell") {
    return base::Unexpected(base::Errorf("phemex: unknown order side %q", req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != "market" && type != "limit") {
    return base::Unexpected(base::Errorf(
        "phemex: unknown order type %q; this connector places market and limit orders only",
        req.Type));
  }
  if (!(req.Quantity > 0) || !std::isfinite(req.Quantity)) {
    return base::Unexpected(
        base::Errorf("phemex: the order quantity must be above 0, not %v", req.Quantity));
  }
  const bool limit = type == "limit";
  if (limit && (!req.Price || !(*req.Price > 0) || !std::isfinite(*req.Price))) {
    return base::Unexpected(base::NewError("phemex: a limit order needs a price above 0"));
  }
  const std::string sym = normalizePhemexSymbol(req.Symbol);
  // The caller's id is stable for the signal, so a venue that sees it twice refuses the second.
  // Without one, "api-" and the clock's nanoseconds, kept strictly increasing so that two
  // orders in one clock tick never share an id.
  const std::string clOrdID =
      !req.ClientOrderID.empty() ? req.ClientOrderID : NewOwnConditionalClientOrderID("api-");

  json::Value body = json::Value::Object();
  body.Set("clOrdID", clOrdID);
  body.Set("orderQtyRq", formatPhemexNumber(req.Quantity));
  body.Set("ordType", limit ? "Limit" : "Market");
  body.Set("posSide", orderPosSide(side, req.ReduceOnly));
  if (limit) body.Set("priceRp", formatPhemexNumber(*req.Price));
  if (req.ReduceOnly) body.Set("reduceOnly", true);
  body.Set("side", phemexTitleCase(side));
  body.Set("symbol", sym);
  if (limit) body.Set("timeInForce", "GoodTillCancel");
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());

  auto data = doOrderRequest(ctx, "POST", "/g-orders", "", *text);
  if (!data) return base::Unexpected(data.error());
  // The venue answered code 0: whatever cannot be read of it, the order may stand.
  auto ack = json::Unmarshal<orderAck>(*data);
  if (!ack) {
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("failed to parse order result: %w", ack.error())));
  }
  if (!PhemexOrdStatusAccepted(ack->ordStatus)) {
    base::Error refused = PhemexOrdStatusError(ack->ordStatus, *data);
    // Only the venue's own words of refusal refuse; no status, or one it does not document,
    // is no verdict on an order the venue answered code 0 for: it may rest there.
    const std::string status = base::ToLower(base::TrimSpace(ack->ordStatus));
    if (status != "rejected" && status != "deactivated") refused = net::WithOutcomeUnknown(refused);
    return base::Unexpected(refused);
  }
  if (ack->orderID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("phemex accepted the order but returned no orderID (response: %s)",
                     truncateVenueBody(*data))));
  }

  OrderResult res;
  res.OrderID = ack->orderID;
  res.ExchangeOrderID = ack->orderID;
  res.Symbol = sym;
  res.Side = req.Side;
  res.Type = req.Type;
  res.Quantity = req.Quantity;
  res.Status = MapPhemexOrderStatus(ack->ordStatus);
  res.CreatedAt = timeutil::Now();
  base::Error unknown = ApplyFillReadback(
      ctx, fillReadback_, &res,
      [&](const base::Context& c,
          const std::string& id) -> base::Result<std::optional<ExchangeOrderStatus>> {
        auto st = orderStatusForSymbol(c, sym, id);
        if (!st) return base::Unexpected(st.error());
        return std::optional<ExchangeOrderStatus>(std::move(*st));
      },
      *clock_);
  // Named in a state the venue does not document: read back, never sent again.
  if (unknown) return base::Unexpected(unknown);
  return res;
}

base::Result<OrderResult> PhemexConnector::ClosePosition(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> PhemexConnector::ClosePositionNamed(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> quantity,
                                                              const std::string& client_order_id) {
  // A quantity that is not a finite amount above 0 is no close: a negative one is not turned
  // into a positive one.
  if (quantity && (!(*quantity > 0) || !std::isfinite(*quantity))) {
    return base::Unexpected(base::Errorf(
        "phemex: the close quantity must be a finite number above 0, got %v", *quantity));
  }
  const std::string sym = normalizePhemexSymbol(symbol);
  auto pos = GetPosition(ctx, sym);
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  if (!pos->has_value()) {
    return base::Unexpected(base::Wrapped("no position found", {ErrNothingToReduce}));
  }
  // The venue holds sizes signed on some rows; an order's size is always positive.
  double qty = quantity ? *quantity : std::fabs((*pos)->Quantity);
  if (quantity) {
    // A part of the position (a share of it) rarely falls on the product's quantity step, and
    // the venue refuses a size between two steps: the part closes the whole steps it holds.
    if (auto product = Product(ctx, sym); !product) {
      base::Logf(
          "[PHEMEX] the quantity step of %s could not be read (%v); the close of %v goes out "
          "unrounded for the venue to judge",
          sym, product.error(), *quantity);
    } else if (const base::Rat step = ExactNumber(product->QtyStepSize); step.Sign() > 0) {
      auto whole = ExactNumber(*quantity).FloorToStep(step);
      if (!whole || whole->Sign() <= 0) {
        return base::Unexpected(NewLocalSizeRefusal(base::Errorf(
            "phemex: a close of %v on %s is less than its quantity step %s; nothing was sent",
            *quantity, sym, product->QtyStepSize)));
      }
      qty = whole->ToDouble();
    }
  }
  OrderRequest req;
  req.Symbol = sym;
  req.Side = (*pos)->Side == "short" ? "buy" : "sell";
  req.Type = "market";
  req.Quantity = qty;
  req.ReduceOnly = true;
  req.ClientOrderID = client_order_id;
  return PlaceOrder(ctx, req);
}

// ---- looking up ----

base::Result<ExchangeOrderStatus> PhemexConnector::GetOrderStatus(const base::Context&,
                                                                  const std::string& order_id) {
  return base::Unexpected(
      base::Errorf("phemex cannot look up order %s without its symbol: /api-data/g-futures/orders "
                   "requires symbol= and answers 400 code 30000 without it",
                   order_id));
}

base::Result<ExchangeOrderStatus> PhemexConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  return orderStatusForSymbol(ctx, symbol, order_id);
}

base::Result<ExchangeOrderStatus> PhemexConnector::orderStatusForSymbol(
    const base::Context& ctx, std::string_view symbol, std::string_view orderID) const {
  const std::string sym = normalizePhemexSymbol(symbol);
  // Read by its id, in whatever state: the history pages only the newest orders.
  auto data = doRequestWithRetry(
      ctx, "GET", "/api-data/g-futures/orders/by-order-id",
      "symbol=" + net::QueryEscape(sym) + "&orderID=" + net::QueryEscape(orderID), std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto parsed = json::Unmarshal<orderHistoryData>(*data);
  if (!parsed) {
    return base::Unexpected(base::Errorf("failed to parse order status: %w", parsed.error()));
  }
  for (const phemexOrderHistoryRow& r : parsed->rows) {
    if (r.OrderID == orderID)
      return KnownOrderState("phemex", phemexOrderStatusFromRow(r), r.OrdStatus);
  }
  return base::Unexpected(base::NewError("order not found"));
}

base::Result<std::optional<ExchangeOrderStatus>> PhemexConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  if (base::TrimSpace(client_order_id).empty()) {
    return base::Unexpected(base::NewError("phemex: an empty client order id finds nothing"));
  }
  const std::string sym = normalizePhemexSymbol(symbol);
  // A resting order is listed as active; a filled or cancelled one is in the order history.
  auto active = ActiveOrders(ctx, sym);
  if (!active) return base::Unexpected(active.error());
  // A state nobody documents is no answer about what became of the order.
  auto known = [&](ExchangeOrderStatus st,
                   std::string_view state) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto checked = KnownOrderState("phemex", std::move(st), state);
    if (!checked) {
      return base::Unexpected(
          base::Errorf("phemex: find order %s: %w", client_order_id, checked.error()));
    }
    return std::optional<ExchangeOrderStatus>(std::move(*checked));
  };
  for (const PhemexActiveOrder& r : *active) {
    if (r.ClOrdID == client_order_id) return known(statusOfActiveRow(r), r.OrdStatus);
  }
  // A filled or cancelled one is read by its client id, in whatever state, however far back.
  auto data = doRequestWithRetry(
      ctx, "GET", "/api-data/g-futures/orders/by-order-id",
      "symbol=" + net::QueryEscape(sym) + "&clOrdID=" + net::QueryEscape(client_order_id),
      std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto parsed = json::Unmarshal<orderHistoryData>(*data);
  if (!parsed) {
    return base::Unexpected(base::Errorf("failed to parse order status: %w", parsed.error()));
  }
  // Newest first: an id used again names its latest order.
  for (const phemexOrderHistoryRow& r : parsed->rows) {
    if (r.ClOrdID == client_order_id) return known(phemexOrderStatusFromRow(r), r.OrdStatus);
  }
  return std::optional<ExchangeOrderStatus>();
}

// ---- cancelling ----

base::Result<void> PhemexConnector::cancelByQuery(const base::Context& ctx, std::string_view symbol,
                                                  std::string_view orderID,
                                                  std::string_view posSide) const {
  auto data = doOrderRequest(ctx, "DELETE", "/g-orders/cancel",
                             "symbol=" + net::QueryEscape(normalizePhemexSymbol(symbol)) +
                                 "&orderID=" + net::QueryEscape(orderID) +
                                 "&posSide=" + net::QueryEscape(posSide),
                             std::nullopt);
  if (!data) return base::Unexpected(data.error());
  return {};
}

base::Result<void> PhemexConnector::cancelActiveRow(const base::Context& ctx,
                                                    const PhemexActiveOrder& row) const {
  const auto [first, next] = phemexCancelPosSides(row);
  auto tried = cancelByQuery(ctx, row.Symbol, row.OrderID, first);
  if (tried) return {};
  if (ctx.Done()) return tried;
  auto second = cancelByQuery(ctx, row.Symbol, row.OrderID, next);
  if (second) return {};
  // A second try without a verdict may have cancelled the order: that is the outcome to report.
  if (net::IsOutcomeUnknown(second.error()) && !net::IsOutcomeUnknown(tried.error())) return second;
  return tried;
}

base::Result<void> PhemexConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         const std::string& order_id) {
  const std::string sym = normalizePhemexSymbol(symbol);
  auto rows = ActiveOrders(ctx, sym);
  if (!rows) {
    return base::Unexpected(
        BeforeOrderSent(base::Errorf("cancel %s: read active orders: %w", order_id, rows.error())));
  }
  for (const PhemexActiveOrder& r : *rows) {
    if (r.OrderID == order_id) return cancelActiveRow(ctx, r);
  }
  return cancelActiveRow(ctx, PhemexActiveOrder{.OrderID = order_id, .Symbol = sym});
}

base::Result<void> PhemexConnector::CancelOrder(const base::Context& ctx,
                                                const std::string& order_id) {
  auto rows = PositionRows(ctx);
  if (!rows) {
    return base::Unexpected(BeforeOrderSent(base::Errorf(
        "cancel %s: phemex needs the order's symbol and the position rows could not be read: %w",
        order_id, rows.error())));
  }
  const std::vector<std::string> symbols = rowSymbols(*rows);
  for (const std::string& sym : symbols) {
    auto active = ActiveOrders(ctx, sym);
    if (!active) {
      return base::Unexpected(BeforeOrderSent(
          base::Errorf("cancel %s: read active orders on %s: %w", order_id, sym, active.error())));
    }
    for (const PhemexActiveOrder& r : *active) {
      if (r.OrderID == order_id) return cancelActiveRow(ctx, r);
    }
  }
  return base::Unexpected(base::Errorf(
      "cancel %s: not found on any of the account's %d symbol(s); phemex cannot cancel by id "
      "without a symbol",
      order_id, symbols.size()));
}

// ---- listing ----

base::Result<std::vector<Order>> PhemexConnector::OpenOrdersForSymbol(const base::Context& ctx,
                                                                      const std::string& symbol) {
  auto rows = ActiveOrders(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  for (const PhemexActiveOrder& r : *rows) {
    Order o;
    o.OrderID = r.OrderID;
    o.ExchangeOrderID = r.OrderID;
    o.Symbol = r.Symbol;
    o.Side = base::ToLower(r.Side);
    o.OrderType = base::ToLower(r.Type());
    o.Quantity = parsePhemexNumber(r.OrderQtyRq);
    o.FilledQty = parsePhemexNumber(r.CumQtyRq);
    o.Price = parsePhemexNumber(r.PriceRp);
    o.StopPrice = r.TriggerPrice();
    o.Status = MapPhemexOrderStatus(r.OrdStatus);
    // Only our own protective orders are known to close: someone else's flag is not trusted.
    o.ReduceOnly = r.IsConditional() && (r.IsOurStop() || r.IsOurTakeProfit());
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<std::vector<Order>> PhemexConnector::GetOpenOrders(const base::Context& ctx) {
  auto rows = PositionRows(ctx);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  for (const std::string& sym : rowSymbols(*rows)) {
    auto orders = OpenOrdersForSymbol(ctx, sym);
    if (!orders)
      return base::Unexpected(base::Errorf("open orders on %s: %w", sym, orders.error()));
    out.insert(out.end(), orders->begin(), orders->end());
  }
  return out;
}

}  // namespace zelvor::broker::phemex
