// Deribit's account, positions and orders: the trading operations of the connector and its
// construction rule.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/deribit_instrument.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "broker/session_cache.h"
#include "broker/stop_move.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "broker/verdicts.h"
#include "options/deribit_names.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {
namespace {

namespace json = base::json;

constexpr std::string_view kBuy = "/api/v2/private/buy";
constexpr std::string_view kSell = "/api/v2/private/sell";

// The "valid_until" of an order sent now (kDeribitOrderValidFor).
std::string orderValidUntil() {
  return std::to_string(VenueNow().Add(kDeribitOrderValidFor).UnixMilli());
}
constexpr std::string_view kCancel = "/api/v2/private/cancel";
constexpr std::string_view kStopMarket = "stop_market";
constexpr std::string_view kTakeMarket = "take_market";
constexpr std::size_t kMaxLabel = 64;
constexpr double kMaxLeverage = 50;

struct accountSummary {
  std::string Currency;
  double Equity = 0;
  double AvailableFunds = 0;
  double InitialMargin = 0;
  double TotalPL = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("currency", &accountSummary::Currency),
                      json::Field("equity", &accountSummary::Equity),
                      json::Field("available_funds", &accountSummary::AvailableFunds),
                      json::Field("initial_margin", &accountSummary::InitialMargin),
                      json::Field("total_pl", &accountSummary::TotalPL));
};

struct deribitPosition {
  std::string InstrumentName;
  double Size = 0;
  std::string Direction;
  double AveragePrice = 0;
  double MarkPrice = 0;
  double FloatingPl = 0;
  double Leverage = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instrument_name", &deribitPosition::InstrumentName),
                      json::Field("size", &deribitPosition::Size),
                      json::Field("direction", &deribitPosition::Direction),
                      json::Field("average_price", &deribitPosition::AveragePrice),
                      json::Field("mark_price", &deribitPosition::MarkPrice),
                      json::Field("floating_profit_loss", &deribitPosition::FloatingPl),
                      json::Field("leverage", &deribitPosition::Leverage));
};

// An open order's price: a JSON number gives its value, anything else (a text such as
// "market_price", null) gives 0.
struct deribitFlexPrice {
  double Value = 0;
  base::Result<void> UnmarshalJSON(std::string_view raw) {
    base::Result<double> v = json::Unmarshal<double>(raw);
    Value = v ? *v : 0;
    return {};
  }
  base::Result<std::string> MarshalJSON() const { return json::Marshal(Value); }
};

struct deribitOrder {
  std::string OrderID;
  std::string InstrumentName;
  std::string Direction;
  double Amount = 0;
  double FilledAmount = 0;
  double AveragePrice = 0;
  std::string OrderState;
  std::string OrderType;
  deribitFlexPrice Price;
  double TriggerPrice = 0;
  std::string Label;
  // The trigger order that created it, for an order a triggered stop or take-profit created.
  std::string TriggerOrderID;
  std::int64_t CreationTimestamp = 0;  // Unix milliseconds
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("order_id", &deribitOrder::OrderID),
                      json::Field("trigger_order_id", &deribitOrder::TriggerOrderID),
                      json::Field("creation_timestamp", &deribitOrder::CreationTimestamp),
                      json::Field("instrument_name", &deribitOrder::InstrumentName),
                      json::Field("direction", &deribitOrder::Direction),
                      json::Field("amount", &deribitOrder::Amount),
                      json::Field("filled_amount", &deribitOrder::FilledAmount),
                      json::Field("average_price", &deribitOrder::AveragePrice),
                      json::Field("order_state", &deribitOrder::OrderState),
                      json::Field("order_type", &deribitOrder::OrderType),
                      json::Field("price", &deribitOrder::Price),
                      json::Field("trigger_price", &deribitOrder::TriggerPrice),
                      json::Field("label", &deribitOrder::Label));
};

// One of the account's trades, as the venue lists them.
struct deribitTrade {
  std::string TradeID;
  std::string OrderID;
  std::string InstrumentName;
  std::string Label;
  std::string Direction;
  double Amount = 0;
  double Price = 0;
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::int64_t TradeSeq = 0;   // the instrument's trade sequence
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("trade_id", &deribitTrade::TradeID),
      json::Field("order_id", &deribitTrade::OrderID),
      json::Field("instrument_name", &deribitTrade::InstrumentName),
      json::Field("label", &deribitTrade::Label),
      json::Field("direction", &deribitTrade::Direction),
      json::Field("amount", &deribitTrade::Amount), json::Field("price", &deribitTrade::Price),
      json::Field("timestamp", &deribitTrade::Timestamp),
      json::Field("trade_seq", &deribitTrade::TradeSeq));
};

struct deribitTradePage {
  std::vector<deribitTrade> Trades;
  bool HasMore = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("trades", &deribitTradePage::Trades),
                      json::Field("has_more", &deribitTradePage::HasMore));
};

// The most trades one read of the instrument's trades gives.
constexpr int kTradesPerRead = 1000;
// The venue lists the labels of the orders of this span only.
constexpr base::Duration kLabelReadSpan = base::Minute * 30;
// The trades of an order are read from a little before it went out, on the venue's clock.
constexpr base::Duration kTradeReadSlack = base::Minute * 5;

struct placedOrder {
  std::optional<deribitOrder> Order;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("order", &placedOrder::Order));
};

template <class T>
DeribitConnector::ResultDecoder into(T& dst) {
  return [&dst](std::string_view raw) { return json::UnmarshalInto(raw, dst); };
}

// The answer to a buy or sell must name the order; an answer without one is an acknowledgement
// without a verdict.
DeribitConnector::ResultDecoder intoPlaced(placedOrder& dst) {
  return [&dst](std::string_view raw) -> base::Result<void> {
    if (auto r = json::UnmarshalInto(raw, dst); !r) return r;
    if (!dst.Order || dst.Order->OrderID.empty()) {
      return base::Unexpected(base::NewError("the answer names no order"));
    }
    return {};
  };
}

// The open orders of one currency's books, as the venue lists them.
base::Result<std::vector<deribitOrder>> openOrderRows(DeribitConnector& c, const base::Context& ctx,
                                                      std::string_view currency) {
  std::vector<deribitOrder> rows;
  if (auto r = c.call(ctx, "/api/v2/private/get_open_orders_by_currency",
                      {{"currency", std::string(currency)}}, true, into(rows));
      !r) {
    return base::Unexpected(base::Errorf("deribit: open orders for %s: %w", currency, r.error()));
  }
  return rows;
}

Position deribitToPosition(const deribitPosition& p) {
  Position out;
  out.ID = p.InstrumentName;
  out.Symbol = p.InstrumentName;
  out.Side = p.Direction == "sell" ? "short" : "long";
  out.Quantity = std::abs(p.Size);
  out.EntryPrice = p.AveragePrice;
  out.MarkPrice = p.MarkPrice;
  out.UnrealizedPnL = p.FloatingPl;
  out.Leverage = p.Leverage;
  out.SyncedAt = timeutil::Now();
  return out;
}

std::string directionSide(std::string_view direction) {
  return direction == "sell" ? "sell" : "buy";
}

// The limit of an option close: the touch on the closing side, else the mark moved 10% against
// us; 0 when the ticker has neither.
double deribitCloseLimitPrice(const DeribitTicker& t, std::string_view side) {
  if (side == "buy") {
    if (t.BestAskPrice > 0) return t.BestAskPrice;
    if (t.MarkPrice > 0) return t.MarkPrice * 1.1;
    return 0;
  }
  if (t.BestBidPrice > 0) return t.BestBidPrice;
  if (t.MarkPrice > 0) return t.MarkPrice * 0.9;
  return 0;
}

bool isOption(std::string_view symbol) { return options::IsDeribitOptionName(symbol); }

// The state of one order read by its id or label: "cannot tell" for a state the venue does not
// document, which deribitOrderStatus would otherwise read as a working order.
base::Result<ExchangeOrderStatus> orderStatusOf(const deribitOrder& o) {
  ExchangeOrderStatus st;
  st.OrderID = o.OrderID;
  st.ExchangeOrderID = o.OrderID;
  st.Symbol = o.InstrumentName;
  st.Side = directionSide(o.Direction);
  st.Type = o.OrderType;
  st.Quantity = o.Amount;
  st.FilledQty = o.FilledAmount;
  st.AvgPrice = o.AveragePrice;
  st.Status = deribitOrderStateKnown(o.OrderState) ? deribitOrderStatus(o.OrderState) : "";
  // When the engine took it, on the venue's clock: an engine that took it late filled it then.
  if (o.CreationTimestamp > 0) st.CreatedAt = base::Time::UnixMilli(o.CreationTimestamp);
  st.UpdatedAt = timeutil::Now();
  return KnownOrderState("deribit", std::move(st), o.OrderState);
}

}  // namespace

std::string deribitLabel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() > kMaxLabel) t = t.substr(0, kMaxLabel);
  return std::string(t);
}

OrderStatus deribitOrderStatus(std::string_view state) {
  const std::string s = base::ToLower(state);
  if (s == "filled" || s == "rejected" || s == "cancelled") return s;
  return "pending";
}

bool deribitOrderStateKnown(std::string_view state) {
  const std::string s = base::ToLower(state);
  return s == "open" || s == "untriggered" || s == "triggered" || s == "filled" ||
         s == "rejected" || s == "cancelled";
}

base::Error deribitNoStopErr(std::string_view symbol) {
  if (isOption(symbol)) {
    return base::Errorf(
        "deribit: no broker-side stop on the options position %s -- max loss is already bounded "
        "by the premium paid, and premium-vs-underlying stop semantics are undefined",
        symbol);
  }
  return base::Errorf("deribit: broker-side TP/SL is not wired for %s in v1", symbol);
}

// ---- account ----

base::Result<AccountBalance> DeribitConnector::GetBalance(const base::Context& ctx) {
  accountSummary s;
  if (auto r = call(ctx, "/api/v2/private/get_account_summary", {{"currency", settlementCurrency_}},
                    true, into(s));
      !r) {
    return base::Unexpected(r.error());
  }
  AccountBalance b;
  b.Currency = s.Currency;
  b.TotalBalance = s.Equity;
  b.Shape = "mark_to_market";
  b.AvailableBalance = s.AvailableFunds;
  b.MarginAvailable = s.AvailableFunds;
  b.UnrealizedPnL = s.TotalPL;
  b.MarginUsed = s.InitialMargin;
  b.LeverageMax = kMaxLeverage;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<AccountInfo> DeribitConnector::GetAccountInfo(const base::Context& ctx) {
  base::Result<AccountBalance> b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  AccountInfo info;
  info.AccountID = "deribit";
  info.AccountName = "Deribit";
  info.BrokerType = "deribit";
  info.Currency = b->Currency;
  info.TotalBalance = b->TotalBalance;
  info.AvailableBalance = b->AvailableBalance;
  info.UnrealizedPnL = b->UnrealizedPnL;
  info.MaxLeverage = kMaxLeverage;
  info.PositionMode = "one-way";
  info.MarginMode = "cross";
  info.Status = "active";
  return info;
}

// ---- positions ----

base::Result<std::vector<Position>> DeribitConnector::GetPositions(const base::Context& ctx) {
  std::vector<Position> out;
  for (std::string_view cur : options::deribitCurrencies) {
    std::vector<deribitPosition> rows;
    if (auto r = call(ctx, "/api/v2/private/get_positions", {{"currency", std::string(cur)}}, true,
                      into(rows));
        !r) {
      return base::Unexpected(base::Errorf("deribit: positions for %s: %w", cur, r.error()));
    }
    for (const deribitPosition& p : rows) {
      if (p.Direction == "zero" || p.Size == 0) continue;
      out.push_back(deribitToPosition(p));
    }
  }
  return out;
}

base::Result<std::optional<Position>> DeribitConnector::GetPosition(const base::Context& ctx,
                                                                    const std::string& symbol) {
  // The positions are read from the BTC and ETH books only: an instrument settled in another
  // currency (a USDC-margined perpetual, say) is never among them, and its absence says nothing.
  const std::string book = base::ToUpper(std::string_view(symbol).substr(0, symbol.find('-')));
  if (std::find(options::deribitCurrencies.begin(), options::deribitCurrencies.end(), book) ==
      options::deribitCurrencies.end()) {
    return base::Unexpected(base::Errorf(
        "deribit: %s is not in the BTC or ETH books whose positions this connection reads, so "
        "whether it is held cannot be told",
        symbol));
  }
  base::Result<std::vector<Position>> all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (Position& p : *all) {
    if (base::EqualFold(p.Symbol, symbol)) return std::optional<Position>(std::move(p));
  }
  return std::optional<Position>();
}

// ---- orders ----

base::Result<OrderResult> DeribitConnector::PlaceOrder(const base::Context& ctx,
                                                       const OrderRequest& req) {
  // A wrong side or type is worse than a refusal: both are checked before anything else.
  const std::string side = base::ToLower(req.Side);
  const std::string type = base::ToLower(req.Type);
  if (side != "buy" && side != "sell") {
    return base::Unexpected(base::Errorf(
        "deribit: refusing an order with side %q: the side must be buy or sell", req.Side));
  }
  if (type != "market" && type != "limit" && type != "stop_market" &&
      type != "take_profit_market") {
    return base::Unexpected(base::Errorf(
        "deribit: refusing an order of type %q: the type must be market, limit, stop_market or "
        "take_profit_market",
        req.Type));
  }
  base::Result<std::string> instrument = DeribitOrderInstrument(req);
  if (!instrument) return base::Unexpected(instrument.error());
  const bool option = req.IsOptions();
  if (option && type == "market" && !req.ReduceOnly) {
    return base::Unexpected(base::Errorf(
        "deribit: refusing a MARKET order to open %s -- over half of listed strikes trade zero "
        "volume in 24h, so a market fill can cost a large fraction of the premium; pass a limit "
        "price",
        *instrument));
  }
  if (type == "limit" && !req.Price) {
    return base::Unexpected(
        base::Errorf("deribit: limit order for %s requires a price", *instrument));
  }
  base::Result<checkedOrder> checked =
      validateAgainstSpec(ctx, *instrument, req.Quantity, req.Price);
  if (!checked) return base::Unexpected(BeforeOrderSent(checked.error()));
  deribitOrderOpts opts;
  opts.ReduceOnly = req.ReduceOnly;
  opts.Label = deribitLabel(req.ClientOrderID);
  if (option && type == "limit" && !req.ReduceOnly) {
    if (req.TimeInForce == "immediate_or_cancel") {
      opts.TimeInForce = req.TimeInForce;
    } else {
      // Rest on the book, or be refused when it would cross it: never pay the spread blindly.
      opts.PostOnly = true;
      opts.RejectPostOnly = true;
    }
  }
  return placeRaw(ctx, *instrument, side, type, checked->Amount, checked->Price, opts);
}

base::Result<OrderResult> DeribitConnector::placeRaw(const base::Context& ctx,
                                                     const std::string& instrument,
                                                     const std::string& side,
                                                     const std::string& type, double amount,
                                                     std::optional<double> price,
                                                     const deribitOrderOpts& opts) {
  Params p{{"instrument_name", instrument}, {"amount", formatDeribitFloat(amount)}, {"type", type}};
  if (price) p["price"] = formatDeribitFloat(*price);
  if (opts.ReduceOnly) p["reduce_only"] = "true";
  if (opts.PostOnly) {
    p["post_only"] = "true";
    if (opts.RejectPostOnly) p["reject_post_only"] = "true";
  }
  if (!opts.TimeInForce.empty()) p["time_in_force"] = opts.TimeInForce;
  if (!opts.Label.empty()) p["label"] = opts.Label;
  p["valid_until"] = orderValidUntil();
  placedOrder placed;
  if (auto r = call(ctx, side == "sell" ? kSell : kBuy, p, true, intoPlaced(placed)); !r) {
    return base::Unexpected(r.error());
  }
  const deribitOrder& o = *placed.Order;
  // The venue took the order and named a state nobody documents: it may fill or be gone.
  if (!deribitOrderStateKnown(o.OrderState)) {
    return base::Unexpected(
        base::Errorf("deribit: order %s on %s: %w", o.OrderID, instrument,
                     KnownOrderState("deribit", {.OrderID = o.OrderID}, o.OrderState).error()));
  }
  OrderResult res;
  res.OrderID = o.OrderID;
  res.ExchangeOrderID = o.OrderID;
  res.Symbol = o.InstrumentName;
  res.Side = side;
  res.Type = type;
  res.Quantity = o.Amount;
  res.FilledQty = o.FilledAmount;
  res.AvgPrice = o.AveragePrice;
  res.Status = deribitOrderStatus(o.OrderState);
  res.CreatedAt = timeutil::Now();
  return res;
}

namespace {

// Sums an order's trades, each counted once however many reads list it.
struct tradeTally {
  base::Rat notional, filled;
  std::set<std::string> seen;

  void add(const deribitTrade& t) {
    if (!(t.Amount > 0) || !seen.insert(t.TradeID).second) return;
    notional += ExactNumber(t.Amount) * ExactNumber(t.Price);
    filled += ExactNumber(t.Amount);
  }
  void into(OrderFills& out) const {
    if (filled.Sign() > 0) {
      out.Quantity = filled.ToDouble();
      out.AvgPrice = AveragePrice(notional, filled);
    }
  }
};

// One page of the account's trades of an instrument between two instants (ms), oldest first:
// the recent read (a day's) or the historical one.
base::Result<void> readTradePage(DeribitConnector& c, const base::Context& ctx,
                                 const std::string& instrument, std::int64_t from, std::int64_t to,
                                 bool historical, deribitTradePage& page) {
  return c.call(ctx, "/api/v2/private/get_user_trades_by_instrument_and_time",
                {{"instrument_name", instrument},
                 {"start_timestamp", std::to_string(from)},
                 {"end_timestamp", std::to_string(to)},
                 {"count", std::to_string(kTradesPerRead)},
                 {"sorting", "asc"},
                 {"historical", historical ? "true" : "false"}},
                true, into(page));
}

base::Result<OrderFills> tradesUnderLabel(DeribitConnector& c, const base::Context& ctx,
                                          const std::string& instrument, const std::string& label,
                                          std::optional<base::Time> since) {
  if (!since) {
    return base::Unexpected(BeyondReach("deribit", "the read of the instrument's trades", label,
                                        c.RecordReads().fillsByClientID, since));
  }
  const base::Time now = timeutil::Now();
  OrderFills out;
  tradeTally tally;
  // The recent trades (a day's) and the historical ones (indexed a little later, kept for good).
  for (const bool historical : {false, true}) {
    deribitTradePage page;
    if (auto r = readTradePage(c, ctx, instrument, since->Add(-kTradeReadSlack).UnixMilli(),
                               now.Add(kTradeReadSlack).UnixMilli(), historical, page);
        !r) {
      return base::Unexpected(
          base::Errorf("deribit: read the %s trades of %s: %w", instrument, label, r.error()));
    }
    if (page.HasMore || page.Trades.size() >= static_cast<std::size_t>(kTradesPerRead)) {
      return base::Unexpected(BeyondReach("deribit", "the read of the instrument's trades", label,
                                          c.RecordReads().fillsByClientID, since));
    }
    for (const deribitTrade& t : page.Trades) {
      if (t.Label != label || !(t.Amount > 0)) continue;
      if (out.OrderID.empty()) out.OrderID = t.OrderID;
      tally.add(t);
    }
  }
  tally.into(out);
  return out;
}

base::Result<ExchangeOrderStatus> triggeredStatus(DeribitConnector& c, const base::Context& ctx,
                                                  const deribitOrder& o) {
  // A trigger order that triggered stays "triggered": the order it created does the selling, under
  // the trigger's label, so what the trigger did is what that order's trades show.
  if (o.Label.empty()) {
    return base::Unexpected(
        base::Errorf("deribit: trigger order %s was triggered and carries no label to find the "
                     "order it created by, so what it filled cannot be told",
                     o.OrderID));
  }
  std::optional<base::Time> placed;
  if (o.CreationTimestamp > 0) placed = base::Time::UnixMilli(o.CreationTimestamp);
  base::Result<OrderFills> fills = tradesUnderLabel(c, ctx, o.InstrumentName, o.Label, placed);
  if (!fills) {
    return base::Unexpected(
        base::Errorf("deribit: trigger order %s was triggered: %w", o.OrderID, fills.error()));
  }
  base::Result<ExchangeOrderStatus> st = orderStatusOf(o);
  if (!st) return st;
  st->FilledQty = fills->Quantity;
  st->AvgPrice = fills->AvgPrice;
  // Until its order's trades show the whole amount, it may still be selling.
  if (o.Amount > 0 && fills->Quantity >= o.Amount * 0.999) {
    st->Status = std::string(kStatusFilled);
  } else if (fills->Quantity > 0) {
    st->Status = std::string(kStatusPartial);
  }
  return st;
}

}  // namespace

base::Result<ExchangeOrderStatus> DeribitConnector::GetOrderStatus(const base::Context& ctx,
                                                                   const std::string& order_id) {
  deribitOrder o;
  if (auto r =
          call(ctx, "/api/v2/private/get_order_state", {{"order_id", order_id}}, true, into(o));
      !r) {
    return base::Unexpected(r.error());
  }
  if (base::Error other = AnswerForAnotherOrder("deribit", order_id, o.OrderID)) {
    return base::Unexpected(other);
  }
  if (base::EqualFold(o.OrderState, "triggered")) return triggeredStatus(*this, ctx, o);
  return orderStatusOf(o);
}

base::Result<void> DeribitConnector::CancelOrder(const base::Context& ctx,
                                                 const std::string& order_id) {
  return call(ctx, kCancel, {{"order_id", order_id}}, true, nullptr);
}

base::Result<std::vector<Order>> DeribitConnector::GetOpenOrders(const base::Context& ctx) {
  std::vector<Order> out;
  for (std::string_view cur : options::deribitCurrencies) {
    auto rows = openOrderRows(*this, ctx, cur);
    if (!rows) return base::Unexpected(rows.error());
    const base::Time now = timeutil::Now();
    for (const deribitOrder& o : *rows) {
      Order row;
      row.OrderID = o.OrderID;
      row.ExchangeOrderID = o.OrderID;
      row.Symbol = o.InstrumentName;
      row.Side = directionSide(o.Direction);
      row.OrderType = o.OrderType;
      row.Quantity = o.Amount;
      row.FilledQty = o.FilledAmount;
      row.Price = o.Price.Value;
      row.Status = deribitOrderStatus(o.OrderState);
      row.CreatedAt = now;
      out.push_back(std::move(row));
    }
  }
  return out;
}

// ---- closes ----

base::Result<OrderResult> DeribitConnector::ClosePosition(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> DeribitConnector::ClosePositionNamed(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> quantity,
                                                               const std::string& client_order_id) {
  base::Result<std::optional<Position>> pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  if (!*pos) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("deribit: no position found for %s", symbol), {ErrNothingToReduce}));
  }
  const double held = (*pos)->Quantity;
  double amount = held;
  if (quantity && *quantity > 0 && *quantity < held) amount = *quantity;
  const std::string side = (*pos)->Side == "short" ? "buy" : "sell";

  if (!isOption(symbol)) {
    if (amount < held) {
      base::Result<checkedOrder> checked = validateAgainstSpec(ctx, symbol, amount, std::nullopt);
      if (!checked) return base::Unexpected(BeforeOrderSent(checked.error()));
      amount = checked->Amount;
    }
    base::Result<OrderResult> res =
        placeRaw(ctx, symbol, side, "market", amount, std::nullopt,
                 deribitOrderOpts{.ReduceOnly = true, .Label = deribitLabel(client_order_id)});
    if (!res) return res;
    if (amount >= held) cancelPerpetualTriggersIfFlat(ctx, symbol, side);
    return res;
  }

  base::Result<DeribitTicker> ticker = GetTicker(ctx, symbol);
  if (!ticker) {
    return base::Unexpected(base::Errorf(
        "deribit: cannot price a close for %s without a ticker (refusing to market-order an "
        "option): %w",
        symbol, BeforeOrderSent(ticker.error())));
  }
  const double limit = deribitCloseLimitPrice(*ticker, side);
  if (!(limit > 0)) {
    return base::Unexpected(base::Errorf(
        "deribit: ticker for %s carries neither a usable touch nor a mark; refusing to "
        "market-order an option",
        symbol));
  }
  base::Result<checkedOrder> checked = validateAgainstSpec(ctx, symbol, amount, limit);
  if (!checked) return base::Unexpected(BeforeOrderSent(checked.error()));
  return placeRaw(
      ctx, symbol, side, "limit", checked->Amount, checked->Price,
      deribitOrderOpts{
          .ReduceOnly = true,
          .TimeInForce = "immediate_or_cancel",
          .Label = deribitLabel(client_order_id.empty() ? "close-" + symbol : client_order_id)});
}

void DeribitConnector::cancelPerpetualTriggersIfFlat(const base::Context& ctx,
                                                     const std::string& symbol,
                                                     const std::string& closeSide) {
  base::Result<std::optional<Position>> pos = GetPosition(ctx, symbol);
  if (!pos) {
    base::Logf(
        "[DERIBIT] %s closed but the flat check failed (%v); its trigger orders were left "
        "in place",
        symbol, pos.error());
    return;
  }
  if (*pos && (*pos)->Quantity != 0) return;
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return;
  // Only the program's own triggers of the closed side: the user's own stay where they are.
  const SweepOutcome swept = SweepProtection(
      ctx, symbol, **venue, SweepRequest{.ownOrders = true, .closingSide = closeSide});
  if (swept.failure) {
    base::Logf("[DERIBIT] %s closed but sweeping its resting trigger orders failed: %v", symbol,
               swept.failure);
  }
}

// ---- venue-side triggers ----

base::Result<std::string> DeribitConnector::placeConditional(
    const base::Context& ctx, const std::string& symbol, const std::string& orderType,
    double triggerPrice, const std::string& clientID, double size) {
  base::Result<std::optional<Position>> pos = GetPosition(ctx, symbol);
  if (!pos) {
    return base::Unexpected(base::Errorf("deribit: read the %s position before arming a %s: %w",
                                         symbol, orderType, BeforeOrderSent(pos.error())));
  }
  if (!*pos || (*pos)->Quantity == 0) {
    return base::Unexpected(base::Errorf("deribit: no open position on %s to protect", symbol));
  }
  const std::string side = (*pos)->Side == "short" ? "buy" : "sell";
  // The caller's share of the position, where it names one: another connection of the account
  // may hold the rest, which this trigger must never close.
  double amount = (*pos)->Quantity;
  if (size > 0) {
    base::Result<checkedOrder> checked = validateAgainstSpec(ctx, symbol, size, std::nullopt);
    if (!checked) return base::Unexpected(BeforeOrderSent(checked.error()));
    amount = checked->Amount;
  }
  // The program's own mark, by which a move or a sweep knows its triggers from the user's: the
  // client order id the caller named (so that one placed without a verdict is looked for by it),
  // else a new one.
  const std::string label =
      !clientID.empty() ? deribitLabel(clientID)
                        : NewOwnConditionalClientOrderID(
                              orderType == kTakeMarket ? kOwnTakeProfitPrefix : kOwnStopPrefix);
  Params p{{"trigger", "mark_price"},
           {"reduce_only", "true"},
           {"instrument_name", symbol},
           {"amount", formatDeribitFloat(amount)},
           {"type", orderType},
           {"trigger_price", formatDeribitFloat(triggerPrice)},
           {"label", label},
           {"valid_until", orderValidUntil()}};
  placedOrder placed;
  if (auto r = call(ctx, side == "sell" ? kSell : kBuy, p, true, intoPlaced(placed)); !r) {
    return base::Unexpected(r.error());
  }
  return placed.Order->OrderID;
}

// The engine's view of a perpetual's trigger orders: the open stop and take-profit triggers of
// the instrument, ours by the program's "sl-" and "tp-" labels, each reduce-only and sized to what
// the engine names (its position's share of the account's one position), else to all of it.
class deribitTriggers final : public StopMoveVenue {
 public:
  deribitTriggers(DeribitConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kSeparateLegs,
                                       .sleep = c.sleep_,
                                       .orders = "trigger orders",
                                       .namesOrders = true,
                                       .sizesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = openOrderRows(c_, ctx, options::DeribitCurrencyForSymbol(symbol_));
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const deribitOrder& o : *rows) {
      const bool stop = o.OrderType.starts_with("stop_");
      if (o.InstrumentName != symbol_ || (!stop && !o.OrderType.starts_with("take_"))) continue;
      out.push_back(MarkedLeg(o.OrderID, o.Label, stop, o.TriggerPrice, o.Amount,
                              directionSide(o.Direction)));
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
      return c_.placeConditional(ctx, symbol_, std::string(kStopMarket), *p.Stop, p.ClientOrderID,
                                 p.Size);
    }
    return c_.placeConditional(ctx, symbol_, std::string(kTakeMarket), p.TakeProfit.value_or(0),
                               p.ClientOrderID, p.Size);
  }
  // A trigger on the wrong side of the mark would fire at once.
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    base::Result<std::optional<broker::Position>> pos = c_.GetPosition(ctx, symbol_);
    if (!pos) return base::Unexpected(pos.error());
    if (!*pos || (*pos)->Quantity == 0) {
      return base::Unexpected(base::Errorf("deribit: no open position on %s to protect", symbol_));
    }
    return ProtectedPosition{.Short = (*pos)->Side == "short", .Market = (*pos)->MarkPrice};
  }

 private:
  DeribitConnector& c_;
  const std::string symbol_;
};

base::Result<std::unique_ptr<StopMoveVenue>> DeribitConnector::ProtectiveOrders(
    const std::string& symbol) {
  if (isOption(symbol)) return base::Unexpected(deribitNoStopErr(symbol));
  return std::make_unique<deribitTriggers>(*this, symbol);
}

base::Result<void> DeribitConnector::SetStopLoss(const base::Context& ctx,
                                                 const std::string& symbol, double price) {
  if (isOption(symbol)) return base::Unexpected(deribitNoStopErr(symbol));
  if (auto r = placeConditional(ctx, symbol, std::string(kStopMarket), price); !r) {
    return base::Unexpected(r.error());
  }
  return {};
}

base::Result<void> DeribitConnector::SetTakeProfit(const base::Context& ctx,
                                                   const std::string& symbol, double price) {
  if (isOption(symbol)) return base::Unexpected(deribitNoStopErr(symbol));
  if (auto r = placeConditional(ctx, symbol, std::string(kTakeMarket), price); !r) {
    return base::Unexpected(r.error());
  }
  return {};
}

base::Result<std::string> DeribitConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::optional<double> take_profit,
                                                                std::optional<double> stop_loss) {
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return base::Unexpected(venue.error());
  return ReportStopMove(MoveProtection(
      ctx, symbol, **venue, StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss}));
}

base::Result<void> DeribitConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

// ---- read-back of a lost order ----

base::Result<std::optional<ExchangeOrderStatus>> DeribitConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  const std::string label = deribitLabel(client_order_id);
  if (label.empty()) {
    return base::Unexpected(base::Errorf(
        "deribit: the client order id %q makes no label, so the order cannot be looked up",
        client_order_id));
  }
  // The venue lists labelled orders by the currency of their book.
  const std::string currency = options::DeribitCurrencyForSymbol(symbol);
  if (currency.empty()) {
    return base::Unexpected(base::Errorf(
        "deribit: %s names no BTC or ETH book, so the order labelled %s cannot be looked up",
        symbol, label));
  }
  std::vector<deribitOrder> rows;
  if (auto r = call(ctx, "/api/v2/private/get_order_state_by_label",
                    {{"currency", currency}, {"label", label}}, true, into(rows));
      !r) {
    return base::Unexpected(
        base::Errorf("deribit: look up the order labelled %s: %w", label, r.error()));
  }
  // The venue lists the labels of recent orders only: an order that ended before that (filled,
  // cancelled, refused) is no longer listed, so its absence does not say it never arrived.
  if (rows.empty()) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("deribit: no order labelled %s is listed in the %s books, and the venue "
                      "lists the labels of recent orders only, so whether it never arrived or "
                      "ended before that cannot be told",
                      label, currency),
        {ErrCannotSayNone}));
  }
  // A row under another label is an answer to another question.
  for (const deribitOrder& o : rows) {
    if (base::Error other = AnswerForAnotherOrder("deribit", label, o.Label)) {
      return base::Unexpected(
          base::Errorf("deribit: look up the order labelled %s: %w", label, other));
    }
  }
  // A trigger that triggered created an order under its label: the two are one order of ours,
  // read as the trigger (what it did is what the order it created filled).
  std::erase_if(rows, [&](const deribitOrder& o) {
    return !o.TriggerOrderID.empty() &&
           std::any_of(rows.begin(), rows.end(),
                       [&](const deribitOrder& t) { return t.OrderID == o.TriggerOrderID; });
  });
  // The venue does not hold labels unique: with several orders under one, which of them this
  // entry placed (and how much of it stands) cannot be told.
  if (rows.size() > 1) {
    std::vector<std::string> ids;
    for (const deribitOrder& o : rows) ids.push_back(o.OrderID);
    return base::Unexpected(base::Errorf(
        "deribit: %d orders carry the label %s (%s), so which one this entry placed cannot be "
        "told -- check the %s orders at the venue",
        rows.size(), label, base::Join(ids, ", "), currency));
  }
  base::Result<ExchangeOrderStatus> st = base::EqualFold(rows.front().OrderState, "triggered")
                                             ? triggeredStatus(*this, ctx, rows.front())
                                             : orderStatusOf(rows.front());
  if (!st) {
    return base::Unexpected(
        base::Errorf("deribit: look up the order labelled %s: %w", label, st.error()));
  }
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

OrderRecordReads DeribitConnector::RecordReads() const {
  return OrderRecordReads{
      .stateByID = {.offered = true, .bound = "an order's state by its id, kept by the venue"},
      .stateByClientID = {.offered = true,
                          .span = kLabelReadSpan,
                          .bound = "the labels of the orders of the last 30 minutes"},
      .fillsByID = {.offered = true,
                    .bound = "an order's trades: a day's in the recent read, every older one in "
                             "the historical read"},
      .fillsByClientID = {.offered = true,
                          .latest = kTradesPerRead,
                          .bound = "the instrument's trades since the order was sent, 1000 to a "
                                   "read, recent and historical"}};
}

base::Result<OrderFills> DeribitConnector::FillsOf(const base::Context& ctx,
                                                   const std::string& symbol,
                                                   const OrderRef& order) {
  if (order.ID.empty()) {
    const std::string label = deribitLabel(order.ClientID);
    if (label.empty()) {
      return base::Unexpected(base::Errorf(
          "deribit: the client order id %q makes no label to read the trades of", order.ClientID));
    }
    std::optional<base::Time> sent = order.SentAt;
    if (!sent) sent = ClientOrderIDTime(label);
    return tradesUnderLabel(*this, ctx, symbol, label, sent);
  }
  OrderFills out{.OrderID = order.ID};
  tradeTally tally;
  for (const bool historical : {false, true}) {
    std::vector<deribitTrade> trades;
    if (auto r = call(ctx, "/api/v2/private/get_user_trades_by_order",
                      {{"order_id", order.ID}, {"historical", historical ? "true" : "false"}}, true,
                      into(trades));
        !r) {
      return base::Unexpected(
          base::Errorf("deribit: read the trades of order %s: %w", order.ID, r.error()));
    }
    for (const deribitTrade& t : trades) {
      if (t.OrderID == order.ID) tally.add(t);
    }
  }
  tally.into(out);
  return out;
}

base::Result<std::vector<AccountTrade>> DeribitConnector::AccountTradesSince(
    const base::Context& ctx, const std::string& symbol, base::Time since) {
  const std::string instrument = base::ToUpper(base::TrimSpace(symbol));
  // Well past now, so that a venue clock ahead of this one loses no trade at the end.
  const std::int64_t end = timeutil::Now().Add(base::Hour).UnixMilli();
  std::set<std::string> seen;
  std::vector<deribitTrade> all;
  // A trade leaves the recent read after a day and reaches the historical one a little after it
  // was made: together they hold every trade, some of them twice.
  for (const bool historical : {false, true}) {
    std::int64_t from = since.UnixMilli();
    for (;;) {
      deribitTradePage page;
      if (auto r = readTradePage(*this, ctx, instrument, from, end, historical, page); !r) {
        return base::Unexpected(
            base::Errorf("deribit: read the account's trades of %s: %w", instrument, r.error()));
      }
      std::int64_t last = from;
      for (deribitTrade& t : page.Trades) {
        if (t.InstrumentName != instrument || t.TradeID.empty() || !std::isfinite(t.Amount) ||
            t.Amount < 0 || (t.Direction != "buy" && t.Direction != "sell")) {
          return base::Unexpected(
              base::Errorf("deribit: trade %q of %s cannot be read", t.TradeID, instrument));
        }
        last = std::max(last, t.Timestamp);
        if (!seen.insert(t.TradeID).second) continue;
        if (t.Timestamp >= since.UnixMilli()) all.push_back(std::move(t));
      }
      if (!page.HasMore) break;
      // The next page starts at the last millisecond listed, which it lists again; a page all of
      // one millisecond holds more trades of it than a read gives, and no read pages past them.
      if (last <= from) {
        return base::Unexpected(base::Errorf(
            "deribit: the account's trades of %s at %d hold more than one read gives, so what "
            "the account held since cannot be told",
            instrument, last));
      }
      from = last;
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const deribitTrade& x, const deribitTrade& y) {
    return std::tie(x.Timestamp, x.TradeSeq) < std::tie(y.Timestamp, y.TradeSeq);
  });
  std::vector<AccountTrade> out;
  out.reserve(all.size());
  for (const deribitTrade& t : all) {
    out.push_back({.At = base::Time::UnixMilli(t.Timestamp),
                   .Signed = t.Direction == "buy" ? t.Amount : -t.Amount,
                   .OrderID = t.OrderID});
  }
  return out;
}

// ---- leverage ----

base::Result<double> DeribitConnector::GetLeverage(const base::Context& ctx,
                                                   const std::string& symbol) {
  if (isOption(symbol)) return 1.0;
  base::Result<std::optional<Position>> pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(pos.error());
  if (!*pos) return 1.0;
  return (*pos)->Leverage;
}

base::Result<void> DeribitConnector::SetLeverage(const base::Context&, const std::string& symbol,
                                                 double) {
  if (isOption(symbol)) {
    return base::Unexpected(
        base::Errorf("deribit: leverage is not settable on the options position %s", symbol));
  }
  return {};
}

// ---- construction rule ----

base::Result<ConnectorPtr> CreateDeribitConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg) {
  std::string id = cfg.APIKey;
  std::string secret = cfg.APISecret;
  if (id.empty() && !cfg.EncryptedAPIKey.empty() && factory.Encryptor() != nullptr) {
    auto key = factory.Encryptor()->DecryptBytes(cfg.EncryptedAPIKey);
    if (!key) {
      return base::Unexpected(base::Errorf("failed to decrypt Deribit client ID: %w", key.error()));
    }
    auto sec = factory.Encryptor()->DecryptBytes(cfg.EncryptedAPISecret);
    if (!sec) {
      return base::Unexpected(
          base::Errorf("failed to decrypt Deribit client secret: %w", sec.error()));
    }
    id = std::move(*key);
    secret = std::move(*sec);
  }
  std::vector<DeribitOptionFn> opts;
  if (factory.HTTPClient()) opts.push_back(WithDeribitHTTPClient(factory.HTTPClient()));
  std::string base(cfg.IsTestnet ? kDeribitTestBaseURL : kDeribitLiveBaseURL);
  if (!cfg.BaseURL.empty() && factory.VenueLoopbackOverride()) {
    if (std::optional<std::string> loopback = DeribitLoopbackBaseURL(cfg.BaseURL)) {
      opts.push_back(WithDeribitBaseURL(cfg.BaseURL));
      base = *loopback;
    } else if (!isDeribitOwnHost(cfg.BaseURL)) {
      base::Logf(
          "[CONNECTOR] deribit: ignoring a non-loopback base_url; Deribit is only reached at its "
          "own host");
    }
  }
  // One connector per connection: its token serves every operation until it expires, instead of
  // a new token (and the secret in another URL) per operation. New credentials or another
  // endpoint replace it, so that the secret the user rotated away (and its token) goes with it.
  const std::string digest =
      CredentialDigest({id, secret, base, cfg.IsTestnet ? "testnet" : "live"});
  std::shared_ptr<DeribitConnector> conn = factory.DeribitSessions().getOrReplace(
      cfg.ConnectionID, digest, [&]() -> std::shared_ptr<DeribitConnector> {
        auto built = NewDeribitConnector(id, secret, cfg.IsTestnet, opts);
        // Kept for as long as its credentials stand, its instrument definitions are cleared
        // whenever the venue traffic changes hands, like every other venue metadata cache.
        if (!cfg.ConnectionID.empty()) {
          venuecache::Register([weak = std::weak_ptr<DeribitConnector>(built)] {
            if (auto c = weak.lock()) c->resetInstrumentCache();
          });
        }
        return built;
      });
  return ConnectorPtr(std::move(conn));
}

}  // namespace zelvor::broker::deribit
