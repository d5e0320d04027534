// The OKX connector for coin-margined inverse perpetual swaps (<BASE>-USD-SWAP): isolated
// margin, the account's net position mode only, no venue-side stops, the account in BTC.
//
// Every quantity that crosses this connector is a USD notional, NOT a coin amount: an order's
// Quantity, a close quantity, the result's Quantity and FilledQty, order states, positions and
// open orders are all contracts times the contract value (USD 100 per contract on BTC). Sizing
// that feeds it must therefore produce a notional. Contracts exist only on the wire; a notional
// is floored to whole lots, so 250 becomes 2 contracts and USD 200 is traded.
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
#include "broker/factory.h"
#include "broker/okx/core.h"
#include "broker/okx/instruments.h"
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

// On the OKX product core (core.h) it differs only in its symbols, its instrument cache and its
// sizing in USD notionals.
class OKXInverseConnector final : public OKXConnectorCore {
 private:
  friend class OKXConnectorCore;

  OKXInverseConnector();

  base::Result<std::string> instIDOf(std::string_view symbol) const override;
  std::optional<std::string> symbolOf(std::string_view instID) const override;
  base::Result<OKXInstrument> instrumentOf(const base::Context& ctx,
                                           const std::string& id) const override;
  base::Result<std::string> sizeFor(const OKXInstrument& inst, double notional) const override;
  okxSizeFn sizeOf(const OKXInstrument& inst) const override;
};

// Refuses blank credentials, then builds the connector.
base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXInverseOption>& options = {});

// The factory's constructor of "okx_inverse" connections.
base::Result<ConnectorPtr> CreateOKXInverseConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg);

}  // namespace zelvor::broker::okx
