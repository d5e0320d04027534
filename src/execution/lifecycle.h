// The order kernel: one Lifecycle wraps the decorated connector of one connection for the
// length of one call. It opens a position and arms its protection (Open), moves that
// protection later (ReplaceProtection, Protect) and closes all or part of a leg (CloseLeg and
// its variants). Only the kernel executor builds one, afresh for every operation.
//
// Every failure text and log line of this layer begins with the venue id. The typed failures
// below (StopRequiredError, EntryNotFilledError, UnpricedFillError, CloseNotFilledError,
// CloseStopRearm) are found anywhere in a wrapped chain, so that the entry road, the exit
// road and the manual operations can tell "nothing happened" from "something may be live at
// the venue".
//
// Optional connector abilities (SizedProtector, StopIDReporter, SymbolScopedCanceler,
// LegCloser, PositionIDCloser, PositionFeedScope, PositionPropagationAllowance) are always
// asked of the innermost connector (broker::Unwrapped); orders go through the decorated one
// unless a step names the innermost.
//
// Thread-safety: a Lifecycle holds no lock and no state between calls; it is used by one call
// on one thread. Orders on one connection are serialised by the caller (the poller's twin
// lock). The recorder, when installed, must accept calls from any thread. The once-per-process
// log flag of the leg close is safe for concurrent first use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/stop_move.h"
#include "broker/types.h"

namespace zelvor::execution {

// ---- requests and results ----

struct OpenRequest {
  std::string Symbol;
  std::string Side;  // "buy", "long", "sell", "short", "buy_to_open", ... (see orderSide)
  double Quantity = 0;
  std::optional<double> Price;  // limit price; for an option, the premium limit
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  std::optional<std::int64_t> SignalID;  // only handed to the recorder
  broker::OpposingSideMode OpposingSideMode;
  std::string OpposingSideReadErrorMode;
  // What of a held opposite position is this app's own (broker::OrderRequest's).
  std::optional<double> OpposingOwnShare;
  broker::OrderType OrderType;  // "market" or "limit"; empty is "market"
  std::string OptionType;       // "call", "put" or empty
  std::optional<double> Strike;
  std::optional<base::Time> ExpiryDate;
  double ContractSize = 0;
  std::string TimeInForce;
  std::string ClientOrderID;  // sent with the order where the venue takes one
  // The opposing-side rule's close of a held opposite position goes out under this id, and the
  // rule tells BeforeOpposingLeg before each order it sends (broker::OrderRequest's).
  std::string OpposingCloseClientOrderID;
  std::function<base::Result<void>(const std::optional<broker::OpposingClose>&)> BeforeOpposingLeg;
  // Called just before the order goes out (see exec::Order::BeforeSend); a failure sends nothing.
  std::function<base::Result<void>()> BeforeSend;
  // Called just before the entry's stop and take-profit go out (see exec::Order::BeforeProtect); a
  // failure places neither.
  std::function<base::Result<void>()> BeforeProtect;
  // The client order ids the entry's stop and take-profit go out under, written down by the
  // caller before the entry (broker::StopNames).
  broker::StopNames ProtectionNames;
  // A stop an earlier try of the entry placed that may rest (exec::Order's).
  std::string EarlierStopClientID;
  // What stops of earlier tries sold before they ended (exec::Order's).
  std::vector<broker::StopSale> EarlierStopSales;
};

struct OpenResult {
  std::string Symbol;
  std::string Side;  // the requested side lower-cased, not mapped
  double Price = 0;
  double Quantity = 0;
  std::string OrderID;  // the venue order id, else the connector's own order id
  std::string ExchangePositionID;
  base::Time FilledAt;
  bool StopNotAtVenue = false;  // a stop was asked for and none is known to rest at the venue
  std::string ProtectOrderID;   // the app's own resting stop, when protection produced one
  // The client order id of the app's stop placed without a verdict that may still land.
  std::string UnconfirmedStopClientID;
  // The client order id the app's take-profit of the whole position went out under; empty when
  // none was asked for or none rests as an order of its own.
  std::string TPClientOrderID;
  // What stops of this entry sold of it before the entry was booked: those of earlier tries that
  // ended after a part (the request's), and one the entry's protection took from an earlier try
  // and cancelled after it sold a part. The stop rests for what is left.
  std::vector<broker::StopSale> StopSales;
  bool Resting = false;     // a limit order rests unfilled on the book
  bool Partial = false;     // an option order filled less than it asked for
  double Leverage = 0;      // the leverage the entry went out with; 0 when not said
  std::string VenueSymbol;  // the venue's name of the market it went out on, when found
  // A flip of the opposing-side rule: what its close of the held opposite position did before
  // this entry opened the rest.
  std::optional<broker::OpposingClose> OpposingClosed;
};

// The app's own resting stop at a venue; an empty OrderID means none is known.
struct RestingStop {
  std::string OrderID;
  double Price = 0;
  // The client order id of a holding's stop placed without a verdict that no listing has shown
  // yet: it may still land, and is looked for by this id before another stop is placed.
  std::string Unconfirmed;

  bool operator==(const RestingStop&) const = default;
};

// What ReplaceProtection leaves behind: the stop now believed to rest at the venue (meaningful
// also when Err is set) and the failure, if any.
struct ProtectionOutcome {
  RestingStop Resting;
  base::Error Err;
  // What the holding's previous stop sold before the move ended it (it had filled in part): the
  // holding is that much smaller, and a new stop covers what is left. Nothing sold: none.
  broker::StopSale Sold;
  // The client order id of the take-profit the move placed that rests now (the new one, or the
  // previous one put back): the position's take-profit is read by it once the position is gone.
  std::string TakeProfitClientID;
};

struct CloseResult {
  std::string Symbol;
  double Price = 0;
  double Quantity = 0;  // the filled quantity when above 0, else the order quantity
  bool Partial = false;
  std::string PriceSource;
  std::string ExchangePositionID;  // the result's, else the requested one
  base::Time FilledAt;
  std::string OrderID;  // the venue order id, else the connector's own order id
  // The venue confirmed the close but gave no price (Price is 0): the close stands all the same.
  bool PriceUnknown = false;
  // This app's own stop that the close could not cancel before it sold: it may still rest,
  // sized to what was held before, and whoever protects what is left must cancel it first.
  // Empty when the close cancelled it, or had none to cancel.
  std::string StopKept;
  // What this app's stop had sold of the holding before the close took it (it filled in part):
  // the close sold only what was left (Quantity and Price are the close's own).
  broker::StopSale StopSold;
};

// ---- the recorder hook ----

struct OpenEvent {
  std::string Venue;
  std::string Symbol;
  std::string Side;
  double Price = 0;
  double Quantity = 0;
  std::optional<std::int64_t> SignalID;
};

struct CloseEvent {
  std::string Venue;
  std::string Symbol;
  double Price = 0;
  double Quantity = 0;
  double ClosePercentle = 0;  // the close percentage as requested
};

// Told of every booked open and close. Start-up installs none.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual base::Result<void> RecordClose(const base::Context& ctx, const CloseEvent& e) = 0;
  virtual base::Result<void> RecordOpen(const base::Context& ctx, const OpenEvent& e) = 0;
};

// ---- optional ability of a hedge-mode connector ----

// Closes one leg of a symbol on a book that holds both sides (declared with the connector
// contract, which venue connectors implement).
using LegCloser = broker::LegCloser;

// ---- typed failures ----

// The venue holds the entry read back under its client order id, still working with nothing
// filled: what it opens is not known yet. The venue has answered; only the fill is missing.
inline const base::Error ErrEntryNotSettled = base::NewError("nothing filled yet");

struct StopRequiredError {
  std::string Venue;
  std::string Symbol;
  std::string Reason;

  std::string Text() const;
};

// Why a position cannot be adopted without a stop; the adoption and the route that answers
// before it both give this reason.
inline constexpr std::string_view kAdoptStopRequiredReason =
    "adopting a position requires a stop: without one there is no worst case to compute, so "
    "this app cannot tell you what the position can cost or whether it would breach your limits";

struct EntryNotFilledError {
  std::string Venue;
  std::string Symbol;
  std::string Handle;
  std::string Status;  // as the venue reported it

  std::string Text() const;
};

struct UnpricedFillError {
  std::string Venue;
  std::string Symbol;
  std::string Handle;
  std::string What;  // "entry" or "close"

  std::string Text() const;
};

struct CloseNotFilledError {
  std::string Venue;
  std::string Symbol;
  std::string Handle;
  std::string Reason;  // the close verdict's reason

  std::string Text() const;
};

// A close that did not go through after the app's own resting stop had been cancelled for it:
// the stop was put back (Stop holds the new order) or could not be (Stop is empty, the
// position is unprotected and the text says so in capitals). Wraps the close failure and,
// when the re-arm failed, the re-arm failure, so a CloseNotFilledError stays visible.
struct CloseStopRearm {
  std::string Venue;
  std::string Symbol;
  std::string CancelledOrderID;
  double StopPrice = 0;  // the level that was re-armed (or tried)
  RestingStop Stop;      // what rests at the venue now
  base::Error CloseErr;
  base::Error RearmErr;  // nil when the re-arm succeeded
  // The close got no answer, so the stop was left cancelled (Stop is empty): the close may have
  // sold the coins, and a stop put back would sell them again. The close's read-back re-arms it
  // once the venue shows the close did not happen.
  bool HeldBack = false;
  // The stop's cancel was refused and it still rests as it did (Stop is that stop): nothing was
  // cancelled and nothing put back.
  bool StillRests = false;
  // What the stop had sold of the holding before the close took it (it filled in part): the
  // holding is that much smaller, and the stop put back covers what is left.
  broker::StopSale StopSold;

  std::string Text() const;
};

// This app's own stop filled at the venue before a close went out: it sold the holding (or closed
// the position) already, so the close sold nothing, and the position is to be retired as closed by
// its stop. Wraps broker::ErrNothingToReduce.
struct OwnStopFilledError {
  std::string Venue;
  std::string Symbol;
  std::string OrderID;        // the stop's venue order id
  std::string ClientOrderID;  // the client order id it was found by; empty: found by OrderID
  double AvgPrice = 0;        // its average fill price; 0 when the venue gave none
  std::string How;            // how it was learnt, for the text

  std::string Text() const;
};

// A close of a holding refused before anything was sent or cancelled: this app's stop placed
// earlier without a verdict could not be looked up, so whether it already sold the holding cannot
// be told. Nothing went out; the close may be tried again once the venue answers.
inline const base::Error ErrUnconfirmedStopUnread = base::NewError(
    "this app's stop placed without a verdict could not be looked up, so nothing was sold");

// How long after it went out a venue's engine may still take a stop placed without a verdict,
// whatever its reads say meanwhile (the time of the read-back window of an order whose answer was
// lost): a close waits that long before it takes "none" for a stop that never stood.
inline constexpr base::Duration kUnconfirmedStopLandingTime = base::Minute;

// A close of a holding that took this app's stop refused before anything was sold: the stop was
// cancelled, but what it had sold of the holding before could not be read, so what is left to sell
// cannot be told. The stop is put back (for what is left, once its sale can be read).
inline const base::Error ErrStopSaleUnread = base::NewError(
    "what this app's stop sold before the close took it could not be read, so nothing was sold");

// A close of a holding refused before anything was sold: the venue refused or did not answer the
// cancel of this app's stop, and its state could not be read: it may still rest and sell, and
// what it sold is not known. The stop is looked for and kept (or sized again to what it left, its
// sales booked); the close goes once its state can be read.
inline const base::Error ErrStopCancelUnsettled = base::NewError(
    "this app's stop could not be cancelled before the close and may still rest and sell, so "
    "nothing was sold");

// What became of this app's stop placed under a client order id without a verdict, looked up by
// that id through the stop-move engine's venue (the listing, then the connector's
// broker::ClientOrderFinder).
struct UnconfirmedStop {
  enum class State {
    kNone,     // the venue holds no working stop under the id: it never stood, or it ended (Sold)
    kResting,  // it works (OrderID): it is the holding's stop; it may have filled a part already
    kFilled,   // it filled whole (OrderID, AvgPrice): it sold the holding
    kUnknown,  // the venue could not tell (Why)
  };
  State state = State::kUnknown;
  std::string OrderID;
  double AvgPrice = 0;
  // kResting: what it still sells, as the venue's listing of the protective orders gives it (0:
  // not said, or the venue sizes it).
  double Size = 0;
  base::Error Why;
  // What it sold: kFilled, all it filled; kNone, what it sold before it ended when it filled in
  // part (then OrderID names it); kResting, what it sold so far where its own record tells.
  broker::StopSale Sold;
  // kNone: the venue's own record of the order says it ended (it stood once), rather than that
  // it holds nothing under the id, which an order its engine still holds would answer too.
  bool ended = false;
};

inline constexpr std::string_view kWhatEntry = "entry";
inline constexpr std::string_view kWhatClose = "close";

bool IsEntryNotFilled(const base::Error& err);
std::optional<UnpricedFillError> AsUnpricedFill(const base::Error& err);
std::optional<CloseNotFilledError> AsCloseNotFilled(const base::Error& err);
bool IsCloseNotFilled(const base::Error& err);
std::optional<StopRequiredError> AsStopRequired(const base::Error& err);
std::optional<CloseStopRearm> AsCloseStopRearm(const base::Error& err);
std::optional<OwnStopFilledError> AsOwnStopFilled(const base::Error& err);

// What a caller that records its close before it goes out asks of the close: the client order
// id to send it under where the connector can name the close (broker::NamedCloser), and a word
// just before the close request goes out, once this app's resting stop has been dealt with
// (stop_cancelled: the venue took its cancel). A failed word sends nothing: the close is refused
// and its stop put back.
struct CloseNaming {
  std::string ClientOrderID;
  // Told just before the close goes out: whether this app's stop was cancelled for it, and the
  // quantity it sends, floored to the venue's quantity step where the connector gives one (0:
  // the whole position, or not known). An answer lost after it, that quantity bounds what the
  // venue may have sold.
  std::function<base::Result<void>(bool stop_cancelled, double quantity)> BeforeSend;
  // Told, before BeforeSend, of what this app's stop sold of the holding before the close took
  // it (it had filled in part), so that the caller books that sale before the close of what is
  // left goes out; a failed word sends nothing, and the stop is put back for what is left (unless
  // the word wraps broker::ErrNothingToReduce: the sale left nothing to close).
  std::function<base::Result<void>(const broker::StopSale& sold)> StopSold;
  // The client order id this app's stop is put back under when the close does not go through,
  // written down by the caller with the close; empty: one is made up.
  std::string RearmStopClientID;
  // The connection the close is made for: whose stops it may take for its own.
  std::string Owner;
};

// ---- the kernel ----

struct Lifecycle {
  // The decorated connector of the connection as the factory built it.
  broker::ConnectorPtr Connector;
  // Optional; told of every booked open and close.
  std::shared_ptr<execution::Recorder> Recorder;
  // The venue id of the connection (its broker type); first word of every text.
  std::string Venue;
  // Waits between position reads while a new ticket propagates; empty: base::SleepFor.
  // Tests pass one that returns at once.
  base::SleepFunc Sleep;

  // Places an entry and, once it filled, its protective stop and take-profit. A protection
  // failure never fails the entry: it is logged and shows in StopNotAtVenue.
  base::Result<OpenResult> Open(const base::Context& ctx, const OpenRequest& req) const;
  // Books the entry req whose placement got no verdict but that the venue holds as found (read
  // back by its client order id): what Open does once the venue has answered, protection
  // included. Nothing is sent but the protection. A found order the venue ended with nothing
  // filled is an EntryNotFilledError whatever its type; a market order with nothing filled yet
  // cannot be booked and fails with ErrEntryNotSettled.
  base::Result<OpenResult> Adopt(const base::Context& ctx, const OpenRequest& req,
                                 const broker::OrderResult& found) const;

  // Sets or moves the stop and the take-profit of an open position. The returned stop is what
  // is believed to rest at the venue afterwards, also when a failure is returned. names carries
  // the connection the orders are for and the client order ids the caller wrote down for them;
  // a venue that names its protective orders places them under those ids.
  ProtectionOutcome ReplaceProtection(const base::Context& ctx, const std::string& symbol,
                                      std::optional<double> stopLoss,
                                      std::optional<double> takeProfit, double openedQty,
                                      const RestingStop& prior,
                                      const broker::StopNames& names = {}) const;
  // ReplaceProtection with no prior stop; only the failure.
  base::Result<void> ProtectWithOpenedQty(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> stopLoss,
                                          std::optional<double> takeProfit, double openedQty) const;
  // ProtectWithOpenedQty with no opened size, so a sized stop can never be rested through it.
  base::Result<void> Protect(const base::Context& ctx, const std::string& symbol,
                             std::optional<double> stopLoss,
                             std::optional<double> takeProfit) const;

  // Closes closePct percent of the leg (strictly between 0 and 100; anything else closes it
  // all). side is "long" or "short".
  base::Result<CloseResult> CloseLeg(const base::Context& ctx, const std::string& symbol,
                                     const std::string& side, double closePct) const;
  // Sized from openedQty where the venue cannot see the holding; cancels the app's own
  // resting stop first where it reserves the coins and puts it back when the close does not
  // go through.
  base::Result<CloseResult> CloseLegWithOpenedQtyCancelling(
      const base::Context& ctx, const std::string& symbol, const std::string& side, double closePct,
      double openedQty, const RestingStop& resting, const CloseNaming& naming = {}) const;
  // Looks up this app's stop placed under client_order_id without a verdict: listed, it rests;
  // else the venue's word by that id. A venue that cannot be asked by client order id answers by
  // its listing alone. Sends nothing that changes the venue.
  // An order another position of this app records (recorded_elsewhere) is never it.
  UnconfirmedStop FindUnconfirmedStop(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
      const std::vector<std::string>& recorded_elsewhere = {}) const;

  // Closes one venue ticket; an empty position id is refused.
  base::Result<CloseResult> CloseLegByIDWithOpenedQty(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      const std::string& side, double closePct,
                                                      const std::string& positionID,
                                                      double openedQty) const;

 private:
  // Open's steps once the venue has answered with res (the order's side already mapped).
  base::Result<OpenResult> settle(const base::Context& ctx, const OpenRequest& req,
                                  const broker::OrderSide& side, const broker::OrderType& type,
                                  const broker::ConnectorCapabilities& caps,
                                  const broker::OrderResult& res) const;
  base::Result<CloseResult> closeLeg(const base::Context& ctx, const std::string& symbol,
                                     const std::string& side, const std::string& positionID,
                                     double closePct, double openedQty, const RestingStop& resting,
                                     const CloseNaming& naming) const;
  base::Result<std::optional<broker::Position>> lookupPosition(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               const std::string& side,
                                                               bool legMode,
                                                               const std::string& positionID) const;
  base::Result<void> cancelOwnStop(const base::Context& ctx, const std::string& symbol,
                                   const std::string& orderID) const;
  // Rests this app's stop of a holding at price for quantity through the stop-move engine,
  // under a context the caller's cancellation does not end (bounded by kRearmTimeout): a stop
  // that may still rest (maybeResting, its cancel unclear) or that was placed earlier without a
  // verdict (unconfirmed) is looked for first and kept when it rests as asked, and a placement
  // without a verdict is looked for over the engine's window.
  broker::StopMoveOutcome rearmHoldingStop(const base::Context& ctx, const std::string& symbol,
                                           double price, double quantity,
                                           const std::string& maybeResting,
                                           const std::string& unconfirmed,
                                           const broker::StopNames& names) const;
  base::Result<void> sleep(const base::Context& ctx, base::Duration d) const;
};

// ---- helpers shared by the steps (exposed for tests) ----

// "buy" for "buy", "long", "buy_to_open", "buy_to_close"; "sell" for "sell", "short",
// "sell_to_open", "sell_to_close" (trimmed, any case); else "unsupported side %q".
base::Result<broker::OrderSide> orderSide(std::string_view side);

// An UnpricedFillError when price is not above 0 (NaN included) and the result's status is
// "filled" in any case; nil otherwise.
base::Error refuseUnpricedFill(const std::string& venue, const std::string& symbol,
                               const std::string& handle, const broker::OrderResult& result,
                               std::string_view what, double price);

base::Error newStopRequiredError(std::string venue, std::string symbol);

// Forgets that the "resting stop id is a name, not a cancel handle" line was logged.
void ResetStopIDNoticeForTest();

}  // namespace zelvor::execution
