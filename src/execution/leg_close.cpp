// The leg close: Lifecycle::CloseLeg and its variants.
//
// Order of the steps: refuse what cannot be closed safely, size the close, and only then
// cancel this app's own coin-reserving stop, so that a refusal never leaves the position
// without its stop. When the close itself then fails or does not fill, the stop is put back
// before the failure is returned.
#include <atomic>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "broker/verdicts.h"
#include "execution/lifecycle.h"
#include "execution/rearm.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::execution {

namespace {

std::atomic<bool> stopIDNoticeLogged{false};

bool usable(double v) { return v > 0 && std::isfinite(v); }

bool fractional(double pct) { return pct > 0 && pct < 100; }

std::string handleOf(const broker::OrderResult& r) {
  return r.ExchangeOrderID.empty() ? r.OrderID : r.ExchangeOrderID;
}

// The quantity a close of quantity sends where the connector floors it to the venue's step: what
// the venue may sell of it. The quantity unchanged where the step is not known.
double goingOut(const base::Context& ctx, const broker::ConnectorPtr& connector,
                const std::string& symbol, double quantity) {
  return base::FlooredToStep(quantity, broker::OrderStepOf(ctx, connector, symbol));
}

}  // namespace

void ResetStopIDNoticeForTest() { stopIDNoticeLogged.store(false); }

base::Result<void> Lifecycle::sleep(const base::Context& ctx, base::Duration d) const {
  if (Sleep) return Sleep(ctx, d);
  return base::SleepFor(ctx, d);
}

base::Result<CloseResult> Lifecycle::CloseLeg(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side, double closePct) const {
  return closeLeg(ctx, symbol, side, "", closePct, 0, {}, {});
}

base::Result<CloseResult> Lifecycle::CloseLegWithOpenedQtyCancelling(
    const base::Context& ctx, const std::string& symbol, const std::string& side, double closePct,
    double openedQty, const RestingStop& resting, const CloseNaming& naming) const {
  return closeLeg(ctx, symbol, side, "", closePct, openedQty, resting, naming);
}

base::Result<CloseResult> Lifecycle::CloseLegByIDWithOpenedQty(
    const base::Context& ctx, const std::string& symbol, const std::string& side, double closePct,
    const std::string& positionID, double openedQty) const {
  if (positionID.empty()) {
    return base::Unexpected(
        base::Errorf("%s %s: close by id needs a venue position id", Venue, symbol));
  }
  return closeLeg(ctx, symbol, side, positionID, closePct, openedQty, {}, {});
}

base::Result<std::optional<broker::Position>> Lifecycle::lookupPosition(
    const base::Context& ctx, const std::string& symbol, const std::string& side, bool legMode,
    const std::string& positionID) const {
  // The read comes before the close order: whatever became of the read, no close was sent, so
  // its failure never carries the transport's "may have been sent" mark up to the caller (who
  // would take the close for one of unknown outcome).
  if (positionID.empty() && !legMode) {
    auto pos = Connector->GetPosition(ctx, symbol);
    if (!pos) {
      return base::Unexpected(
          broker::BeforeOrderSent(base::Errorf("get position: %w", pos.error())));
    }
    return *pos;
  }

  // A new ticket (or leg) can take a moment to show in the venue's position list.
  int attempts = 1;
  base::Duration pause;
  if (auto allowance = broker::As<broker::PositionPropagationAllowance>(Connector)) {
    auto a = allowance->PropagationAllowance();
    if (a.attempts > 1) {
      attempts = a.attempts;
      pause = a.pause;
    }
  }
  base::Error miss;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A list that left out a row it could not read answers only for the other symbols.
    auto positions = broker::PositionsFor(Connector->GetPositions(ctx), Connector, symbol);
    if (!positions) {
      return base::Unexpected(
          broker::BeforeOrderSent(base::Errorf("get positions: %w", positions.error())));
    }
    for (const broker::Position& p : *positions) {
      if (!broker::SameSymbol(Connector, p.Symbol, symbol)) continue;
      bool match = positionID.empty() ? p.Side == side : p.ExchangePositionID == positionID;
      if (match) return std::optional<broker::Position>(p);
    }
    miss = positionID.empty()
               ? base::Errorf("no open %s position for %s", side, symbol)
               : base::Errorf("no open %s position with venue position id %q", symbol, positionID);
    if (attempt < attempts) {
      if (auto slept = sleep(ctx, pause); !slept) return base::Unexpected(slept.error());
    }
  }
  return base::Unexpected(miss);
}

base::Result<CloseResult> Lifecycle::closeLeg(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side,
                                              const std::string& positionID, double closePct,
                                              double openedQty, const RestingStop& resting,
                                              const CloseNaming& naming) const {
  auto legCloser = broker::As<LegCloser>(Connector);
  const bool legMode = legCloser && (side == broker::kLong || side == broker::kShort);
  auto idCloser = broker::As<broker::PositionIDCloser>(Connector);

  if (!positionID.empty() && !idCloser) {
    return base::Unexpected(base::Errorf(
        "%s cannot close a single ticket by venue position id; refusing to flatten every %s "
        "position instead",
        Venue, symbol));
  }

  bool sees = true;
  if (auto scope = broker::As<broker::PositionFeedScope>(Connector)) {
    sees = scope->SeesOpenPosition(symbol);
  }
  if (!sees) {
    if (!positionID.empty()) {
      return base::Unexpected(
          base::Errorf("%s %s: cannot close ticket %s on a venue that cannot see its own positions",
                       Venue, symbol, positionID));
    }
    if (!usable(openedQty)) {
      return base::Unexpected(base::Errorf(
          "%s %s: the venue cannot see its own position and the caller supplied no opened size "
          "(%v); refusing to guess a sell size",
          Venue, symbol, openedQty));
    }
  }

  // Size the close before anything at the venue changes. A caller that names what it opened
  // (its own record of its share of the leg) has the close sell that share of it, reduce-only:
  // never the whole position, nor a percent of what the venue holds, which may include another
  // connection's share of one account or what the user holds there by hand.
  std::optional<double> quantity;
  // What the venue shows of the leg, when it could be read: the close sells no more than that.
  std::optional<double> shown;
  if (!sees) {
    double q = fractional(closePct) ? openedQty * closePct / 100 : openedQty;
    if (!usable(q)) {
      return base::Unexpected(base::Errorf(
          "%s %s: caller-sized close resolved to %v; sending nothing", Venue, symbol, q));
    }
    base::Logf(
        "[execution] %s %s: sizing the close from THIS APP'S OWN RECORD of what it opened "
        "(%.10f, %.0f%%), not from your %s balance -- the venue's position feed cannot see this "
        "holding",
        Venue, symbol, q, closePct, Venue);
    quantity = q;
  } else if (usable(openedQty)) {
    const double q = fractional(closePct) ? openedQty * closePct / 100 : openedQty;
    if (!usable(q)) {
      return base::Unexpected(
          base::Errorf("%s %s: the %.0f%% close resolved to a quantity of %v; sending nothing",
                       Venue, symbol, closePct, q));
    }
    quantity = q;
  } else if (fractional(closePct)) {
    auto pos = lookupPosition(ctx, symbol, side, legMode, positionID);
    // A caller that gave up is not answered with a close sized from the own record.
    if (!pos && ctx.Err()) return base::Unexpected(pos.error());
    if (pos && *pos) {
      quantity = closePct / 100 * (*pos)->Quantity;
    } else if (!pos) {
      return base::Unexpected(pos.error());
    } else {
      return base::Unexpected(base::Wrapped(base::Sprintf("no open position for %s", symbol),
                                            {broker::ErrNothingToReduce}));
    }
    if (!usable(*quantity)) {
      return base::Unexpected(
          base::Errorf("%s %s: the %.0f%% close resolved to a quantity of %v; sending nothing",
                       Venue, symbol, closePct, *quantity));
    }
  }

  // A holding this app's stop rests on as its own sized order is sold from the app's record alone,
  // capped by its connector to what the account holds free; a position is also capped to what the
  // venue shows of it, and one the venue shows none of is not closed.
  if (sees && usable(openedQty) && !broker::As<broker::SizedProtector>(Connector)) {
    auto pos = lookupPosition(ctx, symbol, side, legMode, positionID);
    // A caller that gave up is not answered with a close sized from the own record.
    if (!pos && ctx.Err()) return base::Unexpected(pos.error());
    if (pos && *pos) {
      shown = (*pos)->Quantity;
    } else if (pos) {
      return base::Unexpected(base::Wrapped(base::Sprintf("no open position for %s", symbol),
                                            {broker::ErrNothingToReduce}));
    } else if (!positionID.empty()) {
      base::Logf(
          "[execution] %s %s ticket %s: GetPositions still does not report this ticket after the "
          "retry budget; sizing the %.0f%% close from this app's own record of what it opened "
          "(%.10f) instead of failing the close",
          Venue, symbol, positionID, closePct, openedQty);
    } else {
      // The share is this app's own whatever the venue holds beside it: the close goes out
      // sized to it, reduce-only, and the venue sells no more than it holds.
      base::Logf(
          "[execution] %s %s: what the venue holds of the %s leg could not be read (%v); the "
          "close sells this app's own %.10f, reduce-only",
          Venue, symbol, side, pos.error(), *quantity);
    }
  }

  // This app's own stop reserves the coins on a sized-stop venue and must go before the
  // close. It is cancelled only when it can be put back should the close not go through.
  std::shared_ptr<broker::SizedProtector> sized;
  RestingStop stop = resting;
  bool stopCancelled = false;
  // Its cancel got no clear answer and its state could not be read: it may rest, or not.
  bool stopUncertain = false;
  // What the stop had sold of the holding before the close took it: it filled in part.
  broker::StopSale stopSold;
  if (!stop.OrderID.empty() || !stop.Unconfirmed.empty()) {
    sized = broker::As<broker::SizedProtector>(Connector);
    if (!sized && !stop.OrderID.empty() && !stopIDNoticeLogged.exchange(true)) {
      base::Logf(
          "[execution] %s %s: a resting stop id (%s) was supplied for the close but this venue "
          "does not rest the app's stop as a coin-reserving order (no SizedProtector); the id "
          "is a name, not a cancel handle, and the stop is left to the venue -- a reduce-only "
          "close removes or right-sizes it there. Logged once per process.",
          Venue, symbol, stop.OrderID);
    }
  }
  // A stop placed earlier without a verdict may have landed since, and even filled: it is looked
  // up by the client order id it went out under before anything is cancelled or sold. One that
  // filled sold the holding (or closed the position) already, and a close would sell again what
  // is no longer this app's. On a holding, one whose fate cannot be told may have done so: nothing
  // is sold until the venue can tell. Elsewhere the close, sized from what the venue shows and
  // reduce-only, cannot sell twice, and goes ahead.
  if (!stop.Unconfirmed.empty()) {
    const UnconfirmedStop found = FindUnconfirmedStop(ctx, symbol, stop.Unconfirmed);
    switch (found.state) {
      case UnconfirmedStop::State::kFilled:
        return base::Unexpected(base::NewTypedError(
            OwnStopFilledError{
                .Venue = Venue,
                .Symbol = symbol,
                .OrderID = found.OrderID,
                .ClientOrderID = stop.Unconfirmed,
                .AvgPrice = found.AvgPrice,
                .How = base::Sprintf("placed under client order id %s without a verdict, it "
                                     "landed later",
                                     stop.Unconfirmed)},
            {broker::ErrNothingToReduce}));
      case UnconfirmedStop::State::kNone: {
        // Not found a moment after it went out proves nothing: the venue's engine may still take
        // it and sell, and a close now would sell the same coins (or close a position the stop
        // then closes again). Nothing is sold until that time has passed.
        const std::string_view key = stop.Unconfirmed;
        const std::optional<base::Time> sent =
            broker::ClientOrderIDTime(key.substr(0, key.find('/')));
        if (!found.Sold.Sold() && sent &&
            timeutil::Now().Sub(*sent) < kUnconfirmedStopLandingTime) {
          return base::Unexpected(base::Wrapped(
              base::Sprintf("%s %s: this app's stop went out under client order id %s %s ago "
                            "without a verdict, and the venue may still take it and sell; nothing "
                            "was sold or cancelled -- the close goes once it can no longer land",
                            Venue, symbol, stop.Unconfirmed,
                            timeutil::Now().Sub(*sent).Round(base::Second)),
              {ErrUnconfirmedStopUnread}));
        }
        // Gone: it never stood, or it ended, having sold what it sold of the holding (or
        // closed of the position): the close counts that sale with its own.
        stopSold = found.Sold;
        stop.Unconfirmed.clear();
        break;
      }
      case UnconfirmedStop::State::kResting:
        if (!sized) break;
        if (stop.OrderID.empty() || stop.OrderID == found.OrderID) {
          stop.OrderID = found.OrderID;
          stop.Unconfirmed.clear();
          break;
        }
        // Beside the stop the twin records: a second sell of the holding, which must not outlive
        // the close nor hold its coins. It is not put back should the close fail: one stop is.
        if (auto c = cancelOwnStop(ctx, symbol, found.OrderID); !c) {
          return base::Unexpected(base::Errorf(
              "%s %s: this app's stop %s, placed under client order id %s without a verdict, "
              "rests beside the stop %s and could not be cancelled before the close (%v); "
              "nothing was sold",
              Venue, symbol, found.OrderID, stop.Unconfirmed, stop.OrderID, c.error()));
        }
        base::Logf(
            "[execution] %s %s: cancelled this app's stop %s, placed under client order id %s "
            "without a verdict, which rested beside the stop %s",
            Venue, symbol, found.OrderID, stop.Unconfirmed, stop.OrderID);
        stop.Unconfirmed.clear();
        break;
      case UnconfirmedStop::State::kUnknown:
        // Neither its state nor its fills tell what became of it: it may have sold the holding
        // (or closed this app's share of the position) already, and a close now would sell again
        // what is no longer this app's. Nothing is sold; the settlement of stops ends the wait on
        // one no read will ever tell of, telling the user which id to check.
        if (base::Is(found.Why, broker::ErrCannotSayNone)) {
          return base::Unexpected(base::Wrapped(
              base::Sprintf(
                  "%s %s: this app's stop placed under client order id %s without a verdict is "
                  "not resting, and neither its state nor its fills at the venue can tell whether "
                  "it sold (%s); it may have sold %s already, so nothing was sold or cancelled -- "
                  "check the orders of %s on %s for it",
                  Venue, symbol, stop.Unconfirmed, found.Why.Text(),
                  sized ? "the holding" : "this app's position", symbol, Venue),
              {found.Why, ErrUnconfirmedStopUnread}));
        }
        return base::Unexpected(base::Wrapped(
            base::Sprintf(
                "%s %s: this app's stop placed under client order id %s without a verdict could "
                "not be looked up (%s); it may have sold %s already, so nothing was sold "
                "or cancelled -- the close is tried again once the venue can tell",
                Venue, symbol, stop.Unconfirmed, found.Why.Text(),
                sized ? "the holding" : "this app's position"),
            {found.Why, ErrUnconfirmedStopUnread}));
    }
  }
  if (sized && (!stop.OrderID.empty() || !stop.Unconfirmed.empty()) &&
      (!usable(stop.Price) || !usable(openedQty))) {
    return base::Unexpected(base::Errorf(
        "%s %s: refusing to cancel this app's resting stop %s for the close without its level "
        "and size (stop %v, size %v): it could not be put back if the close failed; nothing was "
        "sent",
        Venue, symbol, stop.OrderID.empty() ? stop.Unconfirmed : stop.OrderID, stop.Price,
        openedQty));
  }
  // A stop that filled whole before the close took it sold the holding (or closed the position):
  // the close would sell again what is no longer this app's.
  auto filledWhole = [&](const std::string& id, double price, std::string how) {
    return base::Unexpected(base::NewTypedError(
        OwnStopFilledError{.Venue = Venue,
                           .Symbol = symbol,
                           .OrderID = id,
                           .AvgPrice = std::isfinite(price) && price > 0 ? price : 0,
                           .How = std::move(how)},
        {broker::ErrNothingToReduce}));
  };
  // What the stop read after its cancel says it sold. A stop that filled in part before the
  // cancel took effect sold that part of the holding; once cancelled, that part is final.
  base::Error saleUnread;
  // Its cancel was refused or got no answer, and its state could not be read: it may still rest
  // and sell (it holds the coins meanwhile), and what it sold cannot be told.
  base::Error stillRests;
  // Its cancel was refused or got no answer, and its read shows it still working.
  base::Error restsRefused;
  if (sized && !stop.OrderID.empty()) {
    auto c = cancelOwnStop(ctx, symbol, stop.OrderID);
    auto st = broker::ReadOwnStop(ctx, Connector, symbol, stop.OrderID);
    if (st && st->filled) {
      return filledWhole(stop.OrderID, st->avgPrice,
                         c ? std::string("its cancel was taken after it had filled")
                           : "its cancel answered: " + c.error().Text());
    }
    if (st) stopSold = broker::EndedStopSale(stop.OrderID, *st);
    if (c && st && !st->ended && st->filledQty > 0) {
      // The venue took the cancel but still shows it working: what it filled so far is what it
      // sold, as far as the venue tells now.
      stopSold = broker::StopSale{stop.OrderID, st->filledQty, st->avgPrice};
    }
    // A read the venue answers with a refusal of an order it just cancelled is its word that the
    // stop held no fill (a stop that never triggered may be dropped once cancelled).
    if (c && !st && broker::StopReadUnanswered(st.error())) saleUnread = st.error();
    if (!c) {
      // A cancel whose answer was lost may still have taken effect: the venue's own word
      // decides whether the stop must be put back should the close fail.
      stopCancelled = st && st->ended;
      stopUncertain = !st;
    }
    if (!c && stopCancelled) {
      base::Logf(
          "[execution] %s %s: cancelling this app's resting stop %s before the close got no "
          "clear answer (%v), but the venue shows it cancelled, so it is put back should the "
          "close fail",
          Venue, symbol, stop.OrderID, c.error());
    } else if (!c && st) {
      // Refused, and still working: what it sold so far is sold, and it holds the coins this app
      // bought that are left. A sale now would be capped to the free balance, which is then not
      // this app's, and the stop would still sell this app's coins when it fires: nothing is sold
      // while it rests (the close waits, the wait bounded by the caller).
      if (st->filledQty > 0) stopSold = broker::StopSale{stop.OrderID, st->filledQty, st->avgPrice};
      restsRefused = c.error();
    } else if (!c) {
      stillRests = c.error();
    } else {
      stopCancelled = true;
      base::Logf(
          "[execution] %s %s: cancelled this app's resting stop %s before the close, so it "
          "neither reserves the coins nor outlives the position",
          Venue, symbol, stop.OrderID);
    }
  }
  // What is left of the holding once the stop's sale is counted: the close sells that, or its
  // share of it; the stop's sale is booked with the close.
  double held = openedQty;
  if (stopSold.Sold() && usable(openedQty)) {
    held = openedQty - stopSold.Quantity;
    if (!(held > openedQty * 1e-3)) {
      return filledWhole(
          stopSold.OrderID, stopSold.AvgPrice,
          base::Sprintf("it sold %v of the %v held before it ended", stopSold.Quantity, openedQty));
    }
    base::Logf(
        "[execution] %s %s: this app's stop %s had sold %v of the %v held before the close took "
        "it; the close sells what is left",
        Venue, symbol, stopSold.OrderID, stopSold.Quantity, openedQty);
    quantity = fractional(closePct) ? held * closePct / 100 : held;
  }
  // The venue shows less of the leg than this app's share (the user sold some by hand): the
  // close sells what it shows, still no more than this app's own.
  if (quantity && shown && *quantity >= *shown * (1 - 1e-9)) {
    if (*quantity > *shown * (1 + 1e-9)) {
      base::Logf(
          "[execution] %s %s: the venue shows %.10f of the %s leg, less than the %.10f this "
          "app's close would sell; the close sells what it shows",
          Venue, symbol, *shown, side, *quantity);
    }
    quantity = *shown;
  }

  // A close that did not go through leaves the position open: its stop goes back through the
  // stop-move engine (one whose cancel was unclear is looked for first). One whose outcome is
  // unknown may have sold the coins: its stop stays cancelled until the read-back shows the
  // close did not happen.
  auto failed = [&](base::Error closeErr) -> base::Result<CloseResult> {
    if (!stopCancelled && !stopUncertain) return base::Unexpected(std::move(closeErr));
    if (net::IsOutcomeUnknown(closeErr)) {
      if (!stopCancelled) return base::Unexpected(std::move(closeErr));
      CloseStopRearm r{Venue, symbol, stop.OrderID, stop.Price, {}, closeErr, {}, true};
      r.Stop.Unconfirmed = stop.Unconfirmed;
      r.StopSold = stopSold;
      base::Logf(
          "[execution] %s %s: the close got no answer (%v); this app's stop %s stays cancelled "
          "until the close is read back",
          Venue, symbol, closeErr, stop.OrderID);
      return base::Unexpected(base::NewTypedError(std::move(r), {closeErr}));
    }
    const broker::StopMoveOutcome moved = rearmHoldingStop(
        ctx, symbol, stop.Price, held, stopCancelled ? std::string() : stop.OrderID,
        stop.Unconfirmed,
        broker::StopNames{.owner = naming.Owner, .stop = naming.RearmStopClientID});
    CloseStopRearm r{Venue, symbol, stop.OrderID, stop.Price, {}, closeErr, {}};
    // What the stop had sold, as the close read it or as the put-back learnt it (a stop still
    // resting that the put-back cancelled to size it to what is left): booked once by the caller.
    r.StopSold = stopSold;
    if (moved.sold.Sold() && (!stopSold.Sold() || (moved.sold.OrderID == stopSold.OrderID &&
                                                   moved.sold.Quantity > stopSold.Quantity))) {
      r.StopSold = moved.sold;
    }
    r.Stop =
        RestingStop{moved.stopID, moved.stopID.empty() ? 0 : moved.stopLevel, moved.unconfirmed};
    if (moved.failure) {
      r.RearmErr = moved.failure;
    } else if (moved.stopID == stop.OrderID) {
      base::Logf(
          "[execution] %s %s: the close did not go through; this app's stop %s still rests at %v",
          Venue, symbol, moved.stopID, moved.stopLevel);
    } else {
      base::Logf(
          "[execution] %s %s: the close did not go through; re-armed this app's stop at %v "
          "as %s",
          Venue, symbol, stop.Price, moved.stopID);
    }
    base::Error rearmErr = r.RearmErr;
    return base::Unexpected(base::NewTypedError(std::move(r), {closeErr, rearmErr}));
  };

  // The stop may still rest, and sell the coins it holds, and what it sold is not known: a close
  // now could sell what the stop sold or may sell. Nothing is sold until its state can be read;
  // the stop is looked for as one whose cancel got no clear answer, and kept as it rests (or sized
  // again to what its sales left, which books them).
  if (stillRests) {
    stopCancelled = false;
    stopUncertain = true;
    return failed(base::Wrapped(
        base::Sprintf("%s %s: this app's stop %s could not be cancelled before the close (%s), "
                      "and what it sold could not be read: it may still rest and sell; nothing was "
                      "sold",
                      Venue, symbol, stop.OrderID, broker::BeforeOrderSent(stillRests).Text()),
        {broker::BeforeOrderSent(stillRests), ErrStopCancelUnsettled}));
  }
  if (restsRefused) {
    // The stop rests as it did: nothing is put back. What it sold so far is booked by the caller.
    const base::Error closeErr = base::Wrapped(
        base::Sprintf(
            "%s %s: this app's stop %s could not be cancelled before the close (%s) and still "
            "rests, having sold %v: it holds what is left of the coins this app bought, so a "
            "sale now would sell coins that are not this app's; nothing was sold -- the close "
            "waits until the stop is gone",
            Venue, symbol, stop.OrderID, broker::BeforeOrderSent(restsRefused).Text(),
            stopSold.Quantity),
        {broker::BeforeOrderSent(restsRefused), ErrStopCancelUnsettled});
    CloseStopRearm r{Venue, symbol, stop.OrderID, stop.Price, {}, closeErr, {}};
    r.Stop = RestingStop{stop.OrderID, stop.Price, stop.Unconfirmed};
    r.StillRests = true;
    r.StopSold = stopSold;
    base::Logf("[execution] %v", closeErr);
    return base::Unexpected(base::NewTypedError(std::move(r), {closeErr}));
  }
  // The stop is gone, but what it sold cannot be told: nothing is sold until it can, and the stop
  // is looked for (and put back for what is left) as one whose cancel got no clear answer.
  if (saleUnread) {
    stopCancelled = false;
    stopUncertain = true;
    // The read went unanswered, but no close went out: its failure carries no mark of one.
    saleUnread = broker::BeforeOrderSent(saleUnread);
    return failed(base::Wrapped(
        base::Sprintf("%s %s: this app's stop %s was cancelled for the close, but what it sold of "
                      "the holding before could not be read (%s); nothing was sold",
                      Venue, symbol, stop.OrderID, saleUnread.Text()),
        {saleUnread, ErrStopSaleUnread}));
  }
  if (stopSold.Sold() && naming.StopSold) {
    if (auto noted = naming.StopSold(stopSold); !noted) {
      // The stop sold all there was to sell: nothing is left to close, and nothing to put back.
      if (base::Is(noted.error(), broker::ErrNothingToReduce)) {
        return base::Unexpected(noted.error());
      }
      return failed(base::Errorf(
          "%s %s: what this app's stop sold could not be recorded before the close went out, so "
          "nothing was sent: %w",
          Venue, symbol, noted.error()));
    }
  }
  // The caller writes down that the close is going out, with what became of the stop: should the
  // app stop before the answer, it knows whether anything was sent.
  if (naming.BeforeSend) {
    const double going = quantity ? goingOut(ctx, Connector, symbol, *quantity) : 0;
    if (auto noted = naming.BeforeSend(stopCancelled, going); !noted) {
      return failed(base::Errorf(
          "%s %s: the close could not be recorded before it went out, so nothing was sent: %w",
          Venue, symbol, noted.error()));
    }
  }

  // Named where the connector can name it, so that its read-back finds it by the id the caller
  // recorded.
  base::Result<broker::OrderResult> sent;
  const std::string& name = naming.ClientOrderID;
  auto named = broker::As<broker::NamedCloser>(Connector);
  auto namedLeg = broker::As<broker::NamedLegCloser>(Connector);
  if (!positionID.empty()) {
    sent = idCloser->ClosePositionByID(ctx, symbol, positionID, quantity);
  } else if (legMode && namedLeg && !name.empty()) {
    sent = namedLeg->ClosePositionLegNamed(ctx, symbol, side, quantity, name);
  } else if (legMode) {
    sent = legCloser->ClosePositionLeg(ctx, symbol, side, quantity);
  } else if (named && !name.empty()) {
    sent = named->ClosePositionNamed(ctx, symbol, quantity, name);
  } else {
    sent = Connector->ClosePosition(ctx, symbol, quantity);
  }
  if (!sent) return failed(base::Errorf("close position: %w", sent.error()));
  const broker::OrderResult& res = *sent;

  const std::string handle = handleOf(res);
  broker::CloseVerdict verdict = broker::CloseOrderFilled(&res);
  if (verdict.Unconfirmed) {
    // Taken, and neither filled nor ended as far as the venue said: it may still sell. It is
    // read back by its id, never sent again, and the stop it cancelled stays cancelled.
    return failed(net::WithOutcomeUnknown(
        base::Errorf("%s %s: the close %s is of unknown outcome: %s", Venue, symbol,
                     handle.empty() ? std::string("(no id)") : handle, verdict.Reason)));
  }
  if (!verdict.Filled) {
    return failed(base::NewTypedError(CloseNotFilledError{Venue, symbol, handle, verdict.Reason}));
  }

  const double closed = res.FilledQty > 0 ? res.FilledQty : res.Quantity;
  // The close went through, so the stop stays cancelled: it must not outlive the position. A
  // close confirmed without a price is closed all the same: answered as a failure, the next pass
  // or a second press would sell again what is already sold.
  const bool priced = res.AvgPrice > 0 && std::isfinite(res.AvgPrice);
  const double price = priced ? res.AvgPrice : 0;
  if (!priced) {
    base::Logf(
        "[execution] %s %s: the close %s filled %v but the venue gave no fill price; it is booked "
        "as closed, price unknown",
        Venue, symbol, handle, closed);
  }

  // A close that went through is returned as such: a failure here would have it sent again.
  if (Recorder) {
    CloseEvent e{Venue, symbol, price, closed, closePct};
    if (auto ok = Recorder->RecordClose(ctx, e); !ok) {
      base::Logf("[execution] %s %s: the close %s went through but could not be recorded: %v",
                 Venue, symbol, handle, ok.error());
    }
  }

  CloseResult out;
  out.Symbol = symbol;
  out.Price = price;
  out.Quantity = closed;
  out.Partial = broker::PartialFillOfFullClose(symbol, res.Quantity, &res).Partial;
  out.PriceSource = res.PriceSource;
  out.ExchangePositionID = res.ExchangePositionID.empty() ? positionID : res.ExchangePositionID;
  out.FilledAt = res.CreatedAt;
  out.OrderID = handle;
  out.PriceUnknown = !priced;
  if (sized && !stopCancelled) out.StopKept = stop.OrderID;
  out.StopSold = stopSold;
  return out;
}

broker::StopMoveOutcome Lifecycle::rearmHoldingStop(const base::Context& ctx,
                                                    const std::string& symbol, double price,
                                                    double quantity,
                                                    const std::string& maybeResting,
                                                    const std::string& unconfirmed,
                                                    const broker::StopNames& names) const {
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRearmTimeout);
  base::Result<std::unique_ptr<broker::StopMoveVenue>> venue =
      broker::ProtectiveVenueOf(Connector, symbol, Sleep);
  broker::StopMoveOutcome moved;
  if (!venue) {
    moved.failure = base::Errorf("%s %s: %w", Venue, symbol, venue.error());
    moved.unconfirmed = unconfirmed;
  } else {
    moved = broker::MoveProtection(
        rctx, symbol, **venue,
        broker::StopMoveRequest{
            .stopLoss = price,
            .holding = broker::StopMoveRequest::Holding{.stopID = maybeResting,
                                                        .stopLevel = price,
                                                        .size = quantity,
                                                        .unconfirmedClientID = unconfirmed},
            .names = names});
  }
  cancel();
  return moved;
}

UnconfirmedStop Lifecycle::FindUnconfirmedStop(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    const std::vector<std::string>& recorded_elsewhere) const {
  using State = UnconfirmedStop::State;
  // Nothing here changes the venue: a failed read never carries the mark of an order that may
  // have been sent.
  auto cannotTell = [](base::Error why) {
    return UnconfirmedStop{.state = State::kUnknown, .Why = broker::BeforeOrderSent(why)};
  };
  if (base::TrimSpace(client_order_id).empty()) {
    return cannotTell(base::NewError("the stop carries no client order id to look it up by"));
  }
  base::Result<std::unique_ptr<broker::StopMoveVenue>> venue =
      broker::ProtectiveVenueOf(Connector, symbol, Sleep);
  if (!venue) return cannotTell(venue.error());
  (*venue)->RecordedElsewhere(recorded_elsewhere);
  base::Result<std::vector<broker::ProtectiveOrder>> listed = (*venue)->ListProtective(ctx);
  if (listed) {
    for (const broker::ProtectiveOrder& o : *listed) {
      if ((*venue)->IsPlacement(o, client_order_id) && !o.OrderID.empty()) {
        return UnconfirmedStop{.state = State::kResting, .OrderID = o.OrderID, .Size = o.Size};
      }
    }
  }
  base::Result<std::optional<broker::ExchangeOrderStatus>> found =
      (*venue)->FindStop(ctx, client_order_id);
  if (!found) {
    // A venue that cannot be asked by client order id: its listing is all it can say.
    if (listed && base::Is(found.error(), broker::ErrStopsNotRead)) return {.state = State::kNone};
    // A venue whose reads of the stop's own record (its state by id, and its fills where that
    // read has forgotten it) cannot say "none" of an id it does not list will never say more. The
    // account's totals are no word on it: a position still open may be the user's contracts
    // beside a stop sized to this app's share that sold it, or ones bought since. It stays
    // untold, and the caller decides at its end (the failure wraps broker::ErrCannotSayNone).
    return cannotTell(listed ? found.error()
                             : base::Errorf("the stops could not be listed (%v)", listed.error()));
  }
  if (!*found) {
    // "No such order" while the listing could not be read: a stop not yet triggered may be
    // missing from the venue's order look-up, so only both together say it does not stand.
    if (listed) return {.state = State::kNone};
    return cannotTell(base::Errorf(
        "the stops could not be listed (%v), and the look-up by id alone shows no order",
        listed.error()));
  }
  const broker::ExchangeOrderStatus& st = **found;
  const std::string id = st.ExchangeOrderID.empty() ? st.OrderID : st.ExchangeOrderID;
  // Venues spell a working or an ended order in their own words.
  const std::string status = base::ToLower(base::TrimSpace(st.Status));
  if (broker::OwnStopFilled(st)) {
    const std::string named = id.empty() ? client_order_id : id;
    const double price = std::isfinite(st.AvgPrice) && st.AvgPrice > 0 ? st.AvgPrice : 0;
    return UnconfirmedStop{.state = State::kFilled,
                           .OrderID = named,
                           .AvgPrice = price,
                           .Sold = broker::StopSale{named, st.FilledQty, price}};
  }
  // One that filled a part and ended sold that part; one that still works (a part filled or
  // none) is the holding's stop, and whoever takes it reads what it sold once it is cancelled.
  const broker::OwnStopState state = broker::OwnStopStateOf(st);
  if (state.ended) {
    if (!(state.filledQty > 0)) return {.state = State::kNone, .ended = true};
    if (id.empty()) {
      return cannotTell(
          base::Errorf("the venue shows it filled %v of %v and ended (state %q), "
                       "but names no id of it",
                       st.FilledQty, st.Quantity, st.Status));
    }
    return UnconfirmedStop{.state = State::kNone,
                           .OrderID = id,
                           .Sold = broker::EndedStopSale(id, state),
                           .ended = true};
  }
  if ((status == broker::kStatusPending || status == broker::kStatusPartial || status == "new" ||
       status == "open" || status == "untriggered" || status == "partially_filled" ||
       status == "partiallyfilled") &&
      !id.empty()) {
    // It works, and what it sold already left the holding.
    UnconfirmedStop resting{.state = State::kResting, .OrderID = id};
    if (state.filledQty > 0) {
      resting.Sold =
          broker::StopSale{.OrderID = id, .Quantity = state.filledQty, .AvgPrice = state.avgPrice};
    }
    return resting;
  }
  return cannotTell(base::Errorf("the venue gives its state as %q", st.Status));
}

}  // namespace zelvor::execution
