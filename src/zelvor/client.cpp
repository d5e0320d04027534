/*
 * Sends requests to the cloud service and keeps the session's token pair current. doRequest sends
 * through doOnce and, when an authenticated call gets a 401, has ensureFreshTokens rotate the pair
 * and sends once more. Rotations run one at a time under refresh_mu_, while mu_ guards the tokens,
 * their generation counter and the flag for a refused refresh token. The rotation and login
 * requests go out with auth off, so they cannot start a rotation themselves. Market paths use a
 * separate client whose transport can be swapped while the rest stays as it is.
 */
#include "zelvor/client.h"

#include <atomic>

#include "base/format.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace zelvor::zelvor {

namespace {

std::string quotedBody(std::string_view body) { return base::QuotedBody(body); }

std::shared_ptr<net::Transport> cloudTransport() {
  return std::make_shared<net::CurlTransport>(CloudTransportOptions());
}

std::string trimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

struct RefreshRequest {
  std::string RefreshToken;
};
// The JSON names are given here as text, so renaming a member does not change what is sent.
constexpr auto JsonFields(json::Tag<RefreshRequest>) {
  return std::make_tuple(json::Field("refresh_token", &RefreshRequest::RefreshToken));
}

struct LoginRequest {
  std::string Email;
  std::string Password;
};
constexpr auto JsonFields(json::Tag<LoginRequest>) {
  return std::make_tuple(json::Field("email", &LoginRequest::Email),
                         json::Field("password", &LoginRequest::Password));
}

struct DeviceLoginRequest {
  std::string Email;
  std::string Password;
  std::string DeviceID;
  std::string DeviceName;
};
constexpr auto JsonFields(json::Tag<DeviceLoginRequest>) {
  using T = DeviceLoginRequest;
  return std::make_tuple(json::Field("email", &T::Email), json::Field("password", &T::Password),
                         json::Field("device_id", &T::DeviceID),
                         json::Field("device_name", &T::DeviceName));
}

}  // namespace

net::CurlTransportOptions CloudTransportOptions() {
  net::CurlTransportOptions o;
  o.http2 = true;
  // libcurl sends no HTTP/2 health pings. A connection that went dead without a word is found
  // by TCP keep-alive probes instead (the first after 15 s of silence, then every 15 s), and no
  // connection is reused once it is 5 minutes old, so a dead one is replaced in bounded time.
  // A request caught on a dead connection still ends at the client's time-out.
  o.tcp_keep_alive = true;
  o.tcp_keep_alive_idle = 15 * base::Second;
  o.max_connection_age = 5 * base::Minute;
  return o;
}

// doOnce puts the method and path in front, which gives for example "GET /api/v1/fleet/agents:
// status 503: ..." followed by the body.
std::string StatusError::Text() const {
  return base::Sprintf("status %d: %s", Status, quotedBody(Body));
}

// Decides which requests may use the market transport. The first two tests are prefixes and also
// match when a query follows; the last compares the whole string, so the same path with a query
// appended is not a market path.
bool isMarketPath(std::string_view path) {
  return path.starts_with("/api/v1/helmward/market/") ||
         path.starts_with("/api/v1/helmward/market-conditions") ||
         path == "/api/v1/options/preview";
}

// The test lists what must not be repeated, so any other transport error, including a kind added
// later, counts as replayable.
bool isReplayableTransportError(const base::Error& err) {
  // A time-out may have reached the service and is not worth the same wait twice; a cancelled
  // request is not wanted any more.
  return !(base::Is(err, net::ErrConnectTimeout) || base::Is(err, net::ErrResponseHeaderTimeout) ||
           base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled));
}

// ---- market transport ----

Client::Client(std::string_view base_url, ClientOptions options)
    : base_url_(trimTrailingSlashes(base_url)),
      http_(net::Client::Options{
          .transport = options.transport ? options.transport : cloudTransport(),
          .timeout = options.timeout}),
      market_(std::make_shared<net::SwappableTransport>(http_.transport())),
      market_client_(net::Client::Options{.transport = market_, .timeout = options.timeout}) {}

std::shared_ptr<Client> NewClient(std::string_view base_url, ClientOptions options) {
  return std::make_shared<Client>(base_url, std::move(options));
}

// market_client_ holds the swappable wrapper and not the transport itself, so a swap needs no new
// client. The caller gets a drain to call with a duration for the transport that was replaced.
MarketDrain Client::SwapMarketTransport(std::shared_ptr<net::Transport> transport) {
  return market_->Swap(std::move(transport));
}

void Client::SetMarketTransport(std::shared_ptr<net::Transport> transport) {
  // Drains the replaced transport at once, with a default Duration.
  SwapMarketTransport(std::move(transport))(base::Duration());
}

// Asked once per doOnce, so installing a transport affects later requests. As long as none is
// installed, market paths go through the ordinary client.
const net::Client& Client::httpFor(std::string_view path) const {
  if (!isMarketPath(path)) return http_;
  return market_->Installed() ? market_client_ : http_;
}

// ---- tokens ----

void Client::SetTokens(std::string access_token, std::string refresh_token) {
  // All four values change under one lock, so tokenSnapshot cannot pair a new token with an old
  // generation.
  std::unique_lock lock(mu_);
  access_token_ = std::move(access_token);
  refresh_token_ = std::move(refresh_token);
  // The counter is how ensureFreshTokens sees that someone else has already replaced the pair; a
  // token change that skipped it would cause a needless second rotation.
  ++token_gen_;
  // A new pair has not been refused yet, so a login after a rejected refresh token makes rotation
  // possible again.
  refresh_denied_ = false;
}

std::string Client::RefreshToken() const {
  std::shared_lock lock(mu_);
  return refresh_token_;
}

void Client::SetTokenPersister(TokenPersister persist) {
  std::unique_lock lock(persist_mu_);
  persist_ = std::move(persist);
}

std::pair<std::string, std::uint64_t> Client::tokenSnapshot() const {
  std::shared_lock lock(mu_);
  return {access_token_, token_gen_};
}

bool Client::refreshIsDenied() const {
  std::shared_lock lock(mu_);
  return refresh_denied_;
}

// The flag stays set until SetTokens stores another pair; until then rotations fail without a
// request.
void Client::denyRefresh() {
  std::unique_lock lock(mu_);
  refresh_denied_ = true;
}

void Client::notifyPersist(const std::string& refresh_token) {
  TokenPersister persist;
  {
    std::shared_lock lock(persist_mu_);
    // The callback is copied and then run outside persist_mu_, so it may take its time or install
    // another persister without blocking on that lock. During a rotation refresh_mu_ is still
    // held, so a slow callback delays other rotations.
    persist = persist_;
  }
  if (persist && !refresh_token.empty()) persist(refresh_token);
}

// Rotates even if the pair has just been replaced, unlike ensureFreshTokens, which then does
// nothing. The first check spares a caller the wait for the lock when the token is already known
// to be refused.
base::Result<void> Client::Refresh(const base::Context& ctx) {
  if (refreshIsDenied()) {
    return base::Unexpected(base::Errorf("refresh: token already rejected: %w", ErrUnauthorized));
  }
  std::lock_guard lock(refresh_mu_);
  // A rotation that held the lock before this one may have been refused meanwhile.
  if (refreshIsDenied()) {
    return base::Unexpected(base::Errorf("refresh: token already rejected: %w", ErrUnauthorized));
  }
  return rotateWithReplayLocked(ctx);
}

// Lets many requests that failed together share one rotation. Say two requests start at generation
// 7 and both get a 401: the first rotates to 8, and the second, once it has the lock, sees 8
// instead of 7 and returns success without sending anything.
base::Result<void> Client::ensureFreshTokens(const base::Context& ctx, std::uint64_t seen_gen) {
  if (refreshIsDenied()) {
    return base::Unexpected(base::Errorf("refresh: token already rejected: %w", ErrUnauthorized));
  }
  std::lock_guard lock(refresh_mu_);
  // Another caller replaced the pair since this request began: retry with the new token.
  if (tokenSnapshot().second != seen_gen) return {};
  // The caller that rotated before this one was refused: the refresh token is dead, and
  // sending it again would only be refused again.
  if (refreshIsDenied()) {
    return base::Unexpected(base::Errorf("refresh: token already rejected: %w", ErrUnauthorized));
  }
  return rotateWithReplayLocked(ctx);
}

// doOnce does not repeat a POST, so the single repeat for a failed connection is made here. An
// answer from the service, even a refusal, is not asked for again.
base::Result<void> Client::rotateWithReplayLocked(const base::Context& ctx) {
  auto r = rotateLocked(ctx);
  if (!r && base::Is(r.error(), ErrTransport)) return rotateLocked(ctx);
  return r;
}

// The caller must hold refresh_mu_. The request is sent with auth off; otherwise a 401 would lead
// back into ensureFreshTokens, which takes that same lock.
base::Result<void> Client::rotateLocked(const base::Context& ctx) {
  constexpr std::string_view kPath = "/auth/refresh";
  LoginResponse resp;
  auto r = doJSON(ctx, "POST", kPath, false, RefreshRequest{RefreshToken()}, &resp);
  if (!r) {
    // Only a 401 marks the refresh token as dead. After a 5xx answer or a lost connection a later
    // call may try it again.
    if (base::Is(r.error(), ErrUnauthorized)) denyRefresh();
    return r;
  }
  // An answer without an access token would leave the client with no session while the
  // rotation reported success; the old pair stays instead.
  if (resp.AccessToken.empty()) {
    return base::Unexpected(base::Errorf("POST %s: the answer carried no access token", kPath));
  }
  // The pair is stored before the persister runs, so a persister that reads RefreshToken() gets
  // the new value.
  SetTokens(resp.AccessToken, resp.RefreshToken);
  notifyPersist(resp.RefreshToken);
  return {};
}

// ---- login and logout ----

base::Result<void> Client::login(const base::Context& ctx, std::string_view path,
                                 const std::optional<std::string>& body) {
  // Shared by both logins. With auth off, a 401 for a wrong password goes straight to the caller
  // and does not set off a rotation.
  LoginResponse resp;
  auto r = doRequest(ctx, "POST", path, false, body, decoderFor(&resp));
  if (!r) return r;
  // Checked before SetTokens, so an answer without a token leaves the existing session in place. A
  // 2xx answer with an empty body ends here too, because doOnce then skips the decoder.
  if (resp.AccessToken.empty()) {
    return base::Unexpected(base::Errorf("POST %s: the answer carried no access token", path));
  }
  SetTokens(resp.AccessToken, resp.RefreshToken);
  return {};
}

base::Result<void> Client::Login(const base::Context& ctx, std::string_view email,
                                 std::string_view password) {
  constexpr std::string_view kPath = "/auth/login";
  auto body = json::Marshal(LoginRequest{std::string(email), std::string(password)});
  if (!body) {
    return base::Unexpected(base::Errorf("POST %s: marshal request: %w", kPath, body.error()));
  }
  return login(ctx, kPath, *body);
}

base::Result<void> Client::LoginDevice(const base::Context& ctx, std::string_view email,
                                       std::string_view password, std::string_view device_id,
                                       std::string_view device_name) {
  constexpr std::string_view kPath = "/auth/device/login";
  auto body = json::Marshal(DeviceLoginRequest{std::string(email), std::string(password),
                                               std::string(device_id), std::string(device_name)});
  if (!body) {
    return base::Unexpected(base::Errorf("POST %s: marshal request: %w", kPath, body.error()));
  }
  return login(ctx, kPath, *body);
}

// The refresh token in the body identifies the session; no Authorization header is sent. The
// tokens held in memory are left as they are, and the content of a successful answer is ignored.
base::Result<void> Client::Logout(const base::Context& ctx) {
  constexpr std::string_view kPath = "/auth/logout";
  auto body = json::Marshal(RefreshRequest{RefreshToken()});
  if (!body) {
    return base::Unexpected(base::Errorf("POST %s: marshal request: %w", kPath, body.error()));
  }
  return doRequest(ctx, "POST", kPath, false, *body, nullptr);
}

// ---- request core ----

base::Result<void> Client::doRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view path, bool auth,
                                     const std::optional<std::string>& body, const Decoder& decode,
                                     const net::Headers& headers) {
  if (!auth) return doOnce(ctx, method, path, auth, body, decode, headers);
  // Read before sending. If it were read after the 401, a rotation made by another caller in the
  // meantime would go unnoticed and the pair would be rotated again.
  const std::uint64_t gen = tokenSnapshot().second;
  auto first = doOnce(ctx, method, path, auth, body, decode, headers);
  if (first || !base::Is(first.error(), ErrUnauthorized)) return first;
  // A failed rotation is not the caller's news: the request's own 401 is.
  if (!ensureFreshTokens(ctx, gen)) return first;
  // The second answer is final, even if it is another 401, so one call triggers at most one
  // rotation.
  return doOnce(ctx, method, path, auth, body, decode, headers);
}

base::Result<void> Client::doOnce(const base::Context& ctx, std::string_view method,
                                  std::string_view path, bool auth,
                                  const std::optional<std::string>& body, const Decoder& decode,
                                  const net::Headers& headers) {
  net::Request req;
  req.method = std::string(method);
  for (const auto& [name, value] : headers.All()) req.headers.Add(name, value);
  req.url = base_url_ + std::string(path);
  // Parsed only to reject a malformed URL before any network use; the string itself is what gets
  // sent.
  if (auto u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("%s %s: build request: %w", method, path, u.error()));
  }
  // A present but empty body still gets the Content-Type header; only a missing one leaves it out.
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (auth) {
    // Read anew on each attempt, which is how the retry in doRequest picks up the rotated token.
    const std::string token = tokenSnapshot().first;
    if (token.empty()) {
      return base::Unexpected(base::Errorf("%s %s: %w", method, path, ErrNotAuthenticated));
    }
    req.headers.Set("Authorization", "Bearer " + token);
  }

  // Chosen once, so the repeat below uses the same client even if a market transport is installed
  // meanwhile.
  const net::Client& http = httpFor(path);
  auto resp = http.Do(ctx, req);
  // A GET without a body is sent once more, with the same headers, when its connection failed
  // without a time-out (a stale pooled connection, a peer that hung up).
  if (!resp && method == "GET" && !body && isReplayableTransportError(resp.error())) {
    resp = http.Do(ctx, req);
  }
  // Both errors are wrapped: callers can still recognise the cause, such as a time-out, and
  // rotateWithReplayLocked looks for ErrTransport.
  if (!resp) {
    return base::Unexpected(
        base::Errorf("%s %s: %w: %w", method, path, resp.error(), ErrTransport));
  }

  if (resp->status >= 200 && resp->status <= 299) {
    // An empty body counts as success and leaves the caller's output untouched, so a caller that
    // needs a value must check for it.
    if (decode && !resp->body.empty()) {
      if (auto d = decode(resp->body); !d) {
        return base::Unexpected(
            base::Errorf("%s %s: decode response: %w", method, path, d.error()));
      }
    }
    return {};
  }
  const std::string trimmed(base::TrimSpace(resp->body));
  // These two statuses carry a sentinel and no StatusError; doRequest depends on ErrUnauthorized
  // to start a rotation.
  if (resp->status == 401 || resp->status == 404) {
    return base::Unexpected(base::Errorf("%s %s: status %d: %s: %w", method, path, resp->status,
                                         quotedBody(trimmed),
                                         resp->status == 401 ? ErrUnauthorized : ErrNotFound));
  }
  return base::Unexpected(base::Errorf("%s %s: %w", method, path,
                                       base::NewTypedError(StatusError{resp->status, trimmed})));
}

}  // namespace zelvor::zelvor
