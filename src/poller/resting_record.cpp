// What became of the orders of this app that may still rest once no twin names them (the record
// of store::RestingOrders): a stop placed without a verdict whose read-back window ended, a stop
// whose cancel was refused, a stop left by a twin that closed. Each pass asks the venue for each
// of them by its own id. One that rests beside the twin it was placed for, which names no stop,
// becomes that twin's stop again; one that rests with no twin to protect is cancelled (it would
// sell coins or contracts no record of this app holds); one that filled closes its twin, or is
// told to the user once when its twin is gone; one the venue says ended leaves the record. An
// order that never showed, or that the venue cannot be asked about, stays on the record and is
// asked for on every pass; kLostOrderSilenceLimit after it went out the user is told once which ids
// to check.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "broker/verdicts.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/app_orders.h"
#include "poller/bookkeeping.h"
#include "poller/poller.h"
#include "poller/recorded_elsewhere.h"
#include "poller/twin_close.h"
#include "poller/unlanded_stops.h"
#include "store/resting_orders.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace {

// A twin whose size was left unknown because its stop placed under client_id without a verdict
// could not be told of no longer is once that stop shows it sold nothing.
void forgetUntoldStop(store::Twin& t, const std::string& client_id) {
  if (!client_id.empty() && base::Contains(t.SizeUnknownReason, client_id)) {
    t.SizeUnknownReason.clear();
  }
}

}  // namespace

void Poller::settleRestingOrders(const base::Context& ctx) {
  if (!Twins) return;
  store::RestingOrders& record = Twins->Resting();
  for (const store::RestingOrder& o : record.All()) {
    const std::vector<store::Twin> legs = Twins->LegsOn(o.ConnectionID, o.Market, o.Side);
    bool named = false;
    std::optional<store::Twin> owner;
    for (const store::Twin& t : legs) {
      if (t.ConnectionID != o.ConnectionID) continue;
      if (TwinNamesOrder(t, o.OrderID, o.ClientOrderID)) named = true;
      if (protectionStateKey(t) == o.Twin) owner = t;
    }
    // A twin that names it reads it itself.
    if (named) continue;
    store::Twin asked;
    asked.Slug = o.Slug;
    asked.Symbol = o.Market;
    asked.Side = o.Side;
    asked.ConnectionID = o.ConnectionID;
    std::shared_ptr<exec::Executor> executor =
        owner ? executorForTwin(*owner) : executorForTwin(asked);
    if (!executor) continue;
    const std::string name = venueName(executor->Venue());
    const std::string id = o.OrderID.empty() ? o.ClientOrderID : o.OrderID;

    auto ended = [&] {
      if (base::Result<void> r = record.Ended(o.ConnectionID, id); !r) {
        logf("stop %s: %s says this app's order %s ended, but the record could not drop it (%v)",
             o.Market, name, id, r.error());
      }
    };
    auto cancelOrphan = [&](const std::string& order_id) {
      auto* canceller = dynamic_cast<exec::ProtectiveLegCanceller*>(executor.get());
      if (canceller == nullptr) return;
      exec::ProtectiveLegs legs_to_cancel{
          .Symbol = o.Market, .Side = o.Side, .Owner = o.ConnectionID};
      store::Twin whose{.ConnectionID = o.ConnectionID};
      legs_to_cancel.RecordedElsewhere = StopsRecordedElsewhere(Twins.get(), whose);
      if (!order_id.empty()) legs_to_cancel.OrderIDs.push_back(order_id);
      if (!o.ClientOrderID.empty()) legs_to_cancel.ClientOrderIDs.push_back(o.ClientOrderID);
      const exec::CancelledLegs swept = canceller->CancelProtectiveLegs(ctx, legs_to_cancel);
      if (swept.Err) {
        logf(
            "stop %s: this app's order %s rests on %s with no position of this app to protect, "
            "and its cancel is not confirmed (%v); it is cancelled on the next pass",
            o.Market, id, name, swept.Err);
        return;
      }
      logf(
          "stop %s: cancelled this app's order %s, which rested on %s with no position of this "
          "app to protect",
          o.Market, id, name);
      ended();
    };
    // Not knowing has an end for the user, who is told once; the id stays on the record all the
    // same: an engine may carry the order out later still, and only a read that covers it may say
    // it ended. Every pass keeps asking, and every sweep or close of the market cancels it.
    auto silentTooLong = [&](const base::Error& why) {
      if (now().Sub(o.SentAt) < kLostOrderSilenceLimit || o.WaitTold) return;
      const std::string told = base::Sprintf(
          "this app's order %s on %s %s may still rest there: %s has not shown what became of "
          "it for %s (%s) -- check the %s orders on %s for that id and cancel it there if it "
          "rests; this app keeps asking for it and cancels it once it shows",
          id, name, o.Market, name, kLostOrderSilenceLimit, why ? why.Text() : "never shown",
          o.Market, name);
      logf("stop %s: %s", o.Market, told);
      reportExecFailure(ctx, o.Slug, o.Market, o.Side, told, std::nullopt);
      if (base::Result<void> r = record.WaitToldOf(o.ConnectionID, id); !r) {
        logf("stop %s: that the user was told of order %s could not be recorded (%v)", o.Market, id,
             r.error());
      }
    };

    if (!o.ClientOrderID.empty()) {
      auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get());
      if (finder == nullptr) continue;
      store::Twin whose = owner ? *owner : store::Twin{};
      whose.ConnectionID = o.ConnectionID;
      const exec::UnconfirmedStop found = finder->FindUnconfirmedStop(
          ctx, o.Market, o.ClientOrderID, StopsRecordedElsewhere(Twins.get(), whose));
      using State = exec::UnconfirmedStop::State;
      switch (found.state) {
        case State::kResting: {
          std::lock_guard lock(twinMu_);
          const std::optional<store::Twin> current =
              owner ? Twins->GetTwin(*owner) : std::optional<store::Twin>();
          // One placed for more than the twin holds now (a part of it was closed while the stop
          // had not shown) would lock or sell what is no longer this app's: it goes instead, and
          // the twin's stop stays this app's to enforce until one sized to it is placed.
          if (current && current->ProtectOrderID.empty() &&
              current->UnconfirmedStopClientID.empty() && o.Qty > current->Qty + store::kDustQty) {
            auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
            if (own == nullptr || found.OrderID.empty()) break;
            const exec::CancelledLegs swept =
                own->CancelOwnProtective(ctx, o.Market, {found.OrderID});
            if (swept.Err) {
              logf(
                  "stop %s: this app's stop placed under client order id %s without a verdict "
                  "landed on %s as %s, sized to %v, more than the %v its position holds now, and "
                  "its cancel is not confirmed (%v); it is cancelled on the next pass",
                  o.Market, o.ClientOrderID, name, found.OrderID, o.Qty, current->Qty, swept.Err);
              break;
            }
            logf(
                "stop %s: this app's stop placed under client order id %s without a verdict "
                "landed on %s as %s, sized to %v, more than the %v its position holds now; it was "
                "cancelled, and this app enforces the position's stop until one is placed",
                o.Market, o.ClientOrderID, name, found.OrderID, o.Qty, current->Qty);
            ended();
            break;
          }
          // The venue's listing may size it beyond the twin where the record of what may rest
          // does not say how much it went out for: it goes like one with no twin to protect.
          const bool fits = !current || !(found.Size > current->Qty + store::kDustQty);
          if (current && current->ProtectOrderID.empty() &&
              current->UnconfirmedStopClientID.empty() && fits) {
            // It landed after its window: the twin it was placed for takes it as its stop. Resting
            // unsold, it is no longer a stop that may have sold the position: what the twin holds
            // is known again.
            base::Result<void> r = Twins->MutateTwin(*current, [&](store::Twin& t) {
              t.ProtectOrderID = found.OrderID;
              t.StopNotAtVenue = false;
              if (!found.Sold.Sold()) forgetUntoldStop(t, o.ClientOrderID);
            });
            if (!r) {
              logf(
                  "stop %s: this app's stop %s landed on %s as %s, but the twin could not record "
                  "it (%v); it is asked again on the next pass",
                  o.Market, o.ClientOrderID, name, found.OrderID, r.error());
              break;
            }
            logf(
                "stop %s: this app's stop placed under client order id %s without a verdict "
                "landed on %s after its read-back window, as %s; the position takes it as its "
                "stop",
                o.Market, o.ClientOrderID, name, found.OrderID);
            ended();
            break;
          }
          // The twin took it as its stop already (the record's drop did not reach the disk).
          if (current && !found.OrderID.empty() && current->ProtectOrderID == found.OrderID) {
            ended();
            break;
          }
          if (!fits) {
            logf(
                "stop %s: this app's stop placed under client order id %s without a verdict "
                "landed on %s as %s for %v, more than the %v the position holds now; it is "
                "cancelled",
                o.Market, o.ClientOrderID, name, found.OrderID, found.Size, current->Qty);
          }
          cancelOrphan(found.OrderID);
          break;
        }
        case State::kFilled:
        case State::kNone:
          if (found.state == State::kNone && !found.Sold.Sold()) {
            // Its own record says it ended having sold nothing; else it may still land.
            if (found.ended) {
              if (owner) {
                std::lock_guard lock(twinMu_);
                if (const std::optional<store::Twin> current = Twins->GetTwin(*owner)) {
                  (void)Twins->MutateTwin(
                      *current, [&](store::Twin& t) { forgetUntoldStop(t, o.ClientOrderID); });
                }
              }
              ended();
            } else {
              silentTooLong(found.Why);
            }
            break;
          }
          if (owner || o.State == store::kRestingLeft) {
            // A stop left by a closed twin may be the very one that closed it: booked there.
            if (!owner) {
              ended();
              break;
            }
            if (found.state == State::kFilled) {
              std::lock_guard lock(twinMu_);
              if (!retireStopFilledTwinLocked(ctx, *owner, found.OrderID, found.AvgPrice,
                                              found.Sold.Quantity)) {
                break;
              }
            } else {
              settleStopSale(ctx, *owner, found.Sold, "");
            }
          } else {
            const std::string told = base::Sprintf(
                "this app's stop %s on %s %s sold %v after the position it was placed for was "
                "closed -- check your %s balance on %s",
                found.OrderID.empty() ? o.ClientOrderID : found.OrderID, name, o.Market,
                found.Sold.Quantity, o.Market, name);
            logf("stop %s: %s", o.Market, told);
            reportExecFailure(ctx, o.Slug, o.Market, o.Side, told, std::nullopt);
          }
          ended();
          break;
        case State::kUnknown:
          silentTooLong(found.Why);
          break;
      }
      continue;
    }

    auto* prober = dynamic_cast<exec::OwnStopFillProber*>(executor.get());
    if (prober == nullptr) continue;
    const exec::OwnStopFillStatus st =
        prober->OwnStopFill(ctx, o.Market, o.OrderID, owner ? owner->OpenedAt : o.SentAt);
    if (!st.known) {
      silentTooLong(base::NewError("its state could not be read"));
      continue;
    }
    if (st.filled || (st.ended && st.filledQty > 0)) {
      if (o.State == store::kRestingLeft && !owner) {
        // A stop left by a closed twin may be the very one that closed it: booked there.
        ended();
        continue;
      }
      if (owner) {
        if (st.filled) {
          std::lock_guard lock(twinMu_);
          if (!retireStopFilledTwinLocked(ctx, *owner, o.OrderID, st.avgPrice, st.filledQty)) {
            continue;
          }
        } else {
          settleStopSale(ctx, *owner, broker::StopSale{o.OrderID, st.filledQty, st.avgPrice}, "");
        }
      } else {
        const std::string told = base::Sprintf(
            "this app's stop %s on %s %s sold %v after the position it was placed for was closed "
            "-- check your %s balance on %s",
            o.OrderID, name, o.Market, st.filledQty, o.Market, name);
        logf("stop %s: %s", o.Market, told);
        reportExecFailure(ctx, o.Slug, o.Market, o.Side, told, std::nullopt);
      }
      ended();
      continue;
    }
    if (st.ended || st.cancelled) {
      ended();
      continue;
    }
    // Still resting: the twin it was placed for cancels it with its next close or stop move; with
    // no twin, it protects nothing of this app's. What it sold of the twin's holding so far left
    // the holding: booked now, once, while the order stays on the record.
    if (!owner) {
      cancelOrphan(o.OrderID);
    } else if (st.filledQty > 0) {
      std::lock_guard lock(twinMu_);
      (void)bookStopSale(afterVenueContext(ctx), executor, *owner,
                         broker::StopSale{o.OrderID, st.filledQty, st.avgPrice}, "",
                         kStopStillWorks);
    }
  }
}

}  // namespace zelvor::poller

namespace zelvor::poller {

base::Result<exec::CancelledLegs> Poller::clearStopsBeforeClose(
    const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
    const store::Twin& twin) {
  if (!executor || !Twins) return exec::CancelledLegs{};
  auto* canceller = dynamic_cast<exec::ProtectiveLegCanceller*>(executor.get());
  if (canceller == nullptr) return exec::CancelledLegs{};
  // Where each stop is this app's own order sized to what its twin holds beside the rest of the
  // venue's position (another connection's share, or the user's contracts), reduce-only bounds
  // it only by that position: a stop that outlived the close would sell the rest. It goes first,
  // confirmed gone; the close waits while it may still rest. (A holding's own stop is cancelled
  // by the close itself, which waits the same way.)
  const bool own = ownStopOrderScoped(*executor);
  const bool sized = !own && stopsSizedToTwin(*executor, twin.Symbol);
  exec::ProtectiveLegs legs{.Symbol = twin.Symbol,
                            .Side = twin.Side,
                            .PositionID = twin.ExchangePositionID,
                            .Owner = twin.ConnectionID,
                            .OpenedAt = twin.OpenedAt};
  if (sized) {
    if (!twin.ProtectOrderID.empty()) legs.OrderIDs.push_back(twin.ProtectOrderID);
    for (const std::string* id : {&twin.UnconfirmedStopClientID, &twin.TPClientOrderID}) {
      if (!id->empty()) legs.ClientOrderIDs.push_back(*id);
    }
  }
  // Every order of this connection the record says may still rest on the leg, and no open twin
  // names, goes too: it protects nothing of this app's, and could sell what the close leaves.
  store::RestingOrders& record = Twins->Resting();
  const std::vector<AppOrder> recorded = AddRecordedOrders(*Twins, executor->Venue(), legs);
  if (legs.OrderIDs.empty() && legs.ClientOrderIDs.empty()) return exec::CancelledLegs{};
  legs.RecordedElsewhere = StopsRecordedElsewhere(Twins.get(), twin);

  const exec::CancelledLegs swept = canceller->CancelProtectiveLegs(ctx, legs);
  const std::string name = venueName(executor->Venue());
  if (swept.Err) {
    const std::string ids =
        base::Join(legs.OrderIDs.empty() ? legs.ClientOrderIDs : legs.OrderIDs, ", ");
    return base::Unexpected(base::Wrapped(
        base::Sprintf(
            "%s %s: this app's order(s) %s on %s could not be confirmed cancelled before the "
            "close (%s): one that still rests could sell what another connection or you hold "
            "there once this app's share is closed; nothing was sent -- the close waits until "
            "they are gone",
            twin.Side, twin.Symbol, ids, name, broker::BeforeOrderSent(swept.Err).Text()),
        {broker::BeforeOrderSent(swept.Err), execution::ErrStopCancelUnsettled}));
  }
  for (const AppOrder& o : recorded) {
    if (SweepShowsGone(o.OrderID)) (void)record.Ended(o.ConnectionID, o.OrderID);
  }
  if (sized && SweepShowsGone(twin.ProtectOrderID)) EndConfirmedStop(record, twin);
  if (sized) {
    // The twin keeps the ids: the sweep after a whole close, or the stop sized again to what a
    // partial close leaves, finds them gone. A take-profit not placed again after a partial close
    // stops being named once the close went through (sendClose).
    logf(
        "close %s %s: cancelled this app's stop and take-profit sized to its %v on %s before "
        "the close",
        twin.Side, twin.Symbol, twin.Qty, name);
  }
  return swept;
}

}  // namespace zelvor::poller
