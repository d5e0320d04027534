// The open report of an automatic entry, kept on its twin until the cloud service's record id
// is stamped there. A report whose answer never came (the app was killed the moment after the
// service made the record, or the answer was lost) would otherwise leave that record open at
// the service for good: every later update and close of the position names the record id, and
// the twin never learned it. The report goes out under an idempotency key written on the twin
// before it is sent; sending it again under that key returns the record made the first time.
//
// A pending report is given up only when the service says it is malformed (400 or 422) or after
// kReportGiveUpAfter: a 403 or 404 on the way is often a proxy's passing answer, and giving up
// loses the position from the user's track record for good.

#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "poller/poller.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
base::Time openReportSince(const store::Twin& twin) {
  if (twin.OpenReportSince) return *twin.OpenReportSince;
  return twin.OpenedAt.IsZero() ? timeutil::Now() : twin.OpenedAt;
}

bool reportRefusedForGood(const base::Error& err) {
  const zelvor::StatusError* status = base::As<zelvor::StatusError>(err);
  return status != nullptr && (status->Status == 400 || status->Status == 422);
}

bool cloudUnreachable(const base::Error& err) {
  if (base::Is(err, zelvor::ErrTransport) || base::Is(err, base::ErrDeadlineExceeded) ||
      base::Is(err, base::ErrCanceled)) {
    return true;
  }
  const zelvor::StatusError* status = base::As<zelvor::StatusError>(err);
  return status != nullptr && (status->Status >= 500 || status->Status == 408);
}

int reportFailureStatus(const base::Error& err) {
  if (const zelvor::StatusError* status = base::As<zelvor::StatusError>(err)) return status->Status;
  if (base::Is(err, zelvor::ErrNotFound)) return 404;
  if (base::Is(err, zelvor::ErrUnauthorized)) return 401;
  return 0;
}

bool reportGivenUp(const base::Error& err, base::Time first_sent, base::Time now) {
  return reportRefusedForGood(err) || now.Sub(first_sent) > kReportGiveUpAfter;
}

void Poller::keepOpenReport(store::Twin& twin, const zelvor::TrackRealOpenRequest& report) {
  // The report goes out under a key kept on the twin until its record id is stamped: one that
  // gets no answer is sent again, under the same key, instead of leaving the position out of
  // the user's track record.
  if (!Reporter) return;
  base::Result<std::string> key = base::NewUUID();
  base::Result<std::string> body = base::json::Marshal(report);
  if (!key || !body) return;
  twin.OpenReportKey = std::move(*key);
  twin.OpenReport = base::json::RawMessage(std::move(*body));
  twin.OpenReportSince = timeutil::Now();
}

Poller::openReportSent Poller::sendOpenReport(const base::Context& ctx, const store::Twin& twin,
                                              zelvor::TrackRealOpenRequest report) {
  report.IdempotencyKey = twin.OpenReportKey;
  return openReportAnswered(twin, Reporter->TrackRealOpen(ctx, report));
}

Poller::openReportSent Poller::openReportAnswered(
    const store::Twin& twin, const base::Result<zelvor::RealExecutionRecord>& record) {
  openReportSent out;
  const std::string& key = twin.OpenReportKey;
  if (!record) {
    out.sendErr = record.error();
    if (key.empty() || !Twins) return out;
    out.kept = !reportGivenUp(out.sendErr, openReportSince(twin), timeutil::Now());
    if (!out.kept) dropOpenReport(twin, out.sendErr);
    return out;
  }
  out.id = record->ID;
  openReportNoted_.erase(key);
  if (!Twins) return out;
  // Only the twin that still carries this report takes its record: the leg may have been
  // closed, and another opened on it, while the answer was on its way.
  std::optional<store::Twin> current = Twins->GetTwin(twin);
  const bool carries =
      key.empty() ? current.has_value()
                  : current && current->OpenReportKey == key && current->RealRecordID.empty();
  if (carries && (!key.empty() || !out.id.empty())) {
    if (base::Result<void> r = Twins->SetRecordIDFor(twin.ConnectionID, twin.Symbol, twin.Side,
                                                     twin.ExchangePositionID, out.id);
        !r) {
      out.stampErr = r.error();
    }
  }
  openRecordKnown(key, out.id);
  return out;
}

void Poller::dropOpenReport(const store::Twin& twin, const base::Error& why) {
  if (std::optional<store::Twin> current = Twins->GetTwin(twin);
      current && current->OpenReportKey == twin.OpenReportKey) {
    if (base::Result<void> r = Twins->MutateTwin(twin,
                                                 [](store::Twin& t) {
                                                   t.OpenReportKey.clear();
                                                   t.OpenReport = {};
                                                 });
        !r) {
      logf("%s %s: failed to drop the open report from the twin (continuing): %v", twin.Side,
           twin.Symbol, r.error());
    }
  }
  sayReportGivenUp(twin.Side + " " + twin.Symbol, "open report", why,
                   ", and this position is not in your track record");
  openRecordLost(twin.OpenReportKey);
}

std::string Poller::recordIDOf(const base::Context& ctx, const store::Twin& twin) {
  if (!twin.RealRecordID.empty() || twin.OpenReportKey.empty() || !Reporter) {
    return twin.RealRecordID;
  }
  base::Result<zelvor::TrackRealOpenRequest> report = keptOpenReport(twin);
  if (!report) return "";
  openReportSent sent = sendOpenReport(ctx, twin, std::move(*report));
  if (sent.sendErr) {
    noteOpenReportUndelivered(twin, sent.sendErr);
    return "";
  }
  logf("%s %s: the open report that got no answer has reached the cloud service as record %q",
       twin.Side, twin.Symbol, sent.id);
  if (sent.stampErr) {
    logf("%s %s: failed to stamp real-record id onto twin (continuing): %v", twin.Side, twin.Symbol,
         sent.stampErr);
  }
  return sent.id;
}

base::Result<zelvor::TrackRealOpenRequest> Poller::keptOpenReport(const store::Twin& twin) {
  base::Result<zelvor::TrackRealOpenRequest> report =
      base::json::Unmarshal<zelvor::TrackRealOpenRequest>(twin.OpenReport.Text());
  if (report) return report;
  logf("%s %s: the open report kept for sending again cannot be read (%v); it is dropped",
       twin.Side, twin.Symbol, report.error());
  if (Twins) {
    if (base::Result<void> r = Twins->MutateTwin(twin,
                                                 [&](store::Twin& t) {
                                                   if (t.OpenReportKey != twin.OpenReportKey)
                                                     return;
                                                   t.OpenReportKey.clear();
                                                   t.OpenReport = {};
                                                 });
        !r) {
      logf("%s %s: failed to drop the unreadable open report (continuing): %v", twin.Side,
           twin.Symbol, r.error());
    }
  }
  openRecordLost(twin.OpenReportKey);
  return report;
}

void Poller::noteOpenReportUndelivered(const store::Twin& twin, const base::Error& err) {
  // Said once per report: a cloud service that stays away would fill the log every pass.
  if (!openReportNoted_.insert(twin.OpenReportKey).second) return;
  logf(
      "%s %s: the open report that got no answer was sent again and failed (%v); it is "
      "sent again, under the same idempotency key, until the cloud service answers",
      twin.Side, twin.Symbol, err);
}

bool Poller::resendPendingOpenReports(const base::Context& ctx) {
  if (!Twins || !Reporter) return true;
  for (const store::Twin& twin : Twins->All()) {
    if (ctx.Err()) return false;
    if (!twin.RealRecordID.empty() || twin.OpenReportKey.empty()) continue;
    std::optional<zelvor::TrackRealOpenRequest> report;
    {
      std::lock_guard lock(twinMu_);
      // The list was read before the lock: the report may have reached the service meanwhile
      // (a manual entry sends its own under the lock) or the leg may hold another position.
      std::optional<store::Twin> current = Twins->GetTwin(twin);
      if (!current || !current->RealRecordID.empty() ||
          current->OpenReportKey != twin.OpenReportKey) {
        continue;
      }
      base::Result<zelvor::TrackRealOpenRequest> kept = keptOpenReport(twin);
      if (!kept) continue;
      report = std::move(*kept);
    }
    // Sent without the twin lock: a cloud service that hangs must not hold up manual
    // operations or the protection pass. What comes back is applied under the lock, to the
    // twin only while it still carries this report.
    report->IdempotencyKey = twin.OpenReportKey;
    base::Result<zelvor::RealExecutionRecord> record = Reporter->TrackRealOpen(ctx, *report);
    std::lock_guard lock(twinMu_);
    openReportSent sent = openReportAnswered(twin, record);
    if (sent.sendErr) {
      if (!sent.kept) continue;
      noteOpenReportUndelivered(twin, sent.sendErr);
      if (cloudUnreachable(sent.sendErr)) return false;
      continue;
    }
    logf("%s %s: the open report that got no answer has reached the cloud service as record %q",
         twin.Side, twin.Symbol, sent.id);
    if (sent.stampErr) {
      logf("%s %s: failed to stamp real-record id onto twin (continuing): %v", twin.Side,
           twin.Symbol, sent.stampErr);
    }
  }
  return true;
}

}  // namespace zelvor::poller
