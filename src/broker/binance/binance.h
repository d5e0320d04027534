// The Binance futures connector: the BrokerConnector of the venue id "binance", for USDT-margined
// perpetual futures reached over the venue's HMAC-signed REST API.
//
// It keeps no session: every operation is one or a few signed requests. Binance needs the symbol
// of every order query while the contract hands over only an order id, so the connector remembers
// the symbol of each order it placed or listed (a small in-memory tracker, reset wholesale at
// 10000 entries). A stop or take-profit is a conditional (algo) order, which the venue reads by
// its own id or client id with no symbol: one placed before a restart is read all the same.
// Protective orders go out under the client id the stop-move engine names. Prices and quantities
// are rounded to the venue's tick and lot step in exact decimals; the symbol filters are cached
// process-wide per base URL (every listed symbol from one read of the venue's list) and emptied
// whenever the venue transport is swapped (the cache is registered with broker::venuecache). A read
// of one order is taken only when the answer is about that order and in a state the connector
// knows; otherwise it cannot tell. It trades in one-way position mode only and refuses an account
// in hedge mode. Nothing is retried here; a time-out never resends an order. An order, close or
// cancel whose answer leaves its fate open (a lost answer, a 5xx, -1007, an unreadable body) fails
// wrapping net::ErrOutcomeUnknown, while a read made before the order (filters, position, the
// order's symbol) never does; an entry carries the caller's client order id, by which
// FindOrderByClientID reads it back.
//
// Its HTTP client sits on the shared venue transport and refuses every redirect, so the API key
// never follows one to another host. Key and secret never appear in a log line or failure text.
//
// Thread-safety: any number of threads may use one connector. The order tracker has its own
// reader/writer mutex and the filter cache its own; no lock is held over a network request.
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
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rat.h"
#include "broker/binance/rest.h"
#include "broker/binance/trade_walk.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/stop_move.h"
#include "broker/types.h"
#include "net/client.h"

namespace zelvor::broker::binance {

// The venue's futures REST API, live and testnet; a connection's own base URL replaces them.
inline constexpr std::string_view kBinanceFuturesLiveURL = "https://fapi.binance.com";
inline constexpr std::string_view kBinanceFuturesTestnetURL = "https://testnet.binancefuture.com";

class BinanceConnector;

// Changes a connector after its defaults are set.
using BinanceOption = std::function<void(BinanceConnector&)>;

// Puts the given HTTP client in place of the connector's own. A client without a redirect
// policy of its own is given the refusal of every redirect.
BinanceOption WithBinanceHTTPClient(std::shared_ptr<const net::Client> client);
// The waits of a stop move's check that cancelled orders are gone (tests pass one that does not
// sleep).
BinanceOption WithBinanceStopMoveSleep(base::SleepFunc sleep);

// A symbol's lot filter, the venue's texts unchanged (MinQty may be empty).
struct binanceLotSizeInfo {
  std::string StepSize;
  std::string MinQty;
};

// The filters of one symbol as one read of the exchange information gave them; a filter the
// symbol does not carry stays empty.
struct binanceSymbolFilters {
  std::string TickSize;
  binanceLotSizeInfo Lot;
};

// Trimmed and upper-cased; a trailing "USD" gains a "T" (" btcusd" -> "BTCUSDT").
std::string normalizeBinanceSymbol(std::string_view symbol);
// "buy"/"long" -> "BUY", "sell"/"short" -> "SELL", else upper-cased.
std::string binanceSide(std::string_view side);
// "BUY" -> "buy", "SELL" -> "sell", else lower-cased.
std::string internalSide(std::string_view side);
std::string internalOrderType(std::string_view type);
// The venue's order and algo-order states as OrderStatus: "NEW", "PENDING_NEW" and
// "PENDING_CANCEL" are "pending", "CANCELED", "EXPIRED" and "EXPIRED_IN_MATCH" "cancelled"
// (with whatever filled before: see FilledQty); a state this table does not know comes back
// lower-cased, and a read of one order answers it "cannot tell".
OrderStatus mapBinanceOrderStatus(std::string_view status);
bool BinanceOrderStatusAccepted(std::string_view status);
bool BinanceAlgoOrderStatusAccepted(std::string_view status);
// "binance rejected the order: <status> (response: <body, cut to 512 bytes>)".
base::Error BinanceOrderStatusError(std::string_view status, std::string_view body);
// BinanceOrderStatusError for an order the venue answered 2xx but did not accept. Only the
// venue's own words of refusal (REJECTED, and CANCELED or EXPIRED with nothing filled) are a
// refusal; any other state, or none at all, wraps net::ErrOutcomeUnknown, since an answer whose
// verdict cannot be read says nothing of the order it acknowledges.
base::Error binanceStatusFailure(std::string_view status, std::string_view body);
// Nil for an order acknowledgement whose state accepts the order, or that filled some of it
// before it ended (a market order the book could not fill whole ends EXPIRED with what it did
// fill: those coins or contracts changed hands and are reported as a fill, never as a refusal
// that a caller might send again); else binanceStatusFailure.
base::Error binanceAckRefusal(std::string_view status, double executed, std::string_view body);
// Success for a 2xx status whatever the body; else the venue's code and message, or the whole
// body when it carries no message.
base::Result<void> checkBinanceResponse(std::string_view body, int status);
// checkBinanceResponse for the answer to an order, close or cancel. Its failure wraps
// net::ErrOutcomeUnknown when the venue may have carried the request out all the same: a 5xx or
// a 408, the code -1007 ("execution status unknown"), or a taken client order id (futures
// -4116, spot -2010 "Duplicate order sent."), under which an order may stand. A refusal the venue
// documents as not accepted (-1003, -1008, -1015, a 429 or 418 answer) does not.
base::Result<void> checkBinanceOrderAnswer(std::string_view body, int status);
// The client order id as the venue takes it: only the characters it allows (letters, digits and
// ".:/_-"), at most 36 of them; empty when none is left (then no id is sent).
std::string binanceClientOrderID(std::string_view supplied);

// Exact decimals: plain decimal text only (no exponent), at most 64 bytes.
base::Result<base::Rat> binanceRat(std::string_view text);
// The float's shortest round-trip text in positional form, read as binanceRat.
base::Result<base::Rat> binanceFloatRat(double v);
// Digits after the point of a step or tick text, trailing zeros ignored.
int binanceDecimals(std::string_view text);
// A sell rounds up to the next tick, anything else down; written with the tick's decimals.
base::Result<std::string> roundPriceToTick(double price, std::string_view tick,
                                           std::string_view side);
// Floors to the lot step and enforces a readable minimum; written with the step's decimals.
base::Result<std::string> floorQuantityToStep(double quantity, const binanceLotSizeInfo& lot);

// Empties the process-wide filter cache.
void resetBinancePriceFilterCache();

// The signed query of a parameter map (extended in place with "timestamp" and, when absent,
// "recvWindow"): sorted form encoding, then "&signature=" and the HMAC-SHA256 hex digest.
std::string buildSignedQuery(std::map<std::string, std::string>& params, std::string_view secret);

class BinanceConnector final : public BrokerConnector,
                               public StopIDReporter,
                               public ProtectiveOrderVenue,
                               public ClientOrderFinder,
                               public SentOrderFinder,
                               public NamedCloser,
                               public MinimumQuantityReader,
                               public OrderStepReader,
                               public AccountTradeLister,
                               public SymbolOrderStatusReader,
                               public ProtectiveOrderReader,
                               public OrderRecordReader,
                               public liquidity::Estimator,
                               public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the USDT market a symbol names ("btcusd" and "BTCUSDT": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: the reduce-only close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  // SymbolOrderStatusReader: GetOrderStatus, refused when the answer is another market's order
  // (a conditional order's id is numbered within its market).
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  // ProtectiveOrderReader: GetOrderStatusForSymbol of one of this app's stops or take-profits.
  // One that no longer works and whose record the venue no longer finds, placed after
  // placed_since within the 90 days it keeps an order that filled anything, filled nothing: it
  // ended unfilled (cancelled, expired) and its record went after 3 days. Beyond that span, or
  // when placed_since is not known, what it did cannot be told (ErrCannotSayNone).
  base::Result<ExchangeOrderStatus> ProtectiveOrderState(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         const std::string& order_id,
                                                         base::Time placed_since) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return isTestnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "binance"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "binance"; }
  // As ModifyTPSL; the id of the own stop left resting (empty when no stop price was given).
  // A failed move reports its outcome in the failure text and carries the id of the stop
  // resting afterwards (StopMoveFailure).
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  // The order placed on symbol under the client order id (as binanceClientOrderID sends it),
  // a plain order or else a conditional one (a stop or take-profit, by its "clientAlgoId"); none
  // when the venue answers that it holds neither (-2013 to both reads) and the order, as the
  // caller (SentOrderFinder), this connector's record of what it sent or the stamp its id carries
  // tells, was sent within the 90 days the venue answers for (RecordReads); beyond that, or when
  // nothing tells, it cannot say (ErrCannotSayNone).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) override;
  // OrderRecordReader: an order's state by its id or client order id, for 90 days after it was
  // made (one that ended without a fill for 3 days only: its absence then says it filled
  // nothing), as the venue documents its order reads; no fills are read apart from it.
  OrderRecordReads RecordReads() const override;
  base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                   const OrderRef& order) override;
  // The symbol's LOT_SIZE minimum, else its lot step: the least one order may carry.
  // AccountTradeLister: the account trade list of the market, paged to its end; the venue keeps
  // six months of it, so a time further back cannot be told.
  base::Result<std::vector<AccountTrade>> AccountTradesSince(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             base::Time since) override;
  base::Result<std::string> MinimumQuantity(const base::Context& ctx,
                                            const std::string& symbol) override;
  // The symbol's LOT_SIZE step: every quantity is floored to it before it is sent.
  base::Result<std::string> OrderQuantityStep(const base::Context& ctx,
                                              const std::string& symbol) override;

  // The venue's public order book of a symbol (trimmed and upper-cased, not rewritten), 100
  // levels a side in the venue's order; rows that are not two positive numbers are dropped.
  // Never degraded. Needs no credentials.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "binance"; }
  // A testnet connection reads the test network's book.
  bool LiquidityTestnet() const override { return isTestnet_; }

  // Every filter of one symbol. A miss reads the exchange information once and caches the
  // filters of every symbol it lists, per base URL and upper-cased symbol.
  base::Result<binanceSymbolFilters> filters(const base::Context& ctx,
                                             const std::string& symbol) const;
  // The symbol filters of one symbol (cached per base URL and symbol).
  base::Result<std::string> tickSize(const base::Context& ctx, const std::string& symbol) const;
  // The exchange-info answer, read afresh and checked.
  base::Result<std::string> exchangeInfo(const base::Context& ctx) const;
  base::Result<binanceLotSizeInfo> lotSize(const base::Context& ctx,
                                           const std::string& symbol) const;
  // Fails only for an account in hedge mode; every other outcome lets the caller go on.
  base::Result<void> refuseHedgeMode(const base::Context& ctx) const;

  // The order tracker.
  void trackOrder(const std::string& order_id, const std::string& symbol);
  void trackAlgoOrder(const std::string& order_id);
  std::string lookupSymbol(const std::string& order_id) const;
  bool isAlgoOrder(const std::string& order_id) const;

  base::Result<std::vector<Order>> openOrders(const base::Context& ctx, const std::string& symbol);
  // GetOrderStatus, listing only symbol's open orders (all of them when empty) to learn the
  // market of an order this process has not seen.
  base::Result<ExchangeOrderStatus> orderStatus(const base::Context& ctx, const std::string& symbol,
                                                const std::string& order_id);
  // One conditional order read by its "algoId" or "clientAlgoId" (key): its state, and once
  // triggered, the fill of the order the venue sent for it; none when the venue answers that it
  // holds no such order (-2013). Its client id is written to clientID when given. It needs no
  // memory of the order, so a stop placed before a restart is read as well.
  base::Result<std::optional<ExchangeOrderStatus>> algoOrderState(const base::Context& ctx,
                                                                  const std::string& key,
                                                                  const std::string& value,
                                                                  std::string* clientID = nullptr);
  base::Result<std::vector<Order>> openAlgoOrders(const base::Context& ctx,
                                                  const std::string& symbol);
  // A conditional order whose read by id the venue answers with "no such order": one made more
  // than 90 days ago is not read any more while it still works, so the open listing of symbol
  // (every symbol when empty) says whether it does. One not listed either no longer works, and
  // what it did cannot be read: a failure wrapping ErrCannotSayNone.
  base::Result<ExchangeOrderStatus> conditionalNotRead(const base::Context& ctx,
                                                       const std::string& symbol,
                                                       const std::string& order_id);
  base::Result<void> cancelAlgoOrder(const base::Context& ctx, const std::string& algo_id);
  base::Result<std::string> resolveSymbol(const base::Context& ctx, const std::string& order_id);
  // Places a conditional order of the given type ("STOP_MARKET" or "TAKE_PROFIT_MARKET") under
  // clientID, or when it is empty an own client id of the prefix; returns its algo id. With a size
  // above 0 it is a reduce-only order of that size (floored to the lot step), which closes no
  // more than the caller holds of the account's one position; else it closes the whole position.
  // With held set, an open position it holds is used instead of a read, and the position read is
  // kept in it: the levels of one move are placed against one read.
  base::Result<std::string> placeConditional(const base::Context& ctx, const std::string& symbol,
                                             std::string_view type, std::string_view prefix,
                                             double price, std::optional<Position>* held = nullptr,
                                             const std::string& clientID = "", double size = 0);
  // The symbol's protective orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // A move of the own stop and take-profit through the stop-move engine, with the id of the
  // stop resting afterwards beside its failure.
  StopMoveOutcome modifyTPSL(const base::Context& ctx, const std::string& symbol,
                             std::optional<double> take_profit, std::optional<double> stop_loss);
  base::Result<double> fillPriceFromTrades(const base::Context& ctx, const std::string& symbol,
                                           std::int64_t order_id) const;

 private:
  base::Result<std::optional<ExchangeOrderStatus>> findByClientID(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id);
  // When this connector sent its latest few thousand orders, by client order id.
  mutable SentOrderTimes sent_;
  friend std::shared_ptr<BinanceConnector> NewBinanceConnector(std::string, std::string,
                                                               std::string, bool,
                                                               const std::vector<BinanceOption>&);
  friend BinanceOption WithBinanceHTTPClient(std::shared_ptr<const net::Client> client);
  friend BinanceOption WithBinanceStopMoveSleep(base::SleepFunc sleep);

  BinanceConnector() = default;

  using answer = binanceAnswer;
  base::Result<answer> doRequest(const base::Context& ctx, std::string_view method,
                                 const std::string& path, const std::string& query,
                                 const std::optional<std::string>& body) const {
    return rest_.doRequest(ctx, method, path, query, body);
  }
  base::Result<answer> doSignedRequest(const base::Context& ctx, std::string_view method,
                                       const std::string& path,
                                       std::map<std::string, std::string> params) const {
    return rest_.doSignedRequest(ctx, method, path, std::move(params));
  }
  base::Result<std::string> accountBody(const base::Context& ctx, std::string_view failure) const;

  binanceRequester rest_;  // key, secret, base URL and client
  bool isTestnet_ = false;
  base::SleepFunc stopMoveSleep_;  // the waits of a stop move's cancel check; null: real ones

  TradeReachCache tradeReach_;  // what reads of the account's trades learnt

  mutable std::shared_mutex mu_;  // guards orderSymbols_ and algoOrderIDs_
  std::unordered_map<std::string, std::string> orderSymbols_;
  std::unordered_set<std::string> algoOrderIDs_;
};

// A connector with a 15 s client on the shared venue transport that refuses redirects, then the
// options applied in order. Never fails and sends nothing.
std::shared_ptr<BinanceConnector> NewBinanceConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool isTestnet,
    const std::vector<BinanceOption>& options = {});

// The factory's construction rule for "binance": the connection's key pair (decrypted when only
// the sealed copies are there), its base URL or else the live (testnet, for a testnet
// connection) endpoint, and the factory's shared client when it has one. Register it with
// WithVenueConstructor("binance", CreateBinanceConnector).
base::Result<ConnectorPtr> CreateBinanceConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg);

}  // namespace zelvor::broker::binance
