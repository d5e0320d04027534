// The KuCoin spot connector: construction, the request layer, pair names, pair rules, exact
// sizing and the connection checks.
#include "broker/kucoin/spot.h"

#include <cmath>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"
#include "broker/kucoin/kucoin.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// Applies to the client that newKuCoinSpotConnector builds. A client given through
// WithKuCoinSpotHTTPClient replaces that one and brings its own limits.
constexpr base::Duration kSpotClientTimeout = base::Second * 15;
// 8 << 20 is 8,388,608 bytes. do_ cuts a longer body to this length before parsing, so an
// oversized JSON answer normally ends up on the unreadable-answer path.
constexpr std::size_t kMaxAnswerBytes = 8 << 20;

// Pair rules shared by every connector in the process. The key is base URL + "|" + pair, so
// connectors on different addresses keep separate entries. Entries have no expiry: they stay until
// resetKuCoinSpotSymbolCache runs.
struct SymbolCache {
  std::shared_mutex mu;  // guards byKey
  std::map<std::string, KuCoinSpotSymbolInfo> byKey;
};

// Built on first use, with the reset hook registered once in the same step. The object is never
// deleted, so code running during process exit can still use it. The reset function calls back
// into this one, so it must not run while the initialiser is still under way.
SymbolCache& kuCoinSpotSymbolCache() {
  static SymbolCache* c = [] {
    auto* cache = new SymbolCache();
    venuecache::Register(resetKuCoinSpotSymbolCache);
    return cache;
  }();
  return *c;
}

// The exact value of a double through its shortest decimal text, so 0.3 is exactly 3/10.
base::Result<base::Rat> exactOf(double v) {
  // The 'f' format avoids an exponent in the text. NaN and infinity have no rational value, so
  // both callers test std::isfinite before coming here.
  return base::Rat::Parse(base::FormatFloat(v, 'f', -1, 64));
}

// value cut toward zero onto a multiple of step.
base::Result<base::Rat> truncToStep(const base::Rat& value, const base::Rat& step) {
  // A negative value is cut by its magnitude and then negated: -1.27 on a step of 0.1 goes through
  // 1.2 to -1.2, where flooring it directly would give -1.3.
  if (value.Sign() >= 0) return value.FloorToStep(step);
  base::Result<base::Rat> r = value.Abs().FloorToStep(step);
  if (!r) return r;
  return base::Rat(0) - *r;
}

// The shared step-and-minimum cut of a base quantity or a quote amount.
base::Result<std::string> cutToStep(double amount, std::string_view increment,
                                    std::string_view minimum, std::string_view notFinite,
                                    std::string_view belowMin) {
  // The pair's rules are parsed before the amount is looked at, so unusable rules are reported
  // first. The message templates must fit their arguments: notFinite receives the amount; belowMin
  // receives the amount, the minimum and the increment, in that order.
  base::Result<base::Rat> step = kuCoinRat(increment);
  if (!step) return base::Unexpected(step.error());
  base::Result<base::Rat> min = kuCoinRat(minimum);
  if (!min) return base::Unexpected(min.error());
  if (!std::isfinite(amount)) return base::Unexpected(base::Errorf(notFinite, amount));
  base::Result<base::Rat> v = exactOf(amount);
  if (!v) return base::Unexpected(v.error());
  base::Result<base::Rat> cut = truncToStep(*v, *step);
  if (!cut) return base::Unexpected(cut.error());
  // The minimum is held against the cut value, not the requested one. With step 0.001 and minimum
  // 0.0125, an amount of 0.0129 becomes 0.012 and is refused; a cut value equal to the minimum
  // passes.
  if (*cut >= *min) return kuCoinRatString(*cut);
  return base::Unexpected(base::Errorf(belowMin, amount, minimum, increment));
}

base::Result<KuCoinSpotSymbolInfo> decodeSymbolInfo(std::string_view data) {
  base::Result<json::Value> v = json::Parse(data);
  if (!v) return base::Unexpected(v.error());
  // A JSON null or an array stops here, before the row reader is built on it.
  if (!v->IsObject()) return base::Unexpected(base::NewError("symbol data is not an object"));
  rowReader r(*v);
  KuCoinSpotSymbolInfo info{.Symbol = r.text("symbol"),
                            .BaseCurrency = r.text("baseCurrency"),
                            .QuoteCurrency = r.text("quoteCurrency"),
                            .BaseMinSize = r.decimal("baseMinSize"),
                            .BaseMaxSize = r.decimal("baseMaxSize"),
                            .BaseIncrement = r.decimal("baseIncrement"),
                            .PriceIncrement = r.decimal("priceIncrement"),
                            .QuoteIncrement = r.decimal("quoteIncrement"),
                            .MinFunds = r.decimal("minFunds"),
                            .EnableTrading = r.flag("enableTrading"),
                            .IsMarginEnabled = r.flag("isMarginEnabled")};
  // The reader gathers field failures in r.err instead of stopping at each read, so info must not
  // be used before this one check.
  if (!r.err.IsNil()) return base::Unexpected(r.err);
  return info;
}

}  // namespace

// ---- pure functions ----

base::Result<std::string> kuCoinSpotSymbol(std::string_view symbol) {
  // Separators are dropped wherever they stand, then one dash is put back before the quote coin: "
  // btc/usdt " becomes "BTC/USDT", "BTCUSDT" and finally "BTC-USDT".
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  std::erase_if(s, [](char c) { return c == '/' || c == '-' || c == '_'; });
  // The length test keeps a bare "USDT" from turning into a pair with an empty base.
  if (s.size() > 4 && s.ends_with("USDT")) return s.substr(0, s.size() - 4) + "-USDT";
  return base::Unexpected(base::Errorf(
      "kucoin_spot: %q is not a USDT-quoted pair (only <BASE>USDT is supported)", symbol));
}

std::pair<std::string, bool> kuCoinSpotPlatformSymbol(std::string_view venueSymbol) {
  // Expects the venue's own spelling: nothing is trimmed or upper-cased here, so "btc-usdt" is
  // refused. A second dash, as in "A-B-USDT", is refused as well.
  if (!venueSymbol.ends_with("-USDT")) return {"", false};
  std::string_view base = venueSymbol.substr(0, venueSymbol.size() - 5);
  if (base.empty() || base.find('-') != std::string_view::npos) return {"", false};
  return {std::string(base) + "USDT", true};
}

// Goes to the venue's pair name and back, so all accepted spellings meet in one form. A symbol
// that is not USDT-quoted is only trimmed and upper-cased and keeps its separators: "eth/btc"
// gives "ETH/BTC".
std::string KuCoinSpotConnector::CanonicalSymbol(const std::string& symbol) const {
  if (base::Result<std::string> pair = kuCoinSpotSymbol(symbol)) {
    if (auto [named, ok] = kuCoinSpotPlatformSymbol(*pair); ok) return named;
  }
  return base::ToUpper(base::TrimSpace(symbol));
}

// Counts in the base coin: 0.123456 with increment 0.0001 and minimum 0.001 is cut to 0.1234.
base::Result<std::string> kuCoinSpotSizeFor(const KuCoinSpotSymbolInfo& info, double base) {
  return cutToStep(base, info.BaseIncrement, info.BaseMinSize,
                   "kucoin_spot: %v is not a finite quantity",
                   "kucoin_spot: %v base is below the minimum order size %s (increment %s)");
}

// Counts in the quote coin and so uses the quote step and MinFunds: 10.009 with step 0.01 and
// minimum 0.1 is cut to 10.
base::Result<std::string> kuCoinSpotFundsFor(const KuCoinSpotSymbolInfo& info, double funds) {
  return cutToStep(funds, info.QuoteIncrement, info.MinFunds,
                   "kucoin_spot: %v is not a finite funds amount",
                   "kucoin_spot: %v funds is below the minimum order funds %s (increment %s)");
}

// Shares the cut of the size functions but has no minimum, so a price smaller than one step comes
// out as zero: 0.004 on a step of 0.01. A missing or unreadable step is reported under the pair's
// name instead of as a bare parse error.
base::Result<std::string> kuCoinSpotRoundPrice(double price, const KuCoinSpotSymbolInfo& info) {
  base::Result<base::Rat> step = kuCoinRat(info.PriceIncrement);
  if (!step) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: %s has no usable price increment", info.Symbol));
  }
  if (!std::isfinite(price)) {
    return base::Unexpected(base::Errorf("kucoin_spot: %v is not a finite price", price));
  }
  base::Result<base::Rat> v = exactOf(price);
  if (!v) return base::Unexpected(v.error());
  base::Result<base::Rat> cut = truncToStep(*v, *step);
  if (!cut) return base::Unexpected(cut.error());
  return kuCoinRatString(*cut);
}

// Never sends a request; symbolInfo is what fills the cache. baseURL must be spelled as the
// connector stores it, with trailing slashes cut, or the key will not match. The text is returned
// as a copy, so it stays valid after the lock is released and the entry is gone.
std::string kuCoinSpotCachedPriceIncrement(std::string_view baseURL, std::string_view pair) {
  SymbolCache& c = kuCoinSpotSymbolCache();
  std::shared_lock lock(c.mu);
  auto it = c.byKey.find(std::string(baseURL) + "|" + std::string(pair));
  return it == c.byKey.end() ? std::string() : it->second.PriceIncrement;
}

void resetKuCoinSpotSymbolCache() {
  SymbolCache& c = kuCoinSpotSymbolCache();
  // Takes the exclusive lock because readers may be walking the map. They hand out copies, so
  // clearing it leaves no caller with a dangling entry.
  std::unique_lock lock(c.mu);
  c.byKey = {};
}

// ---- construction ----

KuCoinSpotOption WithKuCoinSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](KuCoinSpotConnector& c) {
    // A null client is ignored and the connector keeps the one it was built with.
    if (client) c.client_ = RefusingRedirects(client);
  };
}

// Unlike the client option this has no null test: the function given replaces base::SleepFor as it
// is, so it must be callable.
KuCoinSpotOption withKuCoinSpotSleep(base::SleepFunc sleep) {
  return [sleep = std::move(sleep)](KuCoinSpotConnector& c) { c.sleep_ = sleep; };
}

base::Result<std::shared_ptr<KuCoinSpotConnector>> NewKuCoinSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<KuCoinSpotOption>& options) {
  // The blank tests work on trimmed copies; the credentials themselves are passed on exactly as
  // given.
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("kucoin_spot: an API key and secret are required"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(base::NewError(
        "kucoin_spot: the API passphrase is required (KuCoin signs it into KC-API-PASSPHRASE on "
        "every request)"));
  }
  return newKuCoinSpotConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                                std::move(baseURL), marginEnabled, maxLeverage, options);
}

std::shared_ptr<KuCoinSpotConnector> newKuCoinSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<KuCoinSpotOption>& options) {
  // The constructor is private and open to this friend function, which std::make_shared could not
  // reach, hence the plain new.
  std::shared_ptr<KuCoinSpotConnector> c(new KuCoinSpotConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->passphrase_ = std::move(passphrase);
  std::string url =
      base::TrimSpace(baseURL).empty() ? kKuCoinSpotURL : std::string(std::move(baseURL));
  while (url.ends_with('/')) url.pop_back();
  c->baseURL_ = std::move(url);
  c->marginEnabled_ = marginEnabled;
  c->maxLeverage_ = maxLeverage;
  c->client_ = NewVenueHTTPClient(kSpotClientTimeout);
  c->sleep_ = base::SleepFor;
  // Options run last so that they override the default client and sleep set just above. Empty
  // options are skipped.
  for (const KuCoinSpotOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateKuCoinSpotConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "KuCoin Spot", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<KuCoinSpotOption> options;
  // Without a shared client in the factory no option is added, and the connector uses its own
  // client with kSpotClientTimeout.
  if (factory.HTTPClient()) options.push_back(WithKuCoinSpotHTTPClient(factory.HTTPClient()));
  auto c = NewKuCoinSpotConnector(std::move(creds->Key), std::move(creds->Secret),
                                  std::move(creds->Passphrase), cfg.BaseURL, cfg.MarginEnabled,
                                  cfg.MaxLeverage, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

std::string KuCoinSpotConnector::Host() const {
  auto u = net::Url::Parse(baseURL_);
  if (!u || u->host.empty()) return baseURL_;
  return u->host;
}

// ---- request layer ----

base::Result<std::string> KuCoinSpotConnector::do_(const base::Context& ctx,
                                                   std::string_view method,
                                                   std::string_view requestPath,
                                                   std::string_view body, bool sign,
                                                   bool order) const {
  // Builds the request, signs it if asked, sends it once and sorts the answer into data or a
  // failure. There is no retry here: repeating an order whose fate is open could place it twice.
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(requestPath);
  // The parsed URL is thrown away; this only rejects a malformed address before anything is signed
  // or sent. Such a failure carries no unknown-outcome mark, since no order can have left.
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("kucoin_spot: build request: %w", u.error()));
  }
  if (!body.empty()) {
    req.body = std::string(body);
    req.headers.Set("Content-Type", "application/json");
  }
  if (sign) {
    // One timestamp text serves both the header and the signature. Reading the clock twice could
    // give two values, and the signature would no longer match.
    const std::string ts = base::Sprintf("%d", VenueNow().UnixMilli());
    req.headers.Set("KC-API-KEY", apiKey_);
    // The signature covers the path with its query and the body, so these must be the very texts
    // that are sent; the base URL is not part of it.
    req.headers.Set("KC-API-SIGN", kuCoinSign(apiSecret_, ts, method, requestPath, body));
    req.headers.Set("KC-API-TIMESTAMP", ts);
    req.headers.Set("KC-API-PASSPHRASE", kuCoinSignPassphrase(apiSecret_, passphrase_));
    req.headers.Set("KC-API-KEY-VERSION", "2");
  }

  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    // The transport marks every request that may have been sent; only an order or cancel
    // carries that mark on, a read says nothing about an order.
    base::Error err = base::Errorf("kucoin_spot: request failed: %w", resp.error());
    return base::Unexpected(order ? err : net::WithoutOutcomeUnknown(err));
  }
  const int status = resp->status;
  // raw is a view into resp, which therefore has to outlive every use of it below.
  std::string_view raw = resp->body;
  if (raw.size() > kMaxAnswerBytes) raw = raw.substr(0, kMaxAnswerBytes);

  // Adds the unknown-outcome mark only when the call is an order or cancel and the answer leaves
  // its fate open; a read never gets it.
  auto failed = [&](base::Error err, bool unknown) {
    if (order && unknown) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(std::move(err));
  };
  // Used when no venue code could be read: the HTTP status stands in as the code, for example
  // "502", with a shortened body as the message.
  auto statusError = [&] {
    return KuCoinAPIError{.Code = base::Sprintf("%d", status),
                          .Message = truncateVenueBody(raw),
                          .Path = std::string(requestPath)}
        .Err();
  };
  // A 5xx came from the venue or a gateway after the request went out; a readable refusal
  // below 500 is the venue saying it did not take the request.
  const bool serverFailed = status >= 500;
  base::Result<kuCoinEnvelope> env = json::Unmarshal<kuCoinEnvelope>(raw);
  // An unreadable body under status 200 or 502 leaves an order's fate open, because the venue may
  // have taken it. Under 404 it counts as a definite refusal.
  if (!env) return failed(statusError(), serverFailed || status < 400);
  // The venue's code is judged apart from the HTTP status, so a 200 answer carrying another code
  // is still a failure.
  if (!env->Code.empty() && env->Code != "200000") {
    // These two codes leave an order's fate open even when the HTTP status is below 500.
    const bool serverCode = env->Code == "500000" || env->Code == "503000";
    return failed(KuCoinAPIError{.Code = env->Code,
                                 .Message = env->Msg,
                                 .Hint = KuCoinHint(env->Code),
                                 .Path = std::string(requestPath)}
                      .Err(),
                  serverFailed || serverCode);
  }
  // An error status without a venue code is a gateway's or a proxy's answer, not a success.
  if (env->Code.empty() && status >= 400) return failed(statusError(), serverFailed);
  // Reached with the code "200000", or without a code when the status is below 400. Callers that
  // need the data parse this text themselves.
  return env->Data.Text();
}

// ---- pair rules and prices ----

base::Result<std::string> KuCoinSpotConnector::MinimumOrderValue(const base::Context& ctx,
                                                                 const std::string& symbol) {
  // Goes through symbolInfo, so it can be answered from the cache, and it fails for the same
  // reasons: an unlisted or disabled pair, or one without margin on a margin connection.
  base::Result<std::string> pair = kuCoinSpotSymbol(symbol);
  if (!pair) return base::Unexpected(pair.error());
  base::Result<KuCoinSpotSymbolInfo> info = symbolInfo(ctx, *pair);
  if (!info) return base::Unexpected(info.error());
  return info->MinFunds;
}

base::Result<KuCoinSpotSymbolInfo> KuCoinSpotConnector::symbolInfo(const base::Context& ctx,
                                                                   std::string_view pair) const {
  auto noMargin = [&] {
    return base::Unexpected(base::Errorf("kucoin_spot: %s does not offer margin trading", pair));
  };
  const std::string key = baseURL_ + "|" + std::string(pair);
  SymbolCache& cache = kuCoinSpotSymbolCache();
  {
    // The shared lock ends with this block, before the request. Two threads that both miss will
    // both ask the venue, and the later answer simply overwrites the earlier one.
    std::shared_lock lock(cache.mu);
    if (auto it = cache.byKey.find(key); it != cache.byKey.end()) {
      // Checked on cached rules too, because a cash connection on the same base URL may have
      // stored a pair that offers no margin.
      if (marginEnabled_ && !it->second.IsMarginEnabled) return noMargin();
      return it->second;
    }
  }
  base::Result<std::string> data =
      do_(ctx, "GET", "/api/v2/symbols/" + net::PathEscape(pair), "", false);
  if (!data) return base::Unexpected(data.error());
  base::Result<KuCoinSpotSymbolInfo> info = decodeSymbolInfo(*data);
  if (!info) return base::Unexpected(base::Errorf("kucoin_spot: parse symbol: %w", info.error()));
  // The answer must name the pair that was asked for; otherwise another pair's steps and minimums
  // would be cached under this key.
  if (info->Symbol != pair) {
    return base::Unexpected(base::Errorf("kucoin_spot: symbol %s is not listed", pair));
  }
  // This and the margin refusal return before the store below, so a refused pair is not cached by
  // this call and a later one can ask the venue again.
  if (!info->EnableTrading) {
    return base::Unexpected(base::Errorf("kucoin_spot: %s trading is disabled", pair));
  }
  if (marginEnabled_ && !info->IsMarginEnabled) return noMargin();
  std::unique_lock lock(cache.mu);
  cache.byKey[key] = *info;
  return *info;
}

base::Result<double> KuCoinSpotConnector::lastPrice(const base::Context& ctx,
                                                    std::string_view pair) const {
  base::Result<std::string> data = do_(
      ctx, "GET", "/api/v1/market/orderbook/level1?symbol=" + net::QueryEscape(pair), "", false);
  if (!data) {
    return base::Unexpected(base::Errorf("kucoin_spot: read level1 price: %w", data.error()));
  }
  base::Result<json::Value> v = json::Parse(*data);
  // Gathers the three ways the answer can be unusable (not JSON, not an object, a bad field), so
  // that one message reports them together with the shortened body.
  base::Error bad;
  double ask = 0, last = 0;
  if (!v) {
    bad = v.error();
  } else if (!v->IsObject()) {
    bad = base::NewError("level1 data is not an object");
  } else {
    rowReader r(*v);
    ask = r.number("bestAsk");
    last = r.number("price");
    bad = r.err;
  }
  if (!bad.IsNil()) {
    return base::Unexpected(
        base::Errorf("kucoin_spot: parse level1 price: %v (%s)", bad, truncateVenueBody(*data)));
  }
  // The ask comes first, being what a market buy would meet: ask 101 and last 100 give 101, while
  // ask 0 and last 100 give 100.
  if (ask > 0) return ask;
  if (last > 0) return last;
  return base::Unexpected(base::Errorf("kucoin_spot: %s has no usable venue price", pair));
}

// ---- connection checks ----

base::Result<void> KuCoinSpotConnector::Ping(const base::Context& ctx) {
  // Sent unsigned, so success shows that the venue answers and says nothing about the credentials.
  base::Result<std::string> data = do_(ctx, "GET", "/api/v1/timestamp", "", false);
  if (!data) return base::Unexpected(data.error());
  return {};
}

base::Result<void> KuCoinSpotConnector::ValidateCredentials(const base::Context& ctx) {
  // A signed read whose data is ignored: it is enough that the venue accepts the signature,
  // whatever the balance.
  base::Result<std::string> data = do_(ctx, "GET", "/api/v1/accounts?currency=USDT", "", true);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  return {};
}

ConnectorCapabilities KuCoinSpotConnector::Capabilities() const {
  // SupportsTPSL follows the account kind, since a margin connection has no venue stop.
  // SupportsLeverage stays false there too: SetLeverage sends nothing, and GetLeverage only
  // reports a setting.
  return ConnectorCapabilities{.SupportsLeverage = false,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = !marginEnabled_,
                               .VenueTakeProfitDeclined = true,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

base::Result<double> KuCoinSpotConnector::GetLeverage(const base::Context&, const std::string&) {
  // A margin connection with a maximum of 5 reports 5; with 1, 0 or a negative setting it reports
  // 1, as a cash connection does whatever its setting.
  if (marginEnabled_ && maxLeverage_ > 1) return maxLeverage_;
  return 1.0;
}

}  // namespace zelvor::broker::kucoin
