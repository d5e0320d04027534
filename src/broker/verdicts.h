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
// Thread-safety: ApplyFillReadback blocks its caller (at most Attempts reads and Attempts - 1
// pauses, never longer than Budget when one is set) and starts no task; everything else is
// pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/types.h"
#include "net/http.h"

namespace zelvor::broker {

// The read-back policy of one venue.
struct FillReadback {
  std::string Venue;      // the tag of its log lines
  int Attempts = 0;       // reads; <= 0 counts as 1
  base::Duration Pause;   // between two reads
  base::Duration Budget;  // deadline of the whole read-back; <= 0: only the caller's context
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

// Polls the order of res (changed in place: FilledQty, AvgPrice, Status) until it has a fill
// price, reaches "cancelled" or "rejected", or the attempts or the budget run out. Nothing to
// do for a null res, an empty order id or no lookup. A state answered for another order id
// counts as a failed read, so one order's answer never overwrites another's fill. Outcomes
// without a price are logged, never returned.
void ApplyFillReadback(const base::Context& ctx, const FillReadback& cfg, OrderResult* res,
                       const OrderStatusLookup& lookup,
                       const ReadbackClock& clock = RealReadbackClock());

struct CloseVerdict {
  bool Filled = false;
  std::string Reason;  // why not, when not filled
};

// Whether a close order filled. A filled quantity above 0, or the status "filled", is a fill.
// Everything else is not: a cancelled or rejected close for certain, and a close still
// "pending" or "new" (or with no result at all) because it may not have happened, so that no
// caller books a position as closed on the venue's word that it merely accepted the order.
CloseVerdict CloseOrderFilled(const OrderResult* res);

struct PartialFill {
  double Fraction = 0;
  bool Partial = false;
};

// Partial only for a Deribit option whose close filled more than nothing and less than
// 0.999999999 of the requested quantity; the fraction is filled / requested.
PartialFill PartialFillOfFullClose(std::string_view symbol, double requested,
                                   const OrderResult* res);

// Whether the text, trimmed and upper-cased, is a Deribit option instrument name such as
// BTC-27DEC24-60000-P (underlying, day, month, two-digit year, strike, C or P).
bool IsDeribitOptionName(std::string_view symbol);

// Kraken Futures' sendStatus.status words of an accepted order (trimmed, lower-cased).
bool KrakenSendStatusAccepted(std::string_view status);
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
