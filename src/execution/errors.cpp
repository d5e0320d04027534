/*
 * Turns the typed errors of order execution into text for a person to act on, and lets callers
 * recover the typed detail from a general error. The Text methods format the stored fields, the As
 * and Is functions look for one type inside an error, and two builders create such errors from a
 * venue's answer or rule. A separate function maps the many spellings of a side to buy or sell.
 */
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "execution/lifecycle.h"

namespace zelvor::execution {

namespace {

// Hands back a copy of the detail, so the caller can keep it after the error itself is gone. An
// error without that type gives an empty optional.
template <class T>
std::optional<T> find(const base::Error& err) {
  if (const T* d = base::As<T>(err)) return *d;
  return std::nullopt;
}

}  // namespace

std::string StopRequiredError::Text() const {
  return base::Sprintf("%s %s: %s", Venue, Symbol, Reason);
}

std::string EntryNotFilledError::Text() const {
  return base::Sprintf("%s %s: the entry did not fill (venue status %q), so no position was opened",
                       Venue, Symbol, Status);
}

std::string UnpricedFillError::Text() const {
  return base::Sprintf(
      "%s %s: %s fill confirmed (handle %q) but the venue reported no fill price; refusing to "
      "book it at zero -- reconcile the position against the venue by hand",
      Venue, Symbol, What, Handle);
}

std::string CloseNotFilledError::Text() const {
  return base::Sprintf("%s %s: the close did not fill and the position is still open (%s)", Venue,
                       Symbol, Reason);
}

// The order of the checks decides the message. A held-back stop comes first, then one that still
// rests, then a failed re-arm, and just when none of these holds does the text name the new stop
// order.
std::string CloseStopRearm::Text() const {
  if (HeldBack) {
    return base::Sprintf(
        "%s %s: the close got no answer (%v); this app's stop %s, cancelled for the close, is NOT "
        "put back until the venue shows the close did not happen -- it may have sold the coins, "
        "and a stop put back would sell them again; until then the stop at %v is not at the venue",
        Venue, Symbol, CloseErr, CancelledOrderID, StopPrice);
  }
  if (StillRests) {
    return base::Sprintf(
        "%s %s: the close did not go through (%v); this app's stop %s was not cancelled and still "
        "rests at %v",
        Venue, Symbol, CloseErr, CancelledOrderID, StopPrice);
  }
  if (RearmErr) {
    return base::Sprintf(
        "%s %s: CLOSE FAILED AND THE POSITION IS NOW UNPROTECTED -- this app's stop %s was "
        "cancelled for the close, the close did not go through (%v), and re-arming the stop at "
        "%v also failed (%v); set a stop on the venue by hand",
        Venue, Symbol, CancelledOrderID, CloseErr, StopPrice, RearmErr);
  }
  return base::Sprintf(
      "%s %s: the close did not go through (%v); this app's stop %s, cancelled for the close, "
      "was re-armed at %v as %s",
      Venue, Symbol, CloseErr, CancelledOrderID, StopPrice, Stop.OrderID);
}

std::string OwnStopFilledError::Text() const {
  // The part in brackets appears just when How is set. The text closes with the broker's
  // nothing-to-reduce error.
  return base::Sprintf(
      "%s %s: this app's stop %s filled at the venue and closed the position%s; nothing was sold: "
      "%v",
      Venue, Symbol, OrderID, How.empty() ? std::string() : " (" + How + ")",
      broker::ErrNothingToReduce);
}

bool IsEntryNotFilled(const base::Error& err) {
  return base::As<EntryNotFilledError>(err) != nullptr;
}

std::optional<UnpricedFillError> AsUnpricedFill(const base::Error& err) {
  return find<UnpricedFillError>(err);
}

std::optional<CloseNotFilledError> AsCloseNotFilled(const base::Error& err) {
  return find<CloseNotFilledError>(err);
}

bool IsCloseNotFilled(const base::Error& err) {
  return base::As<CloseNotFilledError>(err) != nullptr;
}

std::optional<StopRequiredError> AsStopRequired(const base::Error& err) {
  return find<StopRequiredError>(err);
}

std::optional<CloseStopRearm> AsCloseStopRearm(const base::Error& err) {
  return find<CloseStopRearm>(err);
}

std::optional<OwnStopFilledError> AsOwnStopFilled(const base::Error& err) {
  return find<OwnStopFilledError>(err);
}

base::Error newStopRequiredError(std::string venue, std::string symbol) {
  return base::NewTypedError(StopRequiredError{
      std::move(venue), std::move(symbol),
      "this venue can only attach a stop at the moment the order is placed -- it cannot add or "
      "move one afterwards -- so an entry without a stop price would run unprotected with no "
      "way to protect it later. Set a stop and resubmit."});
}

// Case and outer blanks do not matter, so " Buy_To_Close " gives buy. The difference between
// opening and closing is dropped, and an unknown side is quoted in the error as it was given.
base::Result<broker::OrderSide> orderSide(std::string_view side) {
  std::string s = base::ToLower(base::TrimSpace(side));
  if (s == "buy" || s == "long" || s == "buy_to_open" || s == "buy_to_close") {
    return std::string(broker::kBuy);
  }
  if (s == "sell" || s == "short" || s == "sell_to_open" || s == "sell_to_close") {
    return std::string(broker::kSell);
  }
  return base::Unexpected(base::Errorf("unsupported side %q", side));
}

// An empty error means the fill may be booked. A filled order at price 0 is refused, because
// booking it would record a false price, while a price of 0 on an order that is not filled passes.
base::Error refuseUnpricedFill(const std::string& venue, const std::string& symbol,
                               const std::string& handle, const broker::OrderResult& result,
                               std::string_view what, double price) {
  if (price > 0) return {};  // NaN is not above 0, so it is refused too
  // The status is compared without regard to case, so a venue's own capitalisation cannot let an
  // unpriced fill through.
  if (!base::EqualFold(result.Status, broker::kStatusFilled)) return {};
  return base::NewTypedError(UnpricedFillError{venue, symbol, handle, std::string(what)});
}

}  // namespace zelvor::execution
