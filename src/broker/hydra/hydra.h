// The Hydra venue connector: a prop firm's DXtrade web deployment, used the way the platform's
// own browser client uses it. This header holds the connector and its session (the web login,
// the cookie session it yields, the readiness warm-up, the browser-like headers of
// authenticated requests, the process-wide cache through which every connector of one
// connection shares one session), and the operations built on it: the Atmosphere push channel
// (account metrics and instrument lists), the trade journal (positions, balance, account,
// history, the session probe), the resolution of the numeric instrument ids that orders are
// routed by, orders and closes confirmed against the journal, the diagnostic probes, and the
// connector factory's construction rule for "hydra" connections.
//
// Orders: the deployment's order answers are unreliable (an accepted order may come back with
// no id, an empty body or a body that is not JSON) and it has no usable order-query endpoint,
// so the trade journal decides. Before each post the connector notes the fills of the
// instrument that already exist; after it, the new fills of the wanted effect confirm the
// order, and it is booked at their sum (an order can fill in several journal rows).
// An answer the venue accepted without a confirming, priced fill is an order whose outcome is
// unknown (net::ErrOutcomeUnknown): it may stand at the venue, so it is never posted again and
// never booked at a price of zero. The confirmation matches any new fill of the symbol and
// effect, so callers must not place two orders of one symbol on one connection at once (the
// poller's twin lock serialises them).
//
// The venue has no API key; the connection's user name and password log in to its web
// platform the way its browser client does, and the JSESSIONID/DXTFID cookies it sets are
// attached by hand to requests to the deployment's own origin only. User name, password and
// session cookies are secrets: they never appear in a log line or a failure text.
//
// Nothing is cached but the session and the instrument ids of that session: every position,
// balance or history call reads the venue afresh. The push channel is opened only inside the
// call that needs it and closed before that call returns; the connector keeps no task running.
//
// Thread-safety: a HydraConnector may be used by any number of threads at once. One login
// runs at a time (login_mu_); the session fields and the instrument-id cache sit under a
// reader/writer lock that is never held across a network call. HydraSessionCache is
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/hydra/hydra_atmosphere.h"
#include "broker/hydra/hydra_journal.h"
#include "broker/hydra/hydra_symbols.h"
#include "broker/types.h"
#include "broker/venue_transport.h"
#include "net/client.h"
#include "net/http.h"

namespace zelvor::broker::hydra {

inline constexpr int hydraWarmupAttempts = 6;
inline constexpr base::Duration hydraWarmupPause = 1500 * base::Millisecond;
// How long after a throttled login the next one waits; it is tried at a later call, never
// waited for inside one.
inline constexpr base::Duration hydraLoginThrottlePause = 10 * base::Second;
inline constexpr std::string_view kHydraUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

inline const base::Error ErrHydraLoginRejected =
    base::NewError("hydra login rejected by the venue: the credentials were refused");
inline const base::Error ErrHydraLoginThrottled =
    base::NewError("hydra login throttled by the venue: too many logins on this account");
inline const base::Error ErrHydraBalanceUnavailable =
    base::NewError("hydra/DXTrade balance feed delivered no account metrics in time");
inline const base::Error ErrHydraInstrumentUnknown =
    base::NewError("hydra: DXTrade instrument id could not be resolved for symbol");
inline const base::Error ErrHydraOrderAPIUnsupported =
    base::NewError("hydra/DXTrade does not expose an order-query REST API on this deployment");

// Journal reads that confirm an order or close, and the pause between them.
inline constexpr int hydraFillConfirmAttempts = 5;
inline constexpr base::Duration hydraFillConfirmPause = 2 * base::Second;
// The journal window of the fill snapshot and of the confirmation, and the age limit of a
// confirming fill.
inline constexpr base::Duration hydraFillLookback = 2 * base::Minute;
// How long a new position may take to show in the journal's fold.
inline constexpr int hydraPositionPropagationAttempts = 5;
inline constexpr base::Duration hydraPositionPropagationPause = 2 * base::Second;

// Time allowed for the push channel's account metrics, and for its instrument frames.
inline constexpr base::Duration hydraBalanceTimeout = 20 * base::Second;
inline constexpr base::Duration hydraInstrumentTimeout = 20 * base::Second;
// The push-channel check at login waits this long for the channel's first message; the login
// holds the login mutex meanwhile, so a channel that accepts and then stays silent must not
// hold every caller of the connection.
inline constexpr base::Duration hydraAtmosphereInitTimeout = 15 * base::Second;
// The journal window of the session probe.
inline constexpr base::Duration hydraProbeWindow = 2 * base::Minute;

// The journal read failed because the venue's message bus for this session lapsed (409
// NO_MESSAGE_BUS): the session must be replaced. Its text is the read's failure text.
struct hydraBusLapsedError {
  std::string text;
  std::string Text() const { return text; }
};

// The push channel's address and handshake headers.
struct AtmosphereEndpoint {
  std::string url;
  net::Headers headers;
};

// The venue's instrument list as the push channel gave it.
struct hydraInstrumentTable {
  std::map<std::string, hydraInstrumentTO> byVenueSymbol;
  // "INSTRUMENTS", "INSTRUMENTS_VISIBILITY" or "INSTRUMENTS+INSTRUMENTS_VISIBILITY".
  std::string source;
  base::Time fetchedAt;
};

// The instrument ids of HYDRA_INSTRUMENT_IDS ("BTC/USD.crypto=1234, ..."), read afresh at every
// call; none when it is blank or holds no usable item. Unusable items are logged and skipped.
std::optional<std::map<std::string, std::int64_t>> hydraInstrumentOverrides();
// Logs when the venue's contract multiplier differs from the static table's, which the
// notional cap is computed from. A multiplier of 0 (not given) says nothing.
void warnOnMultiplierDrift(const hydraInstrumentTO& instrument);

// True when a refused login's reason and error code name throttling rather than bad
// credentials.
bool hydraLoginThrottled(std::string_view reason, std::string_view error_code);

// A fill with a usable price: above 0 and finite.
bool hydraFillPriced(const tradeJournalEntry& fill);

// The status of an order or close leg (handle) whose new fill the trade journal confirmed:
// filled of asked, with word the venue's "status" from its answer to the post. The journal
// decides what filled ("filled" when it covers asked, else "partial", or "cancelled" when the
// word says the order ended); the word only says whether the rest still works. A word that turns
// the order away contradicts the journal (the new fill may be another order's, such as the
// bracket stop going off meanwhile), a word nobody mapped says nothing, and a fill of no size
// proves no size: each of those is a failure wrapping net::ErrOutcomeUnknown (the unknown word
// also ErrUnknownOrderState), never a refusal, so that nothing is sent again.
base::Result<OrderStatus> hydraConfirmedStatus(std::string_view handle, std::string_view word,
                                               const tradeJournalEntry& fill, double asked);

// "gwt-uid-<1000..9999>-<random UUID>", the request id the platform's own client sends.
base::Result<std::string> hydraRequestID();

// The order payload POSTed to "/api/orders/single" for a request whose side and type were
// checked. The stop-loss object is always present (zeros without a stop); a take-profit is never
// sent.
base::Result<std::string> hydraOrderPayload(const OrderRequest& req,
                                            const std::string& venue_symbol,
                                            std::int64_t instrument_id,
                                            const std::string& request_id);
// The close payload POSTed to "/api/positions/close" for one leg; quantity none closes it all.
base::Result<std::string> hydraClosePayload(const Position& leg, const std::string& venue_symbol,
                                            std::int64_t instrument_id,
                                            std::optional<double> quantity);

// What the venue answered an order or close post with.
struct hydraOrderAck {
  std::string orderId;
  std::string status;
  int httpStatus = 0;
  std::string body;
};

// The answer of one diagnostic GET, whole and uninterpreted.
struct HydraProbeResult {
  std::string Path;
  int Status = 0;  // 0 when no answer was read
  std::string ContentType;
  std::string Body;
  base::Error Err;  // set when no answer could be read

  bool OK() const { return !Err && Status >= 200 && Status <= 299; }
};

// "/api/tradejournal?from=<ms>&to=<ms>".
std::string HydraTradeJournalPath(base::Time from, base::Time to);

class HydraConnector;
using HydraOption = std::function<void(HydraConnector&)>;

// Replaces the push-channel check run at login with the fresh cookies (by default
// doAtmosphereInit); returns the tracking id.
using HydraAtmosphereInit =
    std::function<base::Result<std::string>(const base::Context& ctx, HydraConnector& connector)>;

class HydraConnector : public BrokerConnector,
                       public SymbolCanonicalizer,
                       public TradeHistoryProvider,
                       public SessionProber,
                       public PositionIDCloser,
                       public PositionPropagationAllowance {
 public:
  // No network traffic; the connector starts without a session.
  HydraConnector(std::string username, std::string password, std::string base_url, bool is_testnet,
                 const std::vector<HydraOption>& options = {});
  HydraConnector(const HydraConnector&) = delete;
  HydraConnector& operator=(const HydraConnector&) = delete;

  std::string Name() const override { return "hydra"; }
  BrokerType Type() const override { return "hydra"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return is_testnet_; }

  // Any HTTP answer of the health endpoint is success; only a transport failure fails.
  base::Result<void> Ping(const base::Context& ctx) override;
  // Logs in; the session stays for later calls.
  base::Result<void> ValidateCredentials(const base::Context& ctx) override { return login(ctx); }

  // Drops the session (and the instrument cache); the next call logs in afresh.
  void InvalidateSession();

  // Open position legs folded from the trade journal (one per venue position code).
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  // The first leg of the symbol (book, alias or venue form); none is not a failure.
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // The account metrics of the push channel, within hydraBalanceTimeout.
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;

  // A market or limit order with its stop-loss in the payload (a take-profit is dropped with a
  // log line). Succeeds only with a handle and a priced fill confirmed by the journal; an
  // accepted post without one fails wrapping net::ErrOutcomeUnknown.
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Closes every leg of the symbol one after the other, or part of its only leg. Nothing to
  // close wraps ErrNothingToReduce.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // Closes the leg whose numeric position code matches position_id's ("#7/123" and "123" name
  // one leg).
  base::Result<OrderResult> ClosePositionByID(const base::Context& ctx, const std::string& symbol,
                                              const std::string& position_id,
                                              std::optional<double> quantity) override;
  Allowance PropagationAllowance() const override {
    return {hydraPositionPropagationAttempts, hydraPositionPropagationPause};
  }
  ConnectorCapabilities Capabilities() const override;

  // The deployment offers none of these: each fails at once, without network traffic.
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

  // Diagnostic probes: an authenticated GET of a rooted path with the live session, with the
  // headers in `drop` removed and those in `set` put, whose answer comes back whole. A 401 or
  // 403 is returned like any other answer: a probe never changes the session. For a developer
  // diagnosing a changed deployment; nothing reachable from outside the process calls them.
  HydraProbeResult ProbeGetVariant(const base::Context& ctx, const std::string& path,
                                   const std::vector<std::string>& drop,
                                   const std::map<std::string, std::string>& set);
  HydraProbeResult ProbeGet(const base::Context& ctx, const std::string& path);
  HydraProbeResult ProbeGetAblated(const base::Context& ctx, const std::string& path,
                                   const std::vector<std::string>& drop);
  HydraProbeResult ProbeTradeJournal(const base::Context& ctx, base::Time from, base::Time to);
  // Logs in when needed and reads the last two minutes of the journal.
  base::Result<void> ProbeSession(const base::Context& ctx) override;
  // The book symbol: "BTC/USD.crypto", "BTCUSD" and "BTCUSDT" name one instrument here.
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // Closed trades rebuilt from the journal since `since` (zero: the whole configured window).
  base::Result<TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                base::Time since) override;

  // The journal rows of the last `window` (venue clock), one read.
  base::Result<std::vector<tradeJournalEntry>> fetchTradeJournalOnce(const base::Context& ctx,
                                                                     base::Duration window);
  // As fetchTradeJournalOnce, with one re-login and one more read after a lapsed message bus.
  base::Result<std::vector<tradeJournalEntry>> fetchTradeJournalSince(const base::Context& ctx,
                                                                      base::Duration window);
  // The configured window merged with the last 30 minutes, which the wide read may lag behind.
  base::Result<std::vector<tradeJournalEntry>> fetchTradeJournal(const base::Context& ctx);

  // The push channel's address and handshake headers for these cookies.
  base::Result<AtmosphereEndpoint> atmosphereWSURL(const std::string& session_id,
                                                   const std::string& dxtfid) const;
  // Opens the push channel, through the record-and-replay dial hook when one is installed.
  base::Result<std::unique_ptr<AtmosphereConn>> dialAtmosphere(const base::Context& ctx,
                                                               const std::string& session_id,
                                                               const std::string& dxtfid) const;
  // The push-channel check at login: the tracking id of the channel's first message.
  base::Result<std::string> doAtmosphereInit(const base::Context& ctx,
                                             const std::string& session_id,
                                             const std::string& dxtfid) const;
  // A runner bound to the current session's cookies (taken now, once), logging its states.
  HydraAtmosphereRunner NewAtmosphereRunner(HydraAtmosphereRunner::SinkFunc sink) const;

  // POSTs an order or close payload. A non-2xx answer fails ("hydra <path>: HTTP <status>:
  // <body>"; 401 and 403 drop the session; a 5xx wraps net::ErrOutcomeUnknown); a 2xx answer
  // with a blank body or one that is not an acknowledgement gives an empty id and status.
  base::Result<hydraOrderAck> postHydraOrder(const base::Context& ctx, const std::string& path,
                                             const std::string& payload);
  // The trade codes of the venue symbol's fills in the last hydraFillLookback; none when the
  // journal could not be read (logged).
  std::optional<std::set<std::string>> watchFills(const base::Context& ctx,
                                                  const std::string& venue_symbol);
  // The order's fill: every fill of the venue symbol and effect that is not in the snapshot and
  // not older than hydraFillLookback, as one row (quantities summed, the volume-weighted price,
  // or 0 when any row has none; the latest row's time and codes). Reads the journal up to
  // hydraFillConfirmAttempts times, until the fills add up to wanted_quantity; what showed by
  // then is the fill. With a wanted_quantity, the newest rows up to it make the fill and it is
  // never booked above it (without a snapshot an earlier order's fills are candidates too).
  // None when no such fill showed.
  std::optional<tradeJournalEntry> resolveFill(const base::Context& ctx,
                                               const std::string& venue_symbol,
                                               std::string_view wanted_effect,
                                               const std::optional<std::set<std::string>>& snapshot,
                                               double wanted_quantity = 0);
  // Closes the given legs of the symbol, one post each, in order.
  base::Result<OrderResult> closeMatching(const base::Context& ctx, const std::string& symbol,
                                          const std::vector<Position>& legs,
                                          std::optional<double> quantity);

  // The instrument id of a venue symbol: the cache, the push channel's instrument table, the
  // journal's position codes, then HYDRA_INSTRUMENT_IDS; never a guess.
  base::Result<std::int64_t> resolveInstrumentID(const base::Context& ctx,
                                                 const std::string& venue_symbol);
  base::Result<hydraInstrumentTable> fetchInstrumentTable(const base::Context& ctx);
  void cacheInstrumentTable(const hydraInstrumentTable& table);
  void cacheInstrumentID(const std::string& venue_symbol, std::int64_t id);
  std::optional<std::int64_t> cachedInstrumentID(const std::string& venue_symbol) const;
  std::optional<std::int64_t> instrumentIDFromJournal(const base::Context& ctx,
                                                      const std::string& venue_symbol);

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
  // Forgets the instrument ids but keeps the session (the venue traffic changed hands).
  void dropInstrumentIDs();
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
  // The session cookies now (empty without a session).
  std::pair<std::string, std::string> sessionCookies() const;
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
  // When the venue last throttled a login (zero: never); under login_mu_. No login is tried
  // again before hydraLoginThrottlePause has passed since.
  base::Time login_throttled_at_;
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
  // Drops the instrument ids of every cached connector.
  void dropInstrumentIDs();

 private:
  mutable std::mutex mu_;
  std::map<std::string, HydraConnectorPtr> entries_;
};

// The process-wide cache used by the connector factory. Its connectors' instrument ids are
// registered with broker::venuecache, so a swap of the venue traffic clears them.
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

// The connector factory's rule for "hydra" connections: the user name and password (decrypted
// when only their sealed forms are set and the factory has an encryptor), the connection's base
// URL, and the connection's shared connector from hydraProcessSessions(). A connection that
// names no base URL is refused: the login is never sent to a guessed host. Register it with
// WithVenueConstructor("hydra", CreateHydraConnector); the factory instruments the result.
base::Result<ConnectorPtr> CreateHydraConnector(const ConnectorFactory& factory,
                                                const ConnectionConfig& cfg);

}  // namespace zelvor::broker::hydra
