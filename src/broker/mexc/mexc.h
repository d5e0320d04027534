// The MEXC USDT-margined perpetual futures connector's base: construction (with the refusal of
// testnet connections and of the contract web host), the one signed request path with its
// {success, code, message, data} envelope and the venue codes' hints, and the contract facts
// that turn the system's symbols, quantities and prices into whole contracts and prices on the
// venue's tick, in exact decimals.
//
// A request is sent once: nothing here retries, because a resent order may stand twice on the
// venue. Orders and cancels take doOrderRequest, whose failure wraps net::ErrOutcomeUnknown when
// the answer leaves their fate open (a lost or unreadable answer, a 5xx, the venue's transient
// network error 9999). Every client refuses redirects, also one an option hands in. The API key
// and secret are held as given and never appear in a log line or a failure.
//
// Thread-safety: a connector is immutable after construction except for its leverage map
// (guarded by its own lock); any number of requests may run at once. The process-wide contract
// cache is guarded by a reader/writer lock; a miss fetches outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/rat.h"
#include "base/time.h"
#include "net/client.h"

namespace zelvor::broker::mexc {

inline const base::Error ErrMEXCNoTestnet = base::NewError(
    "MEXC publishes no futures sandbox: there is no testnet host to point at, so a testnet "
    "connection would silently trade mainnet");

// The venue's public futures REST host, used when a connection names none.
inline constexpr std::string_view kMEXCDefaultBaseURL = "https://contract.mexc.com";
// The venue's contract web host: it serves reads but answers order creation with a CDN page.
inline constexpr std::string_view kMEXCContractWebHost = "futures.mexc.com";

// Post-order read-back settings.
struct FillReadback {
  std::string venue;
  int attempts = 0;
  base::Duration pause;
  base::Duration budget;
};

// The frame of every MEXC futures answer.
struct mexcEnvelope {
  bool Success = false;
  std::int64_t Code = 0;
  std::string Message;
  base::json::RawMessage Data;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("success", &mexcEnvelope::Success),
                      base::json::Field("code", &mexcEnvelope::Code),
                      base::json::Field("message", &mexcEnvelope::Message),
                      base::json::Field("data", &mexcEnvelope::Data));
};

// An answer the venue marked as failed. Found in a failure chain with base::As<MEXCAPIError>.
struct MEXCAPIError {
  std::int64_t Code = 0;
  std::string Message;
  std::string Hint;  // empty when the code has none
  std::string Path;  // request path without base URL and query

  std::string Error() const;
  std::string Text() const { return Error(); }
  base::Error Err() const { return base::NewTypedError(*this); }
};

// The hint of a venue code; empty for codes without one.
std::string MEXCHint(std::int64_t code);
// 64 lower-case hex digits of HMAC-SHA256 keyed by the secret over key + timestamp + params.
std::string mexcSign(std::string_view secret, std::string_view apiKey, std::string_view timestampMs,
                     std::string_view paramString);
// key=value pairs in ascending key order joined by "&", unescaped; empty for no parameters.
std::string mexcSortedQuery(const std::map<std::string, std::string>& params);
// Whether a body is an HTML page (starts with "<html" or "<!doctype", any case, after blanks).
bool looksLikeHTML(std::string_view body);
// A JSON scalar as text: numbers keep every digit, strings are unquoted and trimmed; null,
// objects, arrays and unreadable strings give "".
std::string mexcScalarString(std::string_view raw);

// Returns ErrMEXCNoTestnet for a testnet connection, nothing otherwise.
base::Result<void> MEXCRefuseTestnet(bool isTestnet);

// One contract's metadata as the contract-detail answer gives it; numbers keep their text.
struct MEXCContract {
  std::string Symbol;
  std::int64_t State = 0;
  base::json::Number ContractSize;
  base::json::Number PriceUnit;
  base::json::Number VolUnit;
  base::json::Number MinVol;
  base::json::Number MaxVol;
  base::json::Number MaxLeverage;
  base::json::Number MinLeverage;
  std::string BaseCoin;
  std::string QuoteCoin;
  std::string SettleCoin;
  base::json::Number BidLimitPriceRate;
  base::json::Number AskLimitPriceRate;

  base::Result<base::Rat> contractSizeRat() const;
  base::Result<base::Rat> tickRat() const;
  double ContractSizeFloat() const;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &MEXCContract::Symbol),
                      base::json::Field("state", &MEXCContract::State),
                      base::json::Field("contractSize", &MEXCContract::ContractSize),
                      base::json::Field("priceUnit", &MEXCContract::PriceUnit),
                      base::json::Field("volUnit", &MEXCContract::VolUnit),
                      base::json::Field("minVol", &MEXCContract::MinVol),
                      base::json::Field("maxVol", &MEXCContract::MaxVol),
                      base::json::Field("maxLeverage", &MEXCContract::MaxLeverage),
                      base::json::Field("minLeverage", &MEXCContract::MinLeverage),
                      base::json::Field("baseCoin", &MEXCContract::BaseCoin),
                      base::json::Field("quoteCoin", &MEXCContract::QuoteCoin),
                      base::json::Field("settleCoin", &MEXCContract::SettleCoin),
                      base::json::Field("bidLimitPriceRate", &MEXCContract::BidLimitPriceRate),
                      base::json::Field("askLimitPriceRate", &MEXCContract::AskLimitPriceRate));
};

// Order protocol codes.
inline constexpr int mexcSideOpenLong = 1;
inline constexpr int mexcSideCloseShort = 2;
inline constexpr int mexcSideOpenShort = 3;
inline constexpr int mexcSideCloseLong = 4;
inline constexpr int mexcTypeLimit = 1;
inline constexpr int mexcTypeMarket = 5;
inline constexpr int mexcOpenTypeIsolated = 1;
inline constexpr int mexcStatePending = 1;
inline constexpr int mexcStateUnfilled = 2;
inline constexpr int mexcStateFilled = 3;
inline constexpr int mexcStateCancelled = 4;
inline constexpr int mexcStateInvalid = 5;

// System symbol (BTCUSDT, btc_usdt) to venue symbol (BTC_USDT).
base::Result<std::string> MEXCSymbol(std::string_view symbol);
// Venue symbol to system symbol; nullopt for empty text.
std::optional<std::string> MEXCSymbolReverse(std::string_view venueSymbol);
// Empties the process-wide contract cache.
void resetMEXCContractCache();
// A positive exact decimal.
base::Result<base::Rat> mexcRat(std::string_view text);
// Whole contracts (rounded down) for a base quantity, at least the venue minimum.
base::Result<std::int64_t> mexcContracts(double quantity, const MEXCContract& contract);
// The base quantity of a count; 0 when the contract size does not read.
double mexcBaseUnits(std::int64_t contracts, const MEXCContract& contract);
// The price rounded down to the tick, as decimal text.
base::Result<std::string> mexcRoundPrice(double price, const MEXCContract& contract);
// Integers plainly; others with at most 12 decimals, trailing zeros removed.
std::string mexcRatString(const base::Rat& r);
// The venue side code of "buy"/"sell" with the reduce-only flag.
base::Result<int> mexcSide(std::string_view side, bool reduceOnly);

class MEXCConnector;
using MEXCOption = std::function<void(MEXCConnector&)>;
// Replaces the connector's HTTP client (its time-out and transport). A client without a
// redirect policy of its own is given the refusal of every redirect: the signed headers must
// never follow one to another host.
MEXCOption WithMEXCHTTPClient(std::shared_ptr<const net::Client> client);

class MEXCConnector {
 public:
  std::string Name() const { return "mexc"; }
  std::string Type() const { return "mexc"; }
  bool IsMock() const { return false; }
  bool IsTestnet() const { return false; }

  base::Result<void> Ping(const base::Context& ctx) const;
  base::Result<void> ValidateCredentials(const base::Context& ctx) const;
  base::Result<MEXCContract> Contract(const base::Context& ctx, std::string_view symbol) const;

  // One request: for POST, jsonBody is the JSON text sent and signed (nullopt: no body) and
  // params are unused; for other methods params form the signed query. Returns raw "data".
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path,
                                      const std::map<std::string, std::string>& params,
                                      const std::optional<std::string>& jsonBody) const;
  // doRequest for an order, close or cancel: a failure after which the venue may hold the
  // order (a 5xx, an unreadable answer, code 9999, or a transport failure that already says so)
  // wraps net::ErrOutcomeUnknown.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path,
                                           const std::map<std::string, std::string>& params,
                                           const std::optional<std::string>& jsonBody) const;
  // A POST whose body is any value the JSON writer can write.
  template <typename T>
  base::Result<std::string> doPost(const base::Context& ctx, std::string_view path,
                                   const T& body) const {
    base::Result<std::string> text = encodeBody(path, body);
    if (!text) return text;
    return doRequest(ctx, "POST", path, {}, *text);
  }
  // doPost for an order, close or cancel (see doOrderRequest).
  template <typename T>
  base::Result<std::string> doOrderPost(const base::Context& ctx, std::string_view path,
                                        const T& body) const {
    base::Result<std::string> text = encodeBody(path, body);
    if (!text) return text;
    return doOrderRequest(ctx, "POST", path, {}, *text);
  }
  template <typename T>
  static base::Result<std::string> encodeBody(std::string_view path, const T& body) {
    base::Result<std::string> text = base::json::Marshal(body);
    if (!text) {
      return base::Unexpected(
          base::Errorf("mexc %s: failed to encode body: %w", path, text.error()));
    }
    return text;
  }

  const std::string& baseURL() const { return baseURL_; }
  const std::shared_ptr<const net::Client>& client() const { return client_; }
  const FillReadback& fillReadback() const { return fillReadback_; }
  bool hasKey() const { return !apiKey_.empty(); }

 private:
  friend base::Result<std::unique_ptr<MEXCConnector>> newMEXCConnector(
      std::string apiKey, std::string apiSecret, std::string_view baseURL,
      const std::vector<MEXCOption>& opts);
  friend MEXCOption WithMEXCHTTPClient(std::shared_ptr<const net::Client> client);
  MEXCConnector() = default;

  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path,
                                     const std::map<std::string, std::string>& params,
                                     const std::optional<std::string>& jsonBody, bool order) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;

 public:
  // Leverage per symbol (trimmed, upper-cased as the caller spelled it).
  mutable std::shared_mutex leverageMu;
  std::map<std::string, double> leverage;
};

base::Result<std::unique_ptr<MEXCConnector>> NewMEXCConnector(
    std::string apiKey, std::string apiSecret, std::string_view baseURL,
    const std::vector<MEXCOption>& opts = {});
base::Result<std::unique_ptr<MEXCConnector>> NewMEXCPublicConnector(
    std::string_view baseURL, const std::vector<MEXCOption>& opts = {});
base::Result<std::unique_ptr<MEXCConnector>> newMEXCConnector(
    std::string apiKey, std::string apiSecret, std::string_view baseURL,
    const std::vector<MEXCOption>& opts = {});

}  // namespace zelvor::broker::mexc
