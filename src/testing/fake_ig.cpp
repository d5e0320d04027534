/*
 * Answers HTTP requests in memory as a dealing gateway, with one dispatcher, serve, that checks
 * the login tokens, settles the account and then picks a route. Deals flow from serve into
 * newDeal, closeDeal or amend, which change the shared position list and end in confirm. That step
 * files the outcome under a reference, and the client reads it back with a second request. A
 * client must therefore log in first, send both tokens with later requests, and ask for the
 * confirmation after the deal. Setters, getters and request handling share one mutex, so a test
 * can change markets between requests.
 */
#include "testing/fake_ig.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvor::testing {

namespace {

namespace json = base::json;

// serve strips this prefix before routing, so the paths it compares start after it; GatewayURL
// appends the same constant to keep the two in step.
constexpr std::string_view kGateway = "/gateway/deal";

// If the value can't be serialised, the body falls back to an empty object, so the client still
// gets parseable JSON.
net::Response jsonAnswer(int status, const json::Value& v) {
  net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=UTF-8");
  r.body = v.Dump().value_or("{}");
  return r;
}

net::Response igError(int status, std::string_view code) {
  return jsonAnswer(status, json::Value::Object().Set("errorCode", std::string(code)));
}

// A missing key and a value that doesn't read as text both come back as "", so callers need just
// one emptiness check for either case.
std::string textOf(const json::Value& body, std::string_view key) {
  const json::Value* v = body.Get(key);
  return v != nullptr ? v->AsString().value_or("") : std::string();
}

// Missing, null and non-numeric values all become nullopt. newDeal turns that into size 0, which
// it refuses, while amend takes it as the order to clear a level.
std::optional<double> numberOf(const json::Value& body, std::string_view key) {
  const json::Value* v = body.Get(key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (auto d = v->AsDouble()) return *d;
  return std::nullopt;
}

// Lets an unset stop or limit go through the same Set chain as a set one, as an empty json::Value
// instead of a made-up number such as 0.
json::Value level(std::optional<double> v) { return v ? json::Value(*v) : json::Value(); }

// Takes text that is already JSON, as confirm returns it, so it must not go through jsonAnswer,
// which serialises a Value.
net::Response dealAnswer(std::string body) {
  net::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json; charset=UTF-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

// The object is built before the handler is installed because the handler needs its address. It
// lives on the heap, so the raw pointer captured below stays right when the unique_ptr is moved to
// the caller.
base::Result<std::unique_ptr<FakeIG>> FakeIG::Start(FakeIGOptions options) {
  auto http = ScriptedServer::Start();
  // A server that fails to start passes its error on unchanged, and no FakeIG is created.
  if (!http) return base::Unexpected(http.error());
  std::unique_ptr<FakeIG> f(new FakeIG(std::move(options), std::move(*http)));
  f->http_->Fallback([f = f.get()](const net::HandlerContext& hc, const net::Request& req) {
    return f->serve(hc, req);
  });
  return f;
}

FakeIG::FakeIG(FakeIGOptions options, std::unique_ptr<ScriptedServer> http)
    : options_(std::move(options)), http_(std::move(http)) {}

std::string FakeIG::GatewayURL() const { return http_->URL() + std::string(kGateway); }

// Setting an epic again replaces its status and prices. Later deals and position listings use the
// new quote, while open positions keep the level they opened at.
void FakeIG::SetMarket(const std::string& epic, const std::string& status, double bid,
                       double offer) {
  std::lock_guard lock(mu_);
  markets_[epic] = market{status, bid, offer};
}

// Only newDeal reads this reason; closes and amendments go through whatever it holds.
void FakeIG::RejectDeals(std::string reason) {
  std::lock_guard lock(mu_);
  reject_reason_ = std::move(reason);
}

int FakeIG::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

// Returns a copy taken under the lock, so the caller can walk it while further requests append
// deals.
std::vector<FakeIGDeal> FakeIG::Deals() const {
  std::lock_guard lock(mu_);
  return deals_;
}

std::vector<FakeIGPosition> FakeIG::Positions() const {
  std::lock_guard lock(mu_);
  return positions_;
}

// A named account must match an id exactly. Without the header the first preferred account wins,
// and if none is preferred, the first in the list. With the default options, no header gives
// ACC-PREF, "ACC-OTHER" gives itself, and an unknown id gives nullopt, which serve turns into a
// 401.
std::optional<std::string> FakeIG::accountOf(const net::Request& req) const {
  const std::string named = req.headers.Get("IG-ACCOUNT-ID");
  for (const FakeIGAccount& a : options_.accounts) {
    if (named.empty() ? a.preferred : a.id == named) return a.id;
  }
  if (named.empty() && !options_.accounts.empty()) return options_.accounts.front().id;
  return std::nullopt;
}

// The order of checks decides which error a client sees: path prefix, JSON body, login, tokens,
// account, then the route itself.
net::Response FakeIG::serve(const net::HandlerContext& hc, const net::Request& req) {
  std::string path = hc.Path();
  if (!path.starts_with(kGateway)) return igError(404, "error.public-api.not-found");
  path = path.substr(kGateway.size());
  json::Value body = json::Value::Object();
  // An empty body counts as an empty object, so GET requests pass. Anything else must parse to a
  // JSON object, since the handlers look up keys in it.
  if (!req.body.empty()) {
    auto parsed = json::Parse(req.body);
    if (!parsed || !parsed->IsObject()) return igError(400, "validation.invalid.json");
    body = std::move(*parsed);
  }

  // Held until the answer is built, so each request sees and changes the state as one step. The
  // helpers called below rely on it and must not lock mu_ themselves, because std::mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  // The login comes before the token check, since a client has no tokens until it has logged in.
  if (path == "/session" && req.method == "POST") {
    if (req.headers.Get("X-IG-API-KEY") != options_.api_key) {
      return igError(403, "error.security.api-key-invalid");
    }
    if (textOf(body, "identifier") != options_.username ||
        textOf(body, "password") != options_.password) {
      return igError(401, "error.security.invalid-details");
    }
    // The counter makes each login's pair unique, and storing just the latest ends the earlier
    // session. After a second login CST-2 and XST-2 are valid, and a request still sending CST-1
    // gets 401.
    ++logins_;
    cst_ = base::Sprintf("CST-%d", logins_);
    token_ = base::Sprintf("XST-%d", logins_);
    json::Value accounts = json::Value::Array();
    for (const FakeIGAccount& a : options_.accounts) {
      accounts.Push(json::Value::Object()
                        .Set("accountId", a.id)
                        .Set("accountName", "CFD " + a.id)
                        .Set("preferred", a.preferred)
                        .Set("accountType", "CFD"));
    }
    json::Value session = json::Value::Object();
    // The current account follows the same header rule as later requests. An unknown account name
    // does not fail the login; it just leaves currentAccountId empty.
    session.Set("accountType", "CFD")
        .Set("currencyIsoCode", "USD")
        .Set("currentAccountId", accountOf(req).value_or(""))
        .Set("lightstreamerEndpoint", "https://apd.marketdatasystems.com")
        .Set("accounts", std::move(accounts))
        .Set("clientId", "C1")
        .Set("timezoneOffset", 0)
        .Set("dealingEnabled", true);
    net::Response r = jsonAnswer(200, session);
    r.headers.Set("CST", cst_);
    r.headers.Set("X-SECURITY-TOKEN", token_);
    return r;
  }
  // The test for an empty cst_ matters before the first login: without it, a request with no token
  // headers would compare equal to the still empty stored tokens.
  if (cst_.empty() || req.headers.Get("CST") != cst_ ||
      req.headers.Get("X-SECURITY-TOKEN") != token_) {
    return igError(401, "error.security.client-token-invalid");
  }
  // Settled once here for the routes below, so the deal handlers can take the account as known to
  // exist.
  const std::optional<std::string> account = accountOf(req);
  if (!account) return igError(401, "error.security.invalid-account");

  if (path == "/accounts" && req.method == "GET") {
    json::Value list = json::Value::Array();
    // Lists all configured accounts, whichever one the request trades. Balances come straight from
    // the options, so deals don't move them.
    for (const FakeIGAccount& a : options_.accounts) {
      list.Push(json::Value::Object()
                    .Set("accountId", a.id)
                    .Set("accountName", "CFD " + a.id)
                    .Set("accountType", "CFD")
                    .Set("balance", json::Value::Object()
                                        .Set("balance", a.balance)
                                        .Set("deposit", 0.0)
                                        .Set("profitLoss", 0.0)
                                        .Set("available", a.balance))
                    .Set("currency", a.currency)
                    .Set("status", "ENABLED")
                    .Set("preferred", a.preferred));
    }
    return jsonAnswer(200, json::Value::Object().Set("accounts", std::move(list)));
  }
  if (path == "/markets" && req.method == "GET") {
    // The search finds the markets whose epic holds the term, in any case.
    const std::string term =
        base::ToUpper(net::ParseQuery(hc.RawQuery()).value_or(net::Values()).Get("searchTerm"));
    // Results come in epic order, because markets_ is a sorted map.
    json::Value found = json::Value::Array();
    for (const auto& [epic, m] : markets_) {
      // An empty term matches every market, and so does a query string that can't be parsed, since
      // it is read as having no values. Upper-casing both sides lets "eur" find an epic containing
      // "EUR".
      if (term.empty() || !base::Contains(base::ToUpper(epic), term)) continue;
      found.Push(json::Value::Object()
                     .Set("epic", epic)
                     .Set("instrumentName", epic)
                     .Set("instrumentType", "CURRENCIES")
                     .Set("expiry", "-")
                     .Set("marketStatus", m.status)
                     .Set("bid", m.bid)
                     .Set("offer", m.offer));
    }
    return jsonAnswer(200, json::Value::Object().Set("markets", std::move(found)));
  }
  if (path == "/marketnavigation" && req.method == "GET") {
    return jsonAnswer(200, json::Value::Object().Set("nodes", json::Value::Array()));
  }
  if (path.starts_with("/markets/") && req.method == "GET") {
    // 9 is the length of "/markets/". Unlike the search, this lookup needs the exact epic, case
    // included.
    const std::string epic = path.substr(9);
    auto it = markets_.find(epic);
    if (it == markets_.end()) {
      return igError(404, "error.service.marketdata.instrument.epic.unavailable");
    }
    json::Value currencies = json::Value::Array();
    currencies.Push(json::Value::Object()
                        .Set("code", "USD")
                        .Set("symbol", "$")
                        .Set("baseExchangeRate", 1.0)
                        .Set("isDefault", true));
    json::Value details = json::Value::Object();
    details
        .Set("instrument", json::Value::Object()
                               .Set("epic", epic)
                               .Set("name", epic)
                               .Set("type", "CURRENCIES")
                               .Set("expiry", "-")
                               .Set("lotSize", 1.0)
                               .Set("contractSize", "1")
                               .Set("currencies", std::move(currencies)))
        .Set("dealingRules",
             json::Value::Object().Set(
                 "minDealSize", json::Value::Object().Set("unit", "POINTS").Set("value", 0.5)))
        .Set("snapshot", json::Value::Object()
                             .Set("marketStatus", it->second.status)
                             .Set("bid", it->second.bid)
                             .Set("offer", it->second.offer)
                             .Set("delayTime", 0)
                             .Set("scalingFactor", 1));
    return jsonAnswer(200, details);
  }
  if (path == "/positions" && req.method == "GET") {
    json::Value list = json::Value::Array();
    // Shows positions of the request's account only, with the size left after netting and partial
    // closes.
    for (const FakeIGPosition& p : positions_) {
      if (p.account != *account) continue;
      // The quote is the market's current one, while "level" below stays the opening price. The
      // count check guards at(), which throws on a missing key.
      const market m = markets_.count(p.epic) ? markets_.at(p.epic) : market{};
      list.Push(json::Value::Object()
                    .Set("position", json::Value::Object()
                                         .Set("contractSize", 1.0)
                                         .Set("createdDateUTC", "2026-01-02T10:00:00")
                                         .Set("dealId", p.deal_id)
                                         .Set("dealReference", p.deal_reference)
                                         .Set("size", p.size)
                                         .Set("direction", p.direction)
                                         .Set("limitLevel", level(p.limit))
                                         .Set("level", p.level)
                                         .Set("currency", "USD")
                                         .Set("controlledRisk", false)
                                         .Set("stopLevel", level(p.stop)))
                    .Set("market", json::Value::Object()
                                       .Set("instrumentName", p.epic)
                                       .Set("expiry", "-")
                                       .Set("epic", p.epic)
                                       .Set("instrumentType", "CURRENCIES")
                                       .Set("bid", m.bid)
                                       .Set("offer", m.offer)
                                       .Set("marketStatus", m.status)
                                       .Set("scalingFactor", 1)));
    }
    return jsonAnswer(200, json::Value::Object().Set("positions", std::move(list)));
  }
  if (path == "/workingorders" && req.method == "GET") {
    return jsonAnswer(200, json::Value::Object().Set("workingOrders", json::Value::Array()));
  }
  // The raw body goes along with the parsed one so that the recorded deal can show exactly what
  // the client sent.
  if (path == "/positions/otc" && req.method == "POST") return newDeal(*account, body, req.body);
  // A close is a PUT whose query is exactly this text. With any other query the request matches no
  // route and ends in the final 404.
  if (path == "/positions/otc" && req.method == "PUT" && hc.RawQuery() == "_method=DELETE") {
    return closeDeal(*account, body, req.body);
  }
  // The trailing slash sets an amendment apart from a close; the 15 characters of the prefix are
  // cut off to leave the deal id.
  if (path.starts_with("/positions/otc/") && req.method == "PUT") {
    return amend(*account, path.substr(15), body, req.body);
  }
  if (path.starts_with("/confirms/") && req.method == "GET") {
    // Reading a confirmation does not remove it, so a client may ask for the same reference
    // repeatedly.
    auto it = confirmations_.find(path.substr(10));
    if (it == confirmations_.end()) return igError(404, "error.confirms.deal-not-found");
    net::Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json; charset=UTF-8");
    r.body = it->second;
    return r;
  }
  // Also reached by a known path with a method it doesn't serve.
  return igError(404, "error.public-api.not-found");
}

// Last step of each deal that gets past validation, rejected ones included: it stores the
// confirmation, records the deal for Deals() and returns the short answer holding just the
// reference. The caller must have set deal_status, reference and level before, as they are read
// here.
std::string FakeIG::confirm(FakeIGDeal deal, const std::string& status, const std::string& reason,
                            std::optional<double> stop, std::optional<double> limit) {
  const bool accepted = deal.deal_status == "ACCEPTED";
  json::Value affected = json::Value::Array();
  // A rejected deal touched no position, so its affected list stays empty, and its status, level
  // and size are left without a value.
  if (accepted) {
    affected.Push(json::Value::Object().Set("dealId", deal.deal_id).Set("status", status));
  }
  json::Value c = json::Value::Object();
  c.Set("date", "2026-01-02T10:00:00.000")
      .Set("status", accepted ? json::Value(status) : json::Value())
      .Set("reason", reason)
      .Set("dealStatus", deal.deal_status)
      .Set("epic", deal.epic)
      .Set("expiry", "-")
      .Set("dealReference", deal.reference)
      .Set("dealId", deal.deal_id)
      .Set("affectedDeals", std::move(affected))
      .Set("level", accepted ? json::Value(deal.level) : json::Value())
      .Set("size", accepted ? json::Value(deal.size) : json::Value())
      .Set("direction", deal.direction)
      .Set("stopLevel", level(stop))
      .Set("limitLevel", level(limit))
      .Set("guaranteedStop", false);
  std::string text = c.Dump().value_or("{}");
  // Has to come before the move below, which empties deal. If a client reuses a reference, the
  // newer confirmation replaces the older one, while deals_ keeps both entries.
  confirmations_[deal.reference] = text;
  deals_.push_back(std::move(deal));
  // The reference is read from the stored element because deal has been moved from by now.
  return json::Value::Object().Set("dealReference", deals_.back().reference).Dump().value_or("{}");
}

// A deal can fail in two ways. A malformed request gets a 400 and leaves no trace; a well-formed
// one the gateway turns down gets a 200 with a reference, and the refusal shows only in its
// confirmation.
net::Response FakeIG::newDeal(const std::string& account, const json::Value& body,
                              const std::string& raw) {
  const std::string epic = textOf(body, "epic");
  const std::string direction = textOf(body, "direction");
  const double size = numberOf(body, "size").value_or(0);
  if (direction != "BUY" && direction != "SELL") {
    return igError(400, "validation.pattern.invalid.request.direction");
  }
  // Written as a negation so that NaN is refused as well as zero, negative and missing sizes.
  if (!(size > 0)) return igError(400, "validation.min-value.request.size");
  if (textOf(body, "currencyCode").empty()) {
    return igError(400, "validation.null-not-allowed.request.currencyCode");
  }
  if (textOf(body, "expiry").empty()) return igError(400, "validation.null-not-allowed.request");
  // One counter serves deals, closes and amendments, and validation failures don't use up a
  // number. A first deal gets DIAAAA1, and a close right after it is CLOSE2.
  const int n = ++next_;
  FakeIGDeal deal{.kind = "open",
                  .account = account,
                  .reference = textOf(body, "dealReference"),
                  .deal_id = base::Sprintf("DIAAAA%d", n),
                  .epic = epic,
                  .direction = direction,
                  .size = size,
                  .body = raw};
  if (deal.reference.empty()) deal.reference = base::Sprintf("REF%d", n);
  auto it = markets_.find(epic);
  // Checked before the reject reason, so an unknown epic is reported as UNKNOWN even while
  // RejectDeals is in force.
  if (it == markets_.end()) {
    deal.deal_status = "REJECTED";
    return dealAnswer(confirm(std::move(deal), "", "UNKNOWN", std::nullopt, std::nullopt));
  }
  if (!reject_reason_.empty() || it->second.status != "TRADEABLE") {
    deal.deal_status = "REJECTED";
    // The caller's reason takes precedence; MARKET_CLOSED is used when only the market's status
    // stands in the way.
    const std::string reason = reject_reason_.empty() ? "MARKET_CLOSED" : reject_reason_;
    return dealAnswer(confirm(std::move(deal), "", reason, std::nullopt, std::nullopt));
  }
  deal.deal_status = "ACCEPTED";
  deal.level = direction == "BUY" ? it->second.offer : it->second.bid;

  // Without forceOpen a deal first nets against the account's opposite position of the epic.
  double left = size;
  if (!(body.Get("forceOpen") && body.Get("forceOpen")->AsBool().value_or(false))) {
    // Works through the positions oldest first. With SELL positions of 1 and 2, a BUY of 2.5 uses
    // up the first, cuts the second to 0.5 and has nothing left to open.
    for (FakeIGPosition& p : positions_) {
      if (left <= 0) break;
      if (p.account != account || p.epic != epic || p.direction == direction) continue;
      const double cut = std::min(left, p.size);
      p.size -= cut;
      left -= cut;
    }
    // Erasing waits until the loop is over, as it would invalidate the iteration. The tolerance
    // drops rounding dust: a deal of 0.3 against positions of 0.1 and 0.2 leaves about 3e-17 on
    // the second, which must not linger as an open position.
    std::erase_if(positions_, [](const FakeIGPosition& p) { return !(p.size > 1e-12); });
  }
  const std::optional<double> stop = numberOf(body, "stopLevel");
  const std::optional<double> limit = numberOf(body, "limitLevel");
  if (left > 1e-12) {
    // Only the remainder is opened, while the recorded deal keeps the full size asked for. The
    // position takes the deal's id, by which closeDeal and amend find it later.
    positions_.push_back(FakeIGPosition{.account = account,
                                        .deal_id = deal.deal_id,
                                        .deal_reference = deal.reference,
                                        .epic = epic,
                                        .direction = direction,
                                        .size = left,
                                        .level = deal.level,
                                        .stop = stop,
                                        .limit = limit});
  }
  return dealAnswer(confirm(std::move(deal), "OPEN", "SUCCESS", stop, limit));
}

// Finds the position by both account and deal id, so one account can't close another's. Refusals
// return before anything is recorded or changed.
net::Response FakeIG::closeDeal(const std::string& account, const json::Value& body,
                                const std::string& raw) {
  const std::string deal_id = textOf(body, "dealId");
  const std::string direction = textOf(body, "direction");
  // The size of a close travels as text.
  const double size = base::ParseFloat(textOf(body, "size")).value_or(0);
  auto pos = std::find_if(positions_.begin(), positions_.end(), [&](const FakeIGPosition& p) {
    return p.account == account && p.deal_id == deal_id;
  });
  if (pos == positions_.end()) return igError(404, "error.service.otc.position.notfound");
  // The direction is that of the closing trade, so a BUY position can't be closed with BUY.
  if (direction == pos->direction) return igError(400, "validation.close.direction.invalid");
  // The margin forgives rounding in the client's sum: against a position of 1, a size of
  // 1.0000000005 passes and 1.01 is refused.
  if (!(size > 0) || size > pos->size + 1e-9) return igError(400, "validation.close.size.invalid");
  const int n = ++next_;
  const auto m = markets_.find(pos->epic);
  // Copies what it needs from the position now, because the erase below invalidates pos. The price
  // is the closing trade's side of the quote, so buying back a short pays the offer.
  FakeIGDeal deal{.kind = "close",
                  .account = account,
                  .reference = base::Sprintf("CLOSE%d", n),
                  .deal_id = pos->deal_id,
                  .epic = pos->epic,
                  .direction = direction,
                  .size = size,
                  .level = m == markets_.end()
                               ? pos->level
                               : (direction == "BUY" ? m->second.offer : m->second.bid),
                  .deal_status = "ACCEPTED",
                  .body = raw};
  pos->size -= size;
  // A position of 2 closed by 0.5 keeps 1.5 and reports PARTIALLY_CLOSED; closing 1.5 more reports
  // CLOSED. A tiny or slightly negative remainder, which the margin above allows, counts as flat
  // too.
  const bool flat = !(pos->size > 1e-9);
  if (flat) positions_.erase(pos);
  return dealAnswer(confirm(std::move(deal), flat ? "CLOSED" : "PARTIALLY_CLOSED", "SUCCESS",
                            std::nullopt, std::nullopt));
}

// Replaces the levels of an open position without touching its size or price, and records the
// change as a deal so that it gets a confirmation like the others.
net::Response FakeIG::amend(const std::string& account, const std::string& deal_id,
                            const json::Value& body, const std::string& raw) {
  auto pos = std::find_if(positions_.begin(), positions_.end(), [&](const FakeIGPosition& p) {
    return p.account == account && p.deal_id == deal_id;
  });
  if (pos == positions_.end()) return igError(404, "error.service.otc.position.notfound");
  // Both levels are overwritten each time. If a position has a stop and a limit and the body holds
  // just stopLevel, the limit is cleared, so a client must resend a level it wants to keep.
  pos->stop = numberOf(body, "stopLevel");
  pos->limit = numberOf(body, "limitLevel");
  FakeIGDeal deal{.kind = "amend",
                  .account = account,
                  .reference = base::Sprintf("AMEND%d", ++next_),
                  .deal_id = pos->deal_id,
                  .epic = pos->epic,
                  .direction = pos->direction,
                  .size = pos->size,
                  .level = pos->level,
                  .deal_status = "ACCEPTED",
                  .body = raw};
  // Reads the levels back from the position, so the confirmation reports them as they now stand.
  return dealAnswer(confirm(std::move(deal), "AMENDED", "SUCCESS", pos->stop, pos->limit));
}

}  // namespace zelvor::testing
