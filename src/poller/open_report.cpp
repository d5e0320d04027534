// The open report of an automatic entry, kept on its twin until the cloud service's record id
// is stamped there. A report whose answer never came (the app was killed the moment after the
// service made the record, or the answer was lost) would otherwise leave that record open at
// the service for good: every later update and close of the position names the record id, and
// the twin never learned it. The report goes out under an idempotency key written on the twin
// before it is sent; sending it again under that key returns the record made the first time.

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "poller/poller.h"
#include "zelvor/client.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// True when the service answered that it will not take the report: sending it again cannot
// change that, and no record was made. Anything else (no answer, a server failure, an answer
// that cannot be read, a session to renew) may yet be delivered.
bool openReportRefused(const base::Error& err) {
  if (base::Is(err, zelvor::ErrNotFound)) return true;
  const zelvor::StatusError* status = base::As<zelvor::StatusError>(err);
  return status != nullptr && status->Status >= 400 && status->Status < 500 &&
         status->Status != 408 && status->Status != 429;
}

}  // namespace

Poller::openReportSent Poller::sendOpenReport(const base::Context& ctx, const store::Twin& twin,
                                              zelvor::TrackRealOpenRequest report) {
  openReportSent out;
  report.IdempotencyKey = twin.OpenReportKey;
  base::Result<zelvor::RealExecutionRecord> record = Reporter->TrackRealOpen(ctx, report);
  if (!record) {
    out.sendErr = record.error();
    if (twin.OpenReportKey.empty() || !Twins) return out;
    out.kept = !openReportRefused(out.sendErr);
    if (!out.kept) {
      if (base::Result<void> r = Twins->MutateTwin(twin,
                                                   [](store::Twin& t) {
                                                     t.OpenReportKey.clear();
                                                     t.OpenReport = {};
                                                   });
          !r) {
        logf("%s %s: failed to drop the refused open report from the twin (continuing): %v",
             twin.Side, twin.Symbol, r.error());
      }
      logf(
          "%s %s: the cloud service refused the open report (%v); it is not sent again, and this "
          "position is not in your track record",
          twin.Side, twin.Symbol, out.sendErr);
    }
    return out;
  }
  out.id = std::move(record->ID);
  openReportNoted_.erase(twin.OpenReportKey);
  if (Twins && (!twin.OpenReportKey.empty() || !out.id.empty())) {
    if (base::Result<void> r = Twins->SetRecordIDFor(twin.ConnectionID, twin.Symbol, twin.Side,
                                                     twin.ExchangePositionID, out.id);
        !r) {
      out.stampErr = r.error();
    }
  }
  return out;
}

std::string Poller::recordIDOf(const base::Context& ctx, const store::Twin& twin) {
  if (!twin.RealRecordID.empty() || twin.OpenReportKey.empty() || !Reporter) {
    return twin.RealRecordID;
  }
  base::Result<zelvor::TrackRealOpenRequest> report =
      base::json::Unmarshal<zelvor::TrackRealOpenRequest>(twin.OpenReport.Text());
  if (!report) {
    logf("%s %s: the open report kept for sending again cannot be read (%v); it is dropped",
         twin.Side, twin.Symbol, report.error());
    if (Twins) {
      if (base::Result<void> r = Twins->MutateTwin(twin,
                                                   [](store::Twin& t) {
                                                     t.OpenReportKey.clear();
                                                     t.OpenReport = {};
                                                   });
          !r) {
        logf("%s %s: failed to drop the unreadable open report (continuing): %v", twin.Side,
             twin.Symbol, r.error());
      }
    }
    return "";
  }
  openReportSent sent = sendOpenReport(ctx, twin, std::move(*report));
  if (sent.sendErr) {
    // Said once per report: a cloud service that stays away would fill the log every pass.
    if (openReportNoted_.insert(twin.OpenReportKey).second) {
      logf(
          "%s %s: the open report that got no answer was sent again and failed (%v); it is "
          "sent again, under the same idempotency key, on the next pass",
          twin.Side, twin.Symbol, sent.sendErr);
    }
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

void Poller::resendPendingOpenReports(const base::Context& ctx) {
  if (!Twins || !Reporter) return;
  std::lock_guard lock(twinMu_);
  for (const store::Twin& twin : Twins->All()) {
    if (ctx.Err()) return;
    if (twin.RealRecordID.empty() && !twin.OpenReportKey.empty()) recordIDOf(ctx, twin);
  }
}

}  // namespace zelvor::poller
