// Reports of a twin's cloud record: every close and update goes out under an idempotency key of
// its own, and is written into the report outbox (store/report_outbox.h) before the twin it
// reports is removed or reduced. Once the twin has changed the road sends it, and it leaves
// the outbox when the service has answered; one that gets no answer, or that a crash cut off,
// stays there and is sent again, under the same key and with a growing pause between tries,
// until the service answers it. A close is keyed after the position itself, and an update that
// reports a share closed after the position as it stood before that share: either booked a
// second time (a read-back after a crash that came before the twin's removal or reduction was
// written) goes under the key of the first, and the service records it once.
//
// A position's reports reach the service in the order they happened: one waits while an earlier
// one of the same record is kept undelivered (an update that got no answer holds back the close
// that follows it), and the pass sends them oldest first. An earlier report the service answered
// with a refusal (store::RefusedByService) reached it and holds nothing back: it is sent again
// until it passes or is given up, while the close behind it closes the record. "/status" lists the
// refused ones for the user.
//
// A twin whose open report was never answered is not closed without it: before the twin goes,
// its record id is resolved (the open report sent again), and when the service still cannot be
// reached the open report moves into the outbox and the close waits there on it, taking the
// record id the open's answer names. So a position opened and closed while the cloud was
// unreachable reaches the track record, open and close, once the cloud returns.
//
// Each pass sends what is due, opens first, and stops at the first report the cloud could not
// be reached for: the rest would only wait for the same time-out. Nothing here holds the twin
// lock across a send of the pass; answers are applied under it.

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "poller/poller.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr base::Duration kFirstReportRetry = 30 * base::Second;
constexpr base::Duration kLongestReportRetry = base::Hour;

std::string subjectOf(const store::Twin& twin) { return twin.Side + " " + twin.Symbol; }

base::Result<void> sendReport(Reporter& reporter, const base::Context& ctx,
                              const zelvor::TrackRealCloseRequest& req) {
  return reporter.TrackRealClose(ctx, req);
}
base::Result<void> sendReport(Reporter& reporter, const base::Context& ctx,
                              const zelvor::TrackRealUpdateRequest& req) {
  return reporter.TrackRealUpdate(ctx, req);
}

// A kept close or update sent under its key, naming its record: the body's read failure, or
// the send's.
struct keptSend {
  base::Error unreadable;
  base::Error failure;
};
template <class Request>
keptSend sendKeptAs(Reporter& reporter, const base::Context& ctx, const store::PendingReport& r) {
  base::Result<Request> req = base::json::Unmarshal<Request>(r.Body.Text());
  if (!req) return {.unreadable = req.error()};
  req->ID = r.RecordID;
  req->IdempotencyKey = r.Key;
  base::Result<void> sent = sendReport(reporter, ctx, *req);
  return {.failure = sent ? base::Error() : sent.error()};
}

}  // namespace

base::Result<void> recordFailedTry(store::ReportOutbox& box, store::PendingReport& report,
                                   const base::Error& failure, base::Time now) {
  ++report.Tries;
  report.NextAt = now.Add(reportRetryAfter(report.Tries));
  report.LastError = failure.Text();
  report.LastStatus = reportFailureStatus(failure);
  return box.Update(report);
}

base::Duration reportRetryAfter(int tries) {
  base::Duration wait = kFirstReportRetry;
  for (int i = 1; i < tries && wait < kLongestReportRetry; ++i) wait = wait * 2;
  return std::min(wait, kLongestReportRetry);
}

std::shared_ptr<store::ReportOutbox> Poller::outbox() const { return Outbox ? Outbox : memOutbox_; }

reportRecord Poller::recordBeforeRemoval(const base::Context& ctx, const store::Twin& twin) {
  reportRecord ref{.id = recordIDOf(ctx, twin)};
  if (!ref.id.empty() || twin.OpenReportKey.empty() || !Reporter) return ref;
  // The open report could not be delivered now either: it leaves with the twin for the outbox,
  // before the twin goes, and the reports that follow wait on it there.
  ref.openKey = twin.OpenReportKey;
  store::PendingReport open{.Kind = std::string(store::kReportOpen),
                            .Key = twin.OpenReportKey,
                            .Body = twin.OpenReport,
                            .Subject = subjectOf(twin),
                            .QueuedAt = openReportSince(twin),
                            .Tries = 1,
                            .NextAt = timeutil::Now().Add(reportRetryAfter(1))};
  if (base::Result<void> r = outbox()->Add(std::move(open)); !r) {
    logf(
        "%s: the open report that got no answer could not be written to the report outbox (%v) "
        "-- it is kept in memory and sent again while the app runs",
        subjectOf(twin), r.error());
  }
  return ref;
}

reportRecord Poller::recordOf(const base::Context& ctx, const store::Twin& twin) {
  reportRecord ref{.id = recordIDOf(ctx, twin)};
  if (ref.id.empty() && !twin.OpenReportKey.empty() && Reporter) ref.openKey = twin.OpenReportKey;
  return ref;
}

// Two positions of one leg can open at one reading of the clock (an entry read back late is
// booked in the pass that places the next): the entry's own client order id tells them apart.
// A twin that keeps none is named as before.
namespace {
std::string positionKey(const store::Twin& twin) {
  std::string key =
      base::Sprintf("%s|%s|%s|%s|%s|%d", twin.Slug, twin.Symbol, twin.Side, twin.ConnectionID,
                    twin.ExchangePositionID, twin.OpenedAt.UnixNano());
  if (!twin.EntryClientOrderID.empty()) key += "|" + twin.EntryClientOrderID;
  return key;
}
}  // namespace

std::string closeReportKey(const store::Twin& twin) {
  return base::NameUUID("close|" + positionKey(twin));
}

void Poller::aheadReport::release() {
  if (poller_ == nullptr) return;
  std::lock_guard lock(poller_->aheadMu_);
  poller_->aheadInFlight_.erase(key_);
  poller_ = nullptr;
}

Poller::aheadReport& Poller::aheadReport::operator=(aheadReport&& other) noexcept {
  if (this != &other) {
    release();
    poller_ = std::exchange(other.poller_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

bool Poller::aheadInFlight(const std::string& key) const {
  std::lock_guard lock(aheadMu_);
  return aheadInFlight_.contains(key);
}

Poller::aheadReport Poller::reportAhead(const reportRecord& ref, zelvor::TrackRealCloseRequest req,
                                        const store::Twin& twin) {
  return writeAhead(store::kReportClose, closeReportKey(twin), ref, std::move(req), twin);
}

std::string updateReportKey(const store::Twin& twin, const zelvor::TrackRealUpdateRequest& req) {
  // What the update reports, as it was before: a share closed off the quantity held (one share
  // at a time: the next comes off what this one left, whatever the read-back makes of its fill),
  // or levels moved off the stop that rested (each resting stop has an id of its own, so a move
  // back to an earlier level is an update of its own).
  std::string what;
  if (req.Fill || req.Status == "partial") {
    what = base::Sprintf("partial|%v", twin.Qty);
  } else {
    what =
        base::Sprintf("levels|%s|%v|%v|%v|%v", twin.ProtectOrderID, twin.Stop.value_or(0),
                      req.CurrentStop.value_or(0), twin.TP.value_or(0), req.TakeProfit.value_or(0));
  }
  return base::NameUUID("update|" + positionKey(twin) + "|" + what);
}

Poller::aheadReport Poller::reportAhead(const reportRecord& ref, zelvor::TrackRealUpdateRequest req,
                                        const store::Twin& twin) {
  std::string key = updateReportKey(twin, req);
  return writeAhead(store::kReportUpdate, std::move(key), ref, std::move(req), twin);
}

template <class Request>
Poller::aheadReport Poller::writeAhead(std::string_view kind, std::string key,
                                       const reportRecord& ref, Request req,
                                       const store::Twin& twin) {
  if (!Reporter || ref.empty()) return aheadReport();
  req.ID = ref.id;
  req.IdempotencyKey = key;
  const std::string subject = subjectOf(twin);
  base::Result<std::string> body = base::json::Marshal(req);
  if (!body) {
    logf("%s: the %s report cannot be written down (%v); it is lost", subject, kind, body.error());
    return aheadReport();
  }
  {
    // Before it is in the outbox, so that no pass sends it before the twin has changed.
    std::lock_guard lock(aheadMu_);
    aheadInFlight_.insert(key);
  }
  aheadReport ahead(this, key);
  const base::Time at = timeutil::Now();
  // A key already kept (the same close, booked again) keeps its first report.
  if (base::Result<void> r =
          outbox()->Add(store::PendingReport{.Kind = std::string(kind),
                                             .Key = std::move(key),
                                             .RecordID = ref.id,
                                             .RecordOf = ref.id.empty() ? ref.openKey : "",
                                             .Body = base::json::RawMessage(std::move(*body)),
                                             .Subject = subject,
                                             .QueuedAt = at,
                                             .NextAt = at});
      !r) {
    logf(
        "%s: the %s report could not be written to the report outbox (%v) -- it is kept in "
        "memory and sent until the cloud service answers while the app runs",
        subject, kind, r.error());
  }
  return ahead;
}

base::Error Poller::sendAhead(const base::Context& ctx, aheadReport& ahead) {
  if (ahead.empty() || !Reporter) return base::Error();
  const aheadReport done = std::move(ahead);  // the pass may send it from now on
  std::optional<store::PendingReport> kept = outbox()->Get(done.key());
  if (!kept) return base::Error();  // delivered already (the same close, booked before)
  if (!kept->RecordOf.empty()) {
    logf(
        "%s: the %s report waits for the position's open report, which has not reached the "
        "cloud service yet; both are sent, in order, once it answers",
        kept->Subject, kept->Kind);
    return base::Error();
  }
  if (std::optional<store::PendingReport> earlier = outbox()->EarlierOfRecord(done.key())) {
    logf(
        "%s: the %s report waits for the position's earlier %s report, which has not reached the "
        "cloud service yet; they are sent in the order they happened",
        kept->Subject, kept->Kind, earlier->Kind);
    return base::Error();
  }
  bool given_up = false;
  const std::string subject = kept->Subject;
  const std::string kind = kept->Kind;
  base::Error failure = sendKept(ctx, std::move(*kept), timeutil::Now(), given_up);
  if (failure && !given_up) {
    logf(
        "%s: the %s report could not be delivered (%v); it is kept and sent again, under the "
        "same idempotency key, until the cloud service answers",
        subject, kind, failure);
  }
  return failure;
}

base::Error Poller::reportUpdate(const base::Context& ctx, const reportRecord& ref,
                                 zelvor::TrackRealUpdateRequest req, const store::Twin& twin) {
  aheadReport ahead = reportAhead(ref, std::move(req), twin);
  return sendAhead(ctx, ahead);
}

base::Error Poller::sendKept(const base::Context& ctx, store::PendingReport report, base::Time now,
                             bool& given_up) {
  std::shared_ptr<store::ReportOutbox> box = outbox();
  const keptSend sent = report.Kind == store::kReportClose
                            ? sendKeptAs<zelvor::TrackRealCloseRequest>(*Reporter, ctx, report)
                            : sendKeptAs<zelvor::TrackRealUpdateRequest>(*Reporter, ctx, report);
  if (sent.unreadable) {
    logf("%s: the kept %s report cannot be read (%v); it is dropped", report.Subject, report.Kind,
         sent.unreadable);
    (void)box->Remove(report.Key);
    given_up = true;
    return sent.unreadable;
  }
  if (!sent.failure) {
    base::Result<std::vector<store::PendingReport>> overtaken = box->Delivered(report.Key);
    if (!overtaken) {
      logf("report outbox: failed to drop a delivered report (continuing): %v", overtaken.error());
      return base::Error();
    }
    for (const store::PendingReport& earlier : *overtaken) {
      logf(
          "%s: the %s report the cloud service refused (answered %d: %s) is not sent again: the "
          "%s report that followed it has reached the service, and the earlier one would arrive "
          "after it",
          earlier.Subject, earlier.Kind, earlier.LastStatus, earlier.LastError, report.Kind);
    }
    return base::Error();
  }
  if (reportGivenUp(sent.failure, report.QueuedAt, now)) {
    (void)box->Remove(report.Key);
    sayReportGivenUp(report.Subject, report.Kind + " report", sent.failure, "");
    given_up = true;
    return sent.failure;
  }
  if (base::Result<void> r = recordFailedTry(*box, report, sent.failure, now); !r) {
    logf("report outbox: failed to record a try (continuing): %v", r.error());
  }
  return sent.failure;
}

void Poller::sayReportGivenUp(std::string_view subject, std::string_view what,
                              const base::Error& why, std::string_view consequence) {
  if (reportRefusedForGood(why)) {
    logf("%s: the cloud service refused the %s as malformed (%v); it is not sent again%s", subject,
         what, why, consequence);
  } else {
    logf(
        "%s: the %s could not be delivered for %s (last failure: %v); it is given up and not "
        "sent again%s",
        subject, what, kReportGiveUpAfter, why, consequence);
  }
}

void Poller::openRecordKnown(const std::string& open_key, const std::string& record_id) {
  if (open_key.empty()) return;
  if (record_id.empty()) {
    // Answered, but naming no record: what waits on it can never say which record it closes.
    openRecordLost(open_key);
    return;
  }
  std::shared_ptr<store::ReportOutbox> box = outbox();
  if (auto r = box->Delivered(open_key); !r) {
    logf("report outbox: failed to drop a delivered open report (continuing): %v", r.error());
  }
  if (base::Result<std::size_t> n = box->ResolveRecord(open_key, record_id); !n) {
    logf("report outbox: failed to name record %q on the reports waiting for it (continuing): %v",
         record_id, n.error());
  }
}

void Poller::openRecordLost(const std::string& open_key) {
  if (open_key.empty()) return;
  std::shared_ptr<store::ReportOutbox> box = outbox();
  if (base::Result<void> r = box->Remove(open_key); !r) {
    logf("report outbox: failed to drop a given-up open report (continuing): %v", r.error());
  }
  base::Result<std::vector<store::PendingReport>> dropped = box->DropWaitingOn(open_key);
  if (!dropped) {
    logf("report outbox: failed to drop the reports of a given-up open report (continuing): %v",
         dropped.error());
    return;
  }
  for (const store::PendingReport& r : *dropped) {
    logf(
        "%s: the %s report is not sent: the position's open report never reached the cloud "
        "service, so there is no record to name",
        r.Subject, r.Kind);
  }
}

bool Poller::deliverPendingReports(const base::Context& ctx) {
  if (!Reporter) return true;
  if (!resendPendingOpenReports(ctx)) return false;
  // Opens first: the reports waiting on one can go in the same pass once it is answered. The
  // others go oldest first, and none overtakes an earlier one of its record that stays kept.
  for (const std::string_view pass : {store::kReportOpen, std::string_view()}) {
    std::set<std::string, std::less<>> held_back;
    for (store::PendingReport report : outbox()->All()) {
      if (ctx.Err()) return false;
      if ((report.Kind == store::kReportOpen) != !pass.empty()) continue;
      const std::string record(store::RecordKeyOf(report));
      const base::Time now = timeutil::Now();
      const bool waits = !report.RecordOf.empty()      // its open has not been answered yet
                         || aheadInFlight(report.Key)  // its road sends it once its twin changed
                         || report.NextAt > now || held_back.contains(record);
      if (!waits && !sendKeptReport(ctx, report, now)) return false;
      if (record.empty()) continue;
      // Kept, and not refused by the service: the later reports of its record wait on it.
      const std::optional<store::PendingReport> kept = outbox()->Get(report.Key);
      if (kept ? !store::RefusedByService(*kept) : waits) held_back.insert(record);
    }
  }
  return true;
}

bool Poller::sendKeptReport(const base::Context& ctx, store::PendingReport report, base::Time now) {
  std::shared_ptr<store::ReportOutbox> box = outbox();
  if (report.Kind != store::kReportOpen) {
    const std::string subject = report.Subject;
    const std::string kind = report.Kind;
    const int tries = report.Tries + 1;
    bool given_up = false;
    const base::Error failure = sendKept(ctx, std::move(report), now, given_up);
    if (!failure) {
      logf("%s: the %s report that could not be delivered has reached the cloud service", subject,
           kind);
      return true;
    }
    if (given_up) return true;
    logf("%s: the kept %s report is still not delivered (%v); it is sent again in %s", subject,
         kind, failure, reportRetryAfter(tries));
    return !cloudUnreachable(failure);
  }

  auto req = base::json::Unmarshal<zelvor::TrackRealOpenRequest>(report.Body.Text());
  if (!req) {
    logf("%s: the kept %s report cannot be read (%v); it is dropped", report.Subject, report.Kind,
         req.error());
    (void)box->Remove(report.Key);
    openRecordLost(report.Key);
    return true;
  }
  req->IdempotencyKey = report.Key;
  base::Result<zelvor::RealExecutionRecord> opened = Reporter->TrackRealOpen(ctx, *req);
  if (opened) {
    if (auto r = box->Delivered(report.Key); !r) {
      logf("report outbox: failed to drop a delivered report (continuing): %v", r.error());
    }
    std::lock_guard lock(twinMu_);
    // A twin that still carries this open report takes its record as well.
    bool stamped = false;
    if (Twins) {
      for (const store::Twin& twin : Twins->All()) {
        if (twin.OpenReportKey != report.Key || !twin.RealRecordID.empty()) continue;
        (void)openReportAnswered(twin, opened);
        stamped = true;
      }
    }
    if (!stamped) openRecordKnown(report.Key, opened->ID);
    logf("%s: the %s report that could not be delivered has reached the cloud service",
         report.Subject, report.Kind);
    return true;
  }
  const base::Error failure = opened.error();
  if (reportGivenUp(failure, report.QueuedAt, now)) {
    (void)box->Remove(report.Key);
    sayReportGivenUp(report.Subject, report.Kind + " report", failure, "");
    openRecordLost(report.Key);
    return true;
  }
  if (base::Result<void> r = recordFailedTry(*box, report, failure, now); !r) {
    logf("report outbox: failed to record a try (continuing): %v", r.error());
  }
  logf("%s: the kept %s report is still not delivered (%v); it is sent again in %s", report.Subject,
       report.Kind, failure, reportRetryAfter(report.Tries));
  return !cloudUnreachable(failure);
}

}  // namespace zelvor::poller
