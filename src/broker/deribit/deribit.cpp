#include "broker/deribit/deribit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 20;
constexpr std::size_t kMaxAPIBody = 8 * 1024 * 1024;
constexpr std::size_t kMaxAuthBody = 1024 * 1024;
constexpr std::size_t kQuotedBodyLimit = 256;

struct deribitErrorObject {
  int Code = 0;
  std::string Message;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &deribitErrorObject::Code),
                      json::Field("message", &deribitErrorObject::Message));
};

struct deribitEnvelope {
  json::RawMessage Result;
  std::optional<deribitErrorObject> Error;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("result", &deribitEnvelope::Result),
                      json::Field("error", &deribitEnvelope::Error));
};

struct deribitAuthResult {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("access_token", &deribitAuthResult::AccessToken),
                      json::Field("expires_in", &deribitAuthResult::ExpiresIn));
};

// Keys in ascending byte order, escaped as in an HTML form.
std::string encodeQuery(const DeribitConnector::Params& params) {
  net::Values v;
  for (const auto& [k, val] : params) v.Add(k, val);
  return v.Encode();
}

// The methods that place or cancel an order: never resent, and their lost answers leave the
// outcome unknown.
bool isOrderMethod(std::string_view path) {
  return path == "/api/v2/private/buy" || path == "/api/v2/private/sell" ||
         path == "/api/v2/private/cancel";
}

// A transport that ignores a request's own body limit (a fake, a replayer) holds the whole
// answer already; it is refused all the same, so that every transport gives one behaviour.
base::Error tooLarge(std::size_t limit) {
  return base::Errorf("%w (limit %d bytes)", net::ErrResponseBodyTooLarge, limit);
}

// A transport failure of the token request with the request's URL cut before its "?", so that
// neither the client id nor the secret reaches a failure text or a log. Any credential still
// left (in another spelling) is masked as well.
base::Error withoutAuthQuery(const base::Error& err, const std::string& url,
                             const std::string& clientID, const std::string& clientSecret) {
  std::string text = err.Text();
  const std::string bare = url.substr(0, url.find('?'));
  bool changed = false;
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
      changed = true;
    }
  };
  replaceAll(url, bare);
  replaceAll(url.substr(bare.size()), "");
  replaceAll(clientSecret, "[redacted]");
  replaceAll(net::QueryEscape(clientSecret), "[redacted]");
  replaceAll(clientID, "[redacted]");
  replaceAll(net::QueryEscape(clientID), "[redacted]");
  if (!changed) return err;
  return base::NewError(text);
}

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

}  // namespace

std::string formatDeribitFloat(double v) {
  std::string s = base::Sprintf("%.8f", v);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

std::string truncateForError(std::string_view body) {
  if (body.size() > kQuotedBodyLimit) {
    return std::string(base::TrimSpace(body.substr(0, kQuotedBodyLimit))) + "...";
  }
  return std::string(base::TrimSpace(body));
}

base::Error deribitHTTPError(int status, std::string_view body) {
  if (status == 429) {
    return base::Errorf("deribit: HTTP %d: %s: %w", status, body, ErrDeribitRateLimited);
  }
  if (status == 401 || status == 403) {
    return base::Errorf("deribit: HTTP %d: %s: %w", status, body, ErrDeribitAuth);
  }
  if (status >= 500) {
    return base::Errorf("deribit: HTTP %d: %s: %w", status, body, ErrDeribitTransient);
  }
  return base::Errorf("deribit: HTTP %d: %s", status, body);
}

base::Error deribitAPIError(int code, std::string_view message) {
  switch (code) {
    case deribitCodeUnauthorized:
    case deribitCodeInvalidToken:
    case deribitCodeInsufficientScope:
      return base::Errorf("deribit: API error %d: %s: %w", code, message, ErrDeribitAuth);
    case deribitCodeAccountSuspended:
      return base::Errorf("deribit: API error %d: %s: %w", code, message, ErrDeribitSuspended);
    default:
      return base::Errorf("deribit: API error %d: %s", code, message);
  }
}

bool deribitCodeOutcomeOpen(int code) {
  return code == deribitCodeTimedOut || code == deribitCodeTemporarilyUnavailable ||
         code == deribitCodeInternalServerError || code == deribitCodeJSONRPCInternalError;
}

std::optional<std::string> DeribitLoopbackBaseURL(std::string_view text) {
  base::Result<net::Url> u = net::Url::Parse(base::TrimSpace(text));
  if (!u) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  if (u->host.empty() || u->user.has_value()) return std::nullopt;
  if (!isLoopbackIP(u->Hostname())) return std::nullopt;
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + u->host + path;
}

bool isDeribitOwnHost(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return base::EqualFold(t, kDeribitLiveBaseURL) || base::EqualFold(t, kDeribitTestBaseURL);
}

DeribitOptionFn WithDeribitHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](DeribitConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

DeribitOptionFn WithDeribitBaseURL(std::string url) {
  return [url = std::move(url)](DeribitConnector& c) {
    if (std::optional<std::string> u = DeribitLoopbackBaseURL(url)) c.baseURL_ = *u;
  };
}

DeribitOptionFn withDeribitSleep(base::SleepFunc sleep) {
  return [sleep = std::move(sleep)](DeribitConnector& c) { c.sleep_ = sleep; };
}

std::shared_ptr<DeribitConnector> NewDeribitConnector(std::string clientID,
                                                      std::string clientSecret, bool testnet,
                                                      const std::vector<DeribitOptionFn>& options) {
  std::shared_ptr<DeribitConnector> c(new DeribitConnector());
  c->clientID_ = std::move(clientID);
  c->clientSecret_ = std::move(clientSecret);
  c->testnet_ = testnet;
  c->baseURL_ = std::string(testnet ? kDeribitTestBaseURL : kDeribitLiveBaseURL);
  c->client_ = NewVenueHTTPClient(kClientTimeout);
  c->settlementCurrency_ = "BTC";
  for (const DeribitOptionFn& option : options) {
    if (option) option(*c);
  }
  return c;
}

ConnectorCapabilities DeribitConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = false,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "options",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false,
                               .OrdersLapseAfter = kDeribitOrderValidFor};
}

base::Result<void> DeribitConnector::Ping(const base::Context& ctx) {
  return call(ctx, "/api/v2/public/get_time", {}, false, nullptr);
}

base::Result<void> DeribitConnector::ValidateCredentials(const base::Context& ctx) {
  base::Result<std::string> t = token(ctx);
  if (!t) return base::Unexpected(t.error());
  return {};
}

void DeribitConnector::SetBaseURLForTest(std::string url) { baseURL_ = std::move(url); }

void DeribitConnector::SetTokenForTest(std::string token) {
  std::lock_guard lock(mu_);
  accessToken_ = std::move(token);
  tokenExp_ = timeutil::Now().Add(base::Hour);
}

base::Result<void> DeribitConnector::call(const base::Context& ctx, std::string_view path,
                                          const Params& params, bool isPrivate,
                                          const ResultDecoder& dst) {
  base::Result<void> r = callOnce(ctx, path, params, isPrivate, dst);
  if (r || !isPrivate || !base::Is(r.error(), ErrDeribitAuth)) return r;
  invalidateToken();
  return callOnce(ctx, path, params, isPrivate, dst);
}

base::Result<void> DeribitConnector::callOnce(const base::Context& ctx, std::string_view path,
                                              const Params& params, bool isPrivate,
                                              const ResultDecoder& dst) {
  const bool order = isOrderMethod(path);
  // Only an order's own failure may say that the venue might hold it; a read that lost its
  // answer says nothing about any order.
  auto fail = [order](base::Error err) -> base::Result<void> {
    return base::Unexpected(order ? std::move(err) : net::WithoutOutcomeUnknown(err));
  };
  auto unknown = [order](base::Error err) -> base::Result<void> {
    return base::Unexpected(order ? net::WithOutcomeUnknown(err) : std::move(err));
  };
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  if (!params.empty()) req.url += "?" + encodeQuery(params);
  req.no_resend = order;
  req.max_response_body_bytes = kMaxAPIBody;
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("deribit: new request: %w", u.error()));
  }
  if (isPrivate) {
    base::Result<std::string> t = token(ctx);
    if (!t) return base::Unexpected(net::WithoutOutcomeUnknown(t.error()));
    req.headers.Set("Authorization", "Bearer " + *t);
  }
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    if (base::Is(resp.error(), net::ErrResponseBodyTooLarge)) {
      return unknown(base::Errorf("deribit: read body: %w: %w", resp.error(), ErrDeribitTransient));
    }
    return fail(base::Errorf("deribit: request failed: %w: %w", resp.error(), ErrDeribitTransient));
  }
  if (resp->body.size() > kMaxAPIBody) {
    return unknown(
        base::Errorf("deribit: read body: %w: %w", tooLarge(kMaxAPIBody), ErrDeribitTransient));
  }
  const std::string& body = resp->body;
  if (resp->status != 200) {
    base::Error err = deribitHTTPError(resp->status, truncateForError(body));
    if (resp->status >= 500) return unknown(std::move(err));
    return base::Unexpected(std::move(err));
  }
  base::Result<deribitEnvelope> env = json::Unmarshal<deribitEnvelope>(body);
  if (!env) return unknown(base::Errorf("deribit: decode envelope: %w", env.error()));
  if (env->Error) {
    base::Error err = deribitAPIError(env->Error->Code, env->Error->Message);
    if (deribitCodeOutcomeOpen(env->Error->Code)) return unknown(std::move(err));
    return base::Unexpected(std::move(err));
  }
  if (dst) {
    if (base::Result<void> d = dst(env->Result.Text()); !d) {
      return unknown(base::Errorf("deribit: decode result: %w", d.error()));
    }
  }
  return {};
}

std::optional<std::string> DeribitConnector::cachedToken() {
  std::lock_guard lock(mu_);
  if (!accessToken_.empty() && tokenExp_.After(timeutil::Now().Add(deribitTokenSkew))) {
    return accessToken_;
  }
  return std::nullopt;
}

void DeribitConnector::invalidateToken() {
  std::lock_guard lock(mu_);
  accessToken_.clear();
  tokenExp_ = base::Time();
}

base::Result<std::string> DeribitConnector::token(const base::Context& ctx) {
  if (std::optional<std::string> t = cachedToken()) return *t;
  std::lock_guard refresh(refreshMu_);
  if (std::optional<std::string> t = cachedToken()) return *t;
  return fetchToken(ctx);
}

base::Result<std::string> DeribitConnector::fetchToken(const base::Context& ctx) {
  if (clientID_.empty() || clientSecret_.empty()) {
    return base::Unexpected(
        base::Errorf("deribit: missing client credentials: %w", ErrDeribitAuth));
  }
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/api/v2/public/auth?" +
            encodeQuery({{"client_id", clientID_},
                         {"client_secret", clientSecret_},
                         {"grant_type", "client_credentials"}});
  req.max_response_body_bytes = kMaxAuthBody;
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(
        base::Errorf("deribit: auth request: %w",
                     withoutAuthQuery(u.error(), req.url, clientID_, clientSecret_)));
  }
  const std::string url = req.url;
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    base::Error err = withoutAuthQuery(resp.error(), url, clientID_, clientSecret_);
    if (base::Is(resp.error(), net::ErrResponseBodyTooLarge)) {
      return base::Unexpected(base::Errorf("deribit: auth read: %w", err));
    }
    return base::Unexpected(base::Errorf("deribit: auth failed: %w", err));
  }
  if (resp->body.size() > kMaxAuthBody) {
    return base::Unexpected(base::Errorf("deribit: auth read: %w", tooLarge(kMaxAuthBody)));
  }
  const std::string& body = resp->body;
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("deribit: auth: %w", deribitHTTPError(resp->status, truncateForError(body))));
  }
  base::Result<deribitEnvelope> env = json::Unmarshal<deribitEnvelope>(body);
  if (!env) return base::Unexpected(base::Errorf("deribit: auth decode: %w", env.error()));
  if (env->Error) {
    return base::Unexpected(
        base::Errorf("deribit: auth: %w", deribitAPIError(env->Error->Code, env->Error->Message)));
  }
  base::Result<deribitAuthResult> res = json::Unmarshal<deribitAuthResult>(env->Result.Text());
  if (!res) return base::Unexpected(base::Errorf("deribit: auth result: %w", res.error()));
  if (res->AccessToken.empty()) {
    return base::Unexpected(base::NewError("deribit: auth returned an empty token"));
  }
  std::lock_guard lock(mu_);
  accessToken_ = res->AccessToken;
  tokenExp_ = timeutil::Now().Add(base::Second * res->ExpiresIn);
  return accessToken_;
}

}  // namespace zelvor::broker::deribit
