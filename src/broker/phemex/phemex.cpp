/*
 * Signs and sends requests to the Phemex REST API, sorts its answers into data, refusals and
 * unknown outcomes, and turns symbols and numbers into the venue's spelling. Signed calls end in
 * exchange, which makes one attempt; retrying wraps it and repeats rate-limited attempts alone. An
 * order flag travels down that path, so that a failure which may have left an order standing is
 * marked as unknown. Ping and Product read the public product list without a signature. The
 * connector comes from NewPhemexConnector, which sets defaults first and applies options over
 * them.
 */
#include "broker/phemex/phemex.h"
#include "broker/pace.h"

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
#include "net/outcome.h"
#include "net/url.h"
#include "observability/observability.h"
#include "symbolutil/symbolutil.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
// A signed request is valid until this long after the venue's current time, which leaves room for
// transit and a small clock difference.
constexpr base::Duration kExpiryAhead = base::Second * 60;
// Counts the first send too, so at most two repeats follow. The log text in retrying spells the
// same number out.
constexpr int kRateLimitTries = 3;

// Wraps each signed answer. Data stays raw JSON, so callers can parse their own shape from it and
// a refusal can be judged before its data is understood.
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

// The product list is parsed in one pass with its rows typed, because Product does not go through
// exchange.
struct productsEnvelope {
  std::int64_t Code = 0;
  std::string Msg;
  productsData Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &productsEnvelope::Code),
                                                      json::Field("msg", &productsEnvelope::Msg),
                                                      json::Field("data", &productsEnvelope::Data));
};

// Judged by the answer's own status and code, never by the text of its body: a 5xx answer
// that quotes a price of 39995.5 is no rate limit.
bool isRateLimit(const base::Error& err) {
  // The pointer is null for errors that are not the venue's, such as a failed send, and those do
  // not count as a rate limit.
  const PhemexAPIError* api = base::As<PhemexAPIError>(err);
  return api != nullptr && api->RateLimited();
}

// OM_DUPLICATE_ORDERID: the client order id is taken, so an order under it may stand.
constexpr std::int64_t kDuplicateOrderID = 10001;

}  // namespace

std::string PhemexAPIError::Text() const {
  // An HTTP failure shows the raw body, as in "API error: 502 - bad gateway", since it may not be
  // JSON at all. A refusal inside a successful HTTP answer has no Body set and shows its code and
  // message.
  if (Status >= 400) return base::Sprintf("API error: %d - %s", Status, Body);
  return base::Sprintf("API error code %d: %s", Code, Msg);
}

bool PhemexAPIError::RateLimited() const {
  // The limit can arrive as an HTTP status, as a code in the envelope or in the envelope's
  // message. Msg is filled from parsed JSON only, so an unparsable body can match by status alone.
  return Status == 429 || Code == 39995 || Msg.find("Too many") != std::string::npos;
}

// A null client leaves the default in place. A given one is wrapped by RefusingRedirects before
// use.
PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](PhemexConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

// The clock is borrowed, so it must outlive the connector; null keeps the real one. Replacing it
// lets the pauses between tries pass without real waiting.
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
  c->baseURL_ = TrimBaseURL(std::move(baseURL));
  c->isTestnet_ = isTestnet;
  c->client_ = NewVenueHTTPClient(kClientTimeout);
  c->fillReadback_ = FillReadback{
      .Venue = "phemex", .Attempts = 3, .Pause = base::Second, .Budget = kMaxReadbackWait};
  // Ten looks 300 ms apart bound the pauses to about three seconds.
  c->cancelVerify_ = CancelVerify{.attempts = 10, .pause = base::Millisecond * 300};
  c->clock_ = &RealReadbackClock();
  // Options run last so that they override the defaults above; an empty one is skipped, as calling
  // it would throw.
  for (const PhemexOption& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

// The answer is fixed and depends on neither the account nor the testnet flag.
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

// The signed text is path, query, expiry and body joined without separators, and the query comes
// without its "?". For path /g-orders, no query, expiry 1700000060 and body {"a":1} it is
// /g-orders1700000060{"a":1}. The result is the hex HMAC-SHA256 of that text under the API secret.
// Changing the order or adding a separator makes the venue refuse the signature.
std::string PhemexConnector::signRequest(std::string_view path, std::string_view query,
                                         std::string_view body, std::int64_t expiry) const {
  std::string text;
  // 20 characters hold any 64-bit integer, sign included.
  text.reserve(path.size() + query.size() + 20 + body.size());
  text.append(path).append(query).append(std::to_string(expiry)).append(body);
  return base::hex::EncodeToString(base::HmacSha256(apiSecret_, text));
}

// One attempt without a retry. With the order flag off, a failed answer is not marked as an
// unknown outcome here.
base::Result<std::string> PhemexConnector::doRequest(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view query,
                                                     const std::optional<std::string>& body) const {
  return exchange(ctx, method, path, query, body, false);
}

// Makes one signed attempt and returns the raw JSON text of the envelope's data. Both the HTTP
// status and the envelope's code must be good, because the venue also refuses orders inside a 200
// answer. The order flag changes only how failures are marked, not what is sent.
base::Result<std::string> PhemexConnector::exchange(const base::Context& ctx,
                                                    std::string_view method, std::string_view path,
                                                    std::string_view query,
                                                    const std::optional<std::string>& body,
                                                    bool order) const {
  // Computed for each attempt, so a retry after a pause carries a fresh expiry and signature.
  const std::int64_t expiry = VenueNow().Add(kExpiryAhead).Unix();

  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  // The parsed URL is thrown away; this only turns a malformed address into an error before
  // sending.
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  // An absent body and an empty one differ: an empty string still sets the content type.
  if (body.has_value()) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("x-phemex-access-token", apiKey_);
  req.headers.Set("x-phemex-request-expiry", std::to_string(expiry));
  // The same path, query, body and expiry must go into the signature as into the request; a
  // difference in any one breaks it.
  req.headers.Set("x-phemex-request-signature",
                  signRequest(path, query, body.has_value() ? *body : "", expiry));

  // The client reads the whole answer before it returns, so a body that cannot be read
  // surfaces here as a failed send.
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  // The cause stays wrapped, so whatever the client attached to it can still be tested. No order
  // mark is added at this point.
  if (!resp) return base::Unexpected(base::Errorf("request failed: %w", resp.error()));

  // Parsed before the status is looked at, so that a 4xx or 5xx answer with a JSON body still
  // yields its code and message.
  base::Result<phemexEnvelope> env = json::Unmarshal<phemexEnvelope>(resp->body);
  // For an order: a 5xx came from the venue or a gateway after the request went out, and an
  // accepted answer that cannot be read carries the verdict nobody saw.
  auto failed = [&](base::Error err, bool unknown) {
    if (order && unknown) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(std::move(err));
  };
  if (resp->status >= 400) {
    PhemexAPIError refused{.Status = resp->status, .Body = resp->body};
    if (env) {
      refused.Code = env->Code;
      refused.Msg = env->Msg;
    }
    // A 4xx is a clear refusal. A 5xx leaves an order's fate open, unless it is a rate limit: that
    // one means nothing was taken, and marking it unknown would stop retrying from sending again.
    return failed(base::NewTypedError(refused), resp->status >= 500 && !refused.RateLimited());
  }
  if (!env) return failed(base::Errorf("failed to parse response: %w", env.error()), true);
  if (env->Code != 0) {
    PhemexAPIError refused{.Status = resp->status, .Code = env->Code, .Msg = env->Msg};
    // Code 11082 is a plain refusal with a known outcome; 10001 is not, since the order under that
    // id may be standing.
    return failed(base::NewTypedError(refused), env->Code == kDuplicateOrderID);
  }
  return env->Data.Text();
}

// Repeats on a rate limit with the order flag off, so it suits calls whose failure cannot leave an
// order behind.
base::Result<std::string> PhemexConnector::doRequestWithRetry(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::string_view query, const std::optional<std::string>& body) const {
  return retrying(ctx, method, path, query, body, false);
}

// Same retries with the order flag on. Calls that place an order belong here, or a lost verdict
// would look like a plain failure.
base::Result<std::string> PhemexConnector::doOrderRequest(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::string_view query, const std::optional<std::string>& body) const {
  return retrying(ctx, method, path, query, body, true);
}

// Repeats an attempt only while the venue reports a rate limit, up to kRateLimitTries sends.
// Success and other failures return at once, so an order whose fate is unknown is not sent twice.
base::Result<std::string> PhemexConnector::retrying(const base::Context& ctx,
                                                    std::string_view method, std::string_view path,
                                                    std::string_view query,
                                                    const std::optional<std::string>& body,
                                                    bool order) const {
  base::Error last;
  base::Duration waited;
  for (int attempt = 1; attempt <= kRateLimitTries; ++attempt) {
    base::Result<std::string> r = exchange(ctx, method, path, query, body, order);
    if (r) return r;
    // A rate limit is the venue's word that it took nothing; nothing else is sent again.
    if (!isRateLimit(r.error()) || net::IsOutcomeUnknown(r.error())) return r;
    // Kept so that running out of tries reports the venue's own error. The loop makes at least one
    // pass, so it is set by the time the final return reads it.
    last = r.error();
    observability::RecordBrokerRateLimit("phemex");
    base::Logf("[PHEMEX] rate limit hit (attempt %d/3): %s %s", attempt, method, path);
    // The caller may hold the twin lock: no pause for a try not made, none past a few seconds.
    const std::optional<base::Duration> pause =
        PaceBeforeNextTry(attempt, kRateLimitTries, base::Second, waited);
    if (!pause) break;
    // A pause that is cut short, for example by a cancelled context, ends the call with that error
    // and sends nothing more.
    if (auto slept = clock_->Sleep(ctx, *pause); !slept) return base::Unexpected(slept.error());
  }
  return base::Unexpected(last);
}

// Tests reachability alone: an answer with any HTTP status counts as success, and the keys are not
// used, so a good ping says nothing about them.
base::Result<void> PhemexConnector::Ping(const base::Context& ctx) {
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

// Downloads the full product list on each call and returns a copy of the matching row. The symbol
// is normalized first, so btcusd finds BTCUSDT. A symbol missing from the list is an error, not an
// empty product.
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
    // This is a plain error and not a PhemexAPIError, so isRateLimit does not recognize a 429 from
    // here.
    return base::Unexpected(base::Errorf("API error: %d - %s", resp->status, resp->body));
  }
  base::Result<productsEnvelope> env = json::Unmarshal<productsEnvelope>(resp->body);
  if (!env) return base::Unexpected(base::Errorf("failed to parse products: %w", env.error()));
  for (const PhemexProduct& p : env->Data.PerpProductsV2) {
    if (p.Symbol == sym) return p;
  }
  return base::Unexpected(base::Errorf("%s is not in /public/products perpProductsV2", sym));
}

// Maps the spellings callers use to the venue's market name. A pair quoted in USD gets a T: btcusd
// becomes BTCUSDT. With a multiplier, U1000SHIBUSD splits into u1000 and SHIBUSD and comes out as
// u1000SHIBUSDT. Names already ending in USDT, options and other quotes keep their ending.
std::string normalizePhemexSymbol(std::string_view symbol) {
  // The venue's market names hold no "/" ("BTC/USDT" is BTCUSDT there), nor a "-" between base
  // and quote ("BTC-USDT"); an option's "-" stays.
  const std::string s = JoinedPairSymbol(symbol);
  // The multiplier prefix: "U", one or more digits, then at least one more character. The
  // digit run gives back its last digit when nothing else follows it.
  std::string prefix;
  std::string rest = s;
  // Three characters are the least that hold a U, one digit and something after it.
  if (s.size() >= 3 && s[0] == 'U') {
    std::size_t n = 0;
    while (1 + n < s.size() && std::isdigit(static_cast<unsigned char>(s[1 + n])) != 0) ++n;
    // For U100 the digits run to the end, so the last one is given back: the prefix is u10 and the
    // rest is 0.
    if (n > 0 && 1 + n == s.size()) --n;
    if (n > 0) {
      // The venue's prefix has a small u, so it is rebuilt here and not copied.
      prefix = "u" + s.substr(1, n);
      rest = s.substr(1 + n);
    }
  }
  auto endsWith = [&](std::string_view suffix) {
    // The length is compared first because the unsigned subtraction would wrap around for a rest
    // shorter than the suffix.
    return rest.size() >= suffix.size() &&
           std::string_view(rest).substr(rest.size() - suffix.size()) == suffix;
  };
  if (symbolutil::IsOptionsInstrument(rest) || endsWith("USDT") || !endsWith("USD")) {
    return prefix + rest;
  }
  return prefix + rest + "T";
}

std::string PhemexConnector::CanonicalSymbol(const std::string& symbol) const {
  return normalizePhemexSymbol(symbol);
}

// Gives the venue's spelling of single words: SELL and sell both become Sell. The tail is lowered,
// so a word with inner capitals such as GoodTillCancel would lose them.
std::string phemexTitleCase(std::string_view word) {
  if (word.empty()) return "";
  std::string out = base::ToLower(word.substr(1));
  out.insert(out.begin(),
             static_cast<char>(std::toupper(static_cast<unsigned char>(word.front()))));
  return out;
}

std::string formatPhemexNumber(double number) {
  std::string text = base::FormatFloat(number, 'f', -1, 64);
  // Whole numbers leave here; the trimming below would otherwise turn 100 into 1.
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  // Drops a point left bare once the zeros after it are gone.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Reads plain decimals only: an optional sign, digits and at most one point, with outer spaces
// ignored. Empty text, x, 1e5 and 1.2.3 all give 0, so a caller cannot tell unreadable text from a
// real zero.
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
  // Catches a lone sign or point, which passes the loop without holding a digit.
  if (digits == 0) return 0;
  // The syntax is checked above, so only a magnitude beyond double's range can fail here.
  base::Result<double> v = base::ParseFloat(s);
  if (!v) return 0;
  return *v;
}

}  // namespace zelvor::broker::phemex
