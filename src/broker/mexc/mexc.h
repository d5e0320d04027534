// The MEXC USDT-margined perpetual futures connector (venue id "mexc"): construction (with the
// refusal of testnet connections and of the contract web host), the one signed request path
// with its {success, code, message, data} envelope and the venue codes' hints, the contract
// facts that turn the system's symbols, quantities and prices into whole contracts and prices
// on the venue's tick in exact decimals, and on them the account, positions and leverage, the
// orders with their read-back, and the one position stop order that carries both protective
// levels.
//
// A stop order carries no client id (the venue's stop-order placement takes none), so nothing at
// the venue tells the program's stop from one the user placed on the same position: the
// stop-move engine replaces, sweeps and takes levels from only the stop orders whose ids the
// caller recorded (StopMoveSettings::scopeByRecord), and the start-up pass cannot list the
// program's own here. A placement without a verdict is looked for by its levels over the
// engine's window; one that lands later is named nowhere, and only a move of the contract road
// (ModifyTPSLReporting, which hands over no record and so replaces every stop order of the
// position, as it always has) or the user removes it. The stop-order list is read in windows
// back to the opening of the held position, every page of each.
// An entry carries no stop-loss or take-profit of its own: the venue would rest them as a stop
// order of the position beside the one the protection places after the fill.
//
// The connector trades one-way isolated positions: the first open row of a symbol is that
// symbol's position everywhere. Leverage set by the user is remembered per symbol for the
// orders that open a position later.
//
// A request is sent once: nothing here retries, because a resent order may stand twice on the
// venue. Orders and cancels take doOrderRequest, whose failure wraps net::ErrOutcomeUnknown when
// the answer leaves their fate open (a lost or unreadable answer, a 5xx, the venue's transient
// network error 9999). An entry carries the caller's client order id as its externalOid, so an
// order whose answer was lost is read back by that id (ClientOrderFinder), never sent again.
// Every client refuses redirects, also one an option hands in. The API key and secret are held
// as given and never appear in a log line or a failure.
//
// Thread-safety: a connector is immutable after construction except for its leverage map
// (guarded by its own lock); any number of requests may run at once. The process-wide contract
// cache is guarded by a reader/writer lock; a miss fetches outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/rat.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/stop_move.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::mexc {

inline const base::Error ErrMEXCNoTestnet = base::NewError(
    "MEXC publishes no futures sandbox: there is no testnet host to point at, so a testnet "
    "connection would silently trade mainnet");

// The venue's public futures REST host, used when a connection names none.
inline constexpr std::string_view kMEXCDefaultBaseURL = "https://contract.mexc.com";
// The venue's contract web host: it serves reads but answers order creation with a CDN page.
inline constexpr std::string_view kMEXCContractWebHost = "futures.mexc.com";

// The frame of every MEXC futures answer.
struct mexcEnvelope {
  bool Success = false;
  std::int64_t Code = 0;
  std::string Message;
  base::json::RawMessage Data;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("success", &mexcEnvelope::Success),
                      base::json::Field("code", &mexcEnvelope::Code),
                      base::json::Field("message", &mexcEnvelope::Message),
                      base::json::Field("data", &mexcEnvelope::Data));
};

// An answer the venue marked as failed. Found in a failure chain with base::As<MEXCAPIError>.
struct MEXCAPIError {
  std::int64_t Code = 0;
  std::string Message;
  std::string Hint;  // empty when the code has none
  std::string Path;  // request path without base URL and query

  std::string Error() const;
  std::string Text() const { return Error(); }
  base::Error Err() const { return base::NewTypedError(*this); }
};

// The hint of a venue code; empty for codes without one.
std::string MEXCHint(std::int64_t code);
// 64 lower-case hex digits of HMAC-SHA256 keyed by the secret over key + timestamp + params.
std::string mexcSign(std::string_view secret, std::string_view apiKey, std::string_view timestampMs,
                     std::string_view paramString);
// key=value pairs in ascending key order joined by "&", unescaped; empty for no parameters.
std::string mexcSortedQuery(const std::map<std::string, std::string>& params);
// Whether a body is an HTML page (starts with "<html" or "<!doctype", any case, after blanks).
bool looksLikeHTML(std::string_view body);
// A JSON scalar as text: numbers keep every digit, strings are unquoted and trimmed; null,
// objects, arrays and unreadable strings give "".
std::string mexcScalarString(std::string_view raw);

// Returns ErrMEXCNoTestnet for a testnet connection, nothing otherwise.
base::Result<void> MEXCRefuseTestnet(bool isTestnet);

// One contract's metadata as the contract-detail answer gives it; numbers keep their text.
struct MEXCContract {
  std::string Symbol;
  std::int64_t State = 0;
  base::json::Number ContractSize;
  base::json::Number PriceUnit;
  base::json::Number VolUnit;
  base::json::Number MinVol;
  base::json::Number MaxVol;
  base::json::Number MaxLeverage;
  base::json::Number MinLeverage;
  std::string BaseCoin;
  std::string QuoteCoin;
  std::string SettleCoin;
  base::json::Number BidLimitPriceRate;
  base::json::Number AskLimitPriceRate;

  base::Result<base::Rat> contractSizeRat() const;
  base::Result<base::Rat> tickRat() const;
  double ContractSizeFloat() const;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &MEXCContract::Symbol),
                      base::json::Field("state", &MEXCContract::State),
                      base::json::Field("contractSize", &MEXCContract::ContractSize),
                      base::json::Field("priceUnit", &MEXCContract::PriceUnit),
                      base::json::Field("volUnit", &MEXCContract::VolUnit),
                      base::json::Field("minVol", &MEXCContract::MinVol),
                      base::json::Field("maxVol", &MEXCContract::MaxVol),
                      base::json::Field("maxLeverage", &MEXCContract::MaxLeverage),
                      base::json::Field("minLeverage", &MEXCContract::MinLeverage),
                      base::json::Field("baseCoin", &MEXCContract::BaseCoin),
                      base::json::Field("quoteCoin", &MEXCContract::QuoteCoin),
                      base::json::Field("settleCoin", &MEXCContract::SettleCoin),
                      base::json::Field("bidLimitPriceRate", &MEXCContract::BidLimitPriceRate),
                      base::json::Field("askLimitPriceRate", &MEXCContract::AskLimitPriceRate));
};

// Order protocol codes.
inline constexpr int mexcSideOpenLong = 1;
inline constexpr int mexcSideCloseShort = 2;
inline constexpr int mexcSideOpenShort = 3;
inline constexpr int mexcSideCloseLong = 4;
inline constexpr int mexcTypeLimit = 1;
inline constexpr int mexcTypeMarket = 5;
inline constexpr int mexcOpenTypeIsolated = 1;
inline constexpr int mexcStatePending = 1;
inline constexpr int mexcStateUnfilled = 2;
inline constexpr int mexcStateFilled = 3;
inline constexpr int mexcStateCancelled = 4;
inline constexpr int mexcStateInvalid = 5;

// System symbol (BTCUSDT, btc_usdt) to venue symbol (BTC_USDT).
base::Result<std::string> MEXCSymbol(std::string_view symbol);
// Venue symbol to system symbol; nullopt for empty text.
std::optional<std::string> MEXCSymbolReverse(std::string_view venueSymbol);
// Empties the process-wide contract cache.
void resetMEXCContractCache();
// A positive exact decimal.
base::Result<base::Rat> mexcRat(std::string_view text);
// Whole contracts (rounded down) for a base quantity, at least the venue minimum.
base::Result<std::int64_t> mexcContracts(double quantity, const MEXCContract& contract);
// The base quantity of a count; 0 when the contract size does not read.
double mexcBaseUnits(std::int64_t contracts, const MEXCContract& contract);
// The integer part of a venue count; none for a value no integer holds (converting it would be
// undefined).
std::optional<std::int64_t> mexcWholeCount(double v);
// The price rounded down to the tick, as decimal text.
base::Result<std::string> mexcRoundPrice(double price, const MEXCContract& contract);
// Integers plainly; others with at most 12 decimals, trailing zeros removed.
std::string mexcRatString(const base::Rat& r);
// The venue side code of "buy"/"sell" with the reduce-only flag.
base::Result<int> mexcSide(std::string_view side, bool reduceOnly);

// One row of the open-positions answer.
struct MEXCPositionRow {
  base::json::RawMessage PositionID;
  std::string Symbol;
  std::int64_t PositionType = 0;
  std::int64_t OpenType = 0;
  std::int64_t State = 0;
  double HoldVol = 0;
  double FrozenVol = 0;
  double CloseVol = 0;
  double HoldAvgPrice = 0;
  double OpenAvgPrice = 0;
  double LiquidatePric = 0;
  double Leverage = 0;
  double Realized = 0;
  double UnrealizedPnl = 0;
  std::int64_t CreateTime = 0;

  std::string id() const { return mexcScalarString(PositionID.Text()); }
  std::string side() const { return PositionType == 2 ? "short" : "long"; }
  std::string marginMode() const { return OpenType == 2 ? "cross" : "isolated"; }
  // Not closed (state 3) and holding contracts.
  bool open() const { return State != 3 && HoldVol > 0; }

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("positionId", &MEXCPositionRow::PositionID),
                      base::json::Field("symbol", &MEXCPositionRow::Symbol),
                      base::json::Field("positionType", &MEXCPositionRow::PositionType),
                      base::json::Field("openType", &MEXCPositionRow::OpenType),
                      base::json::Field("state", &MEXCPositionRow::State),
                      base::json::Field("holdVol", &MEXCPositionRow::HoldVol),
                      base::json::Field("frozenVol", &MEXCPositionRow::FrozenVol),
                      base::json::Field("closeVol", &MEXCPositionRow::CloseVol),
                      base::json::Field("holdAvgPrice", &MEXCPositionRow::HoldAvgPrice),
                      base::json::Field("openAvgPrice", &MEXCPositionRow::OpenAvgPrice),
                      base::json::Field("liquidatePrice", &MEXCPositionRow::LiquidatePric),
                      base::json::Field("leverage", &MEXCPositionRow::Leverage),
                      base::json::Field("realised", &MEXCPositionRow::Realized),
                      base::json::Field("unRealizedPnl", &MEXCPositionRow::UnrealizedPnl),
                      base::json::Field("createTime", &MEXCPositionRow::CreateTime));
};

// One order as the venue reports it (status lookup and open-order lists).
struct mexcOrderRow {
  base::json::RawMessage OrderID;
  std::string Symbol;
  base::json::RawMessage PositionID;
  double Price = 0;
  double Vol = 0;
  double Leverage = 0;
  std::int64_t Side = 0;
  std::int64_t Category = 0;
  std::int64_t OrderType = 0;
  double DealAvgPrice = 0;
  double DealVol = 0;
  double OrderMargin = 0;
  std::int64_t State = 0;
  std::string ExternalOid;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;

  std::string id() const { return mexcScalarString(OrderID.Text()); }

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("orderId", &mexcOrderRow::OrderID),
                      base::json::Field("symbol", &mexcOrderRow::Symbol),
                      base::json::Field("positionId", &mexcOrderRow::PositionID),
                      base::json::Field("price", &mexcOrderRow::Price),
                      base::json::Field("vol", &mexcOrderRow::Vol),
                      base::json::Field("leverage", &mexcOrderRow::Leverage),
                      base::json::Field("side", &mexcOrderRow::Side),
                      base::json::Field("category", &mexcOrderRow::Category),
                      base::json::Field("orderType", &mexcOrderRow::OrderType),
                      base::json::Field("dealAvgPrice", &mexcOrderRow::DealAvgPrice),
                      base::json::Field("dealVol", &mexcOrderRow::DealVol),
                      base::json::Field("orderMargin", &mexcOrderRow::OrderMargin),
                      base::json::Field("state", &mexcOrderRow::State),
                      base::json::Field("externalOid", &mexcOrderRow::ExternalOid),
                      base::json::Field("createTime", &mexcOrderRow::CreateTime),
                      base::json::Field("updateTime", &mexcOrderRow::UpdateTime));
};

// The public ticker of one contract.
struct MEXCTicker {
  std::string Symbol;
  double LastPrice = 0;
  double Bid1 = 0;
  double Ask1 = 0;
  double IndexPrice = 0;
  double FairPrice = 0;
  std::int64_t Timestamp = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("symbol", &MEXCTicker::Symbol),
      base::json::Field("lastPrice", &MEXCTicker::LastPrice),
      base::json::Field("bid1", &MEXCTicker::Bid1), base::json::Field("ask1", &MEXCTicker::Ask1),
      base::json::Field("indexPrice", &MEXCTicker::IndexPrice),
      base::json::Field("fairPrice", &MEXCTicker::FairPrice),
      base::json::Field("timestamp", &MEXCTicker::Timestamp));
};

// One row of the venue's stop-order list.
struct mexcStopOrder {
  base::json::RawMessage ID;
  base::json::RawMessage OrderID;
  std::string Symbol;
  base::json::RawMessage PositionID;
  double StopLossPrice = 0;
  double TakeProfitPrice = 0;
  std::int64_t State = 0;
  double Vol = 0;
  std::int64_t CreateTime = 0;  // Unix milliseconds; 0 when the venue gives none

  std::string stopID() const { return mexcScalarString(ID.Text()); }

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("id", &mexcStopOrder::ID),
                      base::json::Field("orderId", &mexcStopOrder::OrderID),
                      base::json::Field("symbol", &mexcStopOrder::Symbol),
                      base::json::Field("positionId", &mexcStopOrder::PositionID),
                      base::json::Field("stopLossPrice", &mexcStopOrder::StopLossPrice),
                      base::json::Field("takeProfitPrice", &mexcStopOrder::TakeProfitPrice),
                      base::json::Field("state", &mexcStopOrder::State),
                      base::json::Field("vol", &mexcStopOrder::Vol),
                      base::json::Field("createTime", &mexcStopOrder::CreateTime));
};

// The failure of an order the venue refused after taking it (seen by the read-back).
base::Error MEXCOrderVerdictError(std::int64_t state, std::string_view orderID,
                                  std::int64_t contracts);
// A venue order state as a shared order status: 1 and 2 pending (partial once some filled), 3
// filled, 4 cancelled (partial when some filled before), 5 (invalid) rejected. Any other state,
// a missing one (0) included, is one the venue does not document: empty, which a read of one
// order answers "cannot tell" and a placement never takes for a refusal.
OrderStatus MapMEXCOrderStatus(std::int64_t state, double vol, double dealVol);
// The price band of a market order: the contract's rate for the side when strictly between 0
// and 1, else 0.1.
double mexcMarketBand(const MEXCContract& contract, std::string_view side);
// The order id of a create answer's data: {"orderId": ...} or the bare id.
base::Result<std::string> mexcOrderIDFromCreate(std::string_view data);
// The stop order id of a place answer's data (a list, an object or a bare id); may be empty.
std::string mexcStopIDFromPlace(std::string_view data);
// A client order id as both MEXC APIs take it (the futures "externalOid", the spot
// "newClientOrderId"): the ASCII letters, digits, "_" and "-" of supplied, at most 32 of them;
// empty when none is left. The app's entry ids pass unchanged.
std::string mexcClientOrderID(std::string_view supplied);

class MEXCConnector;
using MEXCOption = std::function<void(MEXCConnector&)>;
// Replaces the connector's HTTP client (its time-out and transport). A client without a
// redirect policy of its own is given the refusal of every redirect: the signed headers must
// never follow one to another host.
MEXCOption WithMEXCHTTPClient(std::shared_ptr<const net::Client> client);
// The clock of the fill read-back (tests move a fake one instead of sleeping).
MEXCOption withMEXCClock(const ReadbackClock* clock);

class MEXCConnector final : public BrokerConnector,
                            public StopIDReporter,
                            public ProtectiveOrderVenue,
                            public SymbolOpenOrderLister,
                            public ClientOrderFinder,
                            public NamedCloser,
                            public ProtectiveOrderReader,
                            public OrderRecordReader,
                            public liquidity::Estimator,
                            public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the system symbol of the contract a symbol names ("BTC_USDT" and
  // "btcusdt": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // --- identity and fixed facts ---
  std::string Name() const override { return "mexc"; }
  BrokerType Type() const override { return "mexc"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  ConnectorCapabilities Capabilities() const override;

  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<MEXCContract> Contract(const base::Context& ctx, std::string_view symbol) const;
  // The contract's public book, sizes in base units. Unsigned; no key needed.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "mexc"; }

  // --- account, positions and leverage ---
  // The USDT futures account; the total already holds the open profit and loss.
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // The raw open-positions rows of one symbol, or of all for an empty one.
  base::Result<std::vector<MEXCPositionRow>> PositionRows(const base::Context& ctx,
                                                          std::string_view symbol) const;
  base::Result<Position> rowToPosition(const base::Context& ctx, const MEXCPositionRow& row) const;
  // Rows that cannot be converted are dropped, counted and logged.
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  // The first open row of the symbol (one-way mode); none is not a failure.
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The remembered leverage of a symbol as the caller spelled it; 0 when none.
  double leverageFor(std::string_view symbol) const;
  // The open position's leverage, else the remembered one, else 0.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // Remembers the leverage for the symbol's later orders and changes the open position's.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

  // --- orders ---
  // A limit or market order of whole contracts (rounded down); a market order carries a price
  // banded off the best quote. The fill is read back; a refusal the read-back reveals fails.
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // A reduce-only market order for the quantity, or for the whole position without one.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  // The order sent on symbol with the client order id as its externalOid, read by the venue's
  // external-id order read; none when the venue answers that it holds no such order (code
  // 2040, or no data).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  // ProtectiveOrderReader: one of the position's stop orders by its id (stopOrderState), from the
  // window of its creation where a listing showed it before, else from the stop orders created
  // since placed_since (else since the held position opened, else over the last 90 days).
  base::Result<ExchangeOrderStatus> ProtectiveOrderState(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         const std::string& order_id,
                                                         base::Time placed_since) override;
  // OrderRecordReader: an order's state by its id (for good) and by its external id; a stop
  // order, which takes no client id, by what was sent of it among the stop orders of the last
  // 90 days; no fills are read apart from the order's own state.
  OrderRecordReads RecordReads() const override;
  base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                   const OrderRef& order) override;
  // The open orders of the account, every page of them.
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<std::vector<Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                       const std::string& symbol) override;
  base::Result<MEXCTicker> Ticker(const base::Context& ctx, std::string_view symbol) const;
  // The fair, else the last, else the index price.
  base::Result<double> Quote(const base::Context& ctx, std::string_view symbol) const;

  // --- position stop orders ---
  // Places a stop order of the position carrying the levels given, through the stop-move
  // engine (broker/stop_move.h), in place of the position's stop orders (see above); returns
  // the new stop order's id (one the venue took without naming it is looked for in the
  // listing, never reported without an id).
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  // The position's stop orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // The ids of the symbol's active stop orders, of any position.
  base::Result<std::vector<std::string>> StopOrderIDs(const base::Context& ctx,
                                                      std::string_view symbol) const;

  // One request: for POST, jsonBody is the JSON text sent and signed (nullopt: no body) and
  // params are unused; for other methods params form the signed query. Returns raw "data".
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path,
                                      const std::map<std::string, std::string>& params,
                                      const std::optional<std::string>& jsonBody) const;
  // doRequest for an order, close or cancel: a failure after which the venue may hold the
  // order (a 5xx, an unreadable answer, code 9999, or a transport failure that already says so)
  // wraps net::ErrOutcomeUnknown.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path,
                                           const std::map<std::string, std::string>& params,
                                           const std::optional<std::string>& jsonBody) const;
  // A POST whose body is any value the JSON writer can write.
  template <typename T>
  base::Result<std::string> doPost(const base::Context& ctx, std::string_view path,
                                   const T& body) const {
    base::Result<std::string> text = encodeBody(path, body);
    if (!text) return text;
    return doRequest(ctx, "POST", path, {}, *text);
  }
  // doPost for an order, close or cancel (see doOrderRequest).
  template <typename T>
  base::Result<std::string> doOrderPost(const base::Context& ctx, std::string_view path,
                                        const T& body) const {
    base::Result<std::string> text = encodeBody(path, body);
    if (!text) return text;
    return doOrderRequest(ctx, "POST", path, {}, *text);
  }
  template <typename T>
  static base::Result<std::string> encodeBody(std::string_view path, const T& body) {
    base::Result<std::string> text = base::json::Marshal(body);
    if (!text) {
      return base::Unexpected(
          base::Errorf("mexc %s: failed to encode body: %w", path, text.error()));
    }
    return text;
  }

  const std::string& baseURL() const { return baseURL_; }
  const std::shared_ptr<const net::Client>& client() const { return client_; }
  const FillReadback& fillReadback() const { return fillReadback_; }
  bool hasKey() const { return !apiKey_.empty(); }

 private:
  friend base::Result<std::unique_ptr<MEXCConnector>> newMEXCConnector(
      std::string apiKey, std::string apiSecret, std::string_view baseURL,
      const std::vector<MEXCOption>& opts);
  friend MEXCOption WithMEXCHTTPClient(std::shared_ptr<const net::Client> client);
  friend MEXCOption withMEXCClock(const ReadbackClock* clock);
  friend class mexcPositionStops;
  MEXCConnector() = default;

  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path,
                                     const std::map<std::string, std::string>& params,
                                     const std::optional<std::string>& jsonBody, bool order) const;
  base::Result<std::string> marketPriceHint(const base::Context& ctx, const MEXCContract& contract,
                                            std::string_view side) const;
  base::Result<MEXCTicker> tickerRaw(const base::Context& ctx, std::string_view venueSymbol) const;
  base::Result<ExchangeOrderStatus> statusFromRow(const base::Context& ctx,
                                                  const mexcOrderRow& row) const;
  Order rowToOrder(const base::Context& ctx, const mexcOrderRow& row) const;
  base::Result<std::vector<Order>> openOrders(const base::Context& ctx, std::string_view path,
                                              const std::map<std::string, std::string>& params,
                                              std::string_view label) const;
  // The active stop orders of a venue symbol and, when not empty, of one position, created
  // since that time (the zero time: over the last 90 days), read window by window and page by
  // page; a read that cannot cover it all fails.
  base::Result<std::vector<mexcStopOrder>> stopOrdersFor(const base::Context& ctx,
                                                         std::string_view venueSymbol,
                                                         std::string_view positionID,
                                                         base::Time since) const;
  base::Result<void> cancelStopOrder(const base::Context& ctx, std::string_view stopOrderID) const;
  // One state family's stop orders of a venue symbol ("0": working, "1": finished) created since
  // that time, every window and page of them, each once.
  // With until, only those created up to then.
  base::Result<std::vector<mexcStopOrder>> stopOrderPages(const base::Context& ctx,
                                                          std::string_view venueSymbol,
                                                          base::Time since,
                                                          std::string_view finished,
                                                          base::Time until = {}) const;
  // The stop orders of a venue symbol in every state (working and finished) created since that
  // time (and up to until, when given), read as stopOrdersFor reads them.
  base::Result<std::vector<mexcStopOrder>> stopOrderHistory(const base::Context& ctx,
                                                            std::string_view venueSymbol,
                                                            base::Time since,
                                                            base::Time until = {}) const;
  // When a listing of this process last showed the stop order created, and the key it is kept
  // under (venue, account and id).
  std::optional<base::Time> stopCreatedAt(std::string_view stopID) const;
  void noteStopCreated(std::string_view stopID, std::int64_t createdMs) const;
  std::string stopBirthKey(std::string_view stopID) const;
  // A stop order's state: 1 waits ("pending"); 3 executed, read by the order it sent (what that
  // order filled; its whole size when the row names no order); 2 cancelled; 4 and 5 ended
  // without executing ("rejected"). Any other state cannot be told.
  base::Result<ExchangeOrderStatus> stopOrderState(const base::Context& ctx,
                                                   const mexcStopOrder& row,
                                                   const MEXCContract& contract);

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;

 public:
  // Leverage per symbol (trimmed, upper-cased as the caller spelled it).
  mutable std::shared_mutex leverageMu;
  std::map<std::string, double> leverage;
};

base::Result<std::unique_ptr<MEXCConnector>> NewMEXCConnector(
    std::string apiKey, std::string apiSecret, std::string_view baseURL,
    const std::vector<MEXCOption>& opts = {});
base::Result<std::unique_ptr<MEXCConnector>> NewMEXCPublicConnector(
    std::string_view baseURL, const std::vector<MEXCOption>& opts = {});
base::Result<std::unique_ptr<MEXCConnector>> newMEXCConnector(
    std::string apiKey, std::string apiSecret, std::string_view baseURL,
    const std::vector<MEXCOption>& opts = {});

// The factory's construction rule for "mexc": a testnet connection is refused first, then the
// connection's key pair (decrypted when only the sealed copies are there), its base URL and the
// factory's shared client when it has one. Register it with
// WithVenueConstructor("mexc", CreateMEXCConnector).
base::Result<ConnectorPtr> CreateMEXCConnector(const ConnectorFactory& factory,
                                               const ConnectionConfig& cfg);

}  // namespace zelvor::broker::mexc
