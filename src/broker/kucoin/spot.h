// The KuCoin spot connector: the BrokerConnector of the venue id "kucoin_spot", trading
// USDT-quoted pairs on the user's spot account (a cash connection) or on the cross-margin
// account through the venue's high-frequency margin endpoints, borrowing and repaying
// automatically (a margin connection). Requests are signed in the same key-version-2 scheme as
// the futures connector and refused with the same KuCoinAPIError and hints.
//
// A spot book is blind: the venue keeps coin balances, not positions. The connector reports no
// positions, closes only a quantity the caller supplies from its own record, and rests a stop
// only in the size the caller gives (SizedProtector). A take-profit is never rested: a stop
// sell and a take-profit sell cannot both hold the same coins, so the local engine enforces it.
// A margin connection has no venue stop at all (ErrKuCoinMarginStopUnsupported). A close always
// sells, also on a margin connection: a short borrowed on margin is not closed by this
// connector, which opens none (every entry it places is sized by the caller and a margin sell
// with automatic borrowing is the caller's own choice).
//
// Sizes, quote amounts and prices are cut down to the pair's steps in exact decimals, never
// rounded up. A cash sell that asks for slightly more than the wallet holds (the purchase fee
// was taken in the bought coin) is capped to the free balance. KuCoin's margin order endpoints
// need the pair beside the order id; the connector remembers the pair of every margin order it
// places or lists.
//
// An order, close or cancel whose answer leaves its fate open (a lost or unreadable answer, an
// HTTP 5xx, the venue's internal-failure codes, an acknowledgement without an order id) fails
// wrapping net::ErrOutcomeUnknown and is never sent again; every entry carries the caller's
// client order id, by which FindOrderByClientID finds it afterwards. On a cash connection that
// look-up reads the active order, then the untriggered stop order, under the id, then the
// account's orders of the last 24 hours (at most 1000): it answers "none" only for an order sent
// within those 24 hours (by this connector, or under an id that carries its time), and cannot
// tell of an older one. The HTTP client refuses
// every redirect; credentials never appear in a log line or failure. KuCoin spot has no
// sandbox: every connection trades real funds.
//
// Thread-safety: the connector's fields never change after construction except the margin
// order memory, guarded by marginMu_. The process-wide pair-rules cache has its own
// reader/writer lock; no lock is held over a network request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/venue_hosts.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::kucoin {

// The venue's public spot REST address, used when a connection names none.
inline const std::string kKuCoinSpotURL = "https://" + std::string(kKuCoinSpotHost);

inline const base::Error ErrKuCoinMarginStopUnsupported = base::NewError(
    "kucoin margin: stop-loss is not available on this venue -- KuCoin's margin stop-order "
    "endpoint refuses this account; entry and close are unaffected");

// The trading rules of one pair; the numeric fields hold the decimal text the venue sent.
struct KuCoinSpotSymbolInfo {
  std::string Symbol;
  std::string BaseCurrency;
  std::string QuoteCurrency;
  std::string BaseMinSize;
  std::string BaseMaxSize;
  std::string BaseIncrement;
  std::string PriceIncrement;
  std::string QuoteIncrement;
  std::string MinFunds;
  bool EnableTrading = false;
  bool IsMarginEnabled = false;
};

// One order or stop order as the venue reports it; numbers as their decimal text.
struct kuCoinSpotOrderRow {
  std::string ID;
  std::string Symbol;
  std::string Side;
  std::string Type;
  std::string Size;
  std::string DealSize;
  std::string DealFunds;
  std::string Price;
  std::string Stop;
  std::string StopPrice;
  std::string ClientOid;
  bool IsActive = false;
  bool Active = false;
  // Whether the row says if the order still works ("isActive" or "active" present): without
  // either, nothing tells a working order from one that ended.
  bool ActivityKnown = false;
  bool CancelExist = false;
  bool ReduceOnly = false;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::string Fee;             // what the fills cost, in FeeCurrency
  std::string FeeCurrency;
};

// btc/usdt, BTC-USDT, BTC_USDT, BTCUSDT -> BTC-USDT; anything not USDT-quoted is refused.
base::Result<std::string> kuCoinSpotSymbol(std::string_view symbol);
// BTC-USDT -> BTCUSDT; false for a name that is not <BASE>-USDT.
std::pair<std::string, bool> kuCoinSpotPlatformSymbol(std::string_view venueSymbol);
// The base quantity cut down to the base step, refused below the minimum size.
base::Result<std::string> kuCoinSpotSizeFor(const KuCoinSpotSymbolInfo& info, double base);
// The quote amount cut down to the quote step, refused below the minimum funds.
base::Result<std::string> kuCoinSpotFundsFor(const KuCoinSpotSymbolInfo& info, double funds);
// The price cut down to the price step.
base::Result<std::string> kuCoinSpotRoundPrice(double price, const KuCoinSpotSymbolInfo& info);
// The shared status of an order row; its average price is exact, rounded to the price
// increment when one is given. A buy's fee taken in the coin it bought is its BaseFee.
ExchangeOrderStatus kuCoinSpotStatusFromRow(const kuCoinSpotOrderRow& row,
                                            std::string_view priceIncrement = {});
// The price increment of a pair whose rules this process has read already; empty otherwise.
std::string kuCoinSpotCachedPriceIncrement(std::string_view baseURL, std::string_view pair);
// Empties the process-wide pair-rules cache (also run by the venue metadata reset).
void resetKuCoinSpotSymbolCache();

class KuCoinSpotConnector;
using KuCoinSpotOption = std::function<void(KuCoinSpotConnector&)>;
// The factory's shared client instead of the connector's own; made to refuse redirects.
KuCoinSpotOption WithKuCoinSpotHTTPClient(std::shared_ptr<const net::Client> client);
// Every wait of the fill read-back (tests record instead of sleeping).
KuCoinSpotOption withKuCoinSpotSleep(base::SleepFunc sleep);

// Refuses a blank key or secret, then a blank passphrase; otherwise newKuCoinSpotConnector.
base::Result<std::shared_ptr<KuCoinSpotConnector>> NewKuCoinSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<KuCoinSpotOption>& options = {});
// Without the credential checks. A blank base URL takes the venue's; trailing "/" are cut.
std::shared_ptr<KuCoinSpotConnector> newKuCoinSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<KuCoinSpotOption>& options = {});

// The factory's construction rule of a "kucoin_spot" connection.
base::Result<ConnectorPtr> CreateKuCoinSpotConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg);

// One currency of the cross-margin account.
struct kuCoinCrossMarginRow {
  std::string currency;
  double total = 0, available = 0, hold = 0, liability = 0;
};

class KuCoinSpotConnector final : public BrokerConnector,
                                  public SizedProtector,
                                  public PositionFeedScope,
                                  public ShortHolder,
                                  public ProtectiveOrderVenue,
                                  public SymbolOrderCanceller,
                                  public SymbolOrderStatusReader,
                                  public ProtectiveOrderReader,
                                  public ClientOrderFinder,
                                  public SentOrderFinder,
                                  public NamedCloser,
                                  public CoinHoldingReader,
                                  public MinimumValueReader,
                                  public SymbolCanonicalizer {
 public:
  // The pair's minFunds: the least value, in the quote coin, one order may carry.
  base::Result<std::string> MinimumOrderValue(const base::Context& ctx,
                                              const std::string& symbol) override;
  // SymbolCanonicalizer: the system symbol of the pair a symbol names ("BTC/USDT", "btc-usdt",
  // "BTC_USDT" and "BTCUSDT": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // ---- BrokerConnector ----
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // A market sell of the caller's quantity; refused without one.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // From the connection settings; never a request.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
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
  std::string Name() const override { return "kucoin_spot"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Accepted; nothing is sent: orders carry no leverage.
  base::Result<void> SetLeverage(const base::Context&, const std::string&, double) override {
    return {};
  }
  // ErrBlindVenueSizeRequired; nothing is sent.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  // ErrBlindVenueTakeProfitSkipped; nothing is sent.
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "kucoin_spot"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // ---- capabilities ----
  base::Result<std::string> SetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                             double stop_price, double quantity) override;
  bool SeesOpenPosition(const std::string&) const override { return false; }
  // Never: a sell spends the coins held before it borrows any, and a close always sells, so a
  // short could neither open cleanly nor be bought back.
  bool CanHoldShort(const std::string&) const override { return false; }
  // The pair's stop orders, for the stop-move engine; ErrKuCoinMarginStopUnsupported on a
  // margin connection.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // Cancels the stop order order_id (the symbol is not needed).
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  // ProtectiveOrderReader: one of the cash account's stop orders by its id, from the stop-order
  // book while it waits to trigger ("pending"), else as the order it became once triggered (the
  // same id among the account's orders); a margin connection reads its orders as
  // GetOrderStatusForSymbol does.
  base::Result<ExchangeOrderStatus> ProtectiveOrderState(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         const std::string& order_id,
                                                         base::Time placed_since) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) override;
  // All the account holds of the symbol's base coin, available and held by resting orders: the
  // trade account's row of a cash connection, the cross-margin account's of a margin one.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override;

  // ---- reads ----
  // The host of the base URL; the base URL itself when it has none.
  std::string Host() const;
  const std::string& baseURL() const { return baseURL_; }
  bool marginEnabled() const { return marginEnabled_; }
  // One exchange with the venue; returns the envelope's "data". requestPath carries its query.
  // For an order or cancel (order = true) a failure that leaves its fate open wraps
  // net::ErrOutcomeUnknown.
  base::Result<std::string> do_(const base::Context& ctx, std::string_view method,
                                std::string_view requestPath, std::string_view body, bool sign,
                                bool order = false) const;
  base::Result<KuCoinSpotSymbolInfo> symbolInfo(const base::Context& ctx,
                                                std::string_view pair) const;
  // The best ask, else the last trade price.
  base::Result<double> lastPrice(const base::Context& ctx, std::string_view pair) const;
  // The available amount of one coin in the account the connection trades; 0 without a row.
  base::Result<double> available(const base::Context& ctx, std::string_view coin) const;
  // One coin of the account the connection trades (trade or cross-margin): available and held;
  // zeros without a row.
  base::Result<CoinBalance> coinBalance(const base::Context& ctx, std::string_view coin) const;
  base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx,
                                               const std::string& order_id);
  base::Result<std::vector<kuCoinSpotOrderRow>> stopOrders(const base::Context& ctx,
                                                           std::string_view pair) const;
  base::Result<void> cancelStopOrder(const base::Context& ctx, const std::string& order_id) const;
  // The pair of a margin order, remembered or found among the resting margin orders.
  base::Result<std::string> marginSymbolFor(const base::Context& ctx, const std::string& order_id);
  base::Result<std::vector<kuCoinSpotOrderRow>> marginActiveOrders(const base::Context& ctx);
  // The cash account's order of the last 24 hours placed under client_order_id (the latest, when
  // the id was used again); an empty row when none was. full, when given, tells whether the list
  // came back at its 1000 rows (older orders of the 24 hours may be cut off).
  base::Result<kuCoinSpotOrderRow> recentOrderByClientOid(const base::Context& ctx,
                                                          const std::string& client_order_id,
                                                          bool* full = nullptr);

 private:
  friend std::shared_ptr<KuCoinSpotConnector> newKuCoinSpotConnector(
      std::string, std::string, std::string, std::string, bool, double,
      const std::vector<KuCoinSpotOption>&);
  friend KuCoinSpotOption WithKuCoinSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend KuCoinSpotOption withKuCoinSpotSleep(base::SleepFunc sleep);
  friend class kuCoinSpotStopVenue;
  KuCoinSpotConnector() = default;

  // client_oid: the id to place it under (empty: a new one of this connector's).
  base::Result<std::string> placeSpotConditional(const base::Context& ctx,
                                                 const std::string& symbol,
                                                 std::string_view direction, double price,
                                                 double quantity,
                                                 const std::string& client_oid = "") const;
  // The state of an order; pair is used on a margin connection only.
  base::Result<ExchangeOrderStatus> orderStateOn(const base::Context& ctx,
                                                 const std::string& order_id,
                                                 const std::string& pair) const;
  base::Result<AccountBalance> getCrossMarginBalance(const base::Context& ctx) const;
  // The currencies of the cross-margin account, in the venue's order.
  base::Result<std::vector<kuCoinCrossMarginRow>> crossMarginRows(const base::Context& ctx) const;
  void rememberMarginOrder(const std::string& id, const std::string& pair);

  std::string apiKey_;
  std::string apiSecret_;
  std::string passphrase_;
  std::string baseURL_;
  bool marginEnabled_ = false;
  double maxLeverage_ = 0;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_{.Venue = "kucoin_spot",
                             .Attempts = 8,
                             .Pause = base::Millisecond * 1500,
                             .Budget = kMaxReadbackWait};
  base::SleepFunc sleep_;

  std::mutex marginMu_;                                    // guards marginOrderSymbols_
  std::map<std::string, std::string> marginOrderSymbols_;  // order id -> pair
  // When this connector sent an order under each client id (the latest few thousand): a cash
  // look-up by client id takes the venue's silence for "none" only of an order sent within the
  // recent-orders list's 24 hours, and this, or the time an id carries, says when it was sent.
  mutable SentOrderTimes sent_;
  void rememberSent(const std::string& clientOid) const;
  std::optional<base::Time> sentAt(const std::string& clientOid,
                                   std::optional<base::Time> told = std::nullopt);
  base::Result<std::optional<ExchangeOrderStatus>> findByClientID(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      std::optional<base::Time> told);
  // The untriggered stop order placed under the client id on the pair, empty when none rests.
  base::Result<kuCoinSpotOrderRow> stopOrderByClientOid(const base::Context& ctx,
                                                        const std::string& pair,
                                                        const std::string& client_order_id);
};

}  // namespace zelvor::broker::kucoin
