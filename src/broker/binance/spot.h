// The Binance spot and cross-margin connector: the BrokerConnector of the venue id
// "binance_spot". A cash connection trades the user's spot wallet; a connection with margin
// switched on trades the cross-margin account (buys borrow what they lack, reducing sells and
// stops repay the debt). The connection decides which, once, at construction.
//
// A spot book is blind: the venue keeps coin balances, not positions. The connector reports no
// positions, and every close and protective stop takes its size from the caller's own record.
// A sell that asks for slightly more than the wallet holds (the purchase fee was taken in the
// bought coin) is cut to the free balance. The protective stop is a stop-limit sell marked with
// an own "sl-" client order id, by which a move finds it again; a take-profit is never rested
// at the venue (it would claim the same coins) and is left to the local engine.
//
// Signing, the failure check, the exact-decimal rounding and the request core are the futures
// connector's. An entry carries the caller's client order id, so that a venue that sees it
// twice refuses the copy and FindOrderByClientID reads it back after a lost answer. An order,
// close, cancel or stop whose answer leaves its fate open fails wrapping net::ErrOutcomeUnknown;
// a read made before it (filters, balances, the open-order list) never does. Nothing is resent.
//
// Its HTTP client refuses every redirect, so the API key never follows one to another host; key
// and secret never appear in a log line or failure text. Answers are read up to 8 MiB.
//
// Thread-safety: the connector's fields never change after construction; any number of threads
// may use one. The process-wide symbol-filter cache has its own reader/writer mutex; no lock is
// held over a network request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/binance/rest.h"
#include "broker/binance/trade_walk.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::binance {

// The venue's live spot REST endpoint; a connection's own base URL replaces it.
inline constexpr std::string_view kBinanceSpotLiveURL = "https://api.binance.com";

class BinanceSpotConnector;
// An order as the venue writes it on placement, status reads and open-order lists.
struct binanceSpotOrderAck;

// Changes a connector after its defaults are set.
using BinanceSpotOption = std::function<void(BinanceSpotConnector&)>;

// The cross-margin account instead of the spot wallet when enabled; the leverage limit is
// reported, not enforced here.
BinanceSpotOption WithBinanceSpotMargin(bool enabled, double maxLeverage);
// Puts the given HTTP client in place of the connector's own. A client without a redirect
// policy of its own is given the refusal of every redirect.
BinanceSpotOption WithBinanceSpotHTTPClient(std::shared_ptr<const net::Client> client);
// The clock of the fill read-back (tests move a fake one instead of sleeping).
BinanceSpotOption withBinanceSpotClock(const ReadbackClock* clock);

// The trading rules of one symbol, each the decimal text the venue sent (MinNotional may be
// empty).
struct binanceSpotFilters {
  std::string LotStep;
  std::string MinQty;
  std::string TickSize;
  std::string MinNotional;
};

// The symbol without its quote coin: "BTCUSDT" -> "BTC", "ETHBTC" -> "ETH", "XYZ" -> "XYZ".
std::string binanceSpotBaseCoin(std::string_view symbol);
// The quantity rounded down to the lot step and written with the step's decimals; refused
// below MinQty and, with a reference price above 0, below MinNotional.
base::Result<std::string> binanceSpotSizeFor(const binanceSpotFilters& filters, double quantity,
                                             double price);
// Empties the process-wide filter cache.
void resetBinanceSpotFilterCache();

class BinanceSpotConnector final : public BrokerConnector,
                                   public SizedProtector,
                                   public ProtectiveOrderVenue,
                                   public SymbolOrderCanceller,
                                   public SymbolOrderStatusReader,
                                   public PositionFeedScope,
                                   public CoinHoldingReader,
                                   public ShortHolder,
                                   public ClientOrderFinder,
                                   public NamedCloser,
                                   public MinimumQuantityReader,
                                   public OrderStepReader,
                                   public MinimumValueReader,
                                   public AccountTradeLister,
                                   public SymbolCanonicalizer,
                                   public liquidity::Estimator {
 public:
  // The venue's name of a market: no separator ("btc/usdt" and "BTC-USDT" are BTCUSDT there).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // Looks the order up in the account's open orders for its symbol, then cancels it there.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // Sells the quantity the caller holds (reduce-only market sell); refuses without one.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that sell under the caller's client order id (none when it is empty).
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The USDT row of the spot wallet or of the cross-margin account.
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
  // SpotModifyTPSL (broker/spot.h): a holding's stop moves through the stop-move engine with
  // its size and id (ProtectiveOrders); nothing is sent here.
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "binance_spot"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Nothing to set: spot trades at 1x and cross margin has no per-symbol leverage.
  base::Result<void> SetLeverage(const base::Context&, const std::string&, double) override {
    return {};
  }
  // Always ErrBlindVenueSizeRequired; nothing is sent.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  // Always ErrBlindVenueTakeProfitSkipped; nothing is sent.
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "binance_spot"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // SizedProtector: a stop-limit sell of the quantity (cut to the free balance when at most 1 %
  // short) triggered at stop_price, limit 0.5 % below; the venue's order id. A stop the venue
  // took without an answer that names it (and that its client order id does not find at once)
  // fails wrapping net::ErrOutcomeUnknown: the stop-move engine then looks for it.
  base::Result<std::string> SetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                             double stop_price, double quantity) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  bool SeesOpenPosition(const std::string&) const override { return false; }
  // Never: no sell here borrows (a margin sell repays the debt or has no side effect), so a
  // short entry would sell coins the user holds.
  bool CanHoldShort(const std::string&) const override { return false; }
  // The symbol's stops, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // The order placed on symbol under the client order id (as binanceClientOrderID sends it);
  // none when the venue answers that it holds no such order (-2013).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  // The symbol's LOT_SIZE minimum, else its lot step: the least one order may carry.
  base::Result<std::string> MinimumQuantity(const base::Context& ctx,
                                            const std::string& symbol) override;
  // The symbol's LOT_SIZE step: every quantity is floored to it before it is sent.
  base::Result<std::string> OrderQuantityStep(const base::Context& ctx,
                                              const std::string& symbol) override;
  // The symbol's NOTIONAL (or MIN_NOTIONAL) minimum, empty when it has none.
  base::Result<std::string> MinimumOrderValue(const base::Context& ctx,
                                              const std::string& symbol) override;

  // The venue's public order book of a symbol, 100 levels a side; never degraded. Needs no
  // credentials.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "binance_spot"; }

  // The order's fill and status, priced from its quote amount when it filled.
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  // CoinHoldingReader: the free and locked amounts of the symbol's base coin.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override;
  // AccountTradeLister: the cash account's trades of the symbol since a time, each as it moved
  // the base coin (a fee taken in that coin counted off a buy); a day's window at a time, then
  // paged by trade id. A margin account's coins are net of what it borrows, which its trades do
  // not tell: it cannot say.
  base::Result<std::vector<AccountTrade>> AccountTradesSince(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             base::Time since) override;
  // The free amount of one coin in the account the connection trades; 0 without a row.
  base::Result<double> AssetBalance(const base::Context& ctx, const std::string& coin);
  // The free and locked amounts of one coin in that account; zeros without a row.
  base::Result<CoinBalance> AssetHolding(const base::Context& ctx, const std::string& coin);
  // (margin enabled, leverage limit).
  std::pair<bool, double> MarginConfig() const { return {marginEnabled_, maxLeverage_}; }
  // The host of the base URL; the base URL itself when it has none.
  std::string Host() const;
  // What the cross-margin account owes in a coin (borrowed + interest); 0 on a cash connection.
  base::Result<double> AssetBorrowed(const base::Context& ctx, const std::string& coin);
  // Repays as much of the coin's debt as the free balance allows, cut to 8 decimals; returns
  // the amount repaid (0 when nothing is owed).
  base::Result<double> RepayBorrowed(const base::Context& ctx, const std::string& coin);

  // The venue's last trade price of a symbol (trimmed and upper-cased by the caller).
  base::Result<double> lastPrice(const base::Context& ctx, const std::string& symbol) const;
  // The symbol's filters (symbol trimmed and upper-cased by the caller), cached per base URL.
  base::Result<binanceSpotFilters> filters(const base::Context& ctx,
                                           const std::string& symbol) const;

  // The open orders of a symbol (trimmed and upper-cased), or of the whole account for a blank
  // one.
  base::Result<std::vector<binanceSpotOrderAck>> openOrderRows(const base::Context& ctx,
                                                               const std::string& symbol) const;

 private:
  friend std::shared_ptr<BinanceSpotConnector> NewBinanceSpotConnector(
      std::string, std::string, std::string, const std::vector<BinanceSpotOption>&);
  friend BinanceSpotOption WithBinanceSpotMargin(bool enabled, double maxLeverage);
  friend BinanceSpotOption WithBinanceSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend BinanceSpotOption withBinanceSpotClock(const ReadbackClock* clock);
  friend class binanceSpotStopVenue;

  BinanceSpotConnector() = default;

  // The account, order and open-order paths of the connection's account.
  const char* accountPath() const;
  const char* orderPath() const;
  const char* openOrdersPath() const;
  const char* tradesPath() const;
  // The fee a filled buy of symbol paid in the coin it bought, from the order's trades, else
  // what the account does not show of the fill (BuyFeeInCoin, broker/spot.h).
  double buyFee(const base::Context& ctx, const std::string& symbol, std::int64_t order_id,
                double filled);
  // The account's body, checked; failure texts name the account read.
  base::Result<std::string> accountBody(const base::Context& ctx) const;
  // The quantity of a sell of symbol, cut to the base coin's free balance when at most 1 % short.
  double capSellToFree(const base::Context& ctx, const std::string& symbol, double quantity);
  // The stop-limit sell behind SetStopLossSized (symbol trimmed and upper-cased), under
  // client_id (empty: a new one of this app's stop ids).
  base::Result<std::string> placeConditionalSell(const base::Context& ctx,
                                                 const std::string& symbol, double trigger,
                                                 double quantity,
                                                 const std::string& client_id = "");

  binanceRequester rest_;
  TradeReachCache tradeReach_;  // what reads of the account's trades learnt
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;
  bool marginEnabled_ = false;
  double maxLeverage_ = 0;
};

// A connector on the given base URL (trimmed, without trailing "/"; empty: the live spot
// endpoint) with a 15 s client on the shared venue transport that refuses redirects, then the
// options applied in order. Never fails and sends nothing.
std::shared_ptr<BinanceSpotConnector> NewBinanceSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<BinanceSpotOption>& options = {});

// The factory's construction rule for "binance_spot": the connection's key pair (decrypted when
// only the sealed copies are there), its base URL, its margin switch and leverage limit, and
// the factory's shared client when it has one. Register it with
// WithVenueConstructor("binance_spot", CreateBinanceSpotConnector).
base::Result<ConnectorPtr> CreateBinanceSpotConnector(const ConnectorFactory& factory,
                                                      const ConnectionConfig& cfg);

}  // namespace zelvor::broker::binance
