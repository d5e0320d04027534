/*
 * Signs and sends KuCoin futures requests, sorts the answers into data and errors, and converts
 * symbols, quantities and prices into the venue's terms. Calls that may be repeated enter backoff
 * through doRequestWithRetry or doOrderRequest, which differ in the failures they repeat, and both
 * end in exchange for one round trip. Sizes and prices are computed as exact rationals from
 * decimal text, using the contract's multiplier, lot and tick. Contract fetches those values and
 * keeps them in a process-wide cache shared between connectors.
 */
#include "broker/kucoin/kucoin.h"
#include "broker/pace.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/url.h"
#include "observability/observability.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
constexpr int kMaxAttempts = 3;
// exchange compares against this constant, while kuCoinRetryable and the hint table spell the same
// code out, so the three must stay equal.
constexpr std::string_view kRateLimitCode = "429000";

constexpr std::string_view kSignatureHint =
    "The request signature was rejected: the API secret does not match the API key, or the "
    "key was pasted with a stray character.";
constexpr std::string_view kMarginModeHint =
    "Margin mode mismatch: the order named a margin mode that differs from the account's "
    "setting for this contract; change it in KuCoin Futures or let the connector read the "
    "account's mode.";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The shortest decimal text that reads back to the same double, never with an exponent.
std::string shortestDecimal(double v) { return base::FormatFloat(v, 'f', -1); }

// Contracts keyed by base URL and venue code, so connectors pointed at different hosts do not see
// each other's entries. Entries carry no age: one stays until resetKuCoinContractCache empties the
// map. Lookups take the lock shared, while storing and resetting take it exclusively.
struct ContractCache {
  std::shared_mutex mu;  // guards byKey
  std::map<std::string, KuCoinContract> byKey;
};

// Built on first use and never deleted, so it stays usable while other static objects are being
// destroyed. Registering inside the initialiser hands the reset function over just once.
ContractCache& kuCoinContractCache() {
  static ContractCache* c = [] {
    auto* cache = new ContractCache();
    venuecache::Register(resetKuCoinContractCache);
    return cache;
  }();
  return *c;
}

// Holds the symbol and direction pairs already logged by kuCoinLogRoundingOnce.
struct RoundingLogged {
  std::mutex mu;  // guards keys
  std::set<std::string> keys;
};

RoundingLogged& kuCoinRoundingLogged() {
  static RoundingLogged* r = new RoundingLogged();
  return *r;
}

// A member of the contract answer as decimal text: a JSON number's own text or a string's
// contents; absent or null gives an empty text.
base::Result<std::string> decimalMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (auto n = v->NumberText()) return std::string(*n);
  if (auto s = v->StringView()) return std::string(*s);
  return base::Unexpected(base::Errorf("field %q is not a number", key));
}

base::Result<std::string> textMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (auto s = v->StringView()) return std::string(*s);
  return base::Unexpected(base::Errorf("field %q is not a string", key));
}

base::Result<KuCoinContract> decodeContract(std::string_view data) {
  KuCoinContract c;
  if (base::TrimSpace(data).empty()) return c;
  base::Result<json::Value> v = json::Parse(data);
  if (!v) return base::Unexpected(v.error());
  if (v->IsNull()) return c;
  if (!v->IsObject()) return base::Unexpected(base::NewError("contract data is not an object"));
  struct Slot {
    std::string_view key;
    std::string* dst;
    bool numeric;
  };
  // The flag on each slot picks the reader: numeric members may come bare or quoted, while the
  // others must be JSON strings. Absent members leave an empty text.
  const Slot slots[] = {
      {"symbol", &c.Symbol, false},
      {"status", &c.Status, false},
      {"multiplier", &c.Multiplier, true},
      {"lotSize", &c.LotSize, true},
      {"tickSize", &c.TickSize, true},
      {"maxLeverage", &c.MaxLeverage, true},
      {"maxOrderQty", &c.MaxOrderQty, true},
      {"fundingRateGranularity", &c.FundingRateGranularity, true},
      {"settleCurrency", &c.SettleCurrency, false},
  };
  for (const Slot& s : slots) {
    base::Result<std::string> r = s.numeric ? decimalMember(*v, s.key) : textMember(*v, s.key);
    if (!r) return base::Unexpected(r.error());
    *s.dst = std::move(*r);
  }
  return c;
}

std::string directionWord(int direction) {
  switch (direction) {
    case kuCoinRoundNearest:
      return "nearest";
    case kuCoinRoundDown:
      return "down";
    case kuCoinRoundUp:
      return "up";
    default:
      return "";
  }
}

}  // namespace

// ---- signing, hints, errors ----

std::string KuCoinAPIError::Text() const {
  if (!Hint.empty()) {
    return base::Sprintf("kucoin %s: API error %s: %s. %s", Path, Code, Message, Hint);
  }
  return base::Sprintf("kucoin %s: API error %s: %s", Path, Code, Message);
}

// The signed text is the four parts joined with no separator, for example
// "1767225600000GET/api/v1/contracts/XBTUSDTM" for a GET without a body. The order of the parts is
// fixed by the venue, and each must equal what is sent, byte for byte.
std::string kuCoinSign(std::string_view secret, std::string_view timestampMs,
                       std::string_view method, std::string_view requestPath,
                       std::string_view body) {
  std::string prehash;
  prehash.reserve(timestampMs.size() + method.size() + requestPath.size() + body.size());
  prehash.append(timestampMs).append(method).append(requestPath).append(body);
  return base::base64::StdEncoding.EncodeToString(base::HmacSha256(secret, prehash));
}

// The passphrase travels as an HMAC under the API secret, not in plain form. This goes together
// with the key version "2" that exchange puts in the headers.
std::string kuCoinSignPassphrase(std::string_view secret, std::string_view passphrase) {
  return base::base64::StdEncoding.EncodeToString(base::HmacSha256(secret, passphrase));
}

// Gives an empty text for a code without a hint, which makes KuCoinAPIError::Text leave the hint
// out. The code is trimmed first, and one that is not six characters long is not looked up.
std::string KuCoinHint(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kHints = {
      {"100001", std::string(kSignatureHint)},
      {"200004", "Insufficient balance for this order at the leverage sent."},
      {"230003", "The order would exceed the account's position limit for this contract."},
      {"300000", "The order book is unavailable: the contract may be paused or in auction."},
      {"330005", std::string(kMarginModeHint)},
      {"330006", std::string(kMarginModeHint)},
      {"330012",
       "Position mode mismatch: the account is in Hedge Mode; switch it to One-Way Mode in "
       "KuCoin Futures settings, this connector places one-way orders only."},
      {"400001",
       "A required auth header was missing: KuCoin needs the API key, the API secret and the "
       "API passphrase together."},
      {"400002",
       "The request timestamp was outside KuCoin's window: this machine's clock is off; fix "
       "the system time."},
      {"400003",
       "KuCoin does not know this API key: it may have been deleted, expired, or created on a "
       "different KuCoin account."},
      {"400004",
       "The API passphrase is wrong: KuCoin calls this the API passphrase set when the key was "
       "created; it is not your login password."},
      {"400005", std::string(kSignatureHint)},
      {"400006", "This machine's IP is not on the key's IP allowlist in KuCoin API Management."},
      {"400007",
       "KuCoin denied access for this key: check that Futures trading permission is enabled on "
       "it."},
      {"400100",
       "KuCoin refused the request: most often the API key lacks the Futures Trade permission "
       "(enable it in KuCoin API Management); otherwise a field in the order was refused."},
      {"429000", "KuCoin rate limit hit; the request is retried with backoff."},
  };
  std::string_view c = base::TrimSpace(code);
  if (c.size() != 6) return "";
  auto it = kHints.find(c);
  return it == kHints.end() ? "" : it->second;
}

// Decides for doRequestWithRetry whether a failure is worth another try. An error carrying a venue
// code is judged by that code alone. Other failures are matched by their text, so the "HTTP %d"
// wording built in exchange is part of this contract: rewording it there would stop the retries on
// 429, 502, 503 and 504.
bool kuCoinRetryable(const base::Error& err) {
  if (const KuCoinAPIError* api = base::As<KuCoinAPIError>(err)) return api->Code == "429000";
  const std::string text = err.Text();
  for (std::string_view needle : {"HTTP 429", "HTTP 502", "HTTP 503", "HTTP 504"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<const net::Client> NewKuCoinHTTPClient() {
  return NewVenueHTTPClient(kClientTimeout);
}

// ---- request layer ----

KuCoinConnector::KuCoinConnector(Options options) : o_(std::move(options)) {
  o_.baseURL = TrimBaseURL(std::move(o_.baseURL));
  // A client passed in is wrapped so that it refuses redirects; without one the connector builds
  // its own with the 15 second timeout.
  o_.client = o_.client ? RefusingRedirects(o_.client) : NewKuCoinHTTPClient();
  if (!o_.sleep) o_.sleep = base::SleepFor;
}

base::Result<std::string> KuCoinConnector::doRequest(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view query,
                                                     std::string_view body) const {
  return exchange(ctx, method, path, query, body, false, nullptr);
}

base::Result<std::string> KuCoinConnector::exchange(const base::Context& ctx,
                                                    std::string_view method, std::string_view path,
                                                    std::string_view query, std::string_view body,
                                                    bool order, bool* rate_limited) const {
  std::string requestPath(path);
  // The query has to be part of requestPath, because the same string is both appended to the base
  // URL and signed. Adding a parameter to only one of them would make the signature mismatch.
  if (!query.empty()) requestPath.append("?").append(query);
  const std::string ts = base::Sprintf("%d", VenueNow().UnixMilli());

  net::Request req;
  req.method = std::string(method);
  req.url = o_.baseURL + requestPath;
  // This check and the URL parse below return before anything is sent, so their errors are plain
  // ones, without the unknown-outcome mark even for an order.
  if (method != "GET" && method != "POST" && method != "DELETE") {
    return base::Unexpected(base::Errorf("failed to create request: %w",
                                         base::Errorf("unsupported method %q", method)));
  }
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  if (!body.empty()) {
    req.body = std::string(body);
    req.headers.Set("Content-Type", "application/json");
  }
  // Without an API key the request goes out unsigned. With one, the timestamp header must be the
  // very text that was signed, which is why ts is formatted once and used for both.
  if (!o_.apiKey.empty()) {
    req.headers.Set("KC-API-KEY", o_.apiKey);
    req.headers.Set("KC-API-TIMESTAMP", ts);
    req.headers.Set("KC-API-SIGN", kuCoinSign(o_.apiSecret, ts, method, requestPath, body));
    req.headers.Set("KC-API-PASSPHRASE", kuCoinSignPassphrase(o_.apiSecret, o_.passphrase));
    req.headers.Set("KC-API-KEY-VERSION", "2");
  }

  // The client reads the whole answer and releases the connection on every path, so a
  // failure here covers both the send and the read.
  base::Result<net::Response> resp = o_.client->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("request failed: %w", resp.error()));
  const int status = resp->status;
  const std::string& raw = resp->body;

  // The envelope is parsed before the status is judged, because the venue may report its rate
  // limit through the code in the body as well as through status 429.
  base::Result<kuCoinEnvelope> env = json::Unmarshal<kuCoinEnvelope>(raw);
  const bool rateLimited = status == 429 || (env && env->Code == kRateLimitCode);
  if (rate_limited != nullptr) *rate_limited = rateLimited;
  // For an order: a 5xx came from the venue or a gateway after the request went out, and an
  // accepted answer that cannot be read carries the verdict nobody saw. A rate-limit refusal
  // is the venue saying it did not take the request.
  auto failed = [&](base::Error err, bool unknown) {
    if (order && unknown && !rateLimited) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(std::move(err));
  };
  const bool serverFailed = status >= 500;
  auto httpError = [&] {
    return failed(base::Errorf("kucoin %s: HTTP %d: %s", path, status, truncateVenueBody(raw)),
                  serverFailed);
  };
  // An error status with no readable venue code, such as a gateway's HTML page, is reported by its
  // HTTP status. When a code is present the checks below report that instead, since it says more
  // and can carry a hint.
  if ((!env || env->Code.empty()) && status >= 400) return httpError();
  if (!env) {
    return failed(base::Errorf("kucoin %s: failed to parse response: %w", path, env.error()), true);
  }
  // An envelope whose code is empty passes this check, and with a status below 400 its data is
  // returned as a success.
  if (!env->Code.empty() && env->Code != "200000") {
    // The venue's codes for its own internal failure and unavailability mirror a 5xx.
    const bool serverCode = env->Code == "500000" || env->Code == "503000";
    return failed(KuCoinAPIError{.Code = env->Code,
                                 .Message = env->Msg,
                                 .Hint = KuCoinHint(env->Code),
                                 .Path = std::string(path)}
                      .Err(),
                  serverFailed || serverCode);
  }
  // A success code does not outweigh the status: "200000" arriving with 502 still ends as an HTTP
  // error, and for an order that is marked as outcome unknown.
  if (status < 400) return env->Data.Text();
  return httpError();
}

// Runs once until it succeeds, says through again that the failure must not be repeated, or the
// pacing allows no further try. When tries run out, the caller gets the error of the last one, not
// a message about retrying.
base::Result<std::string> KuCoinConnector::backoff(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::function<base::Result<std::string>(bool* again)>& once) const {
  // Declared outside the loop so that the pacing sees the same total on each round.
  base::Duration waited;
  for (int attempt = 1;; ++attempt) {
    // Reset for each try, so a callback that leaves it alone means no repeat.
    bool again = false;
    base::Result<std::string> r = once(&again);
    if (r || !again) return r;
    observability::RecordBrokerRateLimit("kucoin");
    base::Logf("[KUCOIN] transient venue answer (attempt %d/%d): %s %s: %v", attempt, kMaxAttempts,
               method, path, r.error());
    // The caller may hold the twin lock: no pause for a try not made, none past a few seconds.
    const std::optional<base::Duration> pause =
        PaceBeforeNextTry(attempt, kMaxAttempts, base::Second, waited);
    if (!pause) return r;
    // An interrupted wait returns the wait's own error in place of the venue's.
    if (base::Result<void> slept = o_.sleep(ctx, *pause); !slept) {
      return base::Unexpected(slept.error());
    }
    // The injected sleep may return normally although the context has ended, so it is checked
    // again before another request goes out.
    if (ctx.Done()) return base::Unexpected(ctx.Err());
  }
}

base::Result<std::string> KuCoinConnector::doRequestWithRetry(const base::Context& ctx,
                                                              std::string_view method,
                                                              std::string_view path,
                                                              std::string_view query,
                                                              std::string_view body) const {
  // Also repeats after gateway failures, where the venue may already have acted on the first try.
  // That suits reads such as the contract lookup; orders go through doOrderRequest, which is
  // stricter.
  return backoff(ctx, method, path, [&](bool* again) {
    base::Result<std::string> r = doRequest(ctx, method, path, query, body);
    *again = !r && kuCoinRetryable(r.error());
    return r;
  });
}

base::Result<std::string> KuCoinConnector::doOrderRequest(const base::Context& ctx,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          std::string_view query,
                                                          std::string_view body) const {
  return backoff(ctx, method, path, [&](bool* again) {
    // Stays false when exchange fails before it has an answer, so a broken connection during an
    // order is not followed by a second send.
    bool rateLimited = false;
    base::Result<std::string> r = exchange(ctx, method, path, query, body, true, &rateLimited);
    // Anything but the venue's own refusal for its rate limit may have reached the matching
    // engine: never sent twice.
    *again = !r && rateLimited && !net::IsOutcomeUnknown(r.error());
    return r;
  });
}

// ---- symbols ----

base::Result<std::string> KuCoinSymbol(std::string_view symbol) {
  // A contract code holds no separator: "BTC/USDT", "btc-usdt" and "BTC_USDT" are BTCUSDT.
  const std::string s = JoinedSymbol(symbol, "/-_ ");
  if (s.empty()) return base::Unexpected(base::NewError("kucoin: empty symbol"));
  // A code already in venue form is returned unchanged, which makes the conversion repeatable on
  // its own result.
  if (s.size() >= 5 && endsWith(s, "USDTM")) return s;
  if (s.size() > 4 && endsWith(s, "USDT")) {
    // KuCoin names bitcoin XBT in its contract codes, so BTCUSDT becomes XBTUSDTM, while ETHUSDT
    // simply becomes ETHUSDTM.
    std::string base = s.substr(0, s.size() - 4);
    if (base == "BTC") base = "XBT";
    return base + "USDTM";
  }
  return base::Unexpected(base::Errorf(
      "kucoin: %q is not a USDT pair; this connector trades USDT-M perpetuals only (BTCUSDT -> "
      "XBTUSDTM)",
      symbol));
}

std::pair<std::string, bool> KuCoinSymbolReverse(std::string_view venueSymbol) {
  const std::string s = base::ToUpper(base::TrimSpace(venueSymbol));
  // At least six characters are needed, so that something is left for the coin once the five of
  // "USDTM" are cut off.
  if (s.size() < 6 || !endsWith(s, "USDTM")) return {"", false};
  std::string base = s.substr(0, s.size() - 5);
  if (base == "XBT") base = "BTC";
  return {base + "USDT", true};
}

// Goes to the venue code and back so that different spellings meet in one name: "btc-usdt" becomes
// XBTUSDTM and then BTCUSDT. A bare "USDTM" gets through the first step and is refused by the
// second.
base::Result<std::string> kuCoinPlatformSymbol(std::string_view symbol) {
  base::Result<std::string> code = KuCoinSymbol(symbol);
  if (!code) return code;
  auto [sym, ok] = KuCoinSymbolReverse(*code);
  if (!ok) {
    return base::Unexpected(base::Errorf("kucoin: %q has no system symbol", symbol));
  }
  return sym;
}

std::string KuCoinConnector::CanonicalSymbol(const std::string& symbol) const {
  base::Result<std::string> named = kuCoinPlatformSymbol(symbol);
  // A symbol that is not a USDT pair is not an error here; it comes back trimmed and in upper
  // case.
  return named ? *named : base::ToUpper(base::TrimSpace(symbol));
}

// Names the coin for the refusal messages: XBTUSDTM gives BTCUSDT and, less the four letters of
// USDT, BTC. A code that cannot be reversed reads as "units".
std::string kuCoinBaseOf(std::string_view venueSymbol) {
  auto [sym, ok] = KuCoinSymbolReverse(venueSymbol);
  if (!ok) return "units";
  return sym.substr(0, sym.size() - 4);
}

// ---- exact decimals ----

base::Result<base::Rat> kuCoinRat(std::string_view s) {
  base::Result<base::Rat> r = base::Rat::Parse(base::TrimSpace(s));
  // Zero is refused along with negative values and text that does not parse, because multipliers
  // and ticks read through here are used as divisors.
  if (!r || r->Sign() <= 0) {
    return base::Unexpected(base::Errorf("kucoin: %q is not a positive decimal", s));
  }
  return r;
}

std::string kuCoinRatString(const base::Rat& r) {
  if (r.IsInt()) return r.Num();
  // Twelve decimals bound the text of endless fractions: 1/3 prints as 0.333333333333. Digits
  // beyond that are lost, so this text is for output and not for further exact arithmetic.
  std::string s = r.FloatString(12);
  // Zeros are stripped only behind a decimal point; otherwise "100" would shrink to "1". With one,
  // "0.100000000000" becomes "0.1".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Gives 0 when the multiplier does not parse, so a caller that divides by it must check first.
double KuCoinContract::MultiplierFloat() const {
  base::Result<base::Rat> r = base::Rat::Parse(base::TrimSpace(Multiplier));
  return r ? r->ToDouble() : 0;
}

namespace {

// The lot in contracts: the lot size when it is a whole number above 1, else 1.
std::int64_t kuCoinLotContracts(const KuCoinContract& contract) {
  // An absent, fractional or oversized lot size falls back to 1 instead of failing the order.
  if (base::Result<base::Rat> lot = kuCoinRat(contract.LotSize); lot && lot->IsInt()) {
    if (base::Result<std::int64_t> l = lot->ToInt64(); l && *l > 1) return *l;
  }
  return 1;
}

// A base-coin quantity in contracts, exactly, with the quantity's text for the refusals.
struct kuCoinSize {
  std::string qtyText;
  base::Rat contracts;
};

base::Result<kuCoinSize> kuCoinSizeOf(double qty, const KuCoinContract& contract) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(qty > 0)) {
    return base::Unexpected(base::Errorf("kucoin: quantity must be positive, got %v", qty));
  }
  kuCoinSize out{.qtyText = shortestDecimal(qty)};
  // The division runs on the decimal text, not on the double. In doubles 0.3 / 0.1 comes out just
  // under 3, which would look like a fractional count or floor to 2; as rationals it is exactly 3.
  base::Result<base::Rat> q = kuCoinRat(out.qtyText);
  if (!q) return base::Unexpected(q.error());
  base::Result<base::Rat> mult = kuCoinRat(contract.Multiplier);
  if (!mult) return base::Unexpected(mult.error());
  base::Result<base::Rat> n = q->Div(*mult);
  if (!n) return base::Unexpected(n.error());
  out.contracts = std::move(*n);
  return out;
}

}  // namespace

// Exact conversion that refuses instead of rounding. With a multiplier of 0.001, a quantity of
// 0.015 is 15 contracts, while 0.0155 is 15.5 and is refused. kuCoinContractsAtMost is the variant
// that rounds down.
base::Result<std::int64_t> kuCoinContractsFor(double qty, const KuCoinContract& contract) {
  auto size = kuCoinSizeOf(qty, contract);
  if (!size) return base::Unexpected(size.error());
  if (!size->contracts.IsInt()) {
    const std::string coin = kuCoinBaseOf(contract.Symbol);
    return base::Unexpected(base::Errorf(
        "kucoin: %s %s is %s contracts of %s %s; KuCoin sizes in whole contracts, so this "
        "quantity is refused rather than rounded",
        size->qtyText, coin, kuCoinRatString(size->contracts), contract.Multiplier, coin));
  }
  base::Result<std::int64_t> count = size->contracts.ToInt64();
  if (!count) return base::Unexpected(base::Errorf("kucoin: %v is too many contracts", qty));
  // With a lot of 10, 20 contracts pass and 15 are refused.
  if (const std::int64_t lot = kuCoinLotContracts(contract); *count % lot != 0) {
    return base::Unexpected(base::Errorf(
        "kucoin: %d contracts is not a multiple of the lot size %s", *count, contract.LotSize));
  }
  return *count;
}

// Rounds down to a whole number of lots, so the result does not exceed the quantity asked for.
// With a multiplier of 0.001, 0.0155 gives 15 contracts at lot 1 and 10 at lot 10; at lot 10,
// 0.005 floors to zero and is refused.
base::Result<std::int64_t> kuCoinContractsAtMost(double qty, const KuCoinContract& contract) {
  auto size = kuCoinSizeOf(qty, contract);
  if (!size) return base::Unexpected(size.error());
  const std::int64_t lot = kuCoinLotContracts(contract);
  base::Result<base::Rat> whole = size->contracts.FloorToStep(base::Rat(lot));
  if (!whole) return base::Unexpected(whole.error());
  if (whole->Sign() <= 0) {
    const std::string coin = kuCoinBaseOf(contract.Symbol);
    const std::string least =
        lot == 1
            ? base::Sprintf("one contract of %s %s", contract.Multiplier, coin)
            : base::Sprintf("one lot of %d contracts of %s %s", lot, contract.Multiplier, coin);
    return base::Unexpected(
        base::Errorf("kucoin: %s %s is less than %s; KuCoin trades whole contracts, so nothing "
                     "was sent",
                     size->qtyText, coin, least));
  }
  base::Result<std::int64_t> count = whole->ToInt64();
  if (!count) return base::Unexpected(base::Errorf("kucoin: %v is too many contracts", qty));
  return *count;
}

base::Result<std::string> KuCoinConnector::QuantityStep(const base::Context& ctx,
                                                        const std::string& symbol) {
  auto contract = Contract(ctx, symbol);
  if (!contract) return base::Unexpected(contract.error());
  base::Result<base::Rat> step = kuCoinRat(contract->Multiplier);
  if (!step) return base::Unexpected(step.error());
  // The smallest change in coin quantity is one lot: a multiplier of 0.001 with a lot of 10 gives
  // "0.01".
  return kuCoinRatString(*step * base::Rat(kuCoinLotContracts(*contract)));
}

// Works on the size without its sign, so a short of -15 contracts at 0.001 gives 0.015; the caller
// keeps track of the side. An unusable multiplier gives 0.
double kuCoinBaseUnits(std::int64_t contracts, const KuCoinContract& contract) {
  base::Result<base::Rat> mult = kuCoinRat(contract.Multiplier);
  if (!mult) return 0;
  return (base::Rat(contracts).Abs() * *mult).ToDouble();
}

// Expresses the price in ticks, rounds that count and multiplies back, all in rationals. With a
// tick of 0.1, 65000.17 is 650001.7 ticks: down gives 65000.1, up and nearest give 65000.2.
base::Result<std::string> kuCoinRoundPrice(double price, const KuCoinContract& contract,
                                           int direction) {
  if (!(price > 0)) {
    return base::Unexpected(base::Errorf("kucoin: price must be positive, got %v", price));
  }
  const std::string priceText = shortestDecimal(price);
  base::Result<base::Rat> p = kuCoinRat(priceText);
  if (!p) return base::Unexpected(p.error());
  base::Result<base::Rat> tick = kuCoinRat(contract.TickSize);
  if (!tick) return base::Unexpected(tick.error());
  base::Result<base::Rat> q = p->Div(*tick);
  if (!q) return base::Unexpected(q.error());
  // A price already on the tick is returned as it stands. This also guarantees a fractional count
  // below, which the upward case relies on: adding one to the floor of a whole count would move
  // the price a full tick too far.
  if (q->IsInt()) return kuCoinRatString(*p);

  const base::Rat one(1);
  base::Result<base::Rat> steps;
  switch (direction) {
    case kuCoinRoundDown:
      steps = q->FloorToStep(one);
      break;
    case kuCoinRoundUp:
      steps = q->FloorToStep(one);
      if (steps) *steps += one;
      break;
    default:
      // Adding a half before flooring sends ties upward: at a tick of 0.5, 100.25 is 200.5 ticks
      // and becomes 201, or 100.5.
      steps = (*q + *base::Rat::Parse("1/2")).FloorToStep(one);
      break;
  }
  if (!steps) return base::Unexpected(steps.error());
  const base::Rat result = *steps * *tick;
  const std::string out = kuCoinRatString(result);
  if (result != *p) {
    kuCoinLogRoundingOnce(contract.Symbol, direction, priceText, out, contract.TickSize);
  }
  return out;
}

// Keeps a frequently rounded symbol from flooding the log. The prices are not part of the key, so
// the line shows the first rounding for a symbol and direction, and later ones with other prices
// are silent.
void kuCoinLogRoundingOnce(std::string_view symbol, int direction, std::string_view from,
                           std::string_view to, std::string_view tick) {
  RoundingLogged& logged = kuCoinRoundingLogged();
  {
    std::lock_guard lock(logged.mu);
    // Testing and recording are a single insert under the lock, so of two threads arriving
    // together just one logs. The log call itself runs after the lock is released.
    if (!logged.keys.insert(base::Sprintf("%s|%d", symbol, direction)).second) return;
  }
  base::Logf(
      "[KUCOIN] %s: price %s rounded %s to %s to land on the venue tick %s (logged once per "
      "symbol and direction)",
      symbol, from, directionWord(direction), to, tick);
}

// ---- contract cache ----

void resetKuCoinContractCache() {
  ContractCache& c = kuCoinContractCache();
  std::unique_lock lock(c.mu);
  c.byKey = {};
}

// Answers from the cache when it can; otherwise it fetches, checks and stores the contract.
// Failures are not stored, so the next call asks the venue again.
base::Result<KuCoinContract> KuCoinConnector::Contract(const base::Context& ctx,
                                                       std::string_view symbol) const {
  base::Result<std::string> code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  const std::string key = o_.baseURL + "|" + *code;
  ContractCache& cache = kuCoinContractCache();
  {
    // The lock is dropped before the request, so a slow venue does not block other lookups. Two
    // threads missing the same key may both fetch, and the later one overwrites the entry.
    std::shared_lock lock(cache.mu);
    if (auto it = cache.byKey.find(key); it != cache.byKey.end()) return it->second;
  }
  base::Result<std::string> data =
      doRequestWithRetry(ctx, "GET", "/api/v1/contracts/" + net::PathEscape(*code), "", "");
  if (!data) return base::Unexpected(base::Errorf("kucoin contract %s: %w", *code, data.error()));
  base::Result<KuCoinContract> c = decodeContract(*data);
  if (!c) return base::Unexpected(base::Errorf("kucoin contract %s: parse: %w", *code, c.error()));
  // Later messages and the rounding log name the contract by this field, so it is filled in from
  // the requested code when the answer lacks it.
  if (c->Symbol.empty()) c->Symbol = *code;
  // Multiplier and tick are checked before the contract is stored, so the cache holds no entry
  // that sizing or price rounding would have to refuse for them.
  if (base::Result<base::Rat> m = kuCoinRat(c->Multiplier); !m) {
    return base::Unexpected(base::Errorf("kucoin contract %s: multiplier: %w", *code, m.error()));
  }
  if (base::Result<base::Rat> t = kuCoinRat(c->TickSize); !t) {
    return base::Unexpected(base::Errorf("kucoin contract %s: tickSize: %w", *code, t.error()));
  }
  std::unique_lock lock(cache.mu);
  cache.byKey[key] = *c;
  return *c;
}

}  // namespace zelvor::broker::kucoin
