// What the entry road needs to know of options and live accounts: whether an agent's
// connection trades real money, whether it can hold options, and how a refused options entry
// ends its road.
//
// This version does not place options entries: an options signal that reaches a connection
// able to hold options is refused with a sentence that says so, and nothing is bought.

#include "broker/registry.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

Poller::liveConnection Poller::connectionIsLive(
    std::string_view slug, const std::optional<zelvor::ExecAgentConfig>& config) {
  liveConnection out{.connectionID = config ? config->ConnectionID : ""};
  std::shared_ptr<exec::Executor> ex = executorFor(slug, config);
  if (!ex) return out;
  // The orders go out on the network of the credentials they are sent with, whatever the
  // cloud's row says: a test connection is one that both call a test one.
  if (config && config->IsTestnet) {
    auto* network = dynamic_cast<exec::NetworkReporter*>(ex.get());
    if (network != nullptr && network->TradesTestnet()) return out;
  }
  // Paper accounts and the user's webhook trade no real money. A class this app does not know,
  // or none (the connector could not be built), may well be a live account: it is treated as
  // one until the user has acknowledged it.
  const std::string asset_class = ex->Capabilities().AssetClass;
  if (asset_class == "paper" || asset_class == "webhook") return out;
  out.live = true;
  out.unknown = asset_class != "crypto" && asset_class != "options" && asset_class != "equities" &&
                asset_class != "forex_cfd";
  return out;
}

Poller::LiveMirror Poller::LiveMirrorConnection(std::string_view slug) {
  if (Config && !execReady()) return {};
  liveConnection c = connectionIsLive(slug, agentExecConfig(slug));
  return {c.live, std::move(c.connectionID), true};
}

bool Poller::LiveMirrorIsOptions(std::string_view slug) {
  std::shared_ptr<exec::Executor> ex = executorFor(slug, agentExecConfig(slug));
  return ex != nullptr && ex->Capabilities().AssetClass == "options";
}

bool Poller::optionsAvenue(std::string_view slug,
                           const std::optional<zelvor::ExecAgentConfig>& config) {
  if (config && broker::ParseBrokerType(config->BrokerType) == "deribit") return true;
  std::shared_ptr<exec::Executor> ex = executorFor(slug, config);
  return ex != nullptr && ex->Venue() == "external";
}

optionsRefusal Poller::optionsEntryRefusal(const zelvor::Signal& signal,
                                           const std::optional<zelvor::ExecAgentConfig>&,
                                           const std::shared_ptr<exec::Executor>&) {
  return optionsRefusal{
      base::Sprintf("this app cannot place options entries yet, so nothing was bought for %s -- "
                    "buy the contract on your exchange by hand if you want this trade",
                    optionsContractFor(signal)),
      false};
}

Processed Poller::optionsRefusalOutcome(const base::Context& ctx, const std::string& slug,
                                        const optionsRefusal& refusal, const zelvor::Signal& signal,
                                        Outcome outcome) {
  std::string reason = refusal.Reason;
  if (refusal.Retriable) {
    const int count = attempts_.Add(AttemptKind::kOptions, slug, signal.ID);
    if (count < kMaxSignalAttempts) {
      outcome.Skipped = reason;
      logf("agent %s signal %d: options entry not placed (attempt %d/%d, will retry): %s", slug,
           signal.ID, count, kMaxSignalAttempts, reason);
      if (count == 1) appendSignalLog(slug, signal, store::kOutcomeBlocked, reason, true);
      return {std::move(outcome), false};
    }
    attempts_.Remove(AttemptKind::kOptions, slug, signal.ID);
    reason += base::Sprintf(" (gave up after %d tries)", count);
  }
  outcome.Skipped = reason;
  appendSignalLog(slug, signal, store::kOutcomeBlocked, reason, false);
  reportExecFailure(ctx, slug, optionsContractFor(signal), "long", reason, signal.ID);
  logf("agent %s signal %d (%s %s): options entry refused: %s", slug, signal.ID, signal.Action,
       signal.Symbol, reason);
  return {std::move(outcome), true};
}

}  // namespace zelvor::poller
