// Order verdicts shared by the venue connectors and the execution layer: the fill read-back
// that polls a venue after an order until its fill is known, the judgement whether a close
// order filled, the failure of a step taken before an order went out, the partly filled close of an
// option, the order-status words of Kraken Futures and Phemex, the shortening of venue answers
// quoted in failures, and the redirect refusal of the exchange HTTP clients.
//
// Venues answer an order as soon as they accept it, often before it fills. Each connector
// passes its own read-back policy (tries, pause, total budget) to ApplyFillReadback, which
// never fails its caller and never invents a price: an order it cannot price keeps AvgPrice 0
// and is reported so. A close counts as filled only on evidence of a fill: a venue answer with
// nothing filled and a status that is not "filled" keeps the position open in the books.
//
// Orders go out under the poller's twin lock, so every other road's close waits behind a
// read-back: whatever its policy, one lasts kMaxReadbackWait at most (pace.h), and an order
// still unfilled by then is handed back accepted with its fill unknown, for the road's record
// of it to read back at the next pass.
//
// Thread-safety: ApplyFillReadback blocks its caller (at most Attempts reads and Attempts - 1
// pauses, never longer than Budget nor kMaxReadbackWait) and starts no task; ReadbackWait is
// for one read-back on one thread; everything else is pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/pace.h"
#include "broker/types.h"
#include "net/http.h"

namespace zelvor::broker {

// The read-back policy of one venue.
struct FillReadback {
  std::string Venue;     // the tag of its log lines
  int Attempts = 0;      // reads; <= 0 counts as 1
  base::Duration Pause;  // between two reads
  // Deadline of the whole read-back, never past kMaxReadbackWait; <= 0: kMaxReadbackWait.
  base::Duration Budget;
};

// Reads one order's state: (context, order id) -> the state, nothing, or a failure.
using OrderStatusLookup = std::function<base::Result<std::optional<ExchangeOrderStatus>>(
    const base::Context&, const std::string&)>;

// The time seam of the read-back: the real one waits on the monotonic clock; tests pass one
// that moves a fake clock so that no test sleeps.
class ReadbackClock {
 public:
  virtual ~ReadbackClock() = default;
  virtual base::SteadyTime Now() const = 0;
  // Waits d, or until ctx ends; ctx's failure when it ended first.
  virtual base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const = 0;
};

const ReadbackClock& RealReadbackClock();

// Waits with a sleep function (null: base::SleepFor) and reads the monotonic clock, so that a
// connector or caller that injects its sleeper for tests waits the same way in its read-backs.
class SleepingReadbackClock final : public ReadbackClock {
 public:
  explicit SleepingReadbackClock(base::SleepFunc sleep);
  base::SteadyTime Now() const override;
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override;

 private:
  base::SleepFunc sleep_;
};

// The pauses of one read-back after an order, kept within a budget (kMaxReadbackWait at most)
// on the clock and by their own sum, for a clock a test does not move while it sleeps.
class ReadbackWait {
 public:
  explicit ReadbackWait(const ReadbackClock& clock, base::Duration budget = {});
  // Waits d before the next read and true; false, without waiting, when the next read would
  // come at or past the budget's end, and false when ctx ended during the wait.
  bool Pause(const base::Context& ctx, base::Duration d);
  // The budget: the one asked when it is above 0 and within kMaxReadbackWait, else that bound.
  base::Duration Budget() const { return budget_; }

 private:
  const ReadbackClock& clock_;
  base::Duration budget_;
  base::SteadyTime start_;
  base::Duration paused_;
};

// Polls the order of res (changed in place: FilledQty, AvgPrice, Status) until it has a fill
// price, reaches "cancelled" or "rejected", or the attempts or the budget run out. Nothing to
// do for a null res, an empty order id or no lookup. A state answered for another order id
// counts as a failed read, so one order's answer never overwrites another's fill. Outcomes
// without a price are logged. A read-back that learned neither a fill nor an end fails when the
// venue never told it what became of the order, so that a placement says "cannot tell" instead
// of handing on an order of which nothing is known as if it were merely pending (a close so
// answered would read as not filled, and be sent again): the last read that named an order state
// this program does not know (ErrUnknownOrderState), unless a later read named a known one; else,
// when no read answered for the order at all, "acknowledged, fill not read" wrapping
// net::ErrOutcomeUnknown. An order the venue answered for (still working, say) is nil: res says
// where it stands.
base::Error ApplyFillReadback(const base::Context& ctx, const FillReadback& cfg, OrderResult* res,
                              const OrderStatusLookup& lookup,
                              const ReadbackClock& clock = RealReadbackClock());

// The answer to a read of one order (by its id or its client order id) is used only when it is
// about that order and in a state this program knows; anything else is "cannot tell", never a
// status: a cached page or a wrong route must not retire a twin whose stop still rests, nor book
// a fill that never happened, and a state nobody mapped must not read as "rejected" (an entry
// sent again) or as "open" (an order booked as resting).
inline const base::Error ErrAnswerForAnotherOrder =
    base::NewError("the venue's answer is about another order than the one asked for");
inline const base::Error ErrUnknownOrderState =
    base::NewError("the venue reported an order state this program does not know");
// An order the venue acknowledged, none of whose reads after it got an answer: whether it
// filled nobody can tell (ApplyFillReadback).
inline const base::Error ErrFillNotRead =
    base::NewError("the venue acknowledged the order, but its fill could not be read");

// Nil when answered is empty (the answer names no id of that kind) or equals asked; otherwise
// "<venue>: asked about order <asked>, the answer is about <answered>; ..." wrapping
// ErrAnswerForAnotherOrder and net::ErrOutcomeUnknown.
base::Error AnswerForAnotherOrder(std::string_view venue, std::string_view asked,
                                  std::string_view answered);

// Whether status is one of the five order statuses of OrderResult.
// Nil when answered (the market the answer names; empty: it names none) is asked; otherwise
// "<venue>: order <id> read by its id is of <answered>, not of <asked>; ..." wrapping
// ErrAnswerForAnotherOrder and net::ErrOutcomeUnknown. Symbols compare as given: normalise both
// first.
base::Error AnswerForAnotherMarket(std::string_view venue, std::string_view id,
                                   std::string_view asked, std::string_view answered);

bool KnownOrderStatus(std::string_view status);

// st when its Status is known (KnownOrderStatus); otherwise "<venue>: order <id> is in the
// state <state>, which this program does not know; ..." wrapping ErrUnknownOrderState and
// net::ErrOutcomeUnknown. state is the venue's own word (or code) as it came, for the text.
base::Result<ExchangeOrderStatus> KnownOrderState(std::string_view venue, ExchangeOrderStatus st,
                                                  std::string_view state);

struct CloseVerdict {
  bool Filled = false;
  // Not filled, but not ended either: the venue took the close and has not said what became of
  // it (still "pending" or "new", a word nobody mapped, or no result at all). It may still fill,
  // so it is an order of unknown outcome: read back, never sent again.
  bool Unconfirmed = false;
  std::string Reason;  // why not, when not filled
};

// Whether a close order filled. A filled quantity above 0, or the status "filled", is a fill.
// A cancelled or rejected close with nothing filled surely did not; every other close is
// Unconfirmed: no caller books a position as closed on the venue's word that it merely
// accepted the order, and none takes such a close for one that did not happen.
CloseVerdict CloseOrderFilled(const OrderResult* res);

struct PartialFill {
  double Fraction = 0;
  bool Partial = false;
};

// Partial for a close that filled more than nothing and less than 0.999999999 of the requested
// quantity: a Deribit option's (its immediate-or-cancel close may end short), or any close whose
// order is "cancelled" or "partial" with that much filled (a market order the book could not
// fill whole expires with what it did fill). The fraction is filled / requested.
PartialFill PartialFillOfFullClose(std::string_view symbol, double requested,
                                   const OrderResult* res);

// Whether the text, trimmed and upper-cased, is a Deribit option instrument name such as
// BTC-27DEC24-60000-P (underlying, day, month, two-digit year, strike, C or P).
bool IsDeribitOptionName(std::string_view symbol);

// Kraken Futures' sendStatus.status words of an accepted order (trimmed, lower-cased).
bool KrakenSendStatusAccepted(std::string_view status);
// The sendStatus.status words the venue documents as turning the order away (trimmed,
// lower-cased): an answer with any other word that is not accepted says nothing of the order.
bool KrakenSendStatusRefused(std::string_view status);
// "kraken rejected the order: <status> (response: <body, cut>)".
base::Error KrakenSendStatusError(std::string_view status, std::string_view body);
// Phemex's ordStatus words of an accepted order (trimmed, lower-cased).
bool PhemexOrdStatusAccepted(std::string_view status);
// "phemex rejected the order: <status> (response: <body, cut>)".
base::Error PhemexOrdStatusError(std::string_view status, std::string_view body);
// A Phemex order status as an OrderStatus; an unknown word comes back trimmed and lower-cased.
OrderStatus MapPhemexOrderStatus(std::string_view status);

inline constexpr std::size_t kVenueBodyQuoteLimit = 512;

// The body when it has at most 512 bytes, else its first 512 bytes and "... (truncated)".
std::string truncateVenueBody(std::string_view body);

// err with net::ErrOutcomeUnknown taken out of its chain, its text unchanged; nil stays nil.
// For the failure of a read or check an order, close or cancel makes before its own request
// (the venue's symbol rules, the position to close, the order's symbol): whatever became of
// that read, the order itself was surely never sent, so no caller may take the failure for an
// order that may stand at the venue. Every other cause (a cancelled context, a deadline, a
// venue refusal) stays findable; a typed detail is kept unless the sentinel sat below it.
base::Error BeforeOrderSent(const base::Error& err);

// The redirect policy of the exchange and Hydra HTTP clients: every redirect is refused, since
// following it would send the API credentials to a host the customer did not authorise.
// via holds the requests made so far, the last one being the request that was redirected.
base::Error noRedirect(const net::Request& req, const std::vector<net::Request>& via);

}  // namespace zelvor::broker
