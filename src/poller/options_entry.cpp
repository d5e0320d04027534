// What the entry road needs to know of options and live accounts: whether an agent's
// connection trades real money, and whether it can hold options.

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

}  // namespace zelvor::poller
