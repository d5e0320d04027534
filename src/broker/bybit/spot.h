// The Bybit spot and spot-margin connector: the BrokerConnector of the venue id "bybit_spot",
// the spot market (category "spot") of the user's unified trading account on Bybit's v5 REST
// API. When the connection has margin switched on, a buy of a symbol for which the user saved
// a leverage above 1 goes out as a spot-margin order, after the account's one spot-margin
// leverage has been brought to that value (only while the account owes nothing, and confirmed
// by reading it back); every other order is a plain spot order.
//
// A spot book is blind: the venue keeps coin balances, not positions. The connector reports no
// positions, and every close and protective stop takes its size from the caller's own record. A
// close refused for want of balance (the purchase fee was taken in the bought coin) is sent once
// more for what the wallet holds when that is at most 2 % short. The protective stop is a
// conditional market sell under an own "sl-" orderLinkId, by which a move finds it again; a
// take-profit is never rested at the venue (it would claim the same coins) and is left to the
// local engine.
//
// Signing, the envelope, the order reads, the read-back verdict and the rounding are the linear
// connector's (BybitRESTCore, bybit.h). Every request is tried up to 5 times while the venue
// answers 10005, waiting 300, 600, 900 and 1200 ms on the injected clock; nothing else is sent
// twice. An entry carries the caller's client order id as its orderLinkId, by which
// FindOrderByClientID reads it back after a lost answer. An order, close, cancel or stop whose
// answer leaves its fate open fails wrapping net::ErrOutcomeUnknown; a read or setting made
// before it (instrument, spot-margin state, wallet, open orders) never does.
//
// Its HTTP client refuses every redirect, so the signed headers never reach a host the user did
// not choose; key and secret never appear in a log line or failure text.
//
// Thread-safety: the connector's fields never change after construction; any number of threads
// may use one. The process-wide instrument cache guards itself; no lock is held over a request.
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
#include "broker/bybit/bybit.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::bybit {

// The account's spot margin as the venue reports it.
struct BybitSpotMarginState {
  bool Enabled = false;  // spot margin is switched on for the account
  double Leverage = 0;   // the account's one spot-margin leverage
  double Effective = 0;  // the venue's effective leverage; reported only
};

// One coin of the wallet that is held or owed.
struct BybitSpotCoinRow {
  std::string Coin;  // upper-cased
  double Wallet = 0;
  double Borrowed = 0;
};

class BybitSpotConnector;
struct bybitSpotInstrumentRow;

// Changes a connector after its defaults are set.
using BybitSpotOption = std::function<void(BybitSpotConnector&)>;

// Spot margin for the connection: the margin switch, the connection's leverage limit (1 or less
// sets none) and the saved leverage by symbol (entries not above 0 are dropped; symbols are
// keyed by bybitSpotLeverageKey, so BTC/USDT and BTCUSDT share one).
BybitSpotOption WithBybitSpotMargin(bool enabled, double maxLeverage,
                                    const std::map<std::string, double>& leverageBySymbol);
// Puts the given HTTP client in place of the connector's own. A client without a redirect
// policy of its own is given the refusal of every redirect.
BybitSpotOption WithBybitSpotHTTPClient(std::shared_ptr<const net::Client> client);
// The clock of the retry waits, the cancel look-up and the fill read-back (tests move a fake
// one instead of sleeping).
BybitSpotOption withBybitSpotClock(const ReadbackClock* clock);

// The symbol upper-cased with everything but A-Z and 0-9 dropped: the key of a saved leverage.
std::string bybitSpotLeverageKey(std::string_view symbol);
// A whole leverage as an integer ("3"), any other with at most two decimals ("2.5", "2.25").
std::string formatBybitSpotLeverage(double leverage);
// The symbol (trimmed, upper-cased) without its quote coin (USDT, USDC, EUR, USD, BTC, ETH);
// empty when it ends in none of them.
std::string bybitSpotBaseCoin(std::string_view symbol);
// Empties the process-wide spot instrument cache.
void resetBybitSpotInstrumentCache();

class BybitSpotConnector final : public BybitRESTCore,
                                 public BrokerConnector,
                                 public SizedProtector,
                                 public ProtectiveOrderVenue,
                                 public SymbolOrderCanceller,
                                 public LeverageOptionsProvider,
                                 public PositionFeedScope,
                                 public CoinHoldingReader,
                                 public ShortHolder,
                                 public ClientOrderFinder,
                                 public SentOrderFinder,
                                 public NamedCloser,
                                 public MinimumValueReader,
                                 public SymbolCanonicalizer {
 public:
  // The venue's name of a market: no separator ("btc/usdt" and "BTC-USDT" are BTCUSDT there).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // ---- identity ----
  std::string Name() const override { return "bybit_spot"; }
  BrokerType Type() const override { return "bybit_spot"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  ConnectorCapabilities Capabilities() const override;
  base::Result<void> Ping(const base::Context& ctx) override;
  // The spot rules of a symbol (trimmed, upper-cased), cached per base URL.
  base::Result<BybitInstrument> Instrument(const base::Context& ctx, const std::string& symbol);
  // The symbol's minOrderAmt: the least value, in the quote coin, one order may carry.
  base::Result<std::string> MinimumOrderValue(const base::Context& ctx,
                                              const std::string& symbol) override;

  // ---- account ----
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // CoinHoldingReader: the wallet balance of the symbol's base coin.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override {
    return AssetBalance(ctx, bybitSpotBaseCoin(symbol));
  }
  // The wallet balance of one coin; 0 when the wallet has no row for it.
  base::Result<double> AssetBalance(const base::Context& ctx, const std::string& coin);
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context&) override {
    return std::vector<Position>();
  }
  base::Result<std::optional<Position>> GetPosition(const base::Context&,
                                                    const std::string&) override {
    return std::optional<Position>();
  }
  bool SeesOpenPosition(const std::string&) const override { return false; }
  // Never: only buys are levered here, so a short entry would sell coins the user holds.
  bool CanHoldShort(const std::string&) const override { return false; }
  base::Result<double> GetLeverage(const base::Context&, const std::string&) override { return 1; }
  // Nothing to send: the spot-margin leverage is the account's, set before a levered buy.
  base::Result<void> SetLeverage(const base::Context&, const std::string&, double) override {
    return {};
  }

  // ---- orders ----
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Sells the quantity the caller holds; refuses without one.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  // Looks the order's symbol up in the account's open orders (up to 5 reads), then cancels.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // The order placed on symbol under the client order id (as bybitOrderLinkID sends it), from
  // the open and then the past orders; none when both answer without it.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) override;

  // ---- protection ----
  // A conditional market sell of exactly the quantity, triggered when the price falls to the
  // stop (placed down on the tick); the venue's order id. A stop the venue took without an
  // answer that names it (and that its link id does not find at once) fails wrapping
  // net::ErrOutcomeUnknown: the stop-move engine then looks for it.
  base::Result<std::string> SetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                             double stop_price, double quantity) override;
  // Always ErrBlindVenueSizeRequired; nothing is sent.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  // Always ErrBlindVenueTakeProfitSkipped; nothing is sent.
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  // SpotModifyTPSL (broker/spot.h): a holding's stop moves through the stop-move engine with
  // its size and id (ProtectiveOrders); nothing is sent here.
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  // The symbol's stops, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;

  // ---- spot margin ----
  // 2 to 10 for a pair the venue lends on, none for one it does not; a failure for a pair it
  // does not list. Neither the margin switch nor the limit changes the answer.
  base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<BybitSpotMarginState> SpotMarginState(const base::Context& ctx);
  base::Result<void> SetSpotMarginLeverage(const base::Context& ctx, double leverage);
  // What the account owes, by coin (upper-cased), only coins above 0.
  base::Result<std::map<std::string, double>> BorrowedCoins(const base::Context& ctx);
  // The wallet's coins that are held or owed, in the venue's order.
  base::Result<std::vector<BybitSpotCoinRow>> CoinRows(const base::Context& ctx);

  // ---- request layer ----
  // Tries a signed request up to 5 times while the venue answers 10005.
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               const std::string& path, const std::string& query,
                                               const std::optional<std::string>& body,
                                               BybitCall call = BybitCall::kRead) const override;

 private:
  friend std::shared_ptr<BybitSpotConnector> NewBybitSpotConnector(
      std::string, std::string, std::string, const std::vector<BybitSpotOption>&);
  friend BybitSpotOption WithBybitSpotMargin(bool, double, const std::map<std::string, double>&);
  friend BybitSpotOption WithBybitSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend BybitSpotOption withBybitSpotClock(const ReadbackClock* clock);
  friend class bybitSpotStopVenue;

  BybitSpotConnector() : BybitRESTCore("bybit_spot", "spot") {}

  // Every request, signed or public, tried again while the venue answers 10005.
  base::Result<std::string> sendRetrying(const base::Context& ctx, std::string_view method,
                                         const std::string& path, const std::string& query,
                                         const std::optional<std::string>& body, bool sign,
                                         BybitCall call) const;
  base::Result<BybitWallet> wallet(const base::Context& ctx) const;
  // The venue's spot rules for the symbol, asked afresh (an unknown pair: none).
  base::Result<std::vector<bybitSpotInstrumentRow>> spotInstrumentRows(
      const base::Context& ctx, const std::string& symbol) const;
  // The open plain and conditional orders of a symbol (trimmed, upper-cased), or of the whole
  // account for a blank one.
  base::Result<std::vector<BybitOrderRow>> openOrderRows(const base::Context& ctx,
                                                         const std::string& symbol) const override;
  // The saved leverage a buy of symbol carries: 0 for none.
  base::Result<double> leverageFor(const std::string& symbol) const;
  // Brings the account's spot-margin leverage to the order's before a levered buy.
  base::Result<void> ensureSpotMarginLeverage(const base::Context& ctx, const std::string& symbol,
                                              double leverage);
  // The conditional sell behind SetStopLossSized (symbol trimmed and upper-cased), under
  // link_id (empty: a new one of this app's stop ids).
  base::Result<std::string> placeConditionalSell(const base::Context& ctx,
                                                 const std::string& symbol, double trigger,
                                                 double quantity, const std::string& link_id = "");
  // The trigger of a stop on symbol, placed down on the tick (unrounded when the tick is
  // unknown).
  base::Result<std::string> stopTrigger(const base::Context& ctx, const std::string& symbol,
                                        double trigger);

  bool marginEnabled_ = false;
  double maxLeverage_ = 0;
  std::map<std::string, double> leverages_;  // by bybitSpotLeverageKey
};

// A connector on the given base URL (trimmed, without trailing "/"; blank: the global endpoint)
// with a 15 s client on the shared venue transport that refuses redirects, margin off, then the
// options applied in order. Never fails and sends nothing.
std::shared_ptr<BybitSpotConnector> NewBybitSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<BybitSpotOption>& options = {});

// The factory's construction rule for "bybit_spot": the connection's key pair (decrypted when
// only sealed copies are there), its base URL, its margin switch, leverage limit and saved
// leverages, and the factory's client when it has one. Register it with
// WithVenueConstructor("bybit_spot", CreateBybitSpotConnector).
base::Result<ConnectorPtr> CreateBybitSpotConnector(const ConnectorFactory& factory,
                                                    const ConnectionConfig& cfg);

}  // namespace zelvor::broker::bybit
