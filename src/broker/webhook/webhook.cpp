/*
 * Posts order payloads to one configured HTTP endpoint and turns the answer, or the lack of one,
 * into a result record. NewExternalWebhookConnector copies the settings and builds the HTTP
 * client; ForwardWebhook and Ping then only read them. Both check for replay mode first, then that
 * the URL parses, and only then build a request. A forward without an answer travels as an error
 * with a ForwardFailure inside, which ForwardResultOf digs out again. The remaining trading and
 * account methods answer locally, without using the client.
 */
#include "broker/webhook/webhook.h"

#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/time.h"
#include "broker/venue_transport.h"
#include "net/curl_transport.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::webhook {

namespace {

constexpr base::Duration kDefaultTimeout = base::Second * 10;

// One transport for every webhook connector (the factory builds a connector per call): each
// request opens and closes its own connection, so a forward is never sent a second time on a
// fresh connection after a kept-alive one died under it.
std::shared_ptr<net::Transport> webhookTransport() {
  // Never destroyed: a forward may still be running while the process exits.
  static auto* transport = new std::shared_ptr<net::Transport>(
      std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.reuse_connections = false}));
  // Hands out a copy of the shared pointer; the static keeps its own reference, so the transport
  // outlives every connector that uses it.
  return *transport;
}

// The redirect answer is the result: see the header.
base::Error keepRedirectAnswer(const net::Request&, const std::vector<net::Request>&) {
  // Applies from the first redirect on, whatever its target. A 302, for example, comes back from
  // the client as an ordinary response with status 302, which ForwardWebhook reports with Success
  // false and Ping accepts as reachable.
  return net::ErrUseLastResponse;
}

// The endpoint as failure texts name it: scheme and host, without the path or query that may
// carry the endpoint's token.
std::string endpointName(const std::string& url) {
  base::Result<net::Url> u = net::Url::Parse(url);
  // The fixed label stands in for a URL that does not parse, so the raw string is not quoted in a
  // failure text.
  if (!u) return "webhook endpoint";
  return u->scheme + "://" + u->host;
}

// The client's failure `Post "<whole URL>": <cause>` named after the endpoint's host instead;
// the cause, whose text never carries the URL, stays testable.
base::Error endpointFailure(std::string_view method, const std::string& url,
                            const base::Error& err) {
  // Taking the first cause drops the client's outer text, which holds the whole URL. A failure
  // without causes has nothing to unwrap and is used as it is.
  base::Error cause = err.Causes().empty() ? err : err.Causes().front();
  return base::Errorf("%s %s: %w", net::MethodOp(method), base::Quote(endpointName(url)), cause);
}

base::Error notSupported(std::string_view op) {
  return base::Errorf("%s not supported for external webhook", op);
}

}  // namespace

// The pointer refers into the detail held by the error, so copy the result if it must outlive that
// error. Null also comes back for the replay refusal and for a URL that does not parse, since
// neither carries a ForwardFailure.
const WebhookForwardResult* ForwardResultOf(const base::Error& err) {
  const ForwardFailure* f = base::As<ForwardFailure>(err);
  return f != nullptr ? &f->Result : nullptr;
}

std::shared_ptr<ExternalWebhookConnector> NewExternalWebhookConnector(
    const ConnectionConfig& cfg, std::shared_ptr<net::Transport> transport) {
  // Plain new, because the constructor is private: this function is a friend, but std::make_shared
  // is not.
  std::shared_ptr<ExternalWebhookConnector> c(new ExternalWebhookConnector());
  // The URL is stored unchecked. An empty or malformed one shows up only when a forward, a ping or
  // a credential check runs.
  c->webhookURL_ = cfg.WebhookURL;
  c->authType_ = cfg.WebhookAuthType;
  c->authKey_ = cfg.WebhookAuthKey;
  c->authValue_ = cfg.WebhookAuthValue;
  c->customHeaders_ = cfg.WebhookHeaders;
  c->testnet_ = cfg.IsTestnet;
  c->httpClient_ = std::make_unique<net::Client>(net::Client::Options{
      .transport = transport ? std::move(transport) : webhookTransport(),
      .timeout = cfg.HTTPTimeout > base::Duration{} ? cfg.HTTPTimeout : kDefaultTimeout,
      .check_redirect = keepRedirectAnswer});
  return c;
}

base::Result<WebhookForwardResult> ExternalWebhookConnector::ForwardWebhook(
    const base::Context& ctx, std::string_view payload) const {
  if (VenueReplayOnly()) return base::Unexpected(ErrWebhookReplay);
  if (base::Result<net::Url> u = net::Url::Parse(webhookURL_); !u) {
    // The parse failure quotes the URL's path; only its cause is kept.
    return base::Unexpected(base::Errorf("failed to create forward request: %w",
                                         base::Wrapped("invalid webhook URL", {u.error()})));
  }
  net::Request req;
  req.method = "POST";
  req.url = webhookURL_;
  req.body = std::string(payload);
  req.headers.Set("Content-Type", "application/json");
  // The type is matched exactly, including case. Any other value, the empty one included, adds no
  // authentication header and is not an error.
  if (authType_ == "bearer") {
    req.headers.Set("Authorization", "Bearer " + authValue_);
  } else if (authType_ == "api_key") {
    // Both the header name and its value must be present; if either is empty, the forward still
    // goes out, without this header.
    if (!authKey_.empty() && !authValue_.empty()) req.headers.Set(authKey_, authValue_);
  } else if (authType_ == "hmac") {
    // The signature covers the body bytes exactly as sent, and nothing else.
    req.headers.Set("X-Webhook-Signature",
                    "sha256=" + base::hex::EncodeToString(base::HmacSha256(authValue_, payload)));
  }
  // Runs after the content type and authentication are set, so a custom header of the same name
  // replaces them.
  for (const auto& [name, value] : customHeaders_) req.headers.Set(name, value);
  // Last, so that no custom header can replace it.
  req.headers.Set("X-Forwarded-By", "Zelvor");
  // The status is the verdict and only the body's first bytes are kept: the rest is never read,
  // and a body the endpoint cuts short does not turn an answered forward into a failure (which
  // would be forwarded again).
  req.max_response_body_bytes = static_cast<std::int64_t>(kMaxResponseBodyBytes);
  req.keep_partial_body = true;

  const base::Time start = timeutil::Now();
  base::Result<net::Response> resp = httpClient_->Do(ctx, std::move(req));
  // Measured before the outcome is looked at, so a failed forward reports its latency too.
  const std::int64_t latency = timeutil::Now().Sub(start).Milliseconds();

  if (!resp) {
    base::Error failure = endpointFailure("POST", webhookURL_, resp.error());
    WebhookForwardResult res{
        .Success = false, .StatusCode = 0, .Retryable = true, .LatencyMs = latency};
    // "timeout" appears only when the caller's context has passed its deadline. If the client's
    // own time limit ends the request first, the text is that of the transport failure.
    res.Error = base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? "timeout" : failure.Text();
    // The failure is also passed on as the cause, so callers can still test for the underlying
    // transport error through the typed one.
    return base::Unexpected(
        base::NewTypedError(ForwardFailure{std::move(res), failure.Text()}, {failure}));
  }
  WebhookForwardResult res{.Success = resp->status >= 200 && resp->status <= 299,
                           .StatusCode = resp->status,
                           .LatencyMs = latency};
  // The limit is applied here as well as in the request: a 12000-byte body would be cut to 10240,
  // while one of exactly 10240 is moved whole. The cut counts bytes, so it can split a multi-byte
  // character.
  res.ResponseBody = resp->body.size() > kMaxResponseBodyBytes
                         ? resp->body.substr(0, kMaxResponseBodyBytes)
                         : std::move(resp->body);
  if (!res.Success) {
    res.Error = base::Sprintf("external webhook returned status %d", resp->status);
    // Only server errors count as worth repeating: 503 gives true, while 302, 404 and 429 give
    // false.
    res.Retryable = resp->status >= 500;
  }
  return res;
}

// Shows only that something answers at the URL: a 401, 404 or 405 passes, while a 503 fails. Its
// errors carry no ForwardFailure, so ForwardResultOf returns null for them.
base::Result<void> ExternalWebhookConnector::Ping(const base::Context& ctx) {
  if (VenueReplayOnly()) return base::Unexpected(ErrWebhookReplay);
  if (base::Result<net::Url> u = net::Url::Parse(webhookURL_); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w",
                                         base::Wrapped("invalid webhook URL", {u.error()})));
  }
  net::Request req;
  req.method = "HEAD";
  req.url = webhookURL_;
  base::Result<net::Response> resp = httpClient_->Do(ctx, std::move(req));
  if (!resp) {
    return base::Unexpected(base::Errorf("webhook endpoint unreachable: %w",
                                         endpointFailure("HEAD", webhookURL_, resp.error())));
  }
  if (resp->status >= 500) {
    return base::Unexpected(
        base::Errorf("webhook endpoint returned server error: %d", resp->status));
  }
  return {};
}

// Success means that the endpoint is reachable, not that it accepts the configured authentication,
// because Ping sends none of it. The empty URL is tested before Ping's replay check, so it is
// reported even during a replay.
base::Result<void> ExternalWebhookConnector::ValidateCredentials(const base::Context& ctx) {
  if (webhookURL_.empty()) return base::Unexpected(base::NewError("webhook URL is required"));
  return Ping(ctx);
}

ConnectorCapabilities ExternalWebhookConnector::Capabilities() const {
  return ConnectorCapabilities{.AssetClass = "webhook"};
}

// Succeeds with an empty list instead of refusing as the account reads below do, so a caller that
// walks the open orders simply finds none.
base::Result<std::vector<Order>> ExternalWebhookConnector::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}

base::Result<AccountBalance> ExternalWebhookConnector::GetBalance(const base::Context&) {
  return base::Unexpected(notSupported("GetBalance"));
}
base::Result<AccountInfo> ExternalWebhookConnector::GetAccountInfo(const base::Context&) {
  return base::Unexpected(notSupported("GetAccountInfo"));
}
base::Result<std::vector<Position>> ExternalWebhookConnector::GetPositions(const base::Context&) {
  return base::Unexpected(notSupported("GetPositions"));
}
// Refuses instead of returning an empty optional, which a caller could take to mean that no
// position is open.
base::Result<std::optional<Position>> ExternalWebhookConnector::GetPosition(const base::Context&,
                                                                            const std::string&) {
  return base::Unexpected(notSupported("GetPosition"));
}
base::Result<OrderResult> ExternalWebhookConnector::ClosePosition(const base::Context&,
                                                                  const std::string&,
                                                                  std::optional<double>) {
  return base::Unexpected(notSupported("ClosePosition"));
}
// Has its own text instead of notSupported's, to point the caller to the method that does deliver
// orders.
base::Result<OrderResult> ExternalWebhookConnector::PlaceOrder(const base::Context&,
                                                               const OrderRequest&) {
  return base::Unexpected(base::NewError("PlaceOrder not supported - use ForwardWebhook instead"));
}
base::Result<ExchangeOrderStatus> ExternalWebhookConnector::GetOrderStatus(const base::Context&,
                                                                           const std::string&) {
  return base::Unexpected(notSupported("GetOrderStatus"));
}
base::Result<void> ExternalWebhookConnector::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(notSupported("CancelOrder"));
}
base::Result<void> ExternalWebhookConnector::SetStopLoss(const base::Context&, const std::string&,
                                                         double) {
  return base::Unexpected(notSupported("SetStopLoss"));
}
base::Result<void> ExternalWebhookConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                           double) {
  return base::Unexpected(notSupported("SetTakeProfit"));
}
base::Result<void> ExternalWebhookConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                        std::optional<double>,
                                                        std::optional<double>) {
  return base::Unexpected(notSupported("ModifyTPSL"));
}
base::Result<double> ExternalWebhookConnector::GetLeverage(const base::Context&,
                                                           const std::string&) {
  return base::Unexpected(notSupported("GetLeverage"));
}
base::Result<void> ExternalWebhookConnector::SetLeverage(const base::Context&, const std::string&,
                                                         double) {
  return base::Unexpected(notSupported("SetLeverage"));
}

// The factory argument is not used. Every call builds a new connector on the shared webhook
// transport, and construction itself reports no error for a bad configuration.
base::Result<ConnectorPtr> CreateExternalWebhookConnector(const ConnectorFactory&,
                                                          const ConnectionConfig& cfg) {
  return ConnectorPtr(NewExternalWebhookConnector(cfg));
}

}  // namespace zelvor::broker::webhook
