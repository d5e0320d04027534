// The MEXC futures order road: placement with its read-back, order status, cancel, open orders,
// closing a position, and the ticker that prices a market order.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "broker/risk.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

// The largest offset of a market order's price from the best quote.
constexpr double kMaxMarketOffset = 0.02;

// The order id is kept as raw JSON, so parsing succeeds without settling whether the venue wrote
// it as a string or a number; mexcOrderIDFromCreate turns the text into an id afterwards.
struct mexcCreateAnswer {
  json::RawMessage OrderID;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderId", &mexcCreateAnswer::OrderID));
};

// One entry of the array that answers a cancel. CancelOrder takes a non-zero ErrorCode as a
// refusal of that order and quotes ErrorMsg in its error.
struct mexcCancelVerdict {
  json::RawMessage OrderID;
  std::int64_t ErrorCode = 0;
  std::string ErrorMsg;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderId", &mexcCancelVerdict::OrderID),
                      json::Field("errorCode", &mexcCancelVerdict::ErrorCode),
                      json::Field("errorMsg", &mexcCancelVerdict::ErrorMsg));
};

// A venue symbol that cannot be turned back into the caller's form is passed on as the venue
// spells it, so a row always keeps a symbol to be looked up and shown by.
std::string rowSymbol(const mexcOrderRow& row) {
  auto s = MEXCSymbolReverse(row.Symbol);
  return s ? *s : row.Symbol;
}

// Opening a short and closing a long both sell. The other codes read as "buy", and so does a code
// that matches no known side.
std::string rowSide(std::int64_t side) {
  return side == mexcSideOpenShort || side == mexcSideCloseLong ? "sell" : "buy";
}

// Only the market code is told apart; every other type code the venue sends is shown as "limit".
std::string rowType(std::int64_t type) { return type == mexcTypeMarket ? "market" : "limit"; }

// A zero or negative timestamp gives a default Time rather than a moment at or before the Unix
// epoch.
base::Time msTime(std::int64_t ms) { return ms > 0 ? base::Time::UnixMilli(ms) : base::Time(); }

constexpr std::size_t kMaxClientOrderID = 32;

}  // namespace

// PlaceOrder sends this form of the caller's id and FindOrderByClientID searches by it, so both
// must keep going through here or an order could no longer be found by the id it was sent with. An
// empty result makes PlaceOrder leave the external id out and makes the lookup fail.
std::string mexcClientOrderID(std::string_view supplied) {
  return ClientOrderIDChars(supplied, kMaxClientOrderID);
}

// The error for an order that was given an id and then read back as refused. PlaceOrder builds it
// after the read-back, so the id in the text is the venue's own.
base::Error MEXCOrderVerdictError(std::int64_t state, std::string_view orderID,
                                  std::int64_t contracts) {
  return base::Errorf(
      "mexc refused order %s (%d contract(s)): state %d is not an accepted state (1 pending, 2 "
      "unfilled, 3 filled)",
      orderID, contracts, state);
}

// Pending and unfilled become partial only while the dealt volume lies strictly between zero and
// the order's volume: 4 of 10 is partial, 0 of 10 is pending, and 10 of 10 stays pending until the
// venue itself says filled. An unlisted state gives an empty string, which callers must treat as
// unknown and not as a status.
OrderStatus MapMEXCOrderStatus(std::int64_t state, double vol, double dealVol) {
  switch (state) {
    case mexcStatePending:
    case mexcStateUnfilled:
      return dealVol > 0 && dealVol < vol ? std::string(kStatusPartial)
                                          : std::string(kStatusPending);
    case mexcStateFilled:
      return std::string(kStatusFilled);
    case mexcStateCancelled:
      // Cancelled after a part filled: it ended there, with its fill (not working on).
      return std::string(kStatusCancelled);
    case mexcStateInvalid:
      return std::string(kStatusRejected);
    default:
      return {};
  }
}

// A buy is bounded by the ask rate and a sell by the bid rate, each a fraction of the price. A
// rate that cannot be read, or lies outside the open range 0 to 1, is replaced by 0.1;
// marketPriceHint halves and caps that, so the fallback ends as an offset of 0.02.
double mexcMarketBand(const MEXCContract& contract, std::string_view side) {
  const json::Number& rate =
      side == "buy" ? contract.AskLimitPriceRate : contract.BidLimitPriceRate;
  auto r = rate.Float64();
  if (r && *r > 0 && *r < 1) return *r;
  return 0.1;
}

// The id may come as an object with an orderId or as a bare scalar, tried in that order. Data that
// fits neither is an error marked as outcome unknown, since by then the request has been sent and
// answered.
base::Result<std::string> mexcOrderIDFromCreate(std::string_view data) {
  if (auto obj = json::Unmarshal<mexcCreateAnswer>(data); obj) {
    std::string id = mexcScalarString(obj->OrderID.Text());
    // An object that parses but yields no id does not end the search; the whole data is still
    // tried as a bare scalar.
    if (!id.empty()) return id;
  }
  std::string bare = mexcScalarString(data);
  if (!bare.empty()) return bare;
  // The venue answered with success: the order may stand even though its id cannot be read.
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "THE ORDER MAY HAVE BEEN ACCEPTED and its id is unreadable (%s) -- check the venue's open "
      "orders by hand",
      truncateVenueBody(data))));
}

// Takes the symbol in the venue's own spelling. Ticker translates the caller's symbol first, while
// marketPriceHint already holds the venue's form in the contract.
base::Result<MEXCTicker> MEXCConnector::tickerRaw(const base::Context& ctx,
                                                  std::string_view venueSymbol) const {
  auto data = doRequest(ctx, "GET", "/api/v1/contract/ticker",
                        {{"symbol", std::string(venueSymbol)}}, std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("mexc ticker %s: %w", venueSymbol, data.error()));
  auto t = json::Unmarshal<MEXCTicker>(*data);
  if (!t) {
    return base::Unexpected(
        base::Errorf("mexc ticker %s: failed to parse: %w", venueSymbol, t.error()));
  }
  return t;
}

base::Result<MEXCTicker> MEXCConnector::Ticker(const base::Context& ctx,
                                               std::string_view symbol) const {
  auto vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  return tickerRaw(ctx, *vs);
}

base::Result<double> MEXCConnector::Quote(const base::Context& ctx, std::string_view symbol) const {
  auto t = Ticker(ctx, symbol);
  if (!t) return base::Unexpected(t.error());
  // The first positive price wins, in the order fair, last, index. With a fair price of 0 and a
  // last price of 101.5 the quote is 101.5, and the index is not looked at.
  for (double p : {t->FairPrice, t->LastPrice, t->IndexPrice}) {
    if (p > 0) return p;
  }
  return base::Unexpected(base::Errorf("mexc %s: the venue published no usable price", symbol));
}

// Prices a market order so that it crosses the book: above the best ask for a buy, below the best
// bid for a sell. With a quote of 100 and a band of 0.1, half the band is 0.05, the cap brings it
// to 0.02, and the price before rounding is 102 for a buy or 98 for a sell.
base::Result<std::string> MEXCConnector::marketPriceHint(const base::Context& ctx,
                                                         const MEXCContract& contract,
                                                         std::string_view side) const {
  auto t = tickerRaw(ctx, contract.Symbol);
  if (!t) {
    return base::Unexpected(
        base::Errorf("mexc market order needs a reference price: %w", t.error()));
  }
  double ref = side == "buy" ? t->Ask1 : t->Bid1;
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // quotes. An empty side of the book falls back to the last traded price, and the same test then
  // guards that one.
  if (!(ref > 0)) ref = t->LastPrice;
  if (!(ref > 0)) {
    return base::Unexpected(base::Errorf(
        "mexc %s: the venue published no usable price for a market order", contract.Symbol));
  }
  // Half the band keeps the offset under the contract's own rate, and the cap takes over once that
  // rate passes 0.04: a rate of 0.03 gives 0.015, a rate of 0.1 gives 0.02.
  const double offset = std::min(mexcMarketBand(contract, side) / 2, kMaxMarketOffset);
  const double price = side == "buy" ? ref * (1 + offset) : ref * (1 - offset);
  return mexcRoundPrice(price, contract);
}

// Works in three stages: build and check the body, send it once, then read the order back by its
// id. Which stage failed decides how the error is marked, because a caller must be able to tell an
// order that was not sent from one that may stand.
base::Result<OrderResult> MEXCConnector::PlaceOrder(const base::Context& ctx,
                                                    const OrderRequest& req) {
  // Every read and check below happens before the order is sent: none of their failures may
  // read as an order that could stand at the venue.
  auto before = [](const base::Error& e) { return base::Unexpected(BeforeOrderSent(e)); };
  // The lowered copies are for comparing only; the result repeats Side and Type as the caller
  // wrote them.
  const std::string side = base::ToLower(req.Side);
  const std::string type = base::ToLower(req.Type);
  auto contract = Contract(ctx, req.Symbol);
  if (!contract) return before(contract.error());
  // The venue counts in whole contracts, so the quantity in base units is converted here, and the
  // contract must be known first.
  auto contracts = mexcContracts(req.Quantity, *contract);
  if (!contracts) return before(contracts.error());
  // One venue code says both the direction and whether the order opens or closes a position. That
  // is why ReduceOnly is passed in here and no separate reduce-only flag is put in the body.
  auto sideCode = mexcSide(side, req.ReduceOnly);
  if (!sideCode) return before(sideCode.error());

  json::Value body = json::Value::Object();
  std::string price;
  int typeCode = 0;
  if (type == kOrderTypeLimit) {
    if (!req.Price) return before(base::NewError("mexc: a limit order needs a price"));
    auto p = mexcRoundPrice(*req.Price, *contract);
    if (!p) return before(p.error());
    price = *p;
    typeCode = mexcTypeLimit;
  } else if (type == kOrderTypeMarket) {
    // A market order carries a price as well, which costs a ticker request before sending. If no
    // usable price can be had, nothing is sent.
    auto p = marketPriceHint(ctx, *contract, side);
    if (!p) return before(p.error());
    price = *p;
    typeCode = mexcTypeMarket;
  } else {
    return before(base::Errorf("mexc: unsupported order type %q", req.Type));
  }
  // Leverage goes out only with an order that opens or adds to a position; a reduce-only order
  // leaves the field out and needs no valid remembered leverage.
  if (!req.ReduceOnly) {
    const double remembered = leverageFor(req.Symbol);
    if (!std::isfinite(remembered)) {
      return before(base::Errorf(
          "mexc: the leverage remembered for %s (%v) is not a number the venue takes; set it "
          "again before trading",
          req.Symbol, remembered));
    }
    const std::int64_t lev = mexcWholeCount(remembered).value_or(0);
    // The venue gets at least 1: a remembered leverage that yields no whole count is read as 0
    // above and sent as 1.
    body.Set("leverage", lev >= 1 ? lev : std::int64_t{1});
  }
  // The caller's id goes out as the external id, so that an order whose answer is lost can be
  // read back by it.
  if (const std::string external = mexcClientOrderID(req.ClientOrderID); !external.empty()) {
    body.Set("externalOid", external);
  }
  body.Set("openType", mexcOpenTypeIsolated);
  body.Set("price", price);
  body.Set("side", *sideCode);
  // No stop-loss or take-profit rides on the order: the venue would make them a stop order of
  // the position beside the one the protection after the fill places, which nothing records.
  // A position keeps one stop order, placed, moved and swept through the stop-move engine.
  body.Set("symbol", contract->Symbol);
  body.Set("type", typeCode);
  body.Set("vol", *contracts);
  // The last step whose failure may still be marked as before sending. Anything new that can fail
  // without the venue being involved belongs above the request.
  auto text = body.DumpSorted();
  if (!text) return before(text.error());

  // From here on errors no longer pass through the before helper, because the request may have
  // reached the venue even when no good answer came back.
  auto data = doOrderRequest(ctx, "POST", "/api/v1/private/order/create", {}, *text);
  if (!data) {
    return base::Unexpected(
        base::Errorf("mexc place order %s: %w", contract->Symbol, data.error()));
  }
  auto id = mexcOrderIDFromCreate(*data);
  if (!id) {
    return base::Unexpected(base::Errorf("mexc place order %s: %w", contract->Symbol, id.error()));
  }
  // Quantity is worked back from the contracts sent, not copied from the request, so it states
  // what the venue was asked for. The status starts as pending and is settled by the read-back.
  OrderResult res{.OrderID = *id,
                  .ExchangeOrderID = *id,
                  .Symbol = req.Symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = mexcBaseUnits(*contracts, *contract),
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  // Fits GetOrderStatus to the signature the read-back expects. It never returns an empty
  // optional: an order that cannot be read comes back as an error.
  OrderStatusLookup lookup =
      [this](const base::Context& c,
             const std::string& oid) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = GetOrderStatus(c, oid);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  // Updates res in place through the pointer, so the checks below see the status as read back. The
  // clock can be supplied through clock_; otherwise the real one is used.
  base::Error unknown =
      ApplyFillReadback(ctx, fillReadback_, &res, lookup, clock_ ? *clock_ : RealReadbackClock());
  // MapMEXCOrderStatus gives rejected for mexcStateInvalid alone, so the error can name that state
  // without the raw number being carried here.
  if (res.Status == kStatusRejected) {
    return base::Unexpected(MEXCOrderVerdictError(mexcStateInvalid, res.OrderID, *contracts));
  }
  // The venue took the order and then named a state nobody documents: neither a refusal (it
  // may fill) nor a working order (it may be gone). It is read back, never sent again.
  if (unknown) {
    return base::Unexpected(base::Errorf("mexc place order %s: %w", contract->Symbol, unknown));
  }
  return res;
}

// Reads one order by the venue's id, checks that the answer is about that order, and converts it
// through statusFromRow. That conversion needs the contract, so a failed contract read fails the
// status too.
base::Result<ExchangeOrderStatus> MEXCConnector::GetOrderStatus(const base::Context& ctx,
                                                                const std::string& order_id) {
  const std::string path =
      "/api/v1/private/order/get/" + net::PathEscape(base::TrimSpace(order_id));
  auto data = doRequest(ctx, "GET", path, {}, std::nullopt);
  if (!data)
    return base::Unexpected(base::Errorf("mexc order status %s: %w", order_id, data.error()));
  auto row = json::Unmarshal<mexcOrderRow>(*data);
  if (!row) {
    return base::Unexpected(
        base::Errorf("mexc order status %s: failed to parse: %w", order_id, row.error()));
  }
  // Compared before anything else in the row is used, so another order's fill or state is not
  // reported under this id.
  if (base::Error other = AnswerForAnotherOrder("mexc", base::TrimSpace(order_id), row->id())) {
    return base::Unexpected(base::Errorf("mexc order status %s: %w", order_id, other));
  }
  return statusFromRow(ctx, *row);
}

// There are three distinct outcomes: the order, an empty optional when the venue says it holds
// none, and an error when neither can be said. A caller deciding whether to send again must not
// take an error for the empty optional.
base::Result<std::optional<ExchangeOrderStatus>> MEXCConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  const std::string external = mexcClientOrderID(client_order_id);
  if (external.empty()) {
    return base::Unexpected(
        base::Errorf("mexc: %q is not a client order id the venue takes", client_order_id));
  }
  // A stop or take-profit rests as a stop order, which carries no client id: no read here can
  // say that none went out under it.
  if (IsOwnStopClientOrderID(client_order_id) || IsOwnTakeProfitClientOrderID(client_order_id)) {
    // Wrapping ErrCannotSayNone lets a caller tell this apart from a failed request: no answer
    // about such an id can be had from this endpoint.
    return base::Unexpected(base::Wrapped(
        base::Sprintf("mexc: %s names a protective order, and the venue's stop orders carry no "
                      "client id to find it by",
                      client_order_id),
        {ErrCannotSayNone}));
  }
  auto vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  auto data = doRequest(
      ctx, "GET",
      "/api/v1/private/order/external/" + net::PathEscape(*vs) + "/" + net::PathEscape(external),
      {}, std::nullopt);
  if (!data) {
    // 2040: the venue holds no order under that external id.
    if (const MEXCAPIError* api = base::As<MEXCAPIError>(data.error());
        api != nullptr && api->Code == 2040) {
      // The one place that reports a definite none. Every other error from the request is passed
      // on as an error.
      return std::optional<ExchangeOrderStatus>();
    }
    return base::Unexpected(base::Errorf("mexc find order %s: %w", external, data.error()));
  }
  // Only the venue's code says that it holds no such order; an answer naming none says nothing.
  if (const std::string_view d = base::TrimSpace(*data); d.empty() || d == "null") {
    return base::Unexpected(
        base::Errorf("mexc find order %s: the venue's answer names no order", external));
  }
  auto row = json::Unmarshal<mexcOrderRow>(*data);
  if (!row) {
    return base::Unexpected(
        base::Errorf("mexc find order %s: failed to parse: %w", external, row.error()));
  }
  // An answer for another id is no answer about this one.
  if (base::Error other = AnswerForAnotherOrder("mexc", external, row->ExternalOid)) {
    return base::Unexpected(base::Errorf("mexc find order %s: %w", external, other));
  }
  auto st = statusFromRow(ctx, *row);
  if (!st) return base::Unexpected(st.error());
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

// A fixed description of what this connector can look up and how far back; it sends no request. It
// has to be kept in step with GetOrderStatus, FindOrderByClientID and FillsOf when what they can
// answer changes.
OrderRecordReads MEXCConnector::RecordReads() const {
  // The stop orders are read back 90 days at most (kStopListHorizonMs); a stop order takes no
  // client id, and is found by what was sent of it within that reach.
  constexpr base::Duration kStopOrderReach = base::Hour * 24 * 90;
  return OrderRecordReads{
      .stateByID = {.offered = true, .bound = "an order's state by its id"},
      .stateByClientID = {.offered = true,
                          .span = kStopOrderReach,
                          .bound = "the stop orders of the last 90 days (a stop order is found by "
                                   "its position, levels and time)"},
      .fillsByID = {.offered = true, .bound = "the dealt volume of an order, read by its id"}};
}

// The fills come from the order's status as one total with its average price, not as separate
// trades. The symbol is left unnamed because the id alone finds the order.
base::Result<OrderFills> MEXCConnector::FillsOf(const base::Context& ctx, const std::string&,
                                                const OrderRef& order) {
  // Without an id there is nothing to ask by, and returning zero fills would read as an order that
  // did not trade.
  if (order.ID.empty()) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("mexc: the fills of order %s are read by its id only", order.ClientID),
        {ErrCannotSayNone}));
  }
  auto st = GetOrderStatus(ctx, order.ID);
  if (!st) return base::Unexpected(st.error());
  return OrderFills{.OrderID = order.ID, .Quantity = st->FilledQty, .AvgPrice = st->AvgPrice};
}

// Turns a venue row into a status in base units. Unlike rowToOrder it fails when the contract
// cannot be read, because a fill left in contracts would be mistaken for a base quantity.
base::Result<ExchangeOrderStatus> MEXCConnector::statusFromRow(const base::Context& ctx,
                                                               const mexcOrderRow& row) const {
  const std::string symbol = rowSymbol(row);
  auto contract = Contract(ctx, symbol);
  if (!contract) return base::Unexpected(contract.error());
  ExchangeOrderStatus st;
  st.OrderID = row.id();
  st.ExchangeOrderID = st.OrderID;
  st.Symbol = symbol;
  st.Side = rowSide(row.Side);
  st.Type = rowType(row.OrderType);
  // Volumes arrive as contract counts. With a contract size of 0.01, 10 contracts of which 4 are
  // dealt become a quantity of 0.1, a fill of 0.04 and a remainder of 0.06.
  st.Quantity = mexcBaseUnits(mexcWholeCount(row.Vol).value_or(0), *contract);
  st.FilledQty = mexcBaseUnits(mexcWholeCount(row.DealVol).value_or(0), *contract);
  st.RemainingQty = st.Quantity - st.FilledQty;
  st.AvgPrice = row.DealAvgPrice;
  // The raw contract counts are compared here, both in the same unit, so the partial test does not
  // depend on the conversion above.
  st.Status = MapMEXCOrderStatus(row.State, row.Vol, row.DealVol);
  st.CreatedAt = msTime(row.CreateTime);
  st.UpdatedAt = msTime(row.UpdateTime);
  // A state the mapping does not list has left Status empty, so the raw number goes along to
  // identify it.
  return KnownOrderState("mexc", std::move(st), base::Sprintf("%d", row.State));
}

// Has no way to fail, so one odd row does not spoil a whole list. The price to pay is that an
// undocumented state leaves Status empty here, with no error raised.
Order MEXCConnector::rowToOrder(const base::Context& ctx, const mexcOrderRow& row) const {
  Order o;
  o.Symbol = rowSymbol(row);
  if (auto contract = Contract(ctx, o.Symbol)) {
    o.Quantity = mexcBaseUnits(mexcWholeCount(row.Vol).value_or(0), *contract);
    o.FilledQty = mexcBaseUnits(mexcWholeCount(row.DealVol).value_or(0), *contract);
  } else {
    // Without the contract the row is still worth showing, in contracts.
    o.Quantity = row.Vol;
    o.FilledQty = row.DealVol;
  }
  o.OrderID = row.id();
  o.ExchangeOrderID = o.OrderID;
  o.Side = rowSide(row.Side);
  o.OrderType = rowType(row.OrderType);
  o.Price = row.Price;
  o.Status = MapMEXCOrderStatus(row.State, row.Vol, row.DealVol);
  // Read from the side code, which is where the venue keeps it: both closing codes mean the order
  // can only reduce.
  o.ReduceOnly = row.Side == mexcSideCloseShort || row.Side == mexcSideCloseLong;
  o.ClientOrderID = row.ExternalOid;
  o.CreatedAt = msTime(row.CreateTime);
  return o;
}

// Returns the full list or an error, never the pages read so far. The label is appended straight
// to the error prefix, so a caller that passes one must begin it with a space.
base::Result<std::vector<Order>> MEXCConnector::openOrders(
    const base::Context& ctx, std::string_view path,
    const std::map<std::string, std::string>& params, std::string_view label) const {
  // The venue lists a page at a time (20 rows unless asked, 100 at most): every page is read, so
  // that an order past the first is not taken for none.
  constexpr int kPageSize = 100;
  constexpr int kMaxPages = 20;
  std::vector<Order> out;
  for (int page = 1;; ++page) {
    // Twenty full pages hold 2000 orders. Since a full page always asks for another, exactly 2000
    // orders also end here, on page 21, before that page is requested.
    if (page > kMaxPages) {
      return base::Unexpected(base::Errorf(
          "mexc open orders%s: more than %d pages of open orders; the rest were not read", label,
          kMaxPages));
    }
    // Works on a copy, so the page keys replace any of the same name and the caller's parameters
    // stay as they were.
    std::map<std::string, std::string> query = params;
    query["page_num"] = std::to_string(page);
    query["page_size"] = std::to_string(kPageSize);
    auto data = doRequest(ctx, "GET", path, query, std::nullopt);
    if (!data) {
      return base::Unexpected(base::Errorf("mexc open orders%s: %w", label, data.error()));
    }
    auto rows = json::Unmarshal<std::vector<mexcOrderRow>>(*data);
    if (!rows) {
      return base::Unexpected(
          base::Errorf("mexc open orders%s: failed to parse: %w", label, rows.error()));
    }
    for (const mexcOrderRow& row : *rows) out.push_back(rowToOrder(ctx, row));
    // A page with fewer rows than asked for is the last. 250 orders take three requests, and
    // exactly 100 take two, the second coming back empty.
    if (rows->size() < static_cast<std::size_t>(kPageSize)) break;
  }
  return out;
}

base::Result<std::vector<Order>> MEXCConnector::GetOpenOrders(const base::Context& ctx) {
  return openOrders(ctx, "/api/v1/private/order/list/open_orders", {}, "");
}

base::Result<std::vector<Order>> MEXCConnector::OpenOrdersForSymbol(const base::Context& ctx,
                                                                    const std::string& symbol) {
  auto vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  // The symbol is part of the path, so it is escaped; it also goes into the label, so that errors
  // name the market.
  return openOrders(ctx, "/api/v1/private/order/list/open_orders/" + net::PathEscape(*vs), {},
                    " " + *vs);
}

// The request succeeding is not enough: the venue answers with a verdict for each order, and these
// are read before the cancel is reported as done.
base::Result<void> MEXCConnector::CancelOrder(const base::Context& ctx,
                                              const std::string& order_id) {
  const std::string id(base::TrimSpace(order_id));
  if (id.empty()) return base::Unexpected(base::NewError("mexc: cancel needs an order id"));
  // The venue takes a list of ids, so the single id is sent as an array of one.
  json::Value body = json::Value::Array();
  body.Push(id);
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());
  auto data = doOrderRequest(ctx, "POST", "/api/v1/private/order/cancel", {}, *text);
  if (!data) return base::Unexpected(base::Errorf("mexc cancel %s: %w", id, data.error()));
  auto verdicts = json::Unmarshal<std::vector<mexcCancelVerdict>>(*data);
  if (!verdicts) {
    // The venue has already answered the cancel, so an unreadable verdict is marked as outcome
    // unknown and not as a refusal; the order may be gone or still resting.
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "mexc cancel %s: the venue's per-order verdict was unreadable (%s); the order may still "
        "be resting -- check the venue's open orders",
        id, truncateVenueBody(*data))));
  }
  for (const mexcCancelVerdict& v : *verdicts) {
    if (v.ErrorCode != 0) {
      return base::Unexpected(base::Errorf("mexc cancel %s: the venue refused (code %d: %s)",
                                           mexcScalarString(v.OrderID.Text()), v.ErrorCode,
                                           v.ErrorMsg));
    }
  }
  return {};
}

base::Result<OrderResult> MEXCConnector::ClosePosition(const base::Context& ctx,
                                                       const std::string& symbol,
                                                       std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

// Reads the position, then places a reduce-only market order on the opposite side through
// PlaceOrder, which does the pricing, sending and read-back. Without a quantity the whole position
// is closed.
base::Result<OrderResult> MEXCConnector::ClosePositionNamed(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            std::optional<double> quantity,
                                                            const std::string& client_order_id) {
  auto pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  // Two layers are unwrapped: the outer one holds a failed read, the inner one is empty when there
  // is no position. The second case carries ErrNothingToReduce so that callers can tell it from a
  // failure.
  if (!*pos) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("mexc: no open position on %s to close", symbol), {ErrNothingToReduce}));
  }
  const Position& p = **pos;
  // The negated comparison also refuses NaN, which would slip past a plain test for zero or less.
  if (quantity && !(*quantity > 0)) {
    return base::Unexpected(
        base::Errorf("mexc: close quantity must be positive, got %v", *quantity));
  }
  // Too large a quantity is refused and not trimmed to the position, so a caller working from an
  // outdated size finds out.
  if (quantity && *quantity > p.Quantity) {
    return base::Unexpected(base::Errorf("mexc: cannot close %v of a %v position on %s", *quantity,
                                         p.Quantity, symbol));
  }
  // Closing a short buys and closing a long sells. With ReduceOnly set, PlaceOrder picks a closing
  // side code and leaves leverage out.
  OrderRequest req{.Symbol = symbol,
                   .Side = p.Side == "short" ? "buy" : "sell",
                   .Type = std::string(kOrderTypeMarket),
                   .Quantity = quantity ? *quantity : p.Quantity,
                   .ReduceOnly = true,
                   .ClientOrderID = client_order_id};
  if (!quantity) {
    // The whole position: its contract count, taken to the nearest whole number so that a
    // quantity read back through a double never drops the last contract.
    auto contract = Contract(ctx, symbol);
    if (!contract) return base::Unexpected(BeforeOrderSent(contract.error()));
    const double size = contract->ContractSizeFloat();
    if (size > 0) {
      // With a contract size of 0.001, a position read as 0.0069999 divides to 6.9999 and rounds
      // to 7 contracts, or 0.007, where cutting off would close only 6. A size that is not
      // positive skips this step and keeps the quantity as read, which also avoids dividing by
      // zero.
      req.Quantity =
          mexcBaseUnits(static_cast<std::int64_t>(std::llround(p.Quantity / size)), *contract);
    }
  }
  return PlaceOrder(ctx, req);
}

}  // namespace zelvor::broker::mexc
