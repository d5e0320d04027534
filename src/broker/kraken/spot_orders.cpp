// Kraken spot: entries and closes (AddOrder), the fill read-back, order states, cancels, the
// open orders, the protective stop-loss and take-profit orders, and the lookup of an entry by
// its client order id.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/kraken/common.h"
#include "broker/kraken/spot.h"
#include "broker/kraken/spot_internal.h"
#include "broker/risk.h"
#include "broker/spot.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace json = base::json;
using spotdetail::textOf;

namespace {

constexpr std::size_t kQueryOrdersChunk = 50;
// The venue lists closed orders this many at a time, the most recent first.
constexpr std::size_t kClosedOrdersPage = 50;

// The failure of an order, close or cancel, with net::ErrOutcomeUnknown added where the venue
// may hold what was asked: an answer that came back as a 5xx (unless it names only a rate
// limit, which the venue answers before taking a request), a 2xx or 3xx that could not be read,
// or a venue error saying the service could not vouch for the request. A transport failure
// arrives judged by the transport; nothing that failed before the request left is marked.
base::Error judgeKrakenSpotOrderFailure(const base::Error& err,
                                        const KrakenSpotConnector::answerSeen& seen) {
  if (!seen.answered) return err;
  if (seen.status >= 500) {
    const bool rateLimitOnly =
        !seen.errors.empty() &&
        std::all_of(seen.errors.begin(), seen.errors.end(), spotdetail::krakenSpotRateLimitError);
    return rateLimitOnly ? err : net::WithOutcomeUnknown(err);
  }
  if (seen.status >= 400) return err;
  if (seen.unreadable) return net::WithOutcomeUnknown(err);
  for (const std::string& e : seen.errors) {
    if (spotdetail::krakenSpotOutcomeUnknownError(e)) return net::WithOutcomeUnknown(err);
  }
  return err;
}

// The AddOrder result: the first "txid" and the description of the order.
struct krakenSpotAck {
  std::string txid;
  std::string descr;
};

base::Result<krakenSpotAck> decodeKrakenSpotAck(std::string_view raw) {
  auto obj = spotdetail::objectOf(raw);
  if (!obj) return base::Unexpected(obj.error());
  krakenSpotAck ack;
  if (const json::Value* ids = obj->Get("txid"); ids != nullptr && !ids->IsNull()) {
    if (!ids->IsArray()) return base::Unexpected(base::NewError("\"txid\" is not a list"));
    if (const json::Value* first = ids->At(0)) {
      auto s = first->StringView();
      if (!s) return base::Unexpected(base::NewError("\"txid\" holds a value that is not a text"));
      ack.txid = std::string(*s);
    }
  }
  auto descr = spotdetail::memberObject(*obj, "descr");
  if (!descr) return base::Unexpected(descr.error());
  ack.descr = textOf(*descr, "order");
  return ack;
}

// The rows of an object of orders keyed by id; each row must be an object.
base::Result<json::Value> orderRows(std::string_view raw, std::string_view member) {
  auto obj = spotdetail::objectOf(raw);
  if (!obj) return base::Unexpected(obj.error());
  base::Result<json::Value> rows =
      member.empty() ? std::move(*obj) : spotdetail::memberObject(*obj, member);
  if (!rows) return rows;
  for (const json::Value::Member& m : rows->Members()) {
    if (!m.value.IsObject()) {
      return base::Unexpected(base::Errorf("order %q is not a JSON object", m.key));
    }
  }
  return rows;
}

// Side and type as the contract names them; anything else is no order to guess at.
base::Result<void> checkKrakenSpotSideAndType(const OrderRequest& req) {
  const std::string side = base::ToLower(req.Side);
  if (side != kBuy && side != kSell) {
    return base::Unexpected(base::Errorf(
        "kraken_spot refuses an order with side %q: the side must be buy or sell", req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != kOrderTypeMarket && type != kOrderTypeLimit && type != kOrderTypeStopMarket &&
      type != kOrderTypeTakeProfitMarket) {
    return base::Unexpected(base::Errorf(
        "kraken_spot refuses an order of type %q: it takes market, limit, stop_market or "
        "take_profit_market",
        req.Type));
  }
  if (req.IsOptions()) {
    return base::Unexpected(base::NewError(
        "kraken_spot trades spot and margin pairs only; an options order is refused"));
  }
  return {};
}

}  // namespace

base::Result<std::string> KrakenSpotConnector::addOrder(const base::Context& ctx,
                                                        net::Values form) const {
  answerSeen seen;
  auto raw = doPrivate(ctx, "/0/private/AddOrder", std::move(form), &seen);
  if (!raw) return base::Unexpected(judgeKrakenSpotOrderFailure(raw.error(), seen));
  return std::move(*raw);
}

base::Result<OrderResult> KrakenSpotConnector::PlaceOrder(const base::Context& ctx,
                                                          const OrderRequest& req) {
  if (auto ok = checkKrakenSpotSideAndType(req); !ok) return base::Unexpected(ok.error());
  const std::string pair = normalizeKrakenSpotPair(req.Symbol);
  const bool limit = base::ToLower(req.Type) == kOrderTypeLimit;
  // No "oflags": a buy then pays its fee in the quote coin (the venue's default when buying), so
  // the volume bought arrives whole and its holding, stop and close need no fee taken off.
  net::Values form;
  form.Set("pair", pair);
  form.Set("type", base::ToLower(req.Side));
  form.Set("ordertype", limit ? "limit" : "market");
  form.Set("volume", formatKrakenSpotVolumeFor(ctx, req.Symbol, req.Quantity));
  if (limit && req.Price) form.Set("price", formatKrakenSpotPriceFor(ctx, req.Symbol, *req.Price));

  // An order that reduces a leg goes out as the leg was opened.
  auto leverage = req.ReduceOnly ? reducingLeverage(req.Symbol, req.Leverage)
                                 : leverageFor(req.Symbol, req.Leverage);
  if (!leverage) return base::Unexpected(leverage.error());
  if (*leverage > 1) {
    if (!req.ReduceOnly) {
      if (auto ok = checkLeverageAgainstOpen(ctx, req.Symbol, *leverage); !ok) {
        return base::Unexpected(ok.error());
      }
    }
    form.Set("leverage", formatKrakenSpotNumber(*leverage));
    if (req.ReduceOnly) form.Set("reduce_only", "true");
  }
  // The venue refuses a second order under a client order id while the first is open.
  if (const std::string clOrdID = krakenSpotClientOrderID(req.ClientOrderID); !clOrdID.empty()) {
    form.Set("cl_ord_id", clOrdID);
  }

  auto raw = addOrder(ctx, std::move(form));
  if (!raw) return base::Unexpected(raw.error());
  // From here the venue has taken the request: an answer without a readable id leaves an order
  // that may stand.
  auto ack = decodeKrakenSpotAck(*raw);
  if (!ack) {
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("parse order result: %w", ack.error())));
  }
  if (ack->txid.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("kraken_spot accepted the request but returned no order id (descr: %q); "
                     "refusing to report it as placed",
                     ack->descr)));
  }
  OrderResult res{.OrderID = ack->txid,
                  .ExchangeOrderID = ack->txid,
                  .Symbol = req.Symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = req.Quantity,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now(),
                  .Leverage = *leverage > 1 ? *leverage : 1.0};
  base::Error unknown =
      ApplyFillReadback(ctx, fillReadback_, &res, krakenOrderStatusLookup(*this), *clock_);
  // Taken by the venue, then named in no state it documents: read back, never sent again.
  if (unknown) return base::Unexpected(unknown);
  return res;
}

base::Result<OrderResult> KrakenSpotConnector::ClosePosition(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> KrakenSpotConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  // Coins bought without a leverage (also on a margin connection) are no margin position: they
  // are sold, as they were bought.
  if (!levered(symbol)) {
    if (!quantity || *quantity <= 0) {
      return base::Unexpected(base::Errorf(
          "kraken_spot cannot close %s on a spot connection without an explicit quantity: the "
          "venue reports no position for a spot holding, so the size must come from the "
          "caller's own record",
          symbol));
    }
    if (marginEnabled_ && !legLeverage(symbol)) {
      // A margin position on the pair (opened under another leverage setting, or by hand) makes
      // it unclear what this close is for: a plain sell would leave that position open.
      auto pos = GetPosition(ctx, symbol);
      if (!pos) {
        return base::Unexpected(base::Errorf(
            "kraken_spot cannot tell whether %s is held as coins or as a margin position: %w",
            symbol, BeforeOrderSent(pos.error())));
      }
      if (*pos) {
        return base::Unexpected(base::Errorf(
            "kraken_spot cannot close the %s margin position: no leverage above 1 resolves for "
            "the pair on this connection (its limit is %sx), so its orders buy and sell plain "
            "coins, and a plain sell would leave the position open; close it on the venue",
            symbol, formatKrakenSpotNumber(maxLeverage_)));
      }
    }
    return PlaceOrder(ctx, OrderRequest{.Symbol = symbol,
                                        .Side = std::string(kSell),
                                        .Type = std::string(kOrderTypeMarket),
                                        .Quantity = *quantity,
                                        // It reduces the leg: sent as the leg was bought.
                                        .ReduceOnly = true,
                                        .ClientOrderID = client_order_id});
  }
  auto pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  if (!*pos) return base::Unexpected(base::Wrapped("no position found", {ErrNothingToReduce}));
  const Position& p = **pos;
  // Without a leverage the venue would take the close for a plain spot trade: it would buy or
  // sell coins and leave the margin position open.
  auto leverage = reducingLeverage(symbol, p.Leverage);
  if (!leverage) return base::Unexpected(leverage.error());
  if (*leverage <= 1) {
    return base::Unexpected(base::Errorf(
        "kraken_spot cannot close the %s margin position: no leverage above 1 resolves for it "
        "(the position reads %sx and the connection's limit is %sx), and without one the venue "
        "would trade plain spot instead of closing it",
        symbol, formatKrakenSpotNumber(p.Leverage), formatKrakenSpotNumber(maxLeverage_)));
  }
  return PlaceOrder(ctx, OrderRequest{.Symbol = symbol,
                                      .Side = std::string(p.Side == kShort ? kBuy : kSell),
                                      .Type = std::string(kOrderTypeMarket),
                                      .Quantity = quantity ? *quantity : p.Quantity,
                                      .ReduceOnly = true,
                                      .Leverage = p.Leverage,
                                      .ClientOrderID = client_order_id});
}

base::Result<std::map<std::string, ExchangeOrderStatus>> KrakenSpotConnector::GetOrderStatuses(
    const base::Context& ctx, const std::vector<std::string>& order_ids) {
  std::map<std::string, ExchangeOrderStatus> out;
  for (std::size_t at = 0; at < order_ids.size(); at += kQueryOrdersChunk) {
    const std::size_t end = std::min(order_ids.size(), at + kQueryOrdersChunk);
    std::vector<std::string> chunk(order_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   order_ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto raw =
        doPrivate(ctx, "/0/private/QueryOrders", net::Values{{"txid", base::Join(chunk, ",")}});
    if (!raw) return base::Unexpected(raw.error());
    auto rows = orderRows(*raw, "");
    if (!rows) return base::Unexpected(base::Errorf("parse order status: %w", rows.error()));
    for (const std::string& id : chunk) {
      if (const json::Value* row = rows->Get(id)) out[id] = spotdetail::orderRowStatus(id, *row);
    }
  }
  return out;
}

base::Result<ExchangeOrderStatus> KrakenSpotConnector::GetOrderStatus(const base::Context& ctx,
                                                                      const std::string& order_id) {
  auto all = GetOrderStatuses(ctx, {order_id});
  if (!all) return base::Unexpected(all.error());
  auto it = all->find(order_id);
  if (it == all->end()) return base::Unexpected(base::NewError("order not found"));
  const std::string state = it->second.Status;
  return KnownOrderState("kraken_spot", std::move(it->second), state);
}

base::Result<void> KrakenSpotConnector::CancelOrder(const base::Context& ctx,
                                                    const std::string& order_id) {
  answerSeen seen;
  auto raw = doPrivate(ctx, "/0/private/CancelOrder", net::Values{{"txid", order_id}}, &seen);
  if (!raw) return base::Unexpected(judgeKrakenSpotOrderFailure(raw.error(), seen));
  return {};
}

base::Result<std::vector<Order>> KrakenSpotConnector::GetOpenOrders(const base::Context& ctx) {
  auto raw = doPrivate(ctx, "/0/private/OpenOrders", {});
  if (!raw) return base::Unexpected(raw.error());
  auto rows = orderRows(*raw, "open");
  if (!rows) return base::Unexpected(base::Errorf("parse open orders: %w", rows.error()));
  std::vector<Order> out;
  for (const json::Value::Member& m : rows->Members()) {
    json::Value descr = spotdetail::memberObject(m.value, "descr").value_or(json::Value::Object());
    const double filled = parseKrakenSpotFloat(textOf(m.value, "vol_exec"));
    out.push_back(Order{.OrderID = m.key,
                        .ExchangeOrderID = m.key,
                        .Symbol = denormalizeKrakenSpotPair(textOf(descr, "pair")),
                        .Side = base::ToLower(textOf(descr, "type")),
                        .OrderType = mapKrakenSpotOrderType(textOf(descr, "ordertype")),
                        .Quantity = parseKrakenSpotFloat(textOf(m.value, "vol")),
                        .FilledQty = filled,
                        .Price = parseKrakenSpotFloat(textOf(descr, "price")),
                        .ClientOrderID = textOf(m.value, "cl_ord_id"),
                        .Status = mapKrakenSpotOrderStatus(textOf(m.value, "status"), filled)});
  }
  return out;
}

base::Result<std::optional<ExchangeOrderStatus>> KrakenSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& /*symbol*/, const std::string& client_order_id) {
  const std::string id = krakenSpotClientOrderID(client_order_id);
  if (id.empty()) {
    return base::Unexpected(
        base::Errorf("kraken_spot: %q is not a client order id the venue takes", client_order_id));
  }
  // One list of orders asked for the id: the matching order, the rows listed and the venue's
  // count of orders under the query (-1 when it gives none).
  struct listing {
    std::optional<ExchangeOrderStatus> order;
    std::size_t listed = 0;
    std::int64_t count = -1;
  };
  auto findIn = [&](std::string_view path, std::string_view member) -> base::Result<listing> {
    auto raw = doPrivate(ctx, path, net::Values{{"cl_ord_id", id}});
    if (!raw) return base::Unexpected(raw.error());
    auto rows = orderRows(*raw, member);
    if (!rows) return base::Unexpected(rows.error());
    listing out{.listed = rows->Size()};
    if (auto obj = spotdetail::objectOf(*raw)) {
      if (const json::Value* count = obj->Get("count")) out.count = count->AsInt64().value_or(-1);
    }
    for (const json::Value::Member& m : rows->Members()) {
      if (textOf(m.value, "cl_ord_id") == id) {
        out.order = spotdetail::orderRowStatus(m.key, m.value);
        break;
      }
    }
    return out;
  };
  auto open = findIn("/0/private/OpenOrders", "open");
  if (!open) {
    return base::Unexpected(base::Errorf("kraken_spot: find order %s: %w", id, open.error()));
  }
  // A state nobody documents is no answer about what became of the order.
  auto known = [&](ExchangeOrderStatus st) -> base::Result<std::optional<ExchangeOrderStatus>> {
    const std::string state = st.Status;
    auto checked = KnownOrderState("kraken_spot", std::move(st), state);
    if (!checked) {
      return base::Unexpected(base::Errorf("kraken_spot: find order %s: %w", id, checked.error()));
    }
    return std::optional<ExchangeOrderStatus>(std::move(*checked));
  };
  if (open->order) return known(std::move(*open->order));
  auto closed = findIn("/0/private/ClosedOrders", "closed");
  if (!closed) {
    return base::Unexpected(base::Errorf("kraken_spot: find order %s: %w", id, closed.error()));
  }
  if (closed->order) return known(std::move(*closed->order));
  // The venue lists closed orders a page at a time: when it counts more than it listed, the
  // page may not reach back to the order, and its absence proves nothing.
  if (closed->count > static_cast<std::int64_t>(closed->listed)) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("kraken_spot: order %s is neither open nor among the %d closed orders "
                      "listed of the %d the venue counts, which may not reach back to it",
                      id, closed->listed, closed->count),
        {ErrCannotSayNone}));
  }
  // Without the venue's count, a full page says nothing of the orders past it.
  if (closed->count < 0 && closed->listed >= kClosedOrdersPage) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("kraken_spot: order %s is neither open nor among the %d closed orders of a "
                      "page that gives no count, which may not reach back to it",
                      id, closed->listed),
        {ErrCannotSayNone}));
  }
  return std::optional<ExchangeOrderStatus>();
}

// ---- protective orders ----

base::Result<std::string> KrakenSpotConnector::placeConditional(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::string_view ordertype,
                                                                double trigger, double quantity,
                                                                const std::string& client_id) {
  // A protective order of a margin position follows it; one of plain coins sells them.
  const bool margin = levered(symbol);
  std::string side(kSell);
  double size = quantity;
  std::optional<Position> position;
  bool positionRead = false;
  if (quantity <= 0) {
    if (!margin) return base::Unexpected(base::Errorf("%w: %s", ErrBlindVenueSizeRequired, symbol));
    auto pos = GetPosition(ctx, symbol);
    if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
    if (!*pos) return base::Unexpected(base::Errorf("no open position for %s", symbol));
    position = std::move(*pos);
    positionRead = true;
    size = position->Quantity;
    side = position->Side == kShort ? kBuy : kSell;
  }

  net::Values form;
  form.Set("pair", normalizeKrakenSpotPair(symbol));
  form.Set("ordertype", std::string(ordertype));
  form.Set("price", formatKrakenSpotPriceFor(ctx, symbol, trigger));
  form.Set("volume", formatKrakenSpotVolumeFor(ctx, symbol, size));
  if (margin) {
    if (!positionRead) {
      auto pos = GetPosition(ctx, symbol);
      if (!pos) {
        base::Logf(
            "[KRAKEN_SPOT] could not read the open %s position to match its leverage (%v); the "
            "protective order uses the resolved leverage",
            symbol, pos.error());
      } else if (*pos) {
        position = std::move(*pos);
        side = position->Side == kShort ? kBuy : kSell;
      }
    }
    auto leverage = reducingLeverage(symbol, position ? position->Leverage : 0);
    if (!leverage) return base::Unexpected(leverage.error());
    if (*leverage > 1) {
      form.Set("leverage", formatKrakenSpotNumber(*leverage));
      form.Set("reduce_only", "true");
    }
  }
  form.Set("type", side);
  // The program's own protective orders are known again by this mark, in the venue's free-text
  // form of at most 18 characters: whole, so that two stops never share one.
  form.Set("cl_ord_id", !client_id.empty() ? client_id
                                           : NewShortOwnConditionalClientOrderID(
                                                 ordertype == "take-profit" ? kOwnTakeProfitPrefix
                                                                            : kOwnStopPrefix));

  auto raw = addOrder(ctx, std::move(form));
  if (!raw) return base::Unexpected(raw.error());
  // The venue took the order: without a readable id it may stand, and the caller must look for
  // it (by its mark) rather than place another.
  auto ack = decodeKrakenSpotAck(*raw);
  if (!ack) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("kraken_spot: the %s on %s was taken but its ack did not parse: %w", ordertype,
                     symbol, ack.error())));
  }
  if (ack->txid.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "kraken_spot: the %s on %s was taken but the ack carried no txid", ordertype, symbol)));
  }
  return std::move(ack->txid);
}

base::Result<void> KrakenSpotConnector::SetStopLoss(const base::Context& ctx,
                                                    const std::string& symbol, double price) {
  auto id = placeConditional(ctx, symbol, "stop-loss", price, 0);
  if (!id) return base::Unexpected(id.error());
  return {};
}

base::Result<void> KrakenSpotConnector::SetTakeProfit(const base::Context& ctx,
                                                      const std::string& symbol, double price) {
  auto id = placeConditional(ctx, symbol, "take-profit", price, 0);
  if (!id) return base::Unexpected(id.error());
  return {};
}

base::Result<std::string> KrakenSpotConnector::SetStopLossSized(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                double stop_price,
                                                                double quantity) {
  return placeConditional(ctx, symbol, "stop-loss", stop_price, quantity);
}

// The engine's view of one pair's protective orders: the account's open stop-loss and
// take-profit orders on it, ours by their "sl-" and "tp-" client order ids. On spot a stop sells
// the coins of one holding and no take-profit rests; on margin the orders follow the position.
class krakenSpotProtection final : public StopMoveVenue {
 public:
  krakenSpotProtection(KrakenSpotConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = c.levered(symbol) ? ProtectionShape::kSeparateLegs
                                                                  : ProtectionShape::kHoldingStop,
                                       .sleep = SleepOn(c.clock_),
                                       .namesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto open = c_.GetOpenOrders(ctx);
    if (!open) return base::Unexpected(open.error());
    const std::string pair = normalizeKrakenSpotPair(symbol_);
    std::vector<ProtectiveOrder> out;
    for (const Order& o : *open) {
      const bool stop = o.OrderType == "stop-loss";
      if (normalizeKrakenSpotPair(o.Symbol) != pair || (!stop && o.OrderType != "take-profit")) {
        continue;
      }
      out.push_back(
          MarkedLeg(o.OrderID, o.ClientOrderID, stop, o.Price, o.Quantity - o.FilledQty, o.Side));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.CancelOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    if (p.Stop) {
      return c_.placeConditional(ctx, symbol_, "stop-loss", *p.Stop, p.Size, p.ClientOrderID);
    }
    if (Settings().shape == ProtectionShape::kHoldingStop) {
      return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
    }
    return c_.placeConditional(ctx, symbol_, "take-profit", p.TakeProfit.value_or(0), p.Size,
                               p.ClientOrderID);
  }
  // A margin position's side and mark; plain coins are long at the last price. A stop on the
  // wrong side of it would fire at once; what cannot be read leaves the level to the venue.
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    if (Settings().shape == ProtectionShape::kHoldingStop) {
      auto last = c_.lastPrice(ctx, symbol_);
      return ProtectedPosition{.Market = last ? *last : 0};
    }
    auto pos = c_.GetPosition(ctx, symbol_);
    if (!pos || !*pos) return ProtectedPosition{};
    return ProtectedPosition{.Short = (*pos)->Side == kShort, .Market = (*pos)->MarkPrice};
  }
  // The trigger goes out on the pair's tick and decimals.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double) override {
    return parseKrakenSpotFloat(c_.formatKrakenSpotPriceFor(ctx, symbol_, level));
  }

 private:
  KrakenSpotConnector& c_;
  const std::string symbol_;
};

base::Result<std::unique_ptr<StopMoveVenue>> KrakenSpotConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<krakenSpotProtection>(*this, symbol);
}

base::Result<void> KrakenSpotConnector::ModifyTPSL(const base::Context& ctx,
                                                   const std::string& symbol,
                                                   std::optional<double> take_profit,
                                                   std::optional<double> stop_loss) {
  if (!levered(symbol)) return SpotModifyTPSL(take_profit, stop_loss);
  // The very view the engine is given elsewhere, so that the two moves cannot drift apart.
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return base::Unexpected(venue.error());
  return WithoutStopID(ReportStopMove(MoveProtection(
      ctx, symbol, **venue, StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss})));
}

}  // namespace zelvor::broker::kraken
