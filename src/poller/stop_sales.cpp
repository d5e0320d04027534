// What a venue did to a holding in part, booked as it did it: the share this app's stop sold
// before it ended (it filled in part, then was cancelled by a road of this app, or ended at the
// venue), and the remainder a venue will not sell (below the smallest quantity or the lot one of
// its orders may carry), which closes the leg on the record.
//
// The callers hold the twin lock.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/twin_store.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kVenuePartial = "venue_partial";

}  // namespace

std::string stopSaleMark(const broker::StopSale& sale) { return "stop:" + sale.OrderID; }

double stopSaleBookedQty(const store::Twin& twin, const broker::StopSale& sale) {
  if (auto it = twin.StopSoldBooked.find(sale.OrderID); it != twin.StopSoldBooked.end()) {
    return it->second;
  }
  return twin.LastReducedBy == stopSaleMark(sale) ? sale.Quantity : 0;
}

double stopPlacedFor(const store::Twin& twin) {
  auto it = twin.ProtectOrderID.empty() ? twin.StopSoldBooked.end()
                                        : twin.StopSoldBooked.find(twin.ProtectOrderID);
  return it == twin.StopSoldBooked.end() ? twin.Qty : twin.Qty + it->second;
}

bool stopSaleBooked(const store::Twin& twin, const broker::StopSale& sale) {
  return sale.Quantity - stopSaleBookedQty(twin, sale) <= store::kDustQty;
}

bool Poller::bookStopSale(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                          const store::Twin& probed, const broker::StopSale& sale,
                          const std::string& unconfirmed, int how) {
  if (!Twins || !sale.Sold()) return false;
  const std::optional<store::Twin> current = Twins->GetTwin(probed);
  // Gone, or this very sale is booked already (the write that books it books the stop's share).
  if (!current || stopSaleBooked(*current, sale)) return false;
  const store::Twin& twin = *current;
  const bool still_works = (how & kStopStillWorks) != 0;
  const bool rearm = (how & kRearmAfterSale) != 0;
  // A stop read again after it sold a part books only what it sold since.
  const double booked = stopSaleBookedQty(twin, sale);
  const broker::StopSale share{
      .OrderID = sale.OrderID, .Quantity = sale.Quantity - booked, .AvgPrice = sale.AvgPrice};
  const std::string venue = executor ? executor->Venue() : std::string("the venue");
  const double remainder = store::Remainder(twin.Qty, share.Quantity);
  if (executor && unsellable(ctx, *executor, twin, remainder)) {
    // The stop sold all this app bought (or all the venue will sell of it): it closed the holding.
    return retireStopFilledTwinLocked(ctx, twin, sale.OrderID, sale.AvgPrice);
  }
  const std::string note = base::Sprintf(
      "sold %s by this app's own resting stop-loss at the venue (order %s) %s; %s",
      plainNumber(share.Quantity), sale.OrderID,
      still_works ? "which still works for the rest" : "before it ended",
      sale.AvgPrice > 0 ? "the venue's own fill of the stop" : "exit price not observed");

  // The update is written down before the twin changes, under the key of the share it reports: a
  // crash in between books it again under the same key.
  aheadReport report;
  const reportRecord record = recordOf(ctx, twin);
  if (!record.empty() && Reporter) {
    const auto [price, known] = reportPrice(ctx, executor, twin, sale.AvgPrice);
    zelvor::TrackRealUpdateRequest req;
    req.ConnectionID = protectionConnectionID(twin.Slug);
    req.Status = "partial";
    if (known && sale.AvgPrice > 0) {
      req.Fill = zelvor::TrackRealFill{
          .Price = price, .Quantity = share.Quantity, .Side = closeSide(twin.Side), .Note = note};
    } else {
      // No price is made up: the record is marked partial with the levels of what is left.
      req.CurrentStop = twin.Stop;
      req.TakeProfit = twin.TP;
    }
    report = reportAhead(record, std::move(req), twin);
  }
  // One write: the holding is smaller by what the stop sold, the stop that sold it is named no
  // more, and the twin names the stop as what last took a share (so that it is never booked
  // twice).
  const base::Result<void> reduced =
      Twins->ReduceTwin(twin, share.Quantity, stopSaleMark(sale), [&](store::Twin& t) {
        t.StopSoldBooked[sale.OrderID] = sale.Quantity;
        store::NoteOwnSaleBesideUntold(t, share.Quantity);
        if (still_works) return;
        if (t.ProtectOrderID == sale.OrderID) {
          t.ProtectOrderID.clear();
          t.StopNotAtVenue = true;
        }
        if (!unconfirmed.empty() && t.UnconfirmedStopClientID == unconfirmed) {
          t.UnconfirmedStopClientID.clear();
          t.StopNotAtVenue = true;
        }
      });
  if (!reduced) {
    logf(
        "stop fill: %s's stop %s sold %s of the holding at %s, but the twin could not record it "
        "(will retry): %v",
        twin.Symbol, sale.OrderID, plainNumber(share.Quantity), venue, reduced.error());
    return false;
  }
  if (base::Error err = sendAhead(ctx, report); err) {
    logf("stop fill: %s: the sale of this app's stop was booked but report-back failed: %v",
         twin.Symbol, err);
  }
  appendLocalProtection(twin, kVenuePartial, share.Quantity / twin.Qty * 100, std::nullopt, note);
  logf(
      "stop fill: this app's stop %s sold %s of the %s %s %s held at %s %s (at %v); the position "
      "is now %s",
      sale.OrderID, plainNumber(share.Quantity), plainNumber(twin.Qty), twin.Side, twin.Symbol,
      venue, still_works ? "and still works for the rest" : "before it ended", sale.AvgPrice,
      plainNumber(remainder));

  // What is left gets a stop of its own again, sized to it. A stop and take-profit sized to the
  // twin beside the rest of the venue's position (another connection's share) are both sized
  // again to what is left: the take-profit still closes what the stop sold.
  if (rearm && executor) {
    const bool own = twin.Stop && ownStopOrderScoped(*executor);
    const bool sized = !own && (twin.Stop || twin.TP) && stopsSizedToTwin(*executor, twin.Symbol);
    if (own || sized) {
      if (const std::optional<store::Twin> rest = Twins->GetTwin(twin)) {
        rearmRemainder(ctx, executor, *rest, twin.Stop, "stop fill: " + twin.Symbol,
                       sized ? twin.TP : std::nullopt);
      }
    }
  }
  // A stop that still works covers what is left by itself, but the twin's other orders sized to
  // it beside the rest of the venue's position (its take-profit; its own stop, where the one that
  // sold is another) still close what it held before the sale: sized again to what is left, they
  // sell none of another connection's share or the user's own.
  const std::optional<double> stop_again =
      !twin.ProtectOrderID.empty() && twin.ProtectOrderID != sale.OrderID ? twin.Stop
                                                                          : std::nullopt;
  if (still_works && executor && (twin.TP || stop_again) && !ownStopOrderScoped(*executor) &&
      stopsSizedToTwin(*executor, twin.Symbol)) {
    if (const std::optional<store::Twin> rest = Twins->GetTwin(twin)) {
      const exec::ProtectOutcome sized = rearmStop(ctx, executor, *rest, stop_again, "", twin.TP);
      if (sized.Err && !base::Is(sized.Err, ErrStopMoveOwed)) {
        logf(
            "stop fill: %s: this app's orders sized to the position could not be sized again to "
            "the remaining %s after a stop sold a part (%v) -- they may close more than this app "
            "holds until the next move",
            twin.Symbol, plainNumber(rest->Qty), sized.Err);
        reportExecFailure(ctx, twin.Slug, twin.Symbol, twin.Side,
                          "this app's stop sold part of the position, and its orders could not be "
                          "sized again to what is left: " +
                              sized.Err.Text(),
                          std::nullopt);
      }
    }
  }
  return true;
}

void Poller::bookEntryStopSales(const base::Context& ctx,
                                const std::shared_ptr<exec::Executor>& executor,
                                const store::Twin& twin, const exec::Fill& fill) {
  for (const broker::StopSale& sale : fill.StopSales) {
    (void)bookStopSale(ctx, executor, twin, sale, "", /*rearm=*/false);
  }
}

bool Poller::unsellable(const base::Context& ctx, exec::Executor& executor, const store::Twin& twin,
                        double remainder) {
  if (!(remainder > store::kDustQty)) return true;
  double least = 0;
  auto* minimum = dynamic_cast<exec::OrderMinimumReader*>(&executor);
  if (minimum != nullptr) {
    if (base::Result<double> m = minimum->MinimumQuantity(ctx, twin.Symbol);
        m && std::isfinite(*m)) {
      least = *m;
    }
  }
  if (auto* sizer = dynamic_cast<exec::InstrumentSizer*>(&executor)) {
    const double step = sizer->InstrumentSizing(twin.Symbol).Step;
    if (std::isfinite(step)) least = std::max(least, step);
  }
  if (least > 0 && remainder < least * (1 - 1e-9)) return true;
  // Above the lot, but worth less than the least one order may carry there at the price it would
  // sell at. A value or a price that cannot be read tells nothing: the remainder is sellable.
  if (minimum == nullptr) return false;
  base::Result<double> value = minimum->MinimumOrderValue(ctx, twin.Symbol);
  if (!value || !std::isfinite(*value) || !(*value > 0)) return false;
  base::Result<double> price = executor.Quote(ctx, twin.Symbol);
  if (!price || !std::isfinite(*price) || !(*price > 0)) return false;
  return remainder * *price < *value * (1 - 1e-9);
}

bool Poller::closesLeg(const base::Context& ctx, exec::Executor& executor, const store::Twin& twin,
                       const exec::CloseFill& fill, double close_pct) {
  const double left = store::Remainder(twin.Qty, fill.Quantity);
  if (!(left > store::kDustQty)) return true;
  const bool dust = unsellable(ctx, executor, twin, left);
  if (dust) sayDust(twin, left, executor.Venue());
  return dust || (close_pct >= 100 && !fill.Partial);
}

void Poller::sayDust(const store::Twin& twin, double remainder, const std::string& venue) {
  if (!(remainder > store::kDustQty)) return;
  logf(
      "close %s %s: the %s left of the %s this app held is less than %s will sell in one order; "
      "it stays in your account, and this app's record of the position is closed",
      twin.Side, twin.Symbol, plainNumber(remainder), plainNumber(twin.Qty), venueName(venue));
}

}  // namespace zelvor::poller
