// The Hydra venue connector's session: the DXtrade web login, the cookie session it yields,
// the readiness warm-up, the browser-like headers of authenticated requests, and the
// process-wide cache through which every connector of one connection shares one session.
//
// The venue has no API key; the connection's user name and password log in to its web
// platform the way its browser client does, and the JSESSIONID/DXTFID cookies it sets are
// attached by hand to requests to the deployment's own origin only. User name, password and
// session cookies are secrets: they never appear in a log line or a failure text.
//
// Thread-safety: a HydraConnector may be used by any number of threads at once. One login
// runs at a time (login_mu_); the session fields sit under a reader/writer lock that is never
// held across an HTTP call. HydraSessionCache is thread-safe.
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/client.h"
#include "net/http.h"

namespace zelvor::broker::hydra {

inline constexpr int hydraWarmupAttempts = 6;
inline constexpr base::Duration hydraWarmupPause = 1500 * base::Millisecond;
inline constexpr int hydraLoginThrottleRetries = 2;
inline constexpr base::Duration hydraLoginThrottlePause = 10 * base::Second;
inline constexpr std::string_view kHydraUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

inline const base::Error ErrHydraLoginRejected =
    base::NewError("hydra login rejected by the venue: the credentials were refused");
inline const base::Error ErrHydraLoginThrottled =
    base::NewError("hydra login throttled by the venue: too many logins on this account");

// True when a refused login's reason and error code name throttling rather than bad
// credentials.
bool hydraLoginThrottled(std::string_view reason, std::string_view error_code);

class HydraConnector;
using HydraOption = std::function<void(HydraConnector&)>;

// The push-channel check run at login with the fresh cookies; returns the tracking id.
using HydraAtmosphereInit =
    std::function<base::Result<std::string>(const base::Context& ctx, HydraConnector& connector)>;

class HydraConnector {
 public:
  // No network traffic; the connector starts without a session.
  HydraConnector(std::string username, std::string password, std::string base_url, bool is_testnet,
                 const std::vector<HydraOption>& options = {});
  HydraConnector(const HydraConnector&) = delete;
  HydraConnector& operator=(const HydraConnector&) = delete;

  std::string Name() const { return "hydra"; }
  std::string Type() const { return "hydra"; }
  bool IsMock() const { return false; }
  bool IsTestnet() const { return is_testnet_; }

  // Any HTTP answer of the health endpoint is success; only a transport failure fails.
  base::Result<void> Ping(const base::Context& ctx);
  // Logs in; the session stays for later calls.
  base::Result<void> ValidateCredentials(const base::Context& ctx) { return login(ctx); }

  // Drops the session (and the instrument cache); the next call logs in afresh.
  void InvalidateSession();

  // Ensures a ready session.
  base::Result<void> login(const base::Context& ctx);
  bool hasSession() const;
  // For 401 and 403 only: logs and drops the session.
  void noteAuthFailure(int status);
  // Puts the authenticated headers and session cookies on req.
  void setDXTradeHeaders(net::Request& req) const;

  const std::string& baseURL() const { return base_url_; }
  const std::shared_ptr<const net::Client>& client() const { return client_; }
  std::string AtmosphereTrackingID() const;
  std::string sessionIDForTest() const;
  std::string csrfTokenForTest() const;
  std::string dxtfidForTest() const;
  bool hasInstrumentIDs() const;
  void setInstrumentIDs(std::map<std::string, std::int64_t> ids);

  // Seams set through options.
  void setHTTPClient(std::shared_ptr<const net::Client> client) { client_ = std::move(client); }
  void setSleeper(base::SleepFunc sleep) { sleep_ = std::move(sleep); }
  void setAtmosphereInit(HydraAtmosphereInit init) { atmosphere_init_ = std::move(init); }

 private:
  struct LoginResult {
    std::string session_id;
    std::string dxtfid;
    std::string csrf;
  };
  base::Result<LoginResult> doLogin(const base::Context& ctx);
  base::Result<void> awaitSessionReady(const base::Context& ctx);
  base::Result<void> sleep(const base::Context& ctx, base::Duration d) const;
  // Replaces every secret this connector knows in venue text with "[REDACTED]".
  std::string scrub(std::string text) const;

  const std::string username_;
  const std::string password_;
  const std::string base_url_;
  const bool is_testnet_;
  std::shared_ptr<const net::Client> client_;
  base::SleepFunc sleep_;
  HydraAtmosphereInit atmosphere_init_;

  std::mutex login_mu_;
  mutable std::shared_mutex mu_;  // guards everything below
  std::string session_id_;
  bool session_ready_ = false;
  std::string dxtfid_;
  std::string csrf_token_;
  std::string atmosphere_tracking_id_;
  std::optional<std::map<std::string, std::int64_t>> instrument_ids_;
};

using HydraConnectorPtr = std::shared_ptr<HydraConnector>;

HydraConnectorPtr NewHydraConnector(std::string username, std::string password,
                                    std::string base_url, bool is_testnet,
                                    const std::vector<HydraOption>& options = {});

// Replaces the connector's HTTP client with one on the same transport and time-out, without
// a cookie jar, that refuses redirects.
HydraOption WithHydraHTTPClient(std::shared_ptr<const net::Client> client);
// Test seams: the waits between retries, and the push-channel check at login.
HydraOption WithHydraSleeper(base::SleepFunc sleep);
HydraOption WithHydraAtmosphereInit(HydraAtmosphereInit init);

class HydraSessionCache {
 public:
  HydraConnectorPtr getOrBuild(const std::string& connection_id, const std::string& key,
                               const std::function<HydraConnectorPtr()>& build);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HydraConnectorPtr> entries_;
};

// The process-wide cache used by the connector factory.
HydraSessionCache& hydraProcessSessions();

// "" for an empty or nil connection id; otherwise "<id>:<16 hex digits of the credentials'
// digest>".
std::string hydraSessionKey(std::string_view connection_id, std::string_view username,
                            std::string_view password, std::string_view base_url);

// The connection's shared connector (a fresh uncached one without a cache or key).
HydraConnectorPtr newHydraConnectorVia(HydraSessionCache* cache, const std::string& connection_id,
                                       const std::string& username, const std::string& password,
                                       const std::string& base_url, bool is_testnet,
                                       const std::vector<HydraOption>& options = {});

}  // namespace zelvor::broker::hydra
