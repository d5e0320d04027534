// The settlements a pass runs before it reads signals, and the prop-firm budget read that
// follows each configuration refresh.
//
// Settling a filled stop asks a twin's executor whether this app's own resting stop order
// filled at the venue and, when it did, retires the twin as if the app had closed it: the twin
// is cleared, leftover protective orders are swept, the trade-log row is closed, the close is
// reported to the cloud service and a "venue_closed" row goes to the protection log. The probe
// runs without the twin lock; the retirement takes it and re-reads the twin first, so a probe
// that raced with another close or a stop move changes nothing. Expired options are settled in
// options_settlement.cpp.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "broker/connector.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "poller/app_orders.h"
#include "poller/poller.h"
#include "poller/recorded_elsewhere.h"
#include "poller/stop_gone.h"
#include "poller/stop_sold_by_trades.h"
#include "poller/twin_close.h"
#include "risk/prop_firm.h"
#include "store/resting_orders.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kVenueClosed = "venue_closed";

}  // namespace

void Poller::SettleFilledStops(const base::Context& ctx) {
  retryPendingSweeps(ctx);
  if (!Twins) return;
  settleRestingOrders(ctx);
  // The take-profit sized to a twin whose stop the venue no longer lists, and whose own record it
  // no longer reaches, goes with that stop: the stop may have sold the twin's contracts, and the
  // take-profit would then sell the rest of the venue's position (the user's own, another
  // connection's share). Confirmed gone, the twin lets go of it; until then it keeps naming it,
  // and the next pass asks again. The twin lock is held.
  auto takeProfitGoesWithStop = [&](const std::shared_ptr<exec::Executor>& executor,
                                    const store::Twin& t) {
    if (t.TPClientOrderID.empty()) return;
    if (base::Error err = CancelTakeProfitOfGoneStop(ctx, *executor, Twins.get(), t); err) {
      logf(
          "stop %s %s: this app's take-profit %s could not be confirmed cancelled beside its stop "
          "that no longer rests (%v) -- asked again on the next pass",
          t.Side, t.Symbol, t.TPClientOrderID, err);
      return;
    }
    if (base::Result<void> r = Twins->MutateTwin(t,
                                                 [](store::Twin& x) {
                                                   x.TPClientOrderID.clear();
                                                   x.TP.reset();
                                                 });
        !r) {
      logf("stop %s: this app's take-profit %s is cancelled, but the twin still names it (%v)",
           t.Symbol, t.TPClientOrderID, r.error());
      return;
    }
    const std::string told = base::Sprintf(
        "this app cancelled its take-profit %s on %s beside its stop %s that no longer rests, so "
        "that it sells none of what may no longer be this app's",
        t.TPClientOrderID, venueName(executor->Venue()), t.ProtectOrderID);
    logf("stop %s %s: %s", t.Side, t.Symbol, told);
    reportExecFailure(ctx, t.Slug, t.Symbol, t.Side, told, std::nullopt);
  };
  // The client order id a stop went out under, as the venue's own read of it named it, is kept
  // beside its id: once the venue's reads of the stop by that id no longer reach back to its
  // placing, the order it sent when it fired is still read by it.
  auto keepStopClientID = [&](const store::Twin& t, const std::string& client) {
    const auto it = t.StopClientIDs.find(t.ProtectOrderID);
    if (client.empty() ||
        (it != t.StopClientIDs.end() && it->second == client && t.StopClientIDs.size() == 1)) {
      return;
    }
    std::lock_guard lock(twinMu_);
    const std::optional<store::Twin> current = Twins->GetTwin(t);
    if (!current || current->ProtectOrderID != t.ProtectOrderID) return;
    if (base::Result<void> r = Twins->MutateTwin(*current,
                                                 [&](store::Twin& x) {
                                                   x.StopClientIDs = {{x.ProtectOrderID, client}};
                                                 });
        !r) {
      logf("stop %s: the client order id %s of this app's stop %s could not be recorded (%v)",
           t.Symbol, client, t.ProtectOrderID, r.error());
    }
  };
  // A twin closed by its own order, found by the client order id it went out under: the order
  // leaves the record of what may still rest with the twin, as the closing of the twin, not as an
  // order that sold after it. True when the twin was retired.
  auto retireFilledPlacement = [&](const store::Twin& t, const std::string& client_id,
                                   const exec::UnconfirmedStop& found, bool take_profit) {
    std::lock_guard lock(twinMu_);
    if (!retireStopFilledTwinLocked(ctx, t, found.OrderID, found.AvgPrice, found.Sold.Quantity,
                                    take_profit)) {
      return false;
    }
    if (base::Result<void> r = Twins->Resting().Ended(t.ConnectionID, client_id); !r) {
      logf("stop fill: %s: the record of what may still rest could not drop %s (%v)", t.Symbol,
           client_id, r.error());
    }
    return true;
  };
  // A stop whose own record the venue's reads no longer reach, read by the client order id it
  // went out under: true when what it did is settled.
  auto settleFiredByClientID = [&](const std::shared_ptr<exec::Executor>& executor,
                                   const store::Twin& t) {
    const auto it = t.StopClientIDs.find(t.ProtectOrderID);
    auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get());
    if (it == t.StopClientIDs.end() || it->second.empty() || finder == nullptr) return false;
    const exec::UnconfirmedStop found = finder->FindUnconfirmedStop(
        ctx, t.Symbol, it->second, StopsRecordedElsewhere(Twins.get(), t));
    if (found.state == exec::UnconfirmedStop::State::kFilled) {
      (void)retireFilledPlacement(t, it->second, found, false);
      return true;
    }
    if (found.state == exec::UnconfirmedStop::State::kNone && found.Sold.Sold()) {
      settleStopSale(ctx, t, found.Sold, "");
      return true;
    }
    return false;
  };
  for (const store::Twin& twin : Twins->All()) {
    const bool named = !twin.ProtectOrderID.empty() || !twin.UnconfirmedStopClientID.empty() ||
                       !twin.TPClientOrderID.empty();
    // Levels a venue keeps on the position name no order: what they did is read by the position.
    if (!named && !twin.Stop && !twin.TP) continue;
    std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
    if (!executor) continue;
    // A stop that is this app's own order, sized to what the app opened, says by filling that
    // this app's position is gone. The rule is the close's own (ownStopOrderScoped), so that a
    // stop id the close keeps is one this settlement also reads. A futures stop sized to the twin
    // says so too: the rest of the venue's position (another connection's share) stays open, so
    // its fill is never seen as a leg gone flat; its take-profit, sized to the twin as well, says
    // so by filling. Elsewhere the stop and the take-profit close the whole position: the one
    // that filled says so once the venue shows the leg flat.
    const bool sized_to_twin = stopsSizedToTwin(*executor, twin.Symbol);
    if (!ownStopOrderScoped(*executor) && !sized_to_twin) {
      settleClosedLeg(ctx, twin, executor);
      continue;
    }
    if (!named) continue;
    if (!twin.ProtectOrderID.empty()) {
      if (auto* prober = dynamic_cast<exec::OwnStopFillProber*>(executor.get())) {
        const exec::OwnStopFillStatus st =
            prober->OwnStopFill(ctx, twin.Symbol, twin.ProtectOrderID, twin.OpenedAt);
        if (st.known && st.filled) {
          retireStopFilledTwin(ctx, twin, twin.ProtectOrderID, st.avgPrice);
          continue;
        }
        // It sold a part and ended (cancelled at the venue, expired): the holding is what is left.
        if (st.known && st.ended && st.filledQty > 0) {
          settleStopSale(ctx, twin,
                         broker::StopSale{twin.ProtectOrderID, st.filledQty, st.avgPrice}, "");
          continue;
        }
        // It sold a part and still works for the rest: what it sold left the holding now, booked
        // once (a later read books only what it sold since), and the stop stays the twin's.
        if (st.known && !st.ended && !st.cancelled && st.filledQty > 0) {
          std::lock_guard lock(twinMu_);
          const std::optional<store::Twin> current = Twins->GetTwin(twin);
          if (current && current->ProtectOrderID == twin.ProtectOrderID) {
            (void)bookStopSale(afterVenueContext(ctx), executor, *current,
                               broker::StopSale{twin.ProtectOrderID, st.filledQty, st.avgPrice}, "",
                               kStopStillWorks);
          }
          continue;
        }
        // The venue answered, and its reads of the stop's own record no longer reach it: it may
        // have sold the position, and asking again will never tell. What this app holds is no
        // longer proven, so nothing of it is closed by this app from now on, and the user is told
        // once what to check (the position's row says why).
        if (st.known) keepStopClientID(twin, st.clientOrderID);
        if (!st.known && st.beyondReach && settleFiredByClientID(executor, twin)) continue;
        const bool stopGone = !st.known && st.beyondReach && sized_to_twin &&
                              base::Is(st.why, broker::ErrNoLongerWorks);
        if (!st.known && st.beyondReach && !twin.SizeUnknownReason.empty()) {
          if (stopGone && !twin.TPClientOrderID.empty()) {
            std::lock_guard lock(twinMu_);
            const std::optional<store::Twin> current = Twins->GetTwin(twin);
            if (current && current->ProtectOrderID == twin.ProtectOrderID) {
              takeProfitGoesWithStop(executor, *current);
            }
          }
          continue;
        }
        if (!st.known && st.beyondReach) {
          std::lock_guard lock(twinMu_);
          const std::optional<store::Twin> current = Twins->GetTwin(twin);
          if (!current || current->ProtectOrderID != twin.ProtectOrderID ||
              !current->SizeUnknownReason.empty() || stopHeldByStopMove(*current) ||
              closeHeldByIntent(*current)) {
            continue;
          }
          // Where the account holds none of the leg any more, the record is settled there: the
          // stop no longer rests, so nothing of the position is left to hold back.
          settleWithAccount(ctx, &*current);
          if (!Twins->GetTwin(*current)) continue;
          const std::string name = venueName(executor->Venue());
          // The account's trades reach back further than the stop's own record: on a leg that
          // never went flat, the newest order against it of the stop's size is the stop firing.
          if (base::Is(st.why, broker::ErrNoLongerWorks)) {
            if (const std::optional<StopSoldWhole> sold =
                    ReadStopSoldWhole(ctx, *executor, *current)) {
              logf("stop %s %s: %s", twin.Side, twin.Symbol,
                   StopSoldWholeSaid(twin.ProtectOrderID, name, *sold));
              (void)retireStopFilledTwinLocked(ctx, *current, sold->OrderID, 0, sold->Qty);
              continue;
            }
          }
          const std::string untold = base::Sprintf(
              "this app's stop %s may have sold this position at %s, and no read of its own "
              "record there can tell (%v) -- check the %s orders and trades on %s for that stop; "
              "this app closes none of the position until you close it there",
              twin.ProtectOrderID, name, st.why, twin.Symbol, name);
          if (base::Result<void> r = Twins->MutateTwin(
                  *current, [&](store::Twin& t) { t.SizeUnknownReason = untold; });
              !r) {
            logf("stop %s: %s (could not be recorded, asked again on the next pass: %v)",
                 twin.Symbol, untold, r.error());
            continue;
          }
          logf("stop %s %s: %s", twin.Side, twin.Symbol, untold);
          reportExecFailure(ctx, twin.Slug, twin.Symbol, twin.Side, untold, std::nullopt);
          if (stopGone) {
            if (const std::optional<store::Twin> marked = Twins->GetTwin(*current)) {
              takeProfitGoesWithStop(executor, *marked);
            }
          }
          continue;
        }
      }
    }
    // A take-profit sized to the twin that filled closed the twin, whatever else the leg holds.
    if (sized_to_twin && !twin.TPClientOrderID.empty()) {
      if (auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get())) {
        const exec::UnconfirmedStop found = finder->FindUnconfirmedStop(
            ctx, twin.Symbol, twin.TPClientOrderID, StopsRecordedElsewhere(Twins.get(), twin));
        if (found.state == exec::UnconfirmedStop::State::kFilled) {
          (void)retireFilledPlacement(twin, twin.TPClientOrderID, found, /*take_profit=*/true);
          continue;
        }
      }
    }
    // A stop placed without a verdict, named only by its client order id, may have landed since
    // and filled: the venue is asked by that id.
    if (!twin.UnconfirmedStopClientID.empty()) {
      if (auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get())) {
        const exec::UnconfirmedStop found =
            finder->FindUnconfirmedStop(ctx, twin.Symbol, twin.UnconfirmedStopClientID,
                                        StopsRecordedElsewhere(Twins.get(), twin));
        if (found.state == exec::UnconfirmedStop::State::kFilled) {
          (void)retireFilledPlacement(twin, twin.UnconfirmedStopClientID, found, false);
        } else if (found.state == exec::UnconfirmedStop::State::kNone && found.Sold.Sold()) {
          // It stood, sold a part and ended: the holding is what is left.
          settleStopSale(ctx, twin, found.Sold, twin.UnconfirmedStopClientID);
        } else {
          keepUnconfirmedStopAnswer(ctx, twin, executor->Venue(), found);
        }
      }
    }
  }
  // What the stops did is settled first, at their own fills; what the account no longer holds
  // beyond that was closed outside this app.
  settleWithAccount(ctx);
}

void Poller::settleClosedLeg(const base::Context& ctx, const store::Twin& twin,
                             const std::shared_ptr<exec::Executor>& executor) {
  // Where the venue keeps the levels on the position, the order it sent when one of them triggered
  // is their own record: it says the twin was closed, whatever the position holds now (the user
  // may have opened one since, or held contracts beside it). One the venue cannot tell of is asked
  // again on the next pass.
  auto* levels = dynamic_cast<exec::PositionLevelProber*>(executor.get());
  if ((twin.Stop || twin.TP) && levels != nullptr && levels->ReadsPositionLevels()) {
    base::Result<std::optional<broker::PositionLevelFill>> fired =
        levels->PositionLevelFillSince(ctx, twin.Symbol, twin.Side, twin.OpenedAt);
    if (fired && *fired) {
      retireStopFilledTwin(ctx, twin, (*fired)->fills.OrderID, (*fired)->fills.AvgPrice,
                           (*fired)->fills.Quantity, (*fired)->takeProfit);
      return;
    }
  }
  if (twin.ProtectOrderID.empty() && twin.UnconfirmedStopClientID.empty() &&
      twin.TPClientOrderID.empty()) {
    return;
  }
  auto* prober = dynamic_cast<exec::OpenLegProber*>(executor.get());
  if (prober == nullptr) return;
  const auto [size, known] =
      prober->OpenLegSize(ctx, twin.Symbol, twin.Side, twin.ExchangePositionID);
  if (!known || !std::isfinite(size) || size > store::kDustQty) return;
  // The leg is flat: the stop or the take-profit of this app that filled closed it, at the
  // venue's own fill. One the venue cannot tell of is asked again on the next pass.
  if (!twin.ProtectOrderID.empty()) {
    if (auto* stops = dynamic_cast<exec::OwnStopFillProber*>(executor.get())) {
      const exec::OwnStopFillStatus st =
          stops->OwnStopFill(ctx, twin.Symbol, twin.ProtectOrderID, twin.OpenedAt);
      if (st.known && st.filled) {
        retireStopFilledTwin(ctx, twin, twin.ProtectOrderID, st.avgPrice, st.filledQty);
        return;
      }
    }
  }
  auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get());
  if (finder == nullptr) return;
  for (const std::string* id : {&twin.UnconfirmedStopClientID, &twin.TPClientOrderID}) {
    if (id->empty()) continue;
    const exec::UnconfirmedStop found = finder->FindUnconfirmedStop(
        ctx, twin.Symbol, *id, StopsRecordedElsewhere(Twins.get(), twin));
    if (found.state != exec::UnconfirmedStop::State::kFilled) continue;
    retireStopFilledTwin(ctx, twin, found.OrderID, found.AvgPrice, found.Sold.Quantity,
                         /*take_profit=*/id == &twin.TPClientOrderID);
    return;
  }
}

void Poller::keepUnconfirmedStopAnswer(const base::Context& ctx, const store::Twin& probed,
                                       const std::string& venue,
                                       const exec::UnconfirmedStop& found) {
  using State = exec::UnconfirmedStop::State;
  // An id the venue can answer for today is asked today, and its answer kept: reads by id forget
  // (a day, three days, a few seconds after an order ends), and the id would then hold the
  // position's close for good. Once the venue cannot say "none" and never will, the step ends:
  // the user is told what to check, and nothing waits on the id any more.
  const bool never_told =
      found.state == State::kUnknown && base::Is(found.Why, broker::ErrCannotSayNone);
  // One the venue could not be asked about for kLostOrderSilenceLimit since it went out ends too.
  // A placement key of several parts "/" apart begins with the id it went out under.
  const std::string_view key = probed.UnconfirmedStopClientID;
  const std::optional<base::Time> sent = broker::ClientOrderIDTime(key.substr(0, key.find('/')));
  const bool silent_too_long =
      found.state == State::kUnknown && sent && now().Sub(*sent) >= kLostOrderSilenceLimit;
  if (found.state != State::kNone && found.state != State::kResting && !never_told &&
      !silent_too_long) {
    return;
  }
  std::lock_guard lock(twinMu_);
  const std::optional<store::Twin> current = Twins ? Twins->GetTwin(probed) : std::nullopt;
  // Another road changed it since, or owes a step of it that settles the id itself.
  if (!current || current->UnconfirmedStopClientID != probed.UnconfirmedStopClientID ||
      current->ProtectOrderID != probed.ProtectOrderID || stopHeldByStopMove(*current) ||
      closeHeldByIntent(*current)) {
    return;
  }
  const std::string& id = probed.UnconfirmedStopClientID;
  // The id is on the record of what may still rest before the twin lets go of it: the window
  // ending proves nothing of an engine that may hold the request longer, and a stop that lands
  // later is looked for there on every pass (settleRestingOrders).
  store::RestingOrders& record = Twins->Resting();
  store::RestingOrder entry{.Venue = venue,
                            .Market = probed.Symbol,
                            .ConnectionID = probed.ConnectionID,
                            .Slug = probed.Slug,
                            .Side = probed.Side,
                            .ClientOrderID = id,
                            .State = std::string(store::kRestingUnconfirmed),
                            .Qty = probed.Qty,
                            .Twin = protectionStateKey(probed),
                            .SentAt = sent.value_or(now())};
  NameAccount(ctx, executorForTwin(probed).get(), entry);
  // "None" right after a placement without a verdict proves nothing: the venue's engine may
  // still hold it, and it may land and sell the holding later. The id is asked for over the same
  // window as an entry read back: answered passes and time since it went out, whichever ends
  // later. A stop whose sending time its id does not carry waits for the passes alone.
  if (found.state == State::kNone) {
    const base::Result<int> answered = record.CountNoneAnswer(entry);
    if (!answered) {
      logf(
          "stop %s: the answer on the stop under client order id %s could not be recorded (%v); "
          "it is asked again on the next pass",
          probed.Symbol, id, answered.error());
      return;
    }
    const bool young = sent && timeutil::Now().Sub(*sent) < kLostOrderReadbackTime;
    if (*answered < kLostOrderReadbackPasses || young) return;
  } else if (found.state != State::kResting) {
    store::RestingOrder unread = entry;
    unread.Why = found.Why.Text();
    if (base::Result<void> r = record.Note(std::move(unread)); !r) {
      logf(
          "stop %s: the stop under client order id %s could not be recorded as one that may "
          "still rest (%v); it is asked again on the next pass",
          probed.Symbol, id, r.error());
      return;
    }
    // The user is told below: its own silence limit on the record tells nothing again.
    (void)record.WaitToldOf(probed.ConnectionID, id);
  }
  const std::string name = venueName(venue);
  // The account's trades reach back further than the venue's reads of the id: where the twin has
  // no other stop, the newest order against a leg that never went flat, of the stop's size, is
  // that stop firing. It stays on the record of what may still rest all the same.
  if (never_told && current->ProtectOrderID.empty()) {
    const std::shared_ptr<exec::Executor> executor = executorForTwin(*current);
    if (const std::optional<StopSoldWhole> sold =
            executor ? ReadStopSoldWhole(ctx, *executor, *current) : std::nullopt) {
      logf("stop %s %s: %s", probed.Side, probed.Symbol,
           StopSoldWholeSaid("under client order id " + id, name, *sold));
      (void)retireStopFilledTwinLocked(ctx, *current, sold->OrderID, 0, sold->Qty);
      return;
    }
  }
  // It landed beside the stop the twin records (the one put back when its placement got no
  // verdict): two stops of one position would sell twice what it holds, the rest from another
  // connection's share or the user's own, and waiting for a later move to take one away could
  // wait for good. The late one goes, confirmed gone; the twin keeps the stop it records.
  if (found.state == State::kResting && !current->ProtectOrderID.empty() &&
      found.OrderID != current->ProtectOrderID) {
    const std::shared_ptr<exec::Executor> executor = executorForTwin(*current);
    auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
    if (own == nullptr || found.OrderID.empty()) return;
    const exec::CancelledLegs swept = own->CancelOwnProtective(ctx, probed.Symbol, {found.OrderID});
    if (swept.Err) {
      logf(
          "stop %s: the stop placed under client order id %s without a verdict rests on %s as %s "
          "beside this position's stop %s, and its cancel is not confirmed (%v); it is cancelled "
          "on the next pass",
          probed.Symbol, id, name, found.OrderID, current->ProtectOrderID, swept.Err);
      return;
    }
    if (base::Result<void> r =
            Twins->MutateTwin(*current, [&](store::Twin& t) { t.UnconfirmedStopClientID.clear(); });
        !r) {
      logf("stop %s: cancelled this app's stop %s, but the position could not drop its id (%v)",
           probed.Symbol, found.OrderID, r.error());
      return;
    }
    (void)record.Ended(probed.ConnectionID, id);
    logf(
        "stop %s: the stop placed under client order id %s without a verdict landed on %s as %s "
        "beside this position's stop %s, and was cancelled: the position keeps one stop",
        probed.Symbol, id, name, found.OrderID, current->ProtectOrderID);
    // What it sold before it went left the holding: booked once, and the position's own orders
    // are sized again to what is left.
    if (found.Sold.Sold()) {
      if (const std::optional<store::Twin> kept = Twins->GetTwin(*current)) {
        (void)bookStopSale(afterVenueContext(ctx), executor, *kept, found.Sold, "",
                           kRearmAfterSale);
      }
    }
    return;
  }
  // A stop of which nothing of its own can tell may have sold: what this app holds is no longer
  // proven, so nothing of it is closed by this app from now on, and the user is told what to
  // check (the position's row says why, and a failure report says so once).
  const std::string untold =
      found.state == State::kUnknown
          ? base::Sprintf(
                "this app's stop placed under client order id %s without a verdict may have sold "
                "this position at %s, and %s what became of it (%s) -- check the %s orders and "
                "trades on %s for that id; this app closes none of the position until you close "
                "it there",
                id, name,
                never_told
                    ? std::string("no read of its own record there can tell")
                    : base::Sprintf("%s could not be asked for %s", name, kLostOrderSilenceLimit),
                found.Why.Text(), probed.Symbol, name)
          : std::string();
  base::Result<void> r = Twins->MutateTwin(*current, [&](store::Twin& t) {
    t.UnconfirmedStopClientID.clear();
    if (found.state == State::kResting) {
      t.ProtectOrderID = found.OrderID;
      t.StopNotAtVenue = false;
    }
    // No stop stands for the level any more: the twin no longer claims the venue holds one.
    if (found.state == State::kNone && t.ProtectOrderID.empty()) t.StopNotAtVenue = true;
    if (!untold.empty()) {
      t.StopNotAtVenue = true;
      t.SizeUnknownReason = untold;
    }
  });
  if (!r) {
    logf(
        "stop %s: what %s answered of the stop under client order id %s could not be recorded "
        "(%v); it is asked again on the next pass",
        probed.Symbol, name, id, r.error());
    return;
  }
  switch (found.state) {
    case State::kResting:
      // The twin names it now.
      (void)record.Ended(probed.ConnectionID, id);
      logf("stop %s: the stop placed under client order id %s without a verdict rests on %s as %s",
           probed.Symbol, id, name, found.OrderID);
      // What it sold already left the holding: booked once, as a recorded stop's sale is (a later
      // read books only what it sold since).
      if (found.Sold.Sold()) {
        if (const std::optional<store::Twin> named = Twins->GetTwin(*current)) {
          (void)bookStopSale(afterVenueContext(ctx), executorForTwin(*named), *named, found.Sold,
                             "", kStopStillWorks);
        }
      }
      break;
    case State::kNone:
      logf(
          "stop %s: %s holds no stop under client order id %s (it never stood, or was "
          "cancelled); this app enforces the stop itself until one is placed",
          probed.Symbol, name, id);
      break;
    default:
      logf("stop %s %s: %s", probed.Side, probed.Symbol, untold);
      reportExecFailure(ctx, probed.Slug, probed.Symbol, probed.Side, untold, std::nullopt);
      break;
  }
}

void Poller::settleStopSale(const base::Context& ctx, const store::Twin& probed,
                            const broker::StopSale& sale, const std::string& unconfirmed) {
  std::lock_guard lock(twinMu_);
  const std::optional<store::Twin> current = Twins ? Twins->GetTwin(probed) : std::nullopt;
  // Another operation closed it or replaced its stop after the probe.
  if (!current || current->ProtectOrderID != probed.ProtectOrderID ||
      current->UnconfirmedStopClientID != probed.UnconfirmedStopClientID) {
    return;
  }
  std::shared_ptr<exec::Executor> executor = executorForTwin(*current);
  if (!executor) return;
  (void)bookStopSale(afterVenueContext(ctx), executor, *current, sale, unconfirmed,
                     /*rearm=*/true);
}

void Poller::retireStopFilledTwin(const base::Context& ctx, const store::Twin& probed,
                                  const std::string& order, double avg_fill, double filled_qty,
                                  bool take_profit) {
  std::lock_guard lock(twinMu_);
  (void)retireStopFilledTwinLocked(ctx, probed, order, avg_fill, filled_qty, take_profit);
}

bool Poller::retireStopFilledTwinLocked(const base::Context& ctx, const store::Twin& probed,
                                        const std::string& order, double avg_fill,
                                        double filled_qty, bool take_profit) {
  const std::optional<store::Twin> current = Twins ? Twins->GetTwin(probed) : std::nullopt;
  // Another operation closed it or replaced its stop after the probe.
  if (!current || current->ProtectOrderID != probed.ProtectOrderID ||
      current->UnconfirmedStopClientID != probed.UnconfirmedStopClientID ||
      current->TPClientOrderID != probed.TPClientOrderID) {
    return false;
  }
  const store::Twin& twin = *current;
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) return false;

  double exit = 0;
  std::string source = "exit price not observed";
  const std::string what = take_profit ? "take-profit" : "stop";
  if (avg_fill > 0) {
    exit = avg_fill;
    source = "the venue's own fill of the " + what;
  } else if (base::Result<double> q = executor->Quote(ctx, twin.Symbol); q && *q > 0) {
    exit = *q;
    source = "exit priced at the quote when the fill was noticed";
  }

  // The order that closed the twin filled: it leaves the record of what may still rest before the
  // twin goes, so that no later pass tells of it as one that sold after the position closed.
  if (base::Result<void> r = Twins->Resting().Ended(twin.ConnectionID, order); !r) {
    logf("stop fill: %s: the record of what may still rest could not drop %s (will retry): %v",
         twin.Symbol, order, r.error());
    return false;
  }
  // The record is named before the twin goes, while it still holds a pending open report, and
  // the close is written down before it: a crash after its removal still delivers the close.
  const base::Context book = afterVenueContext(ctx);
  const reportRecord record = recordBeforeRemoval(ctx, twin);
  const std::string note =
      base::Sprintf("closed by this app's own resting %s at the venue (order %s); %s",
                    take_profit ? "take-profit" : "stop-loss", order, source);
  aheadReport report;
  if (!record.empty()) {
    const auto [price, known] = reportPrice(book, executor, twin, exit);
    zelvor::TrackRealCloseRequest req;
    req.ConnectionID = protectionConnectionID(twin.Slug);
    // What the venue filled of the twin's leg; the twin's size where it names none (or filled
    // the user's part of the leg too).
    if (twin.Qty > 0) {
      req.ExitQuantity =
          filled_qty > 0 && std::isfinite(filled_qty) ? std::min(filled_qty, twin.Qty) : twin.Qty;
    }
    if (exit > 0 && known) req.ExitPrice = price;
    req.Note = known ? note : noteWith(note, unconvertibleNote(false));
    report = reportAhead(record, std::move(req), twin);
  }
  // What follows the twin's removal is written down before it, so that a crash in between
  // leaves neither its orders resting nor its trade row open.
  const std::optional<double> pct = exit > 0 ? realizedPct(twin, exit) : std::nullopt;
  oweSweepAfterRetiring(twin, exit, pct, order);
  if (base::Result<void> r = Twins->RetireTwin(twin); !r) {
    logf(
        "stop fill: %s's stop %s executed at the venue but the twin could not be cleared (will "
        "retry): %v",
        twin.Symbol, order, r.error());
    return false;
  }
  closeRetiredTradeRow(twin, exit, pct, order);
  sweepProtectiveLegs(book, twin);

  if (!record.empty()) {
    if (base::Error err = sendAhead(book, report); err) {
      logf("stop fill: %s closed by its stop but report-back failed: %v", twin.Symbol, err);
    }
  } else {
    logf("stop fill: %s closed by its stop but has no server record to report against",
         twin.Symbol);
  }

  appendLocalProtection(twin, kVenueClosed, std::nullopt, std::nullopt, note);
  logf("stop fill: %s is closed: this app's %s %s executed at the venue; the twin was retired",
       twin.Symbol, what, order);
  return true;
}

void Poller::PrimeRiskBudget(const base::Context& ctx) {
  if (RiskSource && RiskCheck) RiskCheck->PrimeRiskBudget(ctx);
}

}  // namespace zelvor::poller
