// The Bybit connector: the BrokerConnector of the venue id "bybit", USDT-settled perpetual
// contracts (category "linear") on Bybit's v5 REST API, one-way or hedge-mode accounts.
//
// Every signed request carries the X-BAPI-* headers (key, millisecond timestamp, a 5000 ms
// receive window and an HMAC-SHA256 signature over timestamp + key + window + payload). Every
// answer is a retCode/retMsg/result envelope; a non-zero retCode is a BybitAPIError that callers
// find by type. Signed requests are retried only on the venue's rate-limit code 10006; an order
// that failed in any other way (a time-out included) is never sent again, the caller reconciles.
// An order, close or cancel whose answer leaves its fate open (a lost or unreadable answer, a
// 5xx, the venue's own "server timeout" codes, a read-back that says the order may be live)
// fails wrapping net::ErrOutcomeUnknown; entries carry the caller's client order id as their
// orderLinkId, by which FindOrderByClientID reads them back.
// Quantities and prices are rounded on the contract's step and tick as exact decimals, never
// formatted from a double. A stop-loss or take-profit of this app is a conditional reduce-only
// market order sized to the share of the position it protects (the user or another connection
// may hold the rest, which it never closes), placed under the client order id the stop-move
// engine (broker/stop_move.h) names for it ("sl-", "tp-" as its orderLinkId): the engine moves it
// by cancelling it by its id and placing the new one, finds one placed without a verdict by its
// link id, and reads it by its id. The position's own levels (its trading stop, which close the
// whole position) are never set here. A level named by the symbol alone carries no share of the
// position and is refused before anything is sent. An order read by its orderLinkId
// is looked for among the open orders and the past ones of the last 7 days, and of the 7 days
// from when it was sent when that is known; an id of unknown age found in neither cannot be
// told. On a hedge-mode account a close or a protection call acts only
// on the leg it names (ClosePositionLeg) or on the one open leg; with both legs open and no
// side given it is refused.
//
// The request core (BybitRESTCore) is shared with the spot connector (spot.h).
//
// The HTTP client sits on the shared venue transport (record and replay see its traffic) and
// refuses every redirect, so the signed headers never reach a host the user did not choose. The
// key and secret never appear in a log line or a failure text.
//
// Thread-safety: a connector's only mutable state after construction is the position mode its
// last position read of each symbol showed (kept for the next order's position index, so that
// an entry does not read the rows again), guarded by its own mutex, and the times its orders
// were sent under their link ids, guarded by another; any number of threads may
// use one at once. The process-wide instrument cache is guarded by a read/write lock that is
// never held across a request.
//
// The connector is also the liquidity gate's book source for the venue (FetchBook), a public
// read that the credential-free order-book estimator uses too.
#pragma once

#include <cstdint>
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
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::bybit {

// The venue's two production endpoints; an API key belongs to exactly one of them.
inline constexpr std::string_view kBybitGlobalURL = "https://api.bybit.com";
inline constexpr std::string_view kBybitEUURL = "https://api.bybit.eu";
inline constexpr std::string_view kBybitRecvWindow = "5000";

inline const base::Error ErrBybitNoTestnet = base::NewError(
    "bybit has no usable testnet for this platform (the EU sandbox lists no linear instruments "
    "and the global sandbox rejects EU keys); the connection must be mainnet with "
    "is_testnet=false");

// ErrBybitNoTestnet when the connection is marked as testnet.
base::Result<void> BybitRefuseTestnet(bool testnet);

// A venue answer whose retCode is not 0.
struct BybitAPIError {
  std::string Host;
  std::string Path;
  std::int64_t Code = 0;
  std::string Msg;
  std::string Text() const;
};

// The trading rules of one linear contract, texts exactly as the venue wrote them.
struct BybitInstrument {
  std::string Symbol, Status, QtyStep, MinOrderQty, MaxOrderQty, MinNotionalValue, TickSize,
      MaxLeverage;
  std::int64_t FundingInterval = 0;
};

struct BybitTicker {
  std::string Symbol, LastPrice, MarkPrice, IndexPrice, FundingRate, NextFundingTime;
};

// One order as the venue lists it.
struct BybitOrderRow {
  std::string OrderID, OrderLinkID, Symbol, Side, OrderType, OrderStatus, Qty, CumExecQty,
      LeavesQty, AvgPrice, Price, TriggerPrice, StopOrderType;
  bool ReduceOnly = false;
  std::string CreatedTime, RejectReason;
  // The fees of the order's fills by coin ("cumFeeDetail"): a spot buy pays in the coin bought.
  std::map<std::string, std::string> CumFeeDetail;

  bool IsOurStop() const;
  bool IsOurTakeProfit() const;
};

struct BybitCoin {
  std::string Coin, Equity, WalletBalance, BorrowAmount;
};

// One row of the wallet-balance answer.
struct BybitWallet {
  std::string AccountType, TotalEquity, TotalWalletBalance, TotalMarginBalance,
      TotalAvailableBalance, TotalPerpUPL, TotalInitialMargin;
  std::vector<BybitCoin> Coin;
};

// One row of the position list.
struct BybitPositionRow {
  std::string Symbol, Side, Size, AvgPrice, MarkPrice, UnrealisedPnl, Leverage, LiqPrice;
  std::int64_t PositionIdx = 0;
  std::int64_t TradeMode = 0;
  std::string StopLoss, TakeProfit, CreatedTime;

  double size() const;
  std::string positionSide() const;  // "short" for a "Sell" row, else "long"
  std::string marginMode() const;    // "isolated" for tradeMode 1, else "cross"
};

// ---- package-level operations, shared with the spot connector ----

// The host (with port) of a base URL; the text unchanged when it has none.
std::string bybitHostOf(std::string_view base);
// HMAC-SHA256 of timestamp + key + recvWindow + payload, 64 lower-case hex digits.
std::string bybitSign(std::string_view secret, std::string_view timestamp, std::string_view apiKey,
                      std::string_view recvWindow, std::string_view payload);
std::string normalizeBybitSymbol(std::string_view symbol);
// Lenient: text that does not parse reads as 0.
double bybitFloat(std::string_view s);
int bybitDecimalsOf(std::string_view step);
// The shortest plain decimal text that reads back to v (no exponent).
std::string bybitPlain(double v);
base::Result<std::string> bybitRoundToStep(double value, std::string_view step, bool up);
base::Result<std::string> bybitRoundQtyDown(double qty, std::string_view step);
base::Result<std::string> bybitRoundPriceForSide(double price, std::string_view tick,
                                                 std::string_view side, std::string_view what);
void resetBybitInstrumentCache();

bool BybitOrderStatusAccepted(std::string_view status);
OrderStatus MapBybitOrderStatus(std::string_view status);
// The verdict on an acknowledged order's read-back status, filled being what the read-back saw
// executed: accepted (a cancelled order that executed part counts, as its fill), refused
// (nothing executed), or (a status in neither set, none, or a refusing word beside an execution)
// not known, which wraps net::ErrOutcomeUnknown: the order may be live.
base::Result<void> bybitVerdict(std::string_view orderID, std::string_view status, double filled,
                                std::string_view raw);
// The orderLinkId of an entry: the caller's client order id in the venue's alphabet (letters,
// digits, "_" and "-"), at most 36 characters; "api-" and the nanosecond time when none is left.
std::string bybitOrderLinkID(std::string_view supplied);

// What a signed request is to the venue: a read or a setting, or an order, close or cancel,
// whose answers without a verdict wrap net::ErrOutcomeUnknown.
enum class BybitCall { kRead, kOrder };
ExchangeOrderStatus bybitOrderStatusFromRow(const BybitOrderRow& row);
Order bybitOrderFromRow(const BybitOrderRow& row);
Position bybitPositionFromRow(const BybitPositionRow& row);
std::string bybitPositionMode(const std::vector<BybitPositionRow>& rows);
std::string bybitMarginMode(const std::vector<BybitPositionRow>& rows);

// The request core both Bybit connectors (linear and spot) stand on: one exchange with its
// signature and envelope, the order reads over the open and the past orders, the look-up by
// orderLinkId, the cancel by symbol, the wallet rows, and the placement's acknowledgement with
// its fill read-back and verdict. Failure texts begin with the connector's venue id; a
// connector supplies its own retry of the venue's "try again" answers.
class BybitRESTCore {
 public:
  virtual ~BybitRESTCore() = default;

  const std::string& BaseURL() const { return baseURL_; }
  std::string Host() const { return bybitHostOf(baseURL_); }

  // One exchange. body: a JSON object text, or none. Answers the raw "result". For an order
  // call, a failure after which the venue may hold the order wraps net::ErrOutcomeUnknown.
  base::Result<std::string> send(const base::Context& ctx, std::string_view method,
                                 const std::string& path, const std::string& query,
                                 const std::optional<std::string>& body, bool sign,
                                 BybitCall call = BybitCall::kRead) const;
  base::Result<std::string> doPublic(const base::Context& ctx, const std::string& path,
                                     const std::string& query) const;
  // The venue's ticker of a symbol (in the connector's form) of the connector's category.
  base::Result<BybitTicker> ticker(const base::Context& ctx, const std::string& symbol) const;
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      const std::string& path, const std::string& query,
                                      const std::optional<std::string>& body,
                                      BybitCall call = BybitCall::kRead) const;
  // The connector's signed request, tried again only on the one venue code it retries.
  virtual base::Result<std::string> doRequestWithRetry(const base::Context& ctx,
                                                       std::string_view method,
                                                       const std::string& path,
                                                       const std::string& query,
                                                       const std::optional<std::string>& body,
                                                       BybitCall call = BybitCall::kRead) const = 0;

 protected:
  BybitRESTCore(std::string venue, std::string category)
      : venue_(std::move(venue)), category_(std::move(category)) {}

  // What every connector starts from, before its options: the key pair; the base URL (blank:
  // the global endpoint) without its trailing "/"; a client with the time-out on the venue
  // transport that refuses redirects; the fill read-back under the venue id; the real clock.
  void setUp(std::string apiKey, std::string apiSecret, std::string baseURL,
             base::Duration timeout);

  // The open orders of a symbol in the connector's form, or of the whole account for a blank
  // one.
  virtual base::Result<std::vector<BybitOrderRow>> openOrderRows(
      const base::Context& ctx, const std::string& symbol) const = 0;
  base::Result<std::vector<Order>> openOrders(const base::Context& ctx,
                                              const std::string& symbol) const;
  // The symbol of the open order with the venue id, for a cancel by id alone: the account's
  // open orders read up to lookups times, step, 2 x step, ... apart. Fails before any cancel is
  // sent when no read finds it.
  base::Result<std::string> openOrderSymbol(const base::Context& ctx, const std::string& order_id,
                                            int lookups, base::Duration step) const;

  struct foundRow {
    BybitOrderRow row;
    std::string raw;
  };
  // The key of an order of this venue and account that a read found nowhere (findByLinkID).
  std::string unseenKey(std::string_view link) const;
  // The order rows of one signed read, with the raw "result" text when raw is given.
  base::Result<std::vector<BybitOrderRow>> orderRows(const base::Context& ctx,
                                                     const std::string& path,
                                                     const std::string& query,
                                                     std::string* raw) const;
  // The row whose id (the field named by idOf: the venue's order id or the orderLinkId) is
  // asked, from the open orders and then the past ones, for a query that names that id; none
  // when both answered without any row, the last failure when one of them failed. A list
  // answered with rows that are all about other orders is an answer to another question: that
  // cannot tell either (AnswerForAnotherOrder), unless the other list names the order.
  base::Result<std::optional<foundRow>> findRow(const base::Context& ctx, const std::string& query,
                                                const std::string& asked,
                                                std::string BybitOrderRow::*idOf) const;
  base::Result<foundRow> findOrder(const base::Context& ctx, const std::string& query,
                                   const std::string& id, std::string_view notFound) const;
  // The order of a symbol (in the connector's form) by its venue id.
  base::Result<foundRow> orderRowForSymbol(const base::Context& ctx, const std::string& symbol,
                                           const std::string& id) const;
  // The order's state by its venue id alone.
  base::Result<ExchangeOrderStatus> orderStatus(const base::Context& ctx,
                                                const std::string& id) const;
  // The order placed under the orderLinkId on the symbol: the open orders, then the past ones
  // of the last 7 days (the venue's default window), then, for a link id whose sending time is
  // known and older, the past ones of the 7 days from then. None only where a read covered the
  // time it was sent; an id of unknown age found nowhere cannot be told.
  base::Result<std::optional<ExchangeOrderStatus>> findByLinkID(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      std::optional<base::Time> told = std::nullopt) const;
  base::Result<void> cancelForSymbol(const base::Context& ctx, const std::string& symbol,
                                     const std::string& order_id) const;
  // The wallet rows of one account type (possibly none).
  base::Result<std::vector<BybitWallet>> walletRows(const base::Context& ctx,
                                                    std::string_view type) const;
  // Sends the order-create body and turns the venue's acknowledgement into the result: read
  // back until filled (or the policy runs out) and judged by bybitVerdict. symbol in the
  // connector's form; qty the quantity text sent.
  base::Result<OrderResult> submitOrder(const base::Context& ctx, const std::string& body,
                                        const std::string& symbol, const OrderRequest& req,
                                        const std::string& qty) const;

  std::string venue_;     // "bybit" or "bybit_spot": the head of every failure text
  std::string category_;  // "linear" or "spot"
  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;

 private:
  // When this connector sent an order under each orderLinkId (the latest few thousand): the
  // past orders are read over the last 7 days unless a window is named, so a link id is answered
  // "none" only when the time it was sent (this, or the time a protective id carries) says where
  // to look.
  mutable SentOrderTimes sent_;
};

class BybitConnector;

// Changes a connector while it is built.
using BybitOption = std::function<void(BybitConnector&)>;

// Replaces the connector's HTTP client; a client without a redirect policy of its own is given
// the refusal of every redirect.
BybitOption WithBybitHTTPClient(std::shared_ptr<const net::Client> client);
// Test seam: the clock of the rate-limit waits and the fill read-back (default: the real one).
BybitOption withBybitClock(const ReadbackClock* clock);

class BybitConnector final : public BybitRESTCore,
                             public BrokerConnector,
                             public StopIDReporter,
                             public ProtectiveOrderVenue,
                             public LegCloser,
                             public NamedCloser,
                             public NamedLegCloser,
                             public ClientOrderFinder,
                             public SentOrderFinder,
                             public SymbolOrderCanceller,
                             public SymbolOpenOrderLister,
                             public AccountWideProtection,
                             public PositionLevelReader,
                             public liquidity::Estimator,
                             public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the USDT perpetual a symbol names ("btcusd" and "BTCUSDT": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // PositionLevelReader: the order the venue created when the position's stop-loss or
  // take-profit triggered (its stopOrderType), on the position's closing side, since since: the
  // open and recent orders, and the past ones window by window back to since (kept two years).
  base::Result<std::optional<PositionLevelFill>> PositionLevelFillSince(const base::Context& ctx,
                                                                        const std::string& symbol,
                                                                        const std::string& side,
                                                                        base::Time since) override;
  // ---- identity and public reads ----
  std::string Name() const override { return "bybit"; }
  BrokerType Type() const override { return "bybit"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  ConnectorCapabilities Capabilities() const override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<BybitInstrument> Instrument(const base::Context& ctx, const std::string& symbol);
  base::Result<BybitTicker> Ticker(const base::Context& ctx, const std::string& symbol);
  // The public order book of a linear contract (symbol normalised as for orders), at most 50
  // levels a side in the venue's order; rows that are not two positive numbers are dropped.
  // Never degraded, never retried; needs no credentials.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "bybit"; }

  // ---- orders ----
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // Closes the symbol's open position; on a hedge-mode account with both legs open it refuses,
  // since nothing says which leg is meant (ClosePositionLeg does).
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // Closes the open leg of the given position side ("long" or "short"), and only that leg.
  base::Result<OrderResult> ClosePositionLeg(const base::Context& ctx, const std::string& symbol,
                                             const PositionSide& side,
                                             std::optional<double> quantity) override;
  // The two closes under the caller's client order id (orderLinkId).
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<OrderResult> ClosePositionLegNamed(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  const PositionSide& side,
                                                  std::optional<double> quantity,
                                                  const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<std::vector<Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                       const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // The order placed on symbol under the client order id (as bybitOrderLinkID sends it), from
  // the open and then the past orders; none when both answer without it.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) override;

  // ---- account, positions, leverage, protection ----
  base::Result<BybitWallet> Wallet(const base::Context& ctx);
  // The user id of the account the API key trades (GET /v5/user/query-api, "userID"): the
  // position's one pair of levels is that account's, whichever connection set it.
  base::Result<std::string> AccountID(const base::Context& ctx) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<std::vector<BybitPositionRow>> PositionRows(const base::Context& ctx,
                                                           const std::string& symbol);
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  // The protection calls name no share of the position: a stop of the whole position would close
  // what the user or another connection holds there, so each is refused and sends nothing (a
  // caller that knows its share moves its orders through ProtectiveOrders).
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  // The position's sized stop-loss and take-profit orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;

  // ---- request layer ----
  // Tries a request up to 3 times while the venue answers its rate limit (10006), waiting 1, 2
  // and 4 s; nothing else is ever sent twice.
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               const std::string& path, const std::string& query,
                                               const std::optional<std::string>& body,
                                               BybitCall call = BybitCall::kRead) const override;

 private:
  friend std::shared_ptr<BybitConnector> NewBybitConnector(std::string, std::string, std::string,
                                                           const std::vector<BybitOption>&);
  friend BybitOption WithBybitHTTPClient(std::shared_ptr<const net::Client> client);
  friend BybitOption withBybitClock(const ReadbackClock* clock);
  friend class bybitPositionLevels;

  BybitConnector() : BybitRESTCore("bybit", "linear") {}

  base::Result<std::vector<BybitOrderRow>> openOrderRows(const base::Context& ctx,
                                                         const std::string& symbol) const override;
  std::int64_t positionIdxFor(const base::Context& ctx, const std::string& symbol,
                              std::string_view side, bool reduceOnly);
  // Whether the last position rows read of symbol (normalised) showed a hedge-mode account,
  // taken out so that it serves one order only; none when no read is kept.
  std::optional<bool> takeSeenHedge(const std::string& symbol);
  base::Result<BybitWallet> walletOf(const base::Context& ctx, std::string_view type) const;
  // The open row of a symbol (normalised), of the given position side when one is given.
  // Without a side, a hedge-mode account with both legs open is refused: acting on the first
  // row could close or re-protect the leg the user did not mean.
  base::Result<BybitPositionRow> openRow(const base::Context& ctx, const std::string& symbol,
                                         std::string_view side = {});
  // The same, among rows already read.
  static base::Result<BybitPositionRow> openRowOf(const std::vector<BybitPositionRow>& rows,
                                                  const std::string& symbol,
                                                  std::string_view side = {});
  base::Result<OrderResult> closeRow(const base::Context& ctx, const BybitPositionRow& row,
                                     std::optional<double> quantity,
                                     const std::string& client_order_id);
  // Places a stop-loss (stop) or take-profit of size for the position of row: a conditional
  // reduce-only market order on the position's closing side under link_id (one of this app's
  // marks when empty); refused before anything is sent without a size. Answers its order id.
  base::Result<std::string> conditionalClose(const base::Context& ctx, const BybitPositionRow& row,
                                             bool stop, double level, double size,
                                             const std::string& link_id);

  std::mutex modeMu_;  // guards seenHedge_
  // By normalised symbol: whether its last position rows held a hedge-mode leg.
  std::map<std::string, bool> seenHedge_;
};

// Never fails and makes no request: a blank base URL means the global endpoint; trailing "/"
// are dropped; a 15 s client on the venue transport that refuses redirects; then the options.
std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL,
                                                  const std::vector<BybitOption>& options = {});

// The factory's construction rule for "bybit": refuses a testnet connection, decrypts the key
// pair when only sealed copies are there, uses the connection's base URL (blank: the global
// endpoint) and the factory's client when it has one. Register it with
// WithVenueConstructor("bybit", CreateBybitConnector).
base::Result<ConnectorPtr> CreateBybitConnector(const ConnectorFactory& factory,
                                                const ConnectionConfig& cfg);

}  // namespace zelvor::broker::bybit
