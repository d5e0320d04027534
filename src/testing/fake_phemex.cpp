/*
 * Answers a Phemex client's HTTP calls from in-memory state that a test sets up and reads back.
 * Start installs serve as the scripted server's fallback handler; serve holds mu_ for the whole
 * request, answers the two public routes, then checks the signature and picks a private route.
 * placeOrder appends to orders_ and moves positions_; the list, cancel, history and by-id routes
 * work on the same orders_, whose insertion order gives "newest first" its meaning. The Set,
 * Refuse, Keep and Land methods change, under the same mutex, what later requests see, so a test
 * calls them before the request they are meant for.
 */
#include "testing/fake_phemex.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/url.h"
#include "testing/fake_venue_util.h"

namespace zelvor::testing {

namespace {

namespace json = base::json;

// Sent verbatim by serve: the text already holds its own code/msg/data envelope, so it does not
// pass through envelope().
constexpr std::string_view kProducts =
    R"({"code":0,"msg":"","data":{"perpProductsV2":[{"symbol":"BTCUSDT","status":"Listed",)"
    R"("qtyStepSize":"0.001","maxOrderQtyRq":"1000","minOrderValueRv":"1",)"
    R"("defaultLeverage":"-10","maxLeverage":100,"fundingInterval":28800,"tickSize":"0.1"}]}})";

// The HTTP status and the venue's code are separate: an order or cancel refusal goes out as HTTP
// 200 with a nonzero code, while a bad signature, a missing symbol in the history or an unknown
// route sets the status too.
net::Response envelope(int status, int code, std::string_view msg, const json::Value& data) {
  json::Value env = json::Value::Object();
  env.Set("code", code);
  env.Set("msg", std::string(msg));
  env.Set("data", data);
  return JSONResponse(status, env);
}

net::Response ok(const json::Value& data) { return envelope(200, 0, "", data); }
net::Response refused(int code, std::string_view msg) {
  return envelope(200, code, msg, json::Value());
}

bool memberTrue(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m != nullptr && m->AsBool().value_or(false);
}

// Text that does not parse counts as 0, which lets placeOrder refuse an absent or garbled quantity
// with its one test for a positive number.
double number(std::string_view s) { return base::ParseFloat(s).value_or(0); }

bool conditional(const FakePhemexOrder& o) {
  return o.ord_type == "Stop" || o.ord_type == "MarketIfTouched";
}

// Only these two statuses can be cancelled or count as active; nothing here moves an order on from
// Filled or Canceled.
bool resting(const FakePhemexOrder& o) { return o.status == "New" || o.status == "Untriggered"; }

}  // namespace

base::Result<std::unique_ptr<FakePhemex>> FakePhemex::Start(FakePhemexOptions options) {
  auto http = ScriptedServer::Start();
  if (!http) return base::Unexpected(http.error());
  std::unique_ptr<FakePhemex> f(new FakePhemex(std::move(options), std::move(*http)));
  // The handler keeps a raw pointer, which stays good when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  f->http_->Fallback([f = f.get()](const net::HandlerContext& hc, const net::Request& req) {
    return f->serve(hc, req);
  });
  return f;
}

FakePhemex::FakePhemex(FakePhemexOptions options, std::unique_ptr<ScriptedServer> http)
    : options_(std::move(options)), http_(std::move(http)) {}

std::string FakePhemex::URL() const { return http_->URL(); }

void FakePhemex::SetPosition(FakePhemexPosition p) {
  std::lock_guard lock(mu_);
  // The key is built before the assignment empties p's strings, since std::move alone moves
  // nothing. An earlier row for the same symbol and side is replaced whole.
  positions_[{p.symbol, p.pos_side}] = std::move(p);
}

FakePhemexPosition FakePhemex::Position(const std::string& symbol,
                                        const std::string& pos_side) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find({symbol, pos_side});
  if (it != positions_.end()) return it->second;
  return FakePhemexPosition{.symbol = symbol, .pos_side = pos_side};
}

void FakePhemex::SetOneWay(bool one_way) {
  std::lock_guard lock(mu_);
  one_way_ = one_way;
}

void FakePhemex::SetBook(const std::string& symbol, std::string book_json) {
  std::lock_guard lock(mu_);
  books_[symbol] = std::move(book_json);
}

void FakePhemex::SetFillPrice(const std::string& symbol, double price) {
  std::lock_guard lock(mu_);
  fill_prices_[symbol] = price;
}

std::string FakePhemex::AddOrder(FakePhemexOrder o) {
  std::lock_guard lock(mu_);
  // Any id the caller set is overwritten. placeOrder draws from the same counter, so ids stay
  // unique across both.
  o.id = base::Sprintf("ph-%d", ++next_id_);
  if (o.status.empty()) o.status = conditional(o) ? "Untriggered" : "New";
  orders_.push_back(o);
  return o.id;
}

void FakePhemex::RefuseOrders(std::string cl_ord_id_prefix, int count, int code, std::string msg) {
  std::lock_guard lock(mu_);
  // Rules add up and are tried in the order they were added, whereas RefuseCancels replaces its
  // single rule. An empty prefix matches every order.
  refusals_.push_back(refusal{std::move(cl_ord_id_prefix), count, code, std::move(msg)});
}

void FakePhemex::RefuseCancels(int count, int code, std::string msg) {
  std::lock_guard lock(mu_);
  cancel_refusals_ = count;
  cancel_refusal_code_ = code;
  cancel_refusal_msg_ = std::move(msg);
}

void FakePhemex::KeepCancelledListed(int listings) {
  std::lock_guard lock(mu_);
  // Read at the moment an order is cancelled, so orders cancelled earlier keep the count they got
  // then.
  keep_cancelled_ = listings;
}

std::vector<FakePhemexOrder> FakePhemex::Orders() const {
  // A stored request body marks an order that came through the API. mu_ is handed to OrdersWhere
  // rather than locked here.
  return OrdersWhere(mu_, orders_, [](const FakePhemexOrder& o) { return !o.body.empty(); });
}

std::vector<FakePhemexOrder> FakePhemex::Resting() const {
  return OrdersWhere(mu_, orders_, resting);
}

std::vector<std::string> FakePhemex::LeverageWrites() const {
  std::lock_guard lock(mu_);
  return leverage_writes_;
}

int FakePhemex::BadSignatures() const {
  std::lock_guard lock(mu_);
  return bad_signatures_;
}

// Recomputes the signature as the hex HMAC-SHA256 of path, raw query, expiry and body, joined with
// nothing between them. The raw query is used because re-encoding a parsed one could change its
// bytes and so the signature.
bool FakePhemex::signedByKey(const net::HandlerContext& hc, const net::Request& req) const {
  const std::string expiry = req.headers.Get("x-phemex-request-expiry");
  const std::string want = base::hex::EncodeToString(
      base::HmacSha256(options_.secret, hc.Path() + hc.RawQuery() + expiry + req.body));
  return req.headers.Get("x-phemex-access-token") == options_.key && !expiry.empty() &&
         req.headers.Get("x-phemex-request-signature") == want;
}

// Rows come out in map order, by symbol and then Long before Short, and flat ones are listed too.
// The mark price repeats the entry price, which agrees with the fixed zero unrealised profit of
// the row; the account figures are constants that fills do not move.
json::Value FakePhemex::positionsData() const {
  json::Value rows = json::Value::Array();
  for (const auto& [key, p] : positions_) {
    json::Value row = json::Value::Object();
    row.Set("symbol", p.symbol);
    row.Set("side", p.pos_side == "Short" ? "Sell" : "Buy");
    row.Set("posSide", p.pos_side);
    row.Set("posMode", one_way_ ? "OneWay" : "Hedged");
    row.Set("sizeRq", DecimalText(p.size));
    row.Set("avgEntryPriceRp", DecimalText(p.entry));
    row.Set("markPriceRp", DecimalText(p.entry));
    row.Set("unrealisedPnlRv", "0");
    row.Set("leverageRr", p.leverage);
    row.Set("liquidationPriceRp", "0");
    rows.Push(std::move(row));
  }
  json::Value account = json::Value::Object();
  account.Set("accountId", 7001);
  account.Set("accountBalanceRv", "10000");
  account.Set("totalUsedBalanceRv", "250");
  account.Set("unrealisedPnlRv", "12.5");
  json::Value data = json::Value::Object();
  data.Set("account", std::move(account));
  data.Set("positions", std::move(rows));
  return data;
}

json::Value FakePhemex::activeRow(const FakePhemexOrder& o) const {
  json::Value row = json::Value::Object();
  row.Set("orderID", o.id);
  row.Set("clOrdID", o.cl_ord_id);
  row.Set("symbol", o.symbol);
  row.Set("side", o.side);
  row.Set("posSide", o.pos_side);
  row.Set("orderType", o.ord_type);
  row.Set("ordType", o.ord_type);
  row.Set("ordStatus", o.status);
  row.Set("orderQtyRq", o.qty);
  row.Set("cumQtyRq", DecimalText(o.cum_qty));
  row.Set("priceRp", o.price);
  row.Set("stopPxRp", o.stop_px);
  row.Set("reduceOnly", o.reduce_only);
  row.Set("closeOnTrigger", o.close_on_trigger);
  return row;
}

json::Value FakePhemex::historyRow(const FakePhemexOrder& o) const {
  json::Value row = json::Value::Object();
  row.Set("orderID", o.id);
  row.Set("clOrdID", o.cl_ord_id);
  row.Set("symbol", o.symbol);
  row.Set("side", o.side);
  row.Set("ordType", o.ord_type);
  row.Set("orderQtyRq", o.qty);
  row.Set("cumQtyRq", DecimalText(o.cum_qty));
  // A market close of 3 against a position of 2 has a cum_qty of 2, so 1 is left. The max matters
  // for an order added with a cum_qty above its quantity.
  row.Set("leavesQtyRq", DecimalText(std::max(0.0, number(o.qty) - o.cum_qty)));
  row.Set("cumValueRv", DecimalText(o.cum_value));
  row.Set("ordStatus", o.status);
  return row;
}

void FakePhemex::LandNextConditionalLate(Answer answer) {
  std::lock_guard lock(mu_);
  land_late_ = std::move(answer);
}

void FakePhemex::LandLateOrders() {
  std::lock_guard lock(mu_);
  // Late orders go to the end, so the history shows them as newer than orders placed in the
  // meantime, although their ids have lower numbers.
  for (FakePhemexOrder& o : landing_) orders_.push_back(std::move(o));
  landing_.clear();
}

// Checks run in a fixed order: scripted refusals, then a reused client id, then the fields. An
// order refused by one of them is not stored, so it does not use up its client id.
net::Response FakePhemex::placeOrder(const net::Request& req) {
  auto body = json::Parse(req.body);
  if (!body || !body->IsObject()) return refused(10003, "invalid body");
  FakePhemexOrder o{.cl_ord_id = MemberText(*body, "clOrdID"),
                    .symbol = MemberText(*body, "symbol"),
                    .side = MemberText(*body, "side"),
                    .pos_side = MemberText(*body, "posSide"),
                    .ord_type = MemberText(*body, "ordType"),
                    .qty = MemberText(*body, "orderQtyRq"),
                    .price = MemberText(*body, "priceRp"),
                    .stop_px = MemberText(*body, "stopPxRp"),
                    .reduce_only = memberTrue(*body, "reduceOnly"),
                    .close_on_trigger = memberTrue(*body, "closeOnTrigger"),
                    .body = req.body};
  for (refusal& r : refusals_) {
    // A spent rule stays in the list with left at 0 and is passed over, so a later rule with the
    // same prefix gets its turn.
    if (r.left > 0 && o.cl_ord_id.starts_with(r.prefix)) {
      --r.left;
      return refused(r.code, r.msg);
    }
  }
  // Stored orders in any state count, so the client id of a filled or cancelled one cannot be
  // reused. Orders without a client id are exempt.
  for (const FakePhemexOrder& prior : orders_) {
    if (!o.cl_ord_id.empty() && prior.cl_ord_id == o.cl_ord_id) {
      return refused(10001, "OM_DUPLICATE_ORDERID");
    }
  }
  // The quantity test is written as !(x > 0) so that a NaN would be refused along with zero and
  // negative values.
  if ((o.side != "Buy" && o.side != "Sell") || (o.pos_side != "Long" && o.pos_side != "Short") ||
      !(number(o.qty) > 0)) {
    return refused(10003, "TE_INVALID_ORDER");
  }
  o.id = base::Sprintf("ph-%d", ++next_id_);
  if (o.ord_type == "Market") {
    // Indexing creates the row when there is none, with the struct's default symbol and side,
    // hence the two writes after it.
    FakePhemexPosition& p = positions_[{o.symbol, o.pos_side}];
    p.symbol = o.symbol;
    p.pos_side = o.pos_side;
    // Buy on Long and Sell on Short add to the position (the latter as false == false); the other
    // two pairs reduce it.
    const bool adds = (o.pos_side == "Long") == (o.side == "Buy");
    double qty = number(o.qty);
    // A reducing order is cut to what is held, with or without reduceOnly: selling 5 from a Long
    // of 2 fills 2 and leaves the side flat.
    if (!adds) qty = std::min(qty, p.size);
    if (o.reduce_only && adds) qty = 0;
    const double price = fill_prices_.contains(o.symbol) ? fill_prices_[o.symbol] : 65000;
    if (adds && qty > 0) {
      // The entry is averaged by size: 2 held at 60000 plus 1 bought at 66000 gives 186000 / 3 =
      // 62000. This must run before the size grows.
      p.entry = (p.entry * p.size + price * qty) / (p.size + qty);
      p.size += qty;
    } else if (qty > 0) {
      p.size -= qty;
    }
    o.cum_qty = qty;
    o.cum_value = qty * price;
    // With nothing to fill, as for a close on a flat side or a reduce-only order that would add,
    // the order ends as Canceled but is still acknowledged and stored.
    o.status = qty > 0 ? "Filled" : "Canceled";
  } else {
    o.status = conditional(o) ? "Untriggered" : "New";
    if (conditional(o) && land_late_) {
      // The answer is taken out and the slot cleared, so one call holds back one conditional
      // order. The order waits in landing_ with its id already assigned.
      Answer answer = std::move(*land_late_);
      land_late_.reset();
      landing_.push_back(std::move(o));
      return answer.AsResponse();
    }
  }
  orders_.push_back(o);
  json::Value ack = json::Value::Object();
  ack.Set("orderID", o.id);
  ack.Set("clOrdID", o.cl_ord_id);
  ack.Set("ordStatus", "Created");
  return ok(ack);
}

net::Response FakePhemex::serve(const net::HandlerContext& hc, const net::Request& req) {
  const std::string path = hc.Path();
  const net::Values query = net::ParseQuery(hc.RawQuery()).value_or(net::Values());
  // Held until the answer is built. std::mutex is not recursive, so nothing called from here may
  // use the public methods that lock mu_.
  std::lock_guard lock(mu_);

  if (req.method == "GET" && path == "/public/products") {
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::string(kProducts);
    return resp;
  }
  if (req.method == "GET" && path == "/md/v2/orderbook") {
    const std::string symbol = query.Get("symbol");
    json::Value book;
    if (auto it = books_.find(symbol); it != books_.end()) {
      // The text is parsed on each read, not when it is set; text that does not parse gives a
      // default value instead of an error.
      book = json::Parse(it->second).value_or(json::Value());
    } else {
      const double px = fill_prices_.contains(symbol) ? fill_prices_[symbol] : 65000;
      json::Value level = json::Value::Array().Push(base::Sprintf("%v", px)).Push("1000");
      book = json::Value::Object()
                 .Set("asks", json::Value::Array().Push(level))
                 .Set("bids", json::Value::Array().Push(level));
    }
    json::Value result = json::Value::Object().Set("orderbook_p", std::move(book));
    result.Set("symbol", symbol);
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = json::Value::Object()
                    .Set("error", nullptr)
                    .Set("id", 0)
                    .Set("result", std::move(result))
                    .Dump()
                    .value_or("{}");
    return resp;
  }
  // The public routes sit above this check. An unknown path without a valid signature therefore
  // gets 401, not 404.
  if (!signedByKey(hc, req)) {
    ++bad_signatures_;
    return envelope(401, 401, "invalid signature", json::Value());
  }
  if (req.method == "GET" && path == "/g-accounts/positions") {
    if (query.Get("currency") != "USDT") return refused(10003, "currency required");
    return ok(positionsData());
  }
  if (req.method == "GET" && path == "/g-orders/activeList") {
    const std::string symbol = query.Get("symbol");
    json::Value rows = json::Value::Array();
    for (const FakePhemexOrder& o : orders_) {
      if (o.symbol != symbol) continue;
      // A cancelled order with listings left is shown with its Canceled status and uses one up. If
      // keep_cancelled_ was 2 at the cancel, the next two listings of its symbol carry it and the
      // third does not.
      bool listed = resting(o);
      if (!listed) {
        auto it = listed_after_cancel_.find(o.id);
        if (it != listed_after_cancel_.end() && it->second > 0) {
          --it->second;
          listed = true;
        }
      }
      if (listed) rows.Push(activeRow(o));
    }
    if (rows.Size() == 0) return refused(10002, "OM_ORDER_NOT_FOUND");
    json::Value data = json::Value::Object();
    data.Set("rows", std::move(rows));
    return ok(data);
  }
  if (req.method == "POST" && path == "/g-orders") return placeOrder(req);
  if (req.method == "DELETE" && path == "/g-orders/cancel") {
    // Counted down before the order is looked up, so a cancel of an unknown id uses up a refusal
    // too. The order keeps resting.
    if (cancel_refusals_ > 0) {
      --cancel_refusals_;
      return refused(cancel_refusal_code_, cancel_refusal_msg_);
    }
    for (FakePhemexOrder& o : orders_) {
      if (o.id != query.Get("orderID") || o.symbol != query.Get("symbol") || !resting(o)) {
        continue;
      }
      // The wrong position side is answered like an unknown order, and the order is left resting.
      if (o.pos_side != query.Get("posSide")) return refused(10002, "OM_ORDER_NOT_FOUND");
      o.status = "Canceled";
      if (keep_cancelled_ > 0) listed_after_cancel_[o.id] = keep_cancelled_;
      json::Value data = json::Value::Object();
      data.Set("orderID", o.id);
      return ok(data);
    }
    return refused(10002, "OM_ORDER_NOT_FOUND");
  }
  if (req.method == "GET" && path == "/api-data/g-futures/orders") {
    if (query.Get("symbol").empty()) {
      return envelope(400, 30000, "symbol required", json::Value());
    }
    // The history pages the symbol's orders newest first and filters by nothing else: an id in
    // the query does not narrow it.
    json::Value rows = json::Value::Array();
    int total = 0;
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      if (it->symbol != query.Get("symbol")) continue;
      // Counted before the page limit applies: 25 orders of a symbol give a total of 25 with 20
      // rows.
      ++total;
      if (rows.Size() < kHistoryPage) rows.Push(historyRow(*it));
    }
    json::Value data = json::Value::Object();
    data.Set("total", total);
    data.Set("rows", std::move(rows));
    return ok(data);
  }
  // Orders by id: those of the symbol whose id or client id the query lists (comma separated),
  // in any state, newest first.
  if (req.method == "GET" && path == "/api-data/g-futures/orders/by-order-id") {
    if (query.Get("symbol").empty()) {
      return envelope(400, 30000, "symbol required", json::Value());
    }
    auto listed = [](const std::string& list, const std::string& id) {
      // An order without a client id must not match an empty entry, such as the middle one in
      // "a,,b".
      if (id.empty()) return false;
      for (std::string_view part : base::Split(list, ",")) {
        if (base::TrimSpace(part) == id) return true;
      }
      return false;
    };
    json::Value rows = json::Value::Array();
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      if (it->symbol != query.Get("symbol")) continue;
      if (!listed(query.Get("orderID"), it->id) && !listed(query.Get("clOrdID"), it->cl_ord_id)) {
        continue;
      }
      rows.Push(historyRow(*it));
    }
    json::Value data = json::Value::Object();
    data.Set("total", static_cast<std::int64_t>(rows.Size()));
    data.Set("rows", std::move(rows));
    return ok(data);
  }
  if (req.method == "PUT" && path == "/g-positions/leverage") {
    // Recorded before the mode check, so LeverageWrites also returns the writes refused below.
    leverage_writes_.push_back(hc.RawQuery());
    if (one_way_ && query.Has("longLeverageRr")) {
      return refused(20004, "TE_ERR_INCONSISTENT_POS_MODE");
    }
    return ok(json::Value("OK"));
  }
  return envelope(404, 404, "no such route", json::Value());
}

}  // namespace zelvor::testing
