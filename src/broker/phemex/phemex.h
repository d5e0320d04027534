// The base of the Phemex USDT-perpetual connector: its construction and fixed facts, the signed
// request road every private call takes (x-phemex-* headers, HMAC-SHA256 signature, the
// {code, msg, data} answer envelope and its failure texts), the rate-limit retry, the unsigned
// product list, and the text helpers every Phemex call uses (symbols, side words, numbers).
//
// A rate limit is told by the answer's status (429) and its code (39995) or message, never by
// a search of the whole body. Orders and cancels take doOrderRequest: retried after a rate limit
// only, and failing with net::ErrOutcomeUnknown wrapped when the answer leaves their fate open
// (a lost or unreadable answer, a 5xx, a client order id already in use).
//
// Credentials are held as given and never appear in a log line or a failure text: failures
// quote the venue's answer, never the request's headers.
//
// Thread-safety: a PhemexConnector is immutable after NewPhemexConnector; every operation may
// run from many threads at once on the caller's thread and context. The free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::phemex {

// One row of the public product list ("perpProductsV2" under "data").
struct PhemexProduct {
  std::string Symbol;
  std::string Status;
  std::string QtyStepSize;
  std::string MaxOrderQtyRq;
  std::string MinOrderValueRv;
  std::string DefaultLeverage;
  int MaxLeverage = 0;
  std::int64_t FundingInterval = 0;
  std::string TickSize;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &PhemexProduct::Symbol),
                      base::json::Field("status", &PhemexProduct::Status),
                      base::json::Field("qtyStepSize", &PhemexProduct::QtyStepSize),
                      base::json::Field("maxOrderQtyRq", &PhemexProduct::MaxOrderQtyRq),
                      base::json::Field("minOrderValueRv", &PhemexProduct::MinOrderValueRv),
                      base::json::Field("defaultLeverage", &PhemexProduct::DefaultLeverage),
                      base::json::Field("maxLeverage", &PhemexProduct::MaxLeverage),
                      base::json::Field("fundingInterval", &PhemexProduct::FundingInterval),
                      base::json::Field("tickSize", &PhemexProduct::TickSize));
};

// An answer the venue refused: a status of 400 or above (the whole body quoted, its code read
// when it is an envelope), or an envelope whose code is not 0. Found with base::As.
struct PhemexAPIError {
  int Status = 0;
  std::int64_t Code = 0;
  std::string Msg;
  std::string Body;  // the whole answer, for a status of 400 or above

  // "API error: <status> - <body>" for a status of 400 or above, else
  // "API error code <code>: <msg>".
  std::string Text() const;
  // A refusal for the venue's rate limit: status 429, code 39995, or a message saying
  // "Too many"; the venue took nothing.
  bool RateLimited() const;
};

// How cancelled orders are confirmed gone: this many reads, this far apart.
struct CancelVerify {
  int attempts = 0;
  base::Duration pause;
};

class PhemexConnector;

// Edits a connector under construction; options run after the defaults, in the order given.
using PhemexOption = std::function<void(PhemexConnector&)>;

// Replaces the HTTP client (the factory's own); one without a redirect policy is made to
// refuse redirects, since signed requests carry the key in headers.
PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client);
// Test seam: the clock of the rate-limit waits (default: the real one).
PhemexOption withPhemexClock(const ReadbackClock* clock);

// Builds a connector: 15 s client on the venue transport refusing redirects, read-back
// "phemex" 3 x 5 s within 25 s, cancel check 10 x 300 ms, then the options. Makes no request.
std::unique_ptr<PhemexConnector> NewPhemexConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool isTestnet,
                                                    std::initializer_list<PhemexOption> opts = {});

class PhemexConnector {
 public:
  std::string Name() const { return "phemex"; }
  std::string Type() const { return "phemex"; }
  bool IsMock() const { return false; }
  bool IsTestnet() const { return isTestnet_; }
  ConnectorCapabilities Capabilities() const;

  // Reachability: any HTTP answer from GET {baseURL}/public/products counts.
  base::Result<void> Ping(const base::Context& ctx) const;
  // The product row of one symbol (normalised first); the list is fetched on every call.
  base::Result<PhemexProduct> Product(const base::Context& ctx, std::string_view symbol) const;

  // 64 lower-case hex digits of HMAC-SHA256(apiSecret, path + query + expiry + body).
  std::string signRequest(std::string_view path, std::string_view query, std::string_view body,
                          std::int64_t expiry) const;
  // One signed request; the raw JSON under "data" on success. query is finished and escaped,
  // without the leading "?" (empty: none); body is the JSON text (nullopt: none).
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view query,
                                      const std::optional<std::string>& body) const;
  // doRequest under the rate-limit rule: up to 5 tries, waiting 1, 2, 4, 8, 16 s after each
  // try the venue refused for its rate limit (PhemexAPIError::RateLimited).
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view query,
                                               const std::optional<std::string>& body) const;
  // doRequestWithRetry for an order, close or cancel: a failure after which the venue may hold
  // the order (a 5xx, an unreadable answer, code 10001 for a client order id already in use, a
  // transport failure that already says so) wraps net::ErrOutcomeUnknown and is never resent.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view query,
                                           const std::optional<std::string>& body) const;

  const std::string& baseURL() const { return baseURL_; }
  const FillReadback& fillReadback() const { return fillReadback_; }
  const CancelVerify& cancelVerify() const { return cancelVerify_; }
  const std::shared_ptr<const net::Client>& client() const { return client_; }

 private:
  friend std::unique_ptr<PhemexConnector> NewPhemexConnector(std::string, std::string, std::string,
                                                             bool,
                                                             std::initializer_list<PhemexOption>);
  friend PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client);
  friend PhemexOption withPhemexClock(const ReadbackClock* clock);
  PhemexConnector() = default;

  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     const std::optional<std::string>& body, bool order) const;
  base::Result<std::string> retrying(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     const std::optional<std::string>& body, bool order) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  bool isTestnet_ = false;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  CancelVerify cancelVerify_;
  const ReadbackClock* clock_ = nullptr;
};

// System symbol to Phemex symbol: upper case, a "u<digits>" multiplier prefix kept lower case,
// a bare USD quote becomes USDT ("btcusd" -> "BTCUSDT", "U1000PEPEUSD" -> "u1000PEPEUSDT").
std::string normalizePhemexSymbol(std::string_view symbol);
// "buy" -> "Buy", "SELL" -> "Sell"; empty stays empty.
std::string phemexTitleCase(std::string_view word);
// The shortest positional decimal text that reads back as the same double ("0.5", "100",
// "0.0000001", "-0"); non-finite values give "NaN", "+Inf", "-Inf".
std::string formatPhemexNumber(double number);
// Reads an Rq/Rp/Rv/Rr field: a plain decimal text (optional sign, digits, optional point and
// digits, surrounding white space ignored). Anything else, "NaN"/"Inf" and exponents included,
// reads as 0.
double parsePhemexNumber(std::string_view text);

}  // namespace zelvor::broker::phemex
