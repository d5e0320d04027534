// What the poller, the manual operations, the control API and the relay ask of one
// connection: place an entry, protect it, close it, and price it (Executor), with the records
// these operations exchange and the optional abilities an executor may offer on top.
//
// Optional abilities are small interfaces asked at run time with dynamic_cast on the
// executor. KernelExecutor (kernel.h), which trades a venue account, offers every one of them,
// answered from the venue; the webhook executor offers none, and callers fall back to their
// documented defaults where an executor lacks one.
//
// Order here is the entry handed to an executor, not the resting-order row broker::Order.
//
// Thread-safety: the records are plain values. Executors may be called from any thread;
// callers that place or close orders serialise them per position (the poller's twin lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/liquidity/book.h"
#include "broker/types.h"
#include "execution/lifecycle.h"

namespace zelvor::broker::liquidity {
class Gate;
}  // namespace zelvor::broker::liquidity

namespace zelvor::exec {

// Whose protective orders a call may touch and the client order ids of those it places
// (broker::StopNames): chosen and written down by the caller before the call.
using StopNames = broker::StopNames;

// The entry handed to Execute.
struct Order {
  std::string Symbol;
  std::string Side;  // "buy", "sell", "long", "short", ...
  double Quantity = 0;
  // The limit price of a limit order; for other orders the reference price of the notional cap.
  std::optional<double> Price;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  // "limit" (trimmed, any case) makes a limit order; anything else a market order, except
  // that an order with an option type is always a limit order.
  std::string OrderType;
  std::optional<double> Leverage;  // per-order leverage the user asked for
  std::string OpposingSideMode;
  std::string OpposingSideReadErrorMode;
  // What of a held opposite position is this app's own (broker::OrderRequest's); not recorded.
  std::optional<double> OpposingOwnShare;
  std::string OptionType;  // "call", "put" or empty
  std::optional<double> Strike;
  std::optional<base::Time> ExpiryDate;
  double ContractSize = 0;
  std::string TimeInForce;
  // For an option: the underlying's forward price that turns the premium into USD.
  double PremiumForward = 0;
  double MaxNotionalUSD = 0;  // <= 0: no cap
  // Sent with the order where the venue takes one, so that the order can be looked up after an
  // answer was lost (EntryFinder) and a venue that saw it already refuses a copy. Each try of an
  // entry carries an id of its own (the first try of a signal the signal's own, later tries the
  // signal's and the try's), which the order's intent keeps for a read-back after a restart.
  std::string ClientOrderID;
  // The client order id the opposing-side rule's close of a held opposite position goes out
  // under, where the venue nets the entry against it: chosen and written down with the entry's
  // record like ClientOrderID, and read back on its own (OpposingCloseFinder).
  std::string OpposingCloseClientOrderID;
  // Called by the opposing-side rule just before each order it sends in place of the entry
  // (broker::OrderRequest::BeforeOpposingLeg): the caller writes down which may now be out.
  std::function<base::Result<void>(const std::optional<broker::OpposingClose>&)> BeforeOpposingLeg;
  // When this try was recorded as going out (its intent's time); zero when not known. A
  // read-back takes an order found under the id that the venue ended, created well before this
  // try, for an earlier try's (ErrEarlierTryOrder).
  base::Time SentAt;
  // Called just before the order itself goes out, after every read and check that comes first:
  // its caller writes down that the order may now be at the venue. A failure sends nothing.
  // Empty: nothing to note.
  std::function<base::Result<void>()> BeforeSend;
  // An entry: called once it filled, just before its stop and take-profit go out under
  // ProtectionNames: its caller writes down that they may now be at the venue. A failure places
  // neither (the entry stands, unprotected). Empty: nothing to note.
  std::function<base::Result<void>()> BeforeProtect;
  // The connection the entry is for and the client order ids its stop and take-profit go out
  // under, written down with the entry's record before it is sent.
  StopNames ProtectionNames;
  // The client order id of a stop an earlier try of this entry placed (before a restart) that
  // rests at the venue: it is kept as the entry's stop when it rests as asked, not placed twice.
  std::string EarlierStopClientID;
  // What the stops of earlier tries of this entry sold before they ended (they filled in part,
  // then were cancelled or expired): the entry's stop covers only what is left.
  std::vector<broker::StopSale> EarlierStopSales;
};

// The result of Execute. Price to Partial mean what the lifecycle's OpenResult fields mean.
struct Fill {
  std::string Venue;  // the venue id, or "external" for a webhook
  double Price = 0;
  double Quantity = 0;
  std::string OrderID;
  std::string ExchangePositionID;
  base::Time FilledAt;
  bool StopNotAtVenue = false;
  std::string ProtectOrderID;
  std::string UnconfirmedStopClientID;
  std::string TPClientOrderID;  // the take-profit's client order id (execution::OpenResult's)
  // What stops of this entry sold of it before it was booked (execution::OpenResult's): the
  // booking takes each off the holding once the twin stands.
  std::vector<broker::StopSale> StopSales;
  bool Resting = false;
  bool Partial = false;
  int ForwardStatus = 0;    // the webhook's HTTP status; 0 for a venue
  double Leverage = 0;      // the leverage the entry went out with; 0 when the venue did not say
  std::string VenueSymbol;  // the venue's name of the market it went out on, when it found one
  // The client order id the entry went out under (its Order's); the booking keeps it on the twin,
  // so that a read-back after any number of restarts knows the entry as booked.
  std::string ClientOrderID;
  // A flip of the opposing-side rule (execution::OpenResult's): what its close of the held
  // opposite position did before this entry opened the rest.
  std::optional<broker::OpposingClose> OpposingClosed;
};

// The result of a close.
struct CloseFill {
  double Price = 0;
  double Quantity = 0;
  std::string OrderID;
  std::string PriceSource;
  std::string ExchangePositionID;
  base::Time FilledAt;
  bool Partial = false;
  // The venue confirmed the close without a price (Price is 0): it is closed, price unknown.
  bool PriceUnknown = false;
  // This app's own stop the close could not cancel before it sold (it may still rest, sized to
  // what was held before); empty when the close cancelled it or had none.
  std::string StopKept;
  // What this app's stop had sold of the holding before the close took it (it filled in part);
  // Quantity and Price are the close's own (execution::CloseResult's).
  broker::StopSale StopSold;
  // This app's protective orders cancelled, and confirmed gone, before the close went out.
  int CancelledBefore = 0;
};

// The app's own resting stop at a venue; an empty OrderID means none is known.
struct RestingStop {
  std::string OrderID;
  double Price = 0;
  // The client order id of a holding's stop placed without a verdict that no listing has shown
  // yet (execution::RestingStop's).
  std::string Unconfirmed;

  bool operator==(const RestingStop&) const = default;
};

// The stop believed to rest at the venue after a protection call (meaningful also when Err is
// set), and the failure if any.
struct ProtectOutcome {
  RestingStop Resting;
  base::Error Err;
  // What the holding's previous stop sold before the move ended it (execution's).
  broker::StopSale Sold;
  // The client order id of the take-profit the move placed that rests now (execution's).
  std::string TakeProfitClientID;
};

class Executor {
 public:
  virtual ~Executor() = default;

  virtual broker::ConnectorCapabilities Capabilities() = 0;
  // closePct strictly between 0 and 100 closes that share; anything else closes it all.
  virtual base::Result<CloseFill> Close(const base::Context& ctx, const std::string& symbol,
                                        const std::string& side, double closePct) = 0;
  virtual base::Result<Fill> Execute(const base::Context& ctx, const Order& order) = 0;
  virtual base::Result<double> MarkPrice(const base::Context& ctx, const std::string& symbol) = 0;
  virtual base::Result<void> Protect(const base::Context& ctx, const std::string& symbol,
                                     std::optional<double> stopLoss,
                                     std::optional<double> takeProfit) = 0;
  // A price that does not come from the account's own position.
  virtual base::Result<double> Quote(const base::Context& ctx, const std::string& symbol) = 0;
  virtual std::string Venue() const = 0;
};

// ---- optional abilities ----

// Closes one venue ticket of a venue that holds several positions per side.
class TicketCloser {
 public:
  virtual ~TicketCloser() = default;
  virtual base::Result<CloseFill> CloseTicket(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side,
                                              const std::string& positionID, double closePct,
                                              double openedQty) = 0;
};

// Closes a leg sized from the app's own record of what it opened. The app's own resting stop
// (order id and level) is cancelled first where it reserves the coins, and put back when the
// close does not go through (see execution::CloseStopRearm). naming carries the client order id
// the close goes out under where the venue can name it, and the word the caller wants just
// before it goes out.
using CloseNaming = execution::CloseNaming;
class OpenedSizeCloser {
 public:
  virtual ~OpenedSizeCloser() = default;
  virtual base::Result<CloseFill> CloseOpenedSize(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  const std::string& side, double closePct,
                                                  double openedQty, const RestingStop& resting,
                                                  const CloseNaming& naming) = 0;
};

// Moves protection knowing the opened size and the stop resting now, under the client order ids
// the caller wrote down for it (names).
class OpenedSizeProtector {
 public:
  virtual ~OpenedSizeProtector() = default;
  virtual ProtectOutcome ProtectOpenedSize(const base::Context& ctx, const std::string& symbol,
                                           std::optional<double> stopLoss,
                                           std::optional<double> takeProfit, double openedQty,
                                           const RestingStop& prior, const StopNames& names) = 0;
};

// Whether the venue's position feed shows a holding of the symbol. A venue that cannot see
// it (a spot balance shared with coins held elsewhere, for one) is closed from the app's own
// record of what it opened, and a failed close there is never retried blindly: without
// reduce-only a second sell could sell coins this app never bought.
class PositionFeedScoped {
 public:
  virtual ~PositionFeedScoped() = default;
  virtual bool SeesOpenPosition(const base::Context& ctx, const std::string& symbol) = 0;
};

// Whether the connection can hold a short of a symbol (broker::ShortHolder of its connector).
// Where it cannot, an entry that would open one is refused before anything is sent: it would
// sell coins the user holds. Executors that do not offer this ability can hold one.
class ShortHoldingReporter {
 public:
  virtual ~ShortHoldingReporter() = default;
  virtual bool CanHoldShort(const base::Context& ctx, const std::string& symbol) = 0;
};

// Who holds the stop of a position at the venue.
class StopOwnershipReporter {
 public:
  virtual ~StopOwnershipReporter() = default;
  // Whether a stop resting at the venue can be moved after entry; when not, the reason shown
  // to the user.
  virtual std::pair<bool, std::string> CanAdjustProtection() = 0;
  // True when this app's stop rests as an order of its own sized to what the app opened
  // (so a close must cancel it and a partial close must put it back for the remainder).
  virtual bool OwnStopOrderScoped() = 0;
};

// Where the venue keeps one stop and take-profit for the whole position of an account
// (broker::AccountWideProtection): the venue's id of the account the connection trades, so that
// two connections of one account are told apart from two accounts. None where each connection's
// protection stays apart at the venue (nothing to compare); a failure when the venue could not
// say.
class PositionAccountReader {
 public:
  virtual ~PositionAccountReader() = default;
  virtual base::Result<std::optional<std::string>> PositionAccount(const base::Context& ctx) = 0;
  // The venue's id of the account the connection trades wherever the venue names one
  // (broker::AccountIdentity); none where it names none.
  virtual base::Result<std::optional<std::string>> AccountOf(const base::Context& ctx) = 0;
  // Whether an entry on one side of symbol opens beside a position the account holds of the other
  // (a venue that holds both sides at once); false where it is netted against it.
  virtual base::Result<bool> HoldsSidesApart(const base::Context& ctx,
                                             const std::string& symbol) = 0;
};

// The address a connection reaches its venue at (its configured base URL; empty: the venue's own
// default). Two connections that reach one venue at two addresses (a demo and a live one) trade two
// accounts; one address tells nothing of whose account a key trades.
class VenueAddressReader {
 public:
  virtual ~VenueAddressReader() = default;
  virtual base::Result<std::string> VenueAddress(const base::Context& ctx) = 0;
};

// Whether this app's stop and take-profit of a symbol rest as reduce-only orders sized to what the
// app opened, beside whatever else the venue's one position of the leg holds (another connection
// of the same account, what the user holds by hand): a stop of it that filled closed what this
// app opened and no more, and what is left after a partial close has them sized again.
class TwinSizedStops {
 public:
  virtual ~TwinSizedStops() = default;
  virtual bool StopsSizedToTwin(const std::string& symbol) = 0;
};

// The state of this app's own resting stop order at the venue, for executors that can read it:
// the settlement of stops that filled at the venue asks it.
struct OwnStopFillStatus {
  bool filled = false;
  double avgPrice = 0;  // of what it filled, whole or in part
  bool known = false;   // false: the order's status could not be read
  // Cancelled with nothing filled: the stop no longer rests and sold nothing. Known, neither
  // filled nor cancelled nor ended: it still rests (filledQty says what it sold so far).
  bool cancelled = false;
  double filledQty = 0;  // what it filled so far
  // It works no more: filled whole, or ended after filling filledQty (none: cancelled).
  bool ended = false;
  // Not known, and the venue's reads of the stop's own record do not reach it (it answered, and
  // shows no such stop where it keeps them): asking again will not tell what it did. Why says so.
  bool beyondReach = false;
  base::Error why;
  // Known: the client order id the stop went out under, where the venue's read names it.
  std::string clientOrderID;
};

class OwnStopFillProber {
 public:
  virtual ~OwnStopFillProber() = default;
  // symbol is the stop's instrument: some venues find an order only by symbol and id.
  // placed_since: the opening of the position it protects (the zero time: not known); a venue
  // that lists its stops by when they were made reads back that far.
  virtual OwnStopFillStatus OwnStopFill(const base::Context& ctx, const std::string& symbol,
                                        const std::string& order_id, base::Time placed_since) = 0;
};

// The order the venue sent when the stop-loss or take-profit it keeps on a position triggered
// (broker::PositionLevelReader), for executors whose venue keeps the levels on the position, with
// no order of their own to read: the settlement of filled stops asks it.
class PositionLevelProber {
 public:
  virtual ~PositionLevelProber() = default;
  // Whether the venue keeps the levels on the position and can be asked; never reaches it.
  virtual bool ReadsPositionLevels() = 0;
  // Since since, the first order the position's levels sent (side: the position's); none when
  // the venue's orders of that span show none.
  virtual base::Result<std::optional<broker::PositionLevelFill>> PositionLevelFillSince(
      const base::Context& ctx, const std::string& symbol, const std::string& side,
      base::Time since) = 0;
};

// This app's stop placed under a client order id without a verdict, looked up by that id: at
// rest, filled (it sold the holding), gone, or not told (execution::UnconfirmedStop). The
// settlement of filled stops asks it for a twin that names its stop only by that id.
using UnconfirmedStop = execution::UnconfirmedStop;

class UnconfirmedStopFinder {
 public:
  virtual ~UnconfirmedStopFinder() = default;
  // recorded_elsewhere: the stop ids other positions of this app record, never this one's
  // placement whatever they match (broker::StopNames::recordedElsewhere).
  virtual UnconfirmedStop FindUnconfirmedStop(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      const std::vector<std::string>& recorded_elsewhere) = 0;
};

// A quote of one listed option with the forward price of its expiry, which turns the option's
// coin price into USD.
struct OptionsQuote {
  broker::DeribitTicker Ticker;
  double Forward = 0;  // USD per coin; 0 or below: not known
};

class OptionsMarket {
 public:
  virtual ~OptionsMarket() = default;
  virtual base::Result<exec::OptionsQuote> OptionsQuote(const base::Context& ctx,
                                                        const std::string& contract) = 0;
};

// Reads back an entry whose placement failed with an unknown outcome (net::ErrOutcomeUnknown),
// by the client order id it was sent under, and books what the venue holds the way Execute
// books a fill: protection armed, the same Fill. Asked of an executor at run time; the kernel
// executor offers it, answering ErrNoOrderLookup where the venue cannot look orders up by
// client order id.
class EntryFinder {
 public:
  virtual ~EntryFinder() = default;
  // The venue's order as a Fill (Resting when it rests unfilled); none when the venue surely
  // holds no order under order.ClientOrderID; a failure when it cannot tell. An order the venue
  // ended without filling anything fails with execution::EntryNotFilledError, one it filled
  // without a price with execution::UnpricedFillError.
  virtual base::Result<std::optional<Fill>> FindEntry(const base::Context& ctx,
                                                      const Order& order) = 0;
};

// Which network the connection's orders go out on, as the credentials they are sent with say
// (the vault entry, not the cloud's row). The live-account rules ask it: a connection counts as
// a test one only when both say so.
class NetworkReporter {
 public:
  virtual ~NetworkReporter() = default;
  // False when the credentials cannot be read: unknown counts as live.
  virtual bool TradesTestnet() = 0;
};

// The order found under a try's client order id is one the venue ended before this try went out:
// an earlier try's under the same id (one sent before a restart), which tells nothing of this
// try's own.
inline const base::Error ErrEarlierTryOrder =
    base::NewError("the order found under this client order id is an earlier try's");
// The venue of the connection cannot look orders up by client order id.
inline const base::Error ErrNoOrderLookup =
    base::NewError("this venue cannot look an order up by its client order id");
// What settles a bought option at its expiry: whether the venue still holds it, and the venue's
// delivery price of its currency on a date.
class OptionsSettlement {
 public:
  virtual ~OptionsSettlement() = default;
  virtual base::Result<double> DeliveryPrice(const base::Context& ctx, const std::string& currency,
                                             base::Time date) = 0;
  virtual base::Result<bool> OptionHeld(const base::Context& ctx, const std::string& contract) = 0;
};

// The venue's own record of the account's trades since a time.
class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  // Whether the connection's own connector exports its trade history (an executor can offer
  // this interface for venues that do not); true when that cannot be told yet (the read then
  // says why it fails).
  virtual bool ExportsTradeHistory(const base::Context& ctx) = 0;
  virtual base::Result<broker::TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                                base::Time since) = 0;
};

// The quantity step and contract multiplier of a venue's instrument; 0 when it has none.
struct InstrumentSize {
  double Step = 0;
  double Multiplier = 0;
};

// Offered by an executor whose venue trades in quantity steps or contracts of a multiplier.
class InstrumentSizer {
 public:
  virtual ~InstrumentSizer() = default;
  virtual InstrumentSize InstrumentSizing(const std::string& symbol) = 0;
};

// Offered by an executor that can say the smallest quantity one order of an instrument may carry
// at its venue (its lot minimum, else its quantity step): 0 when the venue names none; a failure
// when it could not be read. What is held below it cannot be closed, nor its stop placed.
class OrderMinimumReader {
 public:
  virtual ~OrderMinimumReader() = default;
  virtual base::Result<double> MinimumQuantity(const base::Context& ctx,
                                               const std::string& symbol) = 0;
  // The least value, in the instrument's quote currency, one order may carry there (a minimum
  // notional, sells included): 0 when the venue names none; a failure when it could not be read.
  // What is held below it, at the price it would sell at, cannot be sold.
  virtual base::Result<double> MinimumOrderValue(const base::Context&, const std::string&) {
    return 0.0;
  }
  // The step the quantities of its orders land on at the venue (floored to it): 0 when not
  // known. An order of a quantity carries at most that quantity floored to it.
  virtual double OrderQuantityStep(const base::Context&, const std::string&) { return 0.0; }
};

// What the venue holds of a close sent under a client order id (broker::NamedCloser).
struct FoundClose {
  double Filled = 0;  // the quantity it sold or bought
  double Price = 0;   // its average fill price; 0 when the venue names none
  std::string OrderID;
  bool Ended = false;  // the venue ended it (filled whole, cancelled, rejected): nothing more fills
};

// Reads back the opposing-side rule's close of a held opposite position that went out in place
// of (or before) an entry, by the id it went out under (order.OpposingCloseClientOrderID; sent
// no earlier than order.SentAt where that is set): what the venue holds under it; none when the
// venue surely holds no order under it (which right after a lost answer proves nothing); a
// failure when it cannot tell (ErrNoOrderLookup where the venue cannot look orders up by id).
class OpposingCloseFinder {
 public:
  virtual ~OpposingCloseFinder() = default;
  virtual base::Result<std::optional<FoundClose>> FindOpposingClose(const base::Context& ctx,
                                                                    const Order& order) = 0;
};

// Reads a close back by its client order id: none when the venue surely holds no order under it
// (which right after a lost answer proves nothing: its engine may still hold it); a failure when
// the venue could not tell, or cannot look closes up.
class CloseFinder {
 public:
  virtual ~CloseFinder() = default;
  virtual base::Result<std::optional<FoundClose>> FindClose(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& client_order_id) = 0;
};

// Reads the size of one open leg at its venue. The answer's flag is false when the size could
// not be read (then the size says nothing); a readable leg that is not there is (0, true).
class OpenLegProber {
 public:
  virtual ~OpenLegProber() = default;
  virtual std::pair<double, bool> OpenLegSize(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side,
                                              const std::string& position_id) = 0;
};

// What a venue holds of a leg the user states (an adoption): the summed size of the positions
// of the leg where the venue's feed shows positions (a Deribit option's among them), else, on an
// account that holds coins, all it holds of the coin, free and locked by resting orders (Coins
// true). A failure: it could not be read, or the venue shows neither.
struct LegHolding {
  double Qty = 0;
  bool Coins = false;
  // What the venue's read of the leg says it was opened as, for the leg's record: the leverage of
  // its position (1 for coins held outright; 0 when the venue does not say) and the venue's name
  // of the market it lists the position under where that is not the symbol (IG: the epic).
  double Leverage = 0;
  std::string VenueSymbol;
};

class LegHoldingReader {
 public:
  virtual ~LegHoldingReader() = default;
  virtual base::Result<LegHolding> HeldLeg(const base::Context& ctx, const std::string& symbol,
                                           const std::string& side,
                                           const std::string& position_id) = 0;
};

// The least the account held of a leg at any moment since a time, told from what it holds now
// and from every trade of the account on the market since (the user's own among them): a leg
// that was flat in between holds nothing of what was opened before. A failure: cannot tell.
// With after_order, the walk starts right after the last trade of that venue order among them
// (its own and everything before it are not counted, whatever their time); a list that does not
// show it cannot tell.
struct LegLow {
  double Least = 0;    // the least the leg held at any moment since
  double AtSince = 0;  // what it held at since, as the walk back from now gives it
  double Against = 0;  // what the trades walked moved against the leg (sold of a long)
  // What each venue order's trades of those moved against the leg, largest first; empty where a
  // trade that moved against it names no order.
  std::vector<double> AgainstPerOrder;
  // The newest of those orders (its venue id; empty where its trade names none) and what its
  // trades moved against the leg.
  std::string NewestAgainstOrder;
  double NewestAgainst = 0;
  double Net = 0;  // the position at since, signed along the leg (below 0: held across it)
  // The venue's ids of the orders whose trades were walked, oldest first (where the list names
  // them).
  std::vector<std::string> Orders;
};
class LegLowReader {
 public:
  virtual ~LegLowReader() = default;
  virtual base::Result<LegLow> LeastHeldSince(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side, base::Time since,
                                              const std::string& after_order = "") = 0;
};

// The protective orders a closed position may have left at its venue: its symbol, its side
// ("long" or "short"), its venue ticket (empty: none), the order ids this app recorded for it,
// and the client order ids of its stops placed without a verdict (they may have landed since).
struct ProtectiveLegs {
  std::string Symbol;
  std::string Side;
  std::string PositionID;
  std::vector<std::string> OrderIDs;
  std::vector<std::string> ClientOrderIDs;
  // The connection the position was held on: the leg-wide orders swept once it is flat are this
  // connection's own, never another's on the same account.
  std::string Owner;
  // When the position opened, as this app recorded it: none of its orders is older, so a venue
  // whose listing covers a span of time reads no further back (the zero time: not known).
  base::Time OpenedAt;
  // The stop ids other positions of this app record: never swept with this one unless named.
  std::vector<std::string> RecordedElsewhere;
};

// What a sweep did: the orders cancelled and confirmed gone, the failure that leaves some of
// them unconfirmed (the caller tries again later), and whether the venue still holds the leg
// (then only orders sized to the position were swept: those of the whole position still protect
// what is open).
struct CancelledLegs {
  int Cancelled = 0;
  base::Error Err;
  bool LegOpen = false;
  // The sweep takes only the orders recorded for the position (a holding's own stop), never an
  // order of the leg that another position could own, so it can go on after a new position
  // took the leg. False when it takes the leg's own orders, or did not get as far as telling.
  bool OnlyRecorded = false;
  // The client order ids asked for whose orders were cancelled having sold nothing.
  std::vector<std::string> UnsoldClientOrderIDs;
};

// Cancels the protective orders this app placed for a position that is gone, once its leg is
// flat (those sized to the position alone at once), and confirms they are gone.
class ProtectiveLegCanceller {
 public:
  virtual ~ProtectiveLegCanceller() = default;
  virtual CancelledLegs CancelProtectiveLegs(const base::Context& ctx,
                                             const ProtectiveLegs& legs) = 0;
};

// A stop or take-profit of an earlier build of this app, whose client order id names no
// connection ("sl-" or "tp-" and a bare stamp), resting as an order of the whole position on a
// leg the venue shows flat: it closes the next position taken on that leg. Nothing in this build
// moves, sweeps or takes over such an order unless a position's own record names it: any connection
// of the account may have placed it.
struct UnnamedProtective {
  std::string Symbol;
  std::string OrderID;
  std::string ClientOrderID;
  bool TakeProfit = false;
  std::string Side;     // "buy" or "sell": what it does when it fires
  std::string Leg;      // "long" or "short": the leg it closes
  double Quantity = 0;  // 0: the whole position
  double Trigger = 0;   // 0: the venue shows none
};

// Finds the orders of an earlier build that rest on flat legs of the connection, to tell the user
// of them; it cancels nothing. None where the venue lists no orders of every market at once (a
// venue whose listing needs a market cannot be searched); a failure when it cannot tell (the
// listing failed, or a leg that holds such an order could not be read).
class UnnamedProtectiveFinder {
 public:
  virtual ~UnnamedProtectiveFinder() = default;
  virtual base::Result<std::vector<UnnamedProtective>> UnnamedProtectiveOnFlatLegs(
      const base::Context& ctx) = 0;
};

// One of this app's protective orders as the venue shows it, found by the client order id it was
// placed under.
struct FoundProtective {
  std::string OrderID;   // the venue's id of it
  bool Resting = false;  // still working at the venue
  bool Filled = false;   // filled, all of it (to within a thousandth)
  double AvgPrice = 0;   // of a fill; 0 when the venue names none
  // Neither resting nor filled: it ended (cancelled, rejected), having sold this much of the
  // holding first when it filled in part, else nothing.
  broker::StopSale Sold;
};

// Finds this app's protective orders by the client order ids it wrote down before placing them,
// and cancels some of them, confirmed gone: how a restart settles a stop it placed and had not
// booked yet, and never an order of the account that no record of the connection names.
class OwnProtectiveOrders {
 public:
  virtual ~OwnProtectiveOrders() = default;
  // None when the venue surely holds no order under the id; a failure when it cannot tell
  // (ErrNoOrderLookup where it cannot look orders up by client order id at all).
  virtual base::Result<std::optional<FoundProtective>> FindOwnProtective(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) = 0;
  virtual CancelledLegs CancelOwnProtective(const base::Context& ctx, const std::string& symbol,
                                            const std::vector<std::string>& order_ids) = 0;
};

// How the connection names markets, as this app books a leg of one (broker::MarketName of the
// connection's connector): "BTC/USDT", "btc-usdt" and "BTCUSDT" name one market, BTCUSDT, on a
// venue that reads them alike, and the name of a name is that name. MarketNames gives the naming
// of one built connector, for as many symbols as a caller compares; a failure when the
// connection's connector cannot be built. Reaches the venue only for a symbol the connector can
// name only once the venue said which market it is (IG's market search), under ctx; when the
// venue does not say, the naming of that symbol fails: which market it is cannot be told, and
// the symbol as it stands is no name of it.
using MarketNaming = std::function<base::Result<std::string>(std::string_view symbol)>;
class MarketNamer {
 public:
  virtual ~MarketNamer() = default;
  virtual base::Result<MarketNaming> MarketNames(const base::Context& ctx) = 0;
};

// Offered by an executor that hands its connectors what the program recorded of the connection's
// open legs: an executor like this one whose calls act for one leg (symbol and side), so that the
// record of that leg (the leverage it was opened with), not that of the market's other side,
// decides how it is read, closed and protected.
class LegScoped {
 public:
  virtual ~LegScoped() = default;
  virtual std::shared_ptr<Executor> ForLeg(const std::string& symbol, const std::string& side) = 0;
};

// ex's executor for the leg when it offers LegScoped, else ex itself.
inline std::shared_ptr<Executor> ForLeg(std::shared_ptr<Executor> ex, const std::string& symbol,
                                        const std::string& side) {
  if (auto* scoped = dynamic_cast<LegScoped*>(ex.get())) return scoped->ForLeg(symbol, side);
  return ex;
}

// Offered by an executor whose calls for one entry can share what they read of the venue.
class EntryScoped {
 public:
  virtual ~EntryScoped() = default;
  // An executor like this one, for the calls of one entry only (its price check, the order and
  // what follows it): they share one connection, so that a venue fact read before the order
  // (the held position) is read once for the entry. Ask for a fresh one for every entry.
  virtual std::shared_ptr<Executor> ForEntry() = 0;
};

// ex's executor for one entry when it offers EntryScoped, else ex itself.
inline std::shared_ptr<Executor> ForEntry(std::shared_ptr<Executor> ex) {
  if (auto* scoped = dynamic_cast<EntryScoped*>(ex.get())) return scoped->ForEntry();
  return ex;
}

// ---- price sources ----

// A price of a symbol, or a failure. Declared with the connector contract, so that a venue
// connector with a ticker of its own can offer it.
using TickerProvider = broker::TickerProvider;

// Gives the options-chain source an executor reads chains from, sharing one between executors
// of the same venue and network; null: the executor keeps its own.
class ChainBinder {
 public:
  virtual ~ChainBinder() = default;
  virtual std::shared_ptr<broker::OptionsChainSource> Bind(
      std::shared_ptr<broker::DeribitMarketReader> reader) = 0;
};

// A ticker over an order-book estimator: the mid price of the symbol's book.
class EstimatorTicker final : public TickerProvider {
 public:
  explicit EstimatorTicker(std::shared_ptr<broker::liquidity::Estimator> est = nullptr,
                           std::shared_ptr<broker::liquidity::Gate> books = nullptr)
      : Est(std::move(est)), Books(std::move(books)) {}

  // "ticker: no order-book estimator wired" without an estimator; fetch and mid-price
  // failures as they are.
  base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) override;

  std::shared_ptr<broker::liquidity::Estimator> Est;
  // When set, books are read through the liquidity gate's cache, so that the book this ticker
  // reads for an entry's price check also serves the entry's liquidity check, and the other
  // way round. Unset: every call fetches the book.
  std::shared_ptr<broker::liquidity::Gate> Books;
};

}  // namespace zelvor::exec
