/*
 * Runs a loopback HTTP server that answers derivatives requests from in-memory state, so tests can
 * drive an exchange client without a network venue. The server hands requests to serve, which
 * takes the one mutex, applies the outage and key checks, and then reads or changes the shared
 * maps and lists. Test setters and readers take the same mutex, while the private helpers expect
 * it to be held. Trades by the test and by the client meet in fill, the one place that turns an
 * order into a fill record and a changed position. The fault counters are spent in serve and
 * sendOrder as requests arrive.
 */
#include "testing/fake_kraken_futures.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "base/time.h"
#include "net/url.h"
#include "testing/fake_venue_util.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {

namespace json = base::json;

namespace {

// The status read names an ended order this long; the fills read lists this many.
constexpr std::int64_t kStatusReadMs = 5000;
// Caps the fills route only; Fills() returns the whole list to the test.
constexpr std::size_t kFillsListed = 100;

std::int64_t nowMs() { return timeutil::Now().UnixMilli(); }

std::string isoOf(std::int64_t ms) { return base::Time::UnixMilli(ms).UTC().RFC3339Nano(); }

// Wraps a payload as HTTP 200. "result" is filled in only when the caller has not set it, so a
// payload may bring its own. Orders turned down inside a sendStatus also go out through here,
// which is why a client must read the inner status and not just the HTTP code.
net::Response answer(json::Value v) {
  if (v.Get("result") == nullptr) v.Set("result", "success");
  v.Set("serverTime", isoOf(nowMs()));
  return JSONResponse(200, v);
}

// Refuses the whole request with an HTTP error code. Refusals about the state of an order go
// through the lambda in sendOrder instead and stay HTTP 200.
net::Response refusal(int status, std::string_view error) {
  json::Value v = json::Value::Object();
  v.Set("result", "error");
  v.Set("error", std::string(error));
  v.Set("serverTime", isoOf(nowMs()));
  return JSONResponse(status, v);
}

// A partly filled order still counts as resting, because its state stays "open" until some path
// ends it.
bool resting(const FakeKrakenFuturesOrder& o) { return o.state == "open"; }
bool trigger(const FakeKrakenFuturesOrder& o) { return o.type == "stp" || o.type == "take_profit"; }

// The order type the open orders list shows.
std::string listedType(const FakeKrakenFuturesOrder& o) {
  if (o.type == "stp") return "stop";
  return o.type;
}

// Text that does not parse becomes 0. The order checks ask for values above 0, so a bad size or
// price is treated like one that was not given.
double number(const std::string& s) { return base::ParseFloat(s).value_or(0); }

}  // namespace

base::Result<std::unique_ptr<FakeKrakenFutures>> FakeKrakenFutures::Start(
    FakeKrakenFuturesOptions options) {
  auto http = ScriptedServer::Start();
  if (!http) return base::Unexpected(http.error());
  // The constructor is private, so std::make_unique cannot reach it and new is used directly.
  std::unique_ptr<FakeKrakenFutures> f(new FakeKrakenFutures(std::move(options), std::move(*http)));
  // The handler keeps a raw pointer to the heap object. Returning the unique_ptr moves only the
  // pointer, so the address stays the same.
  f->http_->Fallback([f = f.get()](const net::HandlerContext& hc, const net::Request& req) {
    return f->serve(hc, req);
  });
  return f;
}

FakeKrakenFutures::FakeKrakenFutures(FakeKrakenFuturesOptions options,
                                     std::unique_ptr<ScriptedServer> http)
    : options_(std::move(options)), http_(std::move(http)) {
  // Seeds the instrument but no mark. Until SetMark is called its price reads as 0, and a market
  // order on it fills nothing.
  instruments_["PF_XBTUSD"] = FakeKrakenFuturesInstrument{};
}

std::string FakeKrakenFutures::URL() const { return http_->URL(); }

void FakeKrakenFutures::SetInstrument(FakeKrakenFuturesInstrument instrument) {
  std::lock_guard lock(mu_);
  // std::move is only a cast here: operator[] copies the key out of symbol before the assignment
  // empties the struct.
  instruments_[instrument.symbol] = std::move(instrument);
}

void FakeKrakenFutures::SetMark(const std::string& symbol, double price) {
  std::lock_guard lock(mu_);
  // Only stores the price. Resting limit orders are not matched again when the mark moves, and
  // trigger orders wait for FireTrigger whatever the mark is.
  marks_[symbol] = price;
}

void FakeKrakenFutures::SetAccount(double portfolio_value, double available_margin) {
  std::lock_guard lock(mu_);
  portfolio_ = portfolio_value;
  available_ = available_margin;
}

void FakeKrakenFutures::SetPosition(const std::string& symbol, double size, double entry) {
  std::lock_guard lock(mu_);
  // A flat position is stored as no entry at all, the same rule fill keeps, so lookups read a
  // missing symbol as size 0.
  if (size == 0) {
    positions_.erase(symbol);
  } else {
    positions_[symbol] = position{.size = size, .entry = entry};
  }
}

double FakeKrakenFutures::PositionSize(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(symbol);
  return it == positions_.end() ? 0 : it->second.size;
}

std::string FakeKrakenFutures::TradeByHand(const std::string& symbol, const std::string& side,
                                           double size, const std::string& cli_ord_id) {
  std::lock_guard lock(mu_);
  // API orders, hand trades and added orders draw from this one counter, so an id names a single
  // order across all three. The query stays empty here, which keeps the trade out of Orders()
  // while its fill is still listed.
  FakeKrakenFuturesOrder o{.order_id = base::Sprintf("kf-%d", ++next_id_),
                           .cli_ord_id = cli_ord_id,
                           .symbol = symbol,
                           .side = side,
                           .type = "mkt",
                           .size = size,
                           .received_ms = nowMs()};
  fill(o, size, markOf(symbol), "taker");
  // With no mark for the symbol, fill returns 0 and the trade is kept as a cancelled order; the id
  // is returned either way.
  o.state = o.filled > 0 ? "filled" : "cancelled";
  o.ended_ms = o.received_ms;
  orders_.push_back(o);
  return o.order_id;
}

std::string FakeKrakenFutures::AddOrder(FakeKrakenFuturesOrder o) {
  std::lock_guard lock(mu_);
  // Replaces whatever order_id the caller put in, so ids stay unique.
  o.order_id = base::Sprintf("kf-%d", ++next_id_);
  if (o.received_ms == 0) o.received_ms = nowMs();
  // An order added in an ended state needs an end time. Left at 0, it would look decades old to
  // the order status read and be dropped from it at once.
  if (!resting(o) && o.ended_ms == 0) o.ended_ms = o.received_ms;
  orders_.push_back(o);
  return o.order_id;
}

bool FakeKrakenFutures::FireTrigger(const std::string& order_id) {
  std::lock_guard lock(mu_);
  for (FakeKrakenFuturesOrder& o : orders_) {
    if (o.order_id != order_id || !resting(o) || !trigger(o)) continue;
    // Fills at the order's own stop price without looking at the mark. A reduce-only order whose
    // position has gone meanwhile fills 0 and ends "cancelled", yet the call still returns true,
    // since the trigger did fire.
    fill(o, o.size, o.stop_price, o.type == "stp" ? "stop" : "takeProfit");
    o.state = o.filled > 0 ? "filled" : "cancelled";
    o.ended_ms = nowMs();
    return true;
  }
  return false;
}

std::vector<FakeKrakenFuturesOrder> FakeKrakenFutures::Orders() const {
  std::lock_guard lock(mu_);
  std::vector<FakeKrakenFuturesOrder> out;
  for (const FakeKrakenFuturesOrder& o : orders_) {
    // The stored query marks an order that came through sendOrder. Hand trades leave it empty and
    // so are skipped.
    if (!o.query.empty()) out.push_back(o);
  }
  return out;
}

std::vector<FakeKrakenFuturesOrder> FakeKrakenFutures::Resting() const {
  std::lock_guard lock(mu_);
  std::vector<FakeKrakenFuturesOrder> out;
  for (const FakeKrakenFuturesOrder& o : orders_) {
    if (resting(o)) out.push_back(o);
  }
  return out;
}

std::vector<std::string> FakeKrakenFutures::Cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

std::vector<FakeKrakenFuturesFill> FakeKrakenFutures::Fills() const {
  std::lock_guard lock(mu_);
  return fills_;
}

std::vector<std::string> FakeKrakenFutures::Unserved() const {
  std::lock_guard lock(mu_);
  return unserved_;
}

void FakeKrakenFutures::LoseOrderAnswers(int n) {
  std::lock_guard lock(mu_);
  lose_answers_ = n;
}

void FakeKrakenFutures::HoldOrders(int n) {
  std::lock_guard lock(mu_);
  hold_orders_ = n;
}

void FakeKrakenFutures::LandHeldOrders() {
  std::lock_guard lock(mu_);
  // Takes the list out and empties the member, since a moved-from vector has no promised content;
  // each order thus lands once.
  std::vector<std::string> held = std::move(held_);
  held_.clear();
  // Calls sendOrder directly because mu_ is already held and serve would lock it again. This also
  // bypasses the hold and lost-answer counters. Checks, mark and received time are those of the
  // landing, not of the request, and a refusal is dropped silently.
  for (const std::string& query : held) sendOrder(query);
}

void FakeKrakenFutures::TakeOrdersBeforeFilling(int n) {
  std::lock_guard lock(mu_);
  take_before_filling_ = n;
}

void FakeKrakenFutures::FillTakenOrders() {
  std::lock_guard lock(mu_);
  for (FakeKrakenFuturesOrder& o : orders_) {
    // Other resting types are left alone: a limit order waits in the book and a trigger order
    // waits for FireTrigger.
    if (o.type != "mkt" || !resting(o)) continue;
    (void)fill(o, o.size - o.filled, markOf(o.symbol), "taker");
    // The mark and position used are those of this moment, not of the placing. A reduce-only order
    // whose position has closed since then fills nothing and ends "cancelled".
    o.state = o.filled > 0 ? "filled" : "cancelled";
    o.ended_ms = nowMs();
  }
}

void FakeKrakenFutures::LoseCancelAnswers(int n) {
  std::lock_guard lock(mu_);
  lose_cancels_ = n;
}

void FakeKrakenFutures::SetUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

// Returns 0 for a symbol without a mark. fill and the crossing test both take 0 to mean no price,
// so nothing trades there.
double FakeKrakenFutures::markOf(const std::string& symbol) const {
  auto it = marks_.find(symbol);
  return it == marks_.end() ? 0 : it->second;
}

double FakeKrakenFutures::fill(FakeKrakenFuturesOrder& o, double amount, double price,
                               const std::string& type) {
  // operator[] creates an empty entry for a new symbol, so the early return below has to erase it
  // again or a flat position would stay in the map.
  position& p = positions_[o.symbol];
  const double sign = o.side == "buy" ? 1 : -1;
  // Caps a reduce-only fill at the position it closes. Long 0.3 with a sell of 0.5 gives 0.3; a
  // buy against that same long does not oppose it and gives 0.
  if (o.reduce_only) {
    const bool opposes = p.size * sign < 0;
    amount = opposes ? std::min(amount, std::abs(p.size)) : 0;
  }
  if (!(amount > 0) || !(price > 0)) {
    if (p.size == 0) positions_.erase(o.symbol);
    return 0;
  }
  // Size-weighted average, which must be computed before filled grows. With 1 filled at 100 and
  // another 1 at 110, it is (100 * 1 + 110 * 1) / 2 = 105.
  o.average = (o.average * o.filled + price * amount) / (o.filled + amount);
  o.filled += amount;
  fills_.push_back(FakeKrakenFuturesFill{.fill_id = base::Sprintf("fill-%d", ++next_fill_),
                                         .order_id = o.order_id,
                                         .cli_ord_id = o.cli_ord_id,
                                         .symbol = o.symbol,
                                         .side = o.side,
                                         .size = amount,
                                         .price = price,
                                         .fill_type = type,
                                         .ms = nowMs()});
  const double before = p.size;
  // Opening or adding to a position blends the entry by size: long 2 at 100 plus a buy of 2 at 110
  // gives (200 + 220) / 4 = 105. A fill that only reduces the position leaves the entry as it was.
  if (before == 0 || before * sign > 0) {
    p.entry = (p.entry * std::abs(before) + price * amount) / (std::abs(before) + amount);
  }
  // The venue keeps sizes in exact decimals: no drift of binary fractions builds up.
  p.size = std::round((before + sign * amount) * 1e10) / 1e10;
  // The exact comparison with 0 relies on the rounding above. Buying 0.3 and then selling 0.1 and
  // 0.2 would otherwise leave about -2.8e-17, and the position would still be listed.
  if (p.size == 0) positions_.erase(o.symbol);
  return amount;
}

json::Value FakeKrakenFutures::openOrderRow(const FakeKrakenFuturesOrder& o) const {
  json::Value r = json::Value::Object();
  r.Set("order_id", o.order_id);
  if (!o.cli_ord_id.empty()) r.Set("cliOrdId", o.cli_ord_id);
  r.Set("symbol", o.symbol);
  r.Set("side", o.side);
  r.Set("orderType", listedType(o));
  // 0 stands for no limit price, so the field is left out rather than sent as a price of 0.
  if (o.limit_price > 0) r.Set("limitPrice", o.limit_price);
  if (trigger(o)) {
    r.Set("stopPrice", o.stop_price);
    r.Set("triggerSignal", "mark");
  }
  r.Set("unfilledSize", o.size - o.filled);
  r.Set("filledSize", o.filled);
  r.Set("reduceOnly", o.reduce_only);
  // The row tells a partly filled order from an untouched one by its filled size, since both have
  // the state "open".
  r.Set("status", o.filled > 0 ? "partiallyFilled" : "untouched");
  r.Set("receivedTime", isoOf(o.received_ms));
  r.Set("lastUpdateTime", isoOf(o.received_ms));
  return r;
}

net::Response FakeKrakenFutures::serve(const net::HandlerContext& hc, const net::Request& req) {
  const std::string& path = hc.Path();
  const net::Values q = net::ParseQuery(hc.RawQuery()).value_or(net::Values());
  // Held for the whole request, so a request sees and changes the state in one step. The mutex is
  // not recursive: nothing called from here may lock it, which rules out the public methods.
  std::lock_guard lock(mu_);
  // Market data needs no key and keeps answering during an outage set by SetUnavailable.
  const bool isPublic = path == "/derivatives/api/v3/tickers" ||
                        path == "/derivatives/api/v3/instruments" ||
                        path == "/derivatives/api/v3/orderbook";
  if (!isPublic) {
    // Comes before the key check and the fault counters, so a request turned away here uses up no
    // held order or lost answer.
    if (unavailable_) return net::Response{.status = 503, .body = "Service Unavailable"};
    if (!options_.key.empty() && req.headers.Get("APIKey") != options_.key) {
      return refusal(401, "authenticationError");
    }
  }

  if (req.method == "GET" && path == "/derivatives/api/v3/instruments") {
    json::Value rows = json::Value::Array();
    for (const auto& [symbol, in] : instruments_) {
      json::Value r = json::Value::Object();
      r.Set("symbol", symbol);
      r.Set("type", "flexible_futures");
      r.Set("tradeable", true);
      r.Set("tickSize", in.tick_size);
      r.Set("contractSize", 1);
      r.Set("contractValueTradePrecision", in.size_decimals);
      rows.Push(std::move(r));
    }
    json::Value v = json::Value::Object();
    v.Set("instruments", std::move(rows));
    return answer(std::move(v));
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/tickers") {
    json::Value rows = json::Value::Array();
    // Rows come from the marks, not the instruments: an instrument without a mark is listed by the
    // instruments route but has no ticker.
    for (const auto& [symbol, mark] : marks_) {
      json::Value r = json::Value::Object();
      r.Set("symbol", symbol);
      r.Set("markPrice", mark);
      r.Set("last", mark);
      r.Set("bid", mark - 0.5);
      r.Set("ask", mark + 0.5);
      rows.Push(std::move(r));
    }
    json::Value v = json::Value::Object();
    v.Set("tickers", std::move(rows));
    return answer(std::move(v));
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/orderbook") {
    const std::string symbol = q.Get("symbol");
    if (!instruments_.contains(symbol)) return refusal(400, "Contract_not_found");
    const double mark = markOf(symbol);
    json::Value bids = json::Value::Array(), asks = json::Value::Array();
    // Builds 20 levels a side, best first, 0.5 apart. At a mark of 100 the bids run from 99.5 down
    // to 90 and the asks from 100.5 up to 110. The book is for display only: orders are judged
    // against the mark and do not consume these sizes.
    for (int i = 1; i <= 20; ++i) {
      json::Value b = json::Value::Array(), a = json::Value::Array();
      b.Push(mark - 0.5 * i);
      b.Push(5.0);
      a.Push(mark + 0.5 * i);
      a.Push(5.0);
      bids.Push(std::move(b));
      asks.Push(std::move(a));
    }
    json::Value book = json::Value::Object();
    book.Set("bids", std::move(bids));
    book.Set("asks", std::move(asks));
    json::Value v = json::Value::Object();
    v.Set("orderBook", std::move(book));
    return answer(std::move(v));
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/accounts") {
    json::Value flex = json::Value::Object();
    flex.Set("type", "multiCollateralMarginAccount");
    flex.Set("currencies", json::Value::Object());
    flex.Set("initialMargin", 0);
    // Both account figures are exactly what SetAccount last stored. Fills do not move them, and
    // sendOrder does not check margin.
    flex.Set("availableMargin", available_);
    flex.Set("portfolioValue", portfolio_);
    flex.Set("pnl", 0);
    json::Value accounts = json::Value::Object();
    accounts.Set("flex", std::move(flex));
    json::Value v = json::Value::Object();
    v.Set("accounts", std::move(accounts));
    return answer(std::move(v));
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/openpositions") {
    json::Value rows = json::Value::Array();
    for (const auto& [symbol, p] : positions_) {
      if (p.size == 0) continue;
      json::Value r = json::Value::Object();
      // Positions are signed in memory; the answer splits them into a side and a positive size.
      r.Set("side", p.size > 0 ? "long" : "short");
      r.Set("symbol", symbol);
      r.Set("price", p.entry);
      r.Set("fillTime", isoOf(nowMs()));
      r.Set("size", std::abs(p.size));
      r.Set("unrealizedFunding", 0);
      r.Set("pnlCurrency", "USD");
      // Present only after a leverage preference was put for the symbol.
      if (auto l = leverage_.find(symbol); l != leverage_.end()) {
        r.Set("maxFixedLeverage", l->second);
      }
      rows.Push(std::move(r));
    }
    json::Value v = json::Value::Object();
    v.Set("openPositions", std::move(rows));
    return answer(std::move(v));
  }
  if (path == "/derivatives/api/v3/leveragepreferences") {
    if (req.method == "PUT") {
      if (!instruments_.contains(q.Get("symbol"))) return refusal(400, "Contract_not_found");
      // The value is stored and reported back but has no effect on orders or fills.
      leverage_[q.Get("symbol")] = number(q.Get("maxLeverage"));
      return answer(json::Value::Object());
    }
    if (req.method == "GET") {
      json::Value rows = json::Value::Array();
      for (const auto& [symbol, l] : leverage_) {
        json::Value r = json::Value::Object();
        r.Set("symbol", symbol);
        r.Set("maxLeverage", l);
        rows.Push(std::move(r));
      }
      json::Value v = json::Value::Object();
      v.Set("leveragePreferences", std::move(rows));
      return answer(std::move(v));
    }
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/openorders") {
    json::Value rows = json::Value::Array();
    for (const FakeKrakenFuturesOrder& o : orders_) {
      if (resting(o)) rows.Push(openOrderRow(o));
    }
    json::Value v = json::Value::Object();
    v.Set("openOrders", std::move(rows));
    return answer(std::move(v));
  }
  if (req.method == "GET" && path == "/derivatives/api/v3/fills") {
    // The account's most recent fills, newest first.
    json::Value rows = json::Value::Array();
    // Walks backwards from the end because fill appends, which puts the newest first and stops at
    // the cap.
    for (auto it = fills_.rbegin(); it != fills_.rend() && rows.Size() < kFillsListed; ++it) {
      json::Value r = json::Value::Object();
      r.Set("fill_id", it->fill_id);
      r.Set("symbol", it->symbol);
      r.Set("side", it->side);
      r.Set("order_id", it->order_id);
      if (!it->cli_ord_id.empty()) r.Set("cliOrdId", it->cli_ord_id);
      r.Set("size", it->size);
      r.Set("price", it->price);
      r.Set("fillTime", isoOf(it->ms));
      r.Set("fillType", it->fill_type);
      rows.Push(std::move(r));
    }
    json::Value v = json::Value::Object();
    v.Set("fills", std::move(rows));
    return answer(std::move(v));
  }
  if (req.method == "POST" && path == "/derivatives/api/v3/orders/status") return ordersStatus(q);
  if (req.method == "POST" && path == "/derivatives/api/v3/sendorder") {
    if (hold_orders_ > 0) {
      // Taken, but carried out only later; the answer never reaches the caller.
      --hold_orders_;
      // The raw query is kept unchecked, so a malformed order is held too and is judged only when
      // it lands.
      held_.push_back(hc.RawQuery());
      hc.DropConnection();
      return {};
    }
    net::Response placed = sendOrder(hc.RawQuery());
    // The order has already been handled, so a client that retries blindly meets its effects, such
    // as a client id already in use. A 400 refusal still reaches the caller and leaves the count
    // as it was.
    if (lose_answers_ > 0 && placed.status == 200) {
      --lose_answers_;
      hc.DropConnection();
      return {};
    }
    return placed;
  }
  if (req.method == "POST" && path == "/derivatives/api/v3/cancelorder") {
    net::Response r = cancelOrder(q);
    // The cancel has run by now and its effect stays. The count drops whatever the outcome was,
    // "notFound" included.
    if (lose_cancels_ > 0) {
      --lose_cancels_;
      hc.DropConnection();
      return {};
    }
    return r;
  }
  // A known path with an unhandled method ends here too, such as a POST to the leverage
  // preferences. Private requests stopped by the outage or the key check are not recorded.
  unserved_.push_back(req.method + " " + path);
  return refusal(404, "Not Found");
}

// Checks the form, settles the order against the mark, then stores it. Malformed fields are
// refused with HTTP 400, while conflicts with the current state come back as a 200 with the reason
// in sendStatus. Apart from an "ioc" that does not cross, a refused order is not stored.
net::Response FakeKrakenFutures::sendOrder(const std::string& query) {
  const net::Values form = net::ParseQuery(query).value_or(net::Values());
  FakeKrakenFuturesOrder o{.cli_ord_id = form.Get("cliOrdId"),
                           .symbol = form.Get("symbol"),
                           .side = form.Get("side"),
                           .type = form.Get("orderType"),
                           .size = number(form.Get("size")),
                           .limit_price = number(form.Get("limitPrice")),
                           .stop_price = number(form.Get("stopPrice")),
                           .reduce_only = form.Get("reduceOnly") == "true",
                           .received_ms = nowMs(),
                           .query = query};
  json::Value status = json::Value::Object();
  json::Value events = json::Value::Array();
  status.Set("receivedTime", isoOf(o.received_ms));
  // Moves status and events out of the enclosing function, so it can be used only once and its
  // result must be returned right away.
  auto refuse = [&](std::string_view why) {
    status.Set("status", std::string(why));
    status.Set("orderEvents", std::move(events));
    json::Value v = json::Value::Object();
    v.Set("sendStatus", std::move(status));
    return answer(std::move(v));
  };
  if (!instruments_.contains(o.symbol)) return refusal(400, "Contract_not_found");
  if (o.side != "buy" && o.side != "sell") return refusal(400, "invalidArgument: side");
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(o.size > 0)) return refuse("invalidSize");
  static constexpr std::string_view kTypes[] = {"mkt", "lmt", "post", "ioc", "stp", "take_profit"};
  if (std::find(std::begin(kTypes), std::end(kTypes), o.type) == std::end(kTypes)) {
    return refusal(400, "invalidArgument: orderType");
  }
  if (trigger(o) && !(o.stop_price > 0)) return refusal(400, "invalidArgument: stopPrice");
  // Market orders need no limit price, and trigger orders were checked for a stop price instead.
  if (o.type != "mkt" && !trigger(o) && !(o.limit_price > 0)) {
    return refusal(400, "invalidArgument: limitPrice");
  }
  // A client order id names one order while it rests.
  if (!o.cli_ord_id.empty()) {
    // Ended orders are skipped, so a client id can be used again. Lookups by client id may
    // therefore find several orders.
    for (const FakeKrakenFuturesOrder& other : orders_) {
      if (resting(other) && other.cli_ord_id == o.cli_ord_id) {
        return refuse("clientOrderIdAlreadyExist");
      }
    }
  }
  if (o.reduce_only) {
    auto p = positions_.find(o.symbol);
    const double held = p == positions_.end() ? 0 : p->second.size;
    // A buy can only reduce a short and a sell only a long, so a flat account refuses both. This
    // looks at the position at placing time; fill caps the amount again, because the position may
    // change while the order rests.
    if (!(o.side == "buy" ? held < 0 : held > 0)) return refuse("wouldNotReducePosition");
  }
  // The number is used up even if the order is then refused as a "post" or "ioc", and that refusal
  // carries the id.
  o.order_id = base::Sprintf("kf-%d", ++next_id_);
  status.Set("order_id", o.order_id);
  const double mark = markOf(o.symbol);
  // A limit equal to the mark crosses. At a mark of 100, a buy at 101 and a sell at 99 cross,
  // while a buy at 99 rests. The mark > 0 part keeps a buy from crossing when there is no mark,
  // since any limit is above 0.
  const bool crosses = o.type == "mkt" || (o.side == "buy" ? o.limit_price >= mark && mark > 0
                                                           : o.limit_price <= mark && mark > 0);
  // Only market orders spend this count. The order keeps the state "open" and is answered with a
  // PLACE event.
  const bool taken = o.type == "mkt" && take_before_filling_ > 0;
  if (taken) --take_before_filling_;
  if (trigger(o) || taken) {
    // Rests untouched until the venue triggers it, or matches it.
  } else if (crosses && o.type == "post") {
    return refuse("postWouldExecute");
  } else if (crosses) {
    const double price = o.type == "mkt" ? mark : std::min(o.limit_price, mark);
    const double got = fill(o, o.size, o.type == "mkt" ? mark : price, "taker");
    if (got > 0) {
      json::Value e = json::Value::Object();
      e.Set("type", "EXECUTION");
      // fill has just raised next_fill_, so the numbers match: the execution of fill-7 is exec-7.
      e.Set("executionId", base::Sprintf("exec-%d", next_fill_));
      e.Set("amount", got);
      e.Set("price", o.type == "mkt" ? mark : price);
      events.Push(std::move(e));
    }
    // A market or immediate-or-cancel order does not rest what it could not fill.
    if (o.filled >= o.size - 1e-12 || o.type == "mkt" || o.type == "ioc") {
      // "filled" here means that something was filled, not that all was. A reduce-only market sell
      // of 0.5 against a long of 0.3 ends "filled" with 0.3. The same order as a crossing "lmt"
      // stays open with 0.2 left.
      o.state = o.filled > 0 ? "filled" : "cancelled";
      o.ended_ms = o.received_ms;
    }
  } else if (o.type == "ioc") {
    o.state = "cancelled";
    o.ended_ms = o.received_ms;
    // Unlike other refused orders, this one is stored, so Orders() and the status read can show it
    // as cancelled.
    orders_.push_back(o);
    return refuse("iocWouldNotExecute");
  }
  // No execution was reported, so the answer describes the order as placed instead.
  if (events.Size() == 0) {
    json::Value e = json::Value::Object();
    e.Set("type", "PLACE");
    json::Value order = json::Value::Object();
    order.Set("orderId", o.order_id);
    order.Set("cliOrdId", o.cli_ord_id);
    order.Set("type", trigger(o) ? "stop" : o.type);
    order.Set("symbol", o.symbol);
    order.Set("side", o.side);
    order.Set("quantity", o.size);
    order.Set("filled", o.filled);
    order.Set("reduceOnly", o.reduce_only);
    e.Set("order", std::move(order));
    events.Push(std::move(e));
  }
  // Stored last, so the copy holds the final state and filled size.
  orders_.push_back(o);
  status.Set("status", "placed");
  status.Set("orderEvents", std::move(events));
  json::Value v = json::Value::Object();
  v.Set("sendStatus", std::move(status));
  return answer(std::move(v));
}

net::Response FakeKrakenFutures::cancelOrder(const net::Values& form) {
  const std::string id = form.Get("order_id");
  const std::string cli = form.Get("cliOrdId");
  json::Value status = json::Value::Object();
  status.Set("receivedTime", isoOf(nowMs()));
  std::string said = "notFound";
  for (FakeKrakenFuturesOrder& o : orders_) {
    // An id left empty in the request must not match. Without the cli.empty() test, a cancel by
    // order id would also hit orders that have no client id.
    if ((id.empty() || o.order_id != id) && (cli.empty() || o.cli_ord_id != cli)) continue;
    if (resting(o)) {
      o.state = "cancelled";
      o.ended_ms = nowMs();
      // Records only orders this call really cancelled, under the venue id even when the request
      // used the client id.
      cancels_.push_back(o.order_id);
      said = "cancelled";
      status.Set("order_id", o.order_id);
      break;
    }
    // Remembers the outcome but keeps looking, because a reused client id may have a filled order
    // first and a resting one later; the resting one is cancelled. An order cancelled earlier
    // leaves the answer at "notFound".
    if (o.state == "filled") said = "filled";
  }
  status.Set("status", said);
  json::Value v = json::Value::Object();
  v.Set("cancelStatus", std::move(status));
  return answer(std::move(v));
}

net::Response FakeKrakenFutures::ordersStatus(const net::Values& form) const {
  const std::vector<std::string> ids = form.GetAll("orderIds");
  const std::vector<std::string> clis = form.GetAll("cliOrdIds");
  const std::int64_t now = nowMs();
  json::Value rows = json::Value::Array();
  for (const FakeKrakenFuturesOrder& o : orders_) {
    // An order matches by either id and gives one row even if both were asked for. Rows follow the
    // order of storing, not of asking, and unknown ids simply have no row.
    const bool asked =
        std::find(ids.begin(), ids.end(), o.order_id) != ids.end() ||
        (!o.cli_ord_id.empty() && std::find(clis.begin(), clis.end(), o.cli_ord_id) != clis.end());
    if (!asked) continue;
    // An order is named while it rests and for a few seconds after it ended.
    if (!resting(o) && now - o.ended_ms > kStatusReadMs) continue;
    json::Value order = json::Value::Object();
    order.Set("type", trigger(o) ? "TRIGGER_ORDER" : "ORDER");
    order.Set("orderId", o.order_id);
    if (!o.cli_ord_id.empty()) order.Set("cliOrdId", o.cli_ord_id);
    order.Set("symbol", o.symbol);
    order.Set("side", o.side);
    order.Set("quantity", o.size);
    order.Set("filled", o.filled);
    if (o.limit_price > 0) order.Set("limitPrice", o.limit_price);
    order.Set("reduceOnly", o.reduce_only);
    order.Set("timestamp", isoOf(o.received_ms));
    order.Set("lastUpdateTimestamp", isoOf(resting(o) ? o.received_ms : o.ended_ms));
    std::string state;
    if (resting(o)) {
      // A market order waiting for FillTakenOrders is also shown as "ENTERED_BOOK", since it is
      // open and not a trigger order.
      state = trigger(o) ? "TRIGGER_PLACED" : "ENTERED_BOOK";
    } else if (o.state == "filled") {
      state = "FULLY_EXECUTED";
    } else if (o.state == "rejected") {
      // sendOrder does not set this state; an order gets it only when a test passes it to
      // AddOrder.
      state = "REJECTED";
    } else {
      state = "CANCELLED";
    }
    json::Value row = json::Value::Object();
    row.Set("order", std::move(order));
    row.Set("status", state);
    row.Set("updateReason", json::Value());
    row.Set("error", json::Value());
    rows.Push(std::move(row));
  }
  json::Value v = json::Value::Object();
  v.Set("orders", std::move(rows));
  return answer(std::move(v));
}

}  // namespace zelvor::testing
