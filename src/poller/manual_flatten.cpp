// Flatten-all: every twin closed in full, one at a time, through the manual close. It holds no
// lock of its own, so the poll and the protection pass may act between two twins; each close
// takes the twin lock itself. One twin's trouble never stops the walk: it is listed, and the
// result says whether everything is flat.

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

std::string flattenLabel(const store::Twin& t) {
  if (t.ConnectionID.empty()) return t.Symbol;
  return base::Sprintf("%s (%s)", t.Symbol, t.ConnectionID);
}

}  // namespace

FlattenResult Poller::FlattenAll(const base::Context& ctx) {
  FlattenResult out;
  if (!Twins) return out;
  std::vector<store::Twin> twins = Twins->All();
  std::stable_sort(twins.begin(), twins.end(), [](const store::Twin& a, const store::Twin& b) {
    if (a.Symbol != b.Symbol) return a.Symbol < b.Symbol;
    return a.ExchangePositionID < b.ExchangePositionID;
  });
  for (const store::Twin& twin : twins) {
    const std::string label = flattenLabel(twin);
    if (!twin.SizeUnknownReason.empty()) {
      out.Skipped.push_back(base::Sprintf("%s: %s", label, twin.SizeUnknownReason));
      continue;
    }
    if (twin.Forwarded && !executorForTwin(twin)) {
      auto [cleared, err] = clearForwardedTwin(ctx, twin);
      if (err) {
        out.Failed.push_back(
            base::Sprintf("%s: forwarded record could not be cleared: %v", label, err));
        continue;
      }
      if (cleared) {
        out.Cleared.push_back(base::Sprintf(
            "%s: forwarded to a webhook, no exchange position, its connection is no longer "
            "configured",
            label));
        continue;
      }
    }
    if (!CanCloseTwin(twin)) {
      out.Skipped.push_back(base::Sprintf(
          "%s: this venue reports several positions per side and this app cannot close one by "
          "its ticket id",
          label));
      continue;
    }
    base::Result<ManualCloseResult> closed =
        twin.ExchangePositionID.empty()
            ? ManualClose(ctx, twin.ConnectionID, twin.Symbol, 100)
            : ManualCloseTicket(ctx, twin.ConnectionID, twin.Symbol, twin.ExchangePositionID, 100);
    if (!closed) {
      out.Failed.push_back(base::Sprintf("%s: %v", label, closed.error()));
    } else if (!closed->Closed) {
      // The venue filled only part of it: something is still open, so this is not flat.
      out.Failed.push_back(
          base::Sprintf("%s: only %v of the position closed", label, closed->Quantity));
    } else if (closed->AlreadyClosed) {
      // Nothing was sold: the venue had closed it already, and only the record went.
      out.Closed.push_back(label + " (already closed on the venue; the local record was retired)");
    } else {
      out.Closed.push_back(label);
    }
  }
  logf("flatten-all: %s", Summary(out));
  return out;
}

std::pair<bool, base::Error> Poller::clearForwardedTwin(const base::Context& ctx,
                                                        const store::Twin& twin) {
  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> current = Twins->GetTwin(twin);
  if (!current) return {true, {}};
  if (!current->Forwarded || executorForTwin(*current)) return {false, {}};
  // Named before the twin goes, while it still holds a pending open report, and written down
  // before it goes. A close that cannot be delivered now is kept and sent again, so only one the
  // service refused keeps the record here.
  if (const reportRecord record = recordBeforeRemoval(ctx, *current); !record.empty()) {
    zelvor::TrackRealCloseRequest req;
    req.ConnectionID = current->ConnectionID;
    req.Note =
        "cleared by flatten-all: forwarded to a webhook, no exchange position, its connection is "
        "no longer configured";
    req.ExitTimestamp = now();
    aheadReport report = reportAhead(record, std::move(req), *current);
    if (base::Error err = sendAhead(ctx, report); err && reportRefusedForGood(err)) {
      return {false, base::Errorf("report-back failed: %w", err)};
    }
  }
  appendManualProtection(current->Slug, current->Symbol, "manual_close", std::nullopt, std::nullopt,
                         "cleared by flatten-all: forwarded record, no exchange position, its "
                         "connection is no longer configured");
  if (base::Result<void> r = Twins->CloseTwin(*current); !r) {
    return {false, base::Errorf("failed to clear local twin: %w", r.error())};
  }
  return {true, {}};
}

}  // namespace zelvor::poller
