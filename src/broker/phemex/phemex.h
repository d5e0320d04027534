// The base of the Phemex USDT-perpetual connector: its construction and fixed facts, the signed
// request road every private call takes (x-phemex-* headers, HMAC-SHA256 signature, the
// {code, msg, data} answer envelope and its failure texts), the rate-limit retry, the unsigned
// product list, and the text helpers every Phemex call uses (symbols, side words, numbers).
//
// On top of it the connector reads the USDT account and its positions (each with the stop-loss
// and take-profit resting at the venue), sets leverage, places orders on the position side
// they belong to, reads fills back, cancels by symbol and id on either position side, and rests
// and moves its own protective orders ("sl-" and "tp-" client ids) through the shared
// stop-move engine.
//
// A rate limit is told by the answer's status (429) and its code (39995) or message, never by
// a search of the whole body. Orders and cancels take doOrderRequest: retried after a rate limit
// only, and failing with net::ErrOutcomeUnknown wrapped when the answer leaves their fate open
// (a lost or unreadable answer, a 5xx, a client order id already in use).
//
// Credentials are held as given and never appear in a log line or a failure text: failures
// quote the venue's answer, never the request's headers.
//
// Thread-safety: a PhemexConnector is immutable after NewPhemexConnector; every operation may
// run from many threads at once on the caller's thread and context. The free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/liquidity/book.h"
#include "broker/stop_move.h"
#include "broker/types.h"
#include "broker/venue_hosts.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker {
class ConnectorFactory;
}  // namespace zelvor::broker

namespace zelvor::broker::phemex {

// One row of the public product list ("perpProductsV2" under "data").
struct PhemexProduct {
  std::string Symbol;
  std::string Status;
  std::string QtyStepSize;
  std::string MaxOrderQtyRq;
  std::string MinOrderValueRv;
  std::string DefaultLeverage;
  int MaxLeverage = 0;
  std::int64_t FundingInterval = 0;
  std::string TickSize;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &PhemexProduct::Symbol),
                      base::json::Field("status", &PhemexProduct::Status),
                      base::json::Field("qtyStepSize", &PhemexProduct::QtyStepSize),
                      base::json::Field("maxOrderQtyRq", &PhemexProduct::MaxOrderQtyRq),
                      base::json::Field("minOrderValueRv", &PhemexProduct::MinOrderValueRv),
                      base::json::Field("defaultLeverage", &PhemexProduct::DefaultLeverage),
                      base::json::Field("maxLeverage", &PhemexProduct::MaxLeverage),
                      base::json::Field("fundingInterval", &PhemexProduct::FundingInterval),
                      base::json::Field("tickSize", &PhemexProduct::TickSize));
};

// An answer the venue refused: a status of 400 or above (the whole body quoted, its code read
// when it is an envelope), or an envelope whose code is not 0. Found with base::As.
struct PhemexAPIError {
  int Status = 0;
  std::int64_t Code = 0;
  std::string Msg;
  std::string Body;  // the whole answer, for a status of 400 or above

  // "API error: <status> - <body>" for a status of 400 or above, else
  // "API error code <code>: <msg>".
  std::string Text() const;
  // A refusal for the venue's rate limit: status 429, code 39995, or a message saying
  // "Too many"; the venue took nothing.
  bool RateLimited() const;
};

// How cancelled orders are confirmed gone: this many reads, this far apart.
struct CancelVerify {
  int attempts = 0;
  base::Duration pause;
};

// The REST addresses used when a connection names none.
inline const std::string kPhemexURL = "https://" + std::string(kPhemexHost);
inline const std::string kPhemexTestnetURL = "https://" + std::string(kPhemexTestnetHost);

class PhemexConnector;

// Edits a connector under construction; options run after the defaults, in the order given.
using PhemexOption = std::function<void(PhemexConnector&)>;

// Replaces the HTTP client (the factory's own); one without a redirect policy is made to
// refuse redirects, since signed requests carry the key in headers.
PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client);
// Test seam: the clock of the rate-limit waits (default: the real one).
PhemexOption withPhemexClock(const ReadbackClock* clock);

// Builds a connector: 15 s client on the venue transport refusing redirects, read-back
// "phemex" 3 x 5 s within 25 s, cancel check 10 x 300 ms, then the options. Makes no request.
std::unique_ptr<PhemexConnector> NewPhemexConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool isTestnet,
                                                    std::initializer_list<PhemexOption> opts = {});

// One row of the positions answer, as the venue sends it.
struct PhemexPositionRow {
  std::string Symbol;
  std::string Side;     // "Buy" or "Sell"
  std::string PosSide;  // "Long" or "Short"; may be empty
  std::string PosMode;
  std::string SizeRq;
  std::string AvgEntryPriceRp;
  std::string MarkPriceRp;
  std::string UnrealisedPnlRv;
  std::string LeverageRr;           // negative: cross margin
  std::optional<bool> CrossMargin;  // absent is not false
  std::string LiqPriceRp;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &PhemexPositionRow::Symbol),
                      base::json::Field("side", &PhemexPositionRow::Side),
                      base::json::Field("posSide", &PhemexPositionRow::PosSide),
                      base::json::Field("posMode", &PhemexPositionRow::PosMode),
                      base::json::Field("sizeRq", &PhemexPositionRow::SizeRq),
                      base::json::Field("avgEntryPriceRp", &PhemexPositionRow::AvgEntryPriceRp),
                      base::json::Field("markPriceRp", &PhemexPositionRow::MarkPriceRp),
                      base::json::Field("unrealisedPnlRv", &PhemexPositionRow::UnrealisedPnlRv),
                      base::json::Field("leverageRr", &PhemexPositionRow::LeverageRr),
                      base::json::Field("crossMargin", &PhemexPositionRow::CrossMargin),
                      base::json::Field("liquidationPriceRp", &PhemexPositionRow::LiqPriceRp));

  // "cross" or "isolated": the crossMargin flag when present, else the leverage's sign.
  std::string marginMode() const;
};

// One row of the active-order list.
struct PhemexActiveOrder {
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;
  std::string PosSide;
  std::string OrderType;
  std::string OrdType;
  std::string OrdStatus;
  std::string OrderQtyRq;
  std::string CumQtyRq;
  std::string PriceRp;
  std::string StopPxRp;
  bool ReduceOnly = false;
  bool CloseOnTrigger = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("orderID", &PhemexActiveOrder::OrderID),
                      base::json::Field("clOrdID", &PhemexActiveOrder::ClOrdID),
                      base::json::Field("symbol", &PhemexActiveOrder::Symbol),
                      base::json::Field("side", &PhemexActiveOrder::Side),
                      base::json::Field("posSide", &PhemexActiveOrder::PosSide),
                      base::json::Field("orderType", &PhemexActiveOrder::OrderType),
                      base::json::Field("ordType", &PhemexActiveOrder::OrdType),
                      base::json::Field("ordStatus", &PhemexActiveOrder::OrdStatus),
                      base::json::Field("orderQtyRq", &PhemexActiveOrder::OrderQtyRq),
                      base::json::Field("cumQtyRq", &PhemexActiveOrder::CumQtyRq),
                      base::json::Field("priceRp", &PhemexActiveOrder::PriceRp),
                      base::json::Field("stopPxRp", &PhemexActiveOrder::StopPxRp),
                      base::json::Field("reduceOnly", &PhemexActiveOrder::ReduceOnly),
                      base::json::Field("closeOnTrigger", &PhemexActiveOrder::CloseOnTrigger));

  // OrderType when set, else OrdType.
  std::string Type() const;
  // A Stop, StopLimit, LimitIfTouched or MarketIfTouched order.
  bool IsConditional() const;
  // The trigger price; 0 when it does not read.
  double TriggerPrice() const;
  // Placed by this program as a stop-loss ("sl-") or take-profit ("tp-"); case matters.
  bool IsOurStop() const;
  bool IsOurTakeProfit() const;
};

// One row of the order lookup.
struct phemexOrderHistoryRow {
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;
  std::string OrdType;
  std::string OrderQtyRq;
  std::string CumQtyRq;
  std::string LeavesQtyRq;
  std::string CumValueRv;
  std::string OrdStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("orderID", &phemexOrderHistoryRow::OrderID),
                      base::json::Field("clOrdID", &phemexOrderHistoryRow::ClOrdID),
                      base::json::Field("symbol", &phemexOrderHistoryRow::Symbol),
                      base::json::Field("side", &phemexOrderHistoryRow::Side),
                      base::json::Field("ordType", &phemexOrderHistoryRow::OrdType),
                      base::json::Field("orderQtyRq", &phemexOrderHistoryRow::OrderQtyRq),
                      base::json::Field("cumQtyRq", &phemexOrderHistoryRow::CumQtyRq),
                      base::json::Field("leavesQtyRq", &phemexOrderHistoryRow::LeavesQtyRq),
                      base::json::Field("cumValueRv", &phemexOrderHistoryRow::CumValueRv),
                      base::json::Field("ordStatus", &phemexOrderHistoryRow::OrdStatus));
};

// "cross", "isolated" or "unknown" over the rows that say (crossMargin, or a non-zero leverage).
std::string phemexMarginMode(const std::vector<PhemexPositionRow>& rows);
// "hedge", "one-way" or "unknown" over the rows' posMode ("Hedged", "OneWay").
std::string phemexPositionMode(const std::vector<PhemexPositionRow>& rows);
ExchangeOrderStatus phemexOrderStatusFromRow(const phemexOrderHistoryRow& row);
// cumValueRv / cumQtyRq; 0 when either does not read or is not above 0.
double phemexAvgFillPrice(std::string_view cumValueRv, std::string_view cumQtyRq);
// The position side of a cancel to try first, and the one to try next.
std::pair<std::string, std::string> phemexCancelPosSides(const PhemexActiveOrder& row);

// The factory's construction rule of a "phemex" connection.
base::Result<ConnectorPtr> CreatePhemexConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg);

// The Phemex USDT-perpetual connector. Orders carry the caller's client order id when given;
// a failure that leaves an order's fate open wraps net::ErrOutcomeUnknown, and the order can be
// found again by that id. Protective orders move through the shared stop-move engine.
class PhemexConnector final : public BrokerConnector,
                              public StopIDReporter,
                              public ProtectiveOrderVenue,
                              public SymbolOpenOrderLister,
                              public SymbolOrderCanceller,
                              public SymbolOrderStatusReader,
                              public ClientOrderFinder,
                              public NamedCloser,
                              public AccountIdentity,
                              public liquidity::Estimator,
                              public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the contract a symbol names ("btcusd" and "BTCUSDT": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  std::string Name() const override { return "phemex"; }
  BrokerType Type() const override { return "phemex"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return isTestnet_; }
  ConnectorCapabilities Capabilities() const override;

  // Reachability: any HTTP answer from GET {baseURL}/public/products counts.
  base::Result<void> Ping(const base::Context& ctx) override;
  // The public book of the symbol (trimmed and upper-cased, not otherwise normalised).
  // Unsigned; no key needed.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "phemex"; }
  // A testnet connection reads the test network's book.
  bool LiquidityTestnet() const override { return isTestnet_; }
  // The product row of one symbol (normalised first); the list is fetched on every call.
  base::Result<PhemexProduct> Product(const base::Context& ctx, std::string_view symbol) const;

  // ---- account ----
  base::Result<std::vector<PhemexPositionRow>> PositionRows(const base::Context& ctx) const;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The accountId of the positions answer: the account the key trades.
  base::Result<std::string> AccountID(const base::Context& ctx) override;
  // The row's leverage of the symbol as given (not normalised); 1 without a row.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // Both sides' leverage; an account in one-way mode gets the one-way form.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  // The symbol's active orders in the venue's order; none when the venue says
  // OM_ORDER_NOT_FOUND.
  base::Result<std::vector<PhemexActiveOrder>> ActiveOrders(const base::Context& ctx,
                                                            std::string_view symbol) const;
  // The trigger prices of the resting Stop and MarketIfTouched orders (anyone's); none on a
  // failed read.
  std::pair<std::optional<double>, std::optional<double>> getActiveConditionalOrders(
      const base::Context& ctx, std::string_view symbol) const;

  // ---- orders ----
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  // Always refused: the venue finds an order only with its symbol.
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  base::Result<ExchangeOrderStatus> orderStatusForSymbol(const base::Context& ctx,
                                                         std::string_view symbol,
                                                         std::string_view orderID) const;
  // The order sent under the client order id, from the symbol's active orders or the venue's
  // read of orders by client id, in whatever state and however far back; none when the venue
  // names no order under it.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  // Searches the symbols of the position rows for the order, then cancels it.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<void> cancelActiveRow(const base::Context& ctx, const PhemexActiveOrder& row) const;
  base::Result<void> cancelByQuery(const base::Context& ctx, std::string_view symbol,
                                   std::string_view orderID, std::string_view posSide) const;
  base::Result<std::vector<Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                       const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;

  // ---- protective orders ----
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  StopMoveOutcome modifyTPSL(const base::Context& ctx, std::string_view symbol,
                             std::optional<double> take_profit, std::optional<double> stop_loss);
  // The symbol's protective orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // Places a reduce-only, close-on-trigger conditional under clOrdID (empty: an own id of the
  // prefix), of size (in the base coin) when above 0, else of the whole position; returns its id
  // (empty when the venue took it but its acknowledgement did not decode).
  base::Result<std::string> placeConditional(const base::Context& ctx, std::string_view symbol,
                                             std::string_view ordType,
                                             std::string_view clOrdIDPrefix, double price,
                                             const std::string& clOrdID = "",
                                             double size = 0) const;

  struct positionInfo {
    std::string posSide;
    std::string closeSide;
    std::string size;
    double markPrice = 0;  // 0 when the row carries none
  };
  base::Result<positionInfo> getPhemexPositionInfo(const base::Context& ctx,
                                                   std::string_view symbol) const;

  // 64 lower-case hex digits of HMAC-SHA256(apiSecret, path + query + expiry + body).
  std::string signRequest(std::string_view path, std::string_view query, std::string_view body,
                          std::int64_t expiry) const;
  // One signed request; the raw JSON under "data" on success. query is finished and escaped,
  // without the leading "?" (empty: none); body is the JSON text (nullopt: none).
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view query,
                                      const std::optional<std::string>& body) const;
  // doRequest under the rate-limit rule: up to 5 tries, waiting 1, 2, 4, 8, 16 s after each
  // try the venue refused for its rate limit (PhemexAPIError::RateLimited).
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view query,
                                               const std::optional<std::string>& body) const;
  // doRequestWithRetry for an order, close or cancel: a failure after which the venue may hold
  // the order (a 5xx, an unreadable answer, code 10001 for a client order id already in use, a
  // transport failure that already says so) wraps net::ErrOutcomeUnknown and is never resent.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view query,
                                           const std::optional<std::string>& body) const;

  const std::string& baseURL() const { return baseURL_; }
  const FillReadback& fillReadback() const { return fillReadback_; }
  const CancelVerify& cancelVerify() const { return cancelVerify_; }
  // The clock of every wait (the real one unless a test set its own).
  const ReadbackClock* readbackClock() const { return clock_; }
  const std::shared_ptr<const net::Client>& client() const { return client_; }

 private:
  friend std::unique_ptr<PhemexConnector> NewPhemexConnector(std::string, std::string, std::string,
                                                             bool,
                                                             std::initializer_list<PhemexOption>);
  friend PhemexOption WithPhemexHTTPClient(std::shared_ptr<const net::Client> client);
  friend PhemexOption withPhemexClock(const ReadbackClock* clock);
  PhemexConnector() = default;

  struct positionsAccount {
    std::int64_t accountId = 0;
    std::string accountBalanceRv;
    std::string totalUsedBalanceRv;
    std::string unrealisedPnlRv;
    static constexpr auto kJsonFields = std::make_tuple(
        base::json::Field("accountId", &positionsAccount::accountId),
        base::json::Field("accountBalanceRv", &positionsAccount::accountBalanceRv),
        base::json::Field("totalUsedBalanceRv", &positionsAccount::totalUsedBalanceRv),
        base::json::Field("unrealisedPnlRv", &positionsAccount::unrealisedPnlRv));
  };
  struct positionsData {
    positionsAccount account;
    std::vector<PhemexPositionRow> positions;
    static constexpr auto kJsonFields =
        std::make_tuple(base::json::Field("account", &positionsData::account),
                        base::json::Field("positions", &positionsData::positions));
  };
  // GET /g-accounts/positions?currency=USDT; parseWhat names the read in a parse failure.
  base::Result<positionsData> positions(const base::Context& ctx, bool retry,
                                        std::string_view parseWhat) const;

  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     const std::optional<std::string>& body, bool order) const;
  base::Result<std::string> retrying(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     const std::optional<std::string>& body, bool order) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  bool isTestnet_ = false;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  CancelVerify cancelVerify_;
  const ReadbackClock* clock_ = nullptr;
};

// System symbol to Phemex symbol: upper case, a "u<digits>" multiplier prefix kept lower case,
// a bare USD quote becomes USDT ("btcusd" -> "BTCUSDT", "U1000PEPEUSD" -> "u1000PEPEUSDT").
std::string normalizePhemexSymbol(std::string_view symbol);
// "buy" -> "Buy", "SELL" -> "Sell"; empty stays empty.
std::string phemexTitleCase(std::string_view word);
// The shortest positional decimal text that reads back as the same double ("0.5", "100",
// "0.0000001", "-0"); non-finite values give "NaN", "+Inf", "-Inf".
std::string formatPhemexNumber(double number);
// Reads an Rq/Rp/Rv/Rr field: a plain decimal text (optional sign, digits, optional point and
// digits, surrounding white space ignored). Anything else, "NaN"/"Inf" and exponents included,
// reads as 0.
double parsePhemexNumber(std::string_view text);

}  // namespace zelvor::broker::phemex
