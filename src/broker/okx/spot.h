// The OKX connector for spot pairs against one quote currency ("USDT" unless the connection
// names another), on a plain cash account or, with margin switched on, on spot margin in cross
// mode. Quantities are in the base coin everywhere, on the wire as at the interface.
//
// A cash connection holds coins, not positions: it reports none, the venue cannot see one, and
// it closes a holding only for the quantity the caller names from its own record. A margin
// connection reads the venue's margin positions and closes them reduce-only; a holding bought
// there without borrowing is coins as well, which no margin position shows, so closes on either
// connection are sized from the caller's record, and a margin close that finds no position
// sells at most the quantity the caller names -- never the whole free balance, which may hold
// coins the system never bought. No connection can hold a short (ShortHolder).
//
// An order is sent once and never resent while its outcome is open; the one retry here (a
// close refused for balance because the buy's fee was taken in the base coin) follows a clear
// refusal. Credentials are held as given and never appear in a log line or a failure text.
//
// Thread-safety: a connector may be used from several threads at once. The trade mode learned
// from the account is guarded by its own lock, held across its one account read so concurrent
// first orders make a single request; the instrument cache is process-wide with its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/okx/core.h"
#include "broker/okx/instruments.h"
#include "broker/okx/rest.h"
#include "broker/okx/rows.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// Used when a connection names no base URL.
inline constexpr std::string_view kOKXSpotPublicURL = kOKXDefaultURL;

// The OKX spot id of a symbol against quote (upper case): btc/usdt, BTC-USDT and btc_usdt give
// BTC-USDT; a symbol of another quote, or the quote alone, is refused.
base::Result<std::string> okxSpotInstID(std::string_view symbol, std::string_view quote);
// The system symbol of a spot id of quote (BTC-USDT gives BTCUSDT); nullopt for another quote,
// a swap id or a blank base.
std::optional<std::string> okxSpotPlatformSymbol(std::string_view instID, std::string_view quote);
// The size text for a base quantity: floored to the lot, at least the minimum size.
base::Result<std::string> okxSpotSizeFor(const OKXInstrument& inst, double base);
// Empties the spot instrument cache; also run by every venue metadata reset.
void resetOKXSpotInstrumentCache();

class OKXSpotConnector;
using OKXSpotOption = std::function<void(OKXSpotConnector&)>;

OKXSpotOption WithOKXSpotDemo(bool demo);
// Replaces the HTTP client; one without a redirect policy is given the refuse-redirects policy.
OKXSpotOption WithOKXSpotHTTPClient(std::shared_ptr<const net::Client> client);
// The quote currency, trimmed and upper-cased; a blank one keeps the default.
OKXSpotOption WithOKXSpotQuoteCurrency(std::string quote);
// Replaces the read-back time seam (tests).
OKXSpotOption withOKXSpotClock(const ReadbackClock* clock);

class OKXSpotConnector final : public OKXConnectorCore,
                               public SymbolOrderCanceller,
                               public SymbolOrderStatusReader,
                               public ClientOrderFinder,
                               public PositionFeedScope,
                               public CoinHoldingReader,
                               public ShortHolder,
                               public LeverageOptionsProvider,
                               public liquidity::Estimator {
 public:
  std::string Name() const override { return "okx_spot"; }
  BrokerType Type() const override { return "okx_spot"; }
  const std::string& QuoteCurrency() const { return quoteCcy_; }
  ConnectorCapabilities Capabilities() const override;

  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // CoinHoldingReader: as BaseBalance.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override {
    return BaseBalance(ctx, symbol);
  }
  // The free balance of the symbol's base coin.
  base::Result<double> BaseBalance(const base::Context& ctx, const std::string& symbol);
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // Margin: a position is closed reduce-only; without one, quantity (or, when none is named,
  // the whole free base balance) is sold. Cash: quantity must be named and is sold.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  // The pair's margin leverage as the venue holds it.
  base::Result<double> LeverageInfo(const base::Context& ctx, const std::string& symbol);
  // 2 .. min(the pair's venue lever, 10); empty when the venue offers no lever above 1.
  base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // Always false: a cash holding is coins, and so is a spot-margin one bought without borrowing
  // (no margin position shows it). Closes and sizes come from the caller's own record.
  bool SeesOpenPosition(const std::string& symbol) const override;
  // Never: a sell spends the coins held before spot margin borrows any, so a short entry would
  // sell coins the user holds.
  bool CanHoldShort(const std::string&) const override { return false; }

  // 20 levels a side of the public book sizes in the base coin. Unsigned, without the
  // demo-trading header.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "okx_spot"; }

 private:
  friend std::shared_ptr<OKXSpotConnector> newOKXSpotConnector(std::string, std::string,
                                                               std::string, std::string, bool,
                                                               double,
                                                               const std::vector<OKXSpotOption>&);
  friend std::shared_ptr<OKXSpotConnector> NewOKXSpotPublicConnector(
      std::string, const std::vector<OKXSpotOption>&);
  friend OKXSpotOption WithOKXSpotDemo(bool demo);
  friend OKXSpotOption WithOKXSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend OKXSpotOption WithOKXSpotQuoteCurrency(std::string quote);
  friend OKXSpotOption withOKXSpotClock(const ReadbackClock* clock);

  OKXSpotConnector() : OKXConnectorCore(RestClient::Variant::kSpot, "cash") {}

  base::Result<std::string> instID(std::string_view symbol) const;
  std::optional<std::string> platformSymbol(std::string_view instID) const;
  base::Result<OKXInstrument> instrument(const base::Context& ctx, std::string_view instID) const;
  base::Result<std::string> orderTdMode(const base::Context& ctx);
  base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx, const std::string& instID,
                                               const std::string& ordID) const;
  base::Result<double> marginBaseBalance(const base::Context& ctx, const std::string& symbol);
  base::Result<OrderResult> sellWithFeeDustRetry(const base::Context& ctx,
                                                 const std::string& symbol, double qty);
  bool margin() const { return tdMode_ != "cash"; }

  bool marginEnabled_ = false;
  double maxLeverage_ = 0;
  std::string quoteCcy_ = "USDT";
  bool publicOnly_ = false;

  std::mutex tdMu_;  // guards acctTdMode_, held across its one account read
  std::string acctTdMode_;
};

// Refuses blank credentials, then builds the connector. Makes no request.
base::Result<std::shared_ptr<OKXSpotConnector>> NewOKXSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<OKXSpotOption>& options = {});
// Builds the connector without credential checks.
std::shared_ptr<OKXSpotConnector> newOKXSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<OKXSpotOption>& options = {});
// A credential-less cash connector for the public order book; it reads symbols of the usual
// quotes (BTCUSD gives BTC-USD).
std::shared_ptr<OKXSpotConnector> NewOKXSpotPublicConnector(
    std::string baseURL, const std::vector<OKXSpotOption>& options = {});

// The factory's constructor of "okx_spot" connections.
base::Result<ConnectorPtr> CreateOKXSpotConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg);

}  // namespace zelvor::broker::okx
