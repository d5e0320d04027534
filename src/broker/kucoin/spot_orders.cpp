// The KuCoin spot connector: balances, orders and their state, the margin order memory, and the
// stop orders that protect a holding.
#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"
#include "broker/kucoin/spot.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "broker/spot.h"
#include "broker/stop_move.h"
#include "broker/venue_transport.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// The mark of this connector's client order ids; on the stop-order endpoint it marks the
// program's own stops.
constexpr std::string_view kOwnSpotStopPrefix = "kcs-";

// "kcs-" and the time in nanoseconds, moved past the last one given so that two orders in one
// clock tick never share an id (the venue would refuse the second as a duplicate).
std::string newClientOid() { return base::Sprintf("kcs-%d", NextClientOrderStamp(VenueNow())); }

// The account's recent-orders list holds the orders of the last 24 hours, at most 1000 of them;
// an order is taken to be within it only while an hour of the span is left, for the clocks.
constexpr base::Duration kRecentOrdersSpan = base::Hour * 23;
// A list answered with this many rows or more is taken as cut short, so an order missing from it
// is no longer proof that the venue never took one.
constexpr std::size_t kRecentOrdersRows = 1000;
// The high-frequency margin read by client order id finds an order that is no longer active
// only within 3 x 24 hours of now; an hour of it is left for the clocks.
constexpr base::Duration kMarginReadSpan = base::Hour * 71;

// When an id that carries its own time was made: this connector's "kcs-" and the time in
// nanoseconds, or one of the program's own that carries a stamp (ClientOrderIDTime). None for
// any other id.
std::optional<base::Time> clientOrderIDTime(std::string_view id) {
  if (id.starts_with(kOwnSpotStopPrefix)) {
    // The digits after the mark are the whole stamp: "kcs-1700000000000000000" hands
    // "1700000000000000000" to the parser.
    return DecimalNanosTime(id.substr(kOwnSpotStopPrefix.size()));
  }
  return ClientOrderIDTime(id);
}

base::Result<kuCoinSpotOrderRow> spotRowFrom(const json::Value& v) {
  if (!v.IsObject()) return base::Unexpected(base::NewError("order row is not an object"));
  // The reader gathers a bad field in r.err, which is tested once after the whole row is built, so
  // no field of a row that failed to read leaves this function. ActivityKnown asks whether either
  // flag key is present at all, since a missing flag would otherwise look the same as one that
  // says false.
  rowReader r(v);
  kuCoinSpotOrderRow row{
      .ID = r.text("id"),
      .Symbol = r.text("symbol"),
      .Side = r.text("side"),
      .Type = r.text("type"),
      .Size = r.decimal("size"),
      .DealSize = r.decimal("dealSize"),
      .DealFunds = r.decimal("dealFunds"),
      .Price = r.decimal("price"),
      .Stop = r.text("stop"),
      .StopPrice = r.decimal("stopPrice"),
      .ClientOid = r.text("clientOid"),
      .IsActive = r.flag("isActive"),
      .Active = r.flag("active"),
      .ActivityKnown = v.Get("isActive") != nullptr || v.Get("active") != nullptr,
      .CancelExist = r.flag("cancelExist"),
      .ReduceOnly = r.flag("reduceOnly"),
      .CreatedAt = r.count("createdAt"),
      .Fee = r.decimal("fee"),
      .FeeCurrency = r.text("feeCurrency")};
  if (!r.err.IsNil()) return base::Unexpected(r.err);
  return row;
}

// One unreadable row fails the whole list. A shortened list would let a search by id conclude that
// an order does not exist when its row was merely unreadable.
base::Result<std::vector<kuCoinSpotOrderRow>> spotRowsFrom(const json::Value& v) {
  if (!v.IsArray()) return base::Unexpected(base::NewError("order rows are not a list"));
  std::vector<kuCoinSpotOrderRow> out;
  for (const json::Value& item : v.Items()) {
    base::Result<kuCoinSpotOrderRow> row = spotRowFrom(item);
    if (!row) return base::Unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// The order rows of a venue answer's data (what of them is named in the failure).
base::Result<std::vector<kuCoinSpotOrderRow>> spotRowsOfAnswer(const std::string& data,
                                                               std::string_view what) {
  base::Result<json::Value> v = json::Parse(data);
  // A body that is not JSON and a body of the wrong shape end in the same result here, so both get
  // the message below with the name of the read and the venue's own text.
  base::Result<std::vector<kuCoinSpotOrderRow>> rows =
      v ? spotRowsFrom(*v)
        : base::Result<std::vector<kuCoinSpotOrderRow>>(base::Unexpected(v.error()));
  if (rows) return rows;
  return base::Unexpected(
      base::Errorf("kucoin_spot: parse %s: %v (%s)", what, rows.error(), truncateVenueBody(data)));
}

// The row's own words on its state, for a failure that cannot tell it.
std::string spotStateText(const kuCoinSpotOrderRow& row) {
  if (!row.ActivityKnown) return "(no isActive in the answer)";
  return base::Sprintf("isActive %t, cancelExist %t, dealSize %q", row.IsActive || row.Active,
                       row.CancelExist, row.DealSize);
}

// The "items" of an object answer.
base::Result<std::vector<kuCoinSpotOrderRow>> spotItemsFrom(std::string_view data) {
  base::Result<json::Value> v = json::Parse(data);
  if (!v) return base::Unexpected(v.error());
  const json::Value* items = v->IsObject() ? v->Get("items") : nullptr;
  // An object with no "items", or with a null one, counts as an empty listing and not as a
  // failure.
  if (items == nullptr || items->IsNull()) return std::vector<kuCoinSpotOrderRow>();
  return spotRowsFrom(*items);
}

// The "orderId" of an acknowledgement; failing when the answer names no order.
base::Result<std::string> ackOrderID(std::string_view data, std::string_view what) {
  base::Result<json::Value> v = json::Parse(data);
  base::Error bad;
  std::string id;
  if (!v) {
    bad = v.error();
  } else if (!v->IsObject()) {
    bad = base::NewError("acknowledgement is not an object");
  } else {
    rowReader r(*v);
    id = r.text("orderId");
    bad = r.err;
  }
  // Both conditions are needed: a missing id can come back as empty text without a reader error,
  // and an empty id handed on as success would leave the caller with an order it can neither read
  // nor cancel.
  if (bad.IsNil() && !id.empty()) return id;
  // The venue answered success without naming the order: it may hold one.
  return base::Unexpected(net::WithOutcomeUnknown(
      base::Errorf("kucoin_spot: parse %s ack: %s (%s)", what,
                   bad.IsNil() ? std::string("<nil>") : bad.Text(), truncateVenueBody(data))));
}

}  // namespace

ExchangeOrderStatus kuCoinSpotStatusFromRow(const kuCoinSpotOrderRow& row,
                                            std::string_view priceIncrement) {
  const double size = parseFloat(row.Size);
  const double dealt = parseFloat(row.DealSize);
  const bool active = row.IsActive || row.Active;
  std::string status;
  if (row.CancelExist) {
    status = kStatusCancelled;
  } else if (!row.ActivityKnown) {
    // Neither working nor ended by the row's word: no status (a read of it cannot tell).
  } else if (active) {
    status = dealt > 0 ? kStatusPartial : kStatusPending;
  } else if (dealt > 0) {
    status = kStatusFilled;
  }
  // Ended with nothing dealt and no cancel marked: nothing says whether it was cancelled or
  // filled with its deal fields missing, so it has no status (a read of it cannot tell).
  ExchangeOrderStatus s;
  s.OrderID = row.ID;
  s.ExchangeOrderID = row.ID;
  s.Symbol = kuCoinSpotPlatformSymbol(row.Symbol).first;
  s.Side = base::EqualFold(row.Side, "sell") ? "sell" : "buy";
  s.Type = base::ToLower(row.Type);
  s.Quantity = size;
  s.FilledQty = dealt;
  // The deal fields are read again from their text as exact numbers instead of reusing the doubles
  // above, so the division does not start from values already rounded to binary.
  s.AvgPrice = AveragePrice(ExactNumber(row.DealFunds), ExactNumber(row.DealSize),
                            ExactNumber(priceIncrement));
  s.Status = status;
  // A buy's fee taken in the coin bought (BTC of BTC-USDT) never reached the account.
  const std::string_view pair = row.Symbol;
  if (s.Side == "buy" && !row.FeeCurrency.empty() &&
      base::EqualFold(row.FeeCurrency, pair.substr(0, pair.find('-')))) {
    // For a BTC-USDT buy with a fee of 0.001 and fee currency BTC, BaseFee becomes 0.001. With the
    // fee in USDT the branch is not entered, and a zero or negative fee leaves BaseFee unset.
    const base::Rat fee = ExactNumber(row.Fee);
    if (fee.Sign() > 0) s.BaseFee = fee.ToDouble();
  }
  return s;
}

// ---- balances ----

base::Result<AccountBalance> KuCoinSpotConnector::GetBalance(const base::Context& ctx) {
  if (marginEnabled_) return getCrossMarginBalance(ctx);
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v1/accounts?currency=USDT&type=trade", "", true);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  base::Result<json::Value> v = json::Parse(*data);
  base::Error bad = v ? base::Error() : v.error();
  if (v && !v->IsArray()) bad = base::NewError("accounts are not a list");
  AccountBalance b{.Currency = "USDT"};
  if (bad.IsNil()) {
    // Each row is read in full before its currency is looked at, so a malformed row met on the way
    // fails the balance even when it belongs to another coin. With no USDT row in the list the
    // amounts stay at their defaults and the call still succeeds.
    for (const json::Value& item : v->Items()) {
      rowReader r(item);
      const std::string currency = r.text("currency");
      const double balance = r.number("balance"), available = r.number("available"),
                   holds = r.number("holds");
      if (!r.err.IsNil()) {
        bad = r.err;
        break;
      }
      if (currency != "USDT") continue;
      b.TotalBalance = balance;
      b.AvailableBalance = available;
      b.MarginUsed = holds;
      b.MarginAvailable = available;
    }
  }
  if (!bad.IsNil()) return base::Unexpected(base::Errorf("kucoin_spot: parse accounts: %w", bad));
  b.SyncedAt = VenueNow();
  return b;
}

// This is the one read of the cross-margin account, shared by the USDT balance and the per-coin
// balance. The rows come back for all the coins listed, and each caller picks its own.
base::Result<std::vector<kuCoinCrossMarginRow>> KuCoinSpotConnector::crossMarginRows(
    const base::Context& ctx) const {
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v3/margin/accounts?quoteCurrency=USDT", "", true);
  if (!data) return base::Unexpected(base::Errorf("get margin balance: %w", data.error()));
  base::Result<json::Value> v = json::Parse(*data);
  base::Error bad = v ? base::Error() : v.error();
  const json::Value* accounts = v && v->IsObject() ? v->Get("accounts") : nullptr;
  // The test of bad has to come first: when parsing failed, v holds an error and must not be
  // dereferenced. An object whose "accounts" is missing or null passes and gives no rows, while
  // any other shape is a failure.
  if (bad.IsNil() &&
      !(v->IsObject() && (accounts == nullptr || accounts->IsArray() || accounts->IsNull()))) {
    bad = base::NewError("margin accounts are not an object with a list");
  }
  std::vector<kuCoinCrossMarginRow> rows;
  if (bad.IsNil() && accounts != nullptr && accounts->IsArray()) {
    for (const json::Value& item : accounts->Items()) {
      rowReader r(item);
      kuCoinCrossMarginRow row{.currency = r.text("currency"),
                               .total = r.number("total"),
                               .available = r.number("available"),
                               .hold = r.number("hold"),
                               .liability = r.number("liability")};
      if (!r.err.IsNil()) {
        bad = r.err;
        break;
      }
      rows.push_back(std::move(row));
    }
  }
  if (!bad.IsNil()) {
    return base::Unexpected(base::Errorf("kucoin_spot: parse margin accounts: %w", bad));
  }
  return rows;
}

base::Result<AccountBalance> KuCoinSpotConnector::getCrossMarginBalance(
    const base::Context& ctx) const {
  auto rows = crossMarginRows(ctx);
  if (!rows) return base::Unexpected(rows.error());
  AccountBalance b{.Currency = "USDT"};
  for (const kuCoinCrossMarginRow& row : *rows) {
    if (row.currency != "USDT") continue;
    b.TotalBalance = row.total;
    b.AvailableBalance = row.available;
    // Borrowed USDT counts as used margin along with what open orders hold: a hold of 50 and a
    // liability of 200 give 250.
    b.MarginUsed = row.hold + row.liability;
    b.MarginAvailable = row.available;
  }
  b.SyncedAt = VenueNow();
  return b;
}

base::Result<double> KuCoinSpotConnector::available(const base::Context& ctx,
                                                    std::string_view coin) const {
  // Only the free part is returned. Coins locked in resting orders are left out, because
  // PlaceOrder uses this figure to limit a sell and locked coins cannot be sold again.
  base::Result<CoinBalance> held = coinBalance(ctx, coin);
  if (!held) return base::Unexpected(held.error());
  return held->Free;
}

base::Result<CoinBalance> KuCoinSpotConnector::coinBalance(const base::Context& ctx,
                                                           std::string_view coin) const {
  // The cross-margin account lists every coin with "available" and "hold"; the trade account
  // lists the coin asked with "available" and "holds".
  if (marginEnabled_) {
    auto rows = crossMarginRows(ctx);
    if (!rows) return base::Unexpected(rows.error());
    for (const kuCoinCrossMarginRow& row : *rows) {
      // The comparison is exact, so the coin must be spelled the way the venue spells it. A coin
      // with no row falls through to a zero balance, which means nothing is held and is not an
      // error.
      if (row.currency == coin) return CoinBalance{.Free = row.available, .Locked = row.hold};
    }
    return CoinBalance{};
  }
  base::Result<std::string> data = do_(
      ctx, "GET", "/api/v1/accounts?currency=" + net::QueryEscape(coin) + "&type=trade", "", true);
  if (!data) return base::Unexpected(base::Errorf("get %s balance: %w", coin, data.error()));
  base::Result<json::Value> v = json::Parse(*data);
  if (!v || !v->IsArray()) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: parse %s balance: accounts are not a list", coin));
  }
  // This stays at zero when the venue lists no row for the coin. Rows of other coins are passed
  // over before their amounts are read, so only the amounts of the coin asked for can fail the
  // call.
  CoinBalance held;
  for (const json::Value& item : v->Items()) {
    rowReader r(item);
    if (r.text("currency") != coin) continue;
    held = {.Free = r.number("available"), .Locked = r.number("holds")};
    if (!r.err.IsNil()) {
      return base::Unexpected(base::Errorf("kucoin_spot: parse %s balance: %w", coin, r.err));
    }
  }
  return held;
}

base::Result<double> KuCoinSpotConnector::CoinHolding(const base::Context& ctx,
                                                      const std::string& symbol) {
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  static constexpr std::array<std::string_view, 1> kQuotes = {"-USDT"};
  // The coin looked up is the base side of the pair, found with the help of the quote suffixes
  // listed above. A symbol quoted in anything else would need its suffix added both here and in
  // PlaceOrder.
  base::Result<CoinBalance> held = coinBalance(ctx, SpotBaseCoin(*pair, kQuotes));
  if (!held) return base::Unexpected(held.error());
  return held->Held();
}

base::Result<AccountInfo> KuCoinSpotConnector::GetAccountInfo(const base::Context& ctx) {
  base::Result<AccountBalance> b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  // Leverage is reported as 1 unless margin is on and the configured maximum is above 1: a maximum
  // of 5 gives 5 on a margin connection and 1 on a cash one.
  const double lev = marginEnabled_ && maxLeverage_ > 1 ? maxLeverage_ : 1;
  return AccountInfo{.AccountID = "kucoin_spot",
                     .AccountName = "KuCoin Spot & Margin",
                     .BrokerType = "kucoin_spot",
                     .Currency = "USDT",
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .UnrealizedPnL = 0,
                     .MarginUsed = b->MarginUsed,
                     .Leverage = lev,
                     .MaxLeverage = lev,
                     .PositionMode = "one-way",
                     .MarginMode = marginEnabled_ ? "cross" : "cash"};
}

// ---- orders ----

base::Result<OrderResult> KuCoinSpotConnector::ClosePosition(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> quantity) {
  // The empty client order id makes PlaceOrder create one of its own.
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> KuCoinSpotConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  // Written as a negated comparison so that NaN is refused together with zero and negative sizes;
  // a test for "at or below zero" would let NaN through.
  if (!quantity || !(*quantity > 0)) {
    return base::Unexpected(base::Errorf(
        "kucoin_spot cannot close %s without an explicit quantity: the venue reports no "
        "directional position row here, so the size must come from the caller's own record",
        symbol));
  }
  // A holding on this connector can only be long, so closing it is a market sell. It goes through
  // PlaceOrder so that it meets the same free-balance limit, size rules and fill readback as any
  // other sell.
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = "sell";
  req.Type = "market";
  req.Quantity = *quantity;
  req.ReduceOnly = true;
  req.ClientOrderID = client_order_id;
  return PlaceOrder(ctx, req);
}

// The work falls into two halves around the POST. Up to rememberSent each failure means that no
// order was sent. From the POST on, an error can coexist with an order the venue holds, so a
// caller must look it up by its client order id before sending another. The result starts as
// pending and the readback then fills in what the venue reports.
base::Result<OrderResult> KuCoinSpotConnector::PlaceOrder(const base::Context& ctx,
                                                          const OrderRequest& req) {
  base::Result<std::string> pair = kuCoinSpotSymbol(req.Symbol);
  if (!pair) return base::Unexpected(pair.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("kucoin_spot: options orders are not supported on this connector"));
  }
  // A side or type this connector does not know is refused, never guessed into a buy.
  if (auto checked = CheckSpotOrderSideAndType("kucoin_spot", req); !checked) {
    return base::Unexpected(checked.error());
  }
  // The pair's trading rules are needed before anything is put in the body, as the size, the funds
  // and the limit price are all turned into text by them.
  base::Result<KuCoinSpotSymbolInfo> info = symbolInfo(ctx, *pair);
  if (!info) return base::Unexpected(info.error());

  // These two lines map whatever is not "sell" to a buy and whatever is not "limit" to a market
  // order, so they depend on the side and type check above having run first.
  const std::string side = base::ToLower(req.Side) == "sell" ? "sell" : "buy";
  const bool limit = base::ToLower(req.Type) == "limit";
  const std::string clientOid = req.ClientOrderID.empty() ? newClientOid() : req.ClientOrderID;

  json::Value body = json::Value::Object();
  double quantity = req.Quantity;
  if (marginEnabled_ && !limit && side == "buy") {
    // A margin market buy is stated in quote currency, so the quantity is priced at the last
    // trade: 0.01 at a price of 50000 asks for funds of 500 before the pair's rules are applied.
    // The coins actually bought depend on the fill, so quantity keeps the requested figure until
    // the readback.
    base::Result<double> price = lastPrice(ctx, *pair);
    if (!price) return base::Unexpected(price.error());
    base::Result<std::string> funds = kuCoinSpotFundsFor(*info, *price * req.Quantity);
    if (!funds) return base::Unexpected(funds.error());
    body.Set("funds", *funds);
  } else {
    if (side == "sell") {
      static constexpr std::array<std::string_view, 1> kQuotes = {"-USDT"};
      // The balance is passed on as a result, failure included, so an unreadable balance does not
      // end the order here; CapSellToFree decides which quantity goes forward.
      quantity = CapSellToFree("KUCOIN_SPOT", *pair, quantity,
                               available(ctx, SpotBaseCoin(*pair, kQuotes)));
    }
    base::Result<std::string> size = kuCoinSpotSizeFor(*info, quantity);
    if (!size) return base::Unexpected(size.error());
    body.Set("size", *size);
    // Read back from the text that is sent, so the result reports the size the venue was asked for
    // and not the one requested. If the rules turn 0.123456 into "0.1234", the result says 0.1234.
    quantity = parseFloat(*size);
  }
  if (limit) {
    // A missing, zero, negative or NaN price is refused. Nothing has been sent at this point, so
    // the order can simply be corrected and placed again.
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("kucoin_spot: a limit order needs a price"));
    }
    base::Result<std::string> price = kuCoinSpotRoundPrice(*req.Price, *info);
    if (!price) return base::Unexpected(price.error());
    body.Set("price", *price);
  }
  body.Set("clientOid", clientOid);
  body.Set("side", side);
  body.Set("symbol", *pair);
  body.Set("type", limit ? "limit" : "market");
  if (marginEnabled_) {
    body.Set("isIsolated", false);
    // Only a buy borrows (the quote coin it lacks). Every sell here closes a holding (no short
    // is ever opened, CanHoldShort): one that borrowed would sell coins the account does not
    // hold and leave a borrowed short behind.
    body.Set("autoBorrow", side == "buy");
    body.Set("autoRepay", true);
  }
  base::Result<std::string> text = body.DumpSorted();
  if (!text) return base::Unexpected(base::Errorf("kucoin_spot: encode order: %w", text.error()));

  const std::string path = marginEnabled_ ? "/api/v3/hf/margin/order" : "/api/v1/orders";
  // Noted before the POST and not after it. If the request times out, the order may or may not
  // exist, and findByClientID can answer "none" only for an id whose sending time it knows. An id
  // chosen by the caller may carry no time of its own.
  rememberSent(clientOid);
  base::Result<std::string> data = do_(ctx, "POST", path, *text, true, true);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  // An answer without a readable order id is reported as an unknown outcome and not as a refusal,
  // since the venue has already accepted the request.
  base::Result<std::string> id = ackOrderID(*data, "order");
  if (!id) return base::Unexpected(id.error());

  std::string symbol = base::ToUpper(req.Symbol);
  // The result uses the platform's spelling: "btc-usdt" and "BTC/USDT" both become "BTCUSDT".
  std::erase_if(symbol, [](char c) { return c == '/' || c == '-'; });
  OrderResult res{.OrderID = *id,
                  .ExchangeOrderID = *id,
                  .Symbol = symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = quantity,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = VenueNow()};
  // This must precede the readback. On margin, orderState needs the pair, and without this entry
  // marginSymbolFor would search the active orders only, where a market order that filled at once
  // is no longer listed.
  if (marginEnabled_) rememberMarginOrder(*id, *pair);
  SleepingReadbackClock clock(sleep_);
  // The readback asks for the order's state through the lambda and writes what it learns into res,
  // pausing by means of the connector's own sleep_. The lambda only wraps orderState's answer in
  // an optional, the form the readback expects.
  base::Error unknown = ApplyFillReadback(
      ctx, fillReadback_, &res,
      [this](const base::Context& c,
             const std::string& orderID) -> base::Result<std::optional<ExchangeOrderStatus>> {
        base::Result<ExchangeOrderStatus> s = orderState(c, orderID);
        if (!s) return base::Unexpected(s.error());
        return std::optional<ExchangeOrderStatus>(*s);
      },
      clock);
  // Taken by the venue, then named in no state it documents: read back, never sent again.
  if (unknown) return base::Unexpected(base::Errorf("place order: %w", unknown));
  return res;
}

// ---- order state ----

base::Result<ExchangeOrderStatus> KuCoinSpotConnector::orderState(const base::Context& ctx,
                                                                  const std::string& order_id) {
  // Left empty on a cash connection, where orderStateOn builds its path from the order id alone.
  std::string pair;
  if (marginEnabled_) {
    base::Result<std::string> found = marginSymbolFor(ctx, order_id);
    if (!found) return base::Unexpected(found.error());
    pair = std::move(*found);
  }
  return orderStateOn(ctx, order_id, pair);
}

// Reads one order by its venue id. On margin the pair is part of the request, so the caller must
// supply it; on cash the argument is ignored. Success means a state that KnownOrderState accepted:
// a missing order, an unreadable row or a row for another order all come back as errors.
base::Result<ExchangeOrderStatus> KuCoinSpotConnector::orderStateOn(const base::Context& ctx,
                                                                    const std::string& order_id,
                                                                    const std::string& pair) const {
  const std::string path = marginEnabled_
                               ? "/api/v3/hf/margin/orders/" + net::PathEscape(order_id) +
                                     "?symbol=" + net::QueryEscape(pair)
                               : "/api/v1/orders/" + net::PathEscape(order_id);
  base::Result<std::string> data = do_(ctx, "GET", path, "", true);
  if (!data) return base::Unexpected(data.error());
  // An empty answer is an error and not a status, because an order just accepted may not be
  // readable yet. Reporting it as cancelled or absent could lead a caller to place it twice.
  if (kuCoinNoData(*data)) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: order %s is not visible on the venue yet", order_id));
  }
  base::Result<json::Value> v = json::Parse(*data);
  base::Result<kuCoinSpotOrderRow> row =
      v ? spotRowFrom(*v) : base::Result<kuCoinSpotOrderRow>(base::Unexpected(v.error()));
  if (!row) {
    return base::Unexpected(base::Errorf("kucoin_spot: parse order state: %v (%s)", row.error(),
                                         truncateVenueBody(*data)));
  }
  // Checked before any other field is used, so the fills of one order can never be booked to
  // another.
  if (base::Error other = AnswerForAnotherOrder("kucoin_spot", order_id, row->ID)) {
    return base::Unexpected(other);
  }
  return KnownOrderState(
      "kucoin_spot",
      kuCoinSpotStatusFromRow(*row, kuCoinSpotCachedPriceIncrement(baseURL_, row->Symbol)),
      spotStateText(*row));
}

base::Result<ExchangeOrderStatus> KuCoinSpotConnector::GetOrderStatus(const base::Context& ctx,
                                                                      const std::string& order_id) {
  return orderState(ctx, order_id);
}

base::Result<ExchangeOrderStatus> KuCoinSpotConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  // The caller names the pair, so a margin order placed before a restart is found too; the
  // pair is not remembered, as the venue has not confirmed it.
  if (!marginEnabled_) return orderState(ctx, order_id);
  // From here on the connection is a margin one. Going straight to orderStateOn skips
  // marginSymbolFor, which can find an order the memory does not hold only while that order is
  // still resting.
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  return orderStateOn(ctx, order_id, *pair);
}

namespace {

// A stop order of the stop-order book that has not triggered: resting, nothing of it filled.
ExchangeOrderStatus untriggeredStop(const kuCoinSpotOrderRow& row) {
  return ExchangeOrderStatus{.OrderID = row.ID,
                             .ExchangeOrderID = row.ID,
                             .Symbol = kuCoinSpotPlatformSymbol(row.Symbol).first,
                             .Side = base::EqualFold(row.Side, "sell") ? "sell" : "buy",
                             .Type = base::ToLower(row.Type),
                             .Quantity = parseFloat(row.Size),
                             .RemainingQty = parseFloat(row.Size),
                             .Status = std::string(kStatusPending),
                             .ClientOrderID = row.ClientOid};
}

}  // namespace

// Reports on a stop whichever side of its trigger it is on. A margin connection has no stop-order
// book to consult here, so it reads the id as an ordinary order. A cash one asks the stop-order
// book first and turns to the account's orders when the stop has triggered or is not there.
base::Result<ExchangeOrderStatus> KuCoinSpotConnector::ProtectiveOrderState(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id, base::Time) {
  if (marginEnabled_) return GetOrderStatusForSymbol(ctx, symbol, order_id);
  // Waiting to trigger, it is in the stop-order book; triggered, it is an order of the account
  // under the same id, whose fill tells what it sold.
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v1/stop-order/" + net::PathEscape(order_id), "", true);
  // Three outcomes leave this read. A row is examined below. A failure that StopReadUnanswered
  // recognises is returned, because it says nothing about where the stop is. An empty answer, or
  // any other failure, goes on to the ordinary order read at the end.
  if (data && !kuCoinNoData(*data)) {
    base::Result<json::Value> v = json::Parse(*data);
    base::Result<kuCoinSpotOrderRow> row =
        v ? spotRowFrom(*v) : base::Result<kuCoinSpotOrderRow>(base::Unexpected(v.error()));
    if (!row) {
      return base::Unexpected(base::Errorf("kucoin_spot: parse stop order %s: %v (%s)", order_id,
                                           row.error(), truncateVenueBody(*data)));
    }
    if (base::Error other = AnswerForAnotherOrder("kucoin_spot", order_id, row->ID)) {
      return base::Unexpected(other);
    }
    // The status is taken from the raw object, since the row type has no field for it. A missing
    // or non-text status becomes empty text, which differs from "TRIGGERED", so the stop is
    // reported as still resting.
    const json::Value* status = v->Get("status");
    const std::string state =
        status != nullptr ? status->AsString().value_or(std::string()) : std::string();
    if (!base::EqualFold(state, "TRIGGERED")) return untriggeredStop(*row);
  } else if (!data && StopReadUnanswered(data.error())) {
    return base::Unexpected(data.error());
  }
  // The empty pair is harmless because margin connections returned at the top, and the cash path
  // does not use it.
  return orderStateOn(ctx, order_id, "");
}

base::Result<std::optional<ExchangeOrderStatus>> KuCoinSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  return findByClientID(ctx, symbol, client_order_id, std::nullopt);
}

base::Result<std::optional<ExchangeOrderStatus>> KuCoinSpotConnector::FindOrderByClientIDSentAt(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    base::Time sent_at) {
  // A zero time means the caller does not know when the order was sent. Passed on as a real time
  // it would look far in the past and turn each "none" into "cannot be told".
  return findByClientID(ctx, symbol, client_order_id,
                        sent_at.IsZero() ? std::nullopt : std::optional<base::Time>(sent_at));
}

// The answer has three meanings that must stay apart. A status is the order found. An empty
// optional is a firm statement that the venue never took an order under this id. An error means
// that neither can be said. Where a search finds nothing, the sending time decides between the
// last two, and it comes from told, from the memory of sent ids or from the id itself.
base::Result<std::optional<ExchangeOrderStatus>> KuCoinSpotConnector::findByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    std::optional<base::Time> told) {
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  // A blank id would leave the path below without an order to name, so it is stopped before any
  // request.
  if (base::TrimSpace(client_order_id).empty()) {
    return base::Unexpected(base::NewError("kucoin_spot: an empty client order id finds nothing"));
  }
  const std::string path =
      marginEnabled_ ? "/api/v3/hf/margin/orders/client-order/" + net::PathEscape(client_order_id) +
                           "?symbol=" + net::QueryEscape(*pair)
                     : "/api/v1/order/client-order/" + net::PathEscape(client_order_id);
  base::Result<std::string> data = do_(ctx, "GET", path, "", true);
  if (!data) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: find order %s: %w", client_order_id, data.error()));
  }
  // Starts as an empty row, so an answer without data leaves ID and ClientOid empty. The fallbacks
  // below use the same convention: an empty ClientOid means that nothing was found.
  base::Result<kuCoinSpotOrderRow> row = kuCoinSpotOrderRow{};
  if (!kuCoinNoData(*data)) {
    base::Result<json::Value> v = json::Parse(*data);
    row = v ? spotRowFrom(*v) : base::Result<kuCoinSpotOrderRow>(base::Unexpected(v.error()));
    if (!row) {
      return base::Unexpected(base::Errorf("kucoin_spot: parse order state: %v (%s)", row.error(),
                                           truncateVenueBody(*data)));
    }
  }
  // The cash endpoint finds an order by its client id only while it is active. A stop not yet
  // triggered is an order of the stop-order book, looked for there; one that filled or was
  // cancelled is looked for among the account's orders of the last 24 hours.
  if (kuCoinNoData(*data) && !marginEnabled_) {
    // The stop-order book is asked before the recent orders on purpose. A stop that triggers
    // between the two reads has become an order of the account and can still turn up in the
    // second; in the opposite order it could be missed by both.
    row = stopOrderByClientOid(ctx, *pair, client_order_id);
    if (!row) {
      return base::Unexpected(
          base::Errorf("kucoin_spot: find order %s: %w", client_order_id, row.error()));
    }
    // An empty ClientOid here is the lookup's way of saying that no stop rests under this id, so
    // the search goes on.
    if (!row->ClientOid.empty()) {
      if (base::Error other =
              AnswerForAnotherOrder("kucoin_spot", client_order_id, row->ClientOid)) {
        return base::Unexpected(
            base::Errorf("kucoin_spot: find order %s: %w", client_order_id, other));
      }
      if (row->ID.empty()) {
        return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
            "kucoin_spot: find order %s: the venue answered a stop order without an id",
            client_order_id)));
      }
      // It rests untriggered: nothing of it has filled.
      return std::optional<ExchangeOrderStatus>(untriggeredStop(*row));
    }
    bool full = false;
    // A row found here is not returned at once. It leaves this branch and passes the same id, pair
    // and state checks below as a row from the direct read.
    row = recentOrderByClientOid(ctx, client_order_id, &full);
    if (!row) {
      return base::Unexpected(
          base::Errorf("kucoin_spot: find order %s: %w", client_order_id, row.error()));
    }
    if (row->ClientOid.empty()) {
      // Listed nowhere: the venue never took an order under it, when it would have been taken
      // within the list's 24 hours and the list was not cut at its 1000 rows. An older one
      // filled or cancelled is in no list this connector reads.
      const std::optional<base::Time> sent = sentAt(client_order_id, told);
      // With 400 rows listed, an order sent 22 hours ago and not found gives "none". The same
      // order sent 23 hours ago or earlier, a list of 1000 rows, or an unknown sending time gives
      // the error instead.
      if (sent && timeutil::Now().Sub(*sent) < kRecentOrdersSpan && !full) {
        return std::optional<ExchangeOrderStatus>();
      }
      return base::Unexpected(base::Wrapped(
          base::Sprintf(
              "kucoin_spot: find order %s: no order under it is active, resting as a stop or "
              "among the account's orders of the last 24 hours, and it %s, so whether the venue "
              "took one earlier cannot be told",
              client_order_id,
              full ? "that list was cut at its 1000 rows"
                   : (sent ? "was sent more than a day ago"
                           : "was not sent by this connection since it started")),
          {ErrCannotSayNone}));
    }
  } else if (kuCoinNoData(*data)) {
    // The venue answers no data for a client id it never took, and for one whose order ended
    // more than 3 x 24 hours ago: "none" holds only for an order sent within that span.
    const std::optional<base::Time> sent = sentAt(client_order_id, told);
    // An order sent 70 hours ago that the venue cannot show was never taken, so the answer is
    // "none". At 71 hours or more, or with no known sending time, it may have ended and dropped
    // out of reach, so the answer is an error.
    if (sent && timeutil::Now().Sub(*sent) < kMarginReadSpan) {
      return std::optional<ExchangeOrderStatus>();
    }
    return base::Unexpected(base::Wrapped(
        base::Sprintf("kucoin_spot: find order %s: the margin account holds no order under it "
                      "that the venue can still read, which reaches back 3 days for an order no "
                      "longer active, and it %s, so whether the venue took one earlier cannot be "
                      "told",
                      client_order_id,
                      sent ? "was sent more than 3 days ago"
                           : "was not sent by this connection since it started"),
        {ErrCannotSayNone}));
  }
  // A row that names no order is no such answer, and says nothing of the order asked for.
  if (row->ID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "kucoin_spot: find order %s: the venue answered an order row without an order id, so "
        "whether it holds the order cannot be told (response: %s)",
        client_order_id, truncateVenueBody(*data))));
  }
  if (base::Error other = AnswerForAnotherOrder("kucoin_spot", client_order_id, row->ClientOid)) {
    return base::Unexpected(base::Errorf("kucoin_spot: find order %s: %w", client_order_id, other));
  }
  // The cash read and the recent-orders list are not told the pair, so this is the only place
  // where an id that belongs to an order on another pair is caught.
  if (row->Symbol != *pair) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: client order id %s names an order on %s, not %s",
                     client_order_id, row->Symbol, *pair));
  }
  auto st = KnownOrderState(
      "kucoin_spot",
      kuCoinSpotStatusFromRow(*row, kuCoinSpotCachedPriceIncrement(baseURL_, row->Symbol)),
      spotStateText(*row));
  if (!st) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: find order %s: %w", client_order_id, st.error()));
  }
  // The venue's own row has confirmed the pair by now, so it can be remembered. Later reads and
  // cancels by venue id then work even when the order is no longer resting.
  if (marginEnabled_) rememberMarginOrder(row->ID, *pair);
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

// Answers with the resting stop under this client id, or with an empty row when there is none.
// Callers tell the two apart by ClientOid, so an empty row must never be used as an order.
base::Result<kuCoinSpotOrderRow> KuCoinSpotConnector::stopOrderByClientOid(
    const base::Context& ctx, const std::string& pair, const std::string& client_order_id) {
  base::Result<std::string> data = do_(
      ctx, "GET",
      "/api/v1/stop-order/queryOrderByClientOid?clientOid=" + net::QueryEscape(client_order_id) +
          "&symbol=" + net::QueryEscape(pair),
      "", true);
  if (!data) return base::Unexpected(data.error());
  if (kuCoinNoData(*data)) return kuCoinSpotOrderRow{};
  base::Result<std::vector<kuCoinSpotOrderRow>> rows = spotRowsOfAnswer(*data, "stop orders");
  if (!rows) return base::Unexpected(rows.error());
  for (kuCoinSpotOrderRow& r : *rows) {
    // Rows are matched by the exact id and not taken by position. Moving the row out is fine
    // because the list belongs to this call and ends with it.
    if (r.ClientOid == client_order_id) return std::move(r);
  }
  // A row under another id is no answer about this one.
  if (!rows->empty()) {
    return base::Unexpected(base::Errorf(
        "kucoin_spot: the stop orders answered for client id %s: %w", client_order_id,
        AnswerForAnotherOrder("kucoin_spot", client_order_id, rows->front().ClientOid)));
  }
  return kuCoinSpotOrderRow{};
}

void KuCoinSpotConnector::rememberSent(const std::string& clientOid) const {
  // Both senders, PlaceOrder and placeSpotConditional, call this just before their POST, so an id
  // stays on record even when its request fails.
  sent_.Note(clientOid);
}

// The sources are tried in order of trust: the time the caller states, the time this connection
// noted when sending, then the stamp inside the id. None of them means the age is unknown, and
// findByClientID then refuses to say that no order exists.
std::optional<base::Time> KuCoinSpotConnector::sentAt(const std::string& clientOid,
                                                      std::optional<base::Time> told) {
  if (told) return told;
  if (std::optional<base::Time> noted = sent_.Of(clientOid)) return noted;
  return clientOrderIDTime(clientOid);
}

base::Result<kuCoinSpotOrderRow> KuCoinSpotConnector::recentOrderByClientOid(
    const base::Context& ctx, const std::string& client_order_id, bool* full) {
  base::Result<std::string> data = do_(ctx, "GET", "/api/v1/limit/orders", "", true);
  if (!data) return base::Unexpected(data.error());
  if (kuCoinNoData(*data)) return kuCoinSpotOrderRow{};
  base::Result<std::vector<kuCoinSpotOrderRow>> rows = spotRowsOfAnswer(*data, "recent orders");
  if (!rows) return base::Unexpected(rows.error());
  // Set only once the rows have been read, so on an empty answer or a failure the caller's own
  // starting value stands. A list of 999 rows counts as complete and one of 1000 as cut.
  if (full != nullptr) *full = rows->size() >= kRecentOrdersRows;
  // Newest first, as the venue lists them: an id used again names its latest order.
  for (kuCoinSpotOrderRow& r : *rows) {
    if (r.ClientOid == client_order_id) return std::move(r);
  }
  return kuCoinSpotOrderRow{};
}

// ---- cancel and listing ----

base::Result<void> KuCoinSpotConnector::CancelOrder(const base::Context& ctx,
                                                    const std::string& order_id) {
  std::string path;
  if (marginEnabled_) {
    // The margin endpoint needs the pair next to the id. When the pair is neither remembered nor
    // found among the resting orders, the call fails here and no cancel is sent.
    base::Result<std::string> pair = marginSymbolFor(ctx, order_id);
    if (!pair) return base::Unexpected(base::Errorf("cancel order: %w", pair.error()));
    path = "/api/v3/hf/margin/orders/" + net::PathEscape(order_id) +
           "?symbol=" + net::QueryEscape(*pair);
  } else {
    path = "/api/v1/orders/" + net::PathEscape(order_id);
  }
  base::Result<std::string> data = do_(ctx, "DELETE", path, "", true, true);
  // The body of the answer is not read. Success means that the venue accepted the request, not how
  // much of the order had filled by then; that takes a separate state read.
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  return {};
}

void KuCoinSpotConnector::rememberMarginOrder(const std::string& id, const std::string& pair) {
  // An entry with an empty id or pair could answer no lookup, so it is not stored. Storing a known
  // id again replaces its pair.
  if (id.empty() || pair.empty()) return;
  std::lock_guard lock(marginMu_);
  marginOrderSymbols_[id] = pair;
}

// The memory is tried first, since it costs no request and also knows orders that have already
// ended. The fallback lists the resting orders, so an order that is neither remembered nor resting
// gives an error.
base::Result<std::string> KuCoinSpotConnector::marginSymbolFor(const base::Context& ctx,
                                                               const std::string& order_id) {
  {
    // The lock covers the lookup only and is released at the end of this block. marginActiveOrders
    // below goes to the network and takes marginMu_ again through rememberMarginOrder, so holding
    // a non-recursive mutex across that call would deadlock.
    std::lock_guard lock(marginMu_);
    if (auto it = marginOrderSymbols_.find(order_id);
        it != marginOrderSymbols_.end() && !it->second.empty()) {
      return it->second;
    }
  }
  base::Result<std::vector<kuCoinSpotOrderRow>> rows = marginActiveOrders(ctx);
  if (!rows) return base::Unexpected(rows.error());
  for (const kuCoinSpotOrderRow& row : *rows) {
    // The match needs no storing here, as marginActiveOrders has already remembered each row it
    // returned; the next call for this id is answered from memory.
    if (row.ID == order_id) return row.Symbol;
  }
  return base::Unexpected(base::Errorf(
      "kucoin_spot: margin order %s is not resting and its symbol is unknown", order_id));
}

// Takes two steps: ask which pairs have open orders, then fetch the orders pair by pair. With
// three pairs open that is four requests. A failure on any of them fails the call, so a partial
// list is never mistaken for the full one. As a side effect the pairs of the orders seen enter the
// margin memory, even when a later pair fails.
base::Result<std::vector<kuCoinSpotOrderRow>> KuCoinSpotConnector::marginActiveOrders(
    const base::Context& ctx) {
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v3/hf/margin/order/active/symbols?tradeType=MARGIN_TRADE", "", true);
  if (!data) return base::Unexpected(data.error());
  std::vector<std::string> pairs;
  {
    base::Result<json::Value> v = json::Parse(*data);
    base::Error bad = v ? base::Error() : v.error();
    const json::Value* symbols = v && v->IsObject() ? v->Get("symbols") : nullptr;
    if (bad.IsNil() && symbols != nullptr && !symbols->IsNull()) {
      if (!symbols->IsArray()) bad = base::NewError("symbols are not a list");
      // The loop condition tests bad before it asks for the size, so a value that is not a list is
      // never indexed, and the first entry that is not text ends the loop.
      for (std::size_t i = 0; bad.IsNil() && i < symbols->Size(); ++i) {
        auto s = symbols->At(i)->StringView();
        if (!s) bad = base::NewError("a symbol is not a text");
        if (s) pairs.emplace_back(*s);
      }
    } else if (bad.IsNil() && !(v->IsObject() || v->IsNull())) {
      // An object without "symbols" and a bare null both mean that no pair has open orders; any
      // other value is a failure.
      bad = base::NewError("not an object");
    }
    if (!bad.IsNil()) {
      return base::Unexpected(
          base::Errorf("kucoin_spot: parse margin open-order symbols: %w", bad));
    }
  }
  std::vector<kuCoinSpotOrderRow> out;
  for (const std::string& pair : pairs) {
    base::Result<std::string> page = do_(
        ctx, "GET",
        "/api/v3/hf/margin/orders/active?tradeType=MARGIN_TRADE&symbol=" + net::QueryEscape(pair),
        "", true);
    if (!page) return base::Unexpected(page.error());
    base::Result<json::Value> v = json::Parse(*page);
    // A null page is an empty one. A pair named by the first request can have lost its last open
    // order by the time its own page is fetched.
    base::Result<std::vector<kuCoinSpotOrderRow>> rows =
        !v            ? base::Result<std::vector<kuCoinSpotOrderRow>>(base::Unexpected(v.error()))
        : v->IsNull() ? std::vector<kuCoinSpotOrderRow>()
                      : spotRowsFrom(*v);
    if (!rows) {
      return base::Unexpected(
          base::Errorf("kucoin_spot: parse margin open orders: %w", rows.error()));
    }
    for (kuCoinSpotOrderRow& row : *rows) {
      // Must stay ahead of the push, which moves the row away and leaves its texts unspecified.
      rememberMarginOrder(row.ID, row.Symbol);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Both kinds of connection bring their rows to the same type first, so the conversion to the
// platform's orders is written once. The margin path also refreshes the pair memory as it lists.
base::Result<std::vector<Order>> KuCoinSpotConnector::GetOpenOrders(const base::Context& ctx) {
  std::vector<kuCoinSpotOrderRow> rows;
  if (marginEnabled_) {
    base::Result<std::vector<kuCoinSpotOrderRow>> r = marginActiveOrders(ctx);
    if (!r) return base::Unexpected(base::Errorf("get open orders: %w", r.error()));
    rows = std::move(*r);
  } else {
    base::Result<std::string> data =
        do_(ctx, "GET", "/api/v1/orders?status=active&tradeType=TRADE", "", true);
    if (!data) return base::Unexpected(base::Errorf("get open orders: %w", data.error()));
    base::Result<std::vector<kuCoinSpotOrderRow>> r = spotItemsFrom(*data);
    if (!r) return base::Unexpected(base::Errorf("kucoin_spot: parse open orders: %w", r.error()));
    rows = std::move(*r);
  }
  std::vector<Order> out;
  for (const kuCoinSpotOrderRow& row : rows) {
    auto [symbol, ok] = kuCoinSpotPlatformSymbol(row.Symbol);
    // An order on a pair with no platform symbol is left out of the listing instead of failing it,
    // so one foreign order does not hide the rest.
    if (!ok) continue;
    Order o;
    o.OrderID = row.ID;
    o.ExchangeOrderID = row.ID;
    o.Symbol = symbol;
    o.Side = row.Side;
    o.OrderType = row.Type;
    o.Quantity = parseFloat(row.Size);
    o.FilledQty = parseFloat(row.DealSize);
    o.Price = parseFloat(row.Price);
    // These listings cover ordinary orders, so there is no trigger price to report. Untriggered
    // stops are in the stop-order book, which stopOrders reads.
    o.StopPrice = 0;
    o.ClientOrderID = row.ClientOid;
    // The listings ask for active orders only, so the text is fixed and does not come from the
    // row. A partly filled order also reads "active" and shows its progress through FilledQty.
    o.Status = "active";
    o.ReduceOnly = row.ReduceOnly;
    o.CreatedAt = kuCoinTime(row.CreatedAt);
    out.push_back(std::move(o));
  }
  return out;
}

// ---- stop orders ----

base::Result<std::string> KuCoinSpotConnector::placeSpotConditional(
    const base::Context& ctx, const std::string& symbol, std::string_view direction, double price,
    double quantity, const std::string& client_oid) const {
  // Places a sell that waits for its trigger price and then goes out as a market order. It serves
  // cash connections only: the body is for the plain trade account, and both ways into it from
  // this connector refuse margin beforehand. The price and the size are fitted to the pair's rules
  // first, so a level or size those rules reject fails without a request.
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  base::Result<KuCoinSpotSymbolInfo> info = symbolInfo(ctx, *pair);
  if (!info) return base::Unexpected(info.error());
  base::Result<std::string> stopPrice = kuCoinSpotRoundPrice(price, *info);
  if (!stopPrice) return base::Unexpected(stopPrice.error());
  base::Result<std::string> size = kuCoinSpotSizeFor(*info, quantity);
  if (!size) return base::Unexpected(size.error());
  json::Value body = json::Value::Object();
  // A generated id starts with "kcs-", which is how ListProtective later recognises the stop as
  // the program's own. An id given by the caller is sent unchanged and should carry a mark that
  // listing knows.
  const std::string clientOid = client_oid.empty() ? newClientOid() : client_oid;
  body.Set("clientOid", clientOid);
  body.Set("side", "sell");
  body.Set("symbol", *pair);
  body.Set("type", "market");
  body.Set("size", *size);
  body.Set("stop", std::string(direction));
  body.Set("stopPrice", *stopPrice);
  body.Set("tradeType", "TRADE");
  body.Set("reduceOnly", true);
  base::Result<std::string> text = body.DumpSorted();
  if (!text) {
    return base::Unexpected(base::Errorf("kucoin_spot: encode stop order: %w", text.error()));
  }
  // As in PlaceOrder, the id is noted before the request, so a stop whose answer was lost can
  // still be looked up and, if absent, reported as such.
  rememberSent(clientOid);
  base::Result<std::string> data = do_(ctx, "POST", "/api/v1/stop-order", *text, true, true);
  if (!data) return base::Unexpected(data.error());
  // An acknowledgement without an id comes back as an unknown outcome: a stop may be resting that
  // the caller cannot name, so it should be looked up before another is placed.
  return ackOrderID(*data, "stop order");
}

base::Result<std::string> KuCoinSpotConnector::SetStopLossSized(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                double stop_price,
                                                                double quantity) {
  // Refused before any request, because placeSpotConditional would otherwise address the stop to
  // the trade account and not to the margin one.
  if (marginEnabled_) return base::Unexpected(ErrKuCoinMarginStopUnsupported);
  return placeSpotConditional(ctx, symbol, "loss", stop_price, quantity);
}

base::Result<void> KuCoinSpotConnector::SetStopLoss(const base::Context&, const std::string&,
                                                    double) {
  // No request is made. The venue reports no position to take a size from, so a stop level alone
  // is not enough to build the order; SetStopLossSized takes the quantity as well.
  return base::Unexpected(ErrBlindVenueSizeRequired);
}

base::Result<void> KuCoinSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                      double) {
  // Nothing is sent. PlaceProtective answers a placement without a stop price with the same error,
  // so callers meet one answer on both routes.
  return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
}

// Lists the pair's untriggered stops. Two shapes of answer are accepted, an object that holds the
// rows in "items" and a bare list.
base::Result<std::vector<kuCoinSpotOrderRow>> KuCoinSpotConnector::stopOrders(
    const base::Context& ctx, std::string_view pair) const {
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v1/stop-order?symbol=" + net::QueryEscape(pair) + "&tradeType=TRADE",
          "", true);
  if (!data) return base::Unexpected(data.error());
  base::Result<json::Value> v = json::Parse(*data);
  if (v && v->IsObject()) {
    if (const json::Value* items = v->Get("items"); items != nullptr && items->IsArray()) {
      // Only a full success returns here. Otherwise control drops to the last line, which reads
      // the answer as a bare list or builds the failure with the venue's text in it.
      if (auto rows = spotRowsFrom(*items); rows) return rows;
    }
  }
  return spotRowsOfAnswer(*data, "stop orders");
}

base::Result<void> KuCoinSpotConnector::cancelStopOrder(const base::Context& ctx,
                                                        const std::string& order_id) const {
  const std::string path =
      (marginEnabled_ ? "/api/v3/hf/margin/stop-order/" : "/api/v1/stop-order/") +
      net::PathEscape(order_id);
  base::Result<std::string> data = do_(ctx, "DELETE", path, "", true, true);
  if (!data) return base::Unexpected(data.error());
  return {};
}

// The id is taken to be that of a stop order, since the request goes to the stop-order endpoint.
// CancelOrder is the call for ordinary orders. The symbol is not needed, as the id alone names the
// stop.
base::Result<void> KuCoinSpotConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                             const std::string&,
                                                             const std::string& order_id) {
  return cancelStopOrder(ctx, order_id);
}

// The engine's view of one pair's stop orders on a cash connection: ours carry this
// connector's "kcs-" client order id (or the "sl-" mark); each sells the coins of one holding.
class kuCoinSpotStopVenue final : public StopMoveVenue {
 public:
  // The object keeps a reference to the connector and sends its requests through it, so the
  // connector must outlive it. One object serves one pair.
  kuCoinSpotStopVenue(KuCoinSpotConnector& c, std::string symbol, std::string pair)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kHoldingStop,
                                       .sleep = c.sleep_,
                                       .orders = "stop orders",
                                       .namesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)),
        pair_(std::move(pair)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.stopOrders(ctx, pair_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const kuCoinSpotOrderRow& r : *rows) {
      // The list holds the pair's stops whoever placed them. Own rests on the client order id
      // alone, so a stop that carries neither mark is still listed, with Own false.
      ProtectiveOrder o{.OrderID = r.ID,
                        .ClientOrderID = r.ClientOid,
                        .Size = parseFloat(r.Size),
                        .Side = base::ToLower(r.Side),
                        .Own = r.ClientOid.starts_with(kOwnSpotStopPrefix) ||
                               IsOwnStopClientOrderID(r.ClientOid)};
      // "loss" triggers on a falling price: a stop; anything else is not one.
      (base::EqualFold(r.Stop, "loss") ? o.Stop : o.TakeProfit) = parseFloat(r.StopPrice);
      out.push_back(std::move(o));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.cancelStopOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    // Beyond the refusal itself, this check protects the next line, which dereferences the
    // optional stop price.
    if (!p.Stop) return base::Unexpected(ErrBlindVenueTakeProfitSkipped);
    return c_.placeSpotConditional(ctx, symbol_, "loss", *p.Stop, p.Size, p.ClientOrderID);
  }
  // A sell stop at or above the market would fire at once; a price that cannot be read leaves
  // the level to the venue.
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto last = c_.lastPrice(ctx, pair_);
    // Zero stands for an unread market price, and the error is dropped on purpose so that a failed
    // price read does not block protection. No other field is set, since the venue has no position
    // row to fill them from.
    return ProtectedPosition{.Market = last ? *last : 0};
  }
  // The stop price cut down to the pair's price step, and the size its rules would take.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double size) override {
    // A trial run of the checks that placeSpotConditional will make, without sending anything.
    // Running it before an existing stop is cancelled shows whether the replacement would pass the
    // pair's rules. The size is only checked; its rounded form is not returned.
    auto info = c_.symbolInfo(ctx, pair_);
    if (!info) return base::Unexpected(info.error());
    auto price = kuCoinSpotRoundPrice(level, *info);
    if (!price) return base::Unexpected(price.error());
    if (auto sized = kuCoinSpotSizeFor(*info, size); !sized) {
      return base::Unexpected(sized.error());
    }
    // The level is parsed from the very text an order would carry, so comparing it with a listed
    // stop price compares like with like. With a price step of 0.1, a level of 100.27 comes back
    // as 100.2.
    return base::ParseFloat(*price);
  }

 private:
  KuCoinSpotConnector& c_;
  // The two spellings are not interchangeable: this is the symbol as the caller gave it, which
  // placeSpotConditional converts itself, while pair_ is the venue's form used for listing, prices
  // and rules.
  const std::string symbol_;
  const std::string pair_;
};

base::Result<std::unique_ptr<StopMoveVenue>> KuCoinSpotConnector::ProtectiveOrders(
    const std::string& symbol) {
  // A cross-margin connection rests no stop: the venue refuses its stop orders.
  if (marginEnabled_) return base::Unexpected(ErrKuCoinMarginStopUnsupported);
  // Converting the symbol here makes an unsupported one fail at once, and not at the first listing
  // or placement.
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  return std::make_unique<kuCoinSpotStopVenue>(*this, symbol, *pair);
}

base::Result<void> KuCoinSpotConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                   std::optional<double> take_profit,
                                                   std::optional<double> stop_loss) {
  // Neither the context nor the symbol is handed on, so the answer rests on the two requested
  // levels alone. Moving a stop goes through the object that ProtectiveOrders returns.
  return SpotModifyTPSL(take_profit, stop_loss);
}

}  // namespace zelvor::broker::kucoin
