// The Deribit connector: the venue connector for Deribit options on BTC and ETH and its
// perpetual futures, over the venue's HTTP API version 2 (every method a GET whose parameters
// travel in the query string, every answer a JSON-RPC envelope).
//
// This module holds the connector's construction, the life of its OAuth-style access token,
// the request transport with its failure classification, and the operations that only
// describe the connector. Private methods carry a bearer token fetched with the client
// credentials; the token is reused until a minute before it expires and dropped as soon as the
// venue refuses it. The client id, the client secret and the tokens never appear in a failure
// text or a log line. Its HTTP client sits on the shared venue transport (so record and replay
// see its traffic) and refuses every redirect. The base URL is the venue's own host or a
// loopback endpoint, never any other host.
//
// Thread-safety: a connector may be used from any number of threads at once. `mu_` guards the
// token fields only; `refreshMu_` lets one token fetch run at a time (lock order: refreshMu_,
// then mu_). Nothing else changes after construction apart from the two test setters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/types.h"
#include "net/client.h"

namespace zelvor::broker::deribit {

// The venue's public API endpoints, live and test.
inline constexpr std::string_view kDeribitLiveBaseURL = "https://www.deribit.com";
inline constexpr std::string_view kDeribitTestBaseURL = "https://test.deribit.com";

// Failure classes, found anywhere in a wrapped chain with base::Is.
inline const base::Error ErrDeribitAuth = base::NewError("deribit authorization failed");
inline const base::Error ErrDeribitRateLimited = base::NewError("deribit rate limited");
inline const base::Error ErrDeribitSuspended = base::NewError("deribit account suspended");
inline const base::Error ErrDeribitTransient = base::NewError("deribit transient failure");
inline const base::Error ErrDeribitNoDeliveryPrice =
    base::NewError("deribit: no delivery price published for that date");

// The venue's API error codes that the connector tells apart.
inline constexpr int deribitCodeUnauthorized = 10004;
inline constexpr int deribitCodeAccountSuspended = 10005;
inline constexpr int deribitCodeInvalidToken = 13004;
inline constexpr int deribitCodeInsufficientScope = 13009;

// A token is treated as expired this long before its stated expiry.
inline constexpr base::Duration deribitTokenSkew = base::Second * 60;

class DeribitConnector;

// Changes a connector under construction.
using DeribitOptionFn = std::function<void(DeribitConnector&)>;

// Replaces the HTTP client when one is given (a client without a redirect policy of its own is
// given the refusal of every redirect).
DeribitOptionFn WithDeribitHTTPClient(std::shared_ptr<const net::Client> client);
// Sets the base URL when DeribitLoopbackBaseURL accepts the text; otherwise changes nothing.
DeribitOptionFn WithDeribitBaseURL(std::string url);

// The normalised URL (scheme://host[:port]/escaped/path, no trailing "/", no query or fragment)
// when the trimmed text is an http(s) URL without user information whose host is a literal
// loopback IP address; nullopt otherwise.
std::optional<std::string> DeribitLoopbackBaseURL(std::string_view text);
// True when the trimmed text without trailing "/" is the venue's live or test base URL,
// ignoring letter case.
bool isDeribitOwnHost(std::string_view text);

// Numbers as sent to the venue: 8 decimals, then trailing zeros and a trailing point removed.
std::string formatDeribitFloat(double v);
// A venue body quoted in a failure: trimmed, cut to its first 256 bytes plus "..." when longer.
std::string truncateForError(std::string_view body);

// The classifiers of a non-200 answer and of an API error object.
base::Error deribitHTTPError(int status, std::string_view body);
base::Error deribitAPIError(int code, std::string_view message);

std::shared_ptr<DeribitConnector> NewDeribitConnector(std::string clientID,
                                                      std::string clientSecret, bool testnet,
                                                      const std::vector<DeribitOptionFn>& options);

class DeribitConnector : public DeliveryPriceReader {
 public:
  // Query parameters of a venue method, by name.
  using Params = std::map<std::string, std::string>;
  // Decodes the raw "result" JSON into the caller's record.
  using ResultDecoder = std::function<base::Result<void>(std::string_view raw)>;

  std::string Name() const { return "deribit"; }
  BrokerType Type() const { return "deribit"; }
  bool IsMock() const { return false; }
  bool IsTestnet() const { return testnet_; }
  ConnectorCapabilities Capabilities() const;
  base::Result<void> Ping(const base::Context& ctx);
  base::Result<void> ValidateCredentials(const base::Context& ctx);

  // The venue's delivery price of an index (trimmed, lower-cased) on date's UTC day, among its
  // 50 newest delivery prices. A public read: a connector without credentials serves it. A day
  // not listed yet, or listed at 0, fails with ErrDeribitNoDeliveryPrice.
  base::Result<double> GetDeliveryPrice(const base::Context& ctx, std::string_view index_name,
                                        base::Time date) override;

  // For drivers that point a connector at a local copy of the venue.
  void SetBaseURLForTest(std::string url);
  void SetTokenForTest(std::string token);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& settlementCurrency() const { return settlementCurrency_; }

  // One venue method, repeated once with a fresh token when a private method fails with an
  // authorization failure. `dst` may be empty when the result is ignored.
  base::Result<void> call(const base::Context& ctx, std::string_view path, const Params& params,
                          bool isPrivate, const ResultDecoder& dst);
  // One attempt of a venue method.
  base::Result<void> callOnce(const base::Context& ctx, std::string_view path, const Params& params,
                              bool isPrivate, const ResultDecoder& dst);
  // A valid access token, fetched when none is cached.
  base::Result<std::string> token(const base::Context& ctx);
  // The cached token when it is still valid past the skew.
  std::optional<std::string> cachedToken();
  void invalidateToken();

 private:
  friend std::shared_ptr<DeribitConnector> NewDeribitConnector(std::string, std::string, bool,
                                                               const std::vector<DeribitOptionFn>&);
  friend DeribitOptionFn WithDeribitHTTPClient(std::shared_ptr<const net::Client>);
  friend DeribitOptionFn WithDeribitBaseURL(std::string);
  DeribitConnector() = default;

  base::Result<std::string> fetchToken(const base::Context& ctx);

  std::string clientID_;
  std::string clientSecret_;
  std::string baseURL_;
  bool testnet_ = false;
  std::shared_ptr<const net::Client> client_;
  std::mutex mu_;  // guards accessToken_ and tokenExp_
  std::string accessToken_;
  base::Time tokenExp_;
  std::mutex refreshMu_;  // held while a new token is fetched
  std::string settlementCurrency_ = "BTC";
};

}  // namespace zelvor::broker::deribit
