// The MEXC spot connector: the BrokerConnector of the venue id "mexc_spot", over the venue's
// signed REST API (paths under "/api/v3/"), which has the shape of Binance's spot API and so
// stands on the Binance connectors' request core, exact decimals and book reader.
//
// A spot book is blind: the venue keeps coin balances, not positions. The connector reports no
// positions, closes only a quantity the caller supplies from its own record, cuts a sell that
// asks for slightly more than the wallet holds (the purchase fee was taken in the bought coin)
// to the free balance, trades at leverage 1 and keeps no stop at the venue (it has no stop
// order type): protection stays local to the app. Every order is sized to the symbol's lot step
// and checked against its minimum order value before anything is sent, and every acknowledged
// order is read back for its fill. The venue finds an order only by symbol and id.
//
// An order or cancel whose answer leaves its fate open fails wrapping net::ErrOutcomeUnknown;
// a read made before it (filters, the free balance, the open-order list) never does. Nothing is
// resent: an order carries the caller's client order id, by which it is read back instead
// (ClientOrderFinder). Signed parameters travel in the query, and no failure text carries it. The
// HTTP client refuses every redirect; key and secret never appear in a log line or failure. Answers
// are read up to 8 MiB.
//
// Thread-safety: the connector's fields never change after construction; any number of threads
// may use one. The process-wide filter cache has its own reader/writer mutex; no lock is held
// over a network request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/binance/rest.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::mexc {

// The venue's public spot REST host, used when a connection names none.
inline constexpr std::string_view kMEXCSpotDefaultBaseURL = "https://api.mexc.com";

inline const base::Error ErrMEXCSpotStopsNotBuilt = base::NewError(
    "mexc_spot: MEXC spot has no stop or take-profit order type (orderTypes: LIMIT, MARKET, "
    "LIMIT_MAKER); protection is local to the app");

class MEXCSpotConnector;
using MEXCSpotOption = std::function<void(MEXCSpotConnector&)>;
// Puts the given HTTP client in place of the connector's own. A client without a redirect
// policy of its own is given the refusal of every redirect.
MEXCSpotOption WithMEXCSpotHTTPClient(std::shared_ptr<const net::Client> client);
// The clock of the fill read-back (tests move a fake one instead of sleeping).
MEXCSpotOption withMEXCSpotClock(const ReadbackClock* clock);

// The trading rules of one symbol, as decimal text (MinNotional may be empty).
struct mexcSpotFilters {
  std::string LotStep;
  std::string MinQty;  // always LotStep
  std::string TickSize;
  std::string MinNotional;
};

// An order as the venue reports it.
struct mexcSpotOrderRow;

// btc/usdt, BTC-USDT, btc_usdt, "BTC USDT" -> BTCUSDT.
std::string mexcSpotSymbol(std::string_view symbol);
// BTCUSDT -> BTC, ETHBTC -> ETH; a symbol without a known quote is its own base coin.
std::string mexcSpotBaseCoin(std::string_view symbol);
// "0.01" for 2, "0.1" for 1, "1" for 0 or less.
std::string mexcSpotDecimalStep(int decimals);
// The quantity floored to the lot step, written with the step's decimals; refused below the
// minimum size and, with a price above 0, below the minimum order value.
base::Result<std::string> mexcSpotSizeFor(const mexcSpotFilters& filters, double quantity,
                                          double price);
// A venue order status as a shared order status.
OrderStatus mapMEXCSpotOrderStatus(std::string_view status);
// Success for a 2xx status; else the venue's code and message, or the cut body.
base::Result<void> checkMEXCSpotResponse(std::string_view body, int status);
// Empties the process-wide filter cache.
void resetMEXCSpotFilterCache();

class MEXCSpotConnector final : public BrokerConnector,
                                public SymbolOrderCanceller,
                                public SymbolOrderStatusReader,
                                public ClientOrderFinder,
                                public NamedCloser,
                                public PositionFeedScope,
                                public CoinHoldingReader,
                                public ShortHolder,
                                public liquidity::Estimator,
                                public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the pair a symbol names, without separators ("BTC/USDT", "btc_usdt" and
  // "BTCUSDT": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // Finds the order's symbol among the account's open orders, then cancels it there.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // A reduce-only market sell of the quantity the caller holds; refused without one.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The USDT row of the spot wallet.
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context&, const std::string&) override { return 1; }
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // Always fails: the venue finds an order only by symbol and id (GetOrderStatusForSymbol).
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context&,
                                                    const std::string&) override {
    return std::optional<Position>();
  }
  base::Result<std::vector<Position>> GetPositions(const base::Context&) override {
    return std::vector<Position>();
  }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  // Always ErrMEXCSpotStopsNotBuilt; nothing is sent.
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "mexc_spot"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Accepted; nothing is sent: spot trades at 1x.
  base::Result<void> SetLeverage(const base::Context&, const std::string&, double) override {
    return {};
  }
  // Always ErrMEXCSpotStopsNotBuilt; nothing is sent.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  // Always ErrMEXCSpotStopsNotBuilt; nothing is sent.
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "mexc_spot"; }
  // Through GetBalance.
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  bool SeesOpenPosition(const std::string&) const override { return false; }
  // Never: a spot account holds coins only, so a short entry would sell coins the user holds.
  bool CanHoldShort(const std::string&) const override { return false; }
  // The order sent on symbol with the client order id as its newClientOrderId, read by
  // origClientOrderId; none when the venue answers -2013 (it holds no such order).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

  // The venue's public order book of a symbol, 100 levels a side; never degraded.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "mexc_spot"; }

  // CoinHoldingReader: the free and locked amounts of the symbol's base coin.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override;
  // The free amount of one coin; 0 without a row.
  base::Result<double> AssetBalance(const base::Context& ctx, const std::string& coin);
  // The free and locked amounts of one coin; zeros without a row.
  base::Result<CoinBalance> AssetHolding(const base::Context& ctx, const std::string& coin);
  // The free amount of the symbol's base coin.
  base::Result<double> BaseBalance(const base::Context& ctx, const std::string& symbol);
  // The host of the base URL; the base URL itself when it has none.
  std::string Host() const;
  // The symbol's filters (symbol normalised by the caller), cached per base URL.
  base::Result<mexcSpotFilters> filters(const base::Context& ctx, const std::string& symbol) const;

 private:
  friend std::shared_ptr<MEXCSpotConnector> NewMEXCSpotConnector(
      std::string, std::string, std::string, const std::vector<MEXCSpotOption>&);
  friend MEXCSpotOption WithMEXCSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend MEXCSpotOption withMEXCSpotClock(const ReadbackClock* clock);
  MEXCSpotConnector() = default;

  base::Result<binance::binanceAnswer> doSignedRequest(
      const base::Context& ctx, std::string_view method, const std::string& path,
      std::map<std::string, std::string> params) const;
  // The account's balance rows, checked.
  base::Result<std::string> account(const base::Context& ctx) const;
  base::Result<std::vector<mexcSpotOrderRow>> openOrderRows(const base::Context& ctx,
                                                            const std::string& symbol) const;
  double capSellToFree(const base::Context& ctx, const std::string& symbol, double quantity);
  // The fee a filled buy paid in the coin it bought, from the order's trades, else what the
  // account does not show of the fill (BuyFeeInCoin, broker/spot.h).
  double buyFee(const base::Context& ctx, const std::string& symbol, const std::string& order_id,
                double filled);
  // The status of an order row read back under order_id; its average price is on symbol's tick.
  ExchangeOrderStatus statusOfRow(const mexcSpotOrderRow& row, const std::string& order_id,
                                  const std::string& symbol) const;

  binance::binanceRequester rest_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;
};

// A connector on the given base URL (trimmed; blank: the public spot host; without trailing
// "/") with a 15 s client on the shared venue transport that refuses redirects, then the
// options in order. Checks no credential, never fails and sends nothing.
std::shared_ptr<MEXCSpotConnector> NewMEXCSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<MEXCSpotOption>& options = {});

// The factory's construction rule for "mexc_spot": the connection's key pair (decrypted when
// only the sealed copies are there), its base URL and the factory's shared client when it has
// one. Register it with WithVenueConstructor("mexc_spot", CreateMEXCSpotConnector).
base::Result<ConnectorPtr> CreateMEXCSpotConnector(const ConnectorFactory& factory,
                                                   const ConnectionConfig& cfg);

}  // namespace zelvor::broker::mexc
