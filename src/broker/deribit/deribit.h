// The Deribit connector: the venue connector for Deribit options on BTC and ETH and its
// perpetual futures, over the venue's HTTP API version 2 (every method a GET whose parameters
// travel in the query string, every answer a JSON-RPC envelope).
//
// This module holds the connector's construction, the life of its OAuth-style access token,
// the request transport with its failure classification, the market reads (tickers, instrument
// definitions, the options chain with its deltas, delivery prices), the checks that fit an
// order to an instrument, and the trading operations. Private methods carry a bearer token
// fetched with the client credentials; the token is reused until a minute before it expires
// and dropped as soon as the venue refuses it. The client id, the client secret and the tokens
// never appear in a failure text or a log line. Its HTTP client sits on the shared venue
// transport (so record and replay see its traffic) and refuses every redirect. The base URL is
// the venue's own host or a loopback endpoint, never any other host.
//
// Orders. Options are bought to open with a limit order only (a post-only one unless the caller
// asks for immediate-or-cancel), closed with an immediate-or-cancel limit at the touch, never
// protected by a venue-side stop, and have leverage 1. Perpetuals and futures take market or
// limit orders, close with a reduce-only market order, and are protected by reduce-only trigger
// orders on the mark price covering the whole position. The program's own triggers carry its
// "sl-" or "tp-" label; they are moved through the one stop-move engine (broker/stop_move.h)
// and swept by it once a full close leaves the position flat, and a trigger the user set is
// never touched.
// Every method is a GET, so the buy, sell and cancel requests are marked never to be resent by
// the transport, and whenever such a request may have reached the venue without a verdict
// coming back (lost answer, 5xx, unreadable answer) the failure wraps net::ErrOutcomeUnknown.
// An entry's client order id travels as the order's label, which the venue does not hold
// unique: a second order with the same label would be taken, so nothing here ever sends an
// order again after such a failure. The order is read back by its label instead
// (ClientOrderFinder): one order under the label is found; none listed cannot tell (the venue
// lists the labels of recent orders only), and several cannot tell which one the entry placed.
// The program's triggers go out labelled with the client order id the stop-move engine names, so
// that a trigger placed without a verdict is found again by it.
// Answers are read under a cap (8 MiB, 1 MiB for the token) that stops the read itself.
//
// Amounts are in the instrument's own unit; balances are in BTC (the settlement currency), not
// in USD: the account summary is read for BTC only.
//
// The connector factory keeps one connector per connection, credentials and endpoint in its
// Deribit session cache, so that the token and the instrument definitions serve every
// operation of the connection, not just one.
//
// Thread-safety: a connector may be used from any number of threads at once. `mu_` guards the
// token fields only; `refreshMu_` lets one token fetch run at a time (lock order: refreshMu_,
// then mu_); the instrument cache has its own reader/writer lock. Nothing else changes after
// construction apart from the two test setters.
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
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/types.h"
#include "net/client.h"
#include "options/chain.h"

namespace zelvor::broker::deribit {

// The venue's public API endpoints, live and test.
inline constexpr std::string_view kDeribitLiveBaseURL = "https://www.deribit.com";
inline constexpr std::string_view kDeribitTestBaseURL = "https://test.deribit.com";

// Failure classes, found anywhere in a wrapped chain with base::Is.
inline const base::Error ErrDeribitAuth = base::NewError("deribit authorization failed");
inline const base::Error ErrDeribitRateLimited = base::NewError("deribit rate limited");
inline const base::Error ErrDeribitSuspended = base::NewError("deribit account suspended");
inline const base::Error ErrDeribitTransient = base::NewError("deribit transient failure");
inline const base::Error ErrDeribitNoDeliveryPrice =
    base::NewError("deribit: no delivery price published for that date");

// The venue's API error codes that the connector tells apart.
inline constexpr int deribitCodeUnauthorized = 10004;
inline constexpr int deribitCodeAccountSuspended = 10005;
inline constexpr int deribitCodeInvalidToken = 13004;
inline constexpr int deribitCodeInsufficientScope = 13009;
// The codes the venue documents for a request whose fate it did not settle: "timed_out" (not
// processed while it was valid), "temporarily_unavailable" (the service did not answer in
// time), "internal_server_error", and JSON-RPC's own internal error. A buy, sell or cancel
// answered with one of them may have been carried out.
inline constexpr int deribitCodeTimedOut = 13888;
inline constexpr int deribitCodeTemporarilyUnavailable = 13028;
inline constexpr int deribitCodeInternalServerError = 11094;
inline constexpr int deribitCodeJSONRPCInternalError = -32603;
// Whether an API error code leaves the outcome of the request open.
bool deribitCodeOutcomeOpen(int code);

// Every buy and sell goes out with a "valid_until" this far ahead of the venue's clock: the
// matching engine starts on it only before then, and answers "timed_out" after. An order whose
// answer was lost can therefore land only within this span, which the read-back of a lost order
// outlasts, so that "no such order" at the end of that read-back is final: nothing can land after
// it has been given up (or after a close was taken as not done and sent again).
inline constexpr base::Duration kDeribitOrderValidFor = base::Second * 30;

// A token is treated as expired this long before its stated expiry.
inline constexpr base::Duration deribitTokenSkew = base::Second * 60;

class DeribitConnector;

// Changes a connector under construction.
using DeribitOptionFn = std::function<void(DeribitConnector&)>;

// Replaces the HTTP client when one is given (a client without a redirect policy of its own is
// given the refusal of every redirect).
DeribitOptionFn WithDeribitHTTPClient(std::shared_ptr<const net::Client> client);
// Sets the base URL when DeribitLoopbackBaseURL accepts the text; otherwise changes nothing.
DeribitOptionFn WithDeribitBaseURL(std::string url);
// The waits between the listings of a trigger move (tests pass one that never really waits).
DeribitOptionFn withDeribitSleep(base::SleepFunc sleep);

// The normalised URL (scheme://host[:port]/escaped/path, no trailing "/", no query or fragment)
// when the trimmed text is an http(s) URL without user information whose host is a literal
// loopback IP address; nullopt otherwise.
std::optional<std::string> DeribitLoopbackBaseURL(std::string_view text);
// True when the trimmed text without trailing "/" is the venue's live or test base URL,
// ignoring letter case.
bool isDeribitOwnHost(std::string_view text);

// Numbers as sent to the venue: 8 decimals, then trailing zeros and a trailing point removed.
std::string formatDeribitFloat(double v);
// A venue body quoted in a failure: trimmed, cut to its first 256 bytes plus "..." when longer.
std::string truncateForError(std::string_view body);

// The classifiers of a non-200 answer and of an API error object.
base::Error deribitHTTPError(int status, std::string_view body);
base::Error deribitAPIError(int code, std::string_view message);

std::shared_ptr<DeribitConnector> NewDeribitConnector(std::string clientID,
                                                      std::string clientSecret, bool testnet,
                                                      const std::vector<DeribitOptionFn>& options);

// ---- market data and order checks ----

// (best ask - best bid) / mark, or zero and false when any of the three is not above zero.
std::pair<double, bool> Spread(const DeribitTicker& t);

// From AbovePrice upward the tick is TickSize.
struct DeribitTickSizeStep {
  double AbovePrice = 0;
  double TickSize = 0;
};

// An instrument's definition as the venue gives it.
struct DeribitInstrumentSpec {
  std::string InstrumentName;  // empty: the venue returned no definition
  std::string Kind;            // "option" and "future" have their amount floored to a step
  double TickSize = 0;
  std::vector<DeribitTickSizeStep> TickSizeSteps;
  double MinTradeAmount = 0;  // the smallest amount, and the amount step
  double ContractSize = 0;
  bool IsActive = false;
  std::string SettlementPer;
  std::string QuoteCurrency;
  std::string BaseCurrency;
  std::string OptionType;
  double Strike = 0;
  std::int64_t ExpirationMilli = 0;

  // The tick that applies at a price: TickSize, or the step with the greatest AbovePrice at
  // most the price (the first of equals).
  double effectiveTickSize(double price) const;
};

// An entry whose best ask lies past the cap above the reference premium; found in a failure
// chain with base::As<EntryDriftError>.
struct EntryDriftError {
  double RefPremiumUSD = 0;
  double AskUSD = 0;
  double DriftPct = 0;
  double CapPct = 0;
  std::string Text() const;
};

// The limit price (coin) and drift (percent) of buying an option to open, or a failure: only a
// buy opens; the reference premium (USD) is converted to coin at the forward; the best ask is
// the limit unless it lies more than maxDriftPct above the reference (an EntryDriftError, with
// the drift still returned and the limit 0).
struct DeribitOpenLimit {
  double Limit = 0;
  double DriftPct = 0;
  base::Error Err;
};
DeribitOpenLimit DeribitOpenLimitPrice(const DeribitTicker* ticker, std::string_view side,
                                       double refPremiumUSD, double forward, double maxDriftPct);

// The amount floored to whole steps (8 decimals), unchanged when step or amount is not above 0.
double floorToStep(double amount, double step);

// The label sent with an order: the text trimmed and cut to its first 64 bytes.
std::string deribitLabel(std::string_view text);
// The venue's order state as an OrderStatus: filled, rejected, cancelled, else pending.
OrderStatus deribitOrderStatus(std::string_view state);
// Whether the state is one the venue documents ("open", "untriggered", "triggered", "filled",
// "rejected", "cancelled", any letter case). A read of one order, or a placement, answered in
// another state (or none) cannot tell what became of the order.
bool deribitOrderStateKnown(std::string_view state);

// Why a venue-side stop is refused on a symbol.
base::Error deribitNoStopErr(std::string_view symbol);

// The optional parts of an order.
struct deribitOrderOpts {
  bool ReduceOnly = false;
  bool PostOnly = false;
  bool RejectPostOnly = false;
  std::string TimeInForce;
  std::string Label;
};

// The factory's construction rule for "deribit": the plain or decrypted client credentials,
// the factory's shared client when it has one, a loopback base URL when the factory allows it
// (any other base URL but the venue's own is dropped with a log line).
base::Result<ConnectorPtr> CreateDeribitConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg);

class DeribitConnector : public BrokerConnector,
                         public DeribitMarketReader,
                         public PerpetualTrader,
                         public DeliveryPriceReader,
                         public ClientOrderFinder,
                         public NamedCloser,
                         public StopIDReporter,
                         public ProtectiveOrderVenue,
                         public OrderRecordReader,
                         public AccountTradeLister,
                         public OrderStepReader {
 public:
  // Query parameters of a venue method, by name.
  using Params = std::map<std::string, std::string>;
  // Decodes the raw "result" JSON into the caller's record.
  using ResultDecoder = std::function<base::Result<void>(std::string_view raw)>;

  std::string Name() const override { return "deribit"; }
  BrokerType Type() const override { return "deribit"; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return testnet_; }
  ConnectorCapabilities Capabilities() const override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // ---- account, positions and orders ----

  // The BTC account summary; amounts in BTC.
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // BTC rows, then ETH rows; one failed currency fails the whole list.
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id (its label).
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  // Moves the program's own triggers of a perpetual through the stop-move engine; the id of the
  // stop trigger resting afterwards. Options carry none (deribitNoStopErr).
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  // The trigger orders of a perpetual, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  bool TradesPerpetuals() const override { return true; }
  // The order placed under the client order id's label (an entry, a close or one of the
  // program's triggers), read from the labelled orders of the symbol's currency book. Never none:
  // the venue lists the labels of recent orders only, so an order it does not list may have
  // ended before; a failure also when it lists several (which one is this entry's cannot be
  // told) or cannot be read.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  // OrderRecordReader: an order's state by its id; by its label among the orders of the last 30
  // minutes; and its trades (by its id, or by its label among the instrument's trades since it
  // was sent), recent ones for a day and historical ones after that, for good.
  OrderRecordReads RecordReads() const override;
  base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                   const OrderRef& order) override;
  // AccountTradeLister: the instrument's trades of the account since a time, the recent read (a
  // day's) and the historical one (every older trade, kept for good) together, each paged to its
  // end. A failure when either read fails or cannot be paged past a millisecond that holds more
  // trades than one read gives.
  base::Result<std::vector<AccountTrade>> AccountTradesSince(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             base::Time since) override;
  // OrderStepReader: the instrument's amount step where its amounts are floored to one (a future
  // or an option: its least trade amount); empty otherwise.
  base::Result<std::string> OrderQuantityStep(const base::Context& ctx,
                                              const std::string& symbol) override;

  // ---- market data ----

  // Fails when mark, best bid and best ask are all zero.
  base::Result<DeribitTicker> GetTicker(const base::Context& ctx,
                                        const std::string& instrument) override;
  // Cached per connector by the name as spelled.
  base::Result<DeribitInstrumentSpec> GetInstrument(const base::Context& ctx,
                                                    const std::string& instrument);
  // Forgets every cached definition.
  void resetInstrumentCache();
  // The chain of BTC or ETH with forward deltas at the venue clock; all or nothing.
  base::Result<options::Chain> GetOptionsChain(const base::Context& ctx,
                                               const std::string& currency) override;
  // The amount and price to send after the instrument's checks (amount floored to the step,
  // price rounded to the tick); unchecked when the definition cannot be read.
  struct checkedOrder {
    double Amount = 0;
    std::optional<double> Price;
  };
  base::Result<checkedOrder> validateAgainstSpec(const base::Context& ctx,
                                                 const std::string& instrument, double amount,
                                                 std::optional<double> price);

  // The venue's delivery price of an index (trimmed, lower-cased) on date's UTC day, among its
  // 50 newest delivery prices. A public read: a connector without credentials serves it. A day
  // not listed yet, or listed at 0, fails with ErrDeribitNoDeliveryPrice.
  base::Result<double> GetDeliveryPrice(const base::Context& ctx, std::string_view index_name,
                                        base::Time date) override;

  // For drivers that point a connector at a local copy of the venue.
  void SetBaseURLForTest(std::string url);
  void SetTokenForTest(std::string token);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& settlementCurrency() const { return settlementCurrency_; }

  // One venue method, repeated once with a fresh token when a private method fails with an
  // authorization failure. `dst` may be empty when the result is ignored.
  base::Result<void> call(const base::Context& ctx, std::string_view path, const Params& params,
                          bool isPrivate, const ResultDecoder& dst);
  // One attempt of a venue method.
  base::Result<void> callOnce(const base::Context& ctx, std::string_view path, const Params& params,
                              bool isPrivate, const ResultDecoder& dst);
  // A valid access token, fetched when none is cached.
  base::Result<std::string> token(const base::Context& ctx);
  // The cached token when it is still valid past the skew.
  std::optional<std::string> cachedToken();
  void invalidateToken();

 private:
  friend std::shared_ptr<DeribitConnector> NewDeribitConnector(std::string, std::string, bool,
                                                               const std::vector<DeribitOptionFn>&);
  friend DeribitOptionFn WithDeribitHTTPClient(std::shared_ptr<const net::Client>);
  friend DeribitOptionFn WithDeribitBaseURL(std::string);
  friend DeribitOptionFn withDeribitSleep(base::SleepFunc);
  friend class deribitTriggers;
  DeribitConnector() = default;

  base::Result<std::string> fetchToken(const base::Context& ctx);

  base::Result<OrderResult> placeRaw(const base::Context& ctx, const std::string& instrument,
                                     const std::string& side, const std::string& type,
                                     double amount, std::optional<double> price,
                                     const deribitOrderOpts& opts);
  // Arms one reduce-only trigger of the program, labelled clientID (empty: a new "sl-" or "tp-"
  // mark), of size (floored to the instrument's step) when above 0, else of the whole position;
  // its id.
  base::Result<std::string> placeConditional(const base::Context& ctx, const std::string& symbol,
                                             const std::string& orderType, double triggerPrice,
                                             const std::string& clientID = "", double size = 0);
  // After a full close: the program's own triggers closing closeSide, once the position is flat.
  void cancelPerpetualTriggersIfFlat(const base::Context& ctx, const std::string& symbol,
                                     const std::string& closeSide);

  std::string clientID_;
  std::string clientSecret_;
  std::string baseURL_;
  bool testnet_ = false;
  std::shared_ptr<const net::Client> client_;
  std::mutex mu_;  // guards accessToken_ and tokenExp_
  std::string accessToken_;
  base::Time tokenExp_;
  std::mutex refreshMu_;  // held while a new token is fetched
  std::string settlementCurrency_ = "BTC";
  std::shared_mutex instrumentsMu_;  // guards instruments_
  std::map<std::string, DeribitInstrumentSpec> instruments_;
  base::SleepFunc sleep_;  // null: base::SleepFor
};

}  // namespace zelvor::broker::deribit
