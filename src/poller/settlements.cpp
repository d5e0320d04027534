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

#include <optional>
#include <string>
#include <utility>

#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "risk/prop_firm.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kVenueClosed = "venue_closed";

}  // namespace

void Poller::SettleFilledStops(const base::Context& ctx) {
  retryPendingSweeps(ctx);
  if (!Twins) return;
  for (const store::Twin& twin : Twins->All()) {
    if (twin.ProtectOrderID.empty() && twin.UnconfirmedStopClientID.empty()) continue;
    std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
    if (!executor) continue;
    // Only a stop that is this app's own order, sized to what the app opened, says by filling
    // that this app's position is gone. The rule is the close's own (ownStopOrderScoped), so
    // that a stop id the close keeps is one this settlement also reads. A futures stop sized to
    // the twin says so too: the rest of the venue's position (another connection's share) stays
    // open, so its fill is never seen as a leg gone flat.
    if (!ownStopOrderScoped(*executor) && !stopsSizedToTwin(*executor, twin.Symbol)) continue;
    if (!twin.ProtectOrderID.empty()) {
      if (auto* prober = dynamic_cast<exec::OwnStopFillProber*>(executor.get())) {
        const exec::OwnStopFillStatus st =
            prober->OwnStopFill(ctx, twin.Symbol, twin.ProtectOrderID);
        if (st.known && st.filled) {
          retireStopFilledTwin(ctx, twin, twin.ProtectOrderID, st.avgPrice);
          continue;
        }
      }
    }
    // A stop placed without a verdict, named only by its client order id, may have landed since
    // and filled: the venue is asked by that id.
    if (!twin.UnconfirmedStopClientID.empty()) {
      if (auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get())) {
        const exec::UnconfirmedStop found =
            finder->FindUnconfirmedStop(ctx, twin.Symbol, twin.UnconfirmedStopClientID);
        if (found.state == exec::UnconfirmedStop::State::kFilled) {
          retireStopFilledTwin(ctx, twin, found.OrderID, found.AvgPrice);
        }
      }
    }
  }
}

void Poller::retireStopFilledTwin(const base::Context& ctx, const store::Twin& probed,
                                  const std::string& order, double avg_fill) {
  std::lock_guard lock(twinMu_);
  (void)retireStopFilledTwinLocked(ctx, probed, order, avg_fill);
}

bool Poller::retireStopFilledTwinLocked(const base::Context& ctx, const store::Twin& probed,
                                        const std::string& order, double avg_fill) {
  const std::optional<store::Twin> current = Twins ? Twins->GetTwin(probed) : std::nullopt;
  // Another operation closed it or replaced its stop after the probe.
  if (!current || current->ProtectOrderID != probed.ProtectOrderID ||
      current->UnconfirmedStopClientID != probed.UnconfirmedStopClientID) {
    return false;
  }
  const store::Twin& twin = *current;
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) return false;

  double exit = 0;
  std::string source = "exit price not observed";
  if (avg_fill > 0) {
    exit = avg_fill;
    source = "the venue's own fill of the stop";
  } else if (base::Result<double> q = executor->Quote(ctx, twin.Symbol); q && *q > 0) {
    exit = *q;
    source = "exit priced at the quote when the fill was noticed";
  }

  // The record is named before the twin goes, while it still holds a pending open report, and
  // the close is written down before it: a crash after its removal still delivers the close.
  const base::Context book = afterVenueContext(ctx);
  const reportRecord record = recordBeforeRemoval(ctx, twin);
  const std::string note = base::Sprintf(
      "closed by this app's own resting stop-loss at the venue (order %s); %s", order, source);
  aheadReport report;
  if (!record.empty()) {
    const auto [price, known] = reportPrice(book, executor, twin, exit);
    zelvor::TrackRealCloseRequest req;
    req.ConnectionID = protectionConnectionID(twin.Slug);
    if (twin.Qty > 0) req.ExitQuantity = twin.Qty;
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
  logf("stop fill: %s is closed: this app's stop %s executed at the venue; the twin was retired",
       twin.Symbol, order);
  return true;
}

void Poller::PrimeRiskBudget(const base::Context& ctx) {
  if (RiskSource && RiskCheck) RiskCheck->PrimeRiskBudget(ctx);
}

}  // namespace zelvor::poller
