// WebhookExecutor: the executor of a connection that forwards signals to the user's own
// webhook endpoint instead of trading a venue account. Each entry, protection change and exit
// becomes a small JSON message (entry, protect and exit payloads below) handed to a forwarder,
// which posts it with the user's authentication. These payloads are the whole contract with
// the user's endpoint, so their keys, order and omissions are fixed.
//
// A forward counts as delivered only when the endpoint answered with a 2xx status. A forward
// that got no answer fails with errWebhookTransport alone (its cause, which may name the
// endpoint, is not kept), an answer outside 2xx with "webhook forward rejected (status %d)".
// Nothing here sends a payload twice: the default forwarder never retries and follows no
// redirect (a redirected POST would arrive as a body-less GET while its final answer read as a
// success). A forward whose payload may have reached the endpoint without a clear verdict -- no
// answer after it was sent, a 3xx or a 5xx answer -- wraps net::ErrOutcomeUnknown (texts
// unchanged), so the entry road never forwards it again and tells the user to check the
// endpoint; a 4xx answer is a refusal.
//
// Thread-safety: fill the public fields before sharing the executor; afterwards they are only
// read. Every call builds its own forwarder, so calls from any number of threads share nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/types.h"
#include "exec/executor.h"

namespace zelvor::exec {

// The one failure of every forward that did not get an answer.
inline const base::Error errWebhookTransport =
    base::NewError("webhook forward failed (transport error)");

// What the endpoint answered to one forward.
struct WebhookForwardResult {
  bool Success = false;  // the status is from 200 to 299
  int StatusCode = 0;    // 0 when there was no answer
};

// Posts one payload to the user's endpoint. A failure means the payload got no answer; a
// result without value (nullopt) means no result was produced at all.
class forwarder {
 public:
  virtual ~forwarder() = default;
  virtual base::Result<std::optional<WebhookForwardResult>> ForwardWebhook(
      const base::Context& ctx, std::string_view payload) = 0;
};

// Builds the forwarder of one call from the connection's configuration.
using ForwarderBuilder =
    std::function<base::Result<std::shared_ptr<forwarder>>(const broker::ConnectionConfig&)>;

class WebhookExecutor final : public Executor {
 public:
  // Gives the connection's configuration with its webhook settings.
  std::shared_ptr<broker::CredentialSource> Creds;
  // The id handed to Creds; empty means "external_webhook".
  std::string VenueID;
  // Builds the forwarder of every call; empty means NewDefaultForwarder.
  ForwarderBuilder NewForwarder;

  // Every flag false but Is24x7Market; asset class "webhook".
  broker::ConnectorCapabilities Capabilities() override;
  // Forwards the exit payload; the whole position is meant whatever side and share.
  base::Result<CloseFill> Close(const base::Context& ctx, const std::string& symbol,
                                const std::string& side, double closePct) override;
  // Forwards the entry payload; the Fill carries Venue "external", the order's price (0 when
  // none) and quantity, and the endpoint's status in ForwardStatus.
  base::Result<Fill> Execute(const base::Context& ctx, const Order& order) override;
  // Always fails: a webhook has no position to price.
  base::Result<double> MarkPrice(const base::Context& ctx, const std::string& symbol) override;
  // Forwards the protect payload, best effort: never fails, and sends nothing for an option
  // name or when the configuration or payload cannot be had.
  base::Result<void> Protect(const base::Context& ctx, const std::string& symbol,
                             std::optional<double> stopLoss,
                             std::optional<double> takeProfit) override;
  // Always fails: the webhook avenue has no price feed of its own.
  base::Result<double> Quote(const base::Context& ctx, const std::string& symbol) override;
  std::string Venue() const override { return "external"; }

 private:
  base::Result<std::shared_ptr<forwarder>> forwarderFor(const base::Context& ctx) const;
};

// The default forwarder: posts the payload as JSON to the configuration's webhook URL with
// its authentication ("bearer", "api_key" or "hmac", matched exactly; anything else sends
// none), its extra headers, and "X-Forwarded-By: Zelvor" last. Its client times out after
// HTTPTimeout (10 s when not above 0), keeps no connection alive between requests and follows
// no redirect. Fails with "webhook URL must be an http or https address with a host" for any
// other URL; the failure never quotes the URL, whose path or query may carry a token.
base::Result<std::shared_ptr<forwarder>> NewDefaultForwarder(const broker::ConnectionConfig& cfg);

// The three payloads, as compact JSON with Go's bytes. Building fails when a number is not
// finite.
base::Result<std::string> tradersPostPayload(const Order& order);
base::Result<std::string> tradersPostProtect(const std::string& symbol,
                                             std::optional<double> stopLoss,
                                             std::optional<double> takeProfit);
base::Result<std::string> webhookExitPayload(const std::string& symbol);

// The verdict of a forward that got an answer: nil for a success, else "webhook forward
// failed (no response)" without a result and "webhook forward rejected (status %d)" for a
// status outside 2xx, wrapping net::ErrOutcomeUnknown for a 3xx or 5xx status.
base::Error webhookRejected(const std::optional<WebhookForwardResult>& res);

}  // namespace zelvor::exec
