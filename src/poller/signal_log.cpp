// Signal-log rows and failure reports: the one way every road tells the user what it decided
// about a signal (a row of the signal log) and tells the cloud service's track record about
// an execution that failed or was refused (a failure report).

#include "base/redact.h"
#include "poller/poller.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

bool Poller::firstSignalLogRow(const std::string& slug, std::int64_t signal_id,
                               std::string_view outcome, std::string_view reason) {
  if (!loggedSignalRows_.First(slug, signal_id, outcome, reason)) return false;
  // Written before the app stopped, while the signal was not marked seen yet: a gate that
  // settles it without an order says the same once more after the restart.
  if (SignalLog && !loggedSignalRows_.Settled(slug, signal_id)) {
    for (const store::SignalEntry& e : SignalLog->BySlug(slug, 0)) {
      if (e.ID == signal_id && e.Outcome == outcome && e.Reason == reason) return false;
    }
  }
  return true;
}

void Poller::appendSignalLogDetail(const std::string& slug, const zelvor::Signal& signal,
                                   std::string_view outcome, std::string_view reason,
                                   bool retriable, bool overridable) {
  if (!SignalLog) return;
  // A signal retried pass after pass writes each of its rows once until it settles.
  if (!firstSignalLogRow(slug, signal.ID, outcome, reason)) return;
  store::SignalEntry row{
      .ID = signal.ID,
      .Slug = slug,
      .Protected = false,
      .Symbol = signal.Symbol,
      .Action = signal.Action,
      .Assessment = signal.Assessment,
      .Confidence = signal.Confidence,
      .Outcome = std::string(outcome),
      .Reason = std::string(reason),
      .Retriable = retriable,
      .AgentTicker = optionsContractFor(signal),
      .Side = sideFromAction(signal.Action),
      .EntryPrice = signal.EntryPrice,
      .Stop = signal.StopLossPrice,
      .TP = signal.TakeProfitPrice,
      .Overridable = overridable,
      .ProcessedAt = timeutil::Now(),
  };
  if (base::Result<void> r = SignalLog->Append(std::move(row)); !r) {
    logf("agent %s signal %d: failed to append signal log (continuing): %v", slug, signal.ID,
         r.error());
  }
}

void Poller::appendSignalLog(const std::string& slug, const zelvor::Signal& signal,
                             std::string_view outcome, std::string_view reason, bool retriable) {
  appendSignalLogDetail(slug, signal, outcome, reason, retriable, false);
}

void Poller::reportExecFailureAs(const base::Context& ctx, std::string_view source,
                                 const std::string& slug, std::string_view symbol,
                                 std::string_view side, std::string_view reason,
                                 std::optional<std::int64_t> signal_id,
                                 const std::vector<std::string>& keep) {
  if (!Reporter) return;
  zelvor::TrackRealFailureRequest req;
  req.Symbol = std::string(symbol);
  req.Side = std::string(side);
  req.Source = std::string(source);
  // A failure text can quote a venue's answer, and with it a key or a signature; nothing
  // leaves the machine before the redactor has seen it, whichever reporter sends it.
  req.Reason = base::RedactSecrets(reason, keep);
  req.Keep = keep;
  // An own strategy's signal ids are its own, not the service's community signal ids.
  if (!isOwnStrategySlug(slug)) req.CommunitySignalID = signal_id;
  if (std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(slug)) {
    req.ConnectionID = config->ConnectionID;
    req.SubscriptionID = config->SubscriptionID;
    req.Venue = config->BrokerType;
  }
  if (base::Result<void> r = Reporter->TrackRealFailure(ctx, req); !r) {
    logf("agent %s: failed to report execution failure for %s (continuing): %v", slug, symbol,
         r.error());
  }
}

void Poller::reportExecFailure(const base::Context& ctx, const std::string& slug,
                               std::string_view symbol, std::string_view side,
                               std::string_view reason, std::optional<std::int64_t> signal_id,
                               const std::vector<std::string>& keep) {
  reportExecFailureAs(ctx, std::string(zelvor::kReportSourceAuto) + slug, slug, symbol, side,
                      reason, signal_id, keep);
}

}  // namespace zelvor::poller
