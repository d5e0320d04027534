/*
 * Answers the Binance futures REST routes from in-memory state, so a test can drive a client
 * through fills, conditional orders, lost answers and late executions. install() wires each route
 * to a handler that parses the parameters, takes mu_ and works on the shared positions, marks and
 * order lists. No timer runs: queued work is carried out against the clock when a request or a
 * test call next reaches carryOutDueLocked() or restDueAlgoLocked(). Tests arm one-shot answers
 * that a later matching request consumes. Methods ending in Locked expect the caller to hold mu_.
 */
#include "testing/fake_binance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/rat.h"
#include "base/strconv.h"
#include "base/time.h"
#include "net/url.h"
#include "testing/binance_wire.h"
#include "testing/fake_venue_util.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {
namespace {

// Keep the symbols here in step with listedSymbol(): one named in just one of the two would be
// advertised and then refused, or accepted without filters.
constexpr std::string_view kExchangeInfo =
    R"({"symbols":[)"
    R"({"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}]},)"
    R"({"symbol":"ETHUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}]}]})";

// Whether the venue lists the symbol (kExchangeInfo): a request naming another is refused with
// -1121 "Invalid symbol.", as the venue does.
bool listedSymbol(std::string_view symbol) { return symbol == "BTCUSDT" || symbol == "ETHUSDT"; }

// The venue keeps a position in decimals of the lot step, as its reads show it: a sell of 0.005
// against a short of 0.03 leaves 0.025, not the binary 0.024999999999999998.
double decimalSum(double a, double b) {
  base::Result<base::Rat> x = base::Rat::FromDouble(a);
  base::Result<base::Rat> y = base::Rat::FromDouble(b);
  // A value with no rational form falls back to the binary sum; callers then treat a residue below
  // 1e-12 as flat.
  if (!x || !y) return a + b;
  return (*x + *y).ToDouble();
}

}  // namespace

// A server that fails to start passes its error on and no fake is made. server_ has to be set
// before install(), which registers the routes through it. The handlers capture the bare object
// pointer, so the fake must stay at one address while requests are served.
base::Result<std::unique_ptr<FakeBinanceFutures>> FakeBinanceFutures::Start() {
  auto server = ScriptedServer::Start();
  if (!server) return base::Unexpected(server.error());
  auto fake = std::unique_ptr<FakeBinanceFutures>(new FakeBinanceFutures());
  fake->server_ = std::move(*server);
  fake->install();
  return fake;
}

std::string FakeBinanceFutures::URL() const { return server_->URL(); }

// The mark is the fill price of market orders, the centre of the depth answer and the yardstick
// for triggers; a symbol without one counts as 100. Moving it past a trigger fires nothing by
// itself: a test fires a resting order through the FireAlgoOrder calls.
void FakeBinanceFutures::SetMark(const std::string& symbol, double price) {
  std::lock_guard lock(mu_);
  marks_[symbol] = price;
}

// Replaces the position instead of adding to it. The amount is signed, negative for a short, and a
// flat position keeps entry 0, as it does after a closing fill.
void FakeBinanceFutures::Hold(const std::string& symbol, double amt, double entry) {
  std::lock_guard lock(mu_);
  Position& pos = positions_[symbol];
  pos.amt = amt;
  pos.entry = amt == 0 ? 0 : entry;
}

// The next order that reaches execution fills, yet the client reads this answer instead, for
// example a 503 for an order that stands in the books.
void FakeBinanceFutures::CarryOutThenAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  carry_out_then_ = std::move(answer);
}

// The next order is answered at once and queued. With a delay of 5 s it is carried out by the
// first request that settles the queue 5 s or more later; with no delay given it is never due and
// stays queued.
void FakeBinanceFutures::AnswerThenCarryOutAfter(Answer answer,
                                                 std::optional<base::Duration> delay) {
  std::lock_guard lock(mu_);
  answer_then_later_.emplace(std::move(answer), delay);
}

// The test and the request handler share the returned object: placeOrder() takes it out of
// hold_next_ and waits on it after the order has filled.
std::shared_ptr<HeldRequest> FakeBinanceFutures::CarryOutThenHold() {
  std::lock_guard lock(mu_);
  hold_next_ = std::make_shared<HeldRequest>();
  return hold_next_;
}

// The function is called while mu_ is held, so it must not wait on another thread that calls into
// the fake. An empty function goes back to timeutil::Now().
void FakeBinanceFutures::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

base::Time FakeBinanceFutures::nowLocked() const { return now_ ? now_() : timeutil::Now(); }

// Tells whether reads no longer find an order. Both limits are exclusive: one cancelled without a
// fill is still found at exactly 3 days and gone after that, while one that filled 4 days ago
// stays readable up to 90 days.
bool FakeBinanceFutures::forgottenLocked(std::int64_t created_ms, bool ended_without_fill) const {
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000LL;
  const std::int64_t age = nowLocked().UnixMilli() - created_ms;
  return age > 90 * kDayMs || (ended_without_fill && age > 3 * kDayMs);
}

// Disarms the one-shot answers not yet consumed. Orders already queued stay queued and can still
// be carried out, and SetUnavailable() and an armed CarryOutThenHold() keep their effect.
void FakeBinanceFutures::ForgetFaults() {
  std::lock_guard lock(mu_);
  carry_out_then_.reset();
  answer_then_later_.reset();
  algo_later_.reset();
  conditional_then_.reset();
  cancel_then_.reset();
  lookup_answers_.clear();
  expire_next_ = false;
}

// Answers are used up first in, first out, and just by lookups that name origClientOrderId; a
// lookup by orderId alone leaves them in place.
void FakeBinanceFutures::AnswerLookupOnce(Answer answer) {
  std::lock_guard lock(mu_);
  lookup_answers_.push_back(std::move(answer));
}

// Comes before the other armed answers in placeOrder(), which then stay armed for the order after
// the expired one.
void FakeBinanceFutures::ExpireNext() {
  std::lock_guard lock(mu_);
  expire_next_ = true;
}

// Lasts until switched off, unlike the one-shot answers. It affects the routes that want a key;
// ping, exchangeInfo and depth go on answering.
void FakeBinanceFutures::SetUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

// The conditional order already rests when this answer goes out, so a client that takes it for a
// failure and sends the same client algo id again gets -4116.
void FakeBinanceFutures::CarryOutConditionalThenAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  conditional_then_ = std::move(answer);
}

// With no delay the order never comes to rest, and HoldsConditional() stays true for it.
void FakeBinanceFutures::AnswerConditionalThenRestAfter(Answer answer,
                                                        std::optional<base::Duration> delay) {
  std::lock_guard lock(mu_);
  algo_later_.emplace(std::move(answer), delay);
}

// The order has left the resting list before this answer is sent. A cancel that finds no order
// does not use the answer up.
void FakeBinanceFutures::CarryOutCancelThenAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  cancel_then_ = std::move(answer);
}

// Puts an order straight into the resting list, past the position, trigger and duplicate checks of
// placeAlgo(). Any id passed in is overwritten; a created_ms other than 0 is kept, so a test can
// rest an order that is already days old.
std::int64_t FakeBinanceFutures::RestAlgoOrder(AlgoOrder order) {
  std::lock_guard lock(mu_);
  order.id = ++next_id_;
  if (order.created_ms == 0) order.created_ms = nowLocked().UnixMilli();
  algo_.push_back(order);
  return order.id;
}

bool FakeBinanceFutures::FireAlgoOrder(std::int64_t id) { return fireAlgoOrder(id, std::nullopt); }

// The part that fills is capped at the order's size, and the market order then ends EXPIRED with
// the rest unfilled.
bool FakeBinanceFutures::FireAlgoOrderInPart(std::int64_t id, double qty) {
  return fireAlgoOrder(id, qty);
}

// Returns the id to pass to FillWorkingOrder(), or 0 when no such conditional order rests. The id
// is read from the counter under a second lock, after fireAlgoOrder() has let go of mu_, so no
// placement may run at the same time.
std::int64_t FakeBinanceFutures::FireAlgoOrderWorkingInPart(std::int64_t id, double qty) {
  if (!fireAlgoOrder(id, qty, /*working=*/true)) return 0;
  std::lock_guard lock(mu_);
  return next_id_;
}

// Completes an order left by FireAlgoOrderWorkingInPart(). With 0.03 asked and 0.01 executed the
// rest is 0.02; a buy of it against a short of 0.02 leaves the position flat and clears the entry.
bool FakeBinanceFutures::FillWorkingOrder(std::int64_t order_id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(orders_.begin(), orders_.end(), [&](const VenueOrder& o) {
    return o.id == order_id && o.status == "PARTIALLY_FILLED";
  });
  if (it == orders_.end()) return false;
  const double asked = base::ParseFloat(it->quantity).value_or(0);
  const double done = base::ParseFloat(it->executed).value_or(0);
  Position& pos = positions_[it->symbol];
  double rest = std::max(0.0, asked - done);
  // The position may have shrunk since the first part filled; the cap keeps a reduce-only order
  // from pushing it through zero.
  if (it->reduce_only) rest = std::min(rest, std::fabs(pos.amt));
  it->status = "FILLED";
  it->executed = DecimalText(done + rest);
  const double next = decimalSum(pos.amt, it->side == "BUY" ? rest : -rest);
  // Snapping a tiny residue to exactly 0 is what lets the other methods test for a flat position
  // with == 0.
  pos.amt = std::fabs(next) < 1e-12 ? 0 : next;
  if (pos.amt == 0) pos.entry = 0;
  return true;
}

// Moves a resting conditional order to the ended list and, if there is something to trade, records
// the market order it sends under the same client id. No part means a full fill. The result is
// false just when the id does not rest; an order that ends REJECTED still returns true.
bool FakeBinanceFutures::fireAlgoOrder(std::int64_t id, std::optional<double> part, bool working) {
  std::lock_guard lock(mu_);
  // One whose time has come rests already, though no request has seen it yet.
  restDueAlgoLocked();
  auto it =
      std::find_if(algo_.begin(), algo_.end(), [&](const AlgoOrder& a) { return a.id == id; });
  if (it == algo_.end()) return false;
  AlgoOrder fired = *it;
  algo_.erase(it);
  fired.status = "FINISHED";
  Position& pos = positions_[fired.symbol];
  // A sized reduce-only order closes its quantity, never more than is held, and never adds to
  // a position on its own side.
  const bool against = fired.side == "BUY" ? pos.amt < 0 : pos.amt > 0;
  // Starts from the whole opposing position, which is what an order without a quantity closes.
  // Against a short of 0.03, a reduce-only buy of 0.05 comes down to 0.03 and a reduce-only sell
  // to 0; a sized order that is not reduce-only keeps its full quantity.
  double qty = against ? std::fabs(pos.amt) : 0;
  if (!fired.quantity.empty()) {
    const double asked = base::ParseFloat(fired.quantity).value_or(0);
    qty = fired.reduce_only ? std::min(asked, qty) : asked;
  }
  // The matching engine denies a reduce-only order that finds nothing to reduce: the
  // conditional order ends rejected, having sent no order.
  if (!(qty > 0) && (fired.reduce_only || fired.quantity.empty())) fired.status = "REJECTED";
  if (qty > 0) {
    // Must equal the id the market order takes from ++next_id_ below, since a client follows
    // actualOrderId to find the fill.
    fired.actual_order_id = next_id_ + 1;
    // Kept apart from qty, which may shrink to the part: for 0.01 of 0.03 the order shows quantity
    // 0.03 and executed 0.01.
    const double asked = qty;
    if (part) qty = std::min(*part, qty);
    // The fill is priced at the trigger, not at the mark. An empty executed text on a FILLED order
    // means the whole quantity, which is how orderJSONLocked() and accountTradesLocked() read it.
    orders_.push_back(VenueOrder{.id = ++next_id_,
                                 .client_order_id = fired.client_algo_id,
                                 .symbol = fired.symbol,
                                 .side = fired.side,
                                 .type = "MARKET",
                                 .quantity = DecimalText(asked),
                                 .price = base::ParseFloat(fired.trigger).value_or(0),
                                 .reduce_only = fired.reduce_only || fired.quantity.empty(),
                                 .time = nowLocked().UnixMilli(),
                                 .status = !part     ? "FILLED"
                                           : working ? "PARTIALLY_FILLED"
                                                     : "EXPIRED",
                                 .executed = part ? DecimalText(qty) : std::string()});
    const double next = decimalSum(pos.amt, fired.side == "BUY" ? qty : -qty);
    pos.amt = std::fabs(next) < 1e-12 ? 0 : next;
    if (pos.amt == 0) pos.entry = 0;
  }
  // The ended order is kept so that getAlgo() can still report its final status and the order it
  // sent.
  algo_ended_.push_back(std::move(fired));
  return true;
}

std::vector<FakeBinanceFutures::VenueOrder> FakeBinanceFutures::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

// Includes orders that will never be due, and also those whose time has come but which no request
// has settled yet.
std::vector<FakeBinanceFutures::VenueOrder> FakeBinanceFutures::QueuedOrders() const {
  std::lock_guard lock(mu_);
  std::vector<VenueOrder> out;
  for (const QueuedOrder& q : queued_) out.push_back(q.order);
  return out;
}

std::vector<FakeBinanceFutures::AlgoOrder> FakeBinanceFutures::RestingAlgoOrders() const {
  std::lock_guard lock(mu_);
  // A queued one whose time has come rests already, though no request has seen it yet.
  std::vector<AlgoOrder> out = algo_;
  // Works out what restDueAlgoLocked() would admit now and returns copies, leaving the queue
  // itself untouched because this method is const.
  const base::Time now = nowLocked();
  for (const auto& [a, due] : queued_algo_) {
    if (due && !now.Before(*due) && !wouldTriggerLocked(a)) {
      out.push_back(a);
      out.back().taken_late = true;
    }
  }
  return out;
}

// Signed, negative for a short, and 0 for a symbol never touched. It does not settle late orders;
// call CarryOutDue() first if the clock has moved.
double FakeBinanceFutures::PositionAmt(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(symbol);
  return it == positions_.end() ? 0 : it->second.amt;
}

std::vector<std::string> FakeBinanceFutures::Unserved() const {
  std::lock_guard lock(mu_);
  return unserved_;
}

// Signed routes are wrapped twice, so their checks run in a fixed order: missing key (401),
// unavailable (503), unlisted symbol (400), then the handler itself.
void FakeBinanceFutures::install() {
  // A symbol the venue does not list is refused on every route that names one.
  auto listed = [](auto serve) -> net::Handler {
    // The wrapped handler is captured by value because the route outlives this call.
    return [serve](const net::HandlerContext& hc, const net::Request& req) {
      const net::Values p = binance_wire::Params(hc, req);
      // A request without a symbol passes, since positionRisk and openAlgoOrders then report all
      // symbols.
      if (p.Has("symbol") && !listedSymbol(p.Get("symbol"))) {
        return binance_wire::Error(400, -1121, "Invalid symbol.");
      }
      return serve(hc, req);
    };
  };
  // Every signed route wants the key; the public ones do not look.
  auto keyed = [this, listed](auto serve) -> net::Handler {
    return [this, serve = listed(serve)](const net::HandlerContext& hc, const net::Request& req) {
      if (req.headers.Get("X-MBX-APIKEY").empty()) {
        return binance_wire::Error(401, -2014, "API-key format invalid.");
      }
      {
        // The lock ends with this block, before serve() runs, because the handlers take mu_
        // themselves.
        std::lock_guard lock(mu_);
        if (unavailable_) return Answer::Text(503, "Service Unavailable").AsResponse();
      }
      return serve(hc, req);
    };
  };
  server_->Route("GET", "/fapi/v1/ping", Answer::JSON(200, "{}"));
  server_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, std::string(kExchangeInfo)));
  server_->Route(
      "GET", "/fapi/v1/depth",
      listed([this](const net::HandlerContext& hc, const net::Request&) { return depth(hc); }));
  // One-way mode, which agrees with the positionSide BOTH given in the position, order and trade
  // answers.
  server_->Route("GET", "/fapi/v1/positionSide/dual",
                 keyed([](const net::HandlerContext&, const net::Request&) {
                   return JSONText(200, R"({"dualSidePosition":false})");
                 }));
  // The balances are fixed: fills and marks do not move them.
  server_->Route(
      "GET", "/fapi/v2/account", keyed([](const net::HandlerContext&, const net::Request&) {
        return JSONText(200, R"({"totalWalletBalance":"10000","availableBalance":"10000",)"
                             R"("totalUnrealizedProfit":"0","totalMarginBalance":"10000",)"
                             R"("maxWithdrawAmount":"10000"})");
      }));
  // Echoes the requested leverage without storing it; positionRisk reports the value held in the
  // position.
  server_->Route("POST", "/fapi/v1/leverage",
                 keyed([](const net::HandlerContext& hc, const net::Request& req) {
                   const net::Values p = binance_wire::Params(hc, req);
                   return JSONText(200, base::Sprintf(R"({"leverage":%s,"symbol":%q})",
                                                      p.Get("leverage"), p.Get("symbol")));
                 }));
  server_->Route("GET", "/fapi/v2/positionRisk",
                 keyed([this](const net::HandlerContext& hc, const net::Request&) {
                   return positionRisk(hc);
                 }));
  server_->Route("POST", "/fapi/v1/order",
                 keyed([this](const net::HandlerContext& hc, const net::Request& req) {
                   return placeOrder(hc, req);
                 }));
  server_->Route(
      "GET", "/fapi/v1/order",
      keyed([this](const net::HandlerContext& hc, const net::Request&) { return getOrder(hc); }));
  // With an orderId this answers one trade for that order or an empty list; without one it becomes
  // the account trade list.
  server_->Route(
      "GET", "/fapi/v1/userTrades",
      keyed([this](const net::HandlerContext& hc, const net::Request& req) {
        const net::Values p = binance_wire::Params(hc, req);
        const std::string id = p.Get("orderId");
        std::lock_guard lock(mu_);
        // Settling the queue first lets a late order show its trade on the first read after its
        // time has come.
        carryOutDueLocked();
        if (id.empty()) return accountTradesLocked(p);
        for (const VenueOrder& o : orders_) {
          if (std::to_string(o.id) != id) continue;
          const double qty = base::ParseFloat(o.quantity).value_or(0);
          return JSONText(
              200, base::Sprintf(R"([{"price":"%s","qty":"%s","quoteQty":"%s"}])",
                                 DecimalText(o.price), o.quantity, DecimalText(o.price * qty)));
        }
        return JSONText(200, "[]");
      }));
  // Market orders fill at once: nothing but the conditional orders ever rests.
  server_->Route(
      "GET", "/fapi/v1/openOrders",
      keyed([](const net::HandlerContext&, const net::Request&) { return JSONText(200, "[]"); }));
  server_->Route("GET", "/fapi/v1/openAlgoOrders",
                 keyed([this](const net::HandlerContext& hc, const net::Request& req) {
                   const std::string symbol = binance_wire::Params(hc, req).Get("symbol");
                   std::lock_guard lock(mu_);
                   restDueAlgoLocked();
                   std::string out = "[";
                   for (const AlgoOrder& a : algo_) {
                     if (!symbol.empty() && a.symbol != symbol) continue;
                     // A length above 1 means an element already follows the opening bracket, so a
                     // comma is due.
                     if (out.size() > 1) out += ",";
                     out += algoJSONLocked(a);
                   }
                   return JSONText(200, out + "]");
                 }));
  server_->Route(
      "GET", "/fapi/v1/algoOrder",
      keyed([this](const net::HandlerContext& hc, const net::Request&) { return getAlgo(hc); }));
  server_->Route("POST", "/fapi/v1/algoOrder",
                 keyed([this](const net::HandlerContext&, const net::Request& req) {
                   return placeAlgo(req);
                 }));
  server_->Route(
      "DELETE", "/fapi/v1/algoOrder",
      keyed([this](const net::HandlerContext& hc, const net::Request&) { return cancelAlgo(hc); }));
  // Requests that match no route are recorded as method and path, so a test can check through
  // Unserved() that its client called nothing unexpected.
  server_->Fallback([this](const net::HandlerContext& hc, const net::Request& req) {
    std::lock_guard lock(mu_);
    unserved_.push_back(req.method + " " + hc.Path());
    return binance_wire::Error(404, -5000, "Path not served by the fake venue.");
  });
}

net::Response FakeBinanceFutures::depth(const net::HandlerContext& hc) {
  constexpr int kLevels = 20;
  // Same value as the tickSize in kExchangeInfo, so the book's prices fit the advertised price
  // grid; change them together.
  constexpr double kTick = 0.1;
  const std::string symbol = binance_wire::QuerySymbol(hc);
  std::lock_guard lock(mu_);
  const double mark = marks_.contains(symbol) ? marks_.at(symbol) : 100;
  return binance_wire::Depth(mark, kTick, kLevels, "5");
}

net::Response FakeBinanceFutures::positionRisk(const net::HandlerContext& hc) {
  const std::string symbol = binance_wire::QuerySymbol(hc);
  std::lock_guard lock(mu_);
  carryOutDueLocked();
  std::string out = "[";
  // A flat position is listed too, with amount 0, once its symbol has an entry in the map.
  for (const auto& [sym, p] : positions_) {
    if (!symbol.empty() && sym != symbol) continue;
    const double mark = marks_.contains(sym) ? marks_.at(sym) : 100;
    if (out.size() > 1) out += ",";
    // The signed amount gives profit and notional their sign: a short of 0.02 entered at 100 with
    // the mark at 90 shows a profit of 0.2 and a notional of -1.8.
    out += base::Sprintf(
        R"({"symbol":%q,"positionAmt":"%s","entryPrice":"%s","markPrice":"%s",)"
        R"("unRealizedProfit":"%s","liquidationPrice":"0","leverage":"%d",)"
        R"("marginType":"cross","positionSide":"BOTH","notional":"%s","updateTime":0})",
        sym, DecimalText(p.amt), DecimalText(p.entry), DecimalText(mark),
        DecimalText((mark - p.entry) * p.amt), p.leverage, DecimalText(mark * p.amt));
  }
  return JSONText(200, out + "]");
}

// The executed quantity is the explicit text if there is one, the full quantity for a FILLED order
// without it, and 0 otherwise, as for an order that expired untouched.
std::string FakeBinanceFutures::orderJSONLocked(const VenueOrder& o, bool placed) const {
  // The answer to a placement carries "updateTime" alone; a read of the order, "time" too.
  const std::string made = placed ? std::string() : base::Sprintf(R"("time":%d,)", o.time);
  return base::Sprintf(
      R"({"orderId":%d,"clientOrderId":%q,"symbol":%q,"side":%q,"type":%q,"origQty":%q,)"
      R"("executedQty":%q,"avgPrice":%q,"price":"0","status":%q,%s)"
      R"("updateTime":%d,"reduceOnly":%t,"positionSide":"BOTH"})",
      o.id, o.client_order_id, o.symbol, o.side, o.type, o.quantity,
      !o.executed.empty()    ? o.executed
      : o.status == "FILLED" ? o.quantity
                             : std::string("0"),
      DecimalText(o.price), o.status, made, o.time, o.reduce_only);
}

// Checks come first, then the armed outcomes in this order: expire, answer now and carry out
// later, carry out with a replaced answer, carry out with a held answer. A request refused by a
// check uses up none of them and takes no order id.
net::Response FakeBinanceFutures::placeOrder(const net::HandlerContext& hc,
                                             const net::Request& req) {
  // Parameters are read from the body alone; a body that does not parse becomes an empty set and
  // fails the mandatory check below.
  const net::Values p = net::ParseQuery(req.body).value_or(net::Values{});
  const std::string symbol = p.Get("symbol");
  const std::string side = p.Get("side");
  const std::string type = p.Get("type");
  const std::string client_id = p.Get("newClientOrderId");
  const bool reduce_only = p.Get("reduceOnly") == "true";
  base::Result<double> qty = base::ParseFloat(p.Get("quantity"));
  // Writing the test as !(qty > 0) refuses a NaN along with zero and negative sizes.
  if (symbol.empty() || (side != "BUY" && side != "SELL") || !qty || !(*qty > 0)) {
    return binance_wire::Error(400, -1102,
                               "Mandatory parameter was not sent, was empty/null, or malformed.");
  }
  if (type != "MARKET") return binance_wire::Error(400, -1116, "Invalid orderType.");

  // Declared outside the locked block because the wait on a held answer must happen after mu_ is
  // released; otherwise other requests and the test's own calls would block with it.
  std::shared_ptr<HeldRequest> held;
  net::Response answer;
  {
    std::lock_guard lock(mu_);
    carryOutDueLocked();
    // The venue refuses a second order under a client order id while the first is open; a
    // filled market order is not open, so a copy goes through, and neither is one the engine
    // never carries out.
    for (const QueuedOrder& q : queued_) {
      if (q.due && !client_id.empty() && q.order.client_order_id == client_id) {
        return binance_wire::Error(400, -4116, "ClientOrderId is duplicated.");
      }
    }
    if (reduce_only) {
      const Position& pos = positions_[symbol];
      const double signed_qty = side == "BUY" ? *qty : -*qty;
      // Unlike a fired conditional order, which is cut down to the position, an oversized one is
      // refused here. Against a short of 0.03 a buy of 0.03 passes, while a buy of 0.04 or any
      // sell gets -2022. The 1e-12 absorbs binary rounding.
      if (pos.amt == 0 || (pos.amt > 0) == (signed_qty > 0) ||
          std::fabs(signed_qty) > std::fabs(pos.amt) + 1e-12) {
        return binance_wire::Error(400, -2022, "ReduceOnly Order is rejected.");
      }
    }
    // Braced initialisers run in order, so the generated client id uses the id just taken: order 7
    // becomes auto-7.
    VenueOrder o{
        .id = ++next_id_,
        .client_order_id = client_id.empty() ? base::Sprintf("auto-%d", next_id_) : client_id,
        .symbol = symbol,
        .side = side,
        .type = type,
        .quantity = p.Get("quantity"),
        .reduce_only = reduce_only};
    if (expire_next_) {
      expire_next_ = false;
      o.status = "EXPIRED";
      o.time = nowLocked().UnixMilli();
      // Recorded without touching the position, so a later lookup finds an EXPIRED order with
      // nothing executed.
      orders_.push_back(o);
      return JSONText(200, orderJSONLocked(o, /*placed=*/true));
    }
    if (answer_then_later_) {
      auto [later, delay] = std::move(*answer_then_later_);
      // Moving the value out leaves the optional engaged; without the reset the next order would
      // be caught by the same one-shot answer.
      answer_then_later_.reset();
      std::optional<base::Time> due;
      if (delay) due = nowLocked().Add(*delay);
      queued_.push_back(QueuedOrder{std::move(o), due});
      return later.AsResponse();
    }
    carryOutLocked(o);
    if (carry_out_then_) {
      Answer a = std::move(*carry_out_then_);
      carry_out_then_.reset();
      return a.AsResponse();
    }
    // back() is this order: carryOutLocked() skips the append just when its reduce-only check
    // fails, and the same check passed above under the same lock.
    answer = JSONText(200, orderJSONLocked(orders_.back(), /*placed=*/true));
    held = std::move(hold_next_);
    hold_next_.reset();
  }
  // The order stands at the venue; its answer waits for the test (or for the client to leave).
  if (held) held->hold(hc.Ctx());
  return answer;
}

// The account trade list of a market: one trade per order that filled, in the order the engine
// carried them out (its trade id), at most limit of them (500 unless asked, 1000 at most). Asked
// by time, a window of a week at most: from startTime a week on, to endTime a week back, the last
// week without either; asked from a trade id on, no time with it. Trades older than six months
// are no longer listed.
net::Response FakeBinanceFutures::accountTradesLocked(const net::Values& p) const {
  const std::string symbol = p.Get("symbol");
  // A missing or unreadable fromId becomes 0, which means the list is asked by time.
  const std::int64_t from_id = base::ParseInt(p.Get("fromId")).value_or(0);
  auto timeParam = [&](const char* name) -> std::optional<std::int64_t> {
    // Absent is kept apart from 0, because the window below depends on which of the two times were
    // given.
    if (p.Get(name).empty()) return std::nullopt;
    return base::ParseInt(p.Get(name)).value_or(0);
  };
  const std::optional<std::int64_t> start = timeParam("startTime");
  const std::optional<std::int64_t> end = timeParam("endTime");
  if ((start || end) && from_id > 0) {
    return binance_wire::Error(400, -1128, "Combination of optional parameters invalid.");
  }
  const std::int64_t now = nowLocked().UnixMilli();
  const std::int64_t week = std::int64_t{7} * 24 * 3600 * 1000;
  const std::int64_t kept = std::int64_t{180} * 24 * 3600 * 1000;
  // Exactly 7 days passes. An endTime before startTime gets the same refusal.
  if (start && end && (*end < *start || *end - *start > week)) {
    return binance_wire::Error(400, -1127, "More than 7 days between startTime and endTime.");
  }
  // With only startTime at day 10, or only endTime at day 17, the window is day 10 to day 17, both
  // ends included.
  const std::int64_t from_ms = start ? *start : end ? *end - week : now - week;
  const std::int64_t to_ms = end ? *end : start ? *start + week : now;
  // A limit of 0 becomes 1, 5000 becomes 1000, and a missing or unreadable one 500.
  const std::size_t limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(base::ParseInt(p.Get("limit")).value_or(500), 1, 1000));
  std::string out = "[";
  std::size_t n = 0;
  // Stops at the limit counting from the oldest match, so a busy window returns its earliest
  // trades and the client pages on from the last trade id plus one.
  for (std::size_t i = 0; i < orders_.size() && n < limit; ++i) {
    const VenueOrder& o = orders_[i];
    // The id is the place in orders_, which stays stable because orders are appended and never
    // removed. Other symbols and unfilled orders take up places too, so the ids a client sees can
    // have gaps.
    const std::int64_t trade_id = static_cast<std::int64_t>(i) + 1;
    if (o.symbol != symbol || trade_id < from_id) continue;
    if (o.time < now - kept) continue;
    if (from_id == 0 && (o.time < from_ms || o.time > to_ms)) continue;
    const std::string qty = !o.executed.empty()    ? o.executed
                            : o.status == "FILLED" ? o.quantity
                                                   : std::string();
    // Skips orders that executed nothing, while one that filled in part is listed with the
    // executed amount.
    if (base::ParseFloat(qty).value_or(0) <= 0) continue;
    if (n++ > 0) out += ",";
    out += base::Sprintf(R"({"symbol":%q,"id":%d,"orderId":%d,"side":%q,"price":"%s","qty":"%s",)"
                         R"("quoteQty":"%s","positionSide":"BOTH","time":%d})",
                         o.symbol, trade_id, o.id, o.side, DecimalText(o.price), qty,
                         DecimalText(o.price * base::ParseFloat(qty).value_or(0)), o.time);
  }
  return JSONText(200, out + "]");
}

// Fills a market order in full at the mark of this moment, for a placement or for a queued order
// whose time has come.
void FakeBinanceFutures::carryOutLocked(VenueOrder o) {
  Position& pos = positions_[o.symbol];
  const double qty = base::ParseFloat(o.quantity).value_or(0);
  const double signed_qty = o.side == "BUY" ? qty : -qty;
  // A queued order may come due after the position has changed, so the placement check is
  // repeated. One dropped here enters no list, and a lookup answers that it does not exist.
  if (o.reduce_only && (pos.amt == 0 || (pos.amt > 0) == (signed_qty > 0) ||
                        std::fabs(signed_qty) > std::fabs(pos.amt) + 1e-12)) {
    return;  // the engine would expire it: nothing to reduce any more
  }
  const double mark = marks_.contains(o.symbol) ? marks_.at(o.symbol) : 100;
  const double next = decimalSum(pos.amt, signed_qty);
  // The entry is averaged when the fill opens or adds to a position: 0.01 held at 100 plus a buy
  // of 0.03 at 120 gives (1 + 3.6) / 0.04 = 115. A fill that reduces keeps the entry. This has to
  // run before pos.amt is overwritten.
  if (pos.amt == 0 || (pos.amt > 0) == (signed_qty > 0)) {
    pos.entry = (pos.entry * std::fabs(pos.amt) + mark * qty) / std::fabs(next);
  }
  pos.amt = std::fabs(next) < 1e-12 ? 0 : next;
  // A close-position conditional order does not go with the position: it rests until cancelled.
  if (pos.amt == 0) pos.entry = 0;
  o.price = mark;
  // The time of execution, not of the request, so a late order appears in the trade list at the
  // moment it filled.
  o.time = nowLocked().UnixMilli();
  orders_.push_back(std::move(o));
}

// Settles both queues without a request, for a test that has moved its clock and wants to read the
// state directly.
void FakeBinanceFutures::CarryOutDue() {
  std::lock_guard lock(mu_);
  carryOutDueLocked();
  restDueAlgoLocked();
}

// The earliest due time in either queue, for a test that steps its clock. Entries that are never
// due do not count, and the result may lie in the past if nothing has settled the queue since.
std::optional<base::Time> FakeBinanceFutures::NextDue() const {
  std::lock_guard lock(mu_);
  std::optional<base::Time> next;
  auto take = [&](const std::optional<base::Time>& due) {
    if (due && (!next || due->Before(*next))) next = due;
  };
  for (const QueuedOrder& q : queued_) take(q.due);
  for (const auto& [a, due] : queued_algo_) take(due);
  return next;
}

void FakeBinanceFutures::carryOutDueLocked() {
  if (queued_.empty()) return;
  const base::Time now = nowLocked();
  std::vector<QueuedOrder> waiting;
  // Orders that are due together are carried out in the order they arrived, not by due time; the
  // rest keep their order in the queue.
  for (QueuedOrder& q : queued_) {
    if (q.due && !now.Before(*q.due)) {
      q.order.taken_late = true;
      carryOutLocked(std::move(q.order));
    } else {
      waiting.push_back(std::move(q));
    }
  }
  queued_ = std::move(waiting);
}

net::Response FakeBinanceFutures::getOrder(const net::HandlerContext& hc) {
  const net::Values p = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
  const std::string client_id = p.Get("origClientOrderId");
  const std::string order_id = p.Get("orderId");
  std::lock_guard lock(mu_);
  carryOutDueLocked();
  // A scripted answer replaces the lookup result even if the order exists, but the queue has
  // already been settled by then.
  if (!client_id.empty() && !lookup_answers_.empty()) {
    Answer a = std::move(lookup_answers_.front());
    lookup_answers_.pop_front();
    return a.AsResponse();
  }
  for (const VenueOrder& o : orders_) {
    if ((!client_id.empty() && o.client_order_id == client_id) ||
        (!order_id.empty() && std::to_string(o.id) == order_id)) {
      // An expired order that filled in part does not count as unfilled, so it stays readable for
      // 90 days instead of 3.
      const bool unfilled = (o.status == "EXPIRED" || o.status == "CANCELED") &&
                            !(base::ParseFloat(o.executed).value_or(0) > 0);
      // Going on with the search lets a newer order under the same client id be found once the
      // older one is forgotten.
      if (forgottenLocked(o.time, unfilled)) continue;
      return JSONText(200, orderJSONLocked(o));
    }
  }
  return binance_wire::Error(400, -2013, "Order does not exist.");
}

// An empty quantity marks a close-position order: it is written as closePosition true with
// quantity 0. actualOrderId stays an empty text until a market order has been sent.
std::string FakeBinanceFutures::algoJSONLocked(const AlgoOrder& a) const {
  return base::Sprintf(
      R"({"algoId":%d,"clientAlgoId":%q,"algoType":"CONDITIONAL","algoStatus":%q,"symbol":%q,)"
      R"("side":%q,"orderType":%q,"triggerPrice":%q,"closePosition":%t,"quantity":%q,)"
      R"("reduceOnly":%t,"actualOrderId":%q,"createTime":0,"updateTime":0})",
      a.id, a.client_algo_id, a.status, a.symbol, a.side, a.type, a.trigger, a.quantity.empty(),
      a.quantity.empty() ? std::string("0") : a.quantity, a.reduce_only,
      a.actual_order_id == 0 ? std::string() : std::to_string(a.actual_order_id));
}

// True as well for an order that will never come to rest, and for one that is due but not yet
// checked against the market.
bool FakeBinanceFutures::HoldsConditional() const {
  std::lock_guard lock(mu_);
  return !queued_algo_.empty();
}

bool FakeBinanceFutures::wouldTriggerLocked(const AlgoOrder& a) const {
  // A sell stop fires below the mark and a sell take-profit above it (a buy the other way).
  const double mark = marks_.contains(a.symbol) ? marks_.at(a.symbol) : 100;
  const double trigger = base::ParseFloat(a.trigger).value_or(0);
  const bool below = (a.type == "STOP_MARKET") == (a.side == "SELL");
  // A trigger equal to the mark counts as already reached. With the mark at 100, a sell stop at 95
  // may rest, while one at 100 or 105 would fire at once.
  return below ? !(trigger < mark) : !(trigger > mark);
}

void FakeBinanceFutures::restDueAlgoLocked() {
  if (queued_algo_.empty()) return;
  const base::Time now = nowLocked();
  std::vector<std::pair<AlgoOrder, std::optional<base::Time>>> waiting;
  // Each entry is dropped, rested or kept waiting. A dropped one enters neither list, so getAlgo()
  // reports that it does not exist.
  for (auto& [a, due] : queued_algo_) {
    // The service checks the order against the market as it stands when it takes it: one that
    // would fire at once is refused then, as it would have been on time.
    if (due && !now.Before(*due) && wouldTriggerLocked(a)) continue;
    if (due && !now.Before(*due)) {
      // The age used by forgottenLocked() counts from the moment the order comes to rest, not from
      // the request.
      a.created_ms = now.UnixMilli();
      a.taken_late = true;
      algo_.push_back(std::move(a));
    } else {
      waiting.emplace_back(std::move(a), due);
    }
  }
  queued_algo_ = std::move(waiting);
}

net::Response FakeBinanceFutures::getAlgo(const net::HandlerContext& hc) {
  const net::Values p = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
  const std::string id = p.Get("algoId");
  const std::string client = p.Get("clientAlgoId");
  // Exactly one of the two ids must be given; both or neither is refused.
  if (id.empty() == client.empty()) {
    return binance_wire::Error(400, -1102,
                               "Mandatory parameter was not sent, was empty/null, or malformed.");
  }
  std::lock_guard lock(mu_);
  restDueAlgoLocked();
  // Resting orders are searched before ended ones, so a reused client algo id finds the open order
  // first.
  for (const std::vector<AlgoOrder>* book : {&algo_, &algo_ended_}) {
    for (const AlgoOrder& a : *book) {
      if ((!id.empty() && std::to_string(a.id) == id) ||
          (!client.empty() && a.client_algo_id == client)) {
        // A conditional order cancelled before it fired filled nothing.
        if (forgottenLocked(a.created_ms, a.status == "CANCELED" || a.status == "EXPIRED")) {
          continue;
        }
        return JSONText(200, algoJSONLocked(a));
      }
    }
  }
  return binance_wire::Error(400, -2013, "Order does not exist.");
}

// Refusals come first, then an armed late answer, then the order rests and may have its answer
// replaced. Due orders are settled at the start so that the duplicate check sees them as resting.
net::Response FakeBinanceFutures::placeAlgo(const net::Request& req) {
  const net::Values p = net::ParseQuery(req.body).value_or(net::Values{});
  std::lock_guard lock(mu_);
  restDueAlgoLocked();
  const std::string symbol = p.Get("symbol");
  const bool close_all = p.Get("closePosition") == "true";
  const bool reduce_only = p.Get("reduceOnly") == "true";
  const std::string quantity = p.Get("quantity");
  // With closePosition the mere presence of reduceOnly is refused, even when its value is false.
  if (close_all && (!quantity.empty() || p.Has("reduceOnly"))) {
    return binance_wire::Error(400, -1106,
                               "Parameter 'quantity' or 'reduceOnly' sent when not required.");
  }
  if (!close_all && !(base::ParseFloat(quantity).value_or(0) > 0)) {
    return binance_wire::Error(400, -1102,
                               "Mandatory parameter was not sent, was empty/null, or malformed.");
  }
  auto pos = positions_.find(symbol);
  const bool closes = close_all || reduce_only;
  // An order that can only close needs a position to close; a symbol without one, or with a flat
  // one, is refused.
  if (closes && (pos == positions_.end() || pos->second.amt == 0)) {
    return binance_wire::Error(400, -2021, "Order would immediately trigger.");
  }
  // A client algo id is unique among open conditional orders: one the engine still holds, or one
  // resting, refuses a second under it.
  if (const std::string id = p.Get("clientAlgoId"); !id.empty()) {
    bool open = std::any_of(algo_.begin(), algo_.end(), [&](const AlgoOrder& o) {
      return o.client_algo_id == id && o.status == "NEW";
    });
    for (const auto& [q, due] : queued_algo_) open = open || (due && q.client_algo_id == id);
    if (open) return binance_wire::Error(400, -4116, "ClientOrderId is duplicated.");
  }
  // The empty quantity is the close-position mark that fireAlgoOrder() and algoJSONLocked() rely
  // on. The id is taken before the trigger check, so a refusal there leaves a gap in the ids.
  AlgoOrder a{.id = ++next_id_,
              .client_algo_id = p.Get("clientAlgoId"),
              .symbol = symbol,
              .side = p.Get("side"),
              .type = p.Get("type"),
              .trigger = p.Get("triggerPrice"),
              .quantity = close_all ? std::string() : quantity,
              .reduce_only = reduce_only};
  if (wouldTriggerLocked(a)) {
    return binance_wire::Error(400, -2021, "Order would immediately trigger.");
  }
  if (algo_later_) {
    auto [later, delay] = std::move(*algo_later_);
    algo_later_.reset();
    std::optional<base::Time> due;
    if (delay) due = nowLocked().Add(*delay);
    // The order passed the trigger check at today's mark and faces it again when it is due, as the
    // mark may have moved by then.
    queued_algo_.emplace_back(std::move(a), due);
    return later.AsResponse();
  }
  a.created_ms = nowLocked().UnixMilli();
  // Stored as a copy because the answer below still reads a.
  algo_.push_back(a);
  if (conditional_then_) {
    Answer answer = std::move(*conditional_then_);
    conditional_then_.reset();
    return answer.AsResponse();
  }
  return JSONText(200, base::Sprintf(R"({"algoId":%d,"clientAlgoId":%q,"algoStatus":"NEW"})", a.id,
                                     a.client_algo_id));
}

// Finds orders by algoId among the resting ones. An order that has fired, was cancelled before or
// still waits in the queue gets -2011.
net::Response FakeBinanceFutures::cancelAlgo(const net::HandlerContext& hc) {
  const std::string id = net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("algoId");
  std::lock_guard lock(mu_);
  restDueAlgoLocked();
  auto it = std::find_if(algo_.begin(), algo_.end(),
                         [&](const AlgoOrder& a) { return std::to_string(a.id) == id; });
  if (it == algo_.end()) return binance_wire::Error(400, -2011, "Unknown order sent.");
  AlgoOrder ended = std::move(*it);
  algo_.erase(it);
  ended.status = "CANCELED";
  // Kept as CANCELED so a client whose cancel answer was lost can still read the outcome, until
  // forgottenLocked() hides it more than 3 days after it was created.
  algo_ended_.push_back(std::move(ended));
  if (cancel_then_) {
    Answer answer = std::move(*cancel_then_);
    cancel_then_.reset();
    return answer.AsResponse();
  }
  return JSONText(200, R"({"code":"200","msg":"success"})");
}

}  // namespace zelvor::testing
