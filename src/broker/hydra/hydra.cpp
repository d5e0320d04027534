/*
 * Logs in to a DXtrade web deployment as a browser would and keeps the cookie session for later
 * requests. login() runs doLogin, the push-channel check and awaitSessionReady in that order, one
 * login at a time, and marks the session ready only at the end. setDXTradeHeaders puts the stored
 * cookies and CSRF token on a request. The session fields share one reader/writer lock and are
 * copied out under it, so requests run without it. HydraSessionCache hands callers with the same
 * connection, credentials and base URL one connector, and so one session.
 */
#include "broker/hydra/hydra.h"

#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/cookie_jar.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace json = base::json;

namespace {

// hydraLoginThrottled looks for these in text it has lower-cased and whose underscores it has
// turned into spaces, so a marker with a capital or an underscore would never match. "throttl" is
// cut short to cover both "throttled" and "throttling".
constexpr std::array<std::string_view, 6> kThrottleMarkers = {
    "delay", "too many", "throttl", "rate limit", "try again", "temporarily"};

// The page is the venue's: a linear-time pattern, whatever the page holds.
const base::Regexp& reCSRF() {
  // Compiled once, at the first call. The one capture group is the token; the pattern wants the id
  // before the content attribute inside the same tag.
  static const base::Regexp re = base::Regexp::MustCompile(
      R"re((?i)<meta[^>]+id=["']csrf-token["'][^>]*content=["']([^"']+)["'])re");
  return re;
}

struct loginInfoTO {
  // Optional, so that an absent field differs from an explicit false: doLogin takes only the
  // latter as a refusal.
  std::optional<bool> successful;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("successful", &loginInfoTO::successful));
};

struct loginStatusTO {
  std::optional<bool> status;
  std::string statusCode;
  std::string errorCode;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &loginStatusTO::status),
                      json::Field("statusCode", &loginStatusTO::statusCode),
                      json::Field("errorCode", &loginStatusTO::errorCode));
};

struct loginAnswer {
  std::optional<loginInfoTO> info;
  std::optional<loginStatusTO> status;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("loginInfoTO", &loginAnswer::info),
                      json::Field("loginStatusTO", &loginAnswer::status));
};

struct loginBody {
  std::string password;
  std::string username;
  std::string vendor;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("password", &loginBody::password),
                                                      json::Field("username", &loginBody::username),
                                                      json::Field("vendor", &loginBody::vendor));
};

}  // namespace

bool hydraLoginThrottled(std::string_view reason, std::string_view error_code) {
  std::string joined = std::string(reason) + " " + std::string(error_code);
  // "TOO_MANY_LOGINS" becomes "too many logins" here and so matches the marker "too many".
  joined = base::ToLower(base::ReplaceAll(joined, "_", " "));
  for (std::string_view m : kThrottleMarkers) {
    if (base::Contains(joined, m)) return true;
  }
  return false;
}

HydraConnector::HydraConnector(std::string username, std::string password, std::string base_url,
                               bool is_testnet, const std::vector<HydraOption>& options)
    : username_(std::move(username)),
      password_(std::move(password)),
      base_url_(std::move(base_url)),
      is_testnet_(is_testnet),
      client_(NewVenueHTTPClient(15 * base::Second)),
      sleep_(base::SleepFor) {
  // Options run last, over the finished defaults, so a client or sleeper they set replaces the one
  // from the initialiser list. Empty options are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
}

HydraConnectorPtr NewHydraConnector(std::string username, std::string password,
                                    std::string base_url, bool is_testnet,
                                    const std::vector<HydraOption>& options) {
  return std::make_shared<HydraConnector>(std::move(username), std::move(password),
                                          std::move(base_url), is_testnet, options);
}

HydraOption WithHydraHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](HydraConnector& c) {
    // Without a client the connector keeps the one its constructor made.
    if (!client) return;
    // Built afresh (not copied) so that no cookie jar comes along: the session cookies are
    // attached by hand and must never reach a host other than the deployment's.
    auto bare = std::make_shared<const net::Client>(
        net::Client::Options{.transport = client->transport(), .timeout = client->timeout()});
    c.setHTTPClient(RefusingRedirects(bare));
  };
}

HydraOption WithHydraSleeper(base::SleepFunc sleep) {
  return [sleep = std::move(sleep)](HydraConnector& c) { c.setSleeper(sleep); };
}

HydraOption WithHydraAtmosphereInit(HydraAtmosphereInit init) {
  return [init = std::move(init)](HydraConnector& c) { c.setAtmosphereInit(init); };
}

base::Result<void> HydraConnector::sleep(const base::Context& ctx, base::Duration d) const {
  // An option may have set an empty sleeper; calling that would throw, so the real sleep takes
  // over.
  if (sleep_) return sleep_(ctx, d);
  return base::SleepFor(ctx, d);
}

// Copies the secrets under a shared lock and replaces them after releasing it. The lock is not
// recursive, so no caller may hold mu_. A cookie is recognised only while it is stored, so text
// must be scrubbed before the session is cleared.
std::string HydraConnector::scrub(std::string text) const {
  // The password goes first: with user name "ann" and password "ann77", replacing the name first
  // would leave "77" in the text.
  std::vector<std::string> secrets = {password_, username_};
  {
    std::shared_lock lock(mu_);
    secrets.push_back(session_id_);
    secrets.push_back(dxtfid_);
  }
  for (const auto& s : secrets) {
    if (!s.empty()) text = base::ReplaceAll(text, s, "[REDACTED]");
  }
  return text;
}

base::Result<void> HydraConnector::Ping(const base::Context& ctx) {
  net::Request req{.method = "GET", .url = base_url_ + "/api/health"};
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  return {};
}

bool HydraConnector::hasSession() const {
  std::shared_lock lock(mu_);
  // Both parts matter. During the warm-up the id is already stored but the flag is still false,
  // and an InvalidateSession in that time leaves an empty id even if login() sets the flag
  // afterwards.
  return !session_id_.empty() && session_ready_;
}

// Clears everything under one exclusive lock, so a reader sees the whole old session or none of
// it. The throttle time is left alone: dropping a session does not shorten the pause before the
// next login.
void HydraConnector::InvalidateSession() {
  std::unique_lock lock(mu_);
  session_id_.clear();
  dxtfid_.clear();
  csrf_token_.clear();
  atmosphere_tracking_id_.clear();
  session_ready_ = false;
  instrument_ids_.reset();
}

void HydraConnector::noteAuthFailure(int status) {
  if (status != 401 && status != 403) return;
  base::Logf(
      "[hydra] HTTP %d on an authenticated request; discarding the session so the next call "
      "re-logs in",
      status);
  InvalidateSession();
}

// Takes the cookies and the token in one locked step, so that they come from the same login. It
// does not ask whether the session is ready, because awaitSessionReady sends its requests through
// here before it is.
void HydraConnector::setDXTradeHeaders(net::Request& req) const {
  std::string sid, dxtfid, csrf;
  {
    std::shared_lock lock(mu_);
    sid = session_id_;
    dxtfid = dxtfid_;
    csrf = csrf_token_;
  }
  req.headers.Set("User-Agent", kHydraUserAgent);
  req.headers.Set("Accept", "*/*");
  req.headers.Set("Content-Type", "application/json; charset=UTF-8");
  req.headers.Set("Origin", base_url_);
  req.headers.Set("Referer", base_url_ + "/");
  req.headers.Set("X-Requested-With", "XMLHttpRequest");
  if (!csrf.empty()) req.headers.Set("X-CSRF-Token", csrf);
  std::string cookie = "JSESSIONID=" + sid;
  if (!dxtfid.empty()) cookie += "; DXTFID=" + dxtfid;
  req.headers.Set("Cookie", cookie);
}

std::pair<std::string, std::string> HydraConnector::sessionCookies() const {
  std::shared_lock lock(mu_);
  return {session_id_, dxtfid_};
}

std::string HydraConnector::AtmosphereTrackingID() const {
  std::shared_lock lock(mu_);
  return atmosphere_tracking_id_;
}
std::string HydraConnector::sessionIDForTest() const {
  std::shared_lock lock(mu_);
  return session_id_;
}
std::string HydraConnector::csrfTokenForTest() const {
  std::shared_lock lock(mu_);
  return csrf_token_;
}
std::string HydraConnector::dxtfidForTest() const {
  std::shared_lock lock(mu_);
  return dxtfid_;
}
bool HydraConnector::hasInstrumentIDs() const {
  // An empty map still counts as present; only a reset clears it.
  std::shared_lock lock(mu_);
  return instrument_ids_.has_value();
}
void HydraConnector::dropInstrumentIDs() {
  std::unique_lock lock(mu_);
  instrument_ids_.reset();
}
void HydraConnector::setInstrumentIDs(std::map<std::string, std::int64_t> ids) {
  std::unique_lock lock(mu_);
  instrument_ids_ = std::move(ids);
}

base::Result<void> HydraConnector::login(const base::Context& ctx) {
  if (hasSession()) return {};
  std::lock_guard login_lock(login_mu_);
  // Another thread may have finished its login while this one waited for the mutex; without this
  // second look each waiting caller would log in again and bring on the throttling.
  if (hasSession()) return {};

  // A login runs inside whatever request needed the session, an order under the twin lock
  // among them: a throttled one is not waited out here, where every other road's close would
  // wait behind the pause. The request fails now, nothing of it sent, and its road tries again
  // at a later pass; until the pause has passed the venue is not asked again.
  const base::Time now = timeutil::Now();
  // With the 10 s pause, a login throttled at 12:00:00 makes a call at 12:00:04 fail here without
  // a request, while one at 12:00:10 goes through.
  if (!login_throttled_at_.IsZero() &&
      now.Before(login_throttled_at_.Add(hydraLoginThrottlePause))) {
    return base::Unexpected(base::Errorf(
        "%w: the last login was throttled at %s, and the next is not tried before %s has passed",
        ErrHydraLoginThrottled, login_throttled_at_.Format(base::kRFC3339),
        hydraLoginThrottlePause));
  }
  auto res = doLogin(ctx);
  if (!res && base::Is(res.error(), ErrHydraLoginThrottled)) {
    // The clock is read again so that the pause counts from the venue's answer, not from the start
    // of a login request that may have been slow.
    login_throttled_at_ = timeutil::Now();
    base::Logf(
        "[hydra] the venue is throttling logins (%v); the next login is tried after %s, at a "
        "later pass, not waited for here. This is self-inflicted -- the fix is fewer logins, not "
        "more retries.",
        res.error(), hydraLoginThrottlePause);
  }
  if (!res) return base::Unexpected(res.error());
  login_throttled_at_ = base::Time();

  // The push channel is checked with the new cookies before they are published; it reads
  // them through setDXTradeHeaders, so store them first but not ready.
  {
    std::unique_lock lock(mu_);
    session_id_ = res->session_id;
    dxtfid_ = res->dxtfid;
    csrf_token_ = res->csrf;
    atmosphere_tracking_id_.clear();
    session_ready_ = false;
  }
  std::string tracking;
  // A failed push-channel check does not fail the login; it leaves the tracking id empty. No lock
  // is held here, since the hook receives the connector and may call methods that take mu_.
  auto tid = atmosphere_init_ ? atmosphere_init_(ctx, *this)
                              : doAtmosphereInit(ctx, res->session_id, res->dxtfid);
  if (tid) {
    tracking = *tid;
  } else {
    base::Logf("[hydra] atmosphere init skipped: %v", scrub(tid.error().Text()));
  }
  {
    std::unique_lock lock(mu_);
    atmosphere_tracking_id_ = tracking;
  }

  // The cookies are withdrawn only after awaitSessionReady has returned, because it scrubs the
  // venue's text with the stored values. The half-made session must not stay behind: the next call
  // then starts from a fresh login.
  if (auto ready = awaitSessionReady(ctx); !ready) {
    std::unique_lock lock(mu_);
    session_id_.clear();
    dxtfid_.clear();
    csrf_token_.clear();
    atmosphere_tracking_id_.clear();
    session_ready_ = false;
    return base::Unexpected(ready.error());
  }
  std::unique_lock lock(mu_);
  session_ready_ = true;
  return {};
}

// Posts the credentials, checks the answer, collects the cookies and reads the CSRF token from the
// start page. It stores nothing in the connector; login() publishes the result.
base::Result<HydraConnector::LoginResult> HydraConnector::doLogin(const base::Context& ctx) {
  auto body = json::Marshal(loginBody{password_, username_, "fptech"});
  if (!body) return base::Unexpected(body.error());
  net::Request req{.method = "POST", .url = base_url_ + "/api/auth/login", .body = *body};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "*/*");
  req.headers.Set("Origin", base_url_);
  req.headers.Set("Referer", base_url_ + "/");
  req.headers.Set("User-Agent", kHydraUserAgent);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());

  if (resp->status < 200 || resp->status > 299) {
    return base::Unexpected(
        base::Errorf("login failed: HTTP %d: %s", resp->status, scrub(resp->body)));
  }

  // A 2xx answer can still carry a refusal in its body. A body that does not parse is no failure
  // in itself: the session cookie below then decides.
  if (auto ans = json::Unmarshal<loginAnswer>(resp->body); ans) {
    const bool refused = (ans->status && ans->status->status && !*ans->status->status) ||
                         (ans->info && ans->info->successful && !*ans->info->successful);
    if (refused) {
      std::string code = ans->status ? ans->status->errorCode : "";
      std::string reason(base::TrimSpace(ans->status ? ans->status->statusCode : ""));
      // The reason falls back from statusCode to errorCode to a fixed text, so the failure names
      // something in each case. A statusCode of "TOO_MANY_LOGINS" with status false ends as
      // ErrHydraLoginThrottled, which starts the pause in login(); a reason without a marker ends
      // as ErrHydraLoginRejected, which does not.
      if (reason.empty()) reason = std::string(base::TrimSpace(code));
      if (reason.empty())
        reason = "the venue reported the login as unsuccessful but named no reason";
      reason = scrub(reason);
      const base::Error& sentinel =
          hydraLoginThrottled(reason, code) ? ErrHydraLoginThrottled : ErrHydraLoginRejected;
      return base::Unexpected(base::Errorf("%w (HTTP 200, %s)", sentinel, reason));
    }
  }

  LoginResult out;
  bool have_session = false;
  // Each cookie arrives in its own Set-Cookie line. Lines that do not parse are skipped, and a
  // later cookie of the same name wins. DXTFID may be missing; JSESSIONID may not, and an empty
  // one counts as missing.
  for (const auto& line : resp->headers.Values("Set-Cookie")) {
    auto c = net::ParseSetCookie(line);
    if (!c) continue;
    if (c->name == "JSESSIONID") {
      out.session_id = c->value;
      have_session = true;
    } else if (c->name == "DXTFID") {
      out.dxtfid = c->value;
    }
  }
  if (!have_session || out.session_id.empty()) {
    return base::Unexpected(base::NewError("JSESSIONID not set after login"));
  }

  net::Request page{.method = "GET", .url = base_url_ + "/"};
  page.headers.Set("Cookie", "JSESSIONID=" + out.session_id);
  page.headers.Set("User-Agent", kHydraUserAgent);
  page.headers.Set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  auto page_resp = client_->Do(ctx, std::move(page));
  if (!page_resp) return base::Unexpected(page_resp.error());
  // Two entries mean a match: the whole tag, then the token. A page without one is only logged,
  // and setDXTradeHeaders then leaves the X-CSRF-Token header out, whereas a transport failure
  // above ends the login.
  if (std::vector<std::string> m = reCSRF().FindSubmatch(page_resp->body); m.size() == 2) {
    out.csrf = m[1];
  } else {
    base::Log(
        "[hydra] CSRF token not found in page body (may not be required for this DXTrade "
        "version)");
  }
  return out;
}

// Reads the journal with the headers of an authenticated request until it answers 2xx. Any other
// status, 401 and 403 included, counts as not ready yet and does not go to noteAuthFailure, which
// would discard the very session being warmed up. A transport failure or an interrupted sleep ends
// the wait at once.
base::Result<void> HydraConnector::awaitSessionReady(const base::Context& ctx) {
  const base::Time now = VenueNow();
  const std::int64_t to = now.UnixMilli();
  // A one-minute window in milliseconds, ending at the venue's clock: to = 1000000 gives from =
  // 940000. It is fixed once, so each attempt asks the same question.
  const std::int64_t from = to - 60 * 1000;
  const std::string url = base::Sprintf("%s/api/tradejournal?from=%d&to=%d", base_url_, from, to);
  int last_status = 0;
  std::string last_body;
  for (int attempt = 1; attempt <= hydraWarmupAttempts; ++attempt) {
    net::Request req{.method = "GET", .url = url};
    setDXTradeHeaders(req);
    auto resp = client_->Do(ctx, std::move(req));
    if (!resp) return base::Unexpected(base::Errorf("hydra session readiness: %w", resp.error()));
    if (resp->status >= 200 && resp->status <= 299) {
      if (attempt > 1) {
        base::Logf("[hydra] session became usable on attempt %d/%d", attempt, hydraWarmupAttempts);
      }
      return {};
    }
    last_status = resp->status;
    last_body = resp->body;
    // No pause after the last attempt: nothing follows it, and a close may wait behind this login.
    if (attempt == hydraWarmupAttempts) break;
    if (auto slept = sleep(ctx, hydraWarmupPause); !slept) return base::Unexpected(slept.error());
  }
  // Six attempts have five pauses between them, so the text names 5 x 1.5 s = 7.5 s; the time
  // spent in the requests comes on top.
  return base::Unexpected(base::Errorf(
      "hydra session never became usable after %d attempts over ~%s (last: HTTP %d: %s)",
      hydraWarmupAttempts, hydraWarmupPause * (hydraWarmupAttempts - 1), last_status,
      scrub(last_body)));
}

// Returns the connector stored under the key, or builds one and retires the connection's older
// entries, whose credentials or base URL differ. The lock is held throughout, so two callers
// cannot build twice, but build must not call back into this cache and must return a connector,
// not null.
HydraConnectorPtr HydraSessionCache::getOrBuild(const std::string& connection_id,
                                                const std::string& key,
                                                const std::function<HydraConnectorPtr()>& build) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  // The colon keeps connection "c1" from also sweeping out the entries of "c10".
  const std::string prefix = connection_id + ":";
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.starts_with(prefix)) {
      // Callers may still hold the retired connector; erasing the entry does not end its session
      // for them, so it is dropped explicitly.
      it->second->InvalidateSession();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  HydraConnectorPtr c = build();
  entries_[key] = c;
  return c;
}

std::size_t HydraSessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void HydraSessionCache::dropInstrumentIDs() {
  std::lock_guard lock(mu_);
  // Takes each connector's lock while holding the cache's. Code that holds a connector's lock must
  // therefore not call into the cache, or the two could deadlock.
  for (auto& [key, connector] : entries_) connector->dropInstrumentIDs();
}

HydraSessionCache& hydraProcessSessions() {
  static HydraSessionCache* cache = [] {
    // Never deleted, so the pointer held by the registered callback stays valid until the process
    // ends.
    auto* c = new HydraSessionCache();
    venuecache::Register([c] { c->dropInstrumentIDs(); });
    return c;
  }();
  return *cache;
}

std::string hydraSessionKey(std::string_view connection_id, std::string_view username,
                            std::string_view password, std::string_view base_url) {
  if (connection_id.empty() || connection_id == "00000000-0000-0000-0000-000000000000") return "";
  std::string material;
  material.append(username);
  // The zero byte marks where a field ends: without it, user "ab" with password "c" would give the
  // same digest as user "a" with password "bc".
  material.push_back('\0');
  material.append(password);
  material.push_back('\0');
  material.append(base_url);
  const std::string digest = base::Sha256(material);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(connection_id);
  key.push_back(':');
  for (int i = 0; i < 8; ++i) {
    // The first 8 bytes give 16 hex digits, 0xa3 becoming "a3". The cast to unsigned matters: a
    // negative char would shift to a negative index into kHex.
    const auto b = static_cast<unsigned char>(digest[i]);
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xf]);
  }
  return key;
}

HydraConnectorPtr newHydraConnectorVia(HydraSessionCache* cache, const std::string& connection_id,
                                       const std::string& username, const std::string& password,
                                       const std::string& base_url, bool is_testnet,
                                       const std::vector<HydraOption>& options) {
  // Captures by reference, which holds because getOrBuild calls it before returning and does not
  // keep it. is_testnet and the options are not part of the key, so a cached connector keeps those
  // it was first built with.
  auto build = [&] { return NewHydraConnector(username, password, base_url, is_testnet, options); };
  const std::string key = hydraSessionKey(connection_id, username, password, base_url);
  if (cache == nullptr || connection_id.empty() || key.empty()) return build();
  return cache->getOrBuild(connection_id, key, build);
}

}  // namespace zelvor::broker::hydra
