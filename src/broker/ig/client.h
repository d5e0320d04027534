// The IG client: talks to IG's REST dealing gateway (IG is a CFD broker) and holds one trading
// session, the pair of tokens CST and X-SECURITY-TOKEN that every authenticated request
// carries. With an API key in the settings it logs in against the gateway; without one it logs
// in the way the venue's web site does in a browser (the password encrypted under the venue's
// RSA key) and then uses the tokens it gets against the gateway.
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
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"
#include "net/cookie_jar.h"
#include "net/http.h"

namespace zelvor::broker::ig {

// Gateway bases used in web mode, and the venue's public web site.
inline constexpr std::string_view kIGLiveAPIURL = "https://api.ig.com/gateway/deal";
inline constexpr std::string_view kIGDemoAPIURL = "https://demo-api.ig.com/gateway/deal";
inline constexpr std::string_view kIGWebSiteURL = "https://www.ig.com";

// The settings a client is built from; the client reads the first five.
struct IGConfig {
  std::string APIKey;
  std::string Username;
  std::string Password;
  std::string AccountID;
  std::string APIURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
};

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

  bool UseWebAuth() const { return use_web_auth_; }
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
};

// The password encrypted for the web login: "%s|%d" of password and the key's time stamp under
// RSA PKCS#1 v1.5, as standard Base64. The key is Base64 DER, SubjectPublicKeyInfo or PKCS#1.
base::Result<std::string> encryptPassword(const std::string& password, const std::string& key_b64,
                                          std::int64_t time_stamp);

}  // namespace zelvor::broker::ig
