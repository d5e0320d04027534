/*
 * Turns what a venue says about an order into something callers can act on: filled, ended, still
 * open, or impossible to tell. ApplyFillReadback reads the order through the caller's lookup,
 * merges each answer into the caller's OrderResult and lets ReadbackWait decide whether another
 * pause fits the time budget. Time comes through the ReadbackClock interface, so a caller can
 * replace it. The functions after it keep no state: they compare venue words with fixed sets and
 * return a verdict, a mapped status or an error. Errors about an order whose fate is open carry
 * the outcome-unknown mark, which BeforeOrderSent removes.
 */
#include "broker/verdicts.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/outcome.h"
#include "options/deribit_names.h"

namespace zelvor::broker {

namespace {

// Holds no data, so one shared instance can serve concurrent read-backs.
class SteadyReadbackClock final : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    return base::SleepFor(ctx, d);
  }
};

std::chrono::nanoseconds toChrono(base::Duration d) {
  return std::chrono::nanoseconds(d.Nanoseconds());
}

// Calls the function when the scope ends.
template <class F>
class Finally {
 public:
  // Takes the callable by value, so a lambda written in place lets the compiler deduce F.
  explicit Finally(F f) : f_(std::move(f)) {}
  // The callable must not throw: a destructor is noexcept by default, and an escaping exception
  // would end the program.
  ~Finally() { f_(); }
  // A copy would run the callable a second time when it too went out of scope.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// Compares exactly with the program's own spelling, so "canceled" or "Cancelled" does not match;
// it suits statuses that were already mapped.
bool finalNonFill(std::string_view status) {
  return status == kStatusCancelled || status == kStatusRejected;
}

std::string normalized(std::string_view status) { return base::ToLower(base::TrimSpace(status)); }

}  // namespace

// The static local is built once, on first use and thread-safely, and lives until program exit, so
// ReadbackWait may keep a reference to it.
const ReadbackClock& RealReadbackClock() {
  static const SteadyReadbackClock clock;
  return clock;
}

SleepingReadbackClock::SleepingReadbackClock(base::SleepFunc sleep)
    : sleep_(sleep ? std::move(sleep) : base::SleepFunc(base::SleepFor)) {}

// Reads real time even when the sleeper is injected. If that sleeper returns at once this clock
// hardly moves, and ReadbackWait's own sum of pauses is what ends the read-back.
base::SteadyTime SleepingReadbackClock::Now() const { return std::chrono::steady_clock::now(); }

base::Result<void> SleepingReadbackClock::Sleep(const base::Context& ctx, base::Duration d) const {
  return sleep_(ctx, d);
}

// The budget starts running here, so construct it right before the first read: time spent in reads
// counts too. The clock is held by reference and must outlive this object.
ReadbackWait::ReadbackWait(const ReadbackClock& clock, base::Duration budget)
    : clock_(clock),
      budget_(budget > base::Duration() && budget < kMaxReadbackWait ? budget : kMaxReadbackWait),
      start_(clock.Now()) {}

bool ReadbackWait::Pause(const base::Context& ctx, base::Duration d) {
  // A negative pause counts as zero; otherwise it would lower paused_ and stretch the budget.
  const base::Duration pause = std::max(d, base::Duration());
  // A pause that would end at or past the budget's end cannot lead to another read.
  if (paused_ + pause >= budget_) return false;
  // The sum above misses time spent in the reads; this check includes it. With a 3 s budget, a
  // read of 1 s and a pause of 2 s give 1 + 2 >= 3, so no pause is slept.
  if (clock_.Now() - start_ + toChrono(pause) >= toChrono(budget_)) return false;
  // An interrupted sleep is not added to paused_, and the caller is told to stop reading.
  if (!clock_.Sleep(ctx, pause)) return false;
  paused_ += pause;
  return true;
}

// Each pass makes one read, merges it into res, and then stops or pauses. Error is returned when
// nothing settles the order's fate; an order that merely lacks a price is logged and gives nil, so
// callers must look at res as well as at the return value.
base::Error ApplyFillReadback(const base::Context& ctx, const FillReadback& cfg, OrderResult* res,
                              const OrderStatusLookup& lookup, const ReadbackClock& clock) {
  if (res == nullptr || res->OrderID.empty() || !lookup) return {};
  const int attempts = std::max(cfg.Attempts, 1);

  // The road waits behind this read-back with the twin lock held: it ends within the bound
  // whatever the venue's policy asks, and what it did not learn is read back at the next pass.
  ReadbackWait wait(clock, cfg.Budget);
  // Uses the clamped wait.Budget(), not cfg.Budget, so that a lookup which honours its context is
  // cut off at the same bound as the pauses.
  auto [rctx, release] = base::WithTimeout(ctx, wait.Budget());
  // Releases the timeout context on every return path below.
  Finally releaseAtEnd([&] { release(); });

  const std::string orderID = res->OrderID;
  base::Error last;
  // Whether any read answered for this order: a venue that never did has not said what became
  // of it.
  bool answered = false;
  // The failure to hand back when the read-back ends knowing nothing: the last read that named
  // a state nobody mapped, unless a later read named one the program knows.
  base::Error unknownSeen;
  int reads = 0;
  // Captures by reference, so it judges the state at the moment it is called, after the last read.
  auto unknownState = [&]() -> base::Error {
    // A fill or an end already in res settles the question, even if every read failed.
    if (res->FilledQty > 0 || finalNonFill(res->Status)) return {};
    // One return covers two results: unknownSeen when it is set, and otherwise nil, because the
    // venue answered or its first reply already said "filled".
    if (unknownSeen || answered || normalized(res->Status) == kStatusFilled) return unknownSeen;
    return net::WithOutcomeUnknown(base::Errorf(
        "%s: the venue acknowledged order %s, but none of %d read(s) of it got an answer (last "
        "error: %v), so whether it filled cannot be told: %w",
        cfg.Venue, orderID, reads, last ? last : base::NewError("none"), ErrFillNotRead));
  };
  // Has no end condition of its own: it leaves by a priced fill or an end, by the last attempt, or
  // by a refused pause.
  for (int attempt = 1;; ++attempt) {
    ++reads;
    // Three outcomes follow: a failure, a success holding no state, and a state that may still be
    // about another order.
    auto read = lookup(rctx, orderID);
    if (!read) {
      last = read.error();
      // Other failures leave unknownSeen alone, so an unknown state followed by a timeout is still
      // reported as an unknown state.
      if (base::Is(last, ErrUnknownOrderState)) unknownSeen = last;
    } else if (read->has_value()) {
      const ExchangeOrderStatus& st = **read;
      // An answer without an id is taken as being about the requested order.
      if (!st.OrderID.empty() && st.OrderID != orderID) {
        last = base::Errorf("readback answered with order %s, not the requested %s", st.OrderID,
                            orderID);
      } else {
        // A known state for this order outdates any unknown one seen earlier.
        unknownSeen = base::Error();
        answered = true;
        // Zero means "not told" here, so only positive values overwrite. A quantity of 0.2 from
        // one read survives a later answer that has no numbers.
        if (st.FilledQty > 0) res->FilledQty = st.FilledQty;
        if (st.AvgPrice > 0) res->AvgPrice = st.AvgPrice;
        if (st.BaseFee > 0) res->BaseFee = st.BaseFee;
        // A bare "pending" is no evidence: it must not replace the status the venue gave when it
        // took the order.
        const bool authoritative = st.AvgPrice > 0 || st.FilledQty > 0 || finalNonFill(st.Status);
        if (authoritative && !st.Status.empty()) res->Status = st.Status;
        // Needs price and quantity together, so a fill without a price is read again, while a
        // partial fill with both ends the loop.
        if ((res->AvgPrice > 0 && res->FilledQty > 0) || finalNonFill(st.Status)) return {};
        // Clears an older failure, so the closing log line does not blame an error that a later
        // read overcame.
        last = base::Error();
      }
    }
    // A read that answered nothing leaves the last failure as it was.

    if (attempt >= attempts) {
      // Comes before the logging: an order whose fate is open goes back as an error, not as a mere
      // missing price.
      if (base::Error unread = unknownState()) return unread;
      if (last) {
        base::Logf(
            "[%s] fill readback for order %s did not resolve a price (last error: %v); the order "
            "stands on the venue and is reported without a price",
            cfg.Venue, orderID, last);
      } else if (res->AvgPrice <= 0) {
        base::Logf(
            "[%s] fill readback for order %s completed %d read(s) with no fill price; reporting "
            "the order without one rather than inventing a number",
            cfg.Venue, orderID, attempts);
      }
      return {};
    }

    // Waits on rctx, so the caller's cancellation and the read-back's own deadline both end the
    // pause.
    if (!wait.Pause(rctx, cfg.Pause)) {
      if (base::Error unread = unknownState()) return unread;
      base::Logf(
          "[%s] fill readback for order %s ran out of time after %d read(s); the order stands on "
          "the venue and is reported without a price",
          cfg.Venue, orderID, attempt);
      return {};
    }
  }
}

base::Error AnswerForAnotherOrder(std::string_view venue, std::string_view asked,
                                  std::string_view answered) {
  if (answered.empty() || answered == asked) return {};
  return net::WithOutcomeUnknown(base::Errorf(
      "%s: asked about order %s, the venue answered about order %s; the state of %s cannot be "
      "told from that answer: %w",
      venue, asked, answered, asked, ErrAnswerForAnotherOrder));
}

// Wraps the same sentinel as AnswerForAnotherOrder, so one check by the caller catches both
// mismatches.
base::Error AnswerForAnotherMarket(std::string_view venue, std::string_view id,
                                   std::string_view asked, std::string_view answered) {
  if (answered.empty() || answered == asked) return {};
  return net::WithOutcomeUnknown(base::Errorf(
      "%s: order %s read by its id is of %s, not of %s; the state of %s's order cannot be told "
      "from that answer: %w",
      venue, id, answered, asked, asked, ErrAnswerForAnotherOrder));
}

// Exact, case-sensitive match: "Filled" and "new" are not known, so venue words must be mapped
// first.
bool KnownOrderStatus(std::string_view status) {
  return status == kStatusPending || status == kStatusPartial || status == kStatusFilled ||
         status == kStatusCancelled || status == kStatusRejected;
}

base::Result<ExchangeOrderStatus> KnownOrderState(std::string_view venue, ExchangeOrderStatus st,
                                                  std::string_view state) {
  if (KnownOrderStatus(st.Status)) return st;
  // Only a blank word is replaced; any other is shown untrimmed, as the venue sent it.
  const std::string_view shown = base::TrimSpace(state).empty() ? "(none)" : state;
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "%s: order %s is in the state %s, which this program does not know, so whether it is open, "
      "filled or gone cannot be told: %w",
      venue, st.OrderID, shown, ErrUnknownOrderState)));
}

CloseVerdict CloseOrderFilled(const OrderResult* res) {
  if (res == nullptr) {
    return {false, true,
            "the venue returned no result for the close, so it is not known to have filled"};
  }
  // Quantity is checked before status because a cancelled order may have filled in part:
  // "cancelled" with 0.3 filled is a fill.
  if (res->FilledQty > 0) return {true, false, ""};
  const std::string status = normalized(res->Status);
  if (status == "canceled" || status == kStatusCancelled) {
    return {false, false,
            "the venue cancelled the close before it filled (immediate-or-cancel at the touch "
            "found no resting size)"};
  }
  if (status == kStatusRejected) return {false, false, "the venue rejected the close order"};
  if (status == kStatusFilled) return {true, false, ""};
  return {false, true,
          base::Sprintf("the venue took the close but has not confirmed that it filled (status "
                        "%q, nothing filled yet), so it may still fill",
                        status)};
}

PartialFill PartialFillOfFullClose(std::string_view symbol, double requested,
                                   const OrderResult* res) {
  // The negated comparisons also turn away NaN, and they keep the division below from a zero
  // divisor. For 1.0 requested, 0.9999999995 counts as whole and 0.4 goes on.
  if (res == nullptr || !(requested > 0) || !(res->FilledQty > 0) ||
      !(res->FilledQty < 0.999999999 * requested)) {
    return {};
  }
  // An option's immediate-or-cancel close may end short on any venue word; any other close is
  // short when its order says so: it ended (cancelled, expired) or stands with part of it
  // filled. A "filled" order, or one whose word says nothing, is taken at its filled quantity.
  const std::string status = normalized(res->Status);
  if (!IsDeribitOptionName(symbol) && status != kStatusCancelled && status != "canceled" &&
      status != kStatusPartial) {
    return {};
  }
  return {res->FilledQty / requested, true};
}

// The options:: qualifier matters: without it the function would call itself.
bool IsDeribitOptionName(std::string_view symbol) { return options::IsDeribitOptionName(symbol); }

bool KrakenSendStatusAccepted(std::string_view status) {
  const std::string s = normalized(status);
  return s == "placed" || s == "untouched" || s == "partiallyfilled" || s == "filled";
}

// Not the complement of KrakenSendStatusAccepted: "unknownerror" is in neither set, and both
// return false. Entries must be lower case, as the input is lowered before comparing.
bool KrakenSendStatusRefused(std::string_view status) {
  static constexpr std::string_view kRefused[] = {"cancelled",
                                                  "marketsuspended",
                                                  "marketinactive",
                                                  "invalidprice",
                                                  "invalidsize",
                                                  "toomanysmallorders",
                                                  "insufficientavailablefunds",
                                                  "wouldcauseliquidation",
                                                  "clientorderidtoobig",
                                                  "clientorderidinvalid",
                                                  "maxpositionviolation",
                                                  "outsidepricecollar",
                                                  "wouldincreasepricedispersion",
                                                  "notfound",
                                                  "postwouldexecute",
                                                  "iocwouldnotexecute",
                                                  "selffill",
                                                  "wouldnotreduceposition",
                                                  "marketispostonly",
                                                  "toomanyorders",
                                                  "fixedleveragetoohigh",
                                                  "wouldprocessafterspecifiedtime"};
  const std::string s = normalized(status);
  for (std::string_view r : kRefused) {
    if (s == r) return true;
  }
  return false;
}

base::Error KrakenSendStatusError(std::string_view status, std::string_view body) {
  std::string_view s = base::TrimSpace(status);
  if (s.empty()) s = "(no sendStatus.status in the response)";
  return base::Errorf("kraken rejected the order: %s (response: %s)", s, truncateVenueBody(body));
}

// "canceled" belongs here because such an order was accepted before it ended; "rejected" and
// "deactivated" do not.
bool PhemexOrdStatusAccepted(std::string_view status) {
  const std::string s = normalized(status);
  return s == "created" || s == "init" || s == "new" || s == "untriggered" || s == "triggered" ||
         s == "partiallyfilled" || s == "filled" || s == "canceled" || s == "cancelled";
}

base::Error PhemexOrdStatusError(std::string_view status, std::string_view body) {
  std::string_view s = base::TrimSpace(status);
  if (s.empty()) s = "(no ordStatus in the response)";
  return base::Errorf("phemex rejected the order: %s (response: %s)", s, truncateVenueBody(body));
}

OrderStatus MapPhemexOrderStatus(std::string_view status) {
  std::string s = normalized(status);
  if (s == "new" || s == "init" || s == "created" || s == "triggered" || s == "untriggered") {
    return std::string(kStatusPending);
  }
  if (s == "filled") return std::string(kStatusFilled);
  if (s == "partiallyfilled") return std::string(kStatusPartial);
  if (s == "canceled" || s == "cancelled") return std::string(kStatusCancelled);
  if (s == "rejected" || s == "deactivated") return std::string(kStatusRejected);
  // Passing the word through lets KnownOrderState refuse it: "expired" is none of the five
  // statuses and becomes "cannot tell".
  return s;
}

std::string truncateVenueBody(std::string_view body) {
  if (body.size() <= kVenueBodyQuoteLimit) return std::string(body);
  return std::string(body.substr(0, kVenueBodyQuoteLimit)) + "... (truncated)";
}

namespace {

// The host (and port) of an absolute URL, as Go's URL.Host holds it; "" when there is none.
std::string_view urlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // Cuts path, query and fragment first, so an '@' in them is not mistaken for the end of the user
  // info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops "user:password@", which keeps those credentials out of the error text.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  return rest;
}

}  // namespace

// Names hosts only, because the rest of an exchange URL may hold a signature or key. With an empty
// via the source host is blank.
base::Error noRedirect(const net::Request& req, const std::vector<net::Request>& via) {
  const std::string_view from = via.empty() ? std::string_view() : urlHost(via.back().url);
  return base::Errorf(
      "refusing to follow a redirect from %s to %s: an exchange API must not redirect, and "
      "following it would send the API credentials to a host the customer did not authorize",
      from, urlHost(req.url));
}

base::Error BeforeOrderSent(const base::Error& err) { return net::WithoutOutcomeUnknown(err); }

}  // namespace zelvor::broker
