/*
 * Logs in to IG and keeps the session tokens, CST and X-SECURITY-TOKEN, that later requests carry.
 * With an API key in the config the login is one POST to the API; without one it goes through the
 * web site: login page, encryption key, encrypted password, session. Both ways store the tokens
 * and the login time under mu_, where the header setters and freshness checks read them. login_mu_
 * lets one login run at a time, and mu_ is not held during a request. Call EnsureFreshToken before
 * setAuthHeaders, which writes whatever tokens are stored, even empty ones.
 */
#include "broker/ig/client.h"

#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "net/curl_transport.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::ig {

namespace json = base::json;

namespace {

constexpr std::string_view kLoginPath = "/nl/login";
constexpr std::string_view kDashboardPath = "/nl/myig/dashboard";
constexpr std::string_view kEncryptionKeyPath = "/nl/validate/api/encryptionkey";
constexpr std::string_view kWebSessionPath = "/nl/validate/api/session";

struct loginRequest {
  std::string Identifier, Password;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("identifier", &loginRequest::Identifier),
                      json::Field("password", &loginRequest::Password));
};

// encryptedPassword is true because Password holds the output of encryptPassword, not the
// configured text.
struct webLoginRequest {
  bool EncryptedPassword = true;
  std::string Identifier, Password;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("encryptedPassword", &webLoginRequest::EncryptedPassword),
                      json::Field("identifier", &webLoginRequest::Identifier),
                      json::Field("password", &webLoginRequest::Password));
};

// Function-local statics are built on first use, so SetDefaultTransport also works from another
// file's static initializer. Touch provider() only with this mutex held.
std::mutex& providerMu() {
  static std::mutex mu;
  return mu;
}

TransportProvider& provider() {
  static TransportProvider p;
  return p;
}

// Headers every browser request to the web site carries.
void setBrowserHeaders(net::Request& req) {
  req.headers.Set("Accept-Language", "en-US,en;q=0.9,nl;q=0.8");
  req.headers.Set("User-Agent",
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/140.0.0.0 Safari/537.36");
  req.headers.Set("Sec-Ch-Ua",
                  "\"Chromium\";v=\"140\", \"Not=A?Brand\";v=\"24\", \"Google Chrome\";v=\"140\"");
  req.headers.Set("Sec-Ch-Ua-Mobile", "?0");
  req.headers.Set("Sec-Ch-Ua-Platform", "\"Linux\"");
}

// For requests that a script on the page would send; initWebSession sets the headers of a page
// navigation instead.
void setPageScriptHeaders(net::Request& req, const std::string& referer) {
  setBrowserHeaders(req);
  req.headers.Set("Accept", "application/json, text/plain, */*");
  req.headers.Set("Sec-Fetch-Dest", "empty");
  req.headers.Set("Sec-Fetch-Mode", "cors");
  req.headers.Set("Sec-Fetch-Site", "same-origin");
  req.headers.Set("Referer", referer);
}

// The base64 text is cut into lines of 64 characters: 392 characters give six full lines and one
// of 8, as substr stops at the end by itself.
std::string derToPem(std::string_view label, std::string_view der) {
  const std::string b64 = base::base64::StdEncoding.EncodeToString(der);
  std::string pem = base::Sprintf("-----BEGIN %s-----\n", label);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem += b64.substr(i, 64);
    pem += '\n';
  }
  pem += base::Sprintf("-----END %s-----\n", label);
  return pem;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

bool isTimeoutError(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, net::ErrResponseHeaderTimeout) ||
         base::Is(err, net::ErrConnectTimeout);
}

// A timeout matches both ErrTimeout and the original error, while another failure just gets the
// label as a prefix. The 3 seconds is fixed text, not computed from kIGRequestTimeout.
base::Error wrapNetworkError(const base::Error& err, std::string_view label) {
  if (isTimeoutError(err)) {
    // The transport's text is dropped, but its failure stays in the chain so that callers can
    // still tell a deadline from other causes.
    return base::Wrapped(base::Sprintf("%s: %s (IG server did not respond within 3 seconds)", label,
                                       ErrTimeout.Text()),
                         {ErrTimeout, err});
  }
  return base::Errorf("%s: %w", label, err);
}

bool isAuthFailureStatus(int status) { return status == 401 || status == 403; }

base::Error wrapAuthError(int status, std::string_view label, std::string_view body) {
  if (isAuthFailureStatus(status)) {
    return base::Errorf("%w: %s failed with status %d: %s", ErrAuthFailure, label, status, body);
  }
  return base::Errorf("%s failed with status %d: %s", label, status, body);
}

// Applies to clients built afterwards; existing ones keep the transport they have.
void SetDefaultTransport(TransportProvider p) {
  std::lock_guard lock(providerMu());
  provider() = std::move(p);
}

IGClientOption WithIGTransport(std::shared_ptr<net::Transport> transport) {
  return [transport = std::move(transport)](Client& c) { c.setTransport(transport); };
}

IGClientOption WithIGWebURLs(std::string web_site_url, std::string web_api_url) {
  return [site = std::move(web_site_url), api = std::move(web_api_url)](Client& c) {
    c.web_site_url_ = site;
    c.web_api_url_ = api;
  };
}

Client::Client(std::shared_ptr<const IGConfig> config) : config_(std::move(config)) {}

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<const IGConfig> config,
                                          std::vector<IGClientOption> options) {
  // A null config becomes a default one, so the methods can read config_ without a check.
  if (!config) config = std::make_shared<const IGConfig>();
  std::shared_ptr<Client> c(new Client(std::move(config)));
  // The jar must exist before setTransport, which hands it to the HTTP client; otherwise the
  // cookies of one login step would not reach the next.
  c->jar_ = std::make_shared<net::CookieJar>();
  c->use_web_auth_ = c->config_->APIKey.empty();
  // "demo" in the configured URL picks the demo API; anything else, an empty URL included, picks
  // the live one.
  c->web_api_url_ =
      std::string(contains(c->config_->APIURL, "demo") ? kIGDemoAPIURL : kIGLiveAPIURL);
  c->web_site_url_ = std::string(kIGWebSiteURL);
  std::shared_ptr<net::Transport> transport;
  {
    // The provider runs with the lock held, so it must not call SetDefaultTransport, which would
    // wait on the same mutex.
    std::lock_guard lock(providerMu());
    if (provider()) transport = provider()();
  }
  // Without a provider the client still goes through the shared venue transport, so record
  // and replay see its traffic.
  c->setTransport(transport ? transport : VenueTransport());
  // Options run last, so a transport or URL given there replaces the defaults set above. Empty
  // ones are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

// Builds a new HTTP client around the same jar, so cookies survive a change of transport. http_ is
// swapped without a lock, so call this before threads share the client.
void Client::setTransport(std::shared_ptr<net::Transport> transport) {
  http_ = RefusingRedirects(std::make_shared<const net::Client>(net::Client::Options{
      .transport = std::move(transport), .timeout = kIGRequestTimeout, .jar = jar_}));
}

std::shared_ptr<net::Transport> Client::HTTPTransport() const { return http_->transport(); }

std::string Client::getAPIURL() const { return use_web_auth_ ? web_api_url_ : config_->APIURL; }

void Client::setHeaders(net::Request& req, std::string_view version) const {
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!config_->APIKey.empty()) req.headers.Set("X-IG-API-KEY", config_->APIKey);
  if (!config_->AccountID.empty()) req.headers.Set("IG-ACCOUNT-ID", config_->AccountID);
  req.headers.Set("Version", version);
}

void Client::setAuthHeaders(net::Request& req, std::string_view version) const {
  setHeaders(req, version);
  // Both tokens are read under one lock, so a login on another thread cannot give a mixed pair.
  std::shared_lock lock(mu_);
  req.headers.Set("CST", cst_);
  req.headers.Set("X-SECURITY-TOKEN", token_);
}

void Client::setWebHeaders(net::Request& req) const {
  setPageScriptHeaders(req, web_site_url_ + std::string(kDashboardPath));
  std::shared_lock lock(mu_);
  // Cookies imported from a browser are sent as given and take precedence over the token pair.
  // With neither, no Cookie header is set here.
  if (!browser_cookies_.empty()) {
    req.headers.Set("Cookie", browser_cookies_);
  } else if (!cst_.empty()) {
    req.headers.Set("Cookie", base::Sprintf("CST=%s; X-SECURITY-TOKEN=%s", cst_, token_));
  }
}

// The Locked methods expect the caller to hold mu_ already and do not take it themselves.
bool Client::isAuthenticatedLocked() const { return !cst_.empty() && !token_.empty(); }

bool Client::isTokenNearExpiryLocked() const {
  // A zero time means that no login has stored one yet, and it counts as near expiry. So does an
  // age of exactly kIGTokenMaxAge.
  if (last_auth_time_.IsZero()) return true;
  return timeutil::Now().Sub(last_auth_time_) >= kIGTokenMaxAge;
}

bool Client::IsAuthenticated() const {
  std::shared_lock lock(mu_);
  return isAuthenticatedLocked();
}

bool Client::IsTokenNearExpiry() const {
  std::shared_lock lock(mu_);
  return isTokenNearExpiryLocked();
}

// The login time is left alone. On a client that has not logged in, the pair makes IsAuthenticated
// true, yet IsTokenNearExpiry stays true and Login still contacts the venue.
void Client::SetSessionTokens(const std::string& cst, const std::string& token) {
  std::unique_lock lock(mu_);
  cst_ = cst;
  token_ = token;
}

std::pair<std::string, std::string> Client::GetSessionTokens() const {
  std::shared_lock lock(mu_);
  return {cst_, token_};
}

void Client::SetBrowserCookies(const std::string& cookies) {
  std::string cst, token;
  for (const std::string& raw : base::Split(cookies, ";")) {
    const std::string_view part = base::TrimSpace(raw);
    // 4 and 17 are the lengths of the two prefixes. "CST=a; X-SECURITY-TOKEN=b" yields a and b,
    // the space after the semicolon being trimmed.
    if (part.starts_with("CST=")) {
      cst = std::string(part.substr(4));
    } else if (part.starts_with("X-SECURITY-TOKEN=")) {
      token = std::string(part.substr(17));
    }
  }
  std::unique_lock lock(mu_);
  browser_cookies_ = cookies;
  // A string without one of the tokens keeps the value already stored.
  if (!cst.empty()) cst_ = cst;
  if (!token.empty()) token_ = token;
}

base::Result<Session> Client::Login(const base::Context& ctx) {
  // A thread that waited here for another's login finds the new tokens in the check below and
  // returns an empty Session without a request.
  std::lock_guard login_lock(login_mu_);
  {
    // The shared lock ends with this block, because the login itself takes mu_ for writing.
    std::shared_lock lock(mu_);
    if (isAuthenticatedLocked() && !isTokenNearExpiryLocked()) return Session{};
  }
  if (config_->Username.empty() || config_->Password.empty()) {
    return base::Unexpected(base::NewError("IG credentials not configured"));
  }
  return use_web_auth_ ? webLogin(ctx) : apiKeyLogin(ctx);
}

base::Result<void> Client::EnsureFreshToken(const base::Context& ctx) {
  bool need;
  {
    std::shared_lock lock(mu_);
    // A quick check that avoids waiting on login_mu_ while the tokens are fresh; Login repeats it
    // under that lock.
    need = !isAuthenticatedLocked() || isTokenNearExpiryLocked();
  }
  if (!need) return {};
  auto s = Login(ctx);
  if (!s) return base::Unexpected(s.error());
  return {};
}

base::Result<Session> Client::apiKeyLogin(const base::Context& ctx) {
  auto body = json::Marshal(loginRequest{config_->Username, config_->Password});
  if (!body)
    return base::Unexpected(base::Errorf("failed to marshal login request: %w", body.error()));
  net::Request req{.method = "POST", .url = getAPIURL() + "/session", .body = std::move(*body)};
  setHeaders(req, "2");
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(wrapNetworkError(resp.error(), "login request failed"));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("login failed with status %d: %s", resp->status, resp->body));
  }
  const std::string cst = resp->headers.Get("CST");
  const std::string token = resp->headers.Get("X-SECURITY-TOKEN");
  if (cst.empty() || token.empty()) {
    return base::Unexpected(base::NewError("missing security tokens in login response"));
  }
  {
    // The pair and its time change together, so no reader sees new tokens with an old age.
    std::unique_lock lock(mu_);
    cst_ = cst;
    token_ = token;
    last_auth_time_ = timeutil::Now();
  }
  auto session = json::Unmarshal<Session>(resp->body);
  if (!session) {
    return base::Unexpected(base::Errorf("failed to decode login response: %w", session.error()));
  }
  return *session;
}

// The order matters: the page visit comes first so that its cookies are in the jar for the later
// steps, and the key's time stamp goes into the encrypted text, so a key is fetched for each
// login. The result has just the account and client ids filled in.
base::Result<Session> Client::webLogin(const base::Context& ctx) {
  if (auto r = initWebSession(ctx); !r) {
    return base::Unexpected(base::Errorf("failed to initialize web session: %w", r.error()));
  }
  auto key = getEncryptionKey(ctx);
  if (!key) return base::Unexpected(base::Errorf("failed to get encryption key: %w", key.error()));
  auto encrypted = encryptPassword(config_->Password, key->EncryptionKey, key->TimeStamp);
  if (!encrypted) {
    return base::Unexpected(base::Errorf("failed to encrypt password: %w", encrypted.error()));
  }
  auto web = postWebSession(ctx, *encrypted);
  if (!web) return base::Unexpected(base::Errorf("web login failed: %w", web.error()));
  Session s;
  s.AccountID = web->AccountID;
  s.ClientID = web->ClientID;
  return s;
}

base::Result<void> Client::initWebSession(const base::Context& ctx) {
  net::Request req{.method = "GET", .url = web_site_url_ + std::string(kLoginPath)};
  setBrowserHeaders(req);
  req.headers.Set("Accept",
                  "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                  "image/apng,*/*;q=0.8");
  req.headers.Set("Sec-Fetch-Dest", "document");
  req.headers.Set("Sec-Fetch-Mode", "navigate");
  req.headers.Set("Sec-Fetch-Site", "none");
  req.headers.Set("Sec-Fetch-User", "?1");
  req.headers.Set("Upgrade-Insecure-Requests", "1");
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp)
    return base::Unexpected(wrapNetworkError(resp.error(), "failed to initialize web session"));
  // The status is not examined; what the later steps use from this visit is the cookies in the
  // jar.
  return {};
}

base::Result<EncryptionKeyResponse> Client::getEncryptionKey(const base::Context& ctx) {
  net::Request req{.method = "GET",
                   .url = base::Sprintf("%s%s?%d", web_site_url_, kEncryptionKeyPath,
                                        timeutil::Now().UnixMilli())};
  setPageScriptHeaders(req, web_site_url_ + std::string(kLoginPath));
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp)
    return base::Unexpected(wrapNetworkError(resp.error(), "failed to get encryption key"));
  if (resp->status != 200) {
    return base::Unexpected(base::Errorf("failed to get encryption key: %s", resp->body));
  }
  return json::Unmarshal<EncryptionKeyResponse>(resp->body);
}

base::Result<std::string> encryptPassword(const std::string& password, const std::string& key_b64,
                                          std::int64_t time_stamp) {
  auto der = base::base64::StdEncoding.DecodeString(key_b64);
  if (!der) return base::Unexpected(base::Errorf("failed to decode public key: %w", der.error()));
  // For password "pw" and time stamp 1700000000000 the text is "pw|1700000000000".
  const std::string plaintext = base::Sprintf("%s|%d", password, time_stamp);
  auto cipher = base::RsaEncryptPkcs1v15(derToPem("PUBLIC KEY", *der), plaintext);
  if (!cipher) {
    const base::Error first = cipher.error();
    // The cases are told apart by the error text of RsaEncryptPkcs1v15, so rewording it there
    // changes the path taken here. A key that parses but is not RSA fails at once; only a parse
    // failure leads to the second form.
    if (contains(first.Text(), "want RSA")) {
      return base::Unexpected(base::NewError("public key is not RSA"));
    }
    if (!contains(first.Text(), "parse public key")) {
      return base::Unexpected(base::Errorf("failed to encrypt password: %w", first));
    }
    // Not a SubjectPublicKeyInfo: the venue may send the bare PKCS#1 key.
    cipher = base::RsaEncryptPkcs1v15(derToPem("RSA PUBLIC KEY", *der), plaintext);
    if (!cipher) {
      if (contains(cipher.error().Text(), "parse public key")) {
        return base::Unexpected(base::Errorf("failed to parse public key: %w", cipher.error()));
      }
      return base::Unexpected(base::Errorf("failed to encrypt password: %w", cipher.error()));
    }
  }
  return base::base64::StdEncoding.EncodeToString(*cipher);
}

base::Result<WebSessionResponse> Client::postWebSession(const base::Context& ctx,
                                                        const std::string& encrypted_password) {
  webLoginRequest body_rec;
  body_rec.Identifier = config_->Username;
  body_rec.Password = encrypted_password;
  auto body = json::Marshal(body_rec);
  if (!body)
    return base::Unexpected(base::Errorf("failed to marshal login request: %w", body.error()));
  net::Request req{.method = "POST",
                   .url = web_site_url_ + std::string(kWebSessionPath),
                   .body = std::move(*body)};
  setPageScriptHeaders(req, web_site_url_ + std::string(kLoginPath));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Origin", web_site_url_);
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(wrapNetworkError(resp.error(), "web session request failed"));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("web login failed with status %d: %s", resp->status, resp->body));
  }
  auto web = json::Unmarshal<WebSessionResponse>(resp->body);
  if (!web)
    return base::Unexpected(base::Errorf("failed to parse session response: %w", web.error()));
  // A reply with status 200 can still carry an error code.
  if (!web->ErrorCode.empty()) {
    return base::Unexpected(base::Errorf("login error: %s", web->ErrorCode));
  }
  std::string cst, token;
  for (const std::string& line : resp->headers.Values("Set-Cookie")) {
    auto cookie = net::ParseSetCookie(line);
    if (!cookie) continue;
    if (cookie->name == "CST") cst = cookie->value;
    if (cookie->name == "X-SECURITY-TOKEN") token = cookie->value;
  }
  // A response header takes precedence over a cookie of the same name.
  if (std::string h = resp->headers.Get("CST"); !h.empty()) cst = h;
  if (std::string h = resp->headers.Get("X-SECURITY-TOKEN"); !h.empty()) token = h;
  {
    std::unique_lock lock(mu_);
    // A token missing from the reply leaves the stored one in place. mu_ is held here, so the
    // check below must be the Locked one; IsAuthenticated would take it again.
    if (!cst.empty()) cst_ = cst;
    if (!token.empty()) token_ = token;
    last_auth_time_ = timeutil::Now();
    if (isAuthenticatedLocked()) return *web;
  }
  return base::Unexpected(base::NewError("web login succeeded but no session tokens received"));
}

base::Result<void> Client::Logout(const base::Context& ctx) {
  // Without a session there is nothing to end, and no request is sent.
  if (!IsAuthenticated()) return {};
  net::Request req{.method = "DELETE", .url = getAPIURL() + "/session"};
  setAuthHeaders(req, "1");
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(wrapNetworkError(resp.error(), "logout request failed"));
  // A network failure returns earlier and keeps the tokens; a reply of any status clears them.
  // last_auth_time_ stays, but the missing tokens alone make Login run again.
  std::unique_lock lock(mu_);
  cst_.clear();
  token_.clear();
  return {};
}

}  // namespace zelvor::broker::ig
