#include "testing/fake_deribit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {

namespace {

namespace json = base::json;

net::Response answer(int status, const json::Value& env) {
  net::Response resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = env.Dump().value_or("{}");
  return resp;
}

net::Response ok(json::Value result) {
  json::Value env = json::Value::Object();
  env.Set("jsonrpc", "2.0");
  env.Set("result", std::move(result));
  return answer(200, env);
}

net::Response apiError(int status, int code, std::string_view message) {
  json::Value err = json::Value::Object();
  err.Set("code", code);
  err.Set("message", std::string(message));
  json::Value env = json::Value::Object();
  env.Set("jsonrpc", "2.0");
  env.Set("error", std::move(err));
  return answer(status, env);
}

double number(const std::string& s) { return base::ParseFloat(s).value_or(0); }

std::string currencyOf(const std::string& instrument) {
  return instrument.substr(0, instrument.find('-'));
}

bool resting(const FakeDeribitOrder& o) {
  return o.order_state == "open" || o.order_state == "untriggered";
}

json::Value orderRow(const FakeDeribitOrder& o) {
  json::Value v = json::Value::Object();
  v.Set("order_id", o.order_id);
  v.Set("instrument_name", o.instrument_name);
  v.Set("direction", o.direction);
  v.Set("amount", o.amount);
  v.Set("filled_amount", o.filled_amount);
  v.Set("average_price", o.average_price);
  v.Set("order_state", o.order_state);
  v.Set("order_type", o.order_type);
  // A market or trigger order has no price of its own: the venue names it in text.
  if (o.order_type == "limit") {
    v.Set("price", o.price);
  } else {
    v.Set("price", "market_price");
  }
  if (o.trigger_price > 0) v.Set("trigger_price", o.trigger_price);
  v.Set("reduce_only", o.reduce_only);
  if (!o.label.empty()) v.Set("label", o.label);
  if (!o.trigger_order_id.empty()) v.Set("trigger_order_id", o.trigger_order_id);
  v.Set("creation_timestamp", o.created_ms);
  return v;
}

std::int64_t nowMs() { return timeutil::Now().UnixMilli(); }

// The label read lists the orders that ended this recently; the recent trades read, the trades
// made this recently.
constexpr std::int64_t kLabelReadMs = 30 * 60 * 1000LL;
constexpr std::int64_t kRecentTradesMs = 24 * 3600 * 1000LL;

}  // namespace

base::Result<std::unique_ptr<FakeDeribit>> FakeDeribit::Start(FakeDeribitOptions options) {
  auto http = ScriptedServer::Start();
  if (!http) return base::Unexpected(http.error());
  std::unique_ptr<FakeDeribit> f(new FakeDeribit(std::move(options), std::move(*http)));
  f->http_->Fallback([f = f.get()](const net::HandlerContext& hc, const net::Request& req) {
    return f->serve(hc, req);
  });
  return f;
}

FakeDeribit::FakeDeribit(FakeDeribitOptions options, std::unique_ptr<ScriptedServer> http)
    : options_(std::move(options)), http_(std::move(http)) {}

std::string FakeDeribit::URL() const { return http_->URL(); }

void FakeDeribit::SetTicker(const std::string& instrument, FakeDeribitTicker t) {
  std::lock_guard lock(mu_);
  tickers_[instrument] = t;
}

void FakeDeribit::SetInstrument(FakeDeribitInstrument instrument) {
  std::lock_guard lock(mu_);
  instruments_[instrument.name] = std::move(instrument);
}

void FakeDeribit::SetBookSummary(const std::string& currency,
                                 std::vector<FakeDeribitSummary> rows) {
  std::lock_guard lock(mu_);
  summaries_[currency] = std::move(rows);
}

void FakeDeribit::SetDeliveryPrices(const std::string& index,
                                    std::vector<std::pair<std::string, double>> prices) {
  std::lock_guard lock(mu_);
  deliveries_[index] = std::move(prices);
}

void FakeDeribit::SetAccount(double equity, double available, double initial_margin,
                             double total_pl) {
  std::lock_guard lock(mu_);
  equity_ = equity;
  available_ = available;
  initial_margin_ = initial_margin;
  total_pl_ = total_pl;
}

void FakeDeribit::SetPosition(const std::string& instrument, double size, double average_price,
                              double leverage) {
  std::lock_guard lock(mu_);
  if (size == 0) {
    positions_.erase(instrument);
    return;
  }
  positions_[instrument] = position{size, average_price, leverage};
}

double FakeDeribit::PositionSize(const std::string& instrument) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(instrument);
  return it == positions_.end() ? 0 : it->second.size;
}

void FakeDeribit::TradeByHand(const std::string& instrument, double amount) {
  std::lock_guard lock(mu_);
  if (amount == 0) return;
  const std::string direction = amount > 0 ? "buy" : "sell";
  double price = fillPrice(instrument, direction);
  if (!(price > 0)) {
    auto p = positions_.find(instrument);
    price = p == positions_.end() ? 0 : p->second.average;
  }
  // Not one of the API's orders: only its trade and the position show it.
  FakeDeribitOrder o{.order_id = base::Sprintf("hand-%d", ++next_id_),
                     .instrument_name = instrument,
                     .direction = direction};
  fill(o, std::abs(amount), price);
}

std::string FakeDeribit::AddOrder(FakeDeribitOrder o) {
  std::lock_guard lock(mu_);
  o.order_id = base::Sprintf("rest-%d", ++next_id_);
  if (o.order_state.empty()) o.order_state = o.order_type == "limit" ? "open" : "untriggered";
  if (o.created_ms == 0) o.created_ms = nowMs();
  if (!resting(o) && o.ended_ms == 0) o.ended_ms = o.created_ms;
  // What it filled before is among the account's trades.
  if (o.filled_amount > 0) {
    trades_.push_back(trade{.trade_id = base::Sprintf("t-%d", ++next_trade_),
                            .order_id = o.order_id,
                            .instrument = o.instrument_name,
                            .label = o.label,
                            .direction = o.direction,
                            .amount = o.filled_amount,
                            .price = o.average_price,
                            .ms = o.created_ms});
  }
  orders_.push_back(o);
  return o.order_id;
}

void FakeDeribit::AgeTrades() {
  std::lock_guard lock(mu_);
  for (trade& t : trades_) t.aged = true;
}

bool FakeDeribit::FireTrigger(const std::string& order_id) {
  std::lock_guard lock(mu_);
  std::optional<FakeDeribitOrder> created;
  for (FakeDeribitOrder& t : orders_) {
    if (t.order_id != order_id || t.order_state != "untriggered") continue;
    t.order_state = "triggered";
    stampEnded(t);
    created = FakeDeribitOrder{.order_id = base::Sprintf("ord-%d", ++next_id_),
                               .instrument_name = t.instrument_name,
                               .direction = t.direction,
                               .order_type = "market",
                               .amount = t.amount,
                               .reduce_only = true,
                               .label = t.label,
                               .trigger_order_id = t.order_id,
                               .created_ms = nowMs()};
    created->trigger_price = t.trigger_price;
    break;
  }
  if (!created) return false;
  FakeDeribitOrder& o = *created;
  auto p = positions_.find(o.instrument_name);
  const double held = p == positions_.end() ? 0 : p->second.size;
  const bool opposes = o.direction == "buy" ? held < 0 : held > 0;
  fill(o, opposes ? std::min(o.amount, std::abs(held)) : 0, o.trigger_price);
  o.order_state = o.filled_amount > 0 ? "filled" : "cancelled";
  stampEnded(o);
  orders_.push_back(std::move(o));
  return true;
}

std::vector<FakeDeribitOrder> FakeDeribit::Orders() const {
  std::lock_guard lock(mu_);
  std::vector<FakeDeribitOrder> out;
  for (const auto& o : orders_) {
    if (!o.query.empty()) out.push_back(o);
  }
  return out;
}

std::vector<FakeDeribitOrder> FakeDeribit::Resting() const {
  std::lock_guard lock(mu_);
  std::vector<FakeDeribitOrder> out;
  for (const auto& o : orders_) {
    if (resting(o)) out.push_back(o);
  }
  return out;
}

std::vector<std::string> FakeDeribit::Cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

void FakeDeribit::LoseOrderAnswers(int n) {
  std::lock_guard lock(mu_);
  lose_answers_ = n;
}

void FakeDeribit::HoldOrders(int n) {
  std::lock_guard lock(mu_);
  hold_orders_ = n;
}

void FakeDeribit::LandHeldOrders() {
  std::lock_guard lock(mu_);
  for (const auto& [direction, query] : held_) placeOrder(direction, query);
  held_.clear();
}

void FakeDeribit::stampEnded(FakeDeribitOrder& o) {
  if (!resting(o) && o.ended_ms == 0) o.ended_ms = nowMs();
}

void FakeDeribit::AgeOrders() {
  std::lock_guard lock(mu_);
  for (const FakeDeribitOrder& o : orders_) {
    if (!resting(o)) aged_.insert(o.order_id);
  }
}

void FakeDeribit::SetUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

int FakeDeribit::AuthRequests() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

net::Response FakeDeribit::serve(const net::HandlerContext& hc, const net::Request& req) {
  const std::string& path = hc.Path();
  if (req.method != "GET") return apiError(405, 11050, "bad_request");
  auto parsed = net::ParseQuery(hc.RawQuery());
  if (!parsed) return apiError(400, 11050, "bad_request");
  const net::Values& q = *parsed;
  std::lock_guard lock(mu_);
  if (unavailable_ && path.starts_with("/api/v2/private/")) {
    return net::Response{.status = 503, .body = "Service Unavailable"};
  }

  if (path == "/api/v2/public/auth") {
    ++tokens_;
    if (q.Get("grant_type") != "client_credentials" || q.Get("client_id") != options_.client_id ||
        q.Get("client_secret") != options_.client_secret) {
      return apiError(401, 13004, "invalid_credentials");
    }
    token_ = base::Sprintf("fake-token-%d", tokens_);
    json::Value r = json::Value::Object();
    r.Set("access_token", token_);
    r.Set("expires_in", options_.expires_in);
    r.Set("token_type", "bearer");
    return ok(std::move(r));
  }
  if (path == "/api/v2/public/get_time") return ok(json::Value(1700000000000LL));
  if (path == "/api/v2/public/ticker") {
    const std::string name = q.Get("instrument_name");
    auto it = tickers_.find(name);
    if (it == tickers_.end()) return apiError(400, 10020, "instrument_not_found");
    json::Value r = json::Value::Object();
    r.Set("instrument_name", name);
    r.Set("mark_price", it->second.mark);
    r.Set("best_bid_price", it->second.bid);
    r.Set("best_ask_price", it->second.ask);
    r.Set("best_bid_amount", it->second.bid > 0 ? 10.0 : 0.0);
    r.Set("best_ask_amount", it->second.ask > 0 ? 10.0 : 0.0);
    r.Set("index_price", it->second.index);
    r.Set("mark_iv", it->second.mark_iv);
    return ok(std::move(r));
  }
  if (path == "/api/v2/public/get_instrument") {
    auto it = instruments_.find(q.Get("instrument_name"));
    if (it == instruments_.end()) return apiError(400, 10020, "instrument_not_found");
    const FakeDeribitInstrument& s = it->second;
    json::Value r = json::Value::Object();
    r.Set("instrument_name", s.name);
    r.Set("kind", s.kind);
    r.Set("tick_size", s.tick_size);
    json::Value steps = json::Value::Array();
    for (const auto& [above, tick] : s.tick_steps) {
      json::Value st = json::Value::Object();
      st.Set("above_price", above);
      st.Set("tick_size", tick);
      steps.Push(std::move(st));
    }
    r.Set("tick_size_steps", std::move(steps));
    r.Set("min_trade_amount", s.min_trade_amount);
    r.Set("contract_size", 1.0);
    r.Set("is_active", s.is_active);
    r.Set("base_currency", s.base_currency);
    r.Set("quote_currency", s.kind == "option" ? s.base_currency : std::string("USD"));
    return ok(std::move(r));
  }
  if (path == "/api/v2/public/get_book_summary_by_currency") {
    json::Value rows = json::Value::Array();
    for (const FakeDeribitSummary& s : summaries_[q.Get("currency")]) {
      json::Value v = json::Value::Object();
      v.Set("instrument_name", s.instrument_name);
      v.Set("mark_iv", s.mark_iv);
      v.Set("mark_price", s.mark_price);
      v.Set("open_interest", s.open_interest);
      v.Set("volume", s.volume);
      v.Set("underlying_price", s.underlying_price);
      rows.Push(std::move(v));
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v2/public/get_delivery_prices") {
    json::Value data = json::Value::Array();
    const auto& list = deliveries_[q.Get("index_name")];
    for (const auto& [date, price] : list) {
      json::Value v = json::Value::Object();
      v.Set("date", date);
      v.Set("delivery_price", price);
      data.Push(std::move(v));
    }
    json::Value r = json::Value::Object();
    r.Set("data", std::move(data));
    r.Set("records_total", static_cast<int>(list.size()));
    return ok(std::move(r));
  }

  if (!path.starts_with("/api/v2/private/")) return apiError(404, 11050, "bad_request");
  if (token_.empty() || req.headers.Get("Authorization") != "Bearer " + token_) {
    return apiError(401, 13009, "unauthorized");
  }
  if (path == "/api/v2/private/get_account_summary") {
    json::Value r = json::Value::Object();
    r.Set("currency", q.Get("currency"));
    r.Set("equity", equity_);
    r.Set("available_funds", available_);
    r.Set("initial_margin", initial_margin_);
    r.Set("total_pl", total_pl_);
    return ok(std::move(r));
  }
  if (path == "/api/v2/private/get_positions") {
    json::Value rows = json::Value::Array();
    for (const auto& [name, p] : positions_) {
      if (currencyOf(name) != q.Get("currency")) continue;
      json::Value v = json::Value::Object();
      v.Set("instrument_name", name);
      v.Set("size", p.size);
      v.Set("direction", p.size > 0 ? "buy" : (p.size < 0 ? "sell" : "zero"));
      v.Set("average_price", p.average);
      auto t = tickers_.find(name);
      v.Set("mark_price", t == tickers_.end() ? p.average : t->second.mark);
      v.Set("floating_profit_loss", 0.0);
      v.Set("leverage", p.leverage);
      rows.Push(std::move(v));
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v2/private/get_open_orders_by_currency") {
    json::Value rows = json::Value::Array();
    for (const FakeDeribitOrder& o : orders_) {
      if (resting(o) && currencyOf(o.instrument_name) == q.Get("currency")) {
        rows.Push(orderRow(o));
      }
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v2/private/get_order_state_by_label") {
    // The recent orders of the currency's books that carry the label, in any state.
    if (q.Get("currency").empty()) return apiError(400, 11050, "bad_request");
    json::Value rows = json::Value::Array();
    const std::int64_t now = nowMs();
    for (const FakeDeribitOrder& o : orders_) {
      const bool forgotten =
          aged_.contains(o.order_id) || (o.ended_ms != 0 && now - o.ended_ms >= kLabelReadMs);
      if (!o.label.empty() && o.label == q.Get("label") && !forgotten &&
          currencyOf(o.instrument_name) == q.Get("currency")) {
        rows.Push(orderRow(o));
      }
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v2/private/get_user_trades_by_instrument_and_time" ||
      path == "/api/v2/private/get_user_trades_by_order") {
    // The recent read lists a day's trades; the historical read every one.
    const bool historical = q.Get("historical") == "true";
    const bool byOrder = path.ends_with("by_order");
    const std::int64_t from = static_cast<std::int64_t>(number(q.Get("start_timestamp")));
    const std::string to_text = q.Get("end_timestamp");
    const std::int64_t to =
        to_text.empty() ? INT64_MAX : static_cast<std::int64_t>(number(to_text));
    const int count =
        std::clamp(q.Get("count").empty() ? 10 : static_cast<int>(number(q.Get("count"))), 1, 1000);
    json::Value rows = json::Value::Array();
    bool more = false;
    const std::int64_t now = nowMs();
    for (const trade& t : trades_) {
      if ((t.aged || now - t.ms >= kRecentTradesMs) && !historical) continue;
      if (byOrder ? t.order_id != q.Get("order_id")
                  : (t.instrument != q.Get("instrument_name") || t.ms < from || t.ms > to)) {
        continue;
      }
      if (!byOrder && static_cast<int>(rows.Size()) >= count) {
        more = true;
        break;
      }
      json::Value v = json::Value::Object();
      v.Set("trade_id", t.trade_id);
      v.Set("order_id", t.order_id);
      v.Set("instrument_name", t.instrument);
      v.Set("direction", t.direction);
      v.Set("amount", t.amount);
      v.Set("price", t.price);
      v.Set("timestamp", t.ms);
      v.Set("state", "filled");
      if (!t.label.empty()) v.Set("label", t.label);
      rows.Push(std::move(v));
    }
    if (byOrder) return ok(std::move(rows));
    json::Value r = json::Value::Object();
    r.Set("trades", std::move(rows));
    r.Set("has_more", more);
    return ok(std::move(r));
  }
  if (path == "/api/v2/private/get_order_state") {
    for (const FakeDeribitOrder& o : orders_) {
      if (o.order_id == q.Get("order_id")) return ok(orderRow(o));
    }
    return apiError(400, 11050, "bad_request");
  }
  if (path == "/api/v2/private/cancel") {
    for (FakeDeribitOrder& o : orders_) {
      if (o.order_id != q.Get("order_id")) continue;
      if (!resting(o)) break;
      o.order_state = "cancelled";
      stampEnded(o);
      cancels_.push_back(o.order_id);
      return ok(orderRow(o));
    }
    return apiError(400, 11044, "not_open_order");
  }
  if (path == "/api/v2/private/buy" || path == "/api/v2/private/sell") {
    if (hold_orders_ > 0) {
      // Taken, but placed only later; the answer never reaches the caller.
      --hold_orders_;
      held_.emplace_back(path.ends_with("/buy") ? "buy" : "sell", hc.RawQuery());
      hc.DropConnection();
      return {};
    }
    net::Response placed = placeOrder(path.ends_with("/buy") ? "buy" : "sell", hc.RawQuery());
    if (lose_answers_ > 0 && placed.status == 200) {
      // Carried out, but the answer never reaches the caller.
      --lose_answers_;
      hc.DropConnection();
      return {};
    }
    return placed;
  }
  return apiError(404, 11050, "bad_request");
}

double FakeDeribit::fillPrice(const std::string& instrument, const std::string& direction) const {
  auto t = tickers_.find(instrument);
  if (t == tickers_.end()) return 0;
  const double touch = direction == "buy" ? t->second.ask : t->second.bid;
  return touch > 0 ? touch : t->second.mark;
}

void FakeDeribit::fill(FakeDeribitOrder& o, double amount, double price) {
  if (amount <= 0) return;
  o.filled_amount += amount;
  o.average_price = price;
  trades_.push_back(trade{.trade_id = base::Sprintf("t-%d", ++next_trade_),
                          .order_id = o.order_id,
                          .instrument = o.instrument_name,
                          .label = o.label,
                          .direction = o.direction,
                          .amount = amount,
                          .price = price,
                          .ms = nowMs()});
  position& p = positions_[o.instrument_name];
  const double delta = o.direction == "buy" ? amount : -amount;
  if (p.size == 0 || (p.size > 0) == (delta > 0)) {
    p.average = (std::abs(p.size) * p.average + amount * price) / (std::abs(p.size) + amount);
  }
  p.size += delta;
  if (std::abs(p.size) < 1e-12) positions_.erase(o.instrument_name);
}

net::Response FakeDeribit::placeOrder(const std::string& direction, const std::string& query) {
  const net::Values q = net::ParseQuery(query).value_or(net::Values());
  FakeDeribitOrder o;
  o.order_id = base::Sprintf("ord-%d", ++next_id_);
  o.instrument_name = q.Get("instrument_name");
  o.direction = direction;
  o.order_type = q.Get("type");
  o.amount = number(q.Get("amount"));
  o.price = number(q.Get("price"));
  o.trigger_price = number(q.Get("trigger_price"));
  o.reduce_only = q.Get("reduce_only") == "true";
  o.label = q.Get("label");
  o.query = query;
  o.created_ms = nowMs();
  if (o.instrument_name.empty() || o.amount <= 0) return apiError(400, 11050, "bad_request");
  // The engine starts on an order only before its "valid_until": one it reaches later is never
  // placed, and answered "timed_out".
  if (const std::string until = q.Get("valid_until"); !until.empty()) {
    const base::Result<std::int64_t> ms = base::ParseInt(until);
    if (!ms) return apiError(400, 11029, "invalid_arguments");
    if (nowMs() > *ms) return apiError(400, 13888, "timed_out");
  }

  double allowed = o.amount;
  if (o.reduce_only) {
    auto p = positions_.find(o.instrument_name);
    const double held = p == positions_.end() ? 0 : p->second.size;
    const bool opposes = direction == "buy" ? held < 0 : held > 0;
    allowed = opposes ? std::min(o.amount, std::abs(held)) : 0;
  }
  const auto t = tickers_.find(o.instrument_name);
  const double bid = t == tickers_.end() ? 0 : t->second.bid;
  const double ask = t == tickers_.end() ? 0 : t->second.ask;
  const bool crosses =
      direction == "buy" ? (ask > 0 && o.price >= ask) : (bid > 0 && o.price <= bid);

  if (o.order_type == "stop_market" || o.order_type == "take_market") {
    o.order_state = "untriggered";
  } else if (o.order_type == "market") {
    fill(o, allowed, fillPrice(o.instrument_name, direction));
    o.order_state = o.filled_amount > 0 ? "filled" : "cancelled";
  } else if (o.order_type == "limit") {
    if (q.Get("post_only") == "true" && crosses) {
      if (q.Get("reject_post_only") == "true") {
        orders_.push_back(o);
        orders_.back().order_state = "rejected";
        stampEnded(orders_.back());
        return apiError(400, 11054, "post_only_reject");
      }
      o.order_state = "open";
    } else {
      if (crosses) fill(o, allowed, direction == "buy" ? ask : bid);
      const bool ioc = q.Get("time_in_force") == "immediate_or_cancel";
      o.order_state = o.filled_amount >= o.amount ? "filled" : (ioc ? "cancelled" : "open");
    }
  } else {
    return apiError(400, 11050, "bad_request");
  }
  stampEnded(o);
  orders_.push_back(o);
  json::Value r = json::Value::Object();
  r.Set("order", orderRow(o));
  r.Set("trades", json::Value::Array());
  return ok(std::move(r));
}

}  // namespace zelvor::testing
