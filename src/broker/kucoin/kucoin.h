// The request layer and the contract facts of the KuCoin USDT-margined futures connector.
//
// Every private KuCoin call is signed in the venue's key-version-2 scheme (HMAC-SHA256 of
// timestamp + method + request path + body, and the passphrase HMAC'd with the secret), sent
// on a venue HTTP client that refuses redirects, unwrapped from the {code, msg, data}
// envelope, and turned into a KuCoinAPIError with a user hint when the venue refuses. Reads
// and settings are retried on rate limits and gateway failures with a 1 s / 2 s / 4 s back-off.
// Orders and cancels take their own road: retried only on the rate limit, which the venue
// answers before it takes a request, and failing with net::ErrOutcomeUnknown wrapped when the
// answer leaves their fate open (a lost or unreadable answer, a 5xx). Beside it lie the
// mapping between system symbols ("BTCUSDT") and contract codes ("XBTUSDTM"), the process-wide
// contract cache, and the exact-decimal conversions between base-coin quantities and whole
// contracts and onto the price tick. Credentials never appear in a log line or failure text.
//
// Thread-safety: a KuCoinConnector is immutable after construction and may be used from any
// number of threads. The contract cache is guarded by a reader/writer lock and the rounding
// log set by a mutex; everything else is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/rat.h"
#include "base/time.h"
#include "net/client.h"

namespace zelvor::broker::kucoin {

// A venue refusal: the envelope's code was neither "200000" nor empty. Found in a failure
// chain with base::As<KuCoinAPIError>.
struct KuCoinAPIError {
  std::string Code;
  std::string Message;
  std::string Hint;  // empty when the code has no hint
  std::string Path;  // request path without its query

  std::string Text() const;
  base::Error Err() const { return base::NewTypedError(*this); }
};

// Base64 (standard, padded) of HMAC-SHA256 keyed with the secret over
// timestamp + method + requestPath (with "?query" when there is one) + body.
std::string kuCoinSign(std::string_view secret, std::string_view timestampMs,
                       std::string_view method, std::string_view requestPath,
                       std::string_view body);
// The key-version-2 passphrase: Base64 of HMAC-SHA256 keyed with the secret over the passphrase.
std::string kuCoinSignPassphrase(std::string_view secret, std::string_view passphrase);
// The user sentence for a KuCoin error code; empty for a code not in the table.
std::string KuCoinHint(std::string_view code);
// Whether a failure of doRequest is transient (venue code 429000, or HTTP 429/502/503/504).
bool kuCoinRetryable(const base::Error& err);

// One contract's metadata. The numeric fields hold the exact decimal text the venue sent.
struct KuCoinContract {
  std::string Symbol;
  std::string Status;
  std::string Multiplier;
  std::string LotSize;
  std::string TickSize;
  std::string MaxLeverage;
  std::string MaxOrderQty;
  std::string FundingRateGranularity;
  std::string SettleCurrency;

  // The multiplier as a double; 0 when its text does not parse.
  double MultiplierFloat() const;
};

// Price rounding direction onto the tick.
enum kuCoinRounding : int {
  kuCoinRoundNearest = 0,
  kuCoinRoundDown = 1,
  kuCoinRoundUp = 2,
};

// "BTCUSDT", " btcusdt ", "XBTUSDTM" -> "XBTUSDTM"; anything not a USDT pair is refused.
base::Result<std::string> KuCoinSymbol(std::string_view symbol);
// "XBTUSDTM" -> "BTCUSDT"; false for a text that is not a contract code.
std::pair<std::string, bool> KuCoinSymbolReverse(std::string_view venueSymbol);
// Any accepted form to the system's form ("btcusdt", "XBTUSDTM" -> "BTCUSDT").
base::Result<std::string> kuCoinPlatformSymbol(std::string_view symbol);
// The base coin of a contract code for texts ("XBTUSDTM" -> "BTC"); "units" when not a code.
std::string kuCoinBaseOf(std::string_view venueSymbol);

// The exact positive value of a decimal text (exponent and "a/b" forms too).
base::Result<base::Rat> kuCoinRat(std::string_view s);
// Integer digits for an integral value, else at most 12 decimals (rounded, trailing zeros cut).
std::string kuCoinRatString(const base::Rat& r);
// Whole contracts for a base-coin quantity; refused, never rounded, when it does not divide.
base::Result<std::int64_t> kuCoinContractsFor(double qty, const KuCoinContract& contract);
// |contracts| x multiplier as a double; 0 when the multiplier does not read.
double kuCoinBaseUnits(std::int64_t contracts, const KuCoinContract& contract);
// The price put on the contract's tick in the given direction, as the text to send.
base::Result<std::string> kuCoinRoundPrice(double price, const KuCoinContract& contract,
                                           int direction);
// Logs a rounding the first time it happens for that symbol and direction.
void kuCoinLogRoundingOnce(std::string_view symbol, int direction, std::string_view from,
                           std::string_view to, std::string_view tick);
// Empties the process-wide contract cache (also run by the venue metadata reset).
void resetKuCoinContractCache();

// The HTTP client the connector builds when none is given: 15 s per send, redirects refused,
// on the shared venue transport.
std::shared_ptr<const net::Client> NewKuCoinHTTPClient();

// The KuCoin USDT-M futures connector; this part holds its signed request layer and contract
// lookup.
class KuCoinConnector {
 public:
  struct Options {
    std::string apiKey;
    std::string apiSecret;
    std::string passphrase;
    std::string baseURL;                        // scheme and host, no trailing "/"
    std::shared_ptr<const net::Client> client;  // null: NewKuCoinHTTPClient(); else made to
                                                // refuse redirects
    base::SleepFunc sleep;                      // back-off waits; null: base::SleepFor
  };

  explicit KuCoinConnector(Options options);

  const std::string& baseURL() const { return o_.baseURL; }

  // One signed exchange. method "GET", "POST" or "DELETE"; path from "/api/v1/"; query
  // already encoded without "?" (empty: none); body the JSON to send (empty: none). Returns
  // the envelope's data as raw JSON.
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view query,
                                      std::string_view body) const;
  // doRequest with up to four sends, waiting 1 s, 2 s and 4 s after transient failures. For
  // reads and settings: an order or cancel must take doOrderRequest.
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view query,
                                               std::string_view body) const;
  // An order, close or cancel: up to four sends with the same waits, but only after the venue
  // refused one for its rate limit (HTTP 429 or code 429000). A failure after which the venue
  // may hold the order (a 5xx, an unreadable 2xx answer, codes 500000 and 503000, or a transport
  // failure that already says so) wraps net::ErrOutcomeUnknown and is never sent again.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view query,
                                           std::string_view body) const;

  // The contract's metadata, fetched once per host and contract; symbol in either form.
  base::Result<KuCoinContract> Contract(const base::Context& ctx, std::string_view symbol) const;

 private:
  // One signed exchange; for an order, a failure that leaves its fate open wraps
  // net::ErrOutcomeUnknown and rate_limited (when given) tells a rate-limit refusal.
  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     std::string_view body, bool order, bool* rate_limited) const;

  // Calls once until it succeeds, says not to go again, or four sends are spent, waiting 1 s,
  // 2 s and 4 s in between and logging each transient answer.
  base::Result<std::string> backoff(
      const base::Context& ctx, std::string_view method, std::string_view path,
      const std::function<base::Result<std::string>(bool* again)>& once) const;

  Options o_;
};

}  // namespace zelvor::broker::kucoin
