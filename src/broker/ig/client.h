// The IG client: talks to IG's REST dealing gateway (IG is a CFD broker) and holds one trading
// session, the pair of tokens CST and X-SECURITY-TOKEN that every authenticated request
// carries. With an API key in the settings it logs in against the gateway; without one it logs
// in the way the venue's web site does in a browser (the password encrypted under the venue's
// RSA key) and then uses the tokens it gets against the gateway. On that session it reads
// accounts, positions, working orders, markets and prices, sends deals and reads their
// confirmations, and moves and closes positions (dealing.cpp).
//
// The password, the API key and both tokens are secrets: they never appear in a log line or a
// failure text. The HTTP client refuses every redirect, so the credentials never follow one to
// another host, and keeps an in-memory cookie jar that lives as long as the client.
//
// Thread-safety: any number of threads may share one client. A reader/writer lock guards the
// session fields; a second mutex lets one login run at a time (lock order: login, then
// session). No network call is made while the session lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/ig/records.h"
#include "net/client.h"
#include "net/cookie_jar.h"
#include "net/http.h"

namespace zelvor::broker::ig {

// Gateway bases used in web mode, and the venue's public web site.
inline constexpr std::string_view kIGLiveAPIURL = "https://api.ig.com/gateway/deal";
inline constexpr std::string_view kIGDemoAPIURL = "https://demo-api.ig.com/gateway/deal";
inline constexpr std::string_view kIGWebSiteURL = "https://www.ig.com";

// The settings a client is built from (the connector factory's IG settings record); the client
// reads the first five: APIKey, Username, Password, AccountID, APIURL.
using IGConfig = ::zelvor::broker::IGConfig;

// The answer of the API-key login.
struct Session {
  std::string AccountID;
  std::string ClientID;
  std::string Currency;
  std::string LightstreamerEndpoint;
  std::int64_t TimezoneOffset = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("accountId", &Session::AccountID),
                      base::json::Field("clientId", &Session::ClientID),
                      base::json::Field("currency", &Session::Currency),
                      base::json::Field("lightstreamerEndpoint", &Session::LightstreamerEndpoint),
                      base::json::Field("timezoneOffset", &Session::TimezoneOffset));
};

// The web site's public key: standard Base64 of the DER key, and the venue's time stamp.
struct EncryptionKeyResponse {
  std::string EncryptionKey;
  std::int64_t TimeStamp = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("encryptionKey", &EncryptionKeyResponse::EncryptionKey),
                      base::json::Field("timeStamp", &EncryptionKeyResponse::TimeStamp));
};

// The answer of the web site's login.
struct WebSessionResponse {
  std::string Status;
  std::string ClientID;
  std::string AccountID;
  std::int64_t TimezoneOffset = 0;
  std::string ErrorCode;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("status", &WebSessionResponse::Status),
                      base::json::Field("clientId", &WebSessionResponse::ClientID),
                      base::json::Field("accountId", &WebSessionResponse::AccountID),
                      base::json::Field("timezoneOffset", &WebSessionResponse::TimezoneOffset),
                      base::json::Field("errorCode", &WebSessionResponse::ErrorCode));
};

inline const base::Error ErrTimeout = base::NewError("IG API request timed out after 3 seconds");
inline const base::Error ErrAuthFailure = base::NewError("IG API authentication failed");
// IG answered that it keeps no confirmation under a deal reference (404): it keeps them for a
// while only, so this does not say that no deal was made under it.
inline const base::Error ErrNoConfirmation =
    base::NewError("IG keeps no deal confirmation under this reference");

// The whole-request time-out of every IG request.
inline constexpr base::Duration kIGRequestTimeout = base::Second * 3;
// Tokens this old are renewed before a dealing operation.
inline constexpr base::Duration kIGTokenMaxAge = base::Minute * 40;

class Client;

// Changes a new client after its defaults are set.
using IGClientOption = std::function<void(Client&)>;

// Replaces the HTTP client's transport (the time-out, jar and redirect refusal stay).
IGClientOption WithIGTransport(std::shared_ptr<net::Transport> transport);
// Points web mode at another web site and gateway (both bases without a trailing slash).
IGClientOption WithIGWebURLs(std::string web_site_url, std::string web_api_url);

// Process-wide provider of the transport new clients start with; empty or returning null:
// the shared venue transport.
using TransportProvider = std::function<std::shared_ptr<net::Transport>()>;
void SetDefaultTransport(TransportProvider provider);

// Whether the failure is, anywhere in its chain, a deadline or a network time-out.
bool isTimeoutError(const base::Error& err);
// A time-out becomes "<label>: ErrTimeout (IG server did not respond within 3 seconds)";
// anything else "<label>: <failure>".
base::Error wrapNetworkError(const base::Error& err, std::string_view label);
// 401 and 403 wrap ErrAuthFailure; other statuses are reported plainly.
base::Error wrapAuthError(int status, std::string_view label, std::string_view body);
bool isAuthFailureStatus(int status);

class Client {
 public:
  // Never fails. The settings are kept by reference and must not change afterwards.
  static std::shared_ptr<Client> NewClient(std::shared_ptr<const IGConfig> config,
                                           std::vector<IGClientOption> options = {});

  // Logs in unless the session is fresh (then: an empty Session, no request).
  base::Result<Session> Login(const base::Context& ctx);
  // Logs in when the tokens are missing or stale.
  base::Result<void> EnsureFreshToken(const base::Context& ctx);
  bool IsAuthenticated() const;
  bool IsTokenNearExpiry() const;
  // Replaces both tokens (empty values force the next call to log in); the login time stays.
  void SetSessionTokens(const std::string& cst, const std::string& token);
  std::pair<std::string, std::string> GetSessionTokens() const;
  // Takes the tokens from a browser's cookie string and keeps the string for web requests.
  void SetBrowserCookies(const std::string& cookies);
  // Ends the session at the venue; an answered logout clears the tokens whatever its status.
  base::Result<void> Logout(const base::Context& ctx);
  std::shared_ptr<net::Transport> HTTPTransport() const;

  // ---- Accounts, markets and dealing ----
  // Each operation is one request after a session guard. The dealing ones (PlaceOrder,
  // ClosePosition, UpdatePosition, GetWorkingOrders, DeleteWorkingOrder) first renew missing or
  // stale tokens and send nothing when that fails; the reading ones log in only when no tokens
  // are held and use stale ones as they are. Only status 200 succeeds; the body of any other
  // answer is quoted whole in the failure. A new deal, a close or a cancel whose request may
  // have reached the venue without a readable verdict (a lost or timed-out answer, a 5xx, an
  // unreadable 200) wraps net::ErrOutcomeUnknown; it is never sent again from here.

  // Accounts from the gateway, or in web mode from the web site.
  base::Result<AccountsResponse> GetAccounts(const base::Context& ctx);
  base::Result<PositionsResponse> GetPositions(const base::Context& ctx);
  base::Result<WorkingOrdersResponse> GetWorkingOrders(const base::Context& ctx);
  base::Result<void> DeleteWorkingOrder(const base::Context& ctx, const std::string& deal_id);
  base::Result<MarketsSearchResponse> SearchMarkets(const base::Context& ctx,
                                                    const std::string& search_term);
  base::Result<CategoriesResponse> GetCategories(const base::Context& ctx);
  base::Result<MarketNavigationResponse> GetMarketNavigation(const base::Context& ctx,
                                                             const std::string& node_id);
  base::Result<MarketDetailsResponse> GetMarketDetails(const base::Context& ctx,
                                                       const std::string& epic);
  base::Result<PriceHistoryResponse> GetPriceHistory(const base::Context& ctx,
                                                     const std::string& epic,
                                                     const std::string& resolution, int max);
  // Sends a new deal; the answer carries its reference only (read the outcome with
  // ConfirmDeal).
  base::Result<OrderResponse> PlaceOrder(const base::Context& ctx, const OrderRequest& order);
  base::Result<DealConfirmation> ConfirmDeal(const base::Context& ctx,
                                             const std::string& deal_reference);
  // Sets the levels given; a level not given is left out of the request.
  base::Result<void> UpdatePosition(const base::Context& ctx, const std::string& deal_id,
                                    std::optional<double> stop_level,
                                    std::optional<double> limit_level);
  // Closes size of the position at market: direction is the position's ("BUY" or "SELL"),
  // the close goes the other way. The answer carries the close deal's reference.
  base::Result<OrderResponse> ClosePosition(const base::Context& ctx, const std::string& deal_id,
                                            const std::string& direction, double size);
  // The epic of a trading symbol: an alias, else (for a symbol without a ".") the first market
  // a search finds. A search that fails, or lists no market, fails here: the venue did not say
  // which market the symbol names, and the symbol is never taken for an epic of its own.
  base::Result<std::string> ResolveEpic(const base::Context& ctx, const std::string& symbol);
  // As ResolveEpic. An epic found by a search, or remembered for a deal, is kept for the life of
  // the client and found again without a request.
  base::Result<std::string> LookupEpic(const base::Context& ctx, const std::string& symbol);
  // The epic of an alias, or of a symbol this client found or dealt before; no request.
  std::optional<std::string> KnownEpic(std::string_view symbol) const;
  // Keeps the epic a deal on symbol went out on, so that its position is found under it.
  void RememberEpic(std::string_view symbol, const std::string& epic);
  // The trading symbol of an epic: its alias, else the symbol this client found or dealt it
  // for; none when it knows neither. No request.
  std::optional<std::string> KnownSymbol(std::string_view epic) const;
  // Keeps the id of a deal this app opened on epic: where the account holds other deals on the
  // epic (the user's own), a stop or close acts on this one only.
  void RememberDeal(std::string_view epic, const std::string& deal_id);
  // The deals this app opened on epic, as remembered for the life of the client.
  std::vector<std::string> OwnDeals(std::string_view epic) const;

  bool UseWebAuth() const { return use_web_auth_; }
  // The account the settings name ("" when none): every request trades it.
  const std::string& AccountID() const { return config_->AccountID; }
  // The base of every gateway request.
  std::string getAPIURL() const;
  // Header sets of the gateway and web requests.
  void setHeaders(net::Request& req, std::string_view version) const;
  void setAuthHeaders(net::Request& req, std::string_view version) const;
  void setWebHeaders(net::Request& req) const;
  // The HTTP client every request goes through.
  const net::Client& http() const { return *http_; }
  const std::string& webSiteURL() const { return web_site_url_; }

 private:
  friend IGClientOption WithIGTransport(std::shared_ptr<net::Transport> transport);
  friend IGClientOption WithIGWebURLs(std::string web_site_url, std::string web_api_url);

  explicit Client(std::shared_ptr<const IGConfig> config);
  void setTransport(std::shared_ptr<net::Transport> transport);

  bool isAuthenticatedLocked() const;
  bool isTokenNearExpiryLocked() const;
  base::Result<Session> apiKeyLogin(const base::Context& ctx);
  base::Result<Session> webLogin(const base::Context& ctx);
  base::Result<void> initWebSession(const base::Context& ctx);
  base::Result<EncryptionKeyResponse> getEncryptionKey(const base::Context& ctx);
  base::Result<WebSessionResponse> postWebSession(const base::Context& ctx,
                                                  const std::string& encrypted_password);

  // The presence guard of the reading operations and the refreshing one of the dealing ones.
  base::Result<void> requireSession(const base::Context& ctx);
  base::Result<void> requireFreshSession(const base::Context& ctx);
  // One authenticated gateway request to getAPIURL() + path; fails only when no answer came,
  // with the transport failure wrapped under label (and, for a deal, ErrOutcomeUnknown unless
  // the request surely never left).
  base::Result<net::Response> gateway(const base::Context& ctx, std::string_view method,
                                      const std::string& path, std::string body,
                                      std::string_view version, std::string_view label,
                                      bool deal) const;
  base::Result<AccountsResponse> getAccountsViaWeb(const base::Context& ctx);

  std::shared_ptr<const IGConfig> config_;
  std::shared_ptr<net::CookieJar> jar_;
  std::shared_ptr<const net::Client> http_;

  mutable std::shared_mutex mu_;  // guards the four fields below
  std::string cst_;
  std::string token_;
  std::string browser_cookies_;
  base::Time last_auth_time_;

  std::mutex login_mu_;  // one login at a time; taken before mu_

  bool use_web_auth_ = false;
  std::string web_api_url_;
  std::string web_site_url_;

  // The epics of the symbols a search resolved or a deal went out under, by upper-case symbol:
  // the venue lists a position under its epic only, and the search that found it is not asked
  // again.
  mutable std::mutex epics_mu_;  // guards epics_ and deals_
  std::map<std::string, std::string, std::less<>> epics_;
  // The deals this app opened, by epic.
  std::map<std::string, std::vector<std::string>, std::less<>> deals_;
};

// The epic of an alias symbol (upper-cased), when the alias table has one.
std::optional<std::string> EpicForSymbol(std::string_view symbol);
// The alias of an epic (upper-cased), when the alias table has one.
std::optional<std::string> AliasForEpic(std::string_view epic);

// Whether a failed request surely never left this machine (no connection, no TLS session, or
// a request that could not be started), so that the venue cannot have acted on it.
bool surelyNotSent(const base::Error& err);

// The password encrypted for the web login: "%s|%d" of password and the key's time stamp under
// RSA PKCS#1 v1.5, as standard Base64. The key is Base64 DER, SubjectPublicKeyInfo or PKCS#1.
base::Result<std::string> encryptPassword(const std::string& password, const std::string& key_b64,
                                          std::int64_t time_stamp);

}  // namespace zelvor::broker::ig
