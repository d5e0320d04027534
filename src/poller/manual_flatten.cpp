// Flatten-all: every twin closed in full, one at a time, through the manual close. It holds no
// lock of its own, so the poll and the protection pass may act between two twins; each close
// takes the twin lock itself. One twin's trouble never stops the walk: it is listed, and the
// result says whether everything is flat.
//
// The positions still to close are written down (an intent of kind "flatten") before the first
// close and struck off one by one, so that an app stopped part-way closes the rest after the
// restart, as the user asked, instead of leaving them open with nothing owed.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kFlattenKey = "flatten";

// What the flatten intent keeps: the positions it has still to close, in walking order, and the
// instant past which they are no longer closed after a restart (a phone's flatten that expired).
struct flattenDetail {
  std::vector<store::Twin> Twins;
  std::optional<base::Time> Until;
};
constexpr auto JsonFields(base::json::Tag<flattenDetail>) {
  return std::make_tuple(base::json::Field("twins", &flattenDetail::Twins),
                         base::json::Field("until", &flattenDetail::Until, base::json::kOmitEmpty));
}

// Writes down the positions a flatten has still to close, with its end; none: the record goes.
void writeFlattenOwed(store::OrderIntents& intents, const std::vector<store::Twin>& twins,
                      std::optional<base::Time> until, base::Time now,
                      const std::function<void(const base::Error&)>& failed) {
  const std::string key(kFlattenKey);
  if (twins.empty()) {
    (void)intents.Remove(key);
    return;
  }
  base::Result<std::string> detail =
      base::json::Marshal(flattenDetail{.Twins = twins, .Until = until});
  if (!detail) return;
  store::OrderIntent in{.Key = key,
                        .Kind = std::string(store::kIntentFlatten),
                        .State = std::string(store::kIntentSent),
                        .SentAt = now,
                        .Detail = base::json::RawMessage(std::move(*detail))};
  if (base::Result<void> r = intents.Put(std::move(in)); !r) failed(r.error());
}

// The end the flatten written down has, if any.
std::optional<base::Time> flattenUntil(const std::optional<store::OrderIntent>& in) {
  if (!in) return std::nullopt;
  base::Result<flattenDetail> detail = base::json::Unmarshal<flattenDetail>(in->Detail.Text());
  return detail ? detail->Until : std::nullopt;
}

bool sameTwin(const store::Twin& a, const store::Twin& b) {
  base::Result<std::string> ka = store::FullTwinKey(a);
  base::Result<std::string> kb = store::FullTwinKey(b);
  return ka && kb && *ka == *kb && a.OpenedAt == b.OpenedAt;
}

}  // namespace

void Poller::noteFlattenOwed(const std::vector<store::Twin>& twins) {
  // The walk keeps the end its flatten was written down with.
  writeFlattenOwed(intents(), twins, flattenUntil(intents().Get(kFlattenKey)), now(),
                   [&](const base::Error& err) {
                     logf(
                         "flatten-all: the positions still to close could not be written down "
                         "(%v); should the app stop before it is done, close the rest yourself",
                         err);
                   });
}

FlattenResult Poller::FlattenAll(const base::Context& ctx, FlattenScope scope) {
  if (!Twins) return FlattenResult{};
  std::lock_guard walking(flattenMu_);
  std::vector<store::Twin> twins = Twins->All();
  if (scope.OpenedBy) {
    std::erase_if(twins, [&](const store::Twin& t) { return t.OpenedAt.After(*scope.OpenedBy); });
  }
  std::stable_sort(twins.begin(), twins.end(), [](const store::Twin& a, const store::Twin& b) {
    if (a.Symbol != b.Symbol) return a.Symbol < b.Symbol;
    return a.ExchangePositionID < b.ExchangePositionID;
  });
  // A new walk's own record, with its own end, whatever an earlier one left.
  writeFlattenOwed(intents(), twins, scope.Until, now(), [](const base::Error&) {});
  FlattenResult out = flattenWalk(ctx, std::move(twins), false);
  logf("flatten-all: %s", Summary(out));
  return out;
}

void Poller::resumeFlatten(const base::Context& ctx) {
  // A flatten the user asked for right now walks them itself.
  std::unique_lock walking(flattenMu_, std::try_to_lock);
  if (!walking) return;
  const std::optional<store::OrderIntent> in = intents().Get(kFlattenKey);
  if (!in || !Twins) return;
  base::Result<flattenDetail> detail = base::json::Unmarshal<flattenDetail>(in->Detail.Text());
  if (!detail) {
    logf(
        "flatten-all: the record of the positions it had still to close cannot be read (%v); "
        "check your positions and close what should not stay open",
        detail.error());
    (void)intents().Remove(kFlattenKey);
    return;
  }
  if (detail->Until && now().After(*detail->Until)) {
    // The phone's flatten expired while the app was down: the user no longer waits for it, so the
    // positions it had not reached stay open. A close of it still read back settles on its own.
    logf(
        "flatten-all: the phone's flatten expired before the app could finish it; the %d "
        "position(s) it had not reached are left open",
        static_cast<int>(detail->Twins.size()));
    (void)intents().Remove(kFlattenKey);
    return;
  }
  if (!flattenResumed_.exchange(true)) {
    logf(
        "flatten-all: the app stopped before it was done; closing the %d position(s) it had not "
        "reached yet",
        static_cast<int>(detail->Twins.size()));
  }
  const FlattenResult out = flattenWalk(ctx, std::move(detail->Twins), true);
  if (out.Closed.empty() && out.Skipped.empty() && out.Failed.empty() && out.Cleared.empty()) {
    return;  // waiting on a close still read back
  }
  logf("flatten-all (%s): %s",
       intents().Get(kFlattenKey) ? "after a restart; what it could not reach is tried again"
                                  : "finished after a restart",
       Summary(out));
  for (const std::string& line : out.Failed) logf("flatten-all: failed: %s", line);
  for (const std::string& line : out.Skipped) logf("flatten-all: skipped: %s", line);
}

FlattenResult Poller::flattenWalk(const base::Context& ctx, std::vector<store::Twin> twins,
                                  bool resumed) {
  FlattenResult out;
  // Written down before the first close, and struck off one by one.
  noteFlattenOwed(twins);
  std::vector<store::Twin> owed = twins;
  auto handled = [&](const store::Twin& twin) {
    std::erase_if(owed, [&](const store::Twin& t) { return sameTwin(t, twin); });
    noteFlattenOwed(owed);
  };
  // A close of the twin still read back at the venue (cut off by a restart, or its answer lost)
  // decides later whether it went: until then the flatten owes the twin, and closes it should it
  // turn out not to have gone.
  auto waiting = [&](const store::Twin& twin) {
    std::lock_guard lock(twinMu_);  // the poll thread marks the step it is settling under it
    const std::optional<store::Twin> current = Twins->GetTwin(twin);
    return current && current->OpenedAt == twin.OpenedAt &&
           (closeHeldByIntent(*current) || stopHeldByStopMove(*current));
  };
  for (const store::Twin& twin : twins) {
    if (ctx.Err()) break;
    if (resumed) {
      // Closed before the app stopped, or since by another road: nothing is left to close.
      const std::optional<store::Twin> current = Twins->GetTwin(twin);
      if (!current || current->OpenedAt != twin.OpenedAt) {
        handled(twin);
        continue;
      }
      if (waiting(twin)) continue;
    }
    // After a restart nobody waits on the answer: a close that never reached the venue stays
    // owed, and goes again on the next pass.
    const bool unreached = handleFlattenTwin(ctx, twin, out);
    if (!waiting(twin) && !(resumed && unreached)) handled(twin);
  }
  return out;
}

bool Poller::handleFlattenTwin(const base::Context& ctx, const store::Twin& twin,
                               FlattenResult& out) {
  const std::string label = FlattenLabel(twin);
  if (!twin.SizeUnknownReason.empty()) {
    // Nothing is sold of a record of unknown size; the account may show it gone, and then the
    // record goes.
    bool gone = false;
    {
      std::lock_guard lock(twinMu_);
      if (const std::optional<store::Twin> current = Twins->GetTwin(twin)) {
        settleWithAccount(ctx, &*current);
      }
      gone = !Twins->HasTwin(twin);
    }
    if (gone) {
      out.Closed.push_back(label + " (already closed on the venue; the local record was retired)");
    } else {
      out.Skipped.push_back(base::Sprintf("%s: %s", label, twin.SizeUnknownReason));
    }
    return false;
  }
  if (twin.Forwarded && !executorForTwin(twin)) {
    auto [cleared, err] = clearForwardedTwin(ctx, twin);
    if (err) {
      out.Failed.push_back(
          base::Sprintf("%s: forwarded record could not be cleared: %v", label, err));
      return false;
    }
    if (cleared) {
      out.Cleared.push_back(base::Sprintf(
          "%s: forwarded to a webhook, no exchange position, its connection is no longer "
          "configured",
          label));
      return false;
    }
  }
  if (!CanCloseTwin(twin)) {
    out.Skipped.push_back(base::Sprintf(
        "%s: this venue reports several positions per side and this app cannot close one by "
        "its ticket id",
        label));
    return false;
  }
  // A market booked under several spellings is several records of one position: a close by
  // symbol would have to pick one and picks none, so each record is closed by itself here (the
  // first sells the position, the rest find it gone).
  base::Result<ManualCloseResult> closed = base::Unexpected(base::NewError("no open position"));
  if (twin.ExchangePositionID.empty() &&
      !marketOnConnection(ctx, twin.ConnectionID, twin.Symbol).several.empty()) {
    std::lock_guard lock(twinMu_);
    const std::optional<store::Twin> current = Twins->GetTwin(twin);
    closed = current ? manualCloseTwin(ctx, *current, 100, "")
                     : base::Result<ManualCloseResult>(
                           ManualCloseResult{.Closed = true, .AlreadyClosed = true});
  } else {
    closed =
        twin.ExchangePositionID.empty()
            ? ManualClose(ctx, twin.ConnectionID, twin.Symbol, 100)
            : ManualCloseTicket(ctx, twin.ConnectionID, twin.Symbol, twin.ExchangePositionID, 100);
  }
  if (!closed) {
    out.Failed.push_back(base::Sprintf("%s: %v", label, closed.error()));
    // Nothing sent (held by a look-up at the venue, or the venue unreachable): owed as a close
    // that never reached it. A refusal is an answer, whatever became of the stop put back after.
    return closeSoldNothing(closed.error());
  }
  if (!closed->Closed) {
    // The venue filled only part of it: something is still open, so this is not flat.
    out.Failed.push_back(
        base::Sprintf("%s: only %v of the position closed", label, closed->Quantity));
  } else if (closed->AlreadyClosed) {
    // Nothing was sold: the venue had closed it already, and only the record went.
    out.Closed.push_back(label + " (already closed on the venue; the local record was retired)");
  } else {
    out.Closed.push_back(label);
  }
  return false;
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
