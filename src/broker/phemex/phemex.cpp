#include "broker/phemex/phemex.h"

#include <cctype>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "observability/observability.h"
#include "symbolutil/symbolutil.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
constexpr base::Duration kExpiryAhead = base::Second * 60;
constexpr int kRateLimitTries = 5;

struct phemexEnvelope {
  std::int64_t Code = 0;
  std::string Msg;
  json::RawMessage Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &phemexEnvelope::Code),
                                                      json::Field("msg", &phemexEnvelope::Msg),
                                                      json::Field("data", &phemexEnvelope::Data));
};

struct productsData {
  std::vector<PhemexProduct> PerpProductsV2;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("perpProductsV2", &productsData::PerpProductsV2));
};

struct productsEnvelope {
  std::int64_t Code = 0;
  std::string Msg;
  productsData Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &productsEnvelope::Code),
                                                      json::Field("msg", &productsEnvelope::Msg),
                                                      json::Field("data", &productsEnvelope::Data));
};

bool isRateLimit(const base::Error& err) {
  const std::string text = err.Text();
  return text.find("39995") != std::string::npos || text.find("Too many") != std::string::npos;
}

}  // namespace

PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](PhemexConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

PhemexOption withPhemexClock(const ReadbackClock* clock) {
  return [clock](PhemexConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::unique_ptr<PhemexConnector> NewPhemexConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool isTestnet,
                                                    std::initializer_list<PhemexOption> opts) {
  std::unique_ptr<PhemexConnector> c(new PhemexConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->baseURL_ = std::move(baseURL);
  c->isTestnet_ = isTestnet;
  c->client_ = NewVenueHTTPClient(kClientTimeout);
  c->fillReadback_ = FillReadback{
      .Venue = "phemex", .Attempts = 3, .Pause = base::Second * 5, .Budget = base::Second * 25};
  c->cancelVerify_ = CancelVerify{.attempts = 10, .pause = base::Millisecond * 300};
  c->clock_ = &RealReadbackClock();
  for (const PhemexOption& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

ConnectorCapabilities PhemexConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

std::string PhemexConnector::signRequest(std::string_view path, std::string_view query,
                                         std::string_view body, std::int64_t expiry) const {
  std::string text;
  text.reserve(path.size() + query.size() + 20 + body.size());
  text.append(path).append(query).append(std::to_string(expiry)).append(body);
  return base::hex::EncodeToString(base::HmacSha256(apiSecret_, text));
}

base::Result<std::string> PhemexConnector::doRequest(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view query,
                                                     const std::optional<std::string>& body) const {
  const std::int64_t expiry = VenueNow().Add(kExpiryAhead).Unix();

  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  if (body.has_value()) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("x-phemex-access-token", apiKey_);
  req.headers.Set("x-phemex-request-expiry", std::to_string(expiry));
  req.headers.Set("x-phemex-request-signature",
                  signRequest(path, query, body.has_value() ? *body : "", expiry));

  // The client reads the whole answer before it returns, so a body that cannot be read
  // surfaces here as a failed send.
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("request failed: %w", resp.error()));

  if (resp->status >= 400) {
    return base::Unexpected(base::Errorf("API error: %d - %s", resp->status, resp->body));
  }
  base::Result<phemexEnvelope> env = json::Unmarshal<phemexEnvelope>(resp->body);
  if (!env) return base::Unexpected(base::Errorf("failed to parse response: %w", env.error()));
  if (env->Code != 0) {
    return base::Unexpected(base::Errorf("API error code %d: %s", env->Code, env->Msg));
  }
  return env->Data.Text();
}

base::Result<std::string> PhemexConnector::doRequestWithRetry(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::string_view query, const std::optional<std::string>& body) const {
  base::Error last;
  for (int attempt = 1; attempt <= kRateLimitTries; ++attempt) {
    base::Result<std::string> r = doRequest(ctx, method, path, query, body);
    if (r) return r;
    if (!isRateLimit(r.error())) return r;
    last = r.error();
    observability::RecordBrokerRateLimit("phemex");
    base::Logf("[PHEMEX] rate limit hit (attempt %d/5): %s %s", attempt, method, path);
    if (auto waited = clock_->Sleep(ctx, base::Second * (std::int64_t{1} << (attempt - 1)));
        !waited) {
      return base::Unexpected(waited.error());
    }
  }
  return base::Unexpected(last);
}

base::Result<void> PhemexConnector::Ping(const base::Context& ctx) const {
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/public/products";
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(u.error());
  }
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  return {};
}

base::Result<PhemexProduct> PhemexConnector::Product(const base::Context& ctx,
                                                     std::string_view symbol) const {
  const std::string sym = normalizePhemexSymbol(symbol);
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/public/products";
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(u.error());
  }
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 400) {
    return base::Unexpected(base::Errorf("API error: %d - %s", resp->status, resp->body));
  }
  base::Result<productsEnvelope> env = json::Unmarshal<productsEnvelope>(resp->body);
  if (!env) return base::Unexpected(base::Errorf("failed to parse products: %w", env.error()));
  for (const PhemexProduct& p : env->Data.PerpProductsV2) {
    if (p.Symbol == sym) return p;
  }
  return base::Unexpected(base::Errorf("%s is not in /public/products perpProductsV2", sym));
}

std::string normalizePhemexSymbol(std::string_view symbol) {
  const std::string s = base::ToUpper(base::TrimSpace(symbol));
  // The multiplier prefix: "U", one or more digits, then at least one more character. The
  // digit run gives back its last digit when nothing else follows it.
  std::string prefix;
  std::string rest = s;
  if (s.size() >= 3 && s[0] == 'U') {
    std::size_t n = 0;
    while (1 + n < s.size() && std::isdigit(static_cast<unsigned char>(s[1 + n])) != 0) ++n;
    if (n > 0 && 1 + n == s.size()) --n;
    if (n > 0) {
      prefix = "u" + s.substr(1, n);
      rest = s.substr(1 + n);
    }
  }
  auto endsWith = [&](std::string_view suffix) {
    return rest.size() >= suffix.size() &&
           std::string_view(rest).substr(rest.size() - suffix.size()) == suffix;
  };
  if (symbolutil::IsOptionsInstrument(rest) || endsWith("USDT") || !endsWith("USD")) {
    return prefix + rest;
  }
  return prefix + rest + "T";
}

std::string phemexTitleCase(std::string_view word) {
  if (word.empty()) return "";
  std::string out = base::ToLower(word.substr(1));
  out.insert(out.begin(),
             static_cast<char>(std::toupper(static_cast<unsigned char>(word.front()))));
  return out;
}

std::string formatPhemexNumber(double number) {
  std::string text = base::FormatFloat(number, 'f', -1, 64);
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

double parsePhemexNumber(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return 0;
    }
  }
  if (digits == 0) return 0;
  // The syntax is checked above, so only a magnitude beyond double's range can fail here.
  base::Result<double> v = base::ParseFloat(s);
  if (!v) return 0;
  return *v;
}

}  // namespace zelvor::broker::phemex
