/*
 * Answers HTTP requests as a small in-memory cloud service, so a client can be driven through
 * login, token refresh, data reads, trade reports and a relay mailbox. The scripted server passes
 * requests to serve, which deals with downtime and held answers around respond; respond applies
 * delays and picks the auth or API handler. State set by the test and state changed by requests
 * live in the same members under mu_, and helpers ending in Locked expect the caller to hold it.
 * API calls pass only with the access token issued last, so a login or IssueTokens has to come
 * first.
 */
#include "testing/fake_cloud.h"

#include <algorithm>
#include <charconv>

#include "base/codec.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvor::testing {

namespace json = base::json;

namespace {

net::Response jsonResponse(int status, const json::Value& v) {
  net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  // A value that cannot be dumped still gives valid JSON, an empty object, under the status asked
  // for.
  auto text = v.Dump();
  r.body = text ? *text : "{}";
  return r;
}

// Refusals share this one shape, {"detail": text}, whichever handler makes them.
net::Response detail(int status, std::string_view text) {
  return jsonResponse(status, json::Value::Object().Set("detail", std::string(text)));
}

// A text field of a JSON request body; "" when absent or not text.
std::string bodyField(const std::string& body, std::string_view key) {
  // Bad JSON, a missing key and a value of another type all end as "", so callers test for
  // emptiness and need no error path of their own.
  auto v = json::Parse(body);
  if (!v) return "";
  const json::Value* f = v->Get(key);
  if (f == nullptr) return "";
  auto s = f->AsString();
  return s ? *s : "";
}

// A query integer, or def when absent or malformed.
int queryInt(const net::Values& q, std::string_view key, int def) {
  const std::string s = q.Get(key);
  int v = 0;
  // The whole text has to be a number that fits an int: "12abc" stops early and "99999999999"
  // overflows, so both yield def, while "-5" parses and is left to the caller to bound.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return def;
  return v;
}

// Cuts one page out of an array. With 40 items, offset 30 and limit 25, begin is 30 and end is
// min(55, 40) = 40, so ten items come back.
json::Value slice(const json::Value& items, int offset, int limit) {
  json::Value out = json::Value::Array();
  const auto all = items.Items();
  // Clamping begin to the size makes an offset past the end an empty page, and the clamp at 0
  // keeps a negative int from turning into a huge size_t.
  const std::size_t begin =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(0, offset)), all.size());
  const std::size_t end =
      std::min<std::size_t>(begin + static_cast<std::size_t>(std::max(0, limit)), all.size());
  for (std::size_t i = begin; i < end; ++i) out.Push(all[i]);
  return out;
}

// The unescaped segment between prefix and suffix when path is prefix + segment + suffix.
std::optional<std::string> segment(std::string_view path, std::string_view prefix,
                                   std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  // Rejects an empty segment, and also a path so short that prefix and suffix overlap, where the
  // length computed next would wrap below zero.
  if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
  std::string_view seg = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // The slash test runs on the text still escaped, so deeper paths are turned away while a %2F
  // inside the segment is let through and decoded.
  if (seg.find('/') != std::string_view::npos) return std::nullopt;
  auto unescaped = net::PathUnescape(seg);
  if (!unescaped) return std::nullopt;
  return *unescaped;
}

}  // namespace

// Fills in the default profile before the server exists, so no request can race with it, and hands
// out the object only once the handler is installed.
base::Result<std::unique_ptr<FakeCloud>> FakeCloud::Start(FakeCloudOptions options) {
  std::unique_ptr<FakeCloud> fc(new FakeCloud());
  fc->profile_ = json::Value::Object()
                     .Set("email", "trader@example.com")
                     .Set("first_name", nullptr)
                     .Set("last_name", nullptr)
                     .Set("role", "user")
                     .Set("email_verified", true)
                     .Set("created_at", "2024-01-01T00:00:00Z");
  auto server = ScriptedServer::Start(ScriptedServerOptions{.addr = options.addr});
  if (!server) return base::Unexpected(base::Errorf("start fake cloud: %w", server.error()));
  fc->server_ = std::move(*server);
  // The handler keeps a plain pointer to the object. That holds because the object sits on the
  // heap, so returning the unique_ptr does not move it, and because the destructor ends the server
  // first.
  fc->server_->Fallback([raw = fc.get()](const net::HandlerContext& hc, const net::Request& req) {
    return raw->serve(hc, req);
  });
  return fc;
}

FakeCloud::~FakeCloud() {
  // The server goes first: its handlers use the state below.
  server_.reset();
}

std::string FakeCloud::URL() const { return server_->URL(); }

// ---- accounts and sessions ----

void FakeCloud::SetCredentials(std::string email, std::string password) {
  std::lock_guard lock(mu_);
  credentials_ = {std::move(email), std::move(password)};
}

// Replaces the current pair, so the former access and refresh tokens stop matching at once. With
// issued_ at 2 the new pair is access-3 and refresh-3. It also lifts an expiry set by
// ExpireAccessToken. The caller holds mu_.
CloudTokens FakeCloud::issueLocked() {
  ++issued_;
  tokens_ = CloudTokens{base::Sprintf("access-%d", issued_), base::Sprintf("refresh-%d", issued_)};
  access_expired_ = false;
  return tokens_;
}

// Gives a test a working session without a login request; a client still holding an earlier pair
// gets 401 from then on.
CloudTokens FakeCloud::IssueTokens() {
  std::lock_guard lock(mu_);
  return issueLocked();
}

CloudTokens FakeCloud::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Only raises a flag: the refresh token stays good, so the client can recover through
// /auth/refresh, which issues a new pair and clears the flag.
void FakeCloud::ExpireAccessToken() {
  std::lock_guard lock(mu_);
  access_expired_ = true;
}

// Leaves the tokens as they are, so once refusal is switched off the same refresh token works
// again.
void FakeCloud::RefuseRefresh(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_refresh_ = refuse;
}

// Counts refreshes that succeeded; logins, IssueTokens and refused refreshes do not add to it.
int FakeCloud::Rotations() const {
  std::lock_guard lock(mu_);
  return rotations_;
}

// ---- data ----

void FakeCloud::SetAgents(json::Value agents) {
  std::lock_guard lock(mu_);
  agents_ = std::move(agents);
}

void FakeCloud::SetStrategies(json::Value strategies) {
  std::lock_guard lock(mu_);
  strategies_ = std::move(strategies);
}

// Kept by agent slug and apart from the strategy signals. Having an entry here, even an empty one,
// also makes the agent known to the signals route.
void FakeCloud::SetSignals(std::string slug, json::Value items) {
  std::lock_guard lock(mu_);
  signals_[std::move(slug)] = std::move(items);
}

void FakeCloud::SetStrategySignals(std::string strategy_id, json::Value signals) {
  std::lock_guard lock(mu_);
  strategy_signals_[std::move(strategy_id)] = std::move(signals);
}

void FakeCloud::SetExecutionConfig(json::Value items) {
  std::lock_guard lock(mu_);
  execution_config_ = std::move(items);
}

void FakeCloud::SetProtectionEvents(std::string slug, json::Value items) {
  std::lock_guard lock(mu_);
  protection_[std::move(slug)] = std::move(items);
}

void FakeCloud::SetProfile(json::Value profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

void FakeCloud::SetEntitlements(json::Value entitlements) {
  std::lock_guard lock(mu_);
  entitlements_ = std::move(entitlements);
}

// Matched against the exact path of a GET, without its query, and only after the built-in routes,
// which therefore win over an entry for the same path.
void FakeCloud::SetMarketData(std::string path, json::Value answer) {
  std::lock_guard lock(mu_);
  market_[std::move(path)] = std::move(answer);
}

int FakeCloud::AuthorizationRenewals() const {
  std::lock_guard lock(mu_);
  return renewals_;
}

int FakeCloud::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

// Grows only for the update and close reports, once for each distinct idempotency key and once for
// each report without a key. Other paths give 0.
int FakeCloud::Applied(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = applied_.find(path);
  return it == applied_.end() ? 0 : it->second;
}

// Stays in force until cleared or overwritten, for this method and path alone. Under /api/ it is
// looked up after the token check, so a request with a bad token still gets 401.
void FakeCloud::SetAnswer(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeCloud::ClearAnswer(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  answers_.erase({method, path});
}

// ---- faults ----

void FakeCloud::AnswerOnce(std::string_view method, std::string_view path, Answer answer) {
  server_->Once(method, path, std::move(answer));
}

// The session itself is untouched: the access token the client holds remains valid for its next
// request.
void FakeCloud::UnauthorizedOnce(std::string_view method, std::string_view path) {
  server_->Once(method, path, Answer::JSON(401, R"({"detail":"token expired"})"));
}

void FakeCloud::DropNext(std::string_view method, std::string_view path) {
  server_->DropNext(method, path);
}

void FakeCloud::EmptyNext(std::string_view method, std::string_view path) {
  server_->Once(method, path, Answer{});
}

// Delays queue up per method and path and are used in order, one per request: two calls slow the
// next two requests. A request dropped while the cloud is down uses none up.
void FakeCloud::SlowNext(std::string_view method, std::string_view path, base::Duration delay) {
  std::lock_guard lock(mu_);
  slow_[{std::string(method), std::string(path)}].push_back(delay);
}

std::shared_ptr<HeldRequest> FakeCloud::HoldNext(std::string_view method, std::string_view path) {
  return server_->HoldNext(method, path);
}

// Holds the reply after the request has taken effect, which lets a test look at the gap between
// the two. For a held refresh, the tokens have rotated while the client still has the old pair.
std::shared_ptr<HeldRequest> FakeCloud::HoldAnswerNext(std::string_view method,
                                                       std::string_view path) {
  auto held = std::make_shared<HeldRequest>();
  std::lock_guard lock(mu_);
  // The queue and the caller share the object, so it outlives whichever lets go of it first.
  held_answers_[{std::string(method), std::string(path)}].push_back(held);
  return held;
}

// ---- what was received ----

std::vector<RecordedRequest> FakeCloud::Requests() const { return server_->Requests(); }

std::vector<RecordedRequest> FakeCloud::RequestsTo(std::string_view path) const {
  return server_->RequestsTo(path);
}

std::size_t FakeCloud::CountOf(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_->RequestsTo(path)) {
    if (r.method == method) ++n;
  }
  return n;
}

std::vector<std::string> FakeCloud::Received(std::string_view method, std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& r : server_->RequestsTo(path)) {
    if (r.method == method) out.push_back(r.body);
  }
  return out;
}

bool FakeCloud::WaitForRequests(std::size_t n, base::Duration timeout) const {
  return server_->WaitForRequests(n, timeout);
}

void FakeCloud::ClearRequests() { server_->ClearRequests(); }

std::vector<RecordedRequest> FakeCloud::TakeRequests() { return server_->TakeRequests(); }

base::Result<void> FakeCloud::Shutdown(base::Duration limit) { return server_->Shutdown(limit); }

// ---- serving ----

void FakeCloud::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

// Wraps respond with the two faults that concern the connection: dropping it while down, before
// any state changes, and holding a finished answer.
net::Response FakeCloud::serve(const net::HandlerContext& hc, const net::Request& req) {
  {
    // The lock ends with this block because respond takes mu_ itself and may wait for a long time.
    std::lock_guard lock(mu_);
    if (down_) {
      hc.DropConnection();
      return {};
    }
  }
  net::Response answer = respond(hc, req);
  std::shared_ptr<HeldRequest> held;
  {
    std::lock_guard lock(mu_);
    // Looked up after respond has run, so the request's effects are already in place. A used-up
    // queue stays in the map, hence the test for empty.
    if (auto it = held_answers_.find({req.method, hc.Path()});
        it != held_answers_.end() && !it->second.empty()) {
      held = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // The wait happens without mu_, so the test and other requests can go on meanwhile. If it ends
  // without release the connection is dropped, but what respond changed stays changed.
  if (held && !held->hold(hc.Ctx())) {
    hc.DropConnection();
    return {};
  }
  return answer;
}

// Order matters here: the delay comes first, ahead of token checks and state changes, so a slowed
// request is judged by the state at the end of its wait.
net::Response FakeCloud::respond(const net::HandlerContext& hc, const net::Request& req) {
  const std::string& path = hc.Path();
  std::optional<base::Duration> delay;
  {
    std::lock_guard lock(mu_);
    if (auto it = slow_.find({req.method, path}); it != slow_.end() && !it->second.empty()) {
      delay = it->second.front();
      it->second.pop_front();
    }
  }
  // The handler's context ends when the client leaves or the server shuts down.
  if (delay && hc.Ctx().WaitFor(*delay)) {
    hc.DropConnection();
    return {};
  }
  if (path.starts_with("/auth/")) {
    {
      // A set answer replaces the auth handler entirely, including its method check and token
      // issue. The lock is released before serveAuth, which takes it again.
      std::lock_guard lock(mu_);
      if (auto it = answers_.find({req.method, path}); it != answers_.end()) {
        return it->second.AsResponse();
      }
    }
    return serveAuth(path, req);
  }
  if (path.starts_with("/api/")) return serveAPI(hc, req);
  // Paths outside /auth/ and /api/ need no token and have no behaviour of their own beyond set
  // answers.
  std::lock_guard lock(mu_);
  if (auto it = answers_.find({req.method, path}); it != answers_.end()) {
    return it->second.AsResponse();
  }
  return detail(404, "not found");
}

net::Response FakeCloud::serveAuth(const std::string& path, const net::Request& req) {
  if (req.method != "POST") return detail(405, "method not allowed");
  std::lock_guard lock(mu_);
  auto pairAnswer = [](const CloudTokens& t) {
    return jsonResponse(
        200,
        json::Value::Object()
            .Set("access_token", t.access)
            .Set("refresh_token", t.refresh)
            .Set("expires_at", base::Time::SystemNow().Add(base::Hour).Format(base::kRFC3339)));
  };
  if (path == "/auth/login" || path == "/auth/device/login") {
    // Until credentials are set, any email and password will do. They are checked before
    // device_id, so a wrong password without a device gives 401 and not 422.
    if (credentials_ && (bodyField(req.body, "email") != credentials_->first ||
                         bodyField(req.body, "password") != credentials_->second)) {
      return detail(401, "invalid email or password");
    }
    if (path == "/auth/device/login" && bodyField(req.body, "device_id").empty()) {
      return detail(422, "device_id is required");
    }
    return pairAnswer(issueLocked());
  }
  if (path == "/auth/refresh") {
    const std::string presented = bodyField(req.body, "refresh_token");
    // Each refresh token works once, since success replaces it: presenting refresh-1 yields
    // refresh-2, and refresh-1 is then refused. The empty test matters after a logout, when the
    // stored token is empty and would equal a missing field.
    if (refuse_refresh_ || presented.empty() || presented != tokens_.refresh) {
      return detail(401, "invalid refresh token");
    }
    ++rotations_;
    return pairAnswer(issueLocked());
  }
  if (path == "/auth/logout") {
    // Ends only the refresh token; the access token still passes. A token that does not match also
    // gets 200, so logging out twice is no error.
    if (!tokens_.refresh.empty() && bodyField(req.body, "refresh_token") == tokens_.refresh) {
      tokens_.refresh.clear();
    }
    return jsonResponse(200, json::Value::Object());
  }
  return detail(404, "not found");
}

// Checks the token, then set answers, then the built-in reads, the reports and the relay. One lock
// covers the whole request, so each answer comes from a single consistent state.
net::Response FakeCloud::serveAPI(const net::HandlerContext& hc, const net::Request& req) {
  const std::string& path = hc.Path();
  // A query that does not parse is treated as no query, so the defaults below apply.
  const net::Values q = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
  std::lock_guard lock(mu_);

  const std::string bearer = req.headers.Get("Authorization");
  // The empty test is needed before any login, when a bare "Bearer " header would otherwise match
  // an empty token.
  if (tokens_.access.empty() || access_expired_ || bearer != "Bearer " + tokens_.access) {
    return detail(401, "invalid or expired token");
  }
  if (auto it = answers_.find({req.method, path}); it != answers_.end()) {
    return it->second.AsResponse();
  }

  if (req.method == "GET") {
    if (path == "/api/v1/fleet/agents") {
      // The total counts the whole list and not the page: 150 agents under the default limit give
      // 100 items and a total of 150.
      return jsonResponse(200, json::Value::Object()
                                   .Set("agents", slice(agents_, 0, queryInt(q, "limit", 100)))
                                   .Set("total", agents_.Size()));
    }
    if (path == "/api/v1/strategies") {
      return jsonResponse(
          200, json::Value::Object().Set("strategies",
                                         slice(strategies_, 0, queryInt(q, "per_page", 100))));
    }
    if (auto slug = segment(path, "/api/v1/fleet/agents/", "/signals")) {
      auto it = signals_.find(*slug);
      // An agent is known if it has a signals entry or its slug is in the agent list. A listed
      // agent without signals thus gets an empty page, and an unlisted one 404.
      bool known = it != signals_.end();
      for (const auto& a : agents_.Items()) {
        const json::Value* s = a.Get("slug");
        if (s != nullptr && s->StringView() == *slug) known = true;
      }
      if (!known) return detail(404, "agent not found");
      const json::Value all = it != signals_.end() ? it->second : json::Value::Array();
      int limit = queryInt(q, "limit", 25);
      // A limit of 0 or less means the default page here and not an empty one; the answer states
      // the limit and offset actually used.
      if (limit < 1) limit = 25;
      const int offset = std::max(0, queryInt(q, "offset", 0));
      return jsonResponse(200, json::Value::Object()
                                   .Set("items", slice(all, offset, limit))
                                   .Set("total", all.Size())
                                   .Set("limit", limit)
                                   .Set("offset", offset));
    }
    if (path == "/api/v1/signals") {
      json::Value out = json::Value::Array();
      const std::string status = q.Get("status");
      if (auto it = strategy_signals_.find(q.Get("strategy_id")); it != strategy_signals_.end()) {
        for (const auto& s : it->second.Items()) {
          const json::Value* st = s.Get("status");
          // Drops only signals whose status is text and differs; one with no status passes every
          // filter. Filtering comes before the page cut, so per_page counts matches.
          if (!status.empty() && st != nullptr && st->IsString() && st->StringView() != status) {
            continue;
          }
          out.Push(s);
        }
      }
      return jsonResponse(
          200, json::Value::Object().Set("signals", slice(out, 0, queryInt(q, "per_page", 25))));
    }
    if (path == "/api/v1/fleet/execution-config") {
      return jsonResponse(200, json::Value::Object()
                                   .Set("items", execution_config_)
                                   .Set("total", execution_config_.Size()));
    }
    if (auto slug = segment(path, "/api/v1/fleet/agents/", "/protection")) {
      auto it = protection_.find(*slug);
      // A slug without events gets an empty page with 200; unlike the signals route, this one does
      // not ask whether the agent exists.
      const json::Value all = it != protection_.end() ? it->second : json::Value::Array();
      const int limit = queryInt(q, "limit", 20);
      const int offset = std::max(0, queryInt(q, "offset", 0));
      return jsonResponse(200, json::Value::Object()
                                   .Set("items", slice(all, offset, limit))
                                   .Set("total", all.Size())
                                   .Set("limit", limit)
                                   .Set("offset", offset));
    }
    if (path == "/api/v1/users/me") return jsonResponse(200, profile_);
    if (path == "/api/v1/entitlements") return jsonResponse(200, entitlements_);
    if (auto it = market_.find(path); it != market_.end()) return jsonResponse(200, it->second);
  }
  if (req.method == "POST" && path == "/api/v1/entitlements/execution-authorization") {
    ++renewals_;
    return jsonResponse(200, json::Value::Object());
  }
  if (req.method == "POST") {
    // An empty result means the path is no report, and the request goes on to the relay; a refusal
    // such as 422 comes back as a response and ends here.
    if (auto r = serveReportLocked(path, req)) return std::move(*r);
  }
  if (auto r = serveRelayLocked(req, path, q)) return std::move(*r);
  return detail(404, "not found");
}

std::optional<net::Response> FakeCloud::serveReportLocked(const std::string& path,
                                                          const net::Request& req) {
  constexpr std::string_view kExec = "/api/v1/real-executions/";
  const auto equityOf = segment(path, "/api/v1/prop-firm/connections/", "/equity");
  // The list is exact, which lets the code below tell the reports apart by their last part alone.
  const bool exec = path == std::string(kExec) + "open" || path == std::string(kExec) + "update" ||
                    path == std::string(kExec) + "close" ||
                    path == std::string(kExec) + "failure" ||
                    path == std::string(kExec) + "positions/reconcile" ||
                    path == std::string(kExec) + "heartbeat";
  if (!exec && !equityOf) return std::nullopt;

  auto body = json::Parse(req.body);
  if (!body || !body->IsObject()) return detail(422, "invalid JSON body");

  if (equityOf) {
    // The time falls back to now when as_of is absent or malformed. It is cut to the minute in the
    // answer, so 10:05:42Z comes back as 10:05:00Z.
    base::Time at = base::Time::SystemNow();
    if (const json::Value* asOf = body->Get("as_of"); asOf != nullptr && asOf->IsString()) {
      if (auto t = base::ParseRFC3339(*asOf->StringView())) at = *t;
    }
    return jsonResponse(
        200, json::Value::Object()
                 .Set("accepted", true)
                 .Set("captured_at", at.UTC().Truncate(base::Minute).Format(base::kRFC3339))
                 .Set("evaluation_id", "eval-" + *equityOf));
  }
  auto text = [&body](std::string_view k) {
    const json::Value* v = body->Get(k);
    return v != nullptr && v->IsString() ? std::string(*v->StringView()) : std::string();
  };
  if (path.ends_with("/open")) {
    const std::string key = req.headers.Get("Idempotency-Key");
    const std::pair<std::string, std::string> order{text("connection_id"),
                                                    text("exchange_order_id")};
    std::string id;
    // Looks for an earlier record by idempotency key, then by connection and exchange order. Key
    // k1 with order 7 makes rec-1; k1 again, or a new key k2 with order 7, gives rec-1 too and
    // leaves opens_ at 1. With neither a key nor an order id, every request makes a new record.
    if (auto it = open_keys_.find(key); !key.empty() && it != open_keys_.end()) {
      id = it->second;
    } else if (auto o = open_orders_.find(order);
               !order.second.empty() && o != open_orders_.end()) {
      id = o->second;
    } else {
      id = base::Sprintf("rec-%d", ++opens_);
      if (!key.empty()) open_keys_.emplace(key, id);
      if (!order.second.empty()) open_orders_.emplace(order, id);
    }
    // A repeated open that arrives after the close says "closed", so the client can tell that the
    // record has already ended.
    return jsonResponse(200, json::Value::Object().Set("id", id).Set(
                                 "status", closed_records_.contains(id) ? "closed" : "open"));
  }
  if (path.ends_with("/update") || path.ends_with("/close")) {
    // The service applies a report once per idempotency key, as it does an open.
    const std::string key = req.headers.Get("Idempotency-Key");
    // Keys are kept per path, so the same key on an update and on a close counts for both. A
    // repeat returns here with the same 200 and leaves applied_ alone.
    if (!key.empty() && !applied_keys_[path].insert(key).second) {
      return jsonResponse(200, json::Value::Object());
    }
    ++applied_[path];
  }
  if (path.ends_with("/close")) {
    if (const std::string id = text("id"); !id.empty()) closed_records_.insert(id);
  }
  if (path.ends_with("/heartbeat")) {
    return jsonResponse(200, json::Value::Object().Set("accepted", true));
  }
  // Failure and reconcile reports end here with the updates and closes just applied; those two
  // leave no state behind.
  return jsonResponse(200, json::Value::Object());
}

// ---- the relay mailbox ----

std::string FakeCloud::RelayRegisterPair(std::string device_id, std::string phone_ecdh_pub,
                                         std::string phone_ecdsa_pub, std::string proof,
                                         std::string label) {
  std::lock_guard lock(mu_);
  // Pairs and commands draw on one counter, so pair-1 may be followed by cmd-2.
  std::string id = base::Sprintf("pair-%d", ++relay_ids_);
  relay_pairs_.push_back({.id = id,
                          .device = std::move(device_id),
                          .ecdhPub = std::move(phone_ecdh_pub),
                          .ecdsaPub = std::move(phone_ecdsa_pub),
                          .proof = std::move(proof),
                          .status = "pending",
                          .label = std::move(label),
                          .created = base::Time::SystemNow().Truncate(base::Second)});
  return id;
}

std::optional<std::string> FakeCloud::RelayPairStatus(std::string_view pair_id) const {
  std::lock_guard lock(mu_);
  for (const relayPair& p : relay_pairs_) {
    if (p.id == pair_id) return p.status;
  }
  return std::nullopt;
}

void FakeCloud::RelaySetPairStatus(std::string_view pair_id, std::string status) {
  std::lock_guard lock(mu_);
  for (relayPair& p : relay_pairs_) {
    if (p.id == pair_id) p.status = status;
  }
}

// Commands already queued for the pair stay and are still handed out.
void FakeCloud::RelayRemovePair(std::string_view pair_id) {
  std::lock_guard lock(mu_);
  std::erase_if(relay_pairs_, [&](const relayPair& p) { return p.id == pair_id; });
}

// The pair id is stored unchecked, so a test can send a command for a pairing the mailbox does not
// hold.
std::string FakeCloud::RelayEnqueueCommand(std::string device, std::string_view pair_id,
                                           std::string ciphertext, std::string signature) {
  std::lock_guard lock(mu_);
  std::string id = base::Sprintf("cmd-%d", ++relay_ids_);
  relay_commands_.push_back({.id = id,
                             .pair = std::string(pair_id),
                             .device = std::move(device),
                             .ciphertext = std::move(ciphertext),
                             .signature = std::move(signature),
                             .created = base::Time::SystemNow()});
  return id;
}

std::optional<std::string> FakeCloud::RelayResult(std::string_view envelope_id) const {
  std::lock_guard lock(mu_);
  auto it = relay_results_.find(std::string(envelope_id));
  if (it == relay_results_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeCloud::RelayResultCount() const {
  std::lock_guard lock(mu_);
  return relay_results_.size();
}

// Reopens the command for one more answer, and for delivery while unanswered commands are kept.
// The post count remains, so a second accepted answer brings it to 2.
void FakeCloud::RelayDropResult(std::string_view envelope_id) {
  std::lock_guard lock(mu_);
  relay_results_.erase(std::string(envelope_id));
}

// Counts accepted answers only; one refused because a result is held is not included.
int FakeCloud::RelayResultPosts(std::string_view envelope_id) const {
  std::lock_guard lock(mu_);
  auto it = relay_posts_.find(std::string(envelope_id));
  return it == relay_posts_.end() ? 0 : it->second;
}

void FakeCloud::RelayKeepUnanswered(bool keep) {
  std::lock_guard lock(mu_);
  relay_keep_unanswered_ = keep;
}

// True once a poll has listed the command, whether or not an answer followed.
bool FakeCloud::RelayDelivered(std::string_view envelope_id) const {
  std::lock_guard lock(mu_);
  for (const relayEnvelope& c : relay_commands_) {
    if (c.id == envelope_id) return c.delivered;
  }
  return false;
}

// Runs after the token check with mu_ held. An empty result, for a path or method it does not
// serve, becomes the caller's 404.
std::optional<net::Response> FakeCloud::serveRelayLocked(const net::Request& req,
                                                         const std::string& path,
                                                         const net::Values& query) {
  constexpr std::string_view kRelay = "/api/v1/desktop-relay/";
  if (!path.starts_with(kRelay)) return std::nullopt;
  const auto b64 = [](std::string_view raw) {
    return base::base64::StdEncoding.EncodeToString(raw);
  };
  // Refusals of the mailbox travel as 200 with accepted false and a reason, so a client has to
  // read the body and not just the status.
  const auto ack = [](bool accepted, std::string_view reason) {
    json::Value v = json::Value::Object().Set("accepted", accepted);
    if (!reason.empty()) v.Set("reason", std::string(reason));
    return jsonResponse(200, v);
  };
  const auto pairsOf = [&](bool pending_only) {
    json::Value items = json::Value::Array();
    const std::string device = query.Get("device_id");
    for (const relayPair& p : relay_pairs_) {
      if (p.device != device || (pending_only && !base::EqualFold(p.status, "pending"))) continue;
      json::Value v = json::Value::Object()
                          .Set("id", p.id)
                          .Set("device_id", p.device)
                          .Set("phone_ecdh_pub", b64(p.ecdhPub))
                          .Set("phone_ecdsa_pub", b64(p.ecdsaPub))
                          .Set("proof", b64(p.proof))
                          .Set("status", p.status)
                          .Set("created_at", p.created.UTC().Format(base::kRFC3339));
      if (!p.label.empty()) v.Set("label", p.label);
      items.Push(std::move(v));
    }
    // The size is read first because the next line moves items away.
    const auto n = items.Size();
    return jsonResponse(200, json::Value::Object().Set("pairs", std::move(items)).Set("total", n));
  };

  if (req.method == "GET" && path == "/api/v1/desktop-relay/pairs") return pairsOf(false);
  if (req.method == "GET" && path == "/api/v1/desktop-relay/pair/pending") return pairsOf(true);
  if (req.method == "GET" && path == "/api/v1/desktop-relay/commands") {
    json::Value items = json::Value::Array();
    for (relayEnvelope& c : relay_commands_) {
      // A command is normally listed by one poll only. With relay_keep_unanswered_ on, it is
      // listed again at each poll until a result for it is held.
      const bool waiting =
          !c.delivered || (relay_keep_unanswered_ && !relay_results_.contains(c.id));
      if (!waiting || c.device != query.Get("device_id")) continue;
      c.delivered = true;
      items.Push(
          json::Value::Object()
              .Set("id", c.id)
              .Set("pair_id", c.pair)
              .Set("ciphertext", b64(c.ciphertext))
              .Set("signature", b64(c.signature))
              .Set("created_at", c.created.UTC().Format(base::kRFC3339Nano))
              .Set("expires_at", c.created.Add(base::Minute).UTC().Format(base::kRFC3339Nano)));
    }
    const auto n = items.Size();
    return jsonResponse(200,
                        json::Value::Object().Set("commands", std::move(items)).Set("total", n));
  }
  if (req.method == "POST" && path == "/api/v1/desktop-relay/pair/confirm") {
    const std::string device = bodyField(req.body, "device_id");
    const std::string id = bodyField(req.body, "pair_id");
    for (relayPair& p : relay_pairs_) {
      if (p.id != id || p.device != device) continue;
      // Confirming makes the pair active, so a second confirm of the same pair is refused here.
      if (!base::EqualFold(p.status, "pending")) return ack(false, "pairing is not pending");
      p.status = "active";
      return ack(true, "");
    }
    return ack(false, "unknown pairing");
  }
  if (req.method == "DELETE") {
    // With an empty suffix, whatever follows the prefix is the id, provided it holds no further
    // slash.
    if (auto id = segment(path, "/api/v1/desktop-relay/pair/", "")) {
      const auto before = relay_pairs_.size();
      std::erase_if(relay_pairs_, [&](const relayPair& p) { return p.id == *id; });
      return before != relay_pairs_.size() ? ack(true, "") : ack(false, "unknown pairing");
    }
  }
  if (req.method == "POST") {
    if (auto id = segment(path, "/api/v1/desktop-relay/commands/", "/result")) {
      auto body = json::Parse(req.body);
      const json::Value* sealed = body ? body->Get("result_ciphertext") : nullptr;
      // A missing field and a non-text one are turned into the same error as bad base64, so a
      // single check covers all three.
      auto raw = sealed != nullptr && sealed->IsString()
                     ? base::base64::StdEncoding.DecodeString(*sealed->StringView())
                     : base::Result<std::string>(base::Unexpected(base::NewError("absent")));
      if (!raw) return detail(422, "result_ciphertext must be base64");
      // A command has one answer: the phone may already have read the one held.
      if (relay_results_.contains(*id)) return ack(false, kRelayResultHeld);
      // Stored decoded, so RelayResult returns raw bytes. Nothing checks that the command exists,
      // and a result under an unknown id is held as well.
      relay_results_[*id] = std::move(*raw);
      ++relay_posts_[*id];
      return ack(true, "");
    }
  }
  return std::nullopt;
}

}  // namespace zelvor::testing
