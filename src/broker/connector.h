// The contract every venue connector, simulated connector, the paper connector and every
// decorator meets, and the optional abilities a connector may offer.
//
// Optional abilities are small interfaces asked at run time with dynamic_cast on
// Unwrapped(connector), never on a decorator. Connectors are shared (std::shared_ptr) and
// may be called from several threads at once: each guards its own mutable state.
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
#include "base/time.h"
#include "broker/types.h"
#include "options/chain.h"

namespace zelvor::broker {

// A close or reduce-only order found no position to act on. Callers test for it by identity
// anywhere in a wrapped chain; connectors wrap it with the symbol ("%w: %s").
inline const base::Error ErrNothingToReduce = base::NewError("broker: no position to reduce");
// A close of less than the whole position on a venue whose close always flattens it.
inline const base::Error ErrPartialCloseUnsupported =
    base::NewError("broker: partial close unsupported");

class BrokerConnector {
 public:
  virtual ~BrokerConnector() = default;

  virtual base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) = 0;
  // Fixed per connector and its settings; never reaches the venue.
  virtual ConnectorCapabilities Capabilities() const = 0;
  // No quantity closes the whole position of the symbol.
  virtual base::Result<OrderResult> ClosePosition(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  std::optional<double> quantity) = 0;
  virtual base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) = 0;
  virtual base::Result<AccountBalance> GetBalance(const base::Context& ctx) = 0;
  virtual base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) = 0;
  virtual base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) = 0;
  virtual base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                           const std::string& order_id) = 0;
  // No open position is an empty optional, not a failure.
  virtual base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol) = 0;
  virtual base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) = 0;
  // True for the simulated connectors only.
  virtual bool IsMock() const = 0;
  virtual bool IsTestnet() const = 0;
  // Take-profit first, stop-loss second; either may be absent.
  virtual base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                        std::optional<double> take_profit,
                                        std::optional<double> stop_loss) = 0;
  // The broker type id ("binance", "paper", ...); decorators forward it.
  virtual std::string Name() const = 0;
  virtual base::Result<void> Ping(const base::Context& ctx) = 0;
  virtual base::Result<OrderResult> PlaceOrder(const base::Context& ctx,
                                               const OrderRequest& req) = 0;
  virtual base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                         double leverage) = 0;
  virtual base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                         double price) = 0;
  virtual base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                           double price) = 0;
  virtual BrokerType Type() const = 0;
  virtual base::Result<void> ValidateCredentials(const base::Context& ctx) = 0;
};

using ConnectorPtr = std::shared_ptr<BrokerConnector>;

// Offered by decorators: the connector they wrap.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ConnectorPtr Unwrap() const = 0;
};

// Peels decorators off a connector, at most 8 layers, and returns the innermost connector
// reached (the input itself when it is not a decorator).
ConnectorPtr Unwrapped(const ConnectorPtr& c);

// Asks the unwrapped connector for an optional ability; null when it lacks it. The returned
// pointer shares ownership with the connector.
template <class Capability>
std::shared_ptr<Capability> As(const ConnectorPtr& c) {
  return std::dynamic_pointer_cast<Capability>(Unwrapped(c));
}

// Protection failures that venue connectors return and callers find anywhere in a chain.
// A venue reports that no stop is resting (the app's record of one is stale).
inline const base::Error ErrProtectionLost = base::NewError("no stop is resting at the venue");
// A spot book whose account view cannot see positions cannot hold a stop-loss sell and a
// take-profit sell against the same coins, so only the stop rests there.
inline const base::Error ErrBlindVenueTakeProfitSkipped = base::NewError(
    "take-profit not rested at the venue: a blind-feed spot book cannot hold a stop-loss sell "
    "and a take-profit sell against the same coins; the local engine enforces the take-profit");
// A spot book whose account view cannot see positions cannot size a protective order itself.
inline const base::Error ErrBlindVenueSizeRequired = base::NewError(
    "this venue cannot see its own position, so a protective order needs the size from the "
    "caller (see broker.SizedProtector)");
// A spot-margin entry's leverage differs from the leverage of coins already owed or of a
// position already open; nothing was sent.
inline const base::Error ErrLeverageMismatch =
    base::NewError("leverage does not match the open position");

class SizedProtector {
 public:
  virtual ~SizedProtector() = default;
  // Places a stop for the given quantity; returns the stop order's id.
  virtual base::Result<std::string> SetStopLossSized(const base::Context& ctx,
                                                     const std::string& symbol, double stop_price,
                                                     double quantity) = 0;
};

class StopIDReporter {
 public:
  virtual ~StopIDReporter() = default;
  // As ModifyTPSL; returns the id of the resting stop. A failed move says in its failure which
  // stop rests afterwards (a StopMoveFailure, found with base::As).
  virtual base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::optional<double> take_profit,
                                                        std::optional<double> stop_loss) = 0;
};

// The detail a failed stop move carries (found with base::As anywhere in its chain): the
// program's own stop resting at the venue after it, so that a caller records the stop that
// is there (a re-armed one, the old one still standing, or none) and not the one it asked for.
struct StopMoveFailure {
  std::string text;  // the failure's text
  // False when the move failed before it learnt anything of the venue's orders: nothing was
  // changed, and the caller's own record of its stop still holds.
  bool known = false;
  // The stop resting now; empty when none is, or none can be vouched for. Beside
  // ErrProtectionLost, a stop of ours that may still rest though the move could not confirm it:
  // the caller keeps its id, to cancel it later, but claims no stop at the venue.
  std::string stopID;
  double stopLevel = 0;

  std::string Text() const { return text; }
};

// A position list the connector could not read whole: a row it could not turn into a position
// (its contract's details could not be read, its instrument is not tradable now). GetPositions
// fails with it (found with base::As) rather than answer a list that leaves the row out, which
// every reader of a leg's size would take for "flat"; a caller unaware of it takes the whole list
// for unknown. A caller asking about one symbol may use the rows read when none of the rows left
// out is of that symbol (PositionsFor).
struct UnreadPositionRows {
  std::string text;
  std::vector<Position> read;  // the positions it could read
  // The symbols of the rows it could not, as the program names them; an empty one when the
  // connector could not name a row's symbol either (then no symbol is known to be left out).
  std::vector<std::string> unread;

  std::string Text() const { return text; }
};

// The failure of a position list of venue that read the positions read and could not read the
// rows unread (symbol, why), each why given in the text.
base::Error NewUnreadPositionRows(std::string_view venue, std::vector<Position> read,
                                  const std::vector<std::pair<std::string, base::Error>>& unread);

// A position's size as a venue writes it: the number, or none when the text is not a finite
// number (the row's size cannot be read then, which is not a size of 0).
std::optional<double> PositionSizeOf(std::string_view text);

// The positions of listed that answer for symbol: the list when it was read whole; the rows read
// when the list left out only rows of other symbols (UnreadPositionRows); otherwise listed's
// failure. Symbols compare by their letters and digits, upper-cased, or by SameSymbol on c.
base::Result<std::vector<Position>> PositionsFor(const base::Result<std::vector<Position>>& listed,
                                                 const ConnectorPtr& c, const std::string& symbol);

class StopMoveVenue;

// Offered by every connector that rests protective orders of its own at the venue: its
// listing, cancel and placement of one symbol's protective orders, for the one stop-move
// engine (broker/stop_move.h) that moves and sweeps them. A symbol the venue cannot name fails.
// The view refers to its connector and must not outlive it.
class ProtectiveOrderVenue {
 public:
  virtual ~ProtectiveOrderVenue() = default;
  virtual base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(
      const std::string& symbol) = 0;
};

// Offered by a connector whose venue names the account a key trades: AccountID is the venue's id
// of that account, which tells two connections of one account apart from two accounts; a failure
// means the venue could not say.
class AccountIdentity {
 public:
  virtual ~AccountIdentity() = default;
  virtual base::Result<std::string> AccountID(const base::Context& ctx) = 0;
};

// Offered by a connector whose venue holds one position per market and side for a whole account
// and keeps that position's stop-loss and take-profit on the position itself, one pair for all of
// it: two connections of one account cannot keep their stops apart there, and a second
// connection's entry on a leg the first holds would move the first one's stop.
class AccountWideProtection : public AccountIdentity {};

class PositionFeedScope {
 public:
  virtual ~PositionFeedScope() = default;
  // False on a spot account view that cannot see a position of the symbol.
  virtual bool SeesOpenPosition(const std::string& symbol) const = 0;
};

// Whether the account can hold a short of a symbol: borrow the coin, sell it, and buy it back to
// close. An account that holds coins only (spot cash, or margin whose sells do not borrow)
// cannot: a "short" entry there sells coins the user holds, and its close sells again. Connectors
// that do not offer this ability can hold a short.
class ShortHolder {
 public:
  virtual ~ShortHolder() = default;
  virtual bool CanHoldShort(const std::string& symbol) const = 0;
};

// The refusal, before anything is sent, of an entry that would open a short where none can be
// held.
inline const base::Error ErrCannotHoldShort =
    base::NewError("this connection cannot open a short: it would sell coins you hold");

// Whether the connector, asked unwrapped, can hold a short of symbol.
bool CanHoldShort(const ConnectorPtr& c, const std::string& symbol);

// The step the quantities of orders on symbol land on at the venue (QuantityStepReader, else
// OrderStepReader): 0 when the connector does not say, or its answer does not read.
double OrderStepOf(const base::Context& ctx, const ConnectorPtr& c, const std::string& symbol);

class SymbolOrderCanceller {
 public:
  virtual ~SymbolOrderCanceller() = default;
  virtual base::Result<void> CancelOrderForSymbol(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  const std::string& order_id) = 0;
};
// The same ability under the second name some callers use.
using SymbolScopedCanceler = SymbolOrderCanceller;

class SymbolOpenOrderLister {
 public:
  virtual ~SymbolOpenOrderLister() = default;
  virtual base::Result<std::vector<Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                               const std::string& symbol) = 0;
};

// Reads one order's state on a venue that finds an order only by its symbol and id (its
// GetOrderStatus, given the id alone, cannot).
class SymbolOrderStatusReader {
 public:
  virtual ~SymbolOrderStatusReader() = default;
  virtual base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(
      const base::Context& ctx, const std::string& symbol, const std::string& order_id) = 0;
};

// Offered by a connector whose protective orders are orders of their own kind, apart from its plain
// orders and numbered apart from them (MEXC's stop orders): one of them read by its id, as a
// status in the connector's words ("pending" while it waits to trigger, "filled" once what it sent
// filled, "cancelled" or "rejected" when it ended so).
// placed_since: the earliest the order may have been placed (the opening of the position it
// protects, as the caller recorded it); the zero time when not known.
class ProtectiveOrderReader {
 public:
  virtual ~ProtectiveOrderReader() = default;
  virtual base::Result<ExchangeOrderStatus> ProtectiveOrderState(const base::Context& ctx,
                                                                 const std::string& symbol,
                                                                 const std::string& order_id,
                                                                 base::Time placed_since) = 0;
};

class LeverageOptionsProvider {
 public:
  virtual ~LeverageOptionsProvider() = default;
  virtual base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                            const std::string& symbol) = 0;
};

class PerpetualTrader {
 public:
  virtual ~PerpetualTrader() = default;
  virtual bool TradesPerpetuals() const = 0;
};

class OptionsChainSource {
 public:
  virtual ~OptionsChainSource() = default;
  virtual base::Result<options::Chain> GetOptionsChain(const base::Context& ctx,
                                                       const std::string& currency) = 0;
};

class DeribitMarketReader : public virtual OptionsChainSource {
 public:
  virtual base::Result<DeribitTicker> GetTicker(const base::Context& ctx,
                                                const std::string& instrument) = 0;
};

// A venue's delivery price of an index (such as "btc_usd") on the UTC calendar day of date:
// what a cash-settled option is settled at.
class DeliveryPriceReader {
 public:
  virtual ~DeliveryPriceReader() = default;
  virtual base::Result<double> GetDeliveryPrice(const base::Context& ctx,
                                                std::string_view index_name, base::Time date) = 0;
};

// A price of a symbol (a connector's own ticker, an order book's mid, the cloud's price).
class TickerProvider {
 public:
  virtual ~TickerProvider() = default;
  virtual base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) = 0;
};

class PositionIDCloser {
 public:
  virtual ~PositionIDCloser() = default;
  virtual base::Result<OrderResult> ClosePositionByID(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      const std::string& position_id,
                                                      std::optional<double> quantity) = 0;
};

class PositionPropagationAllowance {
 public:
  virtual ~PositionPropagationAllowance() = default;
  struct Allowance {
    int attempts = 0;
    base::Duration pause;
  };
  // How long a new position may take before the venue shows it. (C++ cannot name a method
  // after its class, hence the shorter name.)
  virtual Allowance PropagationAllowance() const = 0;
};

// Offered by a connector that reads several spellings as one market ("BTC/USDT", "btc-usdt",
// "BTCUSDT"; an alias and the venue's own instrument name): the one name it gives that market, the
// name its position and order reads report it under, the same for every spelling of it. A symbol
// it does not read as a market comes back trimmed and in capitals. Never reaches the venue.
class SymbolCanonicalizer {
 public:
  virtual ~SymbolCanonicalizer() = default;
  virtual std::string CanonicalSymbol(const std::string& symbol) const = 0;
};

// Offered by a connector that lists positions under instrument names of its own: whether it can
// name, without asking the venue, the instrument under which the venue lists a position of
// symbol. A leg of a symbol it cannot name cannot be read from its position list: its size is
// "cannot tell", never flat.
class SymbolMapReporter {
 public:
  virtual ~SymbolMapReporter() = default;
  virtual bool MapsSymbol(const std::string& symbol) const = 0;
};

// Offered by a connector that lists positions under a name only the venue can map a symbol to
// (IG: the epic a market search finds for a symbol outside its alias table): the venue's name of
// the symbol, asked of the venue when the connector does not know it yet. CanonicalSymbol and
// MapsSymbol know it from then on. A failure means the venue could not say, so no listed position
// can be told to be the symbol's or not.
class SymbolResolver {
 public:
  virtual ~SymbolResolver() = default;
  virtual base::Result<std::string> ResolveSymbol(const base::Context& ctx,
                                                  const std::string& symbol) = 0;
};

// Closes one side of a symbol on a connector that holds both sides at once (hedge mode). No
// quantity closes the whole leg.
class LegCloser {
 public:
  virtual ~LegCloser() = default;
  virtual base::Result<OrderResult> ClosePositionLeg(const base::Context& ctx,
                                                     const std::string& symbol,
                                                     const PositionSide& side,
                                                     std::optional<double> quantity) = 0;
};

class TradeHistoryProvider {
 public:
  virtual ~TradeHistoryProvider() = default;
  virtual base::Result<TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                        base::Time since) = 0;
};

// Finds an entry the app may have placed, by the client order id it carried. After an order
// whose outcome is unknown (net::ErrOutcomeUnknown) the caller asks this instead of placing
// the order again: a venue refuses a repeated client order id only while the first order is
// open, and a filled market order no longer is.
class ClientOrderFinder {
 public:
  virtual ~ClientOrderFinder() = default;
  // The venue's state of the order placed under client_order_id on symbol; none when the venue
  // surely holds no such order (it never arrived); a failure when the venue could not tell.
  virtual base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) = 0;
};

// The venue answered the look-up by client order id, but its reads do not reach every order it
// may have taken under that id (labels of recent orders only, an order readable for a few seconds
// after it ends, a list of the last day, a deal confirmation kept for a while): it cannot say that
// it holds none, and asking again will not make it. Wrapped in a FindOrderByClientID failure, it
// tells a caller that waiting for the venue's word is no use: the answer counts as the venue's,
// and is never a "none". The order's other records (its fills, where the connector reads them:
// FindOrderRecord) and a complete listing of resting orders are all that can still tell; the
// account's totals (the leg, the holding) never do. A look-up that got no answer at all (a
// time-out, a 5xx) never wraps it.
inline const base::Error ErrCannotSayNone = base::NewError(
    "the venue's reads by id do not reach every order it may have taken, so it cannot say it "
    "holds none");

// Wrapped beside ErrCannotSayNone in a failure to read one of the program's stops or
// take-profits by its id: the venue's complete listing of the orders that still work shows it no
// more, so it can sell nothing from now on, though what it did cannot be read.
inline const base::Error ErrNoLongerWorks =
    base::NewError("the venue lists it no more among the orders that still work");

// The venue answered the look-up by client order id and shows no order under it, but a list it
// reads lags behind an order that ended a moment ago (Bybit's past orders "may delay"): the order
// went out too recently for that to be a "none". Wrapped in a FindOrderByClientID failure; the
// text names the time from which it may be asked again. The caller asks again on a later pass
// rather than waiting now: no connector sleeps out the lag inside a look-up, which runs while a
// road holds the twin lock.
inline const base::Error ErrNoneNotYet = base::NewError(
    "the venue's lists lag behind an order that just ended, so it cannot say yet that it holds "
    "none");

// Offered by a connector whose look-up by client order id reaches back over a bounded span of
// time only, so that it can answer that the venue never took an order only when it knows the
// order was sent within that span: the same look-up, told when the caller sent it (the caller's
// own record, which outlives the connector and a restart). The id of an entry carries no time.
class SentOrderFinder {
 public:
  virtual ~SentOrderFinder() = default;
  virtual base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientIDSentAt(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      base::Time sent_at) = 0;
};

// When this process sent orders, by client order id: what a connector whose reads by id cover a
// bounded span of time remembers of the orders it sent itself. Kept for the last few thousand
// orders; thread-safe.
class SentOrderTimes {
 public:
  void Note(const std::string& client_order_id);
  std::optional<base::Time> Of(const std::string& client_order_id) const;

 private:
  mutable std::mutex mu_;  // guards at_
  std::map<std::string, base::Time> at_;
};

// ---- what one order did, from its own record ----

// How far back one of a venue's reads of an order reaches, as the venue documents it. The read
// answers "none" (no such order, nothing filled) only of an order within its reach; of an order
// beyond it, it cannot tell.
struct ReadReach {
  bool offered = false;  // the connector makes this read
  // How long after the order was sent the venue still answers for it; zero: as long as the
  // account lasts.
  base::Duration span;
  // The read lists only the account's latest records, this many at most; 0: not bounded so. A
  // list that comes back this long reaches no further back than its oldest record.
  int latest = 0;
  // The venue's own words for the bound, for the texts that say why a read cannot tell.
  std::string_view bound;

  // Whether the read reaches an order sent at sent, asked at now. An order whose sending time is
  // not known is reached only by a read whose span is unbounded.
  bool Reaches(std::optional<base::Time> sent, base::Time now) const;
};

// The reads by which a connector answers what one of its orders did, each with its reach: the
// order's state by its venue id and by the client order id it went out under, and its fills in
// the venue's trade history by either. Declared once per connector (OrderRecordReader); the roads
// that ask what a stop or an order did read it there. A read not offered is never asked.
struct OrderRecordReads {
  ReadReach stateByID;
  ReadReach stateByClientID;
  ReadReach fillsByID;
  ReadReach fillsByClientID;
};

// One order as a read of its own record names it: its venue id when known, else the client order
// id it went out under, with when it was sent when the caller knows (else the stamp the id
// carries, ClientOrderIDTime).
struct OrderRef {
  std::string ID;
  std::string ClientID;
  std::optional<base::Time> SentAt;
};

// What the venue's trade history holds of one order.
struct OrderFills {
  std::string OrderID;  // the venue's id of the order they are of; empty when they name none
  double Quantity = 0;  // what it filled; 0: nothing
  double AvgPrice = 0;  // of what it filled; 0 when the venue gives no price
};

// Offered by a connector that declares the reads of its orders' own records (OrderRecordReads)
// and reads an order's fills from the venue's trade history.
class OrderRecordReader {
 public:
  virtual ~OrderRecordReader() = default;
  virtual OrderRecordReads RecordReads() const = 0;
  // The order's fills: by its venue id where the fills by id are offered and it has one, else by
  // its client order id. Nothing filled (Quantity 0) comes only from a read that reaches the
  // order; one beyond the read's reach fails wrapping ErrCannotSayNone, and a read that got no
  // answer fails without it.
  virtual base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                           const OrderRef& order) = 0;
};

// The reads the connector declares, asked unwrapped; nothing offered when it declares none.
OrderRecordReads RecordReadsOf(const ConnectorPtr& c);

// The failure of a read that found nothing of an order beyond its reach: "<venue>: <what> finds
// no record of order <id>, and it reaches <bound>: the order <was sent ...>, so whether ... cannot
// be told", wrapping ErrCannotSayNone.
base::Error BeyondReach(std::string_view venue, std::string_view what, std::string_view id,
                        const ReadReach& reach, std::optional<base::Time> sent);

// A "none" of a look-up by client order id of the order ref, kept only where the read (reach)
// reaches it: when ref.SentAt, else the stamp of its id, says it was sent within the read's span;
// beyond that, BeyondReach. Every other answer passes unchanged.
base::Result<std::optional<ExchangeOrderStatus>> NoneWithin(
    const ReadReach& reach, std::string_view venue, const OrderRef& ref,
    base::Result<std::optional<ExchangeOrderStatus>> found);
// The same with the read by client order id c declares (none declared: the answer unchanged).
base::Result<std::optional<ExchangeOrderStatus>> NoneWithinReach(
    const ConnectorPtr& c, std::string_view venue, const OrderRef& ref,
    base::Result<std::optional<ExchangeOrderStatus>> found);

// What one of this program's orders did, asked of c by the client order id it went out under:
// the connector's look-up by that id (told when it was sent, where it can be), its "none" kept
// only within the read's reach (NoneWithinReach); where that read cannot say (ErrCannotSayNone),
// the order's fills by its client order id, where c declares that read: fills found are an order
// that ended having filled that much (Status "filled", FilledQty, AvgPrice, Quantity 0: what it
// asked for is not told); none within their reach is none. Otherwise the look-up's answer.
base::Result<std::optional<ExchangeOrderStatus>> FindOrderRecord(const base::Context& ctx,
                                                                 const ConnectorPtr& c,
                                                                 const std::string& symbol,
                                                                 const OrderRef& ref);

// Offered by a connector whose venue keeps a position's stop-loss and take-profit on the position
// itself, no order of their own resting until one triggers: the order the venue sent when one of
// them triggered, read from its orders since since (their own record: what it filled, at what
// average price, and whether it was the take-profit); none when the orders of that span, which
// the venue keeps for a bounded time, show none (a read beyond that fails wrapping
// ErrCannotSayNone).
struct PositionLevelFill {
  OrderFills fills;
  bool takeProfit = false;
};
class PositionLevelReader {
 public:
  virtual ~PositionLevelReader() = default;
  // side is the position's, "long" or "short".
  virtual base::Result<std::optional<PositionLevelFill>> PositionLevelFillSince(
      const base::Context& ctx, const std::string& symbol, const std::string& side,
      base::Time since) = 0;
};

// Offered by a connector that can send its close under the caller's client order id: the close
// ClosePosition would send (no quantity: the whole position, where the venue shows one), named,
// so that ClientOrderFinder finds it again after its answer was lost or the app stopped. An empty
// id sends it as ClosePosition does. A close split into several orders (a retry for the fee the
// venue took in the coin) sends each under the same id, one after the other was refused.
class NamedCloser {
 public:
  virtual ~NamedCloser() = default;
  virtual base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx,
                                                       const std::string& symbol,
                                                       std::optional<double> quantity,
                                                       const std::string& client_order_id) = 0;
};

// The same for one side of a symbol on a connector that holds both sides at once (LegCloser).
class NamedLegCloser {
 public:
  virtual ~NamedLegCloser() = default;
  virtual base::Result<OrderResult> ClosePositionLegNamed(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          const PositionSide& side,
                                                          std::optional<double> quantity,
                                                          const std::string& client_order_id) = 0;
};

// Offered by a venue connector that sizes orders in whole steps of an instrument (contracts of
// a multiplier, lots of contracts) and refuses a quantity between two steps: the base-unit
// quantity of one step on symbol, as exact decimal text. A size computed above the connector (a
// percent- or risk-sized signal) is floored to it before the order, so that it lands on a whole
// number of steps instead of being refused.
class QuantityStepReader {
 public:
  virtual ~QuantityStepReader() = default;
  virtual base::Result<std::string> QuantityStep(const base::Context& ctx,
                                                 const std::string& symbol) = 0;
};

// Offered by a venue connector that floors an order's quantity to a step of the instrument itself
// before it goes out (the caller's size is not refused between two steps): that step, in the
// quantity's own units, as exact decimal text; empty when it is not known. An order of a quantity
// carries at most that quantity floored to it.
class OrderStepReader {
 public:
  virtual ~OrderStepReader() = default;
  virtual base::Result<std::string> OrderQuantityStep(const base::Context& ctx,
                                                      const std::string& symbol) = 0;
};

// Offered by a venue connector that knows the smallest quantity one order of an instrument may
// carry: as exact decimal text, in the quantity's own units. What is held below it cannot be
// closed, nor its stop placed, by an order of this app.
class MinimumQuantityReader {
 public:
  virtual ~MinimumQuantityReader() = default;
  virtual base::Result<std::string> MinimumQuantity(const base::Context& ctx,
                                                    const std::string& symbol) = 0;
};

// One trade of the account on a market as the venue lists it: when it was made, and how it moved
// the account's one position of the market (bought: above 0).
struct AccountTrade {
  base::Time At;
  double Signed = 0;
  std::string OrderID;  // the venue's id of the order that made it, where the list names it
};

// Offered by a venue connector that lists every trade of the account on a market (the user's
// own, every connection's, this app's), oldest first, so that what the account held at each
// moment since can be told from what it holds now. A failure when the venue did not answer, or
// when its list does not reach back to since: cannot tell.
class AccountTradeLister {
 public:
  virtual ~AccountTradeLister() = default;
  virtual base::Result<std::vector<AccountTrade>> AccountTradesSince(const base::Context& ctx,
                                                                     const std::string& symbol,
                                                                     base::Time since) = 0;
};

// Offered by a venue connector whose orders of an instrument must each be worth at least some
// value (a minimum notional) in the instrument's quote currency, sells included: as exact decimal
// text, empty when the venue sets none. What is held below it, at the price it would sell at,
// cannot be sold by an order of this app.
class MinimumValueReader {
 public:
  virtual ~MinimumValueReader() = default;
  virtual base::Result<std::string> MinimumOrderValue(const base::Context& ctx,
                                                      const std::string& symbol) = 0;
};

// Offered by a venue connector whose credentials are best tested by opening a session (the
// Hydra web session) rather than by ValidateCredentials.
class SessionProber {
 public:
  virtual ~SessionProber() = default;
  virtual base::Result<void> ProbeSession(const base::Context& ctx) = 0;
};

// Gives the settings and credentials of a connection (implemented by the vault).
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual base::Result<ConnectionConfig> ConnectionConfigFor(const base::Context& ctx,
                                                             const std::string& venue) = 0;
};

// The paper account registry hands the factory a paper connector per connection.
using PaperConnectorProvider =
    std::function<ConnectorPtr(const std::string& connection_id, bool testnet)>;

// Whether two symbols name one instrument on the connector: equal texts, or equal canonical
// forms on a venue that canonicalises symbols. Never reaches the venue.
bool SameSymbol(const ConnectorPtr& c, const std::string& a, const std::string& b);

// The one name of the market symbol names on the connector, as this app books a leg of it: the
// connector's canonical form where it reads several spellings as one market
// (SymbolCanonicalizer: "BTC/USDT", "btc-usdt" and "BTCUSDT" alike), else the symbol trimmed and
// in capitals, as every venue names its markets. Never reaches the venue.
std::string MarketName(const ConnectorPtr& c, std::string_view symbol);

// The symbol trimmed and in capitals with every character of separators left out ("BTC/USDT" and
// "btc-usdt" give BTCUSDT for "/-"): how a venue whose market names hold none of those characters
// reads a spelling that does.
std::string JoinedSymbol(std::string_view symbol, std::string_view separators);
// As JoinedSymbol with "/" and " ", and a "-" left out too where it only parts a pair's base from
// its quote ("BTC-USDT" is BTCUSDT): one followed by a digit dates a contract and stays
// ("BTCUSDT-27DEC24", "BTC-27DEC24-60000-C").
std::string JoinedPairSymbol(std::string_view symbol);

// The venue's name of symbol on a connector that resolves symbols through the venue
// (SymbolResolver), else the symbol itself. Run it before matching listed positions with
// SameSymbol: a symbol the connector has not resolved yet matches nothing there.
base::Result<std::string> ResolveSymbol(const base::Context& ctx, const ConnectorPtr& c,
                                        const std::string& symbol);

}  // namespace zelvor::broker
