// Helpers the entry road and the exit road share: the signal-log row of a decision, the
// failure report to the cloud service, the options contract of a signal and the texts of a
// close.

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "symbolutil/symbolutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

std::string optionsContractFor(const zelvor::Signal& signal) {
  if (signal.AgentTicker && symbolutil::IsOptionsInstrument(*signal.AgentTicker)) {
    return *signal.AgentTicker;
  }
  if (symbolutil::IsOptionsInstrument(signal.Symbol)) return signal.Symbol;
  return "";
}

std::optional<std::int64_t> serverSignalID(std::string_view slug, std::int64_t signal_id) {
  if (zelvor::IsOwnStrategySlug(slug)) return std::nullopt;
  return signal_id;
}

std::string plainNumber(double value) {
  if (!std::isfinite(value)) return base::FormatFloat(value, 'f', -1);
  const double rounded = std::round(value * 1e8) / 1e8;
  return base::FormatFloat(rounded == 0 ? 0 : rounded, 'f', -1);
}

std::string exitSummary(std::string_view venue, const exec::CloseFill& fill) {
  return base::Sprintf("closed on %s: %s @ %s", venue, plainNumber(fill.Quantity),
                       plainNumber(fill.Price));
}

void Poller::appendSignalLogDetail(const std::string& slug, const zelvor::Signal& signal,
                                   std::string_view outcome, const std::string& reason,
                                   bool retriable, bool overridable) {
  if (!SignalLog) return;
  if (!loggedSignalRows_.First(slug, signal.ID, outcome, reason)) return;
  store::SignalEntry row;
  row.ID = signal.ID;
  row.Slug = slug;
  row.Symbol = signal.Symbol;
  row.Action = signal.Action;
  row.Assessment = signal.Assessment;
  row.Confidence = signal.Confidence;
  row.Outcome = std::string(outcome);
  row.Reason = reason;
  row.Retriable = retriable;
  row.AgentTicker = optionsContractFor(signal);
  row.Side = sideFromAction(signal.Action);
  row.EntryPrice = signal.EntryPrice;
  row.Stop = signal.StopLossPrice;
  row.TP = signal.TakeProfitPrice;
  row.Overridable = overridable;
  row.ProcessedAt = now();
  if (base::Result<void> r = SignalLog->Append(std::move(row)); !r) {
    logf("agent %s signal %d: failed to append signal log (continuing): %v", slug, signal.ID,
         r.error());
  }
}

void Poller::reportExecFailureAs(const base::Context& ctx, const std::string& source,
                                 const std::string& slug, const std::string& symbol,
                                 const std::string& side, const std::string& reason,
                                 std::optional<std::int64_t> signal_id) {
  if (!Reporter) return;
  zelvor::TrackRealFailureRequest req;
  req.Symbol = symbol;
  req.Side = side;
  req.Source = source;
  req.Reason = reason;
  if (signal_id) req.CommunitySignalID = serverSignalID(slug, *signal_id);
  if (std::optional<zelvor::ExecAgentConfig> cfg = agentExecConfig(slug)) {
    req.ConnectionID = cfg->ConnectionID;
    req.SubscriptionID = cfg->SubscriptionID;
    req.Venue = cfg->BrokerType;
  }
  if (base::Result<void> r = Reporter->TrackRealFailure(ctx, req); !r) {
    logf("agent %s: failed to report execution failure for %s (continuing): %v", slug, symbol,
         r.error());
  }
}

bool Poller::optionsAvenue(std::string_view /*slug*/,
                           const std::optional<zelvor::ExecAgentConfig>& config) {
  if (!config) return false;
  if (base::ToLower(base::TrimSpace(config->BrokerType)) == "deribit") return true;
  std::shared_ptr<exec::Executor> executor = Executor;
  if (Executors) {
    base::Result<std::shared_ptr<exec::Executor>> made = Executors->For(*config);
    executor = made ? *made : nullptr;
  }
  return executor && executor->Venue() == "external";
}

}  // namespace zelvor::poller
