// Executor resolution: which executor places or closes an agent's orders. A twin keeps the
// connection it was opened on; when the agent now points elsewhere, or has no configuration,
// nothing acts on the twin rather than sending its close or stop to another account.

#include <utility>

#include "base/strings.h"
#include "exec/executor.h"
#include "poller/poller.h"

namespace zelvor::poller {

std::shared_ptr<exec::Executor> Poller::executorFor(
    std::string_view slug, const std::optional<zelvor::ExecAgentConfig>& config) {
  if (!config || !Executors) return Executor;
  base::Result<std::shared_ptr<exec::Executor>> ex = Executors->For(*config);
  if (!ex) {
    logf("agent %s: no executor for connection %s (%s): %v", slug, config->ConnectionID,
         config->BrokerType, ex.error());
    return nullptr;
  }
  return *ex;
}

std::shared_ptr<exec::Executor> Poller::executorForSlug(std::string_view slug) {
  return executorFor(slug, agentExecConfig(slug));
}

std::shared_ptr<exec::Executor> Poller::executorForTwin(const store::Twin& twin) {
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(twin.Slug);
  if (!twin.ConnectionID.empty()) {
    if (config && !config->ConnectionID.empty() && config->ConnectionID != twin.ConnectionID) {
      logf(
          "refusing to act on %s %s: it was opened on connection %s but agent %s now points at "
          "%s -- acting would send the order to the wrong exchange account",
          twin.Side, twin.Symbol, twin.ConnectionID, twin.Slug, config->ConnectionID);
      return nullptr;
    }
    if (!config) {
      logf(
          "refusing to act on %s %s: it was opened on connection %s but agent %s has no "
          "execution config now (deactivated, or not loaded yet) -- acting would send the order "
          "to the default exchange account",
          twin.Side, twin.Symbol, twin.ConnectionID, twin.Slug);
      return nullptr;
    }
  }
  std::shared_ptr<exec::Executor> ex = executorFor(twin.Slug, config);
  if (!ex) return ex;
  // The twin's own leg decides how it is read, closed and protected, not the record of the
  // market's other side (a coin long beside a margin short of one pair).
  return exec::ForLeg(std::move(ex), twin.Symbol, twin.Side);
}

base::Result<std::string> Poller::marketName(const base::Context& ctx, exec::Executor& executor,
                                             std::string_view symbol) {
  auto* namer = dynamic_cast<exec::MarketNamer*>(&executor);
  if (namer == nullptr) return base::ToUpper(base::TrimSpace(symbol));
  base::Result<std::string> named = namer->MarketName(ctx, std::string(base::TrimSpace(symbol)));
  if (!named) return base::Unexpected(named.error());
  if (base::TrimSpace(*named).empty()) return base::ToUpper(base::TrimSpace(symbol));
  return named;
}

}  // namespace zelvor::poller
