// The external webhook connector: the connector of the venue id "external_webhook". Instead of
// trading on a venue it delivers order payloads, already built by signal execution, to the
// user's own HTTP endpoint (ForwardWebhook) and reports what the endpoint answered. Every
// trading operation of the BrokerConnector contract refuses, so nothing can mistake a webhook
// connection for an account it can read.
//
// A forward is sent exactly once: no retry, one fresh connection per request (a kept-alive
// connection that died under a request is never used to send it again), and no redirect is
// followed. A redirected POST would reach its target as a body-less GET, or carry the
// authentication headers to a host the user did not name, while its final answer could read
// as a success; the redirect answer itself is the result, and it is not a success. Webhook
// traffic does not pass the venue transport seam, so it is never recorded to or replayed from
// a venue cassette. Failure texts name the endpoint by scheme and host only: a webhook URL's
// path often carries its token.
//
// Thread-safety: a connector holds no mutable state after construction; any number of threads
// may forward through one at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "broker/types.h"
#include "net/client.h"
#include "net/http.h"

namespace zelvor::broker::webhook {

// The outcome of one forward; the webhook simulator answers with the same record.
using WebhookForwardResult = sim::WebhookForwardResult;

// The detail of the failure of a forward that got no answer: the result the forward still
// reports (Success false, StatusCode 0, Retryable true). The failure's text is the transport
// failure's, which stays in the cause chain.
struct ForwardFailure {
  WebhookForwardResult Result;
  std::string text;
  const std::string& Text() const { return text; }
};

// The result carried by a failed forward, or null when the forward produced none (the request
// could not be built).
const WebhookForwardResult* ForwardResultOf(const base::Error& err);

inline constexpr std::size_t kMaxResponseBodyBytes = 10240;

// While the process replays venue traffic from tapes (broker::VenueReplayOnly) every forward
// and ping fails with this, before anything is sent: forwards are never taped, so the only
// other choice would be to post to the user's live endpoint during a replay.
inline const base::Error ErrWebhookReplay = base::NewError(
    "webhook forwards are not taped, so a replay never sends one: nothing was posted to the "
    "webhook");

class ExternalWebhookConnector final : public BrokerConnector {
 public:
  // Posts the payload bytes unchanged to the webhook URL with the authentication, the custom
  // headers and "X-Forwarded-By: Zelvor". Any answer, whatever its status, is a result without
  // failure; no answer is a failure that carries a result too (see ForwardResultOf).
  base::Result<WebhookForwardResult> ForwardWebhook(const base::Context& ctx,
                                                    std::string_view payload) const;

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "external_webhook"; }
  // A HEAD request without any forwarding header; any status below 500 means reachable.
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "external_webhook"; }
  // "webhook URL is required" without any traffic when the URL is empty; else Ping.
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 private:
  friend std::shared_ptr<ExternalWebhookConnector> NewExternalWebhookConnector(
      const ConnectionConfig& cfg, std::shared_ptr<net::Transport> transport);

  ExternalWebhookConnector() = default;

  std::string webhookURL_;
  std::string authType_;
  std::string authKey_;
  std::string authValue_;
  std::map<std::string, std::string> customHeaders_;
  std::unique_ptr<net::Client> httpClient_;
  bool testnet_ = false;
};

// Reads only the plain webhook fields of the configuration (never the encrypted ones). The
// client times out after HTTPTimeout, or 10 s when that is not above 0. transport replaces the
// connector's own (one connection per request) in tests; null keeps it.
std::shared_ptr<ExternalWebhookConnector> NewExternalWebhookConnector(
    const ConnectionConfig& cfg, std::shared_ptr<net::Transport> transport = nullptr);

// The factory's construction rule for "external_webhook". Register it with
// WithVenueConstructor("external_webhook", CreateExternalWebhookConnector).
base::Result<ConnectorPtr> CreateExternalWebhookConnector(const ConnectorFactory& factory,
                                                          const ConnectionConfig& cfg);

}  // namespace zelvor::broker::webhook
