// The request layer and the contract facts of the KuCoin USDT-margined futures connector.
//
// Every private KuCoin call is signed in the venue's key-version-2 scheme (HMAC-SHA256 of
// timestamp + method + request path + body, and the passphrase HMAC'd with the secret), sent
// on a venue HTTP client that refuses redirects, unwrapped from the {code, msg, data}
// envelope, and turned into a KuCoinAPIError with a user hint when the venue refuses. Reads
// and settings are retried on rate limits and gateway failures with a 1 s / 2 s / 4 s back-off.
// Orders and cancels take their own road: retried only on the rate limit, which the venue
// answers before it takes a request, and failing with net::ErrOutcomeUnknown wrapped when the
// answer leaves their fate open (a lost or unreadable answer, a 5xx). Beside it lie the
// mapping between system symbols ("BTCUSDT") and contract codes ("XBTUSDTM"), the process-wide
// contract cache, and the exact-decimal conversions between base-coin quantities and whole
// contracts and onto the price tick. Credentials never appear in a log line or failure text.
//
// On top of it the connector reads the USDT account, its positions (each with the stop-loss
// and take-profit this program rests at the venue) and the account's modes, places orders in
// whole contracts with the account's margin mode and the leverage the user set (a hedge-mode
// account never gets one; an entry between two whole contracts is refused, a partial close
// closes the whole contracts it holds), reads fills back, cancels with proof that the venue
// cancelled that very order, and moves the protective orders through the shared stop-move engine.
// KuCoin has no futures testnet: a sandbox address is refused.
//
// Thread-safety: a KuCoinConnector may be used from any number of threads; its mutable fields,
// the leverage table and the last position row read of each contract, are guarded by
// leverageMu_ and seenMu_. The contract cache is guarded by a
// reader/writer lock and the rounding log set by a mutex; everything else is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rat.h"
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

namespace zelvor::broker::kucoin {

// A venue refusal: the envelope's code was neither "200000" nor empty. Found in a failure
// chain with base::As<KuCoinAPIError>.
struct KuCoinAPIError {
  std::string Code;
  std::string Message;
  std::string Hint;  // empty when the code has no hint
  std::string Path;  // request path without its query

  std::string Text() const;
  base::Error Err() const { return base::NewTypedError(*this); }
};

// Base64 (standard, padded) of HMAC-SHA256 keyed with the secret over
// timestamp + method + requestPath (with "?query" when there is one) + body.
std::string kuCoinSign(std::string_view secret, std::string_view timestampMs,
                       std::string_view method, std::string_view requestPath,
                       std::string_view body);
// The key-version-2 passphrase: Base64 of HMAC-SHA256 keyed with the secret over the passphrase.
std::string kuCoinSignPassphrase(std::string_view secret, std::string_view passphrase);
// The user sentence for a KuCoin error code; empty for a code not in the table.
std::string KuCoinHint(std::string_view code);
// Whether a failure of doRequest is transient (venue code 429000, or HTTP 429/502/503/504).
bool kuCoinRetryable(const base::Error& err);

// One contract's metadata. The numeric fields hold the exact decimal text the venue sent.
struct KuCoinContract {
  std::string Symbol;
  std::string Status;
  std::string Multiplier;
  std::string LotSize;
  std::string TickSize;
  std::string MaxLeverage;
  std::string MaxOrderQty;
  std::string FundingRateGranularity;
  std::string SettleCurrency;

  // The multiplier as a double; 0 when its text does not parse.
  double MultiplierFloat() const;
};

// Price rounding direction onto the tick.
enum kuCoinRounding : int {
  kuCoinRoundNearest = 0,
  kuCoinRoundDown = 1,
  kuCoinRoundUp = 2,
};

// "BTCUSDT", " btcusdt ", "XBTUSDTM" -> "XBTUSDTM"; anything not a USDT pair is refused.
base::Result<std::string> KuCoinSymbol(std::string_view symbol);
// "XBTUSDTM" -> "BTCUSDT"; false for a text that is not a contract code.
std::pair<std::string, bool> KuCoinSymbolReverse(std::string_view venueSymbol);
// Any accepted form to the system's form ("btcusdt", "XBTUSDTM" -> "BTCUSDT").
base::Result<std::string> kuCoinPlatformSymbol(std::string_view symbol);
// The base coin of a contract code for texts ("XBTUSDTM" -> "BTC"); "units" when not a code.
std::string kuCoinBaseOf(std::string_view venueSymbol);

// The exact positive value of a decimal text (exponent and "a/b" forms too).
base::Result<base::Rat> kuCoinRat(std::string_view s);
// Integer digits for an integral value, else at most 12 decimals (rounded, trailing zeros cut).
std::string kuCoinRatString(const base::Rat& r);
// Whole contracts for a base-coin quantity; refused, never rounded, when it does not divide.
base::Result<std::int64_t> kuCoinContractsFor(double qty, const KuCoinContract& contract);
// The most whole contracts, in whole lots, that a base-coin quantity holds: what a partial close
// sends. Refused when that is none.
base::Result<std::int64_t> kuCoinContractsAtMost(double qty, const KuCoinContract& contract);
// |contracts| x multiplier as a double; 0 when the multiplier does not read.
double kuCoinBaseUnits(std::int64_t contracts, const KuCoinContract& contract);
// The price put on the contract's tick in the given direction, as the text to send.
base::Result<std::string> kuCoinRoundPrice(double price, const KuCoinContract& contract,
                                           int direction);
// Logs a rounding the first time it happens for that symbol and direction.
void kuCoinLogRoundingOnce(std::string_view symbol, int direction, std::string_view from,
                           std::string_view to, std::string_view tick);
// Empties the process-wide contract cache (also run by the venue metadata reset).
void resetKuCoinContractCache();

// ---- the connector ----

// KuCoin has no futures testnet: a sandbox address, or a connection marked testnet, is refused.
inline const base::Error ErrKuCoinNoTestnet = base::NewError(
    "KuCoin has no futures sandbox: both sandbox hosts are dead, so a testnet connection cannot "
    "exist; every KuCoin order is real money on " +
    std::string(kKuCoinFuturesHost));

// ErrKuCoinNoTestnet for a connection marked testnet; nothing otherwise.
base::Result<void> KuCoinRefuseTestnet(bool testnet);

// The venue's futures REST address used when a connection names none.
inline const std::string kKuCoinFuturesURL = "https://" + std::string(kKuCoinFuturesHost);

// One position as the venue lists it.
struct KuCoinPositionRow {
  std::string ID;
  std::string Symbol;           // contract code
  std::int64_t CurrentQty = 0;  // contracts; negative for a short
  double AvgEntryPrice = 0;
  double MarkPrice = 0;
  double LiquidationPrice = 0;
  double UnrealisedPnl = 0;
  double RealisedPnl = 0;
  double RealLeverage = 0;
  double Leverage = 0;
  bool IsOpen = false;
  std::optional<bool> CrossMode;  // absent is not false
  std::string MarginMode;
  std::string PositionSide;
  std::int64_t OpeningTimestamp = 0;  // Unix milliseconds

  // "cross", "isolated" or "" (the venue did not say).
  std::string marginMode() const;
  // "one-way", "hedge" or "".
  std::string positionMode() const;
};

// One order or stop order as the venue lists it. Decimal texts are held as sent.
struct kuCoinOrderRow {
  std::string ID;
  std::string Symbol;
  std::string Type;
  std::string Side;
  std::string Price;
  std::int64_t Size = 0;
  std::int64_t DealSize = 0;
  std::string DealValue;
  std::int64_t FilledSize = 0;
  std::string FilledValue;
  std::string Stop;  // "up", "down" or ""
  std::string StopPriceType;
  std::string StopPrice;
  bool StopTriggered = false;
  std::string ClientOid;
  bool IsActive = false;
  bool CancelExist = false;
  bool ReduceOnly = false;
  bool CloseOrder = false;
  std::string Status;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::int64_t UpdatedAt = 0;

  // "dealSize" when above 0, else "filledSize".
  std::int64_t dealt() const;
  // "dealValue" when above 0, else "filledValue".
  double dealtValue() const;
};

// One resting stop order, read through its accessors.
class KuCoinStopOrder {
 public:
  explicit KuCoinStopOrder(kuCoinOrderRow row) : row_(std::move(row)) {}
  const std::string& ID() const { return row_.ID; }
  const std::string& ClientOid() const { return row_.ClientOid; }
  const std::string& Symbol() const { return row_.Symbol; }
  const std::string& Side() const { return row_.Side; }
  const std::string& Stop() const { return row_.Stop; }
  std::int64_t Size() const { return row_.Size; }
  bool ReduceOnly() const { return row_.ReduceOnly; }
  // The trigger price; 0 when it does not read.
  double StopPrice() const;
  // Placed by this program as a stop-loss ("sl-") or a take-profit ("tp-").
  bool IsOurStop() const;
  bool IsOurTakeProfit() const;
  const kuCoinOrderRow& row() const { return row_; }

 private:
  kuCoinOrderRow row_;
};

struct KuCoinTicker {
  std::string Symbol;
  std::string Price;
  std::string BestBidPrice;
  std::string BestAskPrice;
  std::int64_t Ts = 0;
};

// What an order must respect of the account for one contract.
struct kuCoinAccountShape {
  std::string marginMode;    // "CROSS", "ISOLATED" or ""
  std::string positionMode;  // "one-way", "hedge" or ""
  KuCoinPositionRow row;
};

// The system's order status of a venue status, its size, the contracts dealt and whether a
// cancel exists. A done order that dealt nothing ended "cancelled" when the venue marks the
// cancel; without that mark nothing says what became of it, so its status is empty, as is that
// of a status word the venue does not document (a read of one order answers both "cannot
// tell").
std::string MapKuCoinOrderStatus(std::string_view status, std::int64_t size, std::int64_t dealt,
                                 bool cancelExist);
// The failure of an order the venue acknowledged and did not execute.
base::Error KuCoinOrderVerdictError(std::string_view status, std::string_view orderID,
                                    std::int64_t contracts);
// Dealt value over the base-coin quantity dealt; 0 when either is not above 0.
double kuCoinAvgFillPrice(const kuCoinOrderRow& row, const KuCoinContract& contract);
// The shared status of an order row; quantities read 0 with an unresolved contract.
ExchangeOrderStatus kuCoinStatusFromRow(const kuCoinOrderRow& row, const KuCoinContract& contract);

// The HTTP client the connector builds when none is given: 15 s per send, redirects refused,
// on the shared venue transport.
std::shared_ptr<const net::Client> NewKuCoinHTTPClient();

class KuCoinConnector;
// Edits a connector under construction, after its defaults, in the order given.
using KuCoinOption = std::function<void(KuCoinConnector&)>;
// The factory's shared client instead of the connector's own; made to refuse redirects.
KuCoinOption WithKuCoinHTTPClient(std::shared_ptr<const net::Client> client);

// Checks that the key, the secret and the passphrase are there, then newKuCoinConnector.
base::Result<std::shared_ptr<KuCoinConnector>> NewKuCoinConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<KuCoinOption>& options = {});
// Without the credential checks (a public reader has none). The base URL loses its blanks and
// trailing "/"; empty takes the venue's; one naming a sandbox is refused.
base::Result<std::shared_ptr<KuCoinConnector>> newKuCoinConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<KuCoinOption>& options = {});
// A connector without credentials, for the public order book (newKuCoinConnector's rules).
base::Result<std::shared_ptr<KuCoinConnector>> NewKuCoinPublicConnector(
    std::string baseURL, const std::vector<KuCoinOption>& options = {});

// The factory's construction rule of a "kucoin" connection.
base::Result<ConnectorPtr> CreateKuCoinConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg);

// The KuCoin USDT-M futures connector: one-way positions of USDT-margined perpetuals, sized in
// whole contracts, protected by the program's own resting conditional orders.
class KuCoinConnector final : public BrokerConnector,
                              public StopIDReporter,
                              public ProtectiveOrderVenue,
                              public SymbolOpenOrderLister,
                              public ClientOrderFinder,
                              public SentOrderFinder,
                              public NamedCloser,
                              public QuantityStepReader,
                              public OrderRecordReader,
                              public liquidity::Estimator,
                              public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the system symbol of the contract a symbol names ("XBTUSDTM" and
  // "btcusdt": BTCUSDT).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // How long a protection move waits for cancelled stop orders to leave the listing.
  struct CancelVerify {
    int attempts = 10;
    base::Duration pause = base::Millisecond * 300;
  };

  struct Options {
    std::string apiKey;
    std::string apiSecret;
    std::string passphrase;
    std::string baseURL;                        // scheme and host, no trailing "/"
    std::shared_ptr<const net::Client> client;  // null: NewKuCoinHTTPClient(); else made to
                                                // refuse redirects
    base::SleepFunc sleep;                      // every wait; null: base::SleepFor
    FillReadback fillReadback{
        .Venue = "kucoin", .Attempts = 3, .Pause = base::Second * 2, .Budget = kMaxReadbackWait};
    CancelVerify cancelVerify;
  };

  explicit KuCoinConnector(Options options);

  const std::string& baseURL() const { return o_.baseURL; }
  const Options& options() const { return o_; }

  // One signed exchange. method "GET", "POST" or "DELETE"; path from "/api/v1/"; query
  // already encoded without "?" (empty: none); body the JSON to send (empty: none). Returns
  // the envelope's data as raw JSON.
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view query,
                                      std::string_view body) const;
  // doRequest with up to four sends, waiting 1 s, 2 s and 4 s after transient failures. For
  // reads and settings: an order or cancel must take doOrderRequest.
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view query,
                                               std::string_view body) const;
  // An order, close or cancel: up to four sends with the same waits, but only after the venue
  // refused one for its rate limit (HTTP 429 or code 429000). A failure after which the venue
  // may hold the order (a 5xx, an unreadable 2xx answer, codes 500000 and 503000, or a transport
  // failure that already says so) wraps net::ErrOutcomeUnknown and is never sent again.
  base::Result<std::string> doOrderRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view query,
                                           std::string_view body) const;

  // The contract's metadata, fetched once per host and contract; symbol in either form.
  base::Result<KuCoinContract> Contract(const base::Context& ctx, std::string_view symbol) const;
  // The base-coin quantity of the smallest order the contract takes: its multiplier, times the
  // lot size when that is a whole number above 1. Orders are refused between two such steps.
  base::Result<std::string> QuantityStep(const base::Context& ctx,
                                         const std::string& symbol) override;

  // ---- BrokerConnector ----
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "kucoin"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "kucoin"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // ---- capabilities ----
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  base::Result<std::vector<Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                       const std::string& symbol) override;
  // The order placed under the client order id (its clientOid); none when the venue answers no
  // data for it within the 7 days its read by clientOid reaches (RecordReads), as the caller's
  // time (SentOrderFinder), this connector's record of what it sent, or the stamp the id carries
  // tells; beyond that, or when nothing tells when it was sent, it cannot say (ErrCannotSayNone).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) override;
  // OrderRecordReader: an order no longer active is read by its id over the last 3 months and by
  // its clientOid over the last 7 days, as the venue documents its order reads; no fills are read.
  OrderRecordReads RecordReads() const override;
  base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                   const OrderRef& order) override;

  // The top 20 levels of the contract's public book, sizes in the base coin. Unsigned.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "kucoin"; }

  // The contract's protective orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // A protection move with the id of the stop resting afterwards beside its failure.
  StopMoveOutcome modifyTPSL(const base::Context& ctx, const std::string& symbol,
                             std::optional<double> take_profit, std::optional<double> stop_loss);

  // ---- account reads ----
  base::Result<std::vector<KuCoinPositionRow>> PositionRows(const base::Context& ctx) const;
  // The contract's row; zero contracts when the venue holds none.
  base::Result<KuCoinPositionRow> PositionDetail(const base::Context& ctx,
                                                 std::string_view symbol) const;
  // Resting stop orders of one contract, or of all when symbol is empty, in the venue's order.
  base::Result<std::vector<KuCoinStopOrder>> StopOrders(const base::Context& ctx,
                                                        std::string_view symbol) const;
  base::Result<KuCoinTicker> Ticker(const base::Context& ctx, std::string_view symbol) const;
  // The leverage text sent with an order: the one set for the symbol, else the row's, else "1".
  std::string leverageFor(std::string_view symbol, const KuCoinPositionRow* row) const;

 private:
  friend KuCoinOption WithKuCoinHTTPClient(std::shared_ptr<const net::Client> client);
  friend class kuCoinStopMoveVenue;

  base::Result<std::optional<ExchangeOrderStatus>> findByClientOid(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      std::optional<base::Time> sent_at);
  // When this connector sent its latest few thousand orders, by clientOid.
  mutable SentOrderTimes sent_;

  struct accountOverviewData {
    double accountEquity = 0;
    double unrealisedPNL = 0;
    double marginBalance = 0;
    double positionMargin = 0;
    double orderMargin = 0;
    double frozenFunds = 0;
    double availableBalance = 0;
    std::string currency;
  };
  struct protectiveLegData {
    std::string symbol;  // system symbol
    KuCoinPositionRow row;
    std::string side;  // closing side
    std::int64_t contracts = 0;
    KuCoinContract contract;
  };

  // One signed exchange; for an order, a failure that leaves its fate open wraps
  // net::ErrOutcomeUnknown and rate_limited (when given) tells a rate-limit refusal.
  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view query,
                                     std::string_view body, bool order, bool* rate_limited) const;
  // Calls once until it succeeds, says not to go again, or four sends are spent, waiting 1 s,
  // 2 s and 4 s in between and logging each transient answer.
  base::Result<std::string> backoff(
      const base::Context& ctx, std::string_view method, std::string_view path,
      const std::function<base::Result<std::string>(bool* again)>& once) const;

  base::Result<accountOverviewData> accountOverview(const base::Context& ctx) const;
  static AccountBalance balanceOf(const accountOverviewData& o);
  base::Result<Position> rowToPosition(const base::Context& ctx,
                                       const KuCoinPositionRow& row) const;
  // The trigger prices of our resting stop-loss and take-profit; none on a failed listing.
  std::pair<std::optional<double>, std::optional<double>> ourRestingLevels(
      const base::Context& ctx, std::string_view symbol) const;

  base::Result<kuCoinAccountShape> accountShape(const base::Context& ctx,
                                                std::string_view symbol) const;
  base::Result<ExchangeOrderStatus> orderStatus(const base::Context& ctx, std::string_view orderID,
                                                const KuCoinContract& contract) const;
  base::Result<std::vector<kuCoinOrderRow>> activeOrders(const base::Context& ctx,
                                                         std::string_view code) const;
  Order rowToOrder(const base::Context& ctx, const kuCoinOrderRow& row) const;
  base::Result<std::vector<Order>> openOrders(const base::Context& ctx, std::string_view code,
                                              bool wrap) const;

  base::Result<protectiveLegData> protectiveLeg(const base::Context& ctx,
                                                std::string_view symbol) const;
  // Places one reduce-only protective order ("sl" or "tp") under clientOid (empty: an own id of
  // the kind), of size (in the base coin, the most whole lots it holds) when above 0, else of the
  // whole position; returns its id.
  base::Result<std::string> placeConditional(const base::Context& ctx, std::string_view kind,
                                             std::string_view symbol, double price,
                                             const std::string& clientOid = "", double size = 0);

  // The row the last read of a contract gave (the entry's checks, a close's own read), taken
  // once by the order that follows it, which then does not read the row again; none when no
  // read is waiting.
  std::optional<KuCoinPositionRow> takeSeenRow(const std::string& code) const;

  Options o_;
  mutable std::shared_mutex leverageMu_;                       // guards leverage_
  std::map<std::string, double> leverage_;                     // by system symbol
  mutable std::mutex seenMu_;                                  // guards seenRows_
  mutable std::map<std::string, KuCoinPositionRow> seenRows_;  // by contract code
};

}  // namespace zelvor::broker::kucoin
