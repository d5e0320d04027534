// Closing a twin at its venue and bringing the twin, the trade log and the cloud record in line
// afterwards. Every close path of the poller goes through closeLeg; those that close a share of
// a twin and leave the bookkeeping here go through closePositionCore.

#include "poller/twin_close.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/app_orders.h"
#include "poller/entry.h"
#include "poller/poller.h"
#include "poller/recorded_elsewhere.h"
#include "poller/unlanded_stops.h"
#include "poller/watched_close.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// An executor closes the whole position for any percent outside (0, 100).
bool isWholeClose(double close_pct) { return !(close_pct > 0 && close_pct < 100); }

// The twin claims no stop of this app at the venue any more; kept is the id of one that may
// still rest unconfirmed (empty: none), and unconfirmed, when given, the client order id of one
// placed without a verdict that may still land (unchanged when not given).
base::Result<void> markNoVenueStop(store::TwinStore& twins, const store::Twin& twin,
                                   const std::string& kept = "",
                                   const std::optional<std::string>& unconfirmed = std::nullopt) {
  return twins.MutateTwin(twin, [&](store::Twin& t) {
    t.ProtectOrderID = kept;
    t.StopNotAtVenue = true;
    if (unconfirmed) t.UnconfirmedStopClientID = *unconfirmed;
  });
}

// Keeps the stop twin placed without a verdict on the record of what may still rest as a road
// lets go of it (KeepUnlandedStop); what to tell should the record fail, else nothing.
std::string keepLetGoStop(const base::Context& ctx, exec::Executor* executor,
                          store::TwinStore* twins, const store::Twin& twin,
                          std::string_view still_named, base::Time now) {
  if (twins == nullptr) return "";
  base::Result<void> r = KeepUnlandedStop(ctx, executor, twins->Resting(), twin, now, still_named);
  if (r) return "";
  return base::Sprintf(
      "this app's stop placed under client order id %s may still land, and could not be recorded "
      "(%v); should it land, check the exchange for it",
      twin.UnconfirmedStopClientID, r.error());
}

}  // namespace

base::Result<void> noteGoingOut(const exec::CloseNaming& naming) {
  if (!naming.BeforeSend) return {};
  if (base::Result<void> noted = naming.BeforeSend(false, 0); !noted) {
    return base::Unexpected(
        base::Errorf("the close could not be recorded before it went out, so nothing was sent: %w",
                     noted.error()));
  }
  return {};
}

bool closesTwin(const store::OrderIntent& in, const store::Twin& twin) {
  // A close given up unseen and watched holds no later close back: the position's own road asks
  // for it (takeBackEarlierClose) before its next close goes.
  return (in.Kind == store::kIntentExit || in.Kind == store::kIntentClose) &&
         in.State != store::kIntentWatched && store::SameTwinSymbol(in.Symbol, twin.Symbol) &&
         in.Side == twin.Side && in.ConnectionID == twin.ConnectionID &&
         in.Ticket == twin.ExchangePositionID;
}

bool closeAnswerLost(const base::Error& err) {
  return err && !execution::IsCloseNotFilled(err) && endedWithoutAnswer(err);
}

namespace {

// A close that did not go through also carries what became of its stop's put-back: only the
// close's own failure says whether it left, or what held it back.
base::Error closeOwnFailure(const base::Error& err) {
  std::optional<execution::CloseStopRearm> r = execution::AsCloseStopRearm(err);
  return r ? r->CloseErr : err;
}

// The venue answered the close with a refusal (a rate limit, a rule of its own, no fill): it
// sold nothing, and the position it was for is still there. A close that found no position to
// reduce is no such refusal: nothing is left there to protect.
bool closeRefusedByVenue(const base::Error& err) {
  if (!err || closeAnswerLost(err)) return false;
  const base::Error own = closeOwnFailure(err);
  return !net::IsOutcomeUnknown(own) && !base::Is(own, broker::ErrNothingToReduce);
}

}  // namespace

bool closeSoldNothing(const base::Error& err) {
  return closeWaitsOnLookUp(err) || net::NeverReachedVenue(closeOwnFailure(err));
}

bool closeWaitsOnLookUp(const base::Error& err) {
  const base::Error own = closeOwnFailure(err);
  return base::Is(own, ErrStopMoveOwed) || base::Is(own, execution::ErrUnconfirmedStopUnread) ||
         base::Is(own, execution::ErrStopSaleUnread) ||
         base::Is(own, execution::ErrStopCancelUnsettled);
}

std::string venueName(const std::string& venue) {
  std::string name = broker::VenueDisplayName(venue);
  return name.empty() ? venue : name;
}

bool ownStopOrderScoped(exec::Executor& executor) {
  auto* reporter = dynamic_cast<exec::StopOwnershipReporter*>(&executor);
  return reporter == nullptr || reporter->OwnStopOrderScoped();
}

bool stopsSizedToTwin(exec::Executor& executor, const std::string& symbol) {
  auto* sized = dynamic_cast<exec::TwinSizedStops*>(&executor);
  return sized != nullptr && sized->StopsSizedToTwin(symbol);
}

std::pair<bool, std::string> canAdjustProtection(exec::Executor& executor) {
  if (auto* r = dynamic_cast<exec::StopOwnershipReporter*>(&executor)) {
    return r->CanAdjustProtection();
  }
  return {true, ""};
}

bool blindFeed(const base::Context& ctx, exec::Executor& executor, const std::string& symbol) {
  auto* feed = dynamic_cast<exec::PositionFeedScoped*>(&executor);
  return feed != nullptr && !feed->SeesOpenPosition(ctx, symbol);
}

std::string protectionStateKey(const store::Twin& twin) {
  return base::Sprintf("%s|%s|%s|%s|%d", twin.ConnectionID, base::ToUpper(twin.Symbol), twin.Side,
                       twin.ExchangePositionID, twin.OpenedAt.UnixNano());
}

std::string blindGiveUp(std::string_view what, std::string_view venue) {
  return base::Sprintf(
      "this %s did not go through and was not tried again: %s cannot show this holding, and "
      "another sell could sell coins this app never bought -- the position is STILL OPEN; close "
      "it on %s or from this card",
      what, venue, venue);
}

std::optional<double> realizedPct(const store::Twin& twin, double exit_price) {
  // A price of 0 is no price (a close confirmed without one), not a -100% exit.
  if (!(twin.EntryPrice > 0) || !(exit_price > 0)) return std::nullopt;
  double pct = (exit_price - twin.EntryPrice) / twin.EntryPrice * 100;
  if (twin.Side == "short") pct = -pct;
  return pct;
}

std::string closeSide(std::string_view open_side) { return open_side == "long" ? "short" : "long"; }

std::string unconvertibleNote(bool price_known) {
  if (price_known) return "";
  return "exit price omitted: no forward was known to convert this option's coin price to USD";
}

std::string closeNoteQualifier(const exec::CloseFill& fill, bool price_known) {
  if (fill.PriceUnknown)
    return "exit price omitted: the venue confirmed this close without its price";
  return unconvertibleNote(price_known);
}

std::string unreportedPriceWhy(const exec::CloseFill& fill) {
  if (fill.PriceUnknown) return "the venue confirmed it without a price";
  return "its fill price could not be converted to USD";
}

std::string noteWith(std::string_view note, std::string_view qualifier) {
  if (qualifier.empty()) return std::string(note);
  if (note.empty()) return std::string(qualifier);
  return base::Sprintf("%s (%s)", note, qualifier);
}

std::optional<base::Time> venueTime(const base::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

zelvor::TrackRealCloseRequest fillCloseReport(const std::string& record,
                                              const std::string& connection,
                                              const exec::CloseFill& fill, double price,
                                              bool price_known, std::string_view note) {
  zelvor::TrackRealCloseRequest req;
  req.ID = record;
  req.ConnectionID = connection;
  if (price_known && !fill.PriceUnknown) req.ExitPrice = price;
  req.ExitQuantity = fill.Quantity;
  req.Note = noteWith(note, closeNoteQualifier(fill, price_known));
  req.PriceSource = fill.PriceSource;
  req.ExitTimestamp = venueTime(fill.FilledAt);
  return req;
}

store::OrderIntent twinIntent(std::string_view kind, std::string key, const store::Twin& twin,
                              base::Time at, std::string detail) {
  return store::OrderIntent{.Key = std::move(key),
                            .Kind = std::string(kind),
                            .State = std::string(store::kIntentSent),
                            .Slug = twin.Slug,
                            .ConnectionID = twin.ConnectionID,
                            .Symbol = twin.Symbol,
                            .Side = twin.Side,
                            .Quantity = twin.Qty,
                            .Ticket = twin.ExchangePositionID,
                            .SentAt = at,
                            .Detail = base::json::RawMessage(std::move(detail))};
}

double exitClosePct(const std::optional<double>& close_fraction) {
  if (close_fraction && *close_fraction > 0 && *close_fraction < 1) return *close_fraction * 100;
  return 100;
}

// The take-profit sized to the twin went before the close, cancelled having sold nothing: once
// the close went through the twin names it no more. Unless a new one is placed for what a partial
// close leaves, the twin would go on naming an order long gone, which the venue's reads of it
// cease to reach after a while and which then reads as one that may have sold.
void forgetUnsoldTakeProfit(store::TwinStore* twins, store::Twin& twin,
                            const exec::CancelledLegs& cleared) {
  const std::string tp = twin.TPClientOrderID;
  if (twins == nullptr || tp.empty() ||
      std::find(cleared.UnsoldClientOrderIDs.begin(), cleared.UnsoldClientOrderIDs.end(), tp) ==
          cleared.UnsoldClientOrderIDs.end()) {
    return;
  }
  twin.TPClientOrderID.clear();
  if (const std::optional<store::Twin> stored = twins->GetTwin(twin);
      stored && stored->TPClientOrderID == tp) {
    (void)twins->MutateTwin(*stored, [](store::Twin& t) { t.TPClientOrderID.clear(); });
  }
}

std::string Poller::protectionConnectionID(std::string_view slug) const {
  std::optional<zelvor::ExecAgentConfig> cfg = agentExecConfig(slug);
  return cfg ? cfg->ConnectionID : "";
}

Poller::sentClose Poller::closeLeg(const base::Context& ctx,
                                   const std::shared_ptr<exec::Executor>& executor,
                                   store::Twin& twin, double close_pct, const closeCause& cause) {
  auto refused = [](base::Error err) {
    return sentClose{base::Unexpected(std::move(err)), "", orderIntentGuard(), false};
  };
  if (!executor) return refused(base::NewError(std::string(kNoExecutorConfigured)));
  if (!twin.SizeUnknownReason.empty()) {
    return refused(base::Errorf("%s %s: %s", twin.Side, twin.Symbol, twin.SizeUnknownReason));
  }
  // A close at the venue sells this app's own quantity of the leg, reduce-only: without it, a
  // close could sell what another connection of the account, or the user, holds there.
  if (dynamic_cast<exec::OpenedSizeCloser*>(executor.get()) != nullptr &&
      !(twin.Qty > 0 && std::isfinite(twin.Qty))) {
    return refused(base::Errorf(
        "%s %s: this app has no record of how much of this position is its own (%v), so a close "
        "could sell what another connection or you hold on %s -- nothing was sent; check the "
        "position on %s and close it there",
        twin.Side, twin.Symbol, twin.Qty, venueName(executor->Venue()),
        venueName(executor->Venue())));
  }
  if (base::Error held = closeHeldByIntent(twin)) return refused(held);
  if (base::Error held = stopHeldByStopMove(twin)) return refused(held);
  // An order of this app that could not be told may have closed part of the record: what the
  // account's trades show it sold comes off the record before this close sizes itself by it.
  // It is done when the mark is written, but a restart may have come in between.
  if (!twin.UntoldCloseClientOrderID.empty() && Twins) {
    const store::Twin marked = twin;
    settleWithAccount(ctx, &marked);
    const std::optional<store::Twin> left = Twins->GetTwin(marked);
    if (!left || left->OpenedAt != marked.OpenedAt) {
      return refused(base::Errorf(
          "%s %s: this app's order under client order id %s, which %s could not tell, may have "
          "closed what was left of this position (the account's trades show as much sold since "
          "it went out), and its record was settled with the account -- nothing was sent; check "
          "your position on %s",
          marked.Side, marked.Symbol, marked.UntoldCloseClientOrderID, venueName(executor->Venue()),
          venueName(executor->Venue())));
    }
    if (left->Qty != marked.Qty) twin = *left;
  }
  const bool multi = executor->Capabilities().SupportsMultiplePositionsPerSide;
  if (!twin.ExchangePositionID.empty() && multi &&
      dynamic_cast<exec::TicketCloser*>(executor.get()) == nullptr) {
    return refused(base::Errorf(
        "%s %s ticket %s: this executor cannot close a single ticket, and a leg close would "
        "flatten every %s position on %s -- refusing",
        twin.Side, twin.Symbol, twin.ExchangePositionID, twin.Symbol, executor->Venue()));
  }

  // What the venue holds of the leg now: it sizes this app's share of the close, and a read-back
  // of the close measures against it. A holding the venue's position feed cannot show is read
  // as its coin balance: it sizes nothing (the close sells what this app bought), but it tells
  // the read-back what a sale took.
  const bool blind = blindFeed(ctx, *executor, twin.Symbol);
  double held = 0;
  // The venue's word on the leg, when it was asked and did not answer: unknown.
  bool heldUnread = false;
  if (blind) {
    held = coinBalance(ctx, *executor, twin);
  } else if (auto* prober = dynamic_cast<exec::OpenLegProber*>(executor.get());
             prober != nullptr && twin.Qty > 0) {
    const auto [size, known] =
        prober->OpenLegSize(ctx, twin.Symbol, twin.Side, twin.ExchangePositionID);
    if (known && std::isfinite(size) && size > 0) held = size;
    heldUnread = !known;
  }

  // No close goes out while an order of this app that could sell the same contracts may still
  // rest; the wait is bounded like the close's own on a holding's stop. A stop sized to the twin
  // goes first, confirmed gone, before every close, whole or partial: reduce-only bounds it only
  // by the venue's position, so one that outlived the close (its cancel refused after it) would
  // sell what another connection or the user holds there, or adds later. The sweep after the
  // close is left with what the close itself leaves and orders that land late.
  store::Twin clearing = twin;
  if (blind) {
    clearing.ProtectOrderID.clear();
    clearing.UnconfirmedStopClientID.clear();
    clearing.TPClientOrderID.clear();
  }
  const bool stopsCleared =
      !ownStopOrderScoped(*executor) && stopsSizedToTwin(*executor, twin.Symbol) &&
      (!clearing.ProtectOrderID.empty() || !clearing.TPClientOrderID.empty() ||
       !clearing.UnconfirmedStopClientID.empty());

  // Recorded before the close goes out: should the app stop before what it did is written, or
  // the answer be lost, it is read back at the venue, never sent again (intents.cpp).
  closeCause recorded = cause;
  if (recorded.reducedBy.empty()) {
    recorded.reducedBy =
        "close:" + base::NewUUID().value_or(base::Sprintf("%d", timeutil::Now().UnixNano()));
  }
  const bool stopGoesFirst =
      dynamic_cast<exec::OpenedSizeCloser*>(executor.get()) != nullptr && twin.Qty > 0 &&
      (!twin.ProtectOrderID.empty() || !twin.UnconfirmedStopClientID.empty()) &&
      ownStopOrderScoped(*executor);
  // A close of the leg that went out before without the venue showing it may still be carried
  // out: this one goes under its id (CloseAgainClientOrderID), so the venue never takes both.
  const closeSending sending{
      .clientOrderID = twin.CloseAgainClientOrderID.empty() ? closeClientOrderID(twin.ConnectionID)
                                                            : twin.CloseAgainClientOrderID,
      .stop = stopGoesFirst ? exec::RestingStop{twin.ProtectOrderID, twin.Stop.value_or(0),
                                                twin.UnconfirmedStopClientID}
                            : exec::RestingStop{},
      .blind = blind,
      .venueQty = held,
      .rearmStop = stopGoesFirst
                       ? broker::ProtectiveClientOrderID(broker::kOwnStopPrefix, twin.ConnectionID)
                       : std::string()};
  sentClose out{exec::CloseFill{}, recorded.reducedBy,
                recordCloseSending(twin, close_pct, recorded, executor->Venue(), sending), false};
  const std::string key = out.intent.key;
  if (!recorded.step.empty() && key.empty()) {
    return refused(base::NewError(
        "the close could not be recorded before it went out, so nothing was sent -- try again"));
  }
  const bool recorded_on_disk = intents().Get(key).has_value();
  // The id went out before without the venue showing it: should the venue show it now (its
  // engine carried it out late), it is this close, read back, never a second sale.
  if (recorded_on_disk && !twin.CloseAgainClientOrderID.empty()) {
    if (base::Error earlier = takeBackEarlierClose(ctx, executor, twin, key)) {
      out.readBack = closeAnswerLost(earlier);
      out.result = base::Unexpected(std::move(earlier));
      return out;
    }
  }
  // The stops go with the close's record naming them taken: should the app stop once they are
  // cancelled and before the close goes out, its read-back puts them back.
  if (recorded_on_disk && stopsCleared) {
    if (base::Result<void> r = NoteCloseTakesStops(intents(), key); !r) {
      out.result = base::Unexpected(base::Errorf(
          "%s %s: the close's record could not say that this app's stop is cancelled for it (%v), "
          "so nothing was cancelled or sent -- try again",
          twin.Side, twin.Symbol, r.error()));
      return out;
    }
  }
  const base::Result<exec::CancelledLegs> cleared = clearStopsBeforeClose(ctx, executor, clearing);
  if (!cleared) {
    endStopWaitAtLimit(ctx, executor, twin, cleared.error());
    // Nothing went out: the close's record goes with out.intent.
    out.result = base::Unexpected(cleared.error());
    return out;
  }
  exec::CloseNaming naming{.ClientOrderID = sending.clientOrderID,
                           .RearmStopClientID = sending.rearmStop,
                           .Owner = twin.ConnectionID};
  if (recorded_on_disk) {
    // Stops sized to the twin that went first are the close's stop taken too: should the close
    // turn out not to have happened, its read-back puts them back.
    naming.BeforeSend = [&](bool stop_cancelled, double quantity) {
      return noteCloseGoingOut(ctx, executor, twin, key, blind, stop_cancelled || stopsCleared,
                               quantity);
    };
  }
  // What this app's stop sold of the holding before the close took it is booked before the close
  // of what is left goes out (its record notes the sale first, so that a crash in between books
  // it after the restart): the twin, and the caller's copy of it, hold what is left.
  naming.StopSold = [&](const broker::StopSale& sold) -> base::Result<void> {
    if (recorded_on_disk) {
      if (base::Result<void> noted = noteCloseStopSold(key, sold); !noted) return noted;
    }
    (void)bookStopSale(afterVenueContext(ctx), executor, twin, sold, "", /*rearm=*/false);
    const std::optional<store::Twin> left = Twins ? Twins->GetTwin(twin) : std::nullopt;
    if (!left) {
      return base::Unexpected(base::NewTypedError(
          execution::OwnStopFilledError{.Venue = executor->Venue(),
                                        .Symbol = twin.Symbol,
                                        .OrderID = sold.OrderID,
                                        .AvgPrice = sold.AvgPrice,
                                        .How = "it sold all the venue would sell of the holding"},
          {broker::ErrNothingToReduce}));
    }
    if (!stopSaleBooked(*left, sold)) {
      return base::Unexpected(
          base::Errorf("the sale of this app's stop %s could not be booked", sold.OrderID));
    }
    twin.Qty = left->Qty;
    twin.LastReducedBy = left->LastReducedBy;
    twin.StopSoldBooked = left->StopSoldBooked;
    return {};
  };
  out.result =
      closeAtVenue(ctx, executor, twin, close_pct,
                   heldUnread ? std::nullopt : std::optional<double>(blind ? 0 : held), naming);
  endStopWaitAtLimit(ctx, executor, twin, out.result ? base::Error() : out.result.error());
  // The id went out again, and this close's record now holds it: a share it filled is booked
  // from there, and a later close of what is left goes under an id of its own.
  if (!twin.CloseAgainClientOrderID.empty() &&
      (out.result || closeAnswerLost(out.result.error()))) {
    // This close's record asks for the id from now on, not the watch of the first.
    (void)intents().Remove(WatchedCloseKey(twin.CloseAgainClientOrderID));
    twin.CloseAgainClientOrderID.clear();
    if (const std::optional<store::Twin> left = Twins ? Twins->GetTwin(twin) : std::nullopt) {
      (void)Twins->MutateTwin(*left, [](store::Twin& t) { t.CloseAgainClientOrderID.clear(); });
    }
  }
  // The stop and take-profit sized to the twin went first, confirmed gone. A close that surely
  // did not happen (it never reached the venue, or the venue refused it) leaves the twin naming
  // none of them: they are not at the venue, and a later read of an order that old may find
  // nothing and take it for one that sold. They go back for the position that is still there,
  // and where they cannot, the user is told it is unprotected. (A close whose answer was lost is
  // read back: that read-back lets go of them, and puts them back once the venue shows the close
  // did not happen.)
  if (stopsCleared && !out.result && Twins &&
      (closeSoldNothing(out.result.error()) || closeRefusedByVenue(out.result.error()))) {
    const base::Error why = closeOwnFailure(out.result.error());
    const std::string subject = base::Sprintf("close %s %s", twin.Side, twin.Symbol);
    std::optional<store::Twin> left = Twins->GetTwin(twin);
    if (left && (!left->ProtectOrderID.empty() || !left->TPClientOrderID.empty() ||
                 !left->UnconfirmedStopClientID.empty())) {
      logf(
          "%s: the close did not go through (%v); this app's stop and take-profit it cancelled "
          "first are not at %s any more",
          subject, why, venueName(executor->Venue()));
      // A stop placed without a verdict that the venue never showed was not proved gone by the
      // cancel (there was nothing yet to cancel): it may still land, so its id stays on the
      // record of what may still rest, which hands it to the position or cancels it once it shows.
      bool keepUnlanded = false;
      if (base::Result<void> r =
              KeepUnlandedStop(ctx, executor.get(), Twins->Resting(), *left, now());
          !r) {
        logf(
            "%s: this app's stop placed under client order id %s may still land, and could not "
            "be recorded (%v); the twin keeps naming it",
            subject, left->UnconfirmedStopClientID, r.error());
        keepUnlanded = true;
      }
      if (base::Result<void> r = Twins->MutateTwin(*left,
                                                   [&](store::Twin& t) {
                                                     t.ProtectOrderID.clear();
                                                     t.TPClientOrderID.clear();
                                                     if (!keepUnlanded)
                                                       t.UnconfirmedStopClientID.clear();
                                                     t.StopNotAtVenue = true;
                                                   });
          !r) {
        logf("%s: the twin could not record that its stop is gone (%v)", subject, r.error());
      }
      left = Twins->GetTwin(twin);
    }
    if (left && (twin.Stop || twin.TP)) {
      const exec::ProtectOutcome armed = rearmStop(ctx, executor, *left, twin.Stop, "", twin.TP);
      bool owed = !armed.Err || base::Is(armed.Err, ErrStopMoveOwed);
      // The venue could not be reached to put them back: the move is written down and made by
      // the next pass that reaches it.
      if (!owed && net::NeverReachedVenue(armed.Err)) {
        if (const std::optional<store::Twin> now = Twins->GetTwin(twin)) {
          owedStep step =
              recordStopMoving(*now, twin.Stop, twin.TP, {}, stopMoveRoad{.silent = true});
          if (step.poller != nullptr) {
            step.poller = nullptr;  // kept: the recovery of owed steps carries it out
            NoteOwedMoveSentNothing(intents(), step.key);
            owed = true;
            logf("%s: the stop and take-profit are put back on the next pass that reaches %s (%v)",
                 subject, venueName(executor->Venue()), armed.Err);
          }
        }
      }
      if (!owed) {
        logf(
            "%s: could not put back this app's stop at %v after the close did not go through (%v) "
            "-- the position is UNPROTECTED until the next manual or mirrored move",
            subject, twin.Stop.value_or(0), armed.Err);
        reportExecFailure(ctx, twin.Slug, twin.Symbol, twin.Side,
                          "the close did not happen, and the stop it had cancelled could not be "
                          "put back: " +
                              armed.Err.Text(),
                          std::nullopt);
      }
      left = Twins->GetTwin(twin);
    }
    // The caller's copy names what the twin names now.
    if (left) {
      twin.ProtectOrderID = left->ProtectOrderID;
      twin.TPClientOrderID = left->TPClientOrderID;
      twin.UnconfirmedStopClientID = left->UnconfirmedStopClientID;
      twin.StopNotAtVenue = left->StopNotAtVenue;
    }
  }
  // The venue answered: what it did is noted before the twin is written, so that an app stopped
  // in between books this very fill.
  if (out.result) {
    out.result->CancelledBefore = cleared->Cancelled;
    noteCloseAnswered(key, *out.result);
    forgetUnsoldTakeProfit(Twins.get(), twin, *cleared);
  }
  // The venue may have closed it: the record stays, to be read back, and the guard leaves it.
  if (!out.result && closeAnswerLost(out.result.error())) {
    out.readBack = markOrderUnknown(out.intent.key, out.result.error());
  }
  // What this app's stop sold before the close took it is the venue's doing whatever became of
  // the close: booked before the close went out, or, should that not have been done, now (its
  // read-back books it when the close's fate is still open).
  if (!out.result && !out.readBack) {
    if (std::optional<execution::CloseStopRearm> rearm =
            execution::AsCloseStopRearm(out.result.error());
        rearm && rearm->StopSold.Sold()) {
      (void)bookStopSale(afterVenueContext(ctx), executor, twin, rearm->StopSold, "",
                         /*rearm=*/false);
      // The booking lets go of the stop that sold; one that still rests (its cancel refused) is
      // named again, or no road would cancel or read it.
      const std::string& rests = rearm->Stop.OrderID;
      if (!rests.empty() && Twins) {
        if (const std::optional<store::Twin> left = Twins->GetTwin(twin);
            left && left->ProtectOrderID.empty()) {
          (void)Twins->MutateTwin(*left, [&](store::Twin& t) {
            t.ProtectOrderID = rests;
            t.StopNotAtVenue = false;
          });
        }
      }
    }
  }
  // A close the venue confirmed without its price is closed all the same; said once here for
  // every road, which then books it without an exit price.
  if (out.result && out.result->PriceUnknown) {
    logf(
        "close %s %s: %s confirmed the close of %.8f without its price; the position is closed, "
        "price unknown",
        twin.Side, twin.Symbol, executor->Venue(), out.result->Quantity);
  }
  return out;
}

void Poller::endStopWaitAtLimit(const base::Context& ctx,
                                const std::shared_ptr<exec::Executor>& executor,
                                const store::Twin& twin, const base::Error& err) {
  if (!Twins) return;
  const std::string id =
      twin.ProtectOrderID.empty() ? twin.UnconfirmedStopClientID : twin.ProtectOrderID;
  if (id.empty()) return;
  store::RestingOrders& record = Twins->Resting();
  const base::Error own = closeOwnFailure(err);
  if (!base::Is(own, execution::ErrStopSaleUnread) &&
      !base::Is(own, execution::ErrStopCancelUnsettled)) {
    if (base::Result<void> r = record.EndWait(twin.ConnectionID, id); !r) {
      logf(
          "close %s %s: the wait on this app's stop %s ended, but its record could not say so (%v)",
          twin.Side, twin.Symbol, id, r.error());
    }
    return;
  }
  // The wait's start is on disk with the order it waits on: a restart neither puts its end off
  // nor tells the user twice.
  const std::string venue = executor ? executor->Venue() : std::string();
  store::RestingOrder waited{.Venue = venue,
                             .Market = twin.Symbol,
                             .ConnectionID = twin.ConnectionID,
                             .Slug = twin.Slug,
                             .Side = twin.Side,
                             .OrderID = twin.ProtectOrderID,
                             .ClientOrderID = twin.ProtectOrderID.empty() ? id : std::string(),
                             .State = std::string(store::kRestingCancelUnsettled),
                             .Qty = twin.Qty,
                             .Twin = protectionStateKey(twin),
                             .SentAt = now(),
                             .Why = own.Text()};
  NameAccount(ctx, executor.get(), waited);
  const base::Result<base::Time> since = record.WaitOn(waited, now());
  if (!since) {
    logf(
        "close %s %s: the wait on this app's stop %s could not be recorded (%v); it is recorded "
        "on the next try",
        twin.Side, twin.Symbol, id, since.error());
    return;
  }
  if (now().Sub(*since) < kLostOrderSilenceLimit) return;
  if (const std::optional<store::RestingOrder> kept = record.Find(twin.ConnectionID, id);
      kept && kept->WaitTold) {
    return;
  }
  // The wait ends: what the stop sold, or whether it still rests, is not known, so what this app
  // holds is no longer proven. Nothing of it is closed by this app any more, and the user is told.
  const std::string name = venueName(venue);
  const std::string reason = base::Sprintf(
      "this app's stop %s could not be cancelled, or what it sold of the position read, at %s "
      "for %s (%s) -- check the %s orders and trades on %s for order %s; this app closes none of "
      "the position until you close it there",
      id, name, kLostOrderSilenceLimit, own.Text(), twin.Symbol, name, id);
  if (const std::optional<store::Twin> current = Twins->GetTwin(twin)) {
    if (base::Result<void> r =
            Twins->MutateTwin(*current, [&](store::Twin& t) { t.SizeUnknownReason = reason; });
        !r) {
      logf("close %s %s: %s, but the twin could not record it (%v)", twin.Side, twin.Symbol, reason,
           r.error());
    }
  }
  if (base::Result<void> r = record.WaitToldOf(twin.ConnectionID, id); !r) {
    logf("close %s %s: the end of the wait on %s could not be recorded (%v)", twin.Side,
         twin.Symbol, id, r.error());
  }
  logf("close %s %s: %s", twin.Side, twin.Symbol, reason);
  reportExecFailure(ctx, twin.Slug, twin.Symbol, twin.Side, reason, std::nullopt);
}

double Poller::coinBalance(const base::Context& ctx, exec::Executor& executor,
                           const store::Twin& twin) {
  auto* holder = dynamic_cast<exec::LegHoldingReader*>(&executor);
  if (holder == nullptr) return 0;
  base::Result<exec::LegHolding> held =
      holder->HeldLeg(ctx, twin.Symbol, twin.Side, twin.ExchangePositionID);
  if (!held || !held->Coins || !std::isfinite(held->Qty) || held->Qty < 0) return 0;
  return held->Qty;
}

base::Result<exec::CloseFill> Poller::closeAtVenue(const base::Context& ctx,
                                                   const std::shared_ptr<exec::Executor>& executor,
                                                   const store::Twin& twin, double close_pct,
                                                   std::optional<double> held,
                                                   const exec::CloseNaming& naming) {
  const bool multi = executor->Capabilities().SupportsMultiplePositionsPerSide;
  if (!twin.ExchangePositionID.empty() && multi) {
    auto* tickets = dynamic_cast<exec::TicketCloser*>(executor.get());
    if (base::Result<void> noted = noteGoingOut(naming); !noted) {
      return base::Unexpected(noted.error());
    }
    return tickets->CloseTicket(ctx, twin.Symbol, twin.Side, twin.ExchangePositionID, close_pct,
                                twin.Qty);
  }
  if (multi) {
    logf(
        "close %s %s: this position carries no venue ticket id on a venue that holds several "
        "positions per side; the close is symbol-scoped and will flatten every %s position on %s",
        twin.Side, twin.Symbol, twin.Symbol, executor->Venue());
  }

  auto* sized = dynamic_cast<exec::OpenedSizeCloser*>(executor.get());
  if (sized == nullptr) {
    // An executor that closes a percent of what the venue holds: the twin's percent is of what
    // this app opened. They differ when the venue holds more on the symbol and side (coins the
    // user bought by hand, or another agent's or connection's share of the leg).
    const std::optional<double> venue_pct = ownShareOfVenue(twin, close_pct, held);
    if (!venue_pct) {
      return base::Unexpected(base::Errorf(
          "%s %s: %s did not say how much of this leg it holds, so this app cannot tell which "
          "share of it is the %s this app opened -- nothing was sent; the close is tried again "
          "once %s answers, or close it on %s",
          twin.Side, twin.Symbol, venueName(executor->Venue()), plainNumber(twin.Qty),
          venueName(executor->Venue()), venueName(executor->Venue())));
    }
    if (base::Result<void> noted = noteGoingOut(naming); !noted) {
      return base::Unexpected(noted.error());
    }
    return executor->Close(ctx, twin.Symbol, twin.Side, *venue_pct);
  }
  const exec::RestingStop resting{twin.ProtectOrderID, twin.Stop.value_or(0),
                                  twin.UnconfirmedStopClientID};
  // Beside this app's own stop, the close counts what the stop's read says it sold off the size
  // it was placed for.
  const double opened =
      !resting.OrderID.empty() && ownStopOrderScoped(*executor) ? stopPlacedFor(twin) : twin.Qty;
  base::Result<exec::CloseFill> closed =
      sized->CloseOpenedSize(ctx, twin.Symbol, twin.Side, close_pct, opened, resting, naming);
  if (!closed && base::Is(closed.error(), broker::ErrPartialCloseUnsupported) &&
      !execution::AsCloseStopRearm(closed.error())) {
    // Refused before anything was sent or cancelled: this venue closes a position only whole,
    // and it holds more than this close's share of it. Closed whole, it would sell the rest too.
    return base::Unexpected(base::Errorf(
        "%s %s: %s closes a position only whole, and it holds more of this one than the %s this "
        "close is for (another connection's share, or what you hold there) -- nothing was sent; "
        "close this app's share on %s by hand: %w",
        twin.Side, twin.Symbol, venueName(executor->Venue()),
        plainNumber(isWholeClose(close_pct) ? twin.Qty : twin.Qty * close_pct / 100),
        venueName(executor->Venue()), closed.error()));
  }
  if ((twin.ProtectOrderID.empty() && twin.UnconfirmedStopClientID.empty()) ||
      !ownStopOrderScoped(*executor)) {
    return closed;
  }

  // The executor cancels this app's own stop before it sells. A close that went through leaves
  // it cancelled, unless its cancel failed: then it may still rest, and the twin keeps its id so
  // that it is cancelled before anything is placed for what is left. One that did not go through
  // has put it back through the stop-move engine (the stop now there goes onto the twin), or
  // could not confirm one (the twin then claims no venue stop, keeping the id of one that may
  // still rest or land), or held it back because the close got no answer (the twin must then
  // not claim a venue stop; it keeps the level, which the close's read-back re-arms should the
  // close not have happened). A failure without that record was refused before the stop was
  // touched.
  if (closed) {
    if (closed->StopKept.empty()) {
      // Its entry goes first: a crash before the twin lets go leaves the twin naming it.
      if (Twins) EndConfirmedStop(Twins->Resting(), twin);
      forgetVenueStop(twin);
    }
  } else if (auto rearm = execution::AsCloseStopRearm(closed.error())) {
    const exec::RestingStop now{rearm->Stop.OrderID, rearm->Stop.Price, rearm->Stop.Unconfirmed};
    // The close let go of the stop placed without a verdict that no read showed, and put the
    // stop back under another name.
    if (const std::string failed =
            keepLetGoStop(ctx, executor.get(), Twins.get(), twin, now.Unconfirmed, this->now());
        !failed.empty()) {
      logf("close %s: %s", twin.Symbol, failed);
    }
    if (now.OrderID.empty() || base::Is(rearm->RearmErr, broker::ErrProtectionLost)) {
      if (!Twins) return closed;
      // A put-back that learnt nothing of the venue's orders (it could not list them) leaves the
      // stop the twin named as it stood: it may still rest, or have sold a part before its cancel
      // took effect, and its id is kept so that the next road reads it.
      std::string kept = now.OrderID;
      if (const auto* d = base::As<broker::StopMoveFailure>(rearm->RearmErr);
          kept.empty() && d != nullptr && !d->known) {
        kept = twin.ProtectOrderID;
      }
      if (base::Result<void> r = markNoVenueStop(*Twins, twin, kept, now.Unconfirmed); !r) {
        logf(
            "close %s: no stop of this app is confirmed at the venue after the close, but the "
            "twin still records it as venue-held (%v)",
            twin.Symbol, r.error());
      }
      // The close surely did not go through and its stop could not be put back because the venue
      // could not be reached: putting it back is owed from now on, written down, and done by the
      // next pass that reaches the venue. (A close without an answer holds it back instead: its
      // read-back puts it back once the close shows it did not happen. A stop the venue refused
      // is not owed: it would hold every later close of the position back.)
      if (!rearm->HeldBack && twin.Stop && net::NeverReachedVenue(rearm->RearmErr)) {
        if (const std::optional<store::Twin> left = Twins->GetTwin(twin)) {
          owedStep owed =
              recordStopMoving(*left, twin.Stop, std::nullopt, {}, stopMoveRoad{.silent = true});
          if (owed.poller != nullptr) {
            owed.poller = nullptr;  // kept: the recovery of owed steps carries it out
            NoteOwedMoveSentNothing(intents(), owed.key);
            logf("close %s %s: the stop at %v is put back on the next pass that reaches %s",
                 twin.Side, twin.Symbol, *twin.Stop, executor->Venue());
          }
        }
      }
    } else {
      rememberRestingStop(twin, now);
    }
  }
  return closed;
}

std::optional<double> Poller::ownShareOfVenue(const store::Twin& twin, double close_pct,
                                              std::optional<double> held) {
  if (!(twin.Qty > 0)) return close_pct;
  if (!held) return std::nullopt;
  if (*held <= twin.Qty * (1 + 1e-6) + store::kDustQty) return close_pct;
  const double share = (isWholeClose(close_pct) ? 100 : close_pct) * twin.Qty / *held;
  logf(
      "close %s %s: the venue holds %.10f, more than the %.10f this app opened; closing this "
      "app's share (%.4f%% of the venue's position) and leaving the rest",
      twin.Side, twin.Symbol, *held, twin.Qty, share);
  return share;
}

closeOutcome Poller::closePositionCore(const base::Context& ctx,
                                       const std::shared_ptr<exec::Executor>& executor,
                                       store::Twin twin, double close_pct,
                                       const closeCause& cause) {
  // The close's intent ends when this returns, once the twin records what the close did.
  const sentClose sent = closeLeg(ctx, executor, twin, close_pct, cause);
  if (!sent.result) {
    closeOutcome out;
    out.Err = sent.result.error();
    out.ReadBack = sent.readBack;
    return out;
  }
  // The venue has acted, or may have: what records it is written even if the app began to
  // stop meanwhile.
  return bookClose(afterVenueContext(ctx), executor, twin, *sent.result, close_pct, sent.reducedBy,
                   cause);
}

closeOutcome Poller::bookClose(const base::Context& book,
                               const std::shared_ptr<exec::Executor>& executor,
                               const store::Twin& twin, const exec::CloseFill& closed,
                               double close_pct, const std::string& reduced_by,
                               const closeCause& cause) {
  closeOutcome out;
  const std::string& note = cause.note;
  out.Fill = closed;
  const exec::CloseFill& fill = out.Fill;
  // A whole close, or one whose remainder the venue will not sell: the leg closes on the record.
  const bool full = closesLeg(book, *executor, twin, fill, close_pct);
  // Resolved before the twin changes: a twin removed with its open report still pending would
  // take the only name of its cloud record with it.
  const reportRecord record = recordBeforeRemoval(book, twin);
  const std::string connection = protectionConnectionID(twin.Slug);
  const auto [price, known] = reportPrice(book, executor, twin, fill);
  // The close is written down before the twin goes: a crash after its removal still delivers
  // it. A share that leaves no more than dust empties the twin, as the store counts it.
  const bool empties =
      full || !(twin.Qty - fill.Quantity > store::kDustQty) || !Twins || !Twins->HasTwin(twin);
  aheadReport report;
  if (empties) {
    report =
        reportAhead(record, fillCloseReport(record.id, connection, fill, price, known, note), twin);
  }

  if (full) {
    if (Twins) {
      if (base::Result<void> r = Twins->CloseTwin(twin); !r) {
        logf("close %s: failed to clear local twin (continuing): %v", twin.Symbol, r.error());
      }
    }
  }
  if (!full && Twins) {
    // A share that empties the twin is reported by the close alone, which carries the fill: a
    // partial update beside it would record the same sale twice.
    bookPartialRemainder(
        book, executor, twin, fill, reduced_by, empties ? reportRecord{} : record, connection,
        partialWording{.subject = "close " + twin.Symbol, .note = note}, cause.takesPartialProfit);
  }

  out.Emptied = empties || !Twins->HasTwin(twin);
  if (out.Emptied) sweepProtectiveLegs(book, twin);

  if (out.Emptied && TradeLog) {
    if (base::Result<void> r =
            TradeLog->Close(twin.ConnectionID, twin.Symbol, twin.Side, known ? price : 0, now(),
                            realizedPct(twin, fill.Price), fill.OrderID, twin.ExchangePositionID);
        !r) {
      logf("close %s: failed to update trade log (continuing): %v", twin.Symbol, r.error());
    }
  }

  if (record.empty()) {
    out.Unreportable = true;
    logf(
        "close %s: position closed on the venue but has no server record to report against (the "
        "open report-back had failed) -- this close is not in your track record",
        twin.Symbol);
    return out;
  }
  if (base::Error err = sendAhead(book, report); err) {
    logf("close %s: closed but report-back failed: %v", twin.Symbol, err);
  }
  return out;
}

void Poller::bookPartialRemainder(const base::Context& ctx,
                                  const std::shared_ptr<exec::Executor>& executor,
                                  const store::Twin& twin, const exec::CloseFill& fill,
                                  const std::string& reduced_by, const reportRecord& record,
                                  const std::string& connection, const partialWording& words,
                                  bool partial_taken) {
  // The update is written down before the twin changes: a crash after the reduction still
  // delivers it.
  aheadReport report;
  if (!record.empty() && Reporter) {
    const auto [price, known] = reportPrice(ctx, executor, twin, fill);
    zelvor::TrackRealUpdateRequest req;
    req.ConnectionID = connection;
    req.Status = "partial";
    bool send = true;
    if (known && !fill.PriceUnknown) {
      req.Fill = zelvor::TrackRealFill{.Price = price,
                                       .Quantity = fill.Quantity,
                                       .Side = closeSide(twin.Side),
                                       .Note = words.note};
    } else if (!words.reportUnpriced) {
      logf("%s: %s", words.subject,
           words.unreported.empty()
               ? "partial close mirrored but NOT reported -- " + unreportedPriceWhy(fill)
               : words.unreported);
      send = false;
    } else {
      // A fill always carries its price: without one the record is still marked partial, and
      // no price is made up. It carries the levels that protect what is left, which the booking
      // puts back for the remainder.
      req.CurrentStop = twin.Stop;
      req.TakeProfit = twin.TP;
      logf("%s: partial close of %.10f reported without its fill -- %s", words.subject,
           fill.Quantity, unreportedPriceWhy(fill));
    }
    if (send) report = reportAhead(record, std::move(req), twin);
  }
  if (Twins) {
    const std::function<void(store::Twin&)> taken = [&](store::Twin& t) {
      if (partial_taken) t.PartialTaken = true;
      store::NoteOwnSaleBesideUntold(t, fill.Quantity);
    };
    if (base::Result<void> r = Twins->ReduceTwin(twin, fill.Quantity, reduced_by, taken); !r) {
      logf("%s: %s: %v", words.subject,
           words.reduceFailed.empty() ? "failed to reduce local twin (continuing)"
                                      : words.reduceFailed,
           r.error());
      // The twin still claims what was just sold: a later close sized from it could close more
      // than is held, so it is closed no more until the user has checked.
      if (executor) {
        markSizeUnknown(ctx, executor, twin, r.error(), blindFeed(ctx, *executor, twin.Symbol));
      }
    } else if (executor) {
      // The close took this app's own stop, sized to the whole: the rest is protected again. A
      // stop of this app the twin still records (the close could not cancel it, or put it back)
      // may rest, sized to the whole: the new one replaces it rather than resting beside it. A
      // stop and take-profit sized to the twin beside the rest of the venue's position (another
      // connection's share) still close what was sold: both are sized again to what is left.
      const bool ownStop =
          (!twin.ProtectOrderID.empty() || !twin.UnconfirmedStopClientID.empty()) && twin.Stop &&
          ownStopOrderScoped(*executor);
      const bool sized =
          !ownStop && (twin.Stop || twin.TP) && stopsSizedToTwin(*executor, twin.Symbol);
      const double remainder = store::Remainder(twin.Qty, fill.Quantity);
      if ((ownStop || sized) && remainder > store::kDustQty) {
        store::Twin rest = twin;
        rest.Qty = remainder;
        const std::optional<store::Twin> stored = Twins->GetTwin(twin);
        rest.ProtectOrderID = stored ? stored->ProtectOrderID : "";
        rest.StopNotAtVenue = stored ? stored->StopNotAtVenue : twin.StopNotAtVenue;
        rest.UnconfirmedStopClientID = stored ? stored->UnconfirmedStopClientID : "";
        rest.LastReducedBy = reduced_by;
        rearmRemainder(ctx, executor, rest, twin.Stop, words.subject,
                       sized ? twin.TP : std::nullopt);
      }
    }
  }
  if (base::Error err = sendAhead(ctx, report); err) {
    logf("%s: %s: %v", words.subject,
         words.reportFailed.empty() ? "partial close mirrored but report-back failed"
                                    : words.reportFailed,
         err);
  }
}

void Poller::rearmRemainder(const base::Context& ctx,
                            const std::shared_ptr<exec::Executor>& executor,
                            const store::Twin& rest, std::optional<double> stop,
                            std::string_view subject, std::optional<double> take_profit) {
  const exec::ProtectOutcome armed = rearmStop(ctx, executor, rest, stop, "", take_profit);
  if (!armed.Err) return;
  // Owed since before a restart: that move's own recovery puts the stop where it belongs.
  if (base::Is(armed.Err, ErrStopMoveOwed)) return;
  // Orders sized to the twin that could not be sized again because the venue could not be
  // reached still rest as they were: the move is owed, written down, and done by the next pass
  // that reaches the venue. So is one whose stop, sized to more than is left, still rests
  // because its cancel was refused: nothing new was placed beside it.
  const bool wholeStillRests =
      !rest.ProtectOrderID.empty() && armed.Resting.OrderID == rest.ProtectOrderID;
  if ((net::NeverReachedVenue(armed.Err) || wholeStillRests) && Twins &&
      stopsSizedToTwin(*executor, rest.Symbol)) {
    if (const std::optional<store::Twin> left = Twins->GetTwin(rest)) {
      // The move that left the whole stop resting stays owed already (rearmStop).
      const bool kept = base::Is(stopHeldByStopMove(*left), ErrStopMoveOwed);
      owedStep owed =
          kept ? owedStep()
               : recordStopMoving(*left, stop, take_profit, {}, stopMoveRoad{.silent = true});
      if (kept || owed.poller != nullptr) {
        owed.poller = nullptr;  // kept: the recovery of owed steps carries it out
        NoteOwedMoveSentNothing(intents(), owed.key);
        logf(
            "%s: the stop and take-profit are sized to the remaining %.10f on the next pass "
            "that reaches %s (%v)",
            subject, rest.Qty, executor->Venue(), armed.Err);
        return;
      }
    }
  }
  // The twin says so: no stop of this app is confirmed at the venue for what is left.
  if (Twins) {
    if (const std::optional<store::Twin> left = Twins->GetTwin(rest);
        left && left->ProtectOrderID.empty() && left->Stop && !left->StopNotAtVenue) {
      (void)Twins->MutateTwin(*left, [](store::Twin& t) { t.StopNotAtVenue = true; });
    }
  }
  logf(
      "%s: could not re-arm the stop for the remaining %.10f after the partial (%v) -- the "
      "remainder is UNPROTECTED until the next manual or mirrored move",
      subject, rest.Qty, armed.Err);
  reportExecFailure(ctx, rest.Slug, rest.Symbol, rest.Side,
                    "partial close landed but the stop for the remainder could not be re-armed: " +
                        armed.Err.Text(),
                    std::nullopt);
}

exec::ProtectOutcome Poller::protectTwin(const base::Context& ctx,
                                         const std::shared_ptr<exec::Executor>& executor,
                                         const store::Twin& twin, const std::string& symbol,
                                         std::optional<double> stop,
                                         std::optional<double> take_profit,
                                         const exec::StopNames& names) {
  if (!executor) return {{}, base::NewError(std::string(kNoExecutorConfigured))};
  const exec::RestingStop prior{twin.ProtectOrderID, twin.Stop.value_or(0),
                                twin.UnconfirmedStopClientID};
  // Every road that places or moves a stop comes here: none does while a close of the twin is
  // being read back.
  if (base::Error held = stopHeldByCloseReadBack(twin)) return {prior, held};
  // Always under the ids written down and the connection's own: a twin whose size is not known
  // goes with no opened size. Where each stop is sized to what its twin holds, the move is then
  // refused (a stop of no size would close the whole position, whatever else the account holds
  // of it); elsewhere the venue's stop is the position's own.
  auto* sized = dynamic_cast<exec::OpenedSizeProtector*>(executor.get());
  if (sized != nullptr) {
    // This app's own stop is moved from the size it was placed for: the move counts off it what
    // the stop's read says it sold.
    const double held = !twin.ProtectOrderID.empty() && ownStopOrderScoped(*executor)
                            ? stopPlacedFor(twin)
                            : twin.Qty;
    const double opened = twin.Qty > 0 && twin.SizeUnknownReason.empty() ? held : 0;
    exec::StopNames scoped = names;
    scoped.recordedElsewhere = StopsRecordedElsewhere(Twins.get(), twin);
    exec::ProtectOutcome moved =
        sized->ProtectOpenedSize(ctx, symbol, stop, take_profit, opened, prior, scoped);
    // The move lets go of the stop placed earlier without a verdict when no read shows it. One
    // the move found filled is booked by the move.
    if (!moved.Sold.Sold() && !base::Is(moved.Err, broker::ErrNothingToReduce)) {
      const std::string failed =
          keepLetGoStop(ctx, executor.get(), Twins.get(), twin, moved.Resting.Unconfirmed, now());
      if (!failed.empty()) logf("protect %s: %s", twin.Symbol, failed);
    }
    // The stop it replaced had sold a part of the holding before it ended: the new one covers
    // what is left, and the holding is booked as that much smaller.
    if (moved.Sold.Sold()) {
      (void)bookStopSale(afterVenueContext(ctx), executor, twin, moved.Sold, "", /*rearm=*/false);
    }
    // The take-profit that rests now went out under its name, whether the move placed a new one
    // or put the previous one back after the new one was refused: it is read by that name once
    // the position is gone.
    const std::string& tp = moved.TakeProfitClientID;
    if (take_profit && !tp.empty() && Twins && twin.TPClientOrderID != tp &&
        !ownStopOrderScoped(*executor)) {
      if (base::Result<void> r =
              Twins->MutateTwin(twin, [&](store::Twin& t) { t.TPClientOrderID = tp; });
          !r) {
        logf("protect %s: the take-profit's name could not be recorded (continuing): %v",
             twin.Symbol, r.error());
      }
    }
    return moved;
  }
  base::Result<void> r = executor->Protect(ctx, symbol, stop, take_profit);
  return {{}, r ? base::Error() : r.error()};
}

base::Error Poller::stopHeldByCloseReadBack(const store::Twin& twin) {
  for (const store::OrderIntent& in : intents().All()) {
    if (in.State != store::kIntentUnknown || in.Key == settlingClose_ || !closesTwin(in, twin)) {
      continue;
    }
    return base::Errorf(
        "%s %s: a close of this position got no answer from the venue, or was on its way there "
        "when the app stopped, and it is still being read back there; nothing was sent -- %w",
        twin.Side, twin.Symbol, ErrStopWaitsForCloseReadBack);
  }
  return base::Error();
}

void Poller::rememberRestingStop(const store::Twin& twin, const exec::RestingStop& now) {
  if (!Twins ||
      (now.OrderID == twin.ProtectOrderID && now.Unconfirmed == twin.UnconfirmedStopClientID)) {
    return;
  }
  if (base::Result<void> r = Twins->MutateTwin(twin,
                                               [&](store::Twin& t) {
                                                 applyRestingStop(t, exec::ProtectOutcome{now, {}});
                                               });
      !r) {
    logf(
        "protect %s: the venue's resting stop is now %q but the twin still records %q (%v) -- "
        "the next stop move or close will try to cancel an order that is not there",
        twin.Symbol, now.OrderID, twin.ProtectOrderID, r.error());
  }
}

void applyRestingStop(store::Twin& t, const exec::ProtectOutcome& moved) {
  const exec::RestingStop& now = moved.Resting;
  if (moved.Err && base::Is(moved.Err, broker::ErrProtectionLost)) {
    // No stop of this app is confirmed at the venue; one it names beside that may still rest
    // unconfirmed, and is kept for the next move or close to cancel.
    t.ProtectOrderID = now.OrderID;
    t.StopNotAtVenue = true;
    t.UnconfirmedStopClientID = now.Unconfirmed;
    return;
  }
  // A stop that rests again (re-armed after a close, or for the remainder of a partial one)
  // also ends whatever "not at the venue" a close before it recorded.
  t.ProtectOrderID = now.OrderID;
  t.UnconfirmedStopClientID = now.Unconfirmed;
  if (!now.OrderID.empty()) t.StopNotAtVenue = false;
}

bool stopMoveLanded(const store::Twin& twin, const exec::ProtectOutcome& moved,
                    std::optional<double> stop) {
  if (!stop) return false;
  if (!moved.Err) return true;
  // A stop that moved under a new id at the level asked was placed: whatever failed came after
  // it. Booked as not moved, the next pass would cancel and place it once more.
  // A placement the venue never confirmed is not a move.
  if (base::Is(moved.Err, broker::ErrProtectionLost)) return false;
  const exec::RestingStop& now = moved.Resting;
  if (now.Price != *stop) return false;
  // A stop the position itself carries has no id: its level, named beside the failure, is the
  // move's word that it moved.
  if (now.OrderID.empty()) return twin.Stop != stop;
  return now.OrderID != twin.ProtectOrderID;
}

void Poller::forgetVenueStop(const store::Twin& twin) {
  if (!Twins) return;
  if (base::Result<void> r = markNoVenueStop(*Twins, twin); !r) {
    logf(
        "close %s: this app's venue stop was cancelled for the close but the twin still records "
        "it as venue-held (%v) -- the position card may show a shield the exchange is not "
        "holding",
        twin.Symbol, r.error());
  }
}

}  // namespace zelvor::poller
