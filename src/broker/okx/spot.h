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
// refusal.
//
// Thread-safety: a connector may be used from several threads at once. The trade mode learned
// from the account is guarded by its own lock, held across its one account read so concurrent
// first orders make a single request; the instrument cache is process-wide with its own lock.
#pragma once

#include <functional>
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
#include "broker/spot.h"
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

// On the OKX product core (core.h) it differs in what spot is: sizes are coins, so no read
// sizes a row; an order's trade mode may come from the account; margin positions are read
// from the pair's coins without contracts or hedge mode; closes sell coins; leverage is the
// connection's ceiling; and it reads its book without an instrument.
class OKXSpotConnector final : public OKXConnectorCore,
                               public SymbolOrderStatusReader,
                               public PositionFeedScope,
                               public CoinHoldingReader,
                               public ShortHolder,
                               public LeverageOptionsProvider,
                               public liquidity::Estimator {
 public:
  const std::string& QuoteCurrency() const { return product().currency; }
  ConnectorCapabilities Capabilities() const override;

  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // CoinHoldingReader: the free and frozen balances of the symbol's base coin.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override;
  // The free balance of the symbol's base coin.
  base::Result<double> BaseBalance(const base::Context& ctx, const std::string& symbol);
  // Margin: a position is closed reduce-only; without one, as on cash, quantity must be named
  // and is sold. Under the caller's client order id (clOrdId), as ClosePosition sends it
  // unnamed.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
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
  friend class OKXConnectorCore;
  friend OKXSpotOption WithOKXSpotQuoteCurrency(std::string quote);

  // publicOnly: the connector serves only the public book, and reads the symbols of the usual
  // quotes.
  OKXSpotConnector(bool marginEnabled, double maxLeverage, bool publicOnly);

  base::Result<std::string> instIDOf(std::string_view symbol) const override;
  std::optional<std::string> symbolOf(std::string_view instID) const override;
  base::Result<OKXInstrument> instrumentOf(const base::Context& ctx,
                                           const std::string& id) const override;
  base::Result<std::string> sizeFor(const OKXInstrument& inst, double base) const override;
  okxSizeFn sizeOf(const OKXInstrument& inst) const override;
  base::Result<okxSizeFn> rowSizing(const base::Context& ctx,
                                    const std::string& instID) const override;
  base::Result<std::string> orderTdMode(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> stateFrom(const okxOrderRow& row, const std::string& instID,
                                              const OKXInstrument& inst) const override;
  base::Result<std::optional<Position>> toPosition(const base::Context& ctx,
                                                   const okxPosition& row) const override;

  // The free and frozen balances of the symbol's base coin.
  base::Result<CoinBalance> baseHolding(const base::Context& ctx, const std::string& symbol);
  base::Result<OrderResult> sellWithFeeDustRetry(const base::Context& ctx,
                                                 const std::string& symbol, double qty,
                                                 const std::string& client_order_id);
  bool margin() const { return product().tdMode != "cash"; }

  const double maxLeverage_;
  const bool publicOnly_;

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
