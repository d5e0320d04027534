// The OKX connector for coin-margined inverse perpetual swaps (<BASE>-USD-SWAP): isolated
// margin, the account's net position mode only, no venue-side stops, the account in BTC.
//
// Every quantity that crosses this connector is a USD notional, NOT a coin amount: an order's
// Quantity, a close quantity, the result's Quantity and FilledQty, order states, positions and
// open orders are all contracts times the contract value (USD 100 per contract on BTC). Sizing
// that feeds it must therefore produce a notional. Contracts exist only on the wire; a notional
// is floored to whole lots, so 250 becomes 2 contracts and USD 200 is traded.
//
// An order is sent once and never resent, even when its answer is lost. Credentials are held as
// given and never appear in a log line or a failure text.
//
// Thread-safety: every field is set at construction and never changes, so a connector may be
// used from several threads at once; the only shared state is the inverse instrument cache,
// which has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/okx/core.h"
#include "broker/okx/instruments.h"
#include "broker/okx/rest.h"
#include "broker/okx/rows.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// BTC/USD, btc-usd, BTC_USD and BTCUSD give BTC-USD-SWAP; an instrument id is not a symbol.
base::Result<std::string> okxInverseInstID(std::string_view symbol);
// BTC-USD-SWAP gives BTCUSD; nullopt for any other id (linear swaps among them).
std::optional<std::string> okxInversePlatformSymbol(std::string_view instID);

// The listed, live inverse swap instID, cached per base URL like the linear swaps.
base::Result<OKXInstrument> inverseInstrument(const base::Context& ctx, const RestClient& client,
                                              std::string_view instID);
// Empties the inverse instrument cache; also run by every venue metadata reset.
void resetOKXInverseInstrumentCache();

// A USD notional in contracts, floored to the lot and at least the minimum size.
base::Result<OKXSize> okxInverseContractsFor(const OKXInstrument& inst, double notionalUSD);
// The USD notional of a size in contracts.
base::Result<double> okxInverseNotionalFrom(const OKXInstrument& inst, std::string_view contracts);

class OKXInverseConnector;
using OKXInverseOption = std::function<void(OKXInverseConnector&)>;

OKXInverseOption WithOKXInverseDemo(bool demo);
// Replaces the HTTP client; one without a redirect policy is given the refuse-redirects policy.
OKXInverseOption WithOKXInverseHTTPClient(std::shared_ptr<const net::Client> client);
// Replaces the read-back time seam (tests).
OKXInverseOption withOKXInverseClock(const ReadbackClock* clock);

class OKXInverseConnector final : public OKXConnectorCore,
                                  public SymbolOrderCanceller,
                                  public ClientOrderFinder {
 public:
  std::string Name() const override { return "okx_inverse"; }
  BrokerType Type() const override { return "okx_inverse"; }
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
  // The order placed on symbol under the client order id; none when the venue holds no such
  // order.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

 private:
  friend base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
      std::string, std::string, std::string, std::string, const std::vector<OKXInverseOption>&);
  friend OKXInverseOption WithOKXInverseDemo(bool demo);
  friend OKXInverseOption WithOKXInverseHTTPClient(std::shared_ptr<const net::Client> client);
  friend OKXInverseOption withOKXInverseClock(const ReadbackClock* clock);

  OKXInverseConnector() : OKXConnectorCore(RestClient::Variant::kInverse, "isolated") {}

  base::Result<std::optional<Position>> toPosition(const base::Context& ctx,
                                                   const okxPosition& row) const;
  base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx, const std::string& instID,
                                               const std::string& ordID,
                                               const OKXInstrument& inst) const;
};

// Refuses blank credentials, then builds the connector.
base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXInverseOption>& options = {});

// The factory's constructor of "okx_inverse" connections.
base::Result<ConnectorPtr> CreateOKXInverseConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg);

}  // namespace zelvor::broker::okx
