// What the entry road needs to know of options and live accounts: whether an agent's
// connection trades real money, and whether it can hold options.

#include "broker/registry.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

std::pair<bool, std::string> Poller::connectionIsLive(
    std::string_view slug, const std::optional<zelvor::ExecAgentConfig>& config) {
  std::string connection = config ? config->ConnectionID : "";
  std::shared_ptr<exec::Executor> ex = executorFor(slug, config);
  if (!ex) return {false, connection};
  // The orders go out on the network of the credentials they are sent with, whatever the
  // cloud's row says: a test connection is one that both call a test one.
  if (config && config->IsTestnet) {
    auto* network = dynamic_cast<exec::NetworkReporter*>(ex.get());
    if (network != nullptr && network->TradesTestnet()) return {false, connection};
  }
  // Paper accounts, the user's webhook and a connection whose connector could not be built
  // (an empty class) trade no real money here.
  const std::string asset_class = ex->Capabilities().AssetClass;
  const bool live = asset_class == "crypto" || asset_class == "options" ||
                    asset_class == "equities" || asset_class == "forex_cfd";
  return {live, connection};
}

Poller::LiveMirror Poller::LiveMirrorConnection(std::string_view slug) {
  if (Config && !execReady()) return {};
  auto [live, connection] = connectionIsLive(slug, agentExecConfig(slug));
  return {live, std::move(connection), true};
}

bool Poller::optionsAvenue(std::string_view slug,
                           const std::optional<zelvor::ExecAgentConfig>& config) {
  if (config && broker::ParseBrokerType(config->BrokerType) == "deribit") return true;
  std::shared_ptr<exec::Executor> ex = executorFor(slug, config);
  return ex != nullptr && ex->Venue() == "external";
}

}  // namespace zelvor::poller
