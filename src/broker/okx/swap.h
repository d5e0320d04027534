// The OKX connector for USDT-margined perpetual swaps (<BASE>-USDT-SWAP): cross margin, the
// account's net position mode only, and no venue-side stops. Orders are sized in whole lots of
// contracts through the shared instrument rules and read back after placement; status and
// cancellation take the symbol, since the venue keys an order by instrument and order id. The
// connector is also the order-book source of the "okx" venue for the liquidity gate.
//
// An order is sent once and never resent, even when its answer is lost. Credentials are held as
// given and never appear in a log line or a failure text.
//
// Thread-safety: every field is set at construction and never changes, so a connector may be
// used from several threads at once; the only shared state is the instrument cache, which has
// its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/okx/core.h"
#include "broker/okx/instruments.h"
#include "broker/okx/rest.h"
#include "broker/okx/rows.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// Used when a connection names no base URL.
inline constexpr std::string_view kOKXPublicURL = kOKXDefaultURL;

// Refuses an account in Long/Short (hedge) position mode: orders here are net-mode orders.
base::Result<void> okxRefuseHedge(const okxAccountConfig& config);

class OKXConnector;
using OKXOption = std::function<void(OKXConnector&)>;

OKXOption WithOKXDemo(bool on);
// Replaces the HTTP client; one without a redirect policy is given the refuse-redirects policy.
OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client);
// Replaces the read-back time seam (tests).
OKXOption withOKXClock(const ReadbackClock* clock);

class OKXConnector final : public OKXConnectorCore,
                           public SymbolOrderCanceller,
                           public ClientOrderFinder,
                           public liquidity::Estimator {
 public:
  std::string Name() const override { return "okx"; }
  BrokerType Type() const override { return "okx"; }
  ConnectorCapabilities Capabilities() const override;

  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id);
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // The order placed on symbol under the client order id (as okxClientOrderID sends it); none
  // when the venue answers that it holds no such order (51603).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "okx"; }

 private:
  friend std::shared_ptr<OKXConnector> newOKXConnector(std::string, std::string, std::string,
                                                       std::string, const std::vector<OKXOption>&);
  friend OKXOption WithOKXDemo(bool on);
  friend OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client);
  friend OKXOption withOKXClock(const ReadbackClock* clock);

  OKXConnector() : OKXConnectorCore(RestClient::Variant::kSwap, "cross") {}

  base::Result<std::optional<Position>> toPosition(const base::Context& ctx,
                                                   const okxPosition& row) const;
  base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx, const std::string& instID,
                                               const std::string& ordID,
                                               const OKXInstrument& inst) const;
};

// Refuses blank credentials, then builds the connector.
base::Result<std::shared_ptr<OKXConnector>> NewOKXConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXOption>& options = {});
// Builds the connector without credential checks (the public order-book reader).
std::shared_ptr<OKXConnector> newOKXConnector(std::string apiKey, std::string apiSecret,
                                              std::string passphrase, std::string baseURL,
                                              const std::vector<OKXOption>& options = {});
// A connector without credentials, for the public order book only.
std::shared_ptr<OKXConnector> NewOKXPublicConnector(std::string baseURL,
                                                    const std::vector<OKXOption>& options = {});

// The factory's constructor of "okx" connections.
base::Result<ConnectorPtr> CreateOKXConnector(const ConnectorFactory& factory,
                                              const ConnectionConfig& cfg);

}  // namespace zelvor::broker::okx
