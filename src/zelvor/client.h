// The client of the zelvor cloud service's REST API.
//
// One Client is built at start-up and shared by everything that talks to the service. Every
// endpoint goes through one request core: it adds the bearer token, sends the request, resends
// a GET once when the connection failed without a time-out, classifies the answer
// (ErrUnauthorized, ErrNotFound, ErrTransport, StatusError) and decodes a 2xx body. An
// authenticated request that is answered 401 rotates the token pair once and is retried once;
// concurrent 401s share a single rotation, and a refresh token the service has rejected is
// not tried again until the pair is replaced. Market-data paths can be routed through a
// transport installed at run time (record and replay), swapped while requests are in flight.
//
// Thread-safety: every operation may be called from any number of threads at once. Locks are
// held only to read or replace the tokens, the persister or the market transport, never across
// network traffic, except the rotation lock, which covers a whole rotation and its persister
// call. Lock order: rotation lock before the token lock and before the persister lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/swappable.h"
#include "zelvor/market.h"
#include "zelvor/records.h"
#include "zelvor/reports.h"

namespace zelvor::zelvor {

// Failure kinds callers test for anywhere in a wrapped chain.
inline const base::Error ErrUnauthorized = base::NewError("unauthorized");
inline const base::Error ErrNotFound = base::NewError("not found");
inline const base::Error ErrTransport = base::NewError("transport failure");
// No access token yet: nothing was sent. Not ErrUnauthorized, so it starts no rotation.
inline const base::Error ErrNotAuthenticated = base::NewError("not authenticated");

// Any other non-2xx answer (find it with base::As<StatusError>). Body is the answer's body
// with surrounding white space trimmed, whole; the text cuts a long body short.
struct StatusError {
  int Status = 0;
  std::string Body;
  std::string Text() const;
};

// The answer of every login and rotation endpoint.
struct LoginResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;  // decoded, not used
};

constexpr auto JsonFields(json::Tag<LoginResponse>) {
  return std::make_tuple(json::Field("access_token", &LoginResponse::AccessToken),
                         json::Field("refresh_token", &LoginResponse::RefreshToken),
                         json::Field("expires_at", &LoginResponse::ExpiresAt));
}

// Waits up to the limit for the requests still in flight through a replaced market transport
// and returns how many were left (0: drained). A limit of zero does not wait.
using MarketDrain = net::SwappableTransport::Drain;

// Called with every refresh token a rotation obtained (never with an empty one), while the
// rotation lock is held so that tokens reach it in order; it must not rotate itself.
using TokenPersister = std::function<void(const std::string& refresh_token)>;

struct ClientOptions {
  // The whole of one request, redirects included.
  base::Duration timeout = 20 * base::Second;
  // Null: a transport of the client's own (HTTP/2 where offered, TCP keep-alive and a bounded
  // connection age in place of HTTP/2 health pings). Tests plug a fake in here.
  std::shared_ptr<net::Transport> transport;
};

class Client {
 public:
  // base_url loses every trailing "/"; a request URL is base_url followed by its path.
  explicit Client(std::string_view base_url, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }

  // ---- session (client.cpp) ----

  // Replaces both tokens, starts a new token generation and lifts a refused refresh.
  void SetTokens(std::string access_token, std::string refresh_token);
  std::string RefreshToken() const;
  void SetTokenPersister(TokenPersister persist);
  // Rotates the token pair now; fails at once when the service already refused the refresh
  // token.
  base::Result<void> Refresh(const base::Context& ctx);
  base::Result<void> Login(const base::Context& ctx, std::string_view email,
                           std::string_view password);
  base::Result<void> LoginDevice(const base::Context& ctx, std::string_view email,
                                 std::string_view password, std::string_view device_id,
                                 std::string_view device_name);
  // Tells the service to end the session; the local tokens are left as they are.
  base::Result<void> Logout(const base::Context& ctx);

  // ---- market transport (client.cpp) ----

  // Installs a transport for market-data paths (null routes them back to the main client) and
  // returns the drain of the one it replaced.
  MarketDrain SwapMarketTransport(std::shared_ptr<net::Transport> transport);
  // SwapMarketTransport without waiting for the old one.
  void SetMarketTransport(std::shared_ptr<net::Transport> transport);

  // ---- agents, signals, execution configuration, authorization (agents.cpp) ----

  // The agents the user follows, in the service's order (the first 100 of its list).
  base::Result<std::vector<FleetAgent>> FollowedAgents(const base::Context& ctx);
  // The user's active strategies, presented as followed agents with own-strategy slugs.
  base::Result<std::vector<FleetAgent>> OwnStrategies(const base::Context& ctx);
  base::Result<std::vector<Signal>> AgentSignals(const base::Context& ctx, std::string_view slug,
                                                 int limit);
  // The newest page of an agent's (or own strategy's) signals. Items that cannot be read are
  // logged and left out; the rest of the page is kept.
  base::Result<SignalsResponse> AgentSignalsPage(const base::Context& ctx, std::string_view slug,
                                                 int limit);
  // A page at an offset; own strategies have no pages beyond the first (an empty page, no
  // request).
  base::Result<SignalsResponse> AgentSignalsPageAt(const base::Context& ctx, std::string_view slug,
                                                   int limit, int offset);
  base::Result<std::vector<ExecAgentConfig>> ExecutionConfig(const base::Context& ctx);
  base::Result<ProtectionEventsResponse> AgentProtectionEvents(const base::Context& ctx,
                                                               std::string_view slug, int limit,
                                                               int offset);
  base::Result<UserProfile> Me(const base::Context& ctx);
  base::Result<zelvor::Entitlements> Entitlements(const base::Context& ctx);
  base::Result<void> RenewExecutionAuthorization(const base::Context& ctx);

  // ---- market data (market.cpp) ----

  // The service's price of a symbol (sent untrimmed, query-escaped). A symbol that is blank
  // fails with "market price: symbol required" and sends nothing; an answer whose price is not
  // above 0 fails with "market price: server returned no usable price for <symbol>".
  base::Result<zelvor::MarketPrice> MarketPrice(const base::Context& ctx, std::string_view symbol);

  // ---- execution reports, reconciliation, equity and heartbeat (reports.cpp) ----
  //
  // Each sends one POST and returns the request core's failure; none retries beyond the
  // core's single rotation (whether to report again is the caller's choice). Free text that
  // may quote a failure (a failure's reason, the notes of opens, closes and fills, the
  // heartbeat's last failure) passes base::RedactSecrets before it is sent.

  // The service's record of the open: its id names the execution in later updates and closes
  // (an answer without an id is handed back as it is; the caller decides).
  base::Result<RealExecutionRecord> TrackRealOpen(const base::Context& ctx,
                                                  const TrackRealOpenRequest& req);
  // The answers of these four are not read.
  base::Result<void> TrackRealUpdate(const base::Context& ctx, const TrackRealUpdateRequest& req);
  base::Result<void> TrackRealClose(const base::Context& ctx, const TrackRealCloseRequest& req);
  base::Result<void> TrackRealFailure(const base::Context& ctx, const TrackRealFailureRequest& req);
  base::Result<void> ReconcilePositions(const base::Context& ctx,
                                        const ReconcilePositionsRequest& req);
  // The connection id is one path segment ("/" is escaped); an empty id, "." or ".." is
  // refused before anything is sent, as it would name another path.
  base::Result<ReportEquityResponse> ReportEquity(const base::Context& ctx,
                                                  std::string_view connection_id,
                                                  const ReportEquityRequest& req);
  base::Result<HeartbeatResponse> Heartbeat(const base::Context& ctx, const HeartbeatRequest& req);

 protected:
  // The endpoint files whose operations are free functions over a Client reach the core
  // through it.
  friend class RequestCore;

  // Decodes a 2xx answer's body (never called for an empty body).
  using Decoder = std::function<base::Result<void>(std::string_view body)>;

  // The request core, for every endpoint file of this module (each adds its operations to this
  // class) and for tests that reach paths without an endpoint. Without auth no bearer is sent
  // and no rotation happens; with auth a 401 rotates the pair once (shared with concurrent
  // callers) and the request is sent once more. body is JSON text, or none; headers are sent
  // besides the core's own.
  base::Result<void> doRequest(const base::Context& ctx, std::string_view method,
                               std::string_view path, bool auth,
                               const std::optional<std::string>& body, const Decoder& decode,
                               const net::Headers& headers = {});
  // One request, with the single resend of a GET whose connection failed.
  base::Result<void> doOnce(const base::Context& ctx, std::string_view method,
                            std::string_view path, bool auth,
                            const std::optional<std::string>& body, const Decoder& decode,
                            const net::Headers& headers = {});

  // Typed fronts of the core: encode the request record, decode the answer into *out.
  template <class Out>
  base::Result<void> doJSON(const base::Context& ctx, std::string_view method,
                            std::string_view path, bool auth, Out* out);
  template <class In, class Out>
  base::Result<void> doJSON(const base::Context& ctx, std::string_view method,
                            std::string_view path, bool auth, const In& in, Out* out);
  template <class Out>
  static Decoder decoderFor(Out* out);

 private:
  std::pair<std::string, std::uint64_t> tokenSnapshot() const;
  base::Result<void> ensureFreshTokens(const base::Context& ctx, std::uint64_t seen_gen);
  base::Result<void> rotateLocked(const base::Context& ctx);
  base::Result<void> rotateWithReplayLocked(const base::Context& ctx);
  bool refreshIsDenied() const;
  void denyRefresh();
  void notifyPersist(const std::string& refresh_token);
  base::Result<void> login(const base::Context& ctx, std::string_view path,
                           const std::optional<std::string>& body);
  const net::Client& httpFor(std::string_view path) const;

  base::Result<SignalsResponse> ownStrategySignalsPage(const base::Context& ctx,
                                                       std::string_view strategy_id, int limit);

  const std::string base_url_;
  const net::Client http_;

  mutable std::shared_mutex mu_;  // guards the four token fields below
  std::string access_token_;
  std::string refresh_token_;
  std::uint64_t token_gen_ = 0;
  bool refresh_denied_ = false;

  std::mutex refresh_mu_;  // held for a whole rotation: one at a time

  mutable std::shared_mutex persist_mu_;  // guards persist_
  TokenPersister persist_;

  // The market transport seam over the main client's transport, with its own lock.
  std::shared_ptr<net::SwappableTransport> market_;
  net::Client market_client_;  // over market_
};

// The settings of the transport a Client builds for itself: HTTP/2 where offered, TCP
// keep-alive and a bounded connection age standing in for HTTP/2 health pings.
net::CurlTransportOptions CloudTransportOptions();

// Shared construction, as start-up hands the client to several owners.
std::shared_ptr<Client> NewClient(std::string_view base_url, ClientOptions options = {});

// Whether a path is served by the market transport while one is installed.
bool isMarketPath(std::string_view path);
// Whether a failed send may be repeated: anything but a time-out (or a cancellation).
bool isReplayableTransportError(const base::Error& err);

// ---- implementation details ----

template <class Out>
Client::Decoder Client::decoderFor(Out* out) {
  if (out == nullptr) return nullptr;
  return [out](std::string_view body) { return json::UnmarshalInto(body, *out); };
}

template <class Out>
base::Result<void> Client::doJSON(const base::Context& ctx, std::string_view method,
                                  std::string_view path, bool auth, Out* out) {
  return doRequest(ctx, method, path, auth, std::nullopt, decoderFor(out));
}

template <class In, class Out>
base::Result<void> Client::doJSON(const base::Context& ctx, std::string_view method,
                                  std::string_view path, bool auth, const In& in, Out* out) {
  auto body = json::Marshal(in);
  if (!body) {
    return base::Unexpected(base::Errorf("%s %s: marshal request: %w", method, path, body.error()));
  }
  return doRequest(ctx, method, path, auth, std::move(*body), decoderFor(out));
}

}  // namespace zelvor::zelvor
