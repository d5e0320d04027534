// The order side of the KuCoin futures connector: placement in whole contracts with the
// account's margin mode and the user's leverage, read-back and verdict, one order's state,
// proven cancels, open orders, closes, and the lookup of an entry by its client order id.

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// Stands in for a contract that cannot be resolved, so that quantities read in contracts.
const KuCoinContract& standByContract() {
  // A function-local static is built once, on first use, and lives until the program ends, so the
  // returned reference stays valid. With a multiplier of 1, a row of 5 contracts reads as a
  // quantity of 5.
  static const KuCoinContract c{.Multiplier = "1", .LotSize = "1", .TickSize = "1"};
  return c;
}

// The id is escaped because it becomes a path segment: a slash or question mark in it would
// otherwise address something else. The status read and the cancel share this path and differ only
// in HTTP method.
std::string orderPath(std::string_view orderID) {
  return "/api/v1/orders/" + net::PathEscape(orderID);
}

}  // namespace

// ---- statuses ----

std::int64_t kuCoinOrderRow::dealt() const { return DealSize > 0 ? DealSize : FilledSize; }

// Falls back to FilledValue when DealValue is empty or not positive, the same preference dealt()
// has for the counts. The result can still be zero, which kuCoinAvgFillPrice takes as no price.
double kuCoinOrderRow::dealtValue() const {
  const double deal = parseFloat(DealValue);
  return deal > 0 ? deal : parseFloat(FilledValue);
}

// Turns the venue's word, the counts and the cancel flag into one of our statuses. For a size of
// 10 with 4 dealt, "open" and "match" give partial while "done" gives cancelled. An empty string
// means the state could not be told, and callers must not read it as pending or filled.
std::string MapKuCoinOrderStatus(std::string_view status, std::int64_t size, std::int64_t dealt,
                                 bool cancelExist) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "open" || s == "active") {
    return std::string(dealt > 0 ? kStatusPartial : kStatusPending);
  }
  if (s == "done" || s == "match") {
    // Done with only a part dealt: it ended there (the rest cancelled), not working on.
    if (dealt > 0 && dealt < size) {
      return std::string(s == "done" ? kStatusCancelled : kStatusPartial);
    }
    // Only a full deal gets this far, since a part dealt has returned above; it counts as filled
    // even when the cancel flag is set.
    if (dealt > 0) return std::string(kStatusFilled);
    // Nothing was dealt here, so only the cancel flag shows how the order ended. Without it the
    // answer falls through to the empty string rather than a guess.
    if (cancelExist) return std::string(kStatusCancelled);
  }
  return {};
}

// This is a definite verdict, so it carries no mark of an unknown outcome. PlaceOrder raises it
// only after the read-back shows the order cancelled or rejected with no quantity filled.
base::Error KuCoinOrderVerdictError(std::string_view status, std::string_view orderID,
                                    std::int64_t contracts) {
  return base::Errorf(
      "kucoin did not execute order %s (%d contracts): the readback reports it %s with nothing "
      "filled; nothing rests on the book",
      orderID, contracts, status);
}

// Divides the value dealt by the base-coin quantity dealt: if 3 contracts come to 0.003 coin and
// the value is 180.00003, the price is 60000.01. It returns 0 for "no price" when the count, the
// value or the converted quantity is not positive, which also keeps the division away from zero.
double kuCoinAvgFillPrice(const kuCoinOrderRow& row, const KuCoinContract& contract) {
  const std::int64_t dealt = row.dealt();
  const double value = row.dealtValue();
  if (dealt <= 0 || value <= 0) return 0;
  const double qty = kuCoinBaseUnits(dealt, contract);
  if (qty <= 0) return 0;
  // Exact: in doubles the quotient writes 60000.01 as 60000.009999999995.
  return AveragePrice(ExactNumber(value), ExactNumber(qty));
}

ExchangeOrderStatus kuCoinStatusFromRow(const kuCoinOrderRow& row, const KuCoinContract& contract) {
  ExchangeOrderStatus st;
  st.OrderID = row.ID;
  st.ExchangeOrderID = row.ID;
  auto [sym, ok] = KuCoinSymbolReverse(row.Symbol);
  // A contract code that has no counterpart among our symbols is passed on as the venue wrote it,
  // so the order can still be recognised.
  st.Symbol = ok ? sym : row.Symbol;
  st.Side = base::ToLower(row.Side);
  st.Type = base::ToLower(row.Type);
  const std::int64_t dealt = row.dealt();
  st.Quantity = kuCoinBaseUnits(row.Size, contract);
  st.FilledQty = kuCoinBaseUnits(dealt, contract);
  // The subtraction is done in whole contracts before the conversion, so 10 less 4 is exactly 6
  // and no floating-point residue is left on a filled order.
  st.RemainingQty = kuCoinBaseUnits(row.Size - dealt, contract);
  st.AvgPrice = kuCoinAvgFillPrice(row, contract);
  st.Status = MapKuCoinOrderStatus(row.Status, row.Size, dealt, row.CancelExist);
  // UpdatedAt is our own clock at the moment of reading, not a time from the venue; CreatedAt
  // comes from the row.
  st.UpdatedAt = timeutil::Now();
  st.CreatedAt = kuCoinTime(row.CreatedAt);
  return st;
}

// ---- placement ----

base::Result<kuCoinAccountShape> KuCoinConnector::accountShape(const base::Context& ctx,
                                                               std::string_view symbol) const {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  // The row the entry's checks (or a close) read just before tells the account's modes: the
  // order does not read it again.
  std::optional<KuCoinPositionRow> row = takeSeenRow(*code);
  if (!row) {
    auto read = PositionDetail(ctx, symbol);
    if (!read) {
      return base::Unexpected(
          base::Errorf("read the account's margin/position mode for %s: %w", symbol, read.error()));
    }
    // The result is dropped: the row just read serves this order, and one noted by that read must
    // not be left to shape a later order, when the account's modes may have changed.
    takeSeenRow(*code);
    row = std::move(*read);
  }
  // The whole row travels with the shape because PlaceOrder hands it on to leverageFor.
  kuCoinAccountShape shape{.positionMode = row->positionMode(), .row = *row};
  const std::string margin = row->marginMode();
  // The venue's order field wants upper case. A margin mode that is neither of these two leaves
  // the field empty, and PlaceOrder then omits it instead of guessing.
  if (margin == "cross") shape.marginMode = "CROSS";
  if (margin == "isolated") shape.marginMode = "ISOLATED";
  // The order body built in PlaceOrder names no position side, so it only fits an account in
  // one-way mode. The refusal comes before anything is sent.
  if (shape.positionMode == "hedge") {
    return base::Unexpected(base::Errorf(
        "kucoin: the account holds %s in Hedge Mode; this connector places one-way orders only "
        "-- switch the account to One-Way Mode in KuCoin Futures settings before trading through "
        "it",
        symbol));
  }
  return shape;
}

base::Result<OrderResult> KuCoinConnector::PlaceOrder(const base::Context& ctx,
                                                      const OrderRequest& req) {
  // The order of work matters: every check, lookup and rounding comes before the POST, so a
  // failure there means no order exists. After the venue has answered success, a reply that cannot
  // be read is marked as an unknown outcome instead.
  if (auto ok = req.ValidateOptions(); !ok) return base::Unexpected(ok.error());
  if (req.IsOptions()) {
    return base::Unexpected(base::NewError("kucoin: options are not traded on KuCoin futures"));
  }
  // A wrong order is worse than a refusal: the side and type are checked before anything is
  // read or sent.
  const std::string side = base::ToLower(req.Side);
  if (side != kBuy && side != kSell) {
    return base::Unexpected(base::Errorf("kucoin: unknown order side %q", req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != kOrderTypeMarket && type != kOrderTypeLimit && type != kOrderTypeStopMarket &&
      type != kOrderTypeTakeProfitMarket) {
    return base::Unexpected(base::Errorf(
        "kucoin: unknown order type %q; this connector places market, limit, stop_market and "
        "take_profit_market orders only",
        req.Type));
  }
  auto code = KuCoinSymbol(req.Symbol);
  if (!code) return base::Unexpected(code.error());
  // Going to the venue's code and back gives one spelling of the symbol, whichever one the caller
  // used; the leverage lookup and the result both use it.
  const std::string sym = KuCoinSymbolReverse(*code).first;
  auto contract = Contract(ctx, *code);
  // Contract and account reads can fail on the network, so their errors are wrapped to say the
  // order was not sent yet. That keeps them apart from a failure of the order request itself.
  if (!contract) return base::Unexpected(BeforeOrderSent(contract.error()));
  // From here the size is a whole number of contracts. The result's quantity is converted back
  // from this count, so it reports what was sent and not the figure requested.
  auto contracts = kuCoinContractsFor(req.Quantity, *contract);
  if (!contracts) return base::Unexpected(NewLocalSizeRefusal(contracts.error()));
  auto shape = accountShape(ctx, sym);
  if (!shape) return base::Unexpected(BeforeOrderSent(shape.error()));

  // Without the caller's id, "api-" and the clock's nanoseconds, kept strictly increasing so
  // that two orders in one clock tick never share an id.
  const std::string clientOid =
      !req.ClientOrderID.empty() ? req.ClientOrderID : NewOwnConditionalClientOrderID("api-");
  json::Value body = json::Value::Object();
  body.Set("clientOid", clientOid);
  body.Set("symbol", *code);
  body.Set("side", side);
  // Market is the starting type and only a limit replaces it below. A triggered market order keeps
  // it and is told apart by its stop fields.
  body.Set("type", "market");
  body.Set("size", *contracts);
  body.Set("leverage", leverageFor(sym, &shape->row));
  // Left out when accountShape could not name the mode.
  if (!shape->marginMode.empty()) body.Set("marginMode", shape->marginMode);
  if (req.ReduceOnly) body.Set("reduceOnly", true);
  if (type == kOrderTypeLimit) {
    // Written as a negated comparison so that NaN is refused too; a plain test for zero or less
    // would let it through.
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("kucoin: a limit order needs a price"));
    }
    // Rounding goes in the order's favour, so the limit is never worse than the one asked for.
    // With a tick of 0.1, a buy at 100.07 goes out at 100.0 and a sell at 100.03 at 100.1.
    auto price =
        kuCoinRoundPrice(*req.Price, *contract, side == kBuy ? kuCoinRoundDown : kuCoinRoundUp);
    if (!price) return base::Unexpected(price.error());
    body.Set("type", "limit");
    body.Set("price", *price);
    body.Set("timeInForce", "GTC");
  }
  // The stop price decides this, not the order type, so a limit order that carries one is sent
  // with both its limit price and a trigger.
  const bool stop = req.StopPrice && *req.StopPrice > 0;
  if (stop) {
    const bool buy = side == kBuy;
    // The trigger is rounded the opposite way to a limit price: with a tick of 0.1, a buy at
    // 100.03 becomes 100.1 and a sell at 100.07 becomes 100.0.
    auto trigger =
        kuCoinRoundPrice(*req.StopPrice, *contract, buy ? kuCoinRoundUp : kuCoinRoundDown);
    if (!trigger) return base::Unexpected(trigger.error());
    body.Set("stop", buy ? "up" : "down");
    body.Set("stopPriceType", "MP");
    body.Set("stopPrice", *trigger);
  }
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());

  // Noted before the request leaves: if the reply is lost, the function returns just below, and
  // FindOrderByClientID still needs the sending time to judge a "no data" answer. It stands after
  // the body is built, so an order that failed to build is not noted.
  sent_.Note(clientOid);
  auto data = doOrderRequest(ctx, "POST", "/api/v1/orders", "", *text);
  // The error is passed on unwrapped, so whatever doOrderRequest says about the outcome reaches
  // the caller intact.
  if (!data) return base::Unexpected(data.error());
  // The venue answered success: whatever cannot be read of it, the order may stand.
  std::string orderID;
  {
    auto ack = json::Parse(*data);
    if (!ack || !ack->IsObject()) {
      base::Error cause =
          ack ? base::NewError("the acknowledgement is not an object") : ack.error();
      return base::Unexpected(
          net::WithOutcomeUnknown(base::Errorf("failed to parse order ack: %w", cause)));
    }
    // The id is accepted as a string or a number. A missing or otherwise typed one leaves orderID
    // empty, which the next check turns into an unknown outcome.
    if (const json::Value* id = ack->Get("orderId"); id != nullptr) {
      orderID = std::string(id->StringView().value_or(id->NumberText().value_or("")));
    }
  }
  if (orderID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("kucoin accepted the request but returned no orderId (response: %s)",
                     truncateVenueBody(*data))));
  }

  OrderResult res;
  res.OrderID = orderID;
  res.ExchangeOrderID = orderID;
  res.Symbol = sym;
  res.Side = side;
  res.Type = req.Type;
  res.Quantity = kuCoinBaseUnits(*contracts, *contract);
  // Pending holds until the read-back says otherwise; a resting trigger is returned with it as it
  // stands.
  res.Status = std::string(kStatusPending);
  res.CreatedAt = timeutil::Now();
  if (stop) return res;  // a resting trigger: nothing to read back yet

  const SleepingReadbackClock clock(o_.sleep);
  base::Error unknown = ApplyFillReadback(
      ctx, o_.fillReadback, &res,
      [&](const base::Context& c,
          const std::string& id) -> base::Result<std::optional<ExchangeOrderStatus>> {
        // The contract already in hand is passed along, so the status read need not look it up
        // again. "Order not found" arrives here as an error, never as an empty optional.
        auto st = orderStatus(c, id, *contract);
        if (!st) return base::Unexpected(st.error());
        return std::optional<ExchangeOrderStatus>(std::move(*st));
      },
      clock);
  // This definite verdict is tested before the unknown one. An order cancelled after 4 of 10
  // contracts does not count as refused, because the filled part is a real position the caller
  // must hear about.
  if (res.FilledQty <= 0 && (res.Status == kStatusCancelled || res.Status == kStatusRejected)) {
    return base::Unexpected(KuCoinOrderVerdictError(res.Status, orderID, *contracts));
  }
  // The venue named the order in a state that says neither that it works nor that it ended: it
  // is read back, never sent again.
  if (unknown) return base::Unexpected(unknown);
  return res;
}

// ---- one order ----

base::Result<ExchangeOrderStatus> KuCoinConnector::orderStatus(
    const base::Context& ctx, std::string_view orderID, const KuCoinContract& contract) const {
  // A row is believed only after three checks: the venue returned data, the row has an id, and
  // that id is the one asked for.
  auto data = doRequestWithRetry(ctx, "GET", orderPath(orderID), "", "");
  if (!data) return base::Unexpected(data.error());
  if (kuCoinNoData(*data)) return base::Unexpected(base::NewError("order not found"));
  auto row = decodeKuCoinOrderRow(*data);
  if (!row) return base::Unexpected(base::Errorf("failed to parse order status: %w", row.error()));
  if (row->ID.empty()) return base::Unexpected(base::NewError("order not found"));
  if (base::Error other = AnswerForAnotherOrder("kucoin", orderID, row->ID)) {
    return base::Unexpected(other);
  }
  KuCoinContract use = contract;
  // The caller's contract is used only if it matches the row's symbol, since another contract's
  // multiplier would give wrong quantities. PlaceOrder passes the right one, while GetOrderStatus
  // passes an empty one and relies on this lookup.
  if ((use.Symbol.empty() || !base::EqualFold(use.Symbol, row->Symbol)) &&
      KuCoinSymbolReverse(row->Symbol).second) {
    if (auto looked = Contract(ctx, row->Symbol)) use = *looked;
  }
  // The venue's raw status goes along with the mapped one, because the mapped one is empty when
  // the state is not understood.
  return KnownOrderState("kucoin", kuCoinStatusFromRow(*row, use), row->Status);
}

base::Result<ExchangeOrderStatus> KuCoinConnector::GetOrderStatus(const base::Context& ctx,
                                                                  const std::string& order_id) {
  // The caller gives no symbol, so the contract is left empty and orderStatus finds it from the
  // row.
  return orderStatus(ctx, order_id, KuCoinContract{});
}

base::Result<std::optional<ExchangeOrderStatus>> KuCoinConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  return findByClientOid(ctx, symbol, client_order_id, sent_.Of(client_order_id));
}

base::Result<std::optional<ExchangeOrderStatus>> KuCoinConnector::FindOrderByClientIDSentAt(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    base::Time sent_at) {
  // A time given by the caller wins over the one noted at sending. The noted time serves when the
  // caller passes a zero time.
  std::optional<base::Time> sent = sent_.Of(client_order_id);
  if (!sent_at.IsZero()) sent = sent_at;
  return findByClientOid(ctx, symbol, client_order_id, sent);
}

base::Result<std::optional<ExchangeOrderStatus>> KuCoinConnector::findByClientOid(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    std::optional<base::Time> sent_at) {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  // A blank id is an error and not "none", which a caller could take as proof that its order was
  // never placed.
  if (base::TrimSpace(client_order_id).empty()) {
    return base::Unexpected(base::NewError("kucoin: an empty client order id finds nothing"));
  }
  auto data = doRequestWithRetry(ctx, "GET", "/api/v1/orders/byClientOid",
                                 "clientOid=" + net::QueryEscape(client_order_id), "");
  if (!data) {
    return base::Unexpected(
        base::Errorf("kucoin: find order %s: %w", client_order_id, data.error()));
  }
  // The venue answers no data for a client id it never took, and for one whose order ended
  // before the span its read by clientOid reaches: "none" holds only within that span.
  if (kuCoinNoData(*data)) {
    // The sending time decides what "no data" is worth: an order sent 10 days ago lies outside the
    // 7-day span, so its absence proves nothing. The time may be unset if neither the caller nor
    // sent_ knows it.
    return NoneWithin(RecordReads().stateByClientID, "kucoin",
                      OrderRef{.ClientID = client_order_id, .SentAt = sent_at},
                      std::optional<ExchangeOrderStatus>());
  }
  auto row = decodeKuCoinOrderRow(*data);
  if (!row) return base::Unexpected(base::Errorf("failed to parse order status: %w", row.error()));
  // The venue answers no data for an id it never took; a row that names no order is no such
  // answer, and says nothing of the order asked for.
  if (row->ID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "kucoin: find order %s: the venue answered an order row without an order id, so whether "
        "it holds the order cannot be told (response: %s)",
        client_order_id, truncateVenueBody(*data))));
  }
  // The comparison here is on the client id, as the venue's own order id is not known to the
  // caller yet.
  if (base::Error other = AnswerForAnotherOrder("kucoin", client_order_id, row->ClientOid)) {
    return base::Unexpected(base::Errorf("kucoin: find order %s: %w", client_order_id, other));
  }
  // An order under this id on another contract is an error and not "none", because the id is
  // evidently taken.
  if (!base::EqualFold(row->Symbol, *code)) {
    return base::Unexpected(base::Errorf("kucoin: client order id %s names an order on %s, not %s",
                                         client_order_id, row->Symbol, *code));
  }
  auto contract = Contract(ctx, *code);
  if (!contract) return base::Unexpected(contract.error());
  auto st = KnownOrderState("kucoin", kuCoinStatusFromRow(*row, *contract), row->Status);
  if (!st) {
    return base::Unexpected(base::Errorf("kucoin: find order %s: %w", client_order_id, st.error()));
  }
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

OrderRecordReads KuCoinConnector::RecordReads() const {
  // These spans are more than description: findByClientOid weighs a "no data" answer against the
  // client id entry. The 3 months are counted as 90 days.
  return OrderRecordReads{
      .stateByID = {.offered = true,
                    .span = base::Hour * 24 * 90,
                    .bound = "an order no longer active, by its id, over the last 3 months"},
      .stateByClientID = {.offered = true,
                          .span = base::Hour * 24 * 7,
                          .bound = "an order no longer active, by its clientOid, over the last 7 "
                                   "days"}};
}

base::Result<OrderFills> KuCoinConnector::FillsOf(const base::Context&, const std::string&,
                                                  const OrderRef&) {
  // Refuses whatever the arguments. The filled quantity and average price come with the order's
  // status instead.
  return base::Unexpected(base::NewError("kucoin: an order's fills are not read apart from it"));
}

// ---- cancel ----

base::Result<void> KuCoinConnector::CancelOrder(const base::Context& ctx,
                                                const std::string& order_id) {
  // Success is returned only if the venue's list names this very order. A success answer with no
  // data, no list or a list without the id ends as an unknown outcome, since the order may still
  // be working.
  auto data = doOrderRequest(ctx, "DELETE", orderPath(order_id), "", "");
  if (!data) return base::Unexpected(data.error());
  std::vector<std::string> ids;
  if (!kuCoinNoData(*data)) {
    auto v = json::Parse(*data);
    base::Error bad;
    if (!v) {
      bad = v.error();
    } else if (!v->IsObject()) {
      bad = base::NewError("not an object");
    } else if (const json::Value* list = v->Get("cancelledOrderIds");
               list != nullptr && !list->IsNull()) {
      if (!list->IsArray()) {
        bad = base::NewError("cancelledOrderIds is not a list");
      } else {
        for (const json::Value& id : list->Items()) {
          // An entry that is neither string nor number becomes an empty string; it still shows up
          // in the error's list.
          ids.emplace_back(id.StringView().value_or(id.NumberText().value_or("")));
        }
      }
    }
    if (!bad.IsNil()) {
      // The venue answered success without a readable verdict on the order.
      return base::Unexpected(net::WithOutcomeUnknown(
          base::Errorf("cancel %s: failed to parse response: %w", order_id, bad)));
    }
  }
  if (std::find(ids.begin(), ids.end(), order_id) != ids.end()) return {};
  std::string listed = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) listed += (i ? " " : "") + ids[i];
  listed += "]";
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "cancel %s: the venue answered 200000 but its cancelledOrderIds (%s) does not name the "
      "order",
      order_id, listed)));
}

// ---- open orders ----

base::Result<std::vector<kuCoinOrderRow>> KuCoinConnector::activeOrders(
    const base::Context& ctx, std::string_view code) const {
  // This reads active orders only; openOrders adds the stop orders from their own read. An empty
  // code leaves the symbol filter out and so asks for all contracts.
  std::string query = "status=active";
  if (!code.empty()) query += "&symbol=" + net::QueryEscape(code);
  auto data = doRequestWithRetry(ctx, "GET", "/api/v1/orders", query, "");
  if (!data) return base::Unexpected(data.error());
  if (kuCoinNoData(*data)) return std::vector<kuCoinOrderRow>();
  auto rows = decodeKuCoinPage(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("failed to parse active orders: %w", rows.error()));
  }
  return rows;
}

Order KuCoinConnector::rowToOrder(const base::Context& ctx, const kuCoinOrderRow& row) const {
  Order o;
  KuCoinContract contract = standByContract();
  auto [sym, ok] = KuCoinSymbolReverse(row.Symbol);
  o.Symbol = ok ? sym : row.Symbol;
  if (ok) {
    if (auto looked = Contract(ctx, row.Symbol)) contract = *looked;
  }
  if (!row.Stop.empty()) {
    // The row itself does not say which kind of trigger it is, so the client id decides. A trigger
    // whose id is not one of our own take-profit ids is listed as a stop.
    o.OrderType = IsOwnTakeProfitClientOrderID(row.ClientOid) ? "take_profit" : "stop";
  } else {
    o.OrderType = base::ToLower(row.Type);
  }
  o.OrderID = row.ID;
  o.ExchangeOrderID = row.ID;
  o.Side = base::ToLower(row.Side);
  o.Quantity = kuCoinBaseUnits(row.Size, contract);
  o.FilledQty = kuCoinBaseUnits(row.dealt(), contract);
  o.Price = parseFloat(row.Price);
  o.StopPrice = parseFloat(row.StopPrice);
  // Unlike the single-order reads, the listing does not refuse an unclear state: the status may be
  // empty here.
  o.Status = MapKuCoinOrderStatus(row.Status, row.Size, row.dealt(), row.CancelExist);
  // A close order can only shrink a position, so it is reported as reduce-only even if that flag
  // is unset.
  o.ReduceOnly = row.ReduceOnly || row.CloseOrder;
  o.CreatedAt = kuCoinTime(row.CreatedAt);
  return o;
}

base::Result<std::vector<Order>> KuCoinConnector::openOrders(const base::Context& ctx,
                                                             std::string_view code,
                                                             bool wrap) const {
  // Both reads must succeed. A list lacking its stops would look complete, and a caller could
  // conclude that a position has no protection. The wrap flag only decides whether the error names
  // the read that failed.
  auto active = activeOrders(ctx, code);
  if (!active) {
    return base::Unexpected(wrap ? base::Errorf("open orders: %w", active.error())
                                 : active.error());
  }
  auto stops = StopOrders(ctx, code);
  if (!stops) {
    return base::Unexpected(wrap ? base::Errorf("stop orders: %w", stops.error()) : stops.error());
  }
  std::vector<Order> out;
  for (const kuCoinOrderRow& row : *active) out.push_back(rowToOrder(ctx, row));
  // row() puts a stop order into the same row form, so one conversion serves both lists. Active
  // orders come first.
  for (const KuCoinStopOrder& s : *stops) out.push_back(rowToOrder(ctx, s.row()));
  return out;
}

base::Result<std::vector<Order>> KuCoinConnector::GetOpenOrders(const base::Context& ctx) {
  return openOrders(ctx, "", true);
}

base::Result<std::vector<Order>> KuCoinConnector::OpenOrdersForSymbol(const base::Context& ctx,
                                                                      const std::string& symbol) {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  return openOrders(ctx, *code, false);
}

// ---- close ----

base::Result<OrderResult> KuCoinConnector::ClosePosition(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity) {
  // With an empty client id, PlaceOrder makes one itself.
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> KuCoinConnector::ClosePositionNamed(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> quantity,
                                                              const std::string& client_order_id) {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  const std::string sym = KuCoinSymbolReverse(*code).first;
  // Read afresh, since the side and size of the close both follow from it. The account check
  // inside PlaceOrder can then use this row without a second read.
  auto row = PositionDetail(ctx, *code);
  if (!row) return base::Unexpected(BeforeOrderSent(row.error()));
  if (row->CurrentQty == 0) {
    // The wrapped sentinel lets callers tell "already flat" from a real failure without comparing
    // text.
    return base::Unexpected(base::Wrapped("no position found", {ErrNothingToReduce}));
  }
  auto contract = Contract(ctx, *code);
  if (!contract) return base::Unexpected(BeforeOrderSent(contract.error()));
  // A negative quantity is a short position; the count held is its absolute value. Without a
  // quantity from the caller, all of it is closed.
  const std::int64_t held = row->CurrentQty < 0 ? -row->CurrentQty : row->CurrentQty;
  std::int64_t toClose = held;
  if (quantity) {
    // A part of the position (a share of it, sized from the venue's own base-coin figure)
    // rarely comes to whole contracts: it closes the whole contracts it holds.
    auto n = kuCoinContractsAtMost(*quantity, *contract);
    if (!n) return base::Unexpected(NewLocalSizeRefusal(n.error()));
    // Checked after rounding down: with 10 held, a request worth 10.5 contracts closes 10, while
    // one worth 11 is refused.
    if (*n > held) {
      return base::Unexpected(
          base::Errorf("kucoin: close of %d contracts exceeds the %d held on %s", *n, held, sym));
    }
    toClose = *n;
  }
  OrderRequest req;
  req.Symbol = sym;
  // The closing side is opposite to the position: a short is bought back, a long is sold.
  req.Side = std::string(row->CurrentQty < 0 ? kBuy : kSell);
  req.Type = std::string(kOrderTypeMarket);
  // Converted to base units because PlaceOrder takes those and works out the contracts again; the
  // two conversions must agree on the same contract for the count to survive.
  req.Quantity = kuCoinBaseUnits(toClose, *contract);
  // The position may shrink between the read and the order. Reduce-only keeps the close from
  // opening a position the other way.
  req.ReduceOnly = true;
  req.ClientOrderID = client_order_id;
  return PlaceOrder(ctx, req);
}

}  // namespace zelvor::broker::kucoin
