// Orders of the Bybit linear connector: placement with exact quantity and price texts and the
// account's position index, the fill read-back and the verdict on the venue's final word,
// closing, one order's state, open orders and cancelling.
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/internal.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::bybit {

namespace {

// Entries are lower-case, so a caller must lower-case the status before a lookup. The set mixes
// live states with ended ones: "filled" and "partiallyfilledcanceled" count as accepted because
// the venue did take the order, even though nothing remains open.
const std::set<std::string, std::less<>>& acceptedStatuses() {
  static const std::set<std::string, std::less<>> s = {
      "created", "new",         "partiallyfilled", "partiallyfilledcanceled",
      "filled",  "untriggered", "triggered"};
  return s;
}
// Both spellings of cancelled are listed. Membership alone does not prove that nothing executed;
// bybitVerdict also looks at the filled quantity before it calls one of these a refusal.
const std::set<std::string, std::less<>>& terminalRefusals() {
  static const std::set<std::string, std::less<>> s = {"rejected", "cancelled", "canceled",
                                                       "deactivated"};
  return s;
}
// The accepted states without "filled" and "partiallyfilledcanceled", which can execute no
// further. A new live state has to be added both here and in acceptedStatuses, or bybitVerdict and
// the open-order filter will disagree about it.
const std::set<std::string, std::less<>>& openStatuses() {
  static const std::set<std::string, std::less<>> s = {"created", "new", "partiallyfilled",
                                                       "untriggered", "triggered"};
  return s;
}

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The venue expects the capitalised words. The test ignores case, and any text other than "sell"
// gives "Buy"; PlaceOrder uses the same test for its price rounding, so the side sent and the
// rounding direction agree.
std::string bybitTitleSide(std::string_view side) {
  return base::EqualFold(side, "sell") ? "Sell" : "Buy";
}

}  // namespace

// Recognises the stop by the link id it was placed with, so the prefix must stay the same wherever
// stops are created. The match is case-sensitive.
bool BybitOrderRow::IsOurStop() const {
  return OrderLinkID.size() >= 3 && OrderLinkID.starts_with("sl-");
}
bool BybitOrderRow::IsOurTakeProfit() const {
  return OrderLinkID.size() >= 3 && OrderLinkID.starts_with("tp-");
}

// An empty or unknown status counts as not open, so such a row is dropped from the open-order
// lists.
bool bybitOrderStatusOpen(std::string_view status) {
  return openStatuses().contains(base::ToLower(status));
}

bool BybitOrderStatusAccepted(std::string_view status) {
  return acceptedStatuses().contains(lowerTrim(status));
}

// Folds the venue's words into the connector's own statuses, ignoring case and outer spaces. It
// only translates: whether a placement succeeded is decided by bybitVerdict, which also weighs the
// executed quantity.
OrderStatus MapBybitOrderStatus(std::string_view status) {
  const std::string s = lowerTrim(status);
  if (s == "new" || s == "created" || s == "untriggered" || s == "triggered" || s == "active") {
    return std::string(kStatusPending);
  }
  if (s == "partiallyfilled") return std::string(kStatusPartial);
  if (s == "filled") return std::string(kStatusFilled);
  // An order that ended with part of it filled: its FilledQty says how much, and a close that
  // ended so is short, not whole.
  if (s == "cancelled" || s == "canceled" || s == "partiallyfilledcanceled") {
    return std::string(kStatusCancelled);
  }
  if (s == "rejected" || s == "deactivated") return std::string(kStatusRejected);
  // An unknown word is passed on trimmed and lower-cased instead of being forced into a known
  // status, so a caller must be ready for values outside the kStatus constants.
  return s;
}

base::Result<void> bybitVerdict(std::string_view orderID, std::string_view status, double filled,
                                std::string_view raw) {
  const std::string s = lowerTrim(status);
  const std::string quoted = truncateVenueBody(raw);
  if (acceptedStatuses().contains(s)) return {};
  // A derivatives order cancelled after part of it executed keeps the word "Cancelled": what
  // executed is a fill, never a refusal that a caller might send again.
  if ((s == "cancelled" || s == "canceled") && filled > 0) return {};
  // Cancelled orders with a fill have already returned, so only "rejected" and "deactivated" get
  // here. A refusal with an execution contradicts itself, and a plain error would invite a retry
  // that could double the position.
  if (terminalRefusals().contains(s) && filled > 0) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "bybit order %s read back with orderStatus %q and %v executed; a refused order that "
        "executed cannot be told apart -- reconcile it by id before retrying (response: %s)",
        orderID, status, filled, quoted)));
  }
  // No positive fill is left at this point, so the error carries no outcome-unknown mark and a
  // caller may read it as a definite refusal.
  if (terminalRefusals().contains(s)) {
    return base::Unexpected(base::Errorf("bybit rejected the order %s: %s (response: %s)", orderID,
                                         base::TrimSpace(status), quoted));
  }
  // Neither verdict: the venue acknowledged the order and its state says neither yes nor no.
  if (!s.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "bybit order %s read back with orderStatus %q, which is not in the accept-list; the order "
        "MAY be live on the venue -- reconcile it by id before retrying (response: %s)",
        orderID, status, quoted)));
  }
  return base::Unexpected(net::WithOutcomeUnknown(
      base::Errorf("bybit order %s read back with NO orderStatus; not accepted (response: %s)",
                   orderID, quoted)));
}

std::string bybitLinkIDChars(std::string_view supplied) {
  constexpr std::size_t kMaxLength = 36;
  return ClientOrderIDChars(supplied, kMaxLength);
}

// The supplied id is reduced to its permitted characters, so the venue may hold a different text
// than the caller passed. Only when nothing is left is an id generated, and then each call gives a
// new one, so a caller who wants to find the order again by id should supply its own.
std::string bybitOrderLinkID(std::string_view supplied) {
  std::string out = bybitLinkIDChars(supplied);
  // Strictly increasing, so that two orders in one clock tick never share an id.
  if (out.empty()) out = "api-" + base::Itoa(NextClientOrderStamp(VenueNow()));
  return out;
}

namespace {

// The fee a spot buy paid in the coin it bought: the fee entries of the coin the symbol begins
// with (BTC of BTCUSDT). A sell pays in the quote coin, and a perpetual's fees are in its
// settlement coin, so neither has one.
double buyBaseFee(const BybitOrderRow& row) {
  if (!base::EqualFold(row.Side, "Buy")) return 0;
  const std::string symbol = base::ToUpper(row.Symbol);
  base::Rat fee;
  for (const auto& [coin, amount] : row.CumFeeDetail) {
    const std::string c = base::ToUpper(base::TrimSpace(coin));
    // The length test requires something to follow the coin in the symbol, so a coin equal to the
    // whole symbol is not counted. For BTCUSDT, a BTC entry of 0.0005 is added and a USDT entry is
    // skipped. The sum is kept as an exact rational and converted to double once, at the end.
    if (!c.empty() && symbol.size() > c.size() && symbol.starts_with(c)) fee += ExactNumber(amount);
  }
  // A zero or negative total is reported as 0, so the base fee is never negative.
  return fee.Sign() > 0 ? fee.ToDouble() : 0;
}

}  // namespace

// UpdatedAt is the moment of this conversion, not a time from the venue. CreatedAt is the zero
// time when the row's text does not parse.
ExchangeOrderStatus bybitOrderStatusFromRow(const BybitOrderRow& row) {
  return ExchangeOrderStatus{.OrderID = row.OrderID,
                             .ExchangeOrderID = row.OrderID,
                             .Symbol = row.Symbol,
                             .Side = base::ToLower(row.Side),
                             .Type = base::ToLower(row.OrderType),
                             .Quantity = bybitFloat(row.Qty),
                             .FilledQty = bybitFloat(row.CumExecQty),
                             .RemainingQty = bybitFloat(row.LeavesQty),
                             .AvgPrice = bybitFloat(row.AvgPrice),
                             .Status = MapBybitOrderStatus(row.OrderStatus),
                             .CreatedAt = bybitMillis(row.CreatedTime),
                             .UpdatedAt = VenueNow(),
                             .BaseFee = buyBaseFee(row)};
}

// Orders with our stop or take-profit prefix are reported as reduce-only even when the row's own
// flag is false, so a caller does not mistake them for orders that open a position.
Order bybitOrderFromRow(const BybitOrderRow& row) {
  return Order{.OrderID = row.OrderID,
               .ExchangeOrderID = row.OrderID,
               .Symbol = row.Symbol,
               .Side = base::ToLower(row.Side),
               .OrderType = base::ToLower(row.OrderType),
               .Quantity = bybitFloat(row.Qty),
               .FilledQty = bybitFloat(row.CumExecQty),
               .Price = bybitFloat(row.Price),
               .StopPrice = bybitFloat(row.TriggerPrice),
               .Status = MapBybitOrderStatus(row.OrderStatus),
               .ReduceOnly = row.ReduceOnly || row.IsOurStop() || row.IsOurTakeProfit(),
               .CreatedAt = bybitMillis(row.CreatedTime)};
}

// Hands out the recorded mode once: lookup and erase happen under one lock, so two concurrent
// orders cannot both use the same reading. An empty result means there is no unused reading, which
// differs from false, a reading of one-way mode.
std::optional<bool> BybitConnector::takeSeenHedge(const std::string& symbol) {
  std::lock_guard lock(modeMu_);
  auto it = seenHedge_.find(symbol);
  if (it == seenHedge_.end()) return std::nullopt;
  const bool hedge = it->second;
  seenHedge_.erase(it);
  return hedge;
}

// Yields 0 in one-way mode, 1 for the long leg and 2 for the short leg in hedge mode. A
// reduce-only order belongs to the leg opposite its own direction: a buy that opens goes to leg 1,
// while a buy that reduces closes a short and goes to leg 2.
std::int64_t BybitConnector::positionIdxFor(const base::Context& ctx, const std::string& symbol,
                                            std::string_view side, bool reduceOnly) {
  // The position rows this connector read last (the entry's checks, or the close's own row)
  // already tell the account's mode: the order does not read them again.
  std::optional<bool> seen = takeSeenHedge(symbol);
  if (!seen) {
    // The rows themselves are not used here; the read matters because it records the mode that the
    // second takeSeenHedge picks up.
    auto rows = PositionRows(ctx, symbol);
    if (!rows) {
      base::Logf(
          "[BYBIT] could not read %s position rows to derive positionIdx (%v); sending one-way "
          "(0)",
          symbol, rows.error());
      return 0;
    }
    seen = takeSeenHedge(symbol);
  }
  // If the read succeeded but recorded no mode, the order is treated as one-way.
  if (!seen.value_or(false)) return 0;
  const bool buy = base::EqualFold(side, "buy");
  if (reduceOnly) return buy ? 2 : 1;
  return buy ? 1 : 2;
}

base::Result<OrderResult> BybitConnector::PlaceOrder(const base::Context& ctx,
                                                     const OrderRequest& req) {
  if (req.IsOptions()) {
    return base::Unexpected(base::Errorf(
        "bybit connector trades %s perpetuals only; options orders are refused", "linear"));
  }
  const std::string sym = normalizeBybitSymbol(req.Symbol);
  std::string step, tick;
  // A failed lookup does not stop the order: step and tick stay empty and go to the rounding
  // helpers like that.
  if (auto inst = Instrument(ctx, sym); inst) {
    step = inst->QtyStep;
    tick = inst->TickSize;
  } else {
    base::Logf("[BYBIT] instrument lookup for %s failed (%v); sending quantity and price unrounded",
               sym, inst.error());
  }
  auto qty = bybitRoundQtyDown(req.Quantity, step);
  if (!qty) return base::Unexpected(qty.error());
  const bool sell = base::EqualFold(req.Side, "sell");
  // Values are already encoded JSON, so text needs jsonString, while reduceOnly and positionIdx
  // are stored as a bare literal and number. The map keeps the keys in ascending byte order, which
  // the signed body relies on.
  std::map<std::string, std::string> body{
      {"category", jsonString("linear")},
      {"symbol", jsonString(sym)},
      {"side", jsonString(bybitTitleSide(req.Side))},
      {"orderType", jsonString("Market")},
      {"qty", jsonString(*qty)},
      {"orderLinkId", jsonString(bybitOrderLinkID(req.ClientOrderID))},
  };
  // Both the limit type and a price are needed; otherwise the Market body built above stands.
  if (req.Type == kOrderTypeLimit && req.Price) {
    // The side given is the order's direction, not that of the leg: a sell closing a long still
    // passes kShort.
    auto price = bybitRoundPriceForSide(*req.Price, tick, sell ? kShort : kLong, "limit price");
    if (!price) return base::Unexpected(price.error());
    body["orderType"] = jsonString("Limit");
    body["price"] = jsonString(*price);
    body["timeInForce"] = jsonString("GTC");
  }
  if (req.ReduceOnly) body["reduceOnly"] = "true";
  // Read after the local checks so that a refused order costs no position read.
  body["positionIdx"] = base::Itoa(positionIdxFor(ctx, sym, req.Side, req.ReduceOnly));

  return submitOrder(ctx, jsonObject(body), sym, req, *qty);
}

base::Result<OrderResult> BybitConnector::ClosePosition(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> BybitConnector::ClosePositionNamed(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> quantity,
                                                             const std::string& client_order_id) {
  auto row = openRow(ctx, normalizeBybitSymbol(symbol));
  // Only a read has happened so far, so the error is wrapped to say that no order was sent.
  if (!row) return base::Unexpected(BeforeOrderSent(row.error()));
  return closeRow(ctx, *row, quantity, client_order_id);
}

base::Result<OrderResult> BybitConnector::ClosePositionLeg(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           const PositionSide& side,
                                                           std::optional<double> quantity) {
  return ClosePositionLegNamed(ctx, symbol, side, quantity, "");
}

base::Result<OrderResult> BybitConnector::ClosePositionLegNamed(
    const base::Context& ctx, const std::string& symbol, const PositionSide& side,
    std::optional<double> quantity, const std::string& client_order_id) {
  // Checked before any request, and the match is exact, so other spellings or an empty side are
  // refused rather than guessed.
  if (side != kLong && side != kShort) {
    return base::Unexpected(base::Errorf(
        "bybit: cannot close the %q leg of %s: a leg is \"long\" or \"short\"; nothing was sent",
        side, symbol));
  }
  auto row = openRow(ctx, normalizeBybitSymbol(symbol), side);
  if (!row) return base::Unexpected(BeforeOrderSent(row.error()));
  return closeRow(ctx, *row, quantity, client_order_id);
}

// Closes by a reduce-only market order against the leg. For a short row of 0.5 with no quantity
// given, it sends a buy of 0.5, which positionIdxFor places on leg 2 in hedge mode. The test is
// for a present quantity, not a non-zero one, so an explicit 0 does not mean the whole position.
base::Result<OrderResult> BybitConnector::closeRow(const base::Context& ctx,
                                                   const BybitPositionRow& row,
                                                   std::optional<double> quantity,
                                                   const std::string& client_order_id) {
  OrderRequest req{.Symbol = row.Symbol,
                   .Side = std::string(row.positionSide() == kShort ? kBuy : kSell),
                   .Type = std::string(kOrderTypeMarket),
                   .Quantity = quantity ? *quantity : row.size(),
                   .ReduceOnly = true,
                   .ClientOrderID = client_order_id};
  return PlaceOrder(ctx, req);
}

base::Result<std::optional<ExchangeOrderStatus>> BybitConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  return findByLinkID(ctx, normalizeBybitSymbol(symbol), client_order_id);
}

// A zero sent_at means the time is unknown and is passed as no value, so it is not taken for a
// real instant.
base::Result<std::optional<ExchangeOrderStatus>> BybitConnector::FindOrderByClientIDSentAt(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    base::Time sent_at) {
  return findByLinkID(ctx, normalizeBybitSymbol(symbol), client_order_id,
                      sent_at.IsZero() ? std::nullopt : std::optional<base::Time>(sent_at));
}

base::Result<ExchangeOrderStatus> BybitConnector::GetOrderStatus(const base::Context& ctx,
                                                                 const std::string& order_id) {
  return orderStatus(ctx, order_id);
}

base::Result<std::vector<BybitOrderRow>> BybitConnector::openOrderRows(
    const base::Context& ctx, const std::string& symbol) const {
  const std::string sym = normalizeBybitSymbol(symbol);
  // The venue needs some filter for linear orders, so without a symbol the query covers all
  // USDT-settled contracts.
  const std::string query = sym.empty() ? "category=linear&settleCoin=USDT"
                                        : "category=linear&symbol=" + net::QueryEscape(sym);
  auto rows = orderRows(ctx, "/v5/order/realtime", query, nullptr);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<BybitOrderRow> open;
  for (BybitOrderRow& row : *rows) {
    // The realtime list can also return orders that have already ended, such as filled ones, so
    // the rows are filtered by state here.
    if (bybitOrderStatusOpen(row.OrderStatus)) open.push_back(std::move(row));
  }
  return open;
}

base::Result<std::vector<Order>> BybitConnector::OpenOrdersForSymbol(const base::Context& ctx,
                                                                     const std::string& symbol) {
  return openOrders(ctx, symbol);
}

base::Result<std::vector<Order>> BybitConnector::GetOpenOrders(const base::Context& ctx) {
  return OpenOrdersForSymbol(ctx, "");
}

base::Result<void> BybitConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        const std::string& order_id) {
  return cancelForSymbol(ctx, normalizeBybitSymbol(symbol), order_id);
}

base::Result<void> BybitConnector::CancelOrder(const base::Context& ctx,
                                               const std::string& order_id) {
  // The cancel goes out per symbol, but the caller has only an id, so the symbol is looked up
  // among the open orders first. If that fails, its error is returned and no cancel is sent.
  auto sym = openOrderSymbol(ctx, order_id, 1, base::Duration());
  if (!sym) return base::Unexpected(sym.error());
  return CancelOrderForSymbol(ctx, *sym, order_id);
}

}  // namespace zelvor::broker::bybit
