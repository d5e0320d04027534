// The read-only questions the position rows ask about one twin: can its stop be moved, can it
// be closed, where its size comes from, and what it is worth now. They run without the twin
// lock and never write; a twin whose agent now points at another connection is answered as
// one without an executor, so no question ever reaches the wrong account.

#include <memory>
#include <string>

#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"

namespace zelvor::poller {

Poller::twinQuestionExecutor Poller::questionExecutorFor(const store::Twin& twin) {
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(twin.Slug);
  twinQuestionExecutor out;
  if (!twin.ConnectionID.empty() && config && !config->ConnectionID.empty() &&
      config->ConnectionID != twin.ConnectionID) {
    out.otherConnection = true;
    return out;
  }
  out.orphaned = !twin.ConnectionID.empty() && !config;
  // As executorFor, without its log line: the rows ask on every refresh.
  if (!config || !Executors) {
    out.executor = Executor;
  } else if (base::Result<std::shared_ptr<exec::Executor>> ex = Executors->For(*config); ex) {
    out.executor = *ex;
  }
  return out;
}

std::pair<bool, std::string> Poller::CanAdjustTwin(const store::Twin& twin) {
  const twinQuestionExecutor q = questionExecutorFor(twin);
  if (q.otherConnection || !q.executor) return {true, ""};
  return canAdjustProtection(*q.executor);
}

bool Poller::CanCloseTwin(const store::Twin& twin) {
  if (!twin.SizeUnknownReason.empty()) return false;
  if (twin.ExchangePositionID.empty()) return true;
  const twinQuestionExecutor q = questionExecutorFor(twin);
  if (q.otherConnection || !q.executor) return true;
  if (!q.executor->Capabilities().SupportsMultiplePositionsPerSide) return true;
  return dynamic_cast<exec::TicketCloser*>(q.executor.get()) != nullptr;
}

std::string Poller::TwinSizeSource(const base::Context& ctx, const store::Twin& twin) {
  const twinQuestionExecutor q = questionExecutorFor(twin);
  if (q.otherConnection || !q.executor) return "venue";
  return blindFeed(ctx, *q.executor, twin.Symbol) ? "app_record" : "venue";
}

base::Result<double> Poller::TwinQuote(const base::Context& ctx, const store::Twin& twin) {
  const twinQuestionExecutor q = questionExecutorFor(twin);
  if (q.otherConnection || q.orphaned || !q.executor) return base::Unexpected(errNoTwinQuote);
  return q.executor->Quote(ctx, twin.Symbol);
}

std::optional<zelvor::MarketConditions> Poller::exitGrounding(const base::Context& ctx,
                                                              std::string_view symbol) {
  if (!Conditions) return std::nullopt;
  base::Result<zelvor::MarketConditions> c = Conditions->MarketConditions(ctx, symbol);
  if (!c) {
    logf(
        "local protection: no market grounding for %s (%v); the exit read runs on position data "
        "alone",
        symbol, c.error());
    return std::nullopt;
  }
  return *c;
}

}  // namespace zelvor::poller
