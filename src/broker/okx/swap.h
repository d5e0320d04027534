// The OKX connector for USDT-margined perpetual swaps (<BASE>-USDT-SWAP): cross margin, the
// account's net position mode only, and no venue-side stops. Orders are sized in whole lots of
// contracts through the shared instrument rules and read back after placement; status and
// cancellation take the symbol, since the venue keys an order by instrument and order id. The
// connector is also the order-book source of the "okx" venue for the liquidity gate.
//
// On the OKX product core (core.h) it differs in: an order first reads the account's position
// mode and refuses hedge mode, a position is read by its own instrument id, a row of an
// inverse swap of the same account is not its own, and an order's state is read with texts and
// times of its own.
//
// Thread-safety: every field is set at construction and never changes, so a connector may be
// used from several threads at once; the only shared state is the instrument cache, which has
// its own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/okx/core.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// Used when a connection names no base URL.
inline constexpr std::string_view kOKXPublicURL = kOKXDefaultURL;

class OKXConnector;
using OKXOption = std::function<void(OKXConnector&)>;

OKXOption WithOKXDemo(bool on);
// Replaces the HTTP client; one without a redirect policy is given the refuse-redirects policy.
OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client);
// Replaces the read-back time seam (tests).
OKXOption withOKXClock(const ReadbackClock* clock);

class OKXConnector final : public OKXConnectorCore, public liquidity::Estimator {
 public:
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "okx"; }

 private:
  friend class OKXConnectorCore;

  OKXConnector();

  base::Result<std::string> instIDOf(std::string_view symbol) const override;
  std::optional<std::string> symbolOf(std::string_view instID) const override;
  base::Result<OKXInstrument> instrumentOf(const base::Context& ctx,
                                           const std::string& id) const override;
  base::Result<void> beforeOrder(const base::Context& ctx) const override;
  base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx, const std::string& instID,
                                               const std::string& ordID,
                                               const OKXInstrument& inst) const override;
  bool positionRow(const std::string& instID) const override;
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
